// The collaboration runtime: one participant's connection to the broker, bound to a route.
//
// Threads and queues. The manager runs a reader and a writer thread between the socket and
// two bounded queues:
// - outgoing (QueuedSdkCommand: encoded frames waiting for the writer). `send`,
//   `send_to_route` and `join_route` never wait for the broker: when the queue is full they
//   return an Error at once instead of blocking. Blocking would make the caller's single
//   loop wait on a peer that may never read again; an Error tells the caller exactly what
//   was not sent, so nothing is dropped silently.
// - incoming (QueuedCollabEvent: decoded events waiting for `poll`). When it is full the
//   reader stops reading the socket until `poll` makes room, which pushes back on the
//   broker through the socket buffers; nothing is dropped.
// A closed connection, a read or write error, a malformed frame or the broker's own failure
// notice becomes one failed-poll event (queued after every event received before it) whose
// message says what happened; afterwards sends fail with that reason.
//
// Destruction first gives the writer up to `linger` to deliver what is queued, then stops
// both threads through a wake-up descriptor and joins them; it never hangs on a peer that
// does not read, and it closes the socket.
//
// Thread safety: the public functions may be called from any one thread at a time (the
// agent calls them from its main thread only).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pelm/base/error.hpp"
#include "pelm/base/uuid.hpp"
#include "pelm/collab/codec.hpp"
#include "pelm/collab/event.hpp"
#include "pelm/collab/messages.hpp"

namespace pelm::collab {

// The environment variable through which a launching session hands down a connected
// broker socket (its descriptor number, in decimal).
inline constexpr const char* kInheritedFdVariable = "PELM_SVC_COLLAB_FD";

// How the runtime reaches the broker. Owns the typed socket until the manager takes it.
class Transport {
 public:
  // The connection handed down in PELM_SVC_COLLAB_FD.
  static Transport inherited() { return Transport(true, -1); }
  // A connected Unix domain stream socket; the transport owns it from now on.
  static Transport typed(int connected_fd) { return Transport(false, connected_fd); }

  Transport(Transport&& other) noexcept;
  Transport& operator=(Transport&& other) noexcept;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;
  ~Transport();

  bool is_inherited() const { return inherited_; }
  // Gives up ownership of the typed socket (-1 for the inherited transport).
  int release();

 private:
  Transport(bool inherited, int fd) : inherited_(inherited), fd_(fd) {}
  bool inherited_;
  int fd_;
};

// Signed participant identities are not supported: callers pass std::nullopt.
struct SigningIdentity {};

struct RuntimeOptions {
  std::size_t outgoing_capacity = 4096;  // frames
  std::size_t incoming_capacity = 4096;  // events
  DecodeLimits limits;
  std::chrono::milliseconds linger{1000};
};

// Reads PELM_SVC_COLLAB_FD and checks that it names an open socket; the descriptor.
[[nodiscard]] Result<int> inherited_socket();

class CollaborationManager {
 public:
  // Connects the participant to `route` over the transport and queues its hello. Does not
  // wait for the broker: a refusal arrives later as a failed poll.
  [[nodiscard]] static Result<std::unique_ptr<CollaborationManager>> for_route_from(
      Transport transport, std::string app, Uuid room, std::optional<std::string> record,
      std::string participant_id, std::optional<SigningIdentity> signing_identity,
      ParticipantKind participant_kind, RuntimeOptions options = {});

  ~CollaborationManager();
  CollaborationManager(const CollaborationManager&) = delete;
  CollaborationManager& operator=(const CollaborationManager&) = delete;

  // Subscribes the route to the room's traffic.
  [[nodiscard]] Result<void> join_route(const JoinRequest& request);

  // Every event received since the last poll, oldest first. Never blocks.
  std::vector<CollabEvent> poll();

  // Queues a message for this participant's route / for another route. Errors: the
  // connection has failed, the outgoing queue is full, or the message is larger than the
  // frame limit (options.limits.max_frame_bytes, which the broker enforces too).
  [[nodiscard]] Result<void> send(const Message& message);
  [[nodiscard]] Result<void> send_to_route(const Route& route, const Message& message);

  const Route& route() const;
  // Events received and not yet polled; frames queued and not yet written.
  std::size_t incoming_backlog() const;
  std::size_t outgoing_backlog() const;

  struct State;

 private:
  explicit CollaborationManager(std::unique_ptr<State> state);
  [[nodiscard]] Result<void> enqueue(const ClientMessage& message);
  std::unique_ptr<State> state_;
};

}  // namespace pelm::collab
