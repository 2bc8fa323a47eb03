/*
 * Runs a broker in a fresh temporary folder and starts peers and agents against its socket as
 * child processes that share the room's environment. The constructor blocks until the broker's
 * socket accepts a connection, and the destructor stops the broker and deletes the folder, so the
 * socket, the transcript and every written file live under dir_. Tests read the broker's
 * JSON-lines transcript through transcript(), poll it with wait_for_transcript, and filter it with
 * line_of and count_lines. control sends one JSON command line on the control socket and reads
 * back one reply line.
 */
#include "room.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "pelm/base/uuid.hpp"

namespace pelm::e2e {
namespace {

using namespace std::chrono_literals;

// Returns a connected descriptor, or -1 when the path is too long or when creating or connecting
// the socket fails.
int connect_unix(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The check keeps at least one zero byte after the copied path, since `address` starts zeroed
  // and memcpy adds no terminator.
  if (path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.data(), path.size());
  // SOCK_CLOEXEC keeps the descriptor out of child processes the room starts.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The pid and a per-process counter keep folders apart across concurrent test processes and across
// rooms in one process; remove_all clears any leftover folder of the same name.
std::filesystem::path fresh_dir() {
  static std::atomic<int> counter{0};
  auto dir = std::filesystem::temp_directory_path() /
             ("pelm-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace

Room::Room() : Room(Options{}) {}

Room::Room(Options options)
    : options_(std::move(options)), dir_(fresh_dir()), workspace_(Uuid::random().to_string()) {
  // Options' broker arguments come after the room's own, adding to them.
  std::vector<std::string> args{"--socket", socket(), "--transcript", transcript_path()};
  args.insert(args.end(), options_.broker_args.begin(), options_.broker_args.end());
  broker_ = start(Programs::kBroker, args);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Probes the socket every 10 ms until it accepts a connection or 5 s pass.
  while (std::chrono::steady_clock::now() < deadline) {
    if (const int fd = connect_unix(socket()); fd >= 0) {
      ::close(fd);
      return;
    }
    // A result from wait(0ms) means the broker has already exited, so the loop stops instead of
    // probing for the rest of the 5 s.
    if (broker_->wait(0ms)) break;
    std::this_thread::sleep_for(10ms);
  }
  // Standard error is read before the reset destroys the process object.
  const std::string err = broker_->err();
  broker_.reset();
  // A throwing constructor never runs the destructor, so the folder is removed here.
  std::filesystem::remove_all(dir_);
  throw std::runtime_error("pelm-broker did not come up: " + err);
}

Room::~Room() {
  if (broker_) {
    broker_->terminate(SIGTERM);
    // SIGKILL follows only when the broker has not exited within 3 s of SIGTERM.
    if (!broker_->wait(3s)) broker_->terminate(SIGKILL);
    broker_.reset();
  }
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::unique_ptr<Process> Room::start(const std::string& program,
                                     const std::vector<std::string>& args) const {
  return std::make_unique<Process>(program, args, testing::ProcessOptions{.env = options_.env});
}

std::unique_ptr<Process> Room::start_peer(const std::vector<std::string>& args) const {
  // The room's socket and workspace come first, then the caller's arguments.
  std::vector<std::string> all{"--socket", socket(), "--workspace", workspace_};
  all.insert(all.end(), args.begin(), args.end());
  return start(Programs::kPeer, all);
}

std::unique_ptr<Process> Room::start_agent(const std::vector<std::string>& args) const {
  std::vector<std::string> all{"--workspace", workspace_, "--endpoint", socket()};
  all.insert(all.end(), args.begin(), args.end());
  return start(Programs::kAgent, all);
}

std::string Room::write_file(const std::string& name, const std::string& content) const {
  const auto path = dir_ / name;
  // The temporary stream writes and closes within this statement, replacing any file of that name.
  std::ofstream(path, std::ios::binary) << content;
  return path.string();
}

std::string Room::read_file(const std::string& path) const {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<Json> Room::transcript() const {
  std::vector<Json> lines;
  std::ifstream in(transcript_path());
  std::string line;
  // A line without its newline may still be being written: only whole lines count.
  while (std::getline(in, line) && !in.eof()) {
    // Lines that fail to parse are skipped rather than reported.
    if (auto parsed = json::parse(line)) lines.push_back(std::move(*parsed));
  }
  return lines;
}

bool Room::wait_for_transcript(const std::function<bool(const Json&)>& match,
                               std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Rereads the whole transcript every 10 ms; the deadline is checked after a scan, so even a zero
  // timeout gets one scan.
  for (;;) {
    for (const auto& line : transcript()) {
      if (match(line)) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

bool Room::wait_for_join(const std::string& participant, std::chrono::milliseconds timeout) const {
  return wait_for_transcript(line_of(participant, "join"), timeout);
}

std::optional<Json> Room::control(const Json& command) const {
  const int fd = connect_unix(control_socket());
  if (fd < 0) return std::nullopt;
  const std::string line = json::dump(command) + "\n";
  // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE; a short send counts as
  // failure.
  if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    ::close(fd);
    return std::nullopt;
  }
  std::string reply;
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // Each poll waits only the time left of the 2 s; a timeout or poll error ends the read.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
    // Reading stops at the first newline; anything after it is ignored.
    if (reply.find('\n') != std::string::npos) break;
  }
  ::close(fd);
  const auto end = reply.find('\n');
  if (end == std::string::npos) return std::nullopt;
  // Only the text before the first newline is parsed as the reply.
  auto parsed = json::parse(std::string_view(reply).substr(0, end));
  if (!parsed) return std::nullopt;
  return *parsed;
}

std::function<bool(const Json&)> line_of(std::string participant, std::string kind,
                                         std::optional<std::string> mutation) {
  return [participant = std::move(participant), kind = std::move(kind),
          mutation = std::move(mutation)](const Json& line) {
    // A line missing "participant" yields a null Json, which equals no participant name.
    if (line.value("participant", Json()) != participant || line.value("kind", "") != kind) {
      return false;
    }
    // Without a mutation, any line of this participant and kind matches.
    return !mutation || line.value("mutation", "") == *mutation;
  };
}

std::size_t count_lines(const std::vector<Json>& transcript,
                        const std::function<bool(const Json&)>& match) {
  std::size_t n = 0;
  for (const auto& line : transcript) n += match(line) ? 1 : 0;
  return n;
}

// Reads the whole file as bytes; a load failure throws with the error's display text.
crdt::Document load_saved(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  auto doc = crdt::Document::load(bytes);
  if (!doc) throw std::runtime_error("saved document does not load: " + doc.error().display());
  return std::move(*doc);
}

}  // namespace pelm::e2e
