// The broker's server: a Unix domain stream socket for participants and a control socket
// beside it, served by one epoll loop on non-blocking sockets.
//
// Participants speak the codec's frames (pelm/collab/codec.hpp). A participant that sends
// bad bytes, a frame over max_frame_bytes, breaks the protocol, disconnects inside a frame,
// or lets its unsent output pass max_output_bytes (it floods without reading) is dropped
// with a logged reason; every other client carries on. Control clients send JSON lines
// (Broker::control) and get one JSON reply line each.
#pragma once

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
  std::size_t max_output_bytes = 64u << 20;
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
