/*
 * Turns the collaboration messages into Cap'n Proto stream frames and back. Encoding fills a
 * MallocMessageBuilder through the overloaded put helpers, one per wire struct, and flatten copies
 * the result, segment table first, into a byte vector. Decoding starts in frame_length, which
 * checks the segment table against DecodeLimits. decode_frame then copies the frame to aligned
 * words, installs a per-thread list-element budget and hands the root to the get readers, which
 * check texts as UTF-8, enum codes and union variants, throwing DecodeFailure that decode_frame
 * turns into an Error. StreamDecoder cuts a byte stream into frames with the same frame_length,
 * while read_document_bytes and document_event_framing read and write document-bytes frames
 * without building the whole message.
 */
#include "pelm/collab/codec.hpp"

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <fmt/format.h>
#include <kj/exception.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>

#include "collab.capnp.h"
#include "pelm/base/overloaded.hpp"
#include "pelm/base/text.hpp"

namespace pelm::collab {

namespace w = ::pelm::collab::wire;

// Gives each typed event its own code. An OtherEvent reports the kind it carries, and the decoder
// refuses any OtherEvent whose kind is one of the typed codes, so a decoded event's kind names
// exactly one variant.
std::uint16_t kind_of(const BrokerEvent& event) {
  struct Visitor {
    std::uint16_t operator()(const DocumentRequestEvent&) const { return kind::kDocumentRequest; }
    std::uint16_t operator()(const DocumentEvent&) const { return kind::kDocumentMutation; }
    std::uint16_t operator()(const CatalogueEvent&) const { return kind::kCatalogue; }
    std::uint16_t operator()(const BrokerAnswer&) const { return kind::kBrokerAnswer; }
    std::uint16_t operator()(const TaskLease&) const { return kind::kTaskLease; }
    std::uint16_t operator()(const TaskActionAnswer&) const { return kind::kTaskActionAnswer; }
    std::uint16_t operator()(const TaskCancellationAnswer&) const {
      return kind::kTaskCancellationAnswer;
    }
    std::uint16_t operator()(const FailedPoll&) const { return kind::kFailedPoll; }
    std::uint16_t operator()(const OtherEvent& e) const { return e.kind; }
  };
  return std::visit(Visitor{}, event);
}

namespace {

// True for the codes that belong to a typed BrokerEvent variant, plus kFailedPoll. kind::kPresence
// is not in the list, so a relayed presence arrives as an OtherEvent of kind 7 and passes this
// check.
bool is_reserved_kind(std::uint16_t k) {
  switch (k) {
    case kind::kDocumentRequest:
    case kind::kDocumentMutation:
    case kind::kCatalogue:
    case kind::kBrokerAnswer:
    case kind::kTaskLease:
    case kind::kTaskActionAnswer:
    case kind::kTaskCancellationAnswer:
    case kind::kFailedPoll:
      return true;
    default:
      return false;
  }
}


// ---------------------------------------------------------------------------------------
// Building

capnp::Text::Reader text(const std::string& s) { return capnp::Text::Reader(s.data(), s.size()); }
// Like text above, these wrap the bytes without copying them. The builder's set calls copy them
// into the message, so the source only has to live until the set call returns.
capnp::Data::Reader data(const Bytes& b) { return capnp::Data::Reader(b.data(), b.size()); }
capnp::Data::Reader data(const Uuid& u) {
  return capnp::Data::Reader(u.bytes().data(), u.bytes().size());
}

// Writes an optional text as the OptText union, SOME with the text or NONE. The reader maps it
// back the same way, so an empty string and an absent value stay distinct.
void put(w::OptText::Builder b, const std::optional<std::string>& value) {
  if (value) {
    b.setSome(text(*value));
  } else {
    b.setNone();
  }
}

// The caller sizes the list with initX(values.size()) first. The loop writes slot i from
// values[i], so the list must have at least that many slots.
void put_texts(capnp::List<capnp::Text>::Builder list, const std::vector<std::string>& values) {
  for (unsigned i = 0; i < values.size(); ++i) list.set(i, text(values[i]));
}

// The record goes through OptText, so an untitled document, which has no record, is written as
// NONE and read back as an empty optional.
void put(w::Route::Builder b, const Route& r) {
  b.setApp(text(r.app));
  b.setRoom(data(r.room));
  put(b.initRecord(), r.record);
}

void put(w::EntryRef::Builder b, const EntryRef& e) {
  b.setApplication(text(e.application));
  b.setBrokerNumber(e.broker_number);
  b.setResourceId(text(e.resource_id));
  b.setActionId(text(e.action_id));
}

// Every optional field is written explicitly as SOME or NONE, so the reader always finds a known
// variant for each of them.
void put(w::ActionStatus::Builder b, const ActionStatus& s) {
  b.setInvocationId(text(s.invocation_id));
  b.setState(s.state);
  put(b.initCode(), s.code);
  put(b.initText(), s.text);
  put(b.initResourceKind(), s.resource_kind);
  put(b.initResourceLabel(), s.resource_label);
  put(b.initActionContextJson(), s.action_context_json);
  put(b.initTarget(), s.target);
}

// target and state are two separate wire unions. Each is set from whichever alternative its
// variant holds, and a PathTarget's list is sized to the number of path segments.
void put(w::Presence::Builder b, const Presence& p) {
  std::visit(Overloaded{
                 [&](const Presence::RoomTarget& t) { b.initTarget().setRoom(text(t.room)); },
                 [&](const Presence::PathTarget& t) {
                   put_texts(b.initTarget().initPath(t.path.size()), t.path);
                 },
             },
             p.target);
  auto state = b.initState();
  std::visit(Overloaded{
                 [&](const Presence::Joined&) { state.setJoined(); },
                 [&](const Presence::Caret& c) { state.setCaret(c.offset); },
                 [&](const Presence::Selection& s) {
                   auto sel = state.initSelection();
                   sel.setAnchor(s.anchor);
                   sel.setHead(s.head);
                 },
                 [&](const ActionStatus& s) { put(state.initActionStatus(), s); },
             },
             p.state);
}

// An absent route is written as NONE, meaning the sender's own route. A present route is written
// in full under SOME, and read_document_bytes accepts only the NONE case.
void put(w::RoomMessage::Builder b, const RoomMessage& m) {
  if (m.route) {
    put(b.initRoute().initSome(), *m.route);
  } else {
    b.initRoute().setNone();
  }
  auto body = b.initBody();
  std::visit(Overloaded{
                 [&](const DocumentRequest&) { body.setDocumentRequest(); },
                 [&](const DocumentBytes& d) {
                   auto o = body.initDocumentBytes();
                   // MutationKind has two values, so any value other than Snapshot is written as
                   // INCREMENTAL.
                   o.setKind(d.kind == MutationKind::Snapshot ? w::MutationKind::SNAPSHOT
                                                              : w::MutationKind::INCREMENTAL);
                   o.setBytes(data(d.bytes));
                 },
                 [&](const Presence& p) { put(body.initPresence(), p); },
                 [&](const BrokerActionRequest& r) {
                   auto o = body.initBrokerActionRequest();
                   o.setNumber(r.number);
                   put(o.initEntry(), r.entry);
                   o.setArgumentsJson(text(r.arguments_json));
                 },
                 [&](const ActionStatusQuery& r) {
                   auto o = body.initActionStatusQuery();
                   o.setNumber(r.number);
                   o.setInvocationId(text(r.invocation_id));
                 },
                 [&](const ActionCancelRequest& r) {
                   auto o = body.initActionCancelRequest();
                   o.setNumber(r.number);
                   o.setInvocationId(text(r.invocation_id));
                 },
                 [&](const OpenApplicationRequest& r) {
                   auto o = body.initOpenApplicationRequest();
                   o.setNumber(r.number);
                   put(o.initEntry(), r.entry);
                   o.setArgumentsJson(text(r.arguments_json));
                 },
                 [&](const TaskUpdate& u) {
                   auto o = body.initTaskUpdate();
                   // The cast keeps the numeric code. TaskState's enumerators are the wire values
                   // 0 to 4, the same range get_enum accepts for a task state.
                   o.setState(static_cast<w::TaskState>(u.state));
                   put(o.initText(), u.text);
                   o.setLease(text(u.lease));
                   o.setRunId(u.run_id);
                 },
                 [&](const TaskActionRequest& r) {
                   auto o = body.initTaskActionRequest();
                   o.setLease(text(r.lease));
                   o.setNumber(r.number);
                   o.setRunId(r.run_id);
                   o.setBrokerNumber(r.broker_number);
                   o.setResourceId(text(r.resource_id));
                   o.setActionId(text(r.action_id));
                   o.setArgumentsJson(text(r.arguments_json));
                 },
                 [&](const TaskCancellationQuery& q) {
                   auto o = body.initTaskCancellationQuery();
                   o.setLease(text(q.lease));
                   o.setNumber(q.number);
                   o.setRunId(q.run_id);
                 },
             },
             m.message);
}

// Permission, Risk and Retry are cast by number, so their enumerator order must match the wire
// enums. The reader accepts codes up to 5, 4 and 2, one for each enumerator of these enums.
void put(w::Contract::Builder b, const Contract& c) {
  b.setPermission(static_cast<w::Permission>(c.permission));
  b.setRisk(static_cast<w::Risk>(c.risk));
  auto conf = b.initConfirmation();
  std::visit(Overloaded{
                 [&](const Contract::NoConfirmation&) { conf.setNone(); },
                 [&](const Contract::Confirm&) { conf.setConfirm(); },
                 [&](const Contract::Phrase& p) { conf.setPhrase(text(p.phrase)); },
             },
             c.confirmation);
  b.setRetry(static_cast<w::Retry>(c.retry));
  b.setReversible(c.reversible);
  auto exec = b.initExecution();
  std::visit(Overloaded{
                 [&](const Contract::Immediate&) { exec.setImmediate(); },
                 [&](const Contract::Background& g) { exec.setBackground(g.cancellable); },
                 [&](const Contract::Streaming& s) {
                   auto o = exec.initStreaming();
                   o.setItemSchemaJson(text(s.item_schema_json));
                   o.setCancellable(s.cancellable);
                 },
             },
             c.execution);
  auto result = b.initResult();
  std::visit(Overloaded{
                 [&](const Contract::NoResult&) { result.setNone(); },
                 [&](const Contract::ResourceResult& r) { result.setResource(text(r.kind)); },
                 [&](const Contract::JobResult&) { result.setJob(); },
                 [&](const Contract::JsonResult& r) { result.setJson(text(r.schema_json)); },
             },
             c.result);
  put_texts(b.initTags(c.tags.size()), c.tags);
}

void put(w::PublishedAction::Builder b, const PublishedAction& a) {
  b.setResourceId(text(a.resource_id));
  b.setActionId(text(a.action_id));
  b.setResourceKind(text(a.resource_kind));
  b.setResourceLabel(text(a.resource_label));
  b.setActionLabel(text(a.action_label));
  // Availability is a union: REASON with its code and message when the action is unavailable,
  // AVAILABLE otherwise.
  if (a.unavailable) {
    auto r = b.initUnavailable().initReason();
    r.setCode(text(a.unavailable->code));
    r.setMessage(text(a.unavailable->message));
  } else {
    b.initUnavailable().setAvailable();
  }
  put(b.initContract(), a.contract);
  // The params list is sized to a.params.size(), and each parameter's choices list is sized on its
  // own before it is filled.
  auto params = b.initParams(a.params.size());
  for (unsigned i = 0; i < a.params.size(); ++i) {
    const Param& p = a.params[i];
    auto o = params[i];
    o.setName(text(p.name));
    o.setDescription(text(p.description));
    o.setTypeCode(p.type_code);
    o.setRequired(p.required);
    put_texts(o.initChoices(p.choices.size()), p.choices);
    put(o.initSchemaJson(), p.schema_json);
  }
  put(b.initDescription(), a.description);
  if (a.input) {
    auto o = b.initInput().initSome();
    o.setType(text(a.input->type));
    put(o.initKind(), a.input->kind);
    o.setFromContent(a.input->from_content);
  } else {
    b.initInput().setNone();
  }
}

// Serves both BrokerAnswer and TaskActionAnswer, which share the number-plus-result shape.
// get_answer reads the result back for both, and each caller reads the number itself.
void put(w::ActionAnswer::Builder b, std::uint64_t number,
         const std::variant<AnswerError, Invocation>& result) {
  b.setNumber(number);
  auto r = b.initResult();
  std::visit(Overloaded{
                 [&](const AnswerError& e) { r.setError(text(e.message)); },
                 [&](const Invocation& inv) {
                   auto o = r.initInvocation();
                   o.setInvocationId(text(inv.invocation_id));
                   o.setState(inv.state);
                   put(o.initMessage(), inv.message);
                   // An absent output is written as NONE and a present one under SOME. Its
                   // resources list is sized to the output's resource count.
                   if (inv.output) {
                     auto out = o.initOutput().initSome();
                     put_texts(out.initResources(inv.output->resources.size()),
                               inv.output->resources);
                     out.setValueJson(text(inv.output->value_json));
                     put(out.initContentHash(), inv.output->content_hash);
                   } else {
                     o.initOutput().setNone();
                   }
                 },
             },
             result);
}

// messageToFlatArray lays out the segment table followed by the segments, the layout frame_length
// parses. The words are then copied byte for byte into the returned vector.
Bytes flatten(capnp::MessageBuilder& builder) {
  kj::Array<capnp::word> words = capnp::messageToFlatArray(builder);
  auto bytes = words.asBytes();
  return Bytes(bytes.begin(), bytes.end());
}

// ---------------------------------------------------------------------------------------
// Reading. Failures inside one decode call are thrown as DecodeFailure and turned into an
// Error at the decode boundary, together with Cap'n Proto's own exceptions.

struct DecodeFailure {
  // Names the field that failed, for example "route room is 3 bytes, not a 16-byte UUID".
  // decode_frame puts "decode <what>:" in front of it.
  std::string message;
};

// Never returns, so a reader can call it in a switch's default or after a switch and needs no
// return value on that path.
[[noreturn]] void refuse(std::string message) { throw DecodeFailure{std::move(message)}; }

// The list elements the frame being decoded may still produce (DecodeLimits::
// max_list_elements); set for the duration of one decode on this thread.
thread_local std::uint64_t* list_budget = nullptr;

// Charges a list's elements to the budget before anything is built from them.
void take_elements(std::size_t count, std::string_view what) {
  // With no budget installed, as when a reader runs outside decode_frame, lists are not counted.
  if (list_budget == nullptr) return;
  // Example: with 10 elements left, a 4-element list leaves 6, and a following 7-element list is
  // refused. The charge comes before anything is built, so a refused list allocates nothing.
  if (count > *list_budget) {
    refuse(fmt::format("{} list of {} elements exceeds the frame's element limit", what, count));
  }
  *list_budget -= count;
}

// Reads exactly size() bytes, so an embedded NUL is kept. Text that is not valid UTF-8 is refused
// with `what` naming the field, and otherwise the bytes are copied.
std::string get(capnp::Text::Reader t, std::string_view what) {
  std::string_view view(t.cStr(), t.size());
  if (!text::is_valid_utf8(view)) refuse(fmt::format("{} is not valid UTF-8", what));
  return std::string(view);
}

// A text as received, UTF-8 or not, for a record whose reader checks it whole (a task lease:
// the agent refuses a malformed one and answers it, which needs the rest of the lease).
std::string get_unchecked(capnp::Text::Reader t) { return std::string(t.cStr(), t.size()); }

Bytes get(capnp::Data::Reader d) { return Bytes(d.begin(), d.end()); }

// Only exactly 16 bytes form a UUID. Any other length, including an empty field, is refused rather
// than padded or cut.
Uuid get_uuid(capnp::Data::Reader d, std::string_view what) {
  if (d.size() != 16) refuse(fmt::format("{} is {} bytes, not a 16-byte UUID", what, d.size()));
  std::array<std::uint8_t, 16> bytes{};
  std::copy(d.begin(), d.end(), bytes.begin());
  return Uuid(bytes);
}

// which() can return a tag outside the known enumerators, for instance from a frame written with a
// newer schema. Such a tag leaves the switch and is refused below.
std::optional<std::string> get(w::OptText::Reader r, std::string_view what) {
  switch (r.which()) {
    case w::OptText::NONE:
      return std::nullopt;
    case w::OptText::SOME:
      return get(r.getSome(), what);
  }
  refuse(fmt::format("{} has an unknown variant", what));
}

// The list is charged before the reserve, so the reserve can never exceed what the frame's budget
// allows.
std::vector<std::string> get_texts(capnp::List<capnp::Text>::Reader list, std::string_view what) {
  take_elements(list.size(), what);
  std::vector<std::string> out;
  out.reserve(list.size());
  for (auto t : list) out.push_back(get(t, what));
  return out;
}

// Cap'n Proto returns an enum's raw number even when it names no enumerator, so any code above
// `last` is refused. Example: a permission of 6 with last 5 gives "permission has an unknown code
// 6".
template <typename E>
E get_enum(E value, unsigned last, std::string_view what) {
  if (static_cast<unsigned>(value) > last) {
    refuse(fmt::format("{} has an unknown code {}", what, static_cast<unsigned>(value)));
  }
  return value;
}

// The app and the record are checked as UTF-8, the room must be 16 bytes, and a NONE record
// becomes an absent one.
Route get(w::Route::Reader r) {
  return Route{get(r.getApp(), "route app"), get_uuid(r.getRoom(), "route room"),
               get(r.getRecord(), "route record")};
}

EntryRef get(w::EntryRef::Reader r) {
  return EntryRef{get(r.getApplication(), "entry application"), r.getBrokerNumber(),
                  get(r.getResourceId(), "entry resource id"),
                  get(r.getActionId(), "entry action id")};
}

// state is copied as its raw code with no range check, so the caller sees exactly the number the
// sender wrote. The texts go through the UTF-8 check one by one.
ActionStatus get(w::ActionStatus::Reader r) {
  ActionStatus s;
  s.invocation_id = get(r.getInvocationId(), "status invocation id");
  s.state = r.getState();
  s.code = get(r.getCode(), "status code");
  s.text = get(r.getText(), "status text");
  s.resource_kind = get(r.getResourceKind(), "status resource kind");
  s.resource_label = get(r.getResourceLabel(), "status resource label");
  s.action_context_json = get(r.getActionContextJson(), "status action context");
  s.target = get(r.getTarget(), "status target");
  return s;
}

// Reads both unions by which(), and any tag not listed here is refused by name.
Presence get(w::Presence::Reader r) {
  Presence p;
  auto target = r.getTarget();
  switch (target.which()) {
    case w::Presence::Target::ROOM:
      p.target = Presence::RoomTarget{get(target.getRoom(), "presence room")};
      break;
    case w::Presence::Target::PATH:
      p.target = Presence::PathTarget{get_texts(target.getPath(), "presence path")};
      break;
    default:
      refuse("presence target has an unknown variant");
  }
  auto state = r.getState();
  switch (state.which()) {
    case w::Presence::State::JOINED:
      p.state = Presence::Joined{};
      break;
    case w::Presence::State::CARET:
      p.state = Presence::Caret{state.getCaret()};
      break;
    case w::Presence::State::SELECTION:
      // Both offsets are copied as they stand. Nothing orders anchor and head, so head may be
      // before anchor.
      p.state =
          Presence::Selection{state.getSelection().getAnchor(), state.getSelection().getHead()};
      break;
    case w::Presence::State::ACTION_STATUS:
      p.state = get(state.getActionStatus());
      break;
    default:
      refuse("presence state has an unknown variant");
  }
  return p;
}

// Every known body tag returns from its case. Any other tag leaves the switch and reaches the
// refuse below.
Message get(w::RoomMessage::Body::Reader b) {
  switch (b.which()) {
    case w::RoomMessage::Body::DOCUMENT_REQUEST:
      return DocumentRequest{};
    case w::RoomMessage::Body::DOCUMENT_BYTES: {
      auto r = b.getDocumentBytes();
      // Codes 0 and 1 are the only valid kinds. After the check, SNAPSHOT maps to Snapshot and the
      // other value to Incremental.
      auto k = get_enum(r.getKind(), 1, "document bytes kind");
      return DocumentBytes{
          k == w::MutationKind::SNAPSHOT ? MutationKind::Snapshot : MutationKind::Incremental,
          get(r.getBytes())};
    }
    case w::RoomMessage::Body::PRESENCE:
      return get(b.getPresence());
    case w::RoomMessage::Body::BROKER_ACTION_REQUEST: {
      auto r = b.getBrokerActionRequest();
      return BrokerActionRequest{r.getNumber(), get(r.getEntry()),
                                 get(r.getArgumentsJson(), "request arguments")};
    }
    case w::RoomMessage::Body::ACTION_STATUS_QUERY: {
      auto r = b.getActionStatusQuery();
      return ActionStatusQuery{r.getNumber(), get(r.getInvocationId(), "query invocation id")};
    }
    case w::RoomMessage::Body::ACTION_CANCEL_REQUEST: {
      auto r = b.getActionCancelRequest();
      return ActionCancelRequest{r.getNumber(), get(r.getInvocationId(), "cancel invocation id")};
    }
    case w::RoomMessage::Body::OPEN_APPLICATION_REQUEST: {
      auto r = b.getOpenApplicationRequest();
      return OpenApplicationRequest{r.getNumber(), get(r.getEntry()),
                                    get(r.getArgumentsJson(), "open arguments")};
    }
    case w::RoomMessage::Body::TASK_UPDATE: {
      auto r = b.getTaskUpdate();
      // Accepts the codes 0 to 4 and casts them straight to TaskState, whose enumerators carry
      // those wire values.
      auto st = get_enum(r.getState(), 4, "task state");
      return TaskUpdate{static_cast<TaskState>(st), get(r.getText(), "task update text"),
                        get(r.getLease(), "task update lease"), r.getRunId()};
    }
    case w::RoomMessage::Body::TASK_ACTION_REQUEST: {
      auto r = b.getTaskActionRequest();
      return TaskActionRequest{get(r.getLease(), "task request lease"),
                               r.getNumber(),
                               r.getRunId(),
                               r.getBrokerNumber(),
                               get(r.getResourceId(), "task request resource id"),
                               get(r.getActionId(), "task request action id"),
                               get(r.getArgumentsJson(), "task request arguments")};
    }
    case w::RoomMessage::Body::TASK_CANCELLATION_QUERY: {
      auto r = b.getTaskCancellationQuery();
      return TaskCancellationQuery{get(r.getLease(), "cancellation query lease"), r.getNumber(),
                                   r.getRunId()};
    }
  }
  refuse("room message has an unknown variant");
}

// Reads one participant frame. Hello's kind must be 0 or 1, a join room must be a 16-byte UUID,
// and a room message's route union must be NONE or SOME.
ClientMessage get(w::ClientMessage::Reader r) {
  switch (r.which()) {
    case w::ClientMessage::HELLO: {
      auto h = r.getHello();
      // Codes 0 and 1 are the only valid kinds. After the check, AGENT maps to Agent and the other
      // value to App.
      auto k = get_enum(h.getParticipantKind(), 1, "participant kind");
      return Hello{get(h.getRoute()), get(h.getParticipantId(), "participant id"),
                   k == w::ParticipantKind::AGENT ? ParticipantKind::Agent : ParticipantKind::App};
    }
    case w::ClientMessage::JOIN: {
      auto j = r.getJoin();
      return JoinRequest{get_uuid(j.getRoom(), "join room"), get(j.getToken(), "join token"),
                         get(j.getDisplayName(), "join display name")};
    }
    case w::ClientMessage::ROOM: {
      auto m = r.getRoom();
      // The body is decoded before the route. read_document_bytes reads the two in the same order,
      // so both paths meet the traversal limit at the same point.
      RoomMessage out{std::nullopt, get(m.getBody())};
      switch (m.getRoute().which()) {
        case w::OptRoute::NONE:
          break;
        case w::OptRoute::SOME:
          out.route = get(m.getRoute().getSome());
          break;
        default:
          refuse("message route has an unknown variant");
      }
      return out;
    }
  }
  refuse("client message has an unknown variant");
}

// The three plain enums are range-checked against their enumerator counts, and each of the three
// unions must carry a known tag.
Contract get(w::Contract::Reader r) {
  Contract c;
  c.permission = static_cast<Permission>(get_enum(r.getPermission(), 5, "permission"));
  c.risk = static_cast<Risk>(get_enum(r.getRisk(), 4, "risk"));
  auto conf = r.getConfirmation();
  switch (conf.which()) {
    case w::Contract::Confirmation::NONE:
      c.confirmation = Contract::NoConfirmation{};
      break;
    case w::Contract::Confirmation::CONFIRM:
      c.confirmation = Contract::Confirm{};
      break;
    case w::Contract::Confirmation::PHRASE:
      c.confirmation = Contract::Phrase{get(conf.getPhrase(), "confirmation phrase")};
      break;
    default:
      refuse("confirmation has an unknown variant");
  }
  c.retry = static_cast<Retry>(get_enum(r.getRetry(), 2, "retry"));
  c.reversible = r.getReversible();
  auto exec = r.getExecution();
  switch (exec.which()) {
    case w::Contract::Execution::IMMEDIATE:
      c.execution = Contract::Immediate{};
      break;
    case w::Contract::Execution::BACKGROUND:
      // On the wire a background execution holds only its cancellable flag.
      c.execution = Contract::Background{exec.getBackground()};
      break;
    case w::Contract::Execution::STREAMING:
      c.execution = Contract::Streaming{get(exec.getStreaming().getItemSchemaJson(), "item schema"),
                                        exec.getStreaming().getCancellable()};
      break;
    default:
      refuse("execution has an unknown variant");
  }
  auto result = r.getResult();
  switch (result.which()) {
    case w::Contract::Result::NONE:
      c.result = Contract::NoResult{};
      break;
    case w::Contract::Result::RESOURCE:
      c.result = Contract::ResourceResult{get(result.getResource(), "result resource kind")};
      break;
    case w::Contract::Result::JOB:
      c.result = Contract::JobResult{};
      break;
    case w::Contract::Result::JSON:
      c.result = Contract::JsonResult{get(result.getJson(), "result schema")};
      break;
    default:
      refuse("result has an unknown variant");
  }
  // The tags list is charged to the frame's element budget like every other text list.
  c.tags = get_texts(r.getTags(), "contract tag");
  return c;
}

PublishedAction get(w::PublishedAction::Reader r) {
  PublishedAction a;
  a.resource_id = get(r.getResourceId(), "action resource id");
  a.action_id = get(r.getActionId(), "action id");
  a.resource_kind = get(r.getResourceKind(), "action resource kind");
  a.resource_label = get(r.getResourceLabel(), "action resource label");
  a.action_label = get(r.getActionLabel(), "action label");
  auto unavailable = r.getUnavailable();
  switch (unavailable.which()) {
    case w::PublishedAction::Unavailable::AVAILABLE:
      break;
    case w::PublishedAction::Unavailable::REASON:
      a.unavailable = Unavailable{get(unavailable.getReason().getCode(), "unavailable code"),
                                  get(unavailable.getReason().getMessage(), "unavailable text")};
      break;
    default:
      refuse("unavailability has an unknown variant");
  }
  a.contract = get(r.getContract());
  // The params list is charged before the loop. Inside the loop each parameter's choices list is
  // charged again by get_texts.
  take_elements(r.getParams().size(), "parameter");
  for (auto p : r.getParams()) {
    a.params.push_back(Param{get(p.getName(), "parameter name"),
                             get(p.getDescription(), "parameter description"), p.getTypeCode(),
                             p.getRequired(), get_texts(p.getChoices(), "parameter choice"),
                             get(p.getSchemaJson(), "parameter schema")});
  }
  a.description = get(r.getDescription(), "action description");
  auto input = r.getInput();
  switch (input.which()) {
    case w::PublishedAction::Input::NONE:
      break;
    case w::PublishedAction::Input::SOME:
      a.input = ActionInput{get(input.getSome().getType(), "input type"),
                            get(input.getSome().getKind(), "input kind"),
                            input.getSome().getFromContent()};
      break;
    default:
      refuse("input has an unknown variant");
  }
  return a;
}

// Only the result union is read here. Callers read getNumber themselves, because the same reader
// serves BrokerAnswer and TaskActionAnswer.
std::variant<AnswerError, Invocation> get_answer(w::ActionAnswer::Reader r) {
  auto result = r.getResult();
  switch (result.which()) {
    case w::ActionAnswer::Result::ERROR:
      return AnswerError{get(result.getError(), "answer error")};
    case w::ActionAnswer::Result::INVOCATION: {
      auto i = result.getInvocation();
      Invocation inv;
      inv.invocation_id = get(i.getInvocationId(), "invocation id");
      // Like ActionStatus::state, the invocation state is kept as its raw code without a range
      // check.
      inv.state = i.getState();
      inv.message = get(i.getMessage(), "invocation message");
      switch (i.getOutput().which()) {
        case w::Invocation::Output::NONE:
          break;
        case w::Invocation::Output::SOME: {
          auto o = i.getOutput().getSome();
          inv.output = ActionOutput{get_texts(o.getResources(), "output resource"),
                                    get(o.getValueJson(), "output value"),
                                    get(o.getContentHash(), "output content hash")};
          break;
        }
        default:
          refuse("invocation output has an unknown variant");
      }
      return inv;
    }
  }
  refuse("answer has an unknown variant");
}

// Reads one broker frame into the matching BrokerEvent variant, and refuses unknown tags as well
// as OtherEvents that claim a reserved kind.
BrokerEvent get(w::BrokerEvent::Reader r) {
  switch (r.which()) {
    case w::BrokerEvent::DOCUMENT_REQUEST:
      return DocumentRequestEvent{get(r.getDocumentRequest())};
    case w::BrokerEvent::DOCUMENT_MUTATION: {
      auto m = r.getDocumentMutation();
      DocumentEvent e;
      switch (m.which()) {
        // MISSING leaves mutation empty, the mirror of encode, which writes MISSING for an absent
        // mutation.
        case w::DocumentMutation::MISSING:
          break;
        case w::DocumentMutation::SNAPSHOT:
          e.mutation = Snapshot{get(m.getSnapshot())};
          break;
        case w::DocumentMutation::INCREMENTAL:
          e.mutation = IncrementalChanges{get(m.getIncremental())};
          break;
        case w::DocumentMutation::PEER_STATE:
          // The peer state's route goes through the checked route reader, while its bytes are
          // copied as they are.
          e.mutation =
              PeerState{get(m.getPeerState().getRoute()), get(m.getPeerState().getBytes())};
          break;
        case w::DocumentMutation::ERROR:
          e.mutation = MutationError{get(m.getError(), "mutation error")};
          break;
        default:
          refuse("document mutation has an unknown variant");
      }
      return e;
    }
    case w::BrokerEvent::CATALOGUE: {
      CatalogueEvent e;
      // The items are charged first, then each item's actions before they are read. Example: 3
      // items of 5 actions cost 3 + 15 = 18 elements, plus any params, choices and tags inside the
      // actions.
      take_elements(r.getCatalogue().size(), "catalogue item");
      for (auto item : r.getCatalogue()) {
        CatalogueItem out{get(item.getApplication(), "catalogue application"),
                          item.getNumber(),
                          item.getAdmitted(),
                          {}};
        take_elements(item.getActions().size(), "published action");
        for (auto a : item.getActions()) out.actions.push_back(get(a));
        e.items.push_back(std::move(out));
      }
      return e;
    }
    case w::BrokerEvent::BROKER_ANSWER:
      return BrokerAnswer{r.getBrokerAnswer().getNumber(), get_answer(r.getBrokerAnswer())};
    case w::BrokerEvent::TASK_LEASE: {
      auto l = r.getTaskLease();
      // The lease texts are read without the UTF-8 check, so the agent can refuse a malformed
      // lease with an answer that uses the lease's other fields. Every other text in a broker
      // event is checked.
      return TaskLease{get_unchecked(l.getId()),
                       get_unchecked(l.getTitle()),
                       get_unchecked(l.getLease()),
                       get_unchecked(l.getActionContextJson()),
                       l.getRunId(),
                       l.getVersion(),
                       l.getModelAllowed()};
    }
    case w::BrokerEvent::TASK_ACTION_ANSWER:
      return TaskActionAnswer{r.getTaskActionAnswer().getNumber(),
                              get_answer(r.getTaskActionAnswer())};
    case w::BrokerEvent::TASK_CANCELLATION_ANSWER: {
      auto a = r.getTaskCancellationAnswer();
      TaskCancellationAnswer out;
      out.number = a.getNumber();
      switch (a.getResult().which()) {
        case w::CancellationAnswer::Result::CANCELLED:
          out.result = TaskCancellationAnswer::Cancelled{};
          break;
        case w::CancellationAnswer::Result::NOT_CANCELLED:
          out.result = TaskCancellationAnswer::NotCancelled{};
          break;
        case w::CancellationAnswer::Result::ERROR:
          out.result = AnswerError{get(a.getResult().getError(), "cancellation error")};
          break;
        default:
          refuse("cancellation answer has an unknown variant");
      }
      return out;
    }
    case w::BrokerEvent::FAILURE:
      return FailedPoll{get(r.getFailure(), "failure text")};
    case w::BrokerEvent::OTHER: {
      auto o = r.getOther();
      // Refusing reserved kinds keeps kind_of unambiguous. encode writes any kind it is given, so
      // an OtherEvent must use an unreserved code if its frame is to decode.
      if (is_reserved_kind(o.getKind())) {
        refuse(fmt::format("an uninterpreted event claims the reserved kind {}", o.getKind()));
      }
      return OtherEvent{o.getKind(), get(o.getPayload())};
    }
  }
  refuse("broker event has an unknown variant");
}

// Reads one whole frame into a word-aligned copy and hands its root to `read`.
template <typename Root, typename Read>
auto decode_frame(std::span<const std::uint8_t> frame, const DecodeLimits& limits,
                  std::string_view what, Read read)
    -> Result<decltype(read(std::declval<typename Root::Reader>()))> {
  // frame_length errors keep their message, with "decode <what>" added as context. An incomplete
  // frame is an error here, because this function is handed exactly one whole frame.
  auto length = frame_length(frame, limits);
  if (!length)
    return std::unexpected(std::move(length).error().context(fmt::format("decode {}", what)));
  if (!*length) return fail(fmt::format("decode {}: the frame is truncated", what));
  // The span must hold one frame and nothing more. Example: a 40-byte frame inside a 48-byte span
  // is refused with "8 bytes follow the frame".
  if (**length != frame.size()) {
    return fail(fmt::format("decode {}: {} bytes follow the frame", what, frame.size() - **length));
  }
  // The bytes are copied into a word vector because the span may not be word-aligned. frame_length
  // always gives a multiple of 8 bytes, so the division is exact and the memcpy fills the vector
  // exactly.
  std::vector<capnp::word> words(frame.size() / sizeof(capnp::word));
  std::memcpy(words.data(), frame.data(), frame.size());
  // Every element our encoder writes takes at least one word of the frame, so a frame
  // never needs more elements than it has words; this keeps what a frame decodes into
  // proportional to its size.
  std::uint64_t budget = std::min<std::uint64_t>(limits.max_list_elements, words.size());
  // The budget is the smaller of the configured limit and the frame's word count, so a 40-word
  // frame under a limit of 1000 may produce at most 40 elements. The scope installs it for this
  // thread and clears it on every exit, exceptions included.
  struct BudgetScope {
    explicit BudgetScope(std::uint64_t* b) { list_budget = b; }
    ~BudgetScope() { list_budget = nullptr; }
  } scope(&budget);
  // The traversal and nesting limits bound how much the reader will follow. The three handlers
  // turn refusals, Cap'n Proto's malformed-frame exceptions and standard exceptions into a failed
  // Result, each prefixed with what was being decoded.
  try {
    capnp::ReaderOptions options;
    options.traversalLimitInWords = limits.traversal_limit_words;
    options.nestingLimit = limits.nesting_limit;
    capnp::FlatArrayMessageReader reader(
        kj::ArrayPtr<const capnp::word>(words.data(), words.size()), options);
    return read(reader.getRoot<Root>());
  } catch (const DecodeFailure& f) {
    return fail(fmt::format("decode {}: {}", what, f.message));
  } catch (const kj::Exception& e) {
    return fail(fmt::format("decode {}: malformed frame: {}", what, e.getDescription().cStr()));
  } catch (const std::exception& e) {
    return fail(fmt::format("decode {}: {}", what, e.what()));
  }
}

}  // namespace

// Builds one message whose ClientMessage root union is set to the variant's alternative, then
// flattens it into a frame.
Bytes encode(const ClientMessage& message) {
  capnp::MallocMessageBuilder builder;
  auto root = builder.initRoot<w::ClientMessage>();
  std::visit(Overloaded{
                 [&](const Hello& h) {
                   auto o = root.initHello();
                   put(o.initRoute(), h.route);
                   o.setParticipantId(text(h.participant_id));
                   o.setParticipantKind(h.participant_kind == ParticipantKind::Agent
                                            ? w::ParticipantKind::AGENT
                                            : w::ParticipantKind::APP);
                 },
                 [&](const JoinRequest& j) {
                   auto o = root.initJoin();
                   o.setRoom(data(j.room));
                   put(o.initToken(), j.token);
                   put(o.initDisplayName(), j.display_name);
                 },
                 [&](const RoomMessage& m) { put(root.initRoom(), m); },
             },
             message);
  return flatten(builder);
}

// Mirror of the broker-event reader: each variant sets its own alternative of the BrokerEvent root
// union, and the builder is flattened into one frame.
Bytes encode(const BrokerEvent& event) {
  capnp::MallocMessageBuilder builder;
  auto root = builder.initRoot<w::BrokerEvent>();
  std::visit(
      Overloaded{
          [&](const DocumentRequestEvent& e) { put(root.initDocumentRequest(), e.route); },
          [&](const DocumentEvent& e) {
            auto m = root.initDocumentMutation();
            // An absent mutation becomes MISSING. The early return keeps the inner visit from
            // dereferencing the empty optional.
            if (!e.mutation) {
              m.setMissing();
              return;
            }
            std::visit(Overloaded{
                           [&](const Snapshot& s) { m.setSnapshot(data(s.bytes)); },
                           [&](const IncrementalChanges& c) { m.setIncremental(data(c.bytes)); },
                           [&](const PeerState& p) {
                             auto o = m.initPeerState();
                             put(o.initRoute(), p.route);
                             o.setBytes(data(p.bytes));
                           },
                           [&](const MutationError& err) { m.setError(text(err.message)); },
                       },
                       *e.mutation);
          },
          [&](const CatalogueEvent& e) {
            // The catalogue list is sized to the item count, and each item's actions list is sized
            // before its actions are written.
            auto items = root.initCatalogue(e.items.size());
            for (unsigned i = 0; i < e.items.size(); ++i) {
              const CatalogueItem& item = e.items[i];
              auto o = items[i];
              o.setApplication(text(item.application));
              o.setNumber(item.number);
              o.setAdmitted(item.admitted);
              auto actions = o.initActions(item.actions.size());
              for (unsigned k = 0; k < item.actions.size(); ++k) put(actions[k], item.actions[k]);
            }
          },
          [&](const BrokerAnswer& a) { put(root.initBrokerAnswer(), a.number, a.result); },
          [&](const TaskLease& l) {
            auto o = root.initTaskLease();
            o.setId(text(l.id));
            o.setTitle(text(l.title));
            o.setLease(text(l.lease));
            o.setActionContextJson(text(l.action_context_json));
            o.setRunId(l.run_id);
            o.setVersion(l.version);
            o.setModelAllowed(l.model_allowed);
          },
          [&](const TaskActionAnswer& a) { put(root.initTaskActionAnswer(), a.number, a.result); },
          [&](const TaskCancellationAnswer& a) {
            auto o = root.initTaskCancellationAnswer();
            o.setNumber(a.number);
            auto r = o.initResult();
            std::visit(
                Overloaded{
                    [&](const TaskCancellationAnswer::Cancelled&) { r.setCancelled(); },
                    [&](const TaskCancellationAnswer::NotCancelled&) { r.setNotCancelled(); },
                    [&](const AnswerError& e) { r.setError(text(e.message)); },
                },
                a.result);
          },
          [&](const FailedPoll& f) { root.setFailure(text(f.message)); },
          [&](const OtherEvent& e) {
            auto o = root.initOther();
            o.setKind(e.kind);
            o.setPayload(data(e.payload));
          },
      },
      event);
  return flatten(builder);
}

Result<std::optional<std::size_t>> frame_length(std::span<const std::uint8_t> bytes,
                                                const DecodeLimits& limits) {
  // Reads a little-endian 32-bit value at byte offset `at`: byte at+3 is the most significant.
  // Example: 02 00 00 00 reads as 2.
  auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | bytes[at + static_cast<std::size_t>(i)];
    return v;
  };
  // With fewer than four bytes the segment count is not known yet, so the result is an empty
  // optional meaning "need more bytes", not an error.
  if (bytes.size() < 4) return std::optional<std::size_t>{};
  // The first word holds the segment count minus one. The addition is 64-bit, so 0xFFFFFFFF
  // becomes 2^32 rather than wrapping to 0, and that count then fails the max_segments check.
  std::uint64_t segments = std::uint64_t{u32(0)} + 1;
  if (segments > limits.max_segments) {
    return fail(
        fmt::format("the frame declares {} segments (at most {})", segments, limits.max_segments));
  }
  // The table is the 4-byte count plus 4 bytes per segment, padded to a whole word. 4 + 4 *
  // segments is a multiple of 4, so the remainder is 0 or 4 and adding it rounds up: one segment
  // gives 8, two give 12 + 4 = 16, three give 16.
  std::uint64_t table = 4 + 4 * segments;
  table += table % 8;  // padded to a whole word
  // Reading the sizes needs only the unpadded table, so the padding word may still be missing at
  // this point.
  if (bytes.size() < 4 + 4 * segments) return std::optional<std::size_t>{};
  std::uint64_t total = table;
  // Sizes are in words. The check after each addition stops at the first segment that crosses
  // max_frame_bytes. Example: one segment of 3 words gives 8 + 24 = 32 bytes.
  for (std::uint64_t i = 0; i < segments; ++i) {
    total += std::uint64_t{u32(4 + 4 * i)} * 8;
    if (total > limits.max_frame_bytes) {
      return fail(fmt::format("the frame exceeds the {} byte limit", limits.max_frame_bytes));
    }
  }
  // The whole frame must be buffered. The returned length may be shorter than `bytes` when further
  // frames follow, as StreamDecoder relies on.
  if (bytes.size() < total) return std::optional<std::size_t>{};
  return std::optional<std::size_t>{static_cast<std::size_t>(total)};
}

// Decodes exactly one complete participant frame under `limits`, including the relayed presence
// payload of a kind::kPresence OtherEvent.
Result<ClientMessage> decode_client_message(std::span<const std::uint8_t> frame,
                                            const DecodeLimits& limits) {
  return decode_frame<w::ClientMessage>(frame, limits, "client message",
                                        [](w::ClientMessage::Reader r) { return get(r); });
}

// Decodes exactly one complete broker frame under `limits`.
Result<BrokerEvent> decode_broker_event(std::span<const std::uint8_t> frame,
                                        const DecodeLimits& limits) {
  return decode_frame<w::BrokerEvent>(frame, limits, "broker event",
                                      [](w::BrokerEvent::Reader r) { return get(r); });
}

// Reads a frame in place. It returns a view of the document bytes only for a complete room message
// carrying DocumentBytes on the sender's own route, and the view points into `frame`, so it is
// valid only while that storage lives. Any other frame, an unknown kind or any exception gives
// nullopt, not an error.
std::optional<DocumentBytesView> read_document_bytes(std::span<const std::uint8_t> frame,
                                                     const DecodeLimits& limits) {
  auto length = frame_length(frame, limits);
  if (!length || !*length || **length != frame.size()) return std::nullopt;
  // The reader uses the span directly instead of copying it as decode_frame does, which needs word
  // alignment, so a misaligned frame is turned down.
  if (reinterpret_cast<std::uintptr_t>(frame.data()) % alignof(capnp::word) != 0) {
    return std::nullopt;
  }
  try {
    capnp::ReaderOptions options;
    options.traversalLimitInWords = limits.traversal_limit_words;
    options.nestingLimit = limits.nesting_limit;
    capnp::FlatArrayMessageReader reader(
        kj::ArrayPtr<const capnp::word>(reinterpret_cast<const capnp::word*>(frame.data()),
                                        frame.size() / sizeof(capnp::word)),
        options);
    // The same reads, in the same order, as the full decode of such a frame, so that the
    // traversal limit and every check come out the same.
    auto root = reader.getRoot<w::ClientMessage>();
    // Any other kind of client frame is simply not a document-bytes frame, so the result is
    // nullopt.
    if (root.which() != w::ClientMessage::ROOM) return std::nullopt;
    auto room = root.getRoom();
    auto body = room.getBody();
    if (body.which() != w::RoomMessage::Body::DOCUMENT_BYTES) return std::nullopt;
    auto document = body.getDocumentBytes();
    const auto kind = document.getKind();
    if (kind != w::MutationKind::SNAPSHOT && kind != w::MutationKind::INCREMENTAL) {
      return std::nullopt;
    }
    auto bytes = document.getBytes();
    // The route is read after the bytes, matching the full decode's order. A frame addressed to
    // another route is not taken by this path.
    if (room.getRoute().which() != w::OptRoute::NONE) return std::nullopt;
    return DocumentBytesView{
        kind == w::MutationKind::SNAPSHOT ? MutationKind::Snapshot : MutationKind::Incremental,
        std::span<const std::uint8_t>(bytes.begin(), bytes.size())};
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<DocumentEventFraming> document_event_framing(MutationKind kind, std::size_t size) {
  // A list pointer holds at most 2^29 - 1 elements.
  if (size >= (std::size_t{1} << 29)) return std::nullopt;
  // One segment: the root pointer, the BrokerEvent struct (one data word: its union tag; one
  // pointer), the DocumentMutation struct (one data word: its union tag; two pointers), then
  // the bytes padded to a whole word. The stream framing puts the segment table first.
  const std::size_t data_words = (size + 7) / 8;
  // The header is seven words. Example: size 10 gives data_words 2, a segment of 6 + 2 = 8 words,
  // padding 6, and a frame of 56 + 10 + 6 = 72 bytes, which is the table word plus the eight
  // segment words.
  DocumentEventFraming f;
  // Writes a 64-bit value little-endian into header word `word`. Words 0 to 6 are written.
  auto put = [&f](std::size_t word, std::uint64_t value) {
    for (int i = 0; i < 8; ++i)
      f.header[word * 8 + static_cast<std::size_t>(i)] =
          static_cast<std::uint8_t>(value >> (8 * i));
  };
  // Struct pointer fields: the low two bits are 0 for a struct, the offset in words from the end
  // of the pointer starts at bit 2, the data-section size at bit 32 and the pointer count at bit
  // 48. An offset of 0 targets the word right after the pointer.
  auto struct_pointer = [](std::uint64_t offset, std::uint64_t data, std::uint64_t pointers) {
    return (offset << 2) | (data << 32) | (pointers << 48);
  };
  // Element-size code 2 means one byte per element in a Cap'n Proto list pointer.
  constexpr std::uint64_t kByteElements = 2;
  // Word 0 is the one-segment table: a segment count minus one of 0 in the low half, and the
  // segment's words in the high half, namely header words 1 to 6 plus the data words.
  put(0, std::uint64_t{6 + data_words} << 32);  // segment count - 1 (0), segment words
  put(1, struct_pointer(0, 1, 1));              // root: the BrokerEvent at word 2
  // Each union tag is written into the low bits of its struct's first data word. This hand layout
  // must match where the generated schema places the tags and the bytes field.
  put(2, static_cast<std::uint64_t>(w::BrokerEvent::DOCUMENT_MUTATION));
  put(3, struct_pointer(0, 1, 2));  // documentMutation: the struct right after
  put(4, static_cast<std::uint64_t>(kind == MutationKind::Snapshot
                                        ? w::DocumentMutation::SNAPSHOT
                                        : w::DocumentMutation::INCREMENTAL));
  // The bytes' list pointer (the mutation's first pointer), past its second pointer.
  put(5, 1 | (std::uint64_t{1} << 2) | (kByteElements << 32) | (std::uint64_t{size} << 35));
  // The mutation's second pointer stays null. Word 5's list pointer has type 1 and offset 1 to
  // step over it, so the list starts at word 7, right after the header, with the count in bits 35
  // and up.
  put(6, 0);
  // Rounds the bytes up to a whole word with 0 to 7 zero bytes. Example: 10 bytes take 6.
  f.padding = data_words * 8 - size;
  return f;
}

// Appends a broker frame that decodes as a DocumentEvent holding `bytes` as a Snapshot or as
// IncrementalChanges. The fast path skips building a message and copies the bytes once.
void append_document_event(Bytes& out, MutationKind kind, std::span<const std::uint8_t> bytes) {
  auto framing = document_event_framing(kind, bytes.size());
  // A size of 2^29 or more cannot fit a list pointer's count, so such a frame is built through
  // encode, which copies the bytes into a DocumentEvent first.
  if (!framing) {
    Bytes frame = encode(BrokerEvent(
        DocumentEvent{kind == MutationKind::Snapshot
                          ? decltype(DocumentEvent::mutation)::value_type(
                                Snapshot{Bytes(bytes.begin(), bytes.end())})
                          : decltype(DocumentEvent::mutation)::value_type(
                                IncrementalChanges{Bytes(bytes.begin(), bytes.end())})}));
    out.insert(out.end(), frame.begin(), frame.end());
    return;
  }
  // Header, then the bytes, then zero padding, which matches the 7 + data_words words the header
  // declares.
  out.insert(out.end(), framing->header.begin(), framing->header.end());
  out.insert(out.end(), bytes.begin(), bytes.end());
  out.insert(out.end(), framing->padding, 0);
}

template <typename T>
void StreamDecoder<T>::feed(std::span<const std::uint8_t> bytes) {
  // Once the decoder has failed it stays failed, so further input is dropped.
  if (failed_) return;
  // Consumed bytes are dropped cheaply. A fully consumed buffer is cleared. Otherwise the prefix
  // is erased only past 64 KiB and when it is more than half the buffer: start_ 70000 of 100000
  // qualifies, since 140000 > 100000.
  if (start_ > 0 && start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  } else if (start_ > (1u << 16) && start_ * 2 > buffer_.size()) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

template <typename T>
Result<std::optional<T>> StreamDecoder<T>::next() {
  // A failure is sticky: every later call returns the same error.
  if (failed_) return std::unexpected(*failed_);
  std::span<const std::uint8_t> pending(buffer_.data() + start_, buffer_.size() - start_);
  // Measures the frame at the front of the unread bytes. A limit error fails the stream, because
  // no later frame boundary can be found after it.
  auto length = frame_length(pending, limits_);
  if (!length) {
    failed_ = length.error();
    return std::unexpected(*failed_);
  }
  // An incomplete frame yields an empty optional, and the caller must feed more bytes and call
  // again.
  if (!*length) return std::optional<T>{};
  // The frame may sit at any offset in the buffer, which is why decode_frame copies it to aligned
  // words.
  auto frame = pending.first(**length);
  Result<T> value;
  // Picks the decoder by T at compile time. Any T other than ClientMessage takes the broker-event
  // decoder.
  if constexpr (std::is_same_v<T, ClientMessage>) {
    value = decode_client_message(frame, limits_);
  } else {
    value = decode_broker_event(frame, limits_);
  }
  // The frame is consumed whether or not it decoded, and a failure is recorded before it is
  // returned.
  start_ += **length;
  if (!value) {
    failed_ = value.error();
    return std::unexpected(*failed_);
  }
  return std::optional<T>{std::move(*value)};
}

// Emits the member definitions for both directions, participant frames and broker frames, since
// the template's bodies live in this file.
template class StreamDecoder<ClientMessage>;
template class StreamDecoder<BrokerEvent>;

}  // namespace pelm::collab
