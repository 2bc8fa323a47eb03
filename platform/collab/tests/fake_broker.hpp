// The broker's end of a socketpair, for tests of the runtime and its users.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <span>
#include <stdexcept>
#include <utility>

#include "pelm/collab/codec.hpp"
#include "pelm/collab/manager.hpp"

namespace pelm::collab::testing {

class FakeBroker {
 public:
  // Makes the pair; `client_fd()` is for the participant's typed transport.
  FakeBroker() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      throw std::runtime_error("socketpair");
    }
    fd_ = fds[0];
    client_ = fds[1];
  }
  ~FakeBroker() {
    close();
    if (client_ >= 0) ::close(client_);
  }
  FakeBroker(const FakeBroker&) = delete;
  FakeBroker& operator=(const FakeBroker&) = delete;

  // Hands the participant's end over (once).
  Transport transport() { return Transport::typed(std::exchange(client_, -1)); }

  void write_bytes(std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("fake broker write failed");
      done += static_cast<std::size_t>(n);
    }
  }
  void send(const BrokerEvent& event) { write_bytes(encode(event)); }

  // Sends the events and waits (real time, at most `timeout`) until `manager`'s runtime holds
  // them all; whether it does.
  bool deliver(CollaborationManager& manager, std::span<const BrokerEvent> events,
               std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto wanted = manager.incoming_backlog() + events.size();
    for (const auto& e : events) send(e);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (manager.incoming_backlog() < wanted && std::chrono::steady_clock::now() < deadline) {
      ::usleep(200);
    }
    return manager.incoming_backlog() == wanted;
  }

  // The next client message, or nullopt after `timeout` or at the end of the stream.
  std::optional<ClientMessage> read(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto next = decoder_.next();
      if (!next) throw std::runtime_error(next.error().display());
      if (*next) return std::move(**next);
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      std::uint8_t buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      decoder_.feed(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)));
    }
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int client_ = -1;
  ClientMessageDecoder decoder_;
};

// Polls until `count` events have arrived or `timeout` passes (real time).
inline std::vector<CollabEvent> poll_until(
    CollaborationManager& manager, std::size_t count,
    std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  std::vector<CollabEvent> events;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (events.size() < count && std::chrono::steady_clock::now() < deadline) {
    for (auto& e : manager.poll()) events.push_back(std::move(e));
    if (events.size() < count) ::usleep(1000);
  }
  return events;
}

}  // namespace pelm::collab::testing
