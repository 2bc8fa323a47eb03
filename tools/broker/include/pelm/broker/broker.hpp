// The broker's logic without sockets: who is connected, what each client's frames mean,
// where they are delivered, how requests are answered, the Task Center's tasks and the
// control commands. The server (server.hpp) feeds it decoded frames and writes out what it
// delivers; tests and the fuzz target drive it directly.
//
// Routing rules (a route is app, room, record):
// - a client's first frame is a Hello naming its route, participant id and kind; it then
//   joins its route's room. Room traffic reaches joined clients of that room only.
// - a document request reaches every other participant of the room as a document request
//   event naming the requested route (the sender's own unless the message names one).
// - document bytes sent on a route (the sender's own, or the one the message names) reach
//   the other participants on that exact route as a snapshot or incremental changes; every
//   agent of the room on another route receives a snapshot as a peer application's state
//   (with the route) and incremental changes as they are.
// - presence reaches the other participants of the room as an event of kind
//   kPresenceEventKind whose payload is the codec's frame of the sender's room message.
// - requests are answered to their sender only; nothing ever crosses rooms.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pelm/base/clock.hpp"
#include "pelm/base/error.hpp"
#include "pelm/base/json.hpp"
#include "pelm/broker/catalogue.hpp"
#include "pelm/broker/runner.hpp"
#include "pelm/collab/messages.hpp"

namespace pelm::broker {

using ClientId = std::uint64_t;

// Event kind of relayed presence (an OtherEvent for the runtime).
inline constexpr std::uint16_t kPresenceEventKind = collab::kind::kPresence;

struct Delivery {
  std::vector<ClientId> to;
  collab::BrokerEvent event;
};

// How the Task Center answers a task's cancellation queries (besides the cancelled flag).
struct CancellationAnswering {
  enum class Mode { Answer, Silent, Error };
  Mode mode = Mode::Answer;
  std::string message;  // the error's text
};

struct TaskRecord {
  collab::TaskLease lease;
  std::string participant;  // the agent's participant id
  std::optional<Uuid> room;  // when set, only an agent in this room receives the lease
  std::optional<ClientId> delivered_to;
  bool cancelled = false;
  std::optional<std::uint64_t> cancel_after_action_requests;
  std::uint64_t action_requests = 0;
  CancellationAnswering cancellation;
  // The latest kKeptUpdates updates, texts cut to kKeptUpdateBytes; how many older ones went.
  std::vector<collab::TaskUpdate> updates;
  std::uint64_t updates_forgotten = 0;
};

// What the broker keeps and logs of task updates, and how many tasks `status` lists (the
// latest), so that neither memory nor a status reply grows with what participants send.
inline constexpr std::size_t kKeptUpdates = 32;
inline constexpr std::size_t kKeptUpdateBytes = 4096;
inline constexpr std::size_t kLoggedUpdateBytes = 256;
inline constexpr std::size_t kListedTasks = 256;
inline constexpr std::size_t kListedUpdateBytes = 1024;

struct ClientState {
  std::optional<collab::Hello> hello;
  bool joined = false;
};

// Who receives document bytes sent on one route.
struct DocumentRecipients {
  // The other participants on that route: a snapshot or incremental changes.
  std::vector<ClientId> same_route;
  // The room's agents on other routes: a peer application's state with the route (a
  // snapshot) or incremental changes.
  std::vector<ClientId> other_agents;
  // The route the bytes were sent on; valid while its sender stays connected.
  const collab::Route* route = nullptr;
};

// The transcript's description of one received frame: "kind" and the decoded fields;
// document bytes appear as their length and a short hash, never as the bytes.
Json describe_message(const collab::ClientMessage& message);

class Broker {
 public:
  // Receives one JSON object per transcript line.
  using TranscriptSink = std::function<void(const Json&)>;

  explicit Broker(const Clock& clock) : clock_(clock) {}
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  void set_transcript(TranscriptSink sink) { transcript_ = std::move(sink); }

  void connect(ClientId id);
  // Forgets the client; `reason` is written to the transcript.
  void disconnect(ClientId id, std::string_view reason);

  // One decoded frame from a client. An Error means the client broke the protocol: the
  // caller drops it (and calls disconnect).
  [[nodiscard]] Result<void> receive(ClientId from, collab::ClientMessage message);

  // Document bytes on the sender's own route, from a frame the server has checked without
  // decoding it into a ClientMessage (collab::read_document_bytes): the same checks, errors
  // and transcript line as receive() with that message, but instead of queueing deliveries
  // it fills `out` with who gets the bytes. The caller sends them after what
  // take_deliveries() still holds, so that every participant sees events in order.
  [[nodiscard]] Result<void> relay_document_bytes(ClientId from, collab::MutationKind kind,
                                                  std::span<const std::uint8_t> bytes,
                                                  DocumentRecipients& out);

  // One control line (a JSON object with "cmd"); the reply object, {"ok": true, ...} or
  // {"ok": false, "error": "..."}. A refused command changes nothing.
  Json control(std::string_view line);
  [[nodiscard]] Result<Json> execute(const Json& command);

  // What the broker has to send since the last call, in order.
  std::vector<Delivery> take_deliveries() { return std::exchange(deliveries_, {}); }

  const Catalogue& catalogue() const { return catalogue_; }
  const std::vector<TaskRecord>& tasks() const { return tasks_; }
  const ClientState* client(ClientId id) const;
  // "Claude (agent)" or "client 3", for log lines.
  std::string describe_client(ClientId id) const;

 private:
  void record(ClientId from, Json fields, std::optional<std::string> participant = std::nullopt);
  void deliver(std::vector<ClientId> to, collab::BrokerEvent event);
  std::vector<ClientId> room_members(const Uuid& room, ClientId except) const;
  void on_joined(ClientId id);
  void deliver_pending_leases();
  void replace_catalogue(Catalogue catalogue);
  const collab::PublishedAction* find_published(std::uint64_t number,
                                                const std::string* application,
                                                const std::string& resource_id,
                                                const std::string& action_id) const;
  TaskRecord* held_task(ClientId from, const std::string& lease, std::uint64_t run_id);
  TaskRecord* task_by_lease(const std::string& lease);
  std::uint64_t smallest_unused_run_id() const;
  void document_recipients(ClientId from, const collab::Route& target,
                           DocumentRecipients& out) const;
  void route_room_message(ClientId from, const collab::Hello& hello, collab::RoomMessage message);

  const Clock& clock_;
  TranscriptSink transcript_;
  std::map<ClientId, ClientState> clients_;
  std::vector<Delivery> deliveries_;
  Catalogue catalogue_;
  ActionRunner runner_;
  std::vector<TaskRecord> tasks_;
  std::uint64_t next_run_id_ = 1;
};

}  // namespace pelm::broker
