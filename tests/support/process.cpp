/*
 * Starts a child with posix_spawn, wiring its standard output and error to two close-on-exec pipes
 * and its standard input to /dev/null, then starts one reader thread per pipe that appends to
 * strings guarded by a shared mutex. wait() polls waitpid without blocking, caches the exit status
 * and joins both readers once the child is reaped. terminate() signals only a child whose status
 * is not yet known. The destructor kills and reaps a child still running before it joins the
 * readers and frees the shared state.
 */
#include "pelm/testing/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

// The parent's environment, copied and merged with the options' variables before the spawn.
extern char** environ;

namespace pelm::testing {

// State shared by the Process and its two reader threads: the mutex guards out and err while the
// readers append, and status is set once, by wait(), when the child is reaped.
struct Process::Impl {
  mutable std::mutex mutex;
  std::string out, err;
  std::thread out_reader, err_reader;
  std::optional<int> status;
};

namespace {

// Reads until end of file or an error, so it returns only after every writer has closed the pipe,
// then closes the read end it owns. The lock is taken per chunk, not across the blocking read, so
// out() and err() never wait on a reader that is waiting for data.
void drain(int fd, std::string& into, std::mutex& mutex) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    std::lock_guard lock(mutex);
    into.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
}

}  // namespace

Process::Process(const std::string& program, const std::vector<std::string>& args,
                 ProcessOptions options)
    : impl_(new Impl) {
  int out[2], err[2];
  // Close-on-exec keeps these ends out of the child; the dup2 actions below give the child its own
  // copies on 1 and 2, which dup2 leaves without the flag.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // A child that reads standard input sees end of file at once.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  for (int fd : options.keep_fds) {
    // dup2 onto itself does not clear close-on-exec, so clear it here for the child.
    ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) & ~FD_CLOEXEC);
  }

  // The sorted map splits each parent NAME=value entry at its first '=' and drops entries without
  // one; options.env then adds names or overrides them.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq) env[std::string(*e, static_cast<std::size_t>(eq - *e))] = eq + 1;
  }
  for (auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> env_strings;
  for (auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // These pointers point into env_strings and argv_strings, which must outlive the posix_spawn
  // call.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  // argv[0] is the program path itself, followed by args.
  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  // posix_spawn does not search PATH, so program must be a path; it reports failure through its
  // return value rather than errno, hence strerror(rc).
  const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  // The parent's write ends are closed right after the spawn; without that the readers would never
  // see end of file when the child exits.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  // Sets close-on-exec again on the kept descriptors, whatever their flag was before, so later
  // spawns do not inherit them.
  for (int fd : options.keep_fds) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    throw std::runtime_error("posix_spawn " + program + ": " + std::strerror(rc));
  }
  // Readers start only after a successful spawn; each owns its pipe's read end.
  impl_->out_reader = std::thread(drain, out[0], std::ref(impl_->out), std::ref(impl_->mutex));
  impl_->err_reader = std::thread(drain, err[0], std::ref(impl_->err), std::ref(impl_->mutex));
}

Process::~Process() {
  // A child whose exit was never observed is killed and reaped, with up to ten seconds allowed, so
  // it does not outlive the test.
  if (!impl_->status) {
    terminate(SIGKILL);
    wait(std::chrono::seconds(10));
  }
  if (impl_->out_reader.joinable()) impl_->out_reader.join();
  if (impl_->err_reader.joinable()) impl_->err_reader.join();
  delete impl_;
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  // Once reaped, the cached status is returned, because waitpid cannot collect the same pid twice.
  if (impl_->status) return impl_->status;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child runs, so the child is polled every 5 ms
    // until the deadline, and a zero timeout still checks once. For example, a child killed by
    // SIGKILL (9) gives 128 + 9 = 137.
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      impl_->status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      if (impl_->out_reader.joinable()) impl_->out_reader.join();
      if (impl_->err_reader.joinable()) impl_->err_reader.join();
      return impl_->status;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Process::terminate(int signal) {
  // Does nothing once the status is known, so the signal never reaches a pid that has already been
  // reaped.
  if (!impl_->status) ::kill(pid_, signal);
}

std::string Process::out() const {
  // Returns a copy taken under the lock, so the caller can use it while the readers keep
  // appending.
  std::lock_guard lock(impl_->mutex);
  return impl_->out;
}

std::string Process::err() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->err;
}

bool Process::wait_for_err(const std::string& text, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Polls the collected error text every 10 ms. The check after the loop gives text that arrived
  // during the last sleep one more chance.
  while (std::chrono::steady_clock::now() < deadline) {
    if (err().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return err().find(text) != std::string::npos;
}

}  // namespace pelm::testing
