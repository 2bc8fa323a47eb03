// The broker's server: a Unix domain stream socket for participants and a control socket
// beside it, served by one epoll loop on non-blocking sockets.
//
// Participants speak the codec's frames (pelm/collab/codec.hpp). A participant that sends
// bad bytes, a frame over max_frame_bytes, breaks the protocol or disconnects inside a frame
// is dropped with a logged reason; every other client carries on. Control clients send JSON
// lines (Broker::control) and get one JSON reply line each.
//
// Back-pressure: a client's output is full when more than max_output_bytes of it wait for the
// socket. A client whose traffic (relayed bytes, answers, replies) went to a full output is
// not read from until that output drains to half the mark; when all clients' unsent output
// together passes max_queued_bytes, nobody is read from until it falls to three quarters of
// it. Readers are never dropped for being slow: only a client whose output stays full with
// nothing taken for stall_timeout is dropped, and then everyone waiting on it goes on.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "pelm/base/error.hpp"
#include "pelm/broker/broker.hpp"

namespace pelm::broker {

struct ServerOptions {
  std::string socket_path;
  // Empty: no control socket.
  std::string control_path;
  std::size_t max_frame_bytes = 16u << 20;
  // A client's output high-water mark (its low-water mark is half of it).
  std::size_t max_output_bytes = 16u << 20;
  // All clients' unsent output together.
  std::size_t max_queued_bytes = 256u << 20;
  std::chrono::milliseconds stall_timeout{30'000};
  // Connections served at once (participants and control clients); more are refused.
  std::size_t max_clients = 256;
  std::size_t max_control_line_bytes = 1u << 20;
};

class Server {
 public:
  // Binds both sockets. A socket file left by a crashed run (nothing accepts on it) is
  // replaced; a live one, or a path that is not a socket, is refused.
  [[nodiscard]] static Result<std::unique_ptr<Server>> open(ServerOptions options, Broker& broker);
  // Closes every connection and removes the socket files this server created.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves until stop(). An Error only when the loop itself cannot go on.
  [[nodiscard]] Result<void> run();
  // Makes run() return; safe from a signal handler and from another thread.
  void stop();

  const ServerOptions& options() const;
  std::size_t connections() const;

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Runs a script of control lines (JSON lines; blank lines and lines starting with '#' are
// skipped). Every bad line is reported, with its line number, in the one Error.
[[nodiscard]] Result<void> run_script(Broker& broker, std::string_view text);

}  // namespace pelm::broker
