/*
 * Links the agent to the collaboration broker and hands its events out one at a time. open picks
 * the transport: a Unix socket connected to the given endpoint, or the inherited transport when
 * there is no endpoint. It wraps the resulting CollaborationManager together with the injected
 * Clock. join enters the room named by the manager's route, at most once. next_event moves
 * everything the manager polls into a local queue, then serves the queue oldest first until a
 * deadline, and put_back returns events to the queue's end. The send methods pass messages
 * straight to the manager.
 */
#include "pelm/agent/wire/broker_connection.hpp"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace pelm::agent {

namespace {

// A Unix domain stream socket connected to `path`, or the operating system's reason.
Result<int> connect_unix(const std::filesystem::path& path) {
  const std::string& native = path.native();
  // Value-initialising zero-fills sun_path, so the path stays terminated after memcpy copies only
  // its bytes.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The limit leaves room for that terminating zero, so a path of exactly sizeof(sun_path) bytes
  // is refused.
  if (native.empty() || native.size() >= sizeof(address.sun_path)) {
    return fail(fmt::format("a socket path must have 1 to {} bytes", sizeof(address.sun_path) - 1));
  }
  std::memcpy(address.sun_path, native.data(), native.size());
  // SOCK_CLOEXEC keeps the descriptor from passing into programs started by exec.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::strerror(errno));
  int rc;
  // connect is retried as long as a signal interrupts it.
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // errno is saved first because close may overwrite it before strerror reads it.
    int err = errno;
    ::close(fd);
    return fail(std::strerror(err));
  }
  return fd;
}

}  // namespace

Result<BrokerConnection> BrokerConnection::open(
    std::string app, Uuid room, std::optional<std::string> record, std::string name,
    const std::optional<std::filesystem::path>& endpoint, Clock& clock,
    collab::RuntimeOptions options) {
  // An endpoint selects the typed transport over the new socket, and no endpoint selects the
  // inherited one.
  if (endpoint) {
    auto fd = connect_unix(*endpoint);
    if (!fd) {
      return std::unexpected(std::move(fd).error().context(
          fmt::format("connect to typed endpoint at {}", endpoint->string())));
    }
    auto manager = collab::CollaborationManager::for_route_from(
        collab::Transport::typed(*fd), std::move(app), room, std::move(record), std::move(name),
        std::nullopt, collab::ParticipantKind::Agent, options);
    if (!manager) {
      return std::unexpected(
          std::move(manager).error().context("start typed collaboration client"));
    }
    return BrokerConnection(std::move(*manager), std::string(kTypedTransport), clock);
  }
  auto manager = collab::CollaborationManager::for_route_from(
      collab::Transport::inherited(), std::move(app), room, std::move(record), std::move(name),
      std::nullopt, collab::ParticipantKind::Agent, options);
  if (!manager) {
    return std::unexpected(
        std::move(manager).error().context(std::string("connect through ") +
                                           collab::kInheritedFdVariable));
  }
  return BrokerConnection(std::move(*manager), std::string(kInheritedTransport), clock);
}

BrokerConnection::BrokerConnection(std::unique_ptr<collab::CollaborationManager> manager,
                                   std::string transport_name, Clock& clock)
    : manager_(std::move(manager)), transport_name_(std::move(transport_name)), clock_(&clock) {}

Result<void> BrokerConnection::join() {
  // A second call succeeds without sending another join request.
  if (joined_) return {};
  PELM_TRY(manager_->join_route(
      collab::JoinRequest{manager_->route().room, std::nullopt, std::nullopt}));
  joined_ = true;
  return {};
}

void BrokerConnection::poll_into_queue() {
  for (auto& event : manager_->poll()) queue_.push_back(std::move(event));
}

Result<std::optional<collab::CollabEvent>> BrokerConnection::next_event(Clock::Duration timeout) {
  // The deadline is fixed once. With a zero timeout the loop polls once and then returns an empty
  // optional if nothing arrived.
  const Clock::Instant deadline = clock_->now() + timeout;
  for (;;) {
    poll_into_queue();
    if (!queue_.empty()) {
      collab::CollabEvent event = std::move(queue_.front());
      queue_.pop_front();
      // A FailedPoll event is taken off the queue and reported as an error, and the events behind
      // it stay queued.
      if (const auto* failed = event.get_if<collab::FailedPoll>()) return fail(failed->message);
      return std::optional<collab::CollabEvent>(std::move(event));
    }
    const Clock::Instant now = clock_->now();
    if (now >= deadline) return std::optional<collab::CollabEvent>{};
    // Sleeps no longer than kPollSleep and never past the deadline. With 30 ms left and a longer
    // kPollSleep, it sleeps 30 ms.
    clock_->sleep_for(std::min<Clock::Duration>(deadline - now, kPollSleep));
  }
}

Result<void> BrokerConnection::send(const collab::Message& message) {
  return manager_->send(message);
}

Result<void> BrokerConnection::send_to_route(const collab::Route& route,
                                             const collab::Message& message) {
  return manager_->send_to_route(route, message);
}

Result<void> BrokerConnection::ask_for_document() { return send(collab::DocumentRequest{}); }

// The returned events go behind those already queued, in the order given.
void BrokerConnection::put_back(std::vector<collab::CollabEvent> events) {
  for (auto& event : events) queue_.push_back(std::move(event));
}

}  // namespace pelm::agent
