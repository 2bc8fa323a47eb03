/*
 * Keeps the broker's state in memory: connected clients with their hello and joined flag, the
 * catalogue, the action runner and the task records. Outgoing events are queued in deliveries_ for
 * the server to take. receive() enforces the protocol's order (a hello, then a join for the
 * hello's own room, then room messages) and passes room messages to route_room_message(). That
 * method picks the recipients, answers requests through the runner or the task records, and queues
 * deliveries in call order. execute() applies control commands that replace the catalogue, script
 * the runner, mint or cancel leases and report status. record() writes one transcript line per
 * received frame and per disconnection when a sink is set.
 */
#include "pelm/broker/broker.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>

#include "json_read.hpp"
#include "pelm/base/log.hpp"
#include "pelm/base/overloaded.hpp"
#include "pelm/base/text.hpp"
#include "pelm/collab/codec.hpp"

namespace pelm::broker {
namespace {

// Component name for every log line written here.
constexpr std::string_view kLog = "pelm_broker";

using collab::ClientMessage;
using collab::RoomMessage;
using detail::JsonReader;

// 64-bit FNV-1a: enough to tell documents apart in a transcript.
std::string short_hash(std::span<const std::uint8_t> bytes) {
  // Each byte is xored in and then multiplied, with the product wrapping modulo 2^64. The 16
  // zero-padded hex digits give every hash the same width.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (std::uint8_t b : bytes) {
    h ^= b;
    h *= 0x100000001b3ULL;
  }
  return fmt::format("{:016x}", h);
}

// An absent record becomes null rather than a missing member, so every route object has the same
// three members.
Json route_json(const collab::Route& r) {
  Json j = Json::object();
  j["app"] = r.app;
  j["room"] = r.room.to_string();
  j["record"] = r.record ? Json(*r.record) : Json(nullptr);
  return j;
}

// Embeds a JSON text as structured JSON when it parses and otherwise keeps it as {"unparsed":
// text}, so a malformed argument still appears in the transcript instead of failing the
// description.
Json json_field(const std::string& text) {
  auto parsed = json::parse(text);
  if (parsed) return std::move(*parsed);
  return Json{{"unparsed", text}};
}

Json entry_json(const collab::EntryRef& e) {
  return Json{{"application", e.application},
              {"broker_number", e.broker_number},
              {"resource_id", e.resource_id},
              {"action_id", e.action_id}};
}

Json opt(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// The switch names every TaskState; the fallback after it covers a value outside the enumerators.
std::string_view task_state_name(collab::TaskState s) {
  switch (s) {
    case collab::TaskState::Accepted:
      return "accepted";
    case collab::TaskState::Running:
      return "running";
    case collab::TaskState::Completed:
      return "completed";
    case collab::TaskState::Failed:
      return "failed";
    case collab::TaskState::Cancelled:
      return "cancelled";
  }
  return "unknown";
}

// Used both by the room-message description and by relay_document_bytes, so both paths write the
// same transcript line for the same bytes.
Json describe_document_bytes(collab::MutationKind kind, std::span<const std::uint8_t> bytes) {
  Json j = Json::object();
  j["kind"] = "document_bytes";
  j["mutation"] = kind == collab::MutationKind::Snapshot ? "snapshot" : "incremental";
  j["bytes"] = bytes.size();
  j["hash"] = short_hash(bytes);
  return j;
}

// Each alternative sets its own "kind". For document bytes, j is replaced whole. "to" is added
// after the visit, only when the message names a route, so it survives that replacement.
Json describe_room_message(const RoomMessage& m) {
  Json j = Json::object();
  std::visit(
      Overloaded{
          [&](const collab::DocumentRequest&) { j["kind"] = "document_request"; },
          [&](const collab::DocumentBytes& d) { j = describe_document_bytes(d.kind, d.bytes); },
          [&](const collab::Presence& p) {
            j["kind"] = "presence";
            j["target"] = std::visit(
                Overloaded{[](const collab::Presence::RoomTarget& t) { return Json{{"room", t.room}}; },
                           [](const collab::Presence::PathTarget& t) { return Json{{"path", t.path}}; }},
                p.target);
            j["state"] = std::visit(
                Overloaded{
                    [](const collab::Presence::Joined&) { return Json("joined"); },
                    [](const collab::Presence::Caret& c) { return Json{{"caret", c.offset}}; },
                    [](const collab::Presence::Selection& s) {
                      return Json{{"selection", {{"anchor", s.anchor}, {"head", s.head}}}};
                    },
                    [](const collab::ActionStatus& a) {
                      Json s = Json::object();
                      s["invocation_id"] = a.invocation_id;
                      s["state"] = a.state;
                      s["code"] = opt(a.code);
                      s["text"] = opt(a.text);
                      s["resource_kind"] = opt(a.resource_kind);
                      s["resource_label"] = opt(a.resource_label);
                      // The context is a JSON text that may not parse; json_field keeps it either
                      // way.
                      s["action_context"] =
                          a.action_context_json ? json_field(*a.action_context_json) : Json(nullptr);
                      s["target"] = opt(a.target);
                      return Json{{"action_status", std::move(s)}};
                    }},
                p.state);
          },
          [&](const collab::BrokerActionRequest& r) {
            j["kind"] = "broker_action_request";
            j["number"] = r.number;
            j["entry"] = entry_json(r.entry);
            j["arguments"] = json_field(r.arguments_json);
          },
          [&](const collab::ActionStatusQuery& r) {
            j["kind"] = "action_status_query";
            j["number"] = r.number;
            j["invocation_id"] = r.invocation_id;
          },
          [&](const collab::ActionCancelRequest& r) {
            j["kind"] = "action_cancel_request";
            j["number"] = r.number;
            j["invocation_id"] = r.invocation_id;
          },
          [&](const collab::OpenApplicationRequest& r) {
            j["kind"] = "open_application_request";
            j["number"] = r.number;
            j["entry"] = entry_json(r.entry);
            j["arguments"] = json_field(r.arguments_json);
          },
          [&](const collab::TaskUpdate& u) {
            j["kind"] = "task_update";
            j["state"] = task_state_name(u.state);
            j["text"] = opt(u.text);
            j["lease"] = u.lease;
            j["run_id"] = u.run_id;
          },
          [&](const collab::TaskActionRequest& r) {
            j["kind"] = "task_action_request";
            j["lease"] = r.lease;
            j["number"] = r.number;
            j["run_id"] = r.run_id;
            j["broker_number"] = r.broker_number;
            j["resource_id"] = r.resource_id;
            j["action_id"] = r.action_id;
            j["arguments"] = json_field(r.arguments_json);
          },
          [&](const collab::TaskCancellationQuery& q) {
            j["kind"] = "task_cancellation_query";
            j["lease"] = q.lease;
            j["number"] = q.number;
            j["run_id"] = q.run_id;
          }},
      m.message);
  if (m.route) j["to"] = route_json(*m.route);
  return j;
}

// The runner's operation key. Resource id "doc" and action id "save" give "doc#save", the form
// that set_action's operation names.
std::string operation_key(const std::string& resource_id, const std::string& action_id) {
  return resource_id + "#" + action_id;
}

// Accepts the tagged forms "answer", "silent" and {"error": "<message>"}. A bare name with fields,
// or an error whose field is not a string, is refused. "answer" keeps the default mode.
Result<CancellationAnswering> cancellation_from(const Json& v) {
  CancellationAnswering c;
  auto t = json::read_tagged(v);
  if (t && t->name == "answer" && !t->fields) return c;
  if (t && t->name == "silent" && !t->fields) {
    c.mode = CancellationAnswering::Mode::Silent;
    return c;
  }
  if (t && t->name == "error" && t->fields && t->fields->is_string()) {
    c.mode = CancellationAnswering::Mode::Error;
    c.message = t->fields->get<std::string>();
    return c;
  }
  return fail("cancellation: expected \"answer\", \"silent\" or {\"error\": \"<message>\"}");
}

// A text cut to at most `max_bytes`, with a note of how much was cut.
std::string cut_text(std::string_view text, std::size_t max_bytes) {
  // For a 5000-byte text and a limit of 4096, a full 4096-byte prefix gives "… (904 more bytes
  // cut)". The count comes from the prefix actually kept, and the note makes the result longer
  // than max_bytes.
  if (text.size() <= max_bytes) return std::string(text);
  const std::string_view kept = text::prefix_bytes(text, max_bytes);
  return fmt::format("{}… ({} more bytes cut)", kept, text.size() - kept.size());
}

std::optional<std::string> cut_text(const std::optional<std::string>& text, std::size_t max_bytes) {
  if (!text) return std::nullopt;
  return cut_text(std::string_view(*text), max_bytes);
}

// fields are copied in after "ok", so a field of that name would replace it.
Json ok(Json fields = Json::object()) {
  Json j{{"ok", true}};
  for (auto& [k, v] : fields.items()) j[k] = v;
  return j;
}

}  // namespace

Json describe_message(const ClientMessage& message) {
  return std::visit(
      Overloaded{[](const collab::Hello& h) {
                   Json j = Json::object();
                   j["kind"] = "hello";
                   j["route"] = route_json(h.route);
                   j["participant_id"] = h.participant_id;
                   j["participant_kind"] =
                       h.participant_kind == collab::ParticipantKind::Agent ? "agent" : "app";
                   return j;
                 },
                 [](const collab::JoinRequest& r) {
                   Json j = Json::object();
                   j["kind"] = "join";
                   j["room"] = r.room.to_string();
                   // An invitation token is a credential: only whether one was given.
                   j["token"] = r.token.has_value();
                   j["display_name"] = opt(r.display_name);
                   return j;
                 },
                 [](const RoomMessage& m) { return describe_room_message(m); }},
      message);
}

const ClientState* Broker::client(ClientId id) const {
  auto it = clients_.find(id);
  return it == clients_.end() ? nullptr : &it->second;
}

// An unknown id, or a client without an accepted hello, gets the numeric form.
std::string Broker::describe_client(ClientId id) const {
  const ClientState* c = client(id);
  if (!c || !c->hello) return fmt::format("client {}", id);
  return fmt::format(
      "{} ({})", c->hello->participant_id,
      c->hello->participant_kind == collab::ParticipantKind::Agent ? "agent" : "app");
}

// Writes nothing without a sink. The time is the clock's wall time, whole seconds plus the
// millisecond remainder as three digits. The participant is the override when given, else the
// accepted hello's id, else null. The description's members are copied last, so they may replace
// those three.
void Broker::record(ClientId from, Json fields, std::optional<std::string> participant) {
  if (!transcript_) return;
  const auto wall = clock_.wall_now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch());
  Json line = Json::object();
  line["time"] = fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z",
                             std::chrono::time_point_cast<std::chrono::seconds>(wall),
                             ms.count() % 1000);
  line["client"] = from;
  const ClientState* c = client(from);
  if (participant) {
    line["participant"] = *participant;
  } else {
    line["participant"] = c && c->hello ? Json(c->hello->participant_id) : Json(nullptr);
  }
  for (auto& [k, v] : fields.items()) line[k] = std::move(v);
  transcript_(line);
}

// Empty recipient lists are dropped, so callers pass room_members() results without checking them.
void Broker::deliver(std::vector<ClientId> to, collab::BrokerEvent event) {
  if (to.empty()) return;
  deliveries_.push_back(Delivery{std::move(to), std::move(event)});
}

// Only joined clients count; a client is joined only after its hello is accepted, which makes
// dereferencing hello here valid.
std::vector<ClientId> Broker::room_members(const Uuid& room, ClientId except) const {
  std::vector<ClientId> out;
  for (const auto& [id, c] : clients_)
    if (id != except && c.joined && c.hello->route.room == room) out.push_back(id);
  return out;
}

// emplace leaves an existing entry untouched, so connecting the same id twice keeps its state.
void Broker::connect(ClientId id) { clients_.emplace(id, ClientState{}); }

// An unknown id is ignored, so a second disconnect writes no line. The line is recorded before the
// erase, so it can still name the participant. The runner then forgets every invocation this
// client owns.
void Broker::disconnect(ClientId id, std::string_view reason) {
  if (!clients_.contains(id)) return;
  record(id, Json{{"kind", "disconnected"}, {"reason", reason}});
  clients_.erase(id);
  runner_.forget(id);
}

Result<void> Broker::receive(ClientId from, ClientMessage message) {
  auto it = clients_.find(from);
  if (it == clients_.end()) return fail("unknown client");
  ClientState& c = it->second;
  // Recording comes before every check, so refused frames also appear in the transcript.
  if (transcript_) {
    // A hello names its participant before the broker has accepted it.
    const auto* hello = std::get_if<collab::Hello>(&message);
    record(from, describe_message(message),
           hello && !c.hello ? std::optional<std::string>(hello->participant_id) : std::nullopt);
  }

  // A hello is accepted once per connection and must name a participant and an app. It neither
  // joins a room nor reaches anyone else.
  if (auto* hello = std::get_if<collab::Hello>(&message)) {
    if (c.hello) return fail("a second hello on one connection");
    if (hello->participant_id.empty()) return fail("the hello names no participant id");
    if (hello->route.app.empty()) return fail("the hello's route names no app");
    c.hello = std::move(*hello);
    log::info(
        kLog, "participant said hello",
        {{"client", from},
         {"participant", c.hello->participant_id},
         {"kind", c.hello->participant_kind == collab::ParticipantKind::Agent ? "agent" : "app"},
         {"app", c.hello->route.app},
         {"room", c.hello->route.room.to_string()},
         {"record", c.hello->route.record}});
    return {};
  }
  if (!c.hello) return fail("the first frame must be a hello");

  // A join must name the hello's own room. Repeating it is accepted, but on_joined runs only the
  // first time.
  if (auto* join = std::get_if<collab::JoinRequest>(&message)) {
    if (join->room != c.hello->route.room)
      return fail(fmt::format("the join request names room {} but the hello's route is in room {}",
                              join->room.to_string(), c.hello->route.room.to_string()));
    if (!c.joined) {
      c.joined = true;
      on_joined(from);
    }
    return {};
  }

  auto& room_message = std::get<RoomMessage>(message);
  if (!c.joined) return fail("a room message before joining the room");
  // A message routed to another room is logged and dropped without an Error, so the client stays
  // connected.
  if (room_message.route && room_message.route->room != c.hello->route.room) {
    log::warn(kLog, "refused a message for another room",
              {{"participant", describe_client(from)},
               {"room", room_message.route->room.to_string()}});
    return {};
  }
  route_room_message(from, *c.hello, std::move(room_message));
  return {};
}

// out is cleared first, so an error leaves no recipients from an earlier call. out.route points
// into the sender's stored hello.
Result<void> Broker::relay_document_bytes(ClientId from, collab::MutationKind kind,
                                          std::span<const std::uint8_t> bytes,
                                          DocumentRecipients& out) {
  out.same_route.clear();
  out.other_agents.clear();
  out.route = nullptr;
  auto it = clients_.find(from);
  if (it == clients_.end()) return fail("unknown client");
  const ClientState& c = it->second;
  if (transcript_) record(from, describe_document_bytes(kind, bytes));
  if (!c.hello) return fail("the first frame must be a hello");
  if (!c.joined) return fail("a room message before joining the room");
  document_recipients(from, c.hello->route, out);
  return {};
}

// Splits the room's other joined clients. Those whose whole route equals target get the bytes as
// their own document; agents on other routes of the room get them as a peer's state; apps on other
// routes get nothing.
void Broker::document_recipients(ClientId from, const collab::Route& target,
                                 DocumentRecipients& out) const {
  out.route = &target;
  for (const auto& [id, c] : clients_) {
    if (id == from || !c.joined || c.hello->route.room != target.room) continue;
    if (c.hello->route == target) {
      out.same_route.push_back(id);
    } else if (c.hello->participant_kind == collab::ParticipantKind::Agent) {
      out.other_agents.push_back(id);
    }
  }
}

// An agent receives the current catalogue at once and then any leases minted for it before it
// joined; an app receives nothing here.
void Broker::on_joined(ClientId id) {
  const ClientState& c = clients_.at(id);
  log::info(kLog, "participant joined its room",
            {{"client", id},
             {"participant", c.hello->participant_id},
             {"room", c.hello->route.room.to_string()}});
  if (c.hello->participant_kind == collab::ParticipantKind::Agent) {
    deliver({id}, collab::CatalogueEvent{catalogue_});
    deliver_pending_leases();
  }
}

// Each undelivered task goes to the first joined agent, in client id order, whose participant id
// matches and, when the task names a room, whose route is in that room. delivered_to is never
// cleared here, so a lease is sent at most once.
void Broker::deliver_pending_leases() {
  for (auto& task : tasks_) {
    if (task.delivered_to) continue;
    for (const auto& [id, c] : clients_) {
      if (!c.joined || c.hello->participant_kind != collab::ParticipantKind::Agent) continue;
      if (c.hello->participant_id != task.participant) continue;
      if (task.room && *task.room != c.hello->route.room) continue;
      task.delivered_to = id;
      deliver({id}, task.lease);
      log::info(kLog, "minted a task lease",
                {{"participant", task.participant},
                 {"lease", task.lease.lease},
                 {"run_id", task.lease.run_id}});
      break;
    }
  }
}

// target is the message's own route when it names one, else the sender's. Because receive() has
// already dropped messages for other rooms, target.room is always the sender's room.
void Broker::route_room_message(ClientId from, const collab::Hello& hello, RoomMessage m) {
  const collab::Route target = m.route ? *m.route : hello.route;
  std::visit(
      Overloaded{
          [&](collab::DocumentRequest&) {
            // Document requests reach every other joined member of the room, whatever its route.
            deliver(room_members(target.room, from), collab::DocumentRequestEvent{target});
          },
          [&](collab::DocumentBytes& d) {
            DocumentRecipients recipients;
            document_recipients(from, target, recipients);
            auto& same_route = recipients.same_route;
            auto& other_agents = recipients.other_agents;
            const bool snapshot = d.kind == collab::MutationKind::Snapshot;
            using Mutation = decltype(collab::DocumentEvent::mutation)::value_type;
            // Agents on other routes are served first, from a copy of the bytes, because the
            // same-route delivery below moves the bytes out. For example, a snapshot on app A's
            // route reaches another A client as a Snapshot and an agent on app B's route as a
            // PeerState carrying A's route.
            if (!other_agents.empty()) {
              Mutation m = snapshot ? Mutation(collab::PeerState{target, d.bytes})
                                    : Mutation(collab::IncrementalChanges{d.bytes});
              deliver(std::move(other_agents), collab::DocumentEvent{std::move(m)});
            }
            if (!same_route.empty()) {
              Mutation m = snapshot ? Mutation(collab::Snapshot{std::move(d.bytes)})
                                    : Mutation(collab::IncrementalChanges{std::move(d.bytes)});
              deliver(std::move(same_route), collab::DocumentEvent{std::move(m)});
            }
          },
          [&](collab::Presence& p) {
            auto members = room_members(target.room, from);
            if (members.empty()) return;
            // Nothing is encoded when nobody else is in the room. The relayed room message names
            // the sender's hello route rather than target.
            ClientMessage relayed = RoomMessage{hello.route, std::move(p)};
            deliver(std::move(members),
                    collab::OtherEvent{kPresenceEventKind, collab::encode(relayed)});
          },
          [&](collab::BrokerActionRequest& r) {
            RunnerAnswer answer;
            // An action starts only when an admitted catalogue item with this broker number and
            // application lists the resource and action; otherwise the sender gets an error
            // answer. When the runner returns no answer, nothing is delivered.
            if (!find_published(r.entry.broker_number, &r.entry.application, r.entry.resource_id,
                                r.entry.action_id)) {
              answer = collab::AnswerError{fmt::format(
                  "the broker's catalogue has no admitted action {} numbered {} for {}",
                  operation_key(r.entry.resource_id, r.entry.action_id), r.entry.broker_number,
                  r.entry.application)};
            } else {
              answer = runner_.start(from, operation_key(r.entry.resource_id, r.entry.action_id));
            }
            if (answer) deliver({from}, collab::BrokerAnswer{r.number, std::move(*answer)});
          },
          [&](collab::OpenApplicationRequest& r) {
            RunnerAnswer answer;
            // Same catalogue check and runner as action requests, with its own error text.
            if (!find_published(r.entry.broker_number, &r.entry.application, r.entry.resource_id,
                                r.entry.action_id)) {
              answer = collab::AnswerError{fmt::format(
                  "the broker's catalogue has no admitted open entry {} numbered {} for {}",
                  operation_key(r.entry.resource_id, r.entry.action_id), r.entry.broker_number,
                  r.entry.application)};
            } else {
              answer = runner_.start(from, operation_key(r.entry.resource_id, r.entry.action_id));
            }
            if (answer) deliver({from}, collab::BrokerAnswer{r.number, std::move(*answer)});
          },
          [&](collab::ActionStatusQuery& q) {
            // Status and cancel go straight to the runner, which answers only for invocations
            // owned by this client; an empty answer sends nothing.
            auto answer = runner_.status(from, q.invocation_id);
            if (answer) deliver({from}, collab::BrokerAnswer{q.number, std::move(*answer)});
          },
          [&](collab::ActionCancelRequest& q) {
            auto answer = runner_.cancel(from, q.invocation_id);
            if (answer) deliver({from}, collab::BrokerAnswer{q.number, std::move(*answer)});
          },
          [&](collab::TaskUpdate& u) {
            // Only the client holding the lease, with its run id, may report; other updates are
            // logged and dropped without an answer.
            TaskRecord* task = held_task(from, u.lease, u.run_id);
            if (!task) {
              log::warn(kLog, "ignored a task update for a lease this participant does not hold",
                        {{"participant", describe_client(from)}, {"run_id", u.run_id}});
              return;
            }
            log::info(kLog, "task update",
                      {{"lease", u.lease},
                       {"run_id", u.run_id},
                       {"state", task_state_name(u.state)},
                       {"text", cut_text(u.text, kLoggedUpdateBytes)}});
            // The log line keeps at most 256 bytes of text and the stored update at most 4096
            // bytes. Only the newest 32 updates stay: the 33rd drops the first and raises
            // updates_forgotten to 1.
            u.text = cut_text(u.text, kKeptUpdateBytes);
            task->updates.push_back(std::move(u));
            if (task->updates.size() > kKeptUpdates) {
              task->updates.erase(task->updates.begin());
              ++task->updates_forgotten;
            }
          },
          [&](collab::TaskActionRequest& r) {
            // This catalogue check ignores the application. Requests on a held lease are counted
            // even when refused or unanswered. With a threshold of 2, the second request still
            // runs, and the task is cancelled after it.
            TaskRecord* task = held_task(from, r.lease, r.run_id);
            RunnerAnswer answer;
            if (!task) {
              answer = collab::AnswerError{"unknown task lease"};
            } else if (!find_published(r.broker_number, nullptr, r.resource_id, r.action_id)) {
              answer = collab::AnswerError{fmt::format(
                  "the broker's catalogue has no admitted action {} numbered {}",
                  operation_key(r.resource_id, r.action_id), r.broker_number)};
            } else {
              answer = runner_.start(from, operation_key(r.resource_id, r.action_id));
            }
            if (answer) deliver({from}, collab::TaskActionAnswer{r.number, std::move(*answer)});
            if (task) {
              ++task->action_requests;
              if (task->cancel_after_action_requests &&
                  task->action_requests >= *task->cancel_after_action_requests)
                task->cancelled = true;
            }
          },
          [&](collab::TaskCancellationQuery& q) {
            TaskRecord* task = held_task(from, q.lease, q.run_id);
            // The placeholder error is overwritten by every branch that delivers. Precedence:
            // unknown lease, then Silent (no answer at all), then Error with the set message, then
            // the cancelled flag.
            collab::TaskCancellationAnswer answer{q.number, collab::AnswerError{}};
            if (!task) {
              answer.result = collab::AnswerError{"unknown task lease"};
            } else if (task->cancellation.mode == CancellationAnswering::Mode::Silent) {
              return;
            } else if (task->cancellation.mode == CancellationAnswering::Mode::Error) {
              answer.result = collab::AnswerError{task->cancellation.message};
            } else if (task->cancelled) {
              answer.result = collab::TaskCancellationAnswer::Cancelled{};
            } else {
              answer.result = collab::TaskCancellationAnswer::NotCancelled{};
            }
            deliver({from}, std::move(answer));
          }},
      m.message);
}

// Items that are not admitted are skipped, so a later admitted item with the same number can still
// match. The returned pointer points into catalogue_ and is valid until the catalogue is replaced.
const collab::PublishedAction* Broker::find_published(std::uint64_t number,
                                                      const std::string* application,
                                                      const std::string& resource_id,
                                                      const std::string& action_id) const {
  for (const auto& item : catalogue_) {
    if (item.number != number || !item.admitted) continue;
    if (application && item.application != *application) continue;
    for (const auto& a : item.actions)
      if (a.resource_id == resource_id && a.action_id == action_id) return &a;
  }
  return nullptr;
}

// A task without a delivery matches no client, because an empty delivered_to never equals from.
TaskRecord* Broker::held_task(ClientId from, const std::string& lease, std::uint64_t run_id) {
  TaskRecord* task = task_by_lease(lease);
  if (!task || task->delivered_to != from || task->lease.run_id != run_id) return nullptr;
  return task;
}

// Linear search. mint_lease refuses duplicate leases, so the first match is the only one.
TaskRecord* Broker::task_by_lease(const std::string& lease) {
  for (auto& t : tasks_)
    if (t.lease.lease == lease) return &t;
  return nullptr;
}

// Only joined agents are sent the new catalogue; agents that join later get it from on_joined.
void Broker::replace_catalogue(Catalogue catalogue) {
  catalogue_ = std::move(catalogue);
  std::vector<ClientId> agents;
  for (const auto& [id, c] : clients_)
    if (c.joined && c.hello->participant_kind == collab::ParticipantKind::Agent)
      agents.push_back(id);
  deliver(std::move(agents), collab::CatalogueEvent{catalogue_});
  log::info(kLog, "catalogue replaced", {{"items", catalogue_.size()}});
}

// ---------------------------------------------------------------------------------------
// Control commands

std::uint64_t Broker::smallest_unused_run_id() const {
  // Finds the smallest positive id no task uses by walking the sorted ids while they meet the
  // candidate. Used {1, 2, 2, 4} gives 3: the repeated 2 leaves the candidate at 3, and 4 ends the
  // walk.
  std::vector<std::uint64_t> used;
  used.reserve(tasks_.size());
  for (const auto& t : tasks_) used.push_back(t.lease.run_id);
  std::sort(used.begin(), used.end());
  std::uint64_t candidate = 1;
  for (std::uint64_t u : used) {
    if (u > candidate) break;
    if (u == candidate) ++candidate;
  }
  return candidate;
}

// Both parse errors and command errors become {"ok": false, "error": ...} replies.
Json Broker::control(std::string_view line) {
  auto command = json::parse(line);
  if (!command) return Json{{"ok", false}, {"error", command.error().display()}};
  auto reply = execute(*command);
  if (!reply) return Json{{"ok", false}, {"error", reply.error().display()}};
  return std::move(*reply);
}

// Each command first lists its allowed members with only(), so an unknown member refuses the
// command before anything changes.
Result<Json> Broker::execute(const Json& command) {
  JsonReader r(command, "");
  PELM_TRY(r.object());
  PELM_ASSIGN(const std::string cmd, r.string("cmd"));

  if (cmd == "set_catalogue") {
    PELM_TRY(r.only({"cmd", "items"}));
    const Json* items = r.find("items");
    if (!items) return fail("items: missing");
    PELM_ASSIGN(auto catalogue, catalogue_from_json(*items));
    replace_catalogue(std::move(catalogue));
    return ok({{"items", catalogue_.size()}});
  }
  if (cmd == "load_catalogue") {
    PELM_TRY(r.only({"cmd", "path"}));
    PELM_ASSIGN(auto path, r.string("path"));
    // A file that cannot be loaded leaves the current catalogue in place.
    PELM_ASSIGN(auto catalogue, load_catalogue_file(path));
    replace_catalogue(std::move(catalogue));
    return ok({{"items", catalogue_.size()}});
  }
  if (cmd == "set_action") {
    PELM_TRY(r.only({"cmd", "operation", "outcome", "running_polls", "output", "message",
                     "reason"}));
    PELM_ASSIGN(auto operation, r.string("operation"));
    // operation must contain '#' or be "*". The behaviour is read from the whole command, whose
    // other members behaviour_from_json ignores.
    if (operation != "*" && operation.find('#') == std::string::npos)
      return fail("operation: expected \"<resource id>#<action id>\" or \"*\"");
    PELM_ASSIGN(auto behaviour, behaviour_from_json(command));
    runner_.set_behaviour(operation, std::move(behaviour));
    return ok();
  }
  if (cmd == "mint_lease") {
    PELM_TRY(r.only({"cmd", "participant", "room", "id", "title", "lease", "run_id", "version",
                     "model_allowed", "action_context", "cancellation",
                     "cancel_after_action_requests"}));
    TaskRecord task;
    PELM_ASSIGN(task.participant, r.string("participant"));
    PELM_ASSIGN(auto room, r.optional_string("room"));
    if (room) {
      task.room = Uuid::parse(*room);
      if (!task.room) return fail("room: expected a UUID");
    }
    // An explicit run_id is taken as given. Otherwise next_run_id_ is used, and once that has
    // wrapped to 0, the smallest unused id is used instead.
    if (const Json* run_id = r.find("run_id")) {
      PELM_ASSIGN(task.lease.run_id, JsonReader::u64_of(*run_id, "run_id"));
    } else {
      task.lease.run_id = next_run_id_;
      // Past the largest run id there is no next one: the smallest unused one, never 0.
      if (task.lease.run_id == 0) task.lease.run_id = smallest_unused_run_id();
    }
    PELM_ASSIGN(auto id, r.optional_string("id"));
    // Defaults derive from the run id: run id 7 gives id "task-7" and lease "lease-7". A lease
    // already held by any task refuses the command.
    task.lease.id = id.value_or(fmt::format("task-{}", task.lease.run_id));
    PELM_ASSIGN(task.lease.title, r.string("title"));
    PELM_ASSIGN(auto lease, r.optional_string("lease"));
    task.lease.lease = lease.value_or(fmt::format("lease-{}", task.lease.run_id));
    if (task_by_lease(task.lease.lease))
      return fail(fmt::format("lease: a task with lease \"{}\" exists", task.lease.lease));
    task.lease.version = 1;
    if (const Json* v = r.find("version")) {
      PELM_ASSIGN(auto version, JsonReader::u64_of(*v, "version"));
      // version defaults to 1 and must fit in 16 bits.
      if (version > 0xFFFF) return fail("version: expected a number from 0 to 65535");
      task.lease.version = static_cast<std::uint16_t>(version);
    }
    PELM_ASSIGN(task.lease.model_allowed, r.boolean("model_allowed", false));
    if (const Json* ctx = r.find("action_context")) {
      // A string context is stored as given; any other JSON is serialised. Without one, a context
      // is built from the title and id, with group kind "task".
      task.lease.action_context_json = ctx->is_string() ? ctx->get<std::string>() : json::dump(*ctx);
    } else {
      Json bound = Json::object();
      bound["action_label"] = task.lease.title;
      bound["purpose"] = task.lease.title;
      bound["group"] = Json{{"id", task.lease.id}, {"label", task.lease.title}, {"kind", "task"}};
      task.lease.action_context_json = json::dump(bound);
    }
    if (const Json* c = r.find("cancellation")) {
      PELM_ASSIGN(task.cancellation, cancellation_from(*c));
    }
    if (const Json* n = r.find("cancel_after_action_requests")) {
      PELM_ASSIGN(task.cancel_after_action_requests,
                  JsonReader::u64_of(*n, "cancel_after_action_requests"));
    }
    // next_run_id_ moves past every run id used, explicit ones included: after run id 9, the next
    // default is 10. The largest u64 wraps it to 0, after which it stays 0.
    if (next_run_id_ != 0 && task.lease.run_id >= next_run_id_)
      next_run_id_ = task.lease.run_id + 1;  // 0 after the largest run id: none is next
    tasks_.push_back(std::move(task));
    // The new task is delivered at once if a matching agent has joined, and the reply's
    // "delivered" says whether it was.
    deliver_pending_leases();
    const TaskRecord& t = tasks_.back();
    return ok({{"lease", t.lease.lease},
               {"run_id", t.lease.run_id},
               {"id", t.lease.id},
               {"delivered", t.delivered_to.has_value()}});
  }
  if (cmd == "cancel_task") {
    PELM_TRY(r.only({"cmd", "lease", "after_action_requests"}));
    PELM_ASSIGN(auto lease, r.string("lease"));
    TaskRecord* task = task_by_lease(lease);
    if (!task) return fail(fmt::format("lease: no task has lease \"{}\"", lease));
    // With after_action_requests, the task is cancelled now if that many action requests have
    // already come, otherwise when the count reaches the number. Without it, the task is cancelled
    // at once. A task already cancelled stays cancelled.
    if (const Json* n = r.find("after_action_requests")) {
      PELM_ASSIGN(auto after, JsonReader::u64_of(*n, "after_action_requests"));
      task->cancel_after_action_requests = after;
      if (task->action_requests >= after) task->cancelled = true;
    } else {
      task->cancelled = true;
    }
    return ok({{"cancelled", task->cancelled}});
  }
  if (cmd == "set_cancellation") {
    PELM_TRY(r.only({"cmd", "lease", "cancellation"}));
    PELM_ASSIGN(auto lease, r.string("lease"));
    const Json* c = r.find("cancellation");
    if (!c) return fail("cancellation: missing");
    // The mode is parsed before the lease is looked up, so a bad mode is reported even for an
    // unknown lease. The new mode applies to later cancellation queries.
    PELM_ASSIGN(auto answering, cancellation_from(*c));
    TaskRecord* task = task_by_lease(lease);
    if (!task) return fail(fmt::format("lease: no task has lease \"{}\"", lease));
    task->cancellation = std::move(answering);
    return ok();
  }
  if (cmd == "status") {
    PELM_TRY(r.only({"cmd"}));
    // Every client is listed, in id order; kind and route appear only after a hello.
    Json participants = Json::array();
    for (const auto& [id, c] : clients_) {
      Json p = Json::object();
      p["client"] = id;
      if (c.hello) {
        p["participant"] = c.hello->participant_id;
        p["kind"] = c.hello->participant_kind == collab::ParticipantKind::Agent ? "agent" : "app";
        p["route"] = route_json(c.hello->route);
      }
      p["joined"] = c.joined;
      participants.push_back(std::move(p));
    }
    Json tasks = Json::array();
    // Only the newest 256 tasks are listed: with 300 tasks, the last 256 are listed and
    // tasks_not_listed is 44. Each update's text is cut again, to 1024 bytes.
    const std::size_t first_listed =
        tasks_.size() > kListedTasks ? tasks_.size() - kListedTasks : 0;
    for (const auto& t : std::span(tasks_).subspan(first_listed)) {
      Json updates = Json::array();
      for (const auto& u : t.updates)
        updates.push_back(Json{{"state", task_state_name(u.state)},
                               {"text", opt(cut_text(u.text, kListedUpdateBytes))}});
      tasks.push_back(Json{{"lease", t.lease.lease},
                           {"id", t.lease.id},
                           {"run_id", t.lease.run_id},
                           {"participant", t.participant},
                           {"delivered", t.delivered_to.has_value()},
                           {"cancelled", t.cancelled},
                           {"action_requests", t.action_requests},
                           {"updates", std::move(updates)},
                           {"updates_forgotten", t.updates_forgotten}});
    }
    return ok({{"participants", std::move(participants)},
               {"tasks", std::move(tasks)},
               {"tasks_not_listed", first_listed},
               {"catalogue", catalogue_to_json(catalogue_)},
               {"invocations", runner_.invocations()}});
  }
  // Any other cmd is refused with the list of known ones.
  return fail(fmt::format(
      "cmd: \"{}\" is not one of \"set_catalogue\", \"load_catalogue\", \"set_action\", "
      "\"mint_lease\", \"cancel_task\", \"set_cancellation\", \"status\"",
      cmd));
}

}  // namespace pelm::broker
