/*
 * Runs a broker connection on two threads around a shared State. Callers encode messages into a
 * bounded outgoing queue, a writer thread sends them frame by frame, and a reader thread decodes
 * incoming frames into a bounded incoming queue that poll drains. The socket comes either from an
 * inherited descriptor named by an environment variable or from a transport that hands its
 * descriptor over, and it is checked as a connected socket first. An eventfd wakes both threads
 * out of poll for shutdown or after a write failure. The first failure stops further sends and
 * reaches the caller as one failed-poll event, queued after every event already received.
 */
#include "pelm/collab/manager.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "pelm/base/text.hpp"

namespace pelm::collab {

// The moved-from transport is left at -1, so only one object ever closes the descriptor.
Transport::Transport(Transport&& other) noexcept
    : inherited_(other.inherited_), fd_(std::exchange(other.fd_, -1)) {}

// The self-assignment guard keeps the descriptor from being closed while it is still owned; a
// descriptor already held is closed before the other's is taken.
Transport& Transport::operator=(Transport&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    inherited_ = other.inherited_;
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Transport::~Transport() {
  if (fd_ >= 0) ::close(fd_);
}

// Hands the descriptor (or -1) to the caller, so this object's destructor no longer closes it.
int Transport::release() { return std::exchange(fd_, -1); }

namespace {

std::string os_error(int err) { return std::strerror(err); }

// Checks in turn that fd is open, is a socket and is not listening; if getsockopt itself fails,
// the socket still passes.
Result<void> check_socket(int fd) {
  if (::fcntl(fd, F_GETFD) < 0) return fail("does not name an open file descriptor");
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(os_error(errno));
  if (!S_ISSOCK(st.st_mode)) return fail("is not a socket");
  // A listening socket would pass for a connection and then never deliver a byte.
  int listening = 0;
  socklen_t len = sizeof listening;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening)
    return fail("is a listening socket, not a connection to the broker");
  return {};
}

}  // namespace

// The variable must be a whole non-negative decimal number: "7" gives 7, while "", "7x", " 7" or
// "-1" fail before check_socket runs.
Result<int> inherited_socket() {
  const char* raw = std::getenv(kInheritedFdVariable);
  if (raw == nullptr) {
    return fail(
        fmt::format("{} is not set (the launching session hands the broker "
                    "connection down in it)",
                    kInheritedFdVariable));
  }
  std::string_view value(raw);
  int fd = -1;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), fd);
  if (value.empty() || ec != std::errc() || end != value.data() + value.size() || fd < 0) {
    return fail(
        fmt::format("{}=\"{}\" is not a file descriptor number", kInheritedFdVariable, value));
  }
  auto ok = check_socket(fd);
  if (!ok) {
    return fail(fmt::format("{}={} {}", kInheritedFdVariable, fd, ok.error().message()));
  }
  return fd;
}

// One encoded frame waiting for the writer.
struct QueuedSdkCommand {
  Bytes frame;
};

// One decoded event waiting for `poll`.
struct QueuedCollabEvent {
  CollabEvent event;
};

// The queues and the flags are guarded by mu; fd, wake_fd, route and options are set before the
// threads start.
struct CollaborationManager::State {
  Route route;
  RuntimeOptions options;
  int fd = -1;
  int wake_fd = -1;

  mutable std::mutex mu;
  std::condition_variable writer_cv;  // work for the writer, or shutdown
  std::condition_variable reader_cv;  // room in the incoming queue, or shutdown
  std::condition_variable writer_done_cv;
  std::deque<QueuedSdkCommand> outgoing;
  std::deque<QueuedCollabEvent> incoming;
  bool closing = false;   // deliver what is queued, then stop
  bool stopping = false;  // stop now
  bool writer_done = false;
  std::optional<std::string> failure;  // why the connection is unusable; sends refuse
  // Separate from failure because the writer records a failure without reporting it; only the
  // reader queues the event.
  bool reported = false;               // its failed-poll event is queued

  std::thread reader;
  std::thread writer;

  // Runs after the manager's destructor has joined both threads, so no thread still uses these
  // descriptors.
  ~State() {
    if (fd >= 0) ::close(fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // Records the first failure and queues its failed-poll event after everything received.
  // Only the reader calls it, so that the event follows every event that reached us.
  void fail_connection(std::string message) {
    std::lock_guard lock(mu);
    // Later failures are dropped once one event is queued, so the caller sees a single failed-poll
    // event.
    if (reported) return;
    reported = true;
    // A message the writer recorded earlier stays the one enqueue refuses with; the event carries
    // the message passed in.
    if (!failure) failure = message;
    // This push ignores incoming_capacity, so the failure event is queued even when poll is
    // behind.
    incoming.push_back(QueuedCollabEvent{CollabEvent::failed_poll(std::move(message))});
    // The writer's wait predicate now sees failure, so it exits.
    writer_cv.notify_all();
  }

  // Adds to the eventfd counter, which nothing reads back, so once woken, every later wait_ready
  // returns false at once.
  void wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
  }

  // False when the runtime is shutting down.
  bool push_event(CollabEvent event) {
    std::unique_lock lock(mu);
    // While incoming is full the reader blocks here and stops reading the socket, until poll
    // drains the queue or shutdown begins.
    reader_cv.wait(lock, [&] { return stopping || incoming.size() < options.incoming_capacity; });
    if (stopping) return false;
    incoming.push_back(QueuedCollabEvent{std::move(event)});
    return true;
  }

  // Waits until `fd` is ready for `events`; false when woken (shutdown or a write failure).
  bool wait_ready(short events) {
    pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    for (;;) {
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      // A poll error counts as ready so the following recv or send surfaces the errno.
      if (n < 0) return true;  // let the following call report the error
      // A wake wins even when the socket is ready at the same time.
      return fds[1].revents == 0;
    }
  }

  // More means read again, Idle means the socket has nothing now, and Done means the reader must
  // stop.
  enum class ReadStep { More, Idle, Done };

  // Reads what the socket has and queues the events decoded from it.
  ReadStep read_once(BrokerEventDecoder& decoder, std::vector<std::uint8_t>& buffer) {
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    // Picked before looking at n: the message is only needed on close, and it depends on whether a
    // partial frame is buffered.
    const char* closed = decoder.buffered() > 0
                             ? "the broker closed the connection in the middle of a frame"
                             : "the broker closed the connection";
    if (n == 0) {
      fail_connection(closed);
      return ReadStep::Done;
    }
    if (n < 0) {
      if (errno == EINTR) return ReadStep::More;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadStep::Idle;
      if (errno == ECONNRESET) {
        fail_connection(fmt::format("{} (reset before it read what we sent)", closed));
        return ReadStep::Done;
      }
      fail_connection(fmt::format("read from the broker failed: {}", os_error(errno)));
      return ReadStep::Done;
    }
    // One recv can complete several frames, so the loop drains every complete frame before reading
    // again.
    decoder.feed(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
    for (;;) {
      auto next = decoder.next();
      if (!next) {
        fail_connection(fmt::format("malformed frame from the broker: {}", next.error().display()));
        return ReadStep::Done;
      }
      // An empty optional means no complete frame is left, so the reader goes back to the socket.
      if (!*next) return ReadStep::More;
      // A broker FailedPoll becomes the connection failure instead of an ordinary event.
      if (auto* failed = std::get_if<FailedPoll>(&**next)) {
        fail_connection(fmt::format("the broker ended the connection: {}", failed->message));
        return ReadStep::Done;
      }
      // push_event returns false only on shutdown.
      if (!push_event(CollabEvent(std::move(**next)))) return ReadStep::Done;
    }
  }

  void run_reader() {
    BrokerEventDecoder decoder(options.limits);
    std::vector<std::uint8_t> buffer(1 << 16);
    for (;;) {
      // A false return means a wake-up, handled below.
      if (!wait_ready(POLLIN)) break;
      if (read_once(decoder, buffer) == ReadStep::Done) return;
    }
    // Woken: either shutdown, or the writer failed. After a write failure, hand on what the
    // socket still holds, then report the failure.
    std::optional<std::string> write_failure;
    {
      std::lock_guard lock(mu);
      // On shutdown the reader exits without reporting anything.
      if (stopping) return;
      write_failure = failure;
    }
    // No waiting here: the eventfd stays readable, so this reads until the socket is Idle, passing
    // on what the broker sent before the write failed.
    for (;;) {
      ReadStep step = read_once(decoder, buffer);
      if (step == ReadStep::Done) return;
      if (step == ReadStep::Idle) break;
    }
    // The write failure becomes the last queued event.
    fail_connection(write_failure.value_or("write to the broker failed"));
  }

  // Writes one frame; false when stopped or failed.
  bool write_frame(const Bytes& frame) {
    // Loops over partial sends. MSG_NOSIGNAL makes a closed peer give an error instead of raising
    // SIGPIPE.
    std::size_t done = 0;
    while (done < frame.size()) {
      if (!wait_ready(POLLOUT)) return false;
      ssize_t n = ::send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        // EAGAIN goes back to wait_ready for POLLOUT rather than spinning.
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        {
          std::lock_guard lock(mu);
          // A failure already recorded keeps its message.
          if (!failure) failure = fmt::format("write to the broker failed: {}", os_error(errno));
        }
        wake();  // the reader reports it after what it still has to hand on
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  void run_writer() {
    for (;;) {
      Bytes frame;
      {
        std::unique_lock lock(mu);
        // Closing alone wakes the writer so it can exit once the queue is empty; with frames still
        // queued it keeps sending them.
        writer_cv.wait(lock, [&] { return stopping || failure || closing || !outgoing.empty(); });
        // Stop or failure exits even with frames queued; closing exits only when outgoing is
        // empty.
        if (stopping || failure || outgoing.empty()) break;
        frame = std::move(outgoing.front().frame);
        outgoing.pop_front();
      }
      if (!write_frame(frame)) break;
    }
    std::lock_guard lock(mu);
    // Set under mu so the destructor's wait predicate sees it.
    writer_done = true;
    writer_done_cv.notify_all();
  }
};

CollaborationManager::CollaborationManager(std::unique_ptr<State> state)
    : state_(std::move(state)) {}

// Rejects bad arguments before touching any descriptor, then takes the socket, creates the
// eventfd, queues Hello and starts the writer, then the reader.
Result<std::unique_ptr<CollaborationManager>> CollaborationManager::for_route_from(
    Transport transport, std::string app, Uuid room, std::optional<std::string> record,
    std::string participant_id, std::optional<SigningIdentity> signing_identity,
    ParticipantKind participant_kind, RuntimeOptions options) {
  if (signing_identity) return fail("signed participant identities are not supported");
  if (app.empty() || !text::is_valid_utf8(app)) {
    return fail("the route needs an application id");
  }
  if (record && !text::is_valid_utf8(*record)) return fail("the route's record is not UTF-8");
  if (participant_id.empty() || !text::is_valid_utf8(participant_id)) {
    return fail("the participant needs an id");
  }
  // A zero capacity would refuse every enqueue and block push_event forever.
  if (options.outgoing_capacity == 0 || options.incoming_capacity == 0) {
    return fail("the runtime's queues need room for at least one entry");
  }

  auto state = std::make_unique<State>();
  if (transport.is_inherited()) {
    // FD_CLOEXEC keeps the broker connection from leaking into programs this process execs.
    PELM_ASSIGN(state->fd, inherited_socket());
    ::fcntl(state->fd, F_SETFD, FD_CLOEXEC);
  } else {
    // From here State owns the descriptor, so any early return closes it when state is destroyed.
    state->fd = transport.release();
    if (state->fd < 0) return fail("the typed transport has no connected socket");
    auto ok = check_socket(state->fd);
    if (!ok) return fail(fmt::format("descriptor {} {}", state->fd, ok.error().message()));
  }
  state->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->wake_fd < 0)
    return fail(fmt::format("create the wake-up descriptor: {}", os_error(errno)));

  state->route = Route{std::move(app), room, std::move(record)};
  state->options = options;
  // Queued before any thread runs, so Hello is always the first frame sent, ahead of anything a
  // caller enqueues.
  state->outgoing.push_back(QueuedSdkCommand{
      encode(ClientMessage{Hello{state->route, std::move(participant_id), participant_kind}})});

  // The threads keep a raw pointer; the State's address does not change when the unique_ptr moves
  // into the manager.
  State* s = state.get();
  // If the reader fails to start, the writer already running is stopped and joined before state is
  // destroyed by the return.
  try {
    s->writer = std::thread([s] { s->run_writer(); });
    s->reader = std::thread([s] { s->run_reader(); });
  } catch (const std::system_error& e) {
    {
      std::lock_guard lock(s->mu);
      s->stopping = true;
    }
    s->writer_cv.notify_all();
    s->wake();
    if (s->writer.joinable()) s->writer.join();
    return fail(fmt::format("start the runtime's threads: {}", e.what()));
  }
  return std::unique_ptr<CollaborationManager>(new CollaborationManager(std::move(state)));
}

// Closing lets the writer send what is queued for at most options.linger; then stopping, the
// condition variables and the eventfd release every wait before both threads are joined.
CollaborationManager::~CollaborationManager() {
  State& s = *state_;
  {
    std::unique_lock lock(s.mu);
    s.closing = true;
    s.writer_cv.notify_all();
    // Frames still queued when linger runs out are never sent.
    s.writer_done_cv.wait_for(lock, s.options.linger, [&] { return s.writer_done; });
    s.stopping = true;
    s.writer_cv.notify_all();
    // Releases a reader blocked in push_event on a full incoming queue.
    s.reader_cv.notify_all();
  }
  s.wake();
  if (s.writer.joinable()) s.writer.join();
  if (s.reader.joinable()) s.reader.join();
}

// Encodes outside the lock, then refuses instead of blocking: the frame is over the size limit, a
// failure is recorded, or the queue is full.
Result<void> CollaborationManager::enqueue(const ClientMessage& message) {
  Bytes frame = encode(message);
  if (frame.size() > state_->options.limits.max_frame_bytes) {
    return fail(fmt::format("the message takes {} bytes, more than the {} byte frame limit",
                            frame.size(), state_->options.limits.max_frame_bytes));
  }
  std::lock_guard lock(state_->mu);
  if (state_->failure) {
    return fail(fmt::format("the connection to the broker is closed: {}", *state_->failure));
  }
  if (state_->outgoing.size() >= state_->options.outgoing_capacity) {
    return fail(fmt::format("the outgoing queue is full ({} messages wait for the broker)",
                            state_->outgoing.size()));
  }
  state_->outgoing.push_back(QueuedSdkCommand{std::move(frame)});
  // Only the writer waits on writer_cv.
  state_->writer_cv.notify_one();
  return {};
}

Result<void> CollaborationManager::join_route(const JoinRequest& request) {
  return enqueue(ClientMessage{request});
}

// Takes every queued event in arrival order and empties the queue in one locked step, then wakes a
// reader waiting for room.
std::vector<CollabEvent> CollaborationManager::poll() {
  std::vector<CollabEvent> events;
  std::lock_guard lock(state_->mu);
  events.reserve(state_->incoming.size());
  for (auto& queued : state_->incoming) events.push_back(std::move(queued.event));
  state_->incoming.clear();
  state_->reader_cv.notify_all();
  return events;
}

Result<void> CollaborationManager::send(const Message& message) {
  // No route is given here, unlike send_to_route.
  return enqueue(ClientMessage{RoomMessage{std::nullopt, message}});
}

Result<void> CollaborationManager::send_to_route(const Route& route, const Message& message) {
  return enqueue(ClientMessage{RoomMessage{route, message}});
}

const Route& CollaborationManager::route() const { return state_->route; }

std::size_t CollaborationManager::incoming_backlog() const {
  std::lock_guard lock(state_->mu);
  return state_->incoming.size();
}

std::size_t CollaborationManager::outgoing_backlog() const {
  std::lock_guard lock(state_->mu);
  return state_->outgoing.size();
}

}  // namespace pelm::collab
