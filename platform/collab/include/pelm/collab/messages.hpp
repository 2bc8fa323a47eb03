// The values that travel between a participant and the collaboration broker.
//
// These plain structs mirror schema/collab.capnp one to one, so that neither the agent nor
// the broker ever touches a Cap'n Proto reader or builder: codec.hpp turns them into frames
// and back. Texts are UTF-8 (the decoder refuses anything else); JSON travels as text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "pelm/base/uuid.hpp"

namespace pelm::collab {

using Bytes = std::vector<std::uint8_t>;

// The triple that addresses one document: application package id ("so.pelm.chat"), room,
// record (absent for an untitled document).
struct Route {
  std::string app;
  Uuid room;
  std::optional<std::string> record;
  friend bool operator==(const Route&, const Route&) = default;
};

// ---------------------------------------------------------------------------------------
// Participant -> broker

enum class ParticipantKind : std::uint8_t { Agent, App };

// First frame on every connection.
struct Hello {
  Route route;
  std::string participant_id;
  ParticipantKind participant_kind = ParticipantKind::Agent;
  friend bool operator==(const Hello&, const Hello&) = default;
};

struct JoinRequest {
  Uuid room;
  std::optional<std::string> token;
  std::optional<std::string> display_name;
  friend bool operator==(const JoinRequest&, const JoinRequest&) = default;
};

// Asks the room for the route's document.
struct DocumentRequest {
  friend bool operator==(const DocumentRequest&, const DocumentRequest&) = default;
};

enum class MutationKind : std::uint8_t { Snapshot, Incremental };

struct DocumentBytes {
  MutationKind kind = MutationKind::Snapshot;
  Bytes bytes;
  friend bool operator==(const DocumentBytes&, const DocumentBytes&) = default;
};

// Invocation state codes, shared by action-status records and broker answers.
namespace state {
inline constexpr std::uint8_t kUnknown = 0;
inline constexpr std::uint8_t kRequested = 1;
inline constexpr std::uint8_t kAdmitted = 2;
inline constexpr std::uint8_t kRunning = 3;  // also "started" for a local action
inline constexpr std::uint8_t kCancelling = 4;
inline constexpr std::uint8_t kCancelled = 5;
inline constexpr std::uint8_t kCompleted = 6;  // also "applied" for a local action
inline constexpr std::uint8_t kNoChange = 7;   // completed, changed nothing
inline constexpr std::uint8_t kFailed = 8;
inline constexpr bool is_terminal(std::uint8_t code) {
  return code >= kCancelled && code <= kFailed;
}
}  // namespace state

struct ActionStatus {
  std::string invocation_id;
  std::uint8_t state = state::kUnknown;
  std::optional<std::string> code;
  std::optional<std::string> text;
  std::optional<std::string> resource_kind;
  std::optional<std::string> resource_label;
  std::optional<std::string> action_context_json;
  std::optional<std::string> target;
  friend bool operator==(const ActionStatus&, const ActionStatus&) = default;
};

struct Presence {
  // The room (its UUID as text) or a path into the document, e.g. {"wp_block", "<id>"}.
  struct RoomTarget {
    std::string room;
    friend bool operator==(const RoomTarget&, const RoomTarget&) = default;
  };
  struct PathTarget {
    std::vector<std::string> path;
    friend bool operator==(const PathTarget&, const PathTarget&) = default;
  };
  struct Joined {
    friend bool operator==(const Joined&, const Joined&) = default;
  };
  struct Caret {
    std::uint64_t offset = 0;  // characters
    friend bool operator==(const Caret&, const Caret&) = default;
  };
  struct Selection {
    std::uint64_t anchor = 0;  // characters
    std::uint64_t head = 0;
    friend bool operator==(const Selection&, const Selection&) = default;
  };

  std::variant<RoomTarget, PathTarget> target;
  std::variant<Joined, Caret, Selection, ActionStatus> state;
  friend bool operator==(const Presence&, const Presence&) = default;
};

// One entry of the broker's catalogue, as named in a request.
struct EntryRef {
  std::string application;
  std::uint64_t broker_number = 0;
  std::string resource_id;
  std::string action_id;
  friend bool operator==(const EntryRef&, const EntryRef&) = default;
};

struct BrokerActionRequest {
  std::uint64_t number = 0;
  EntryRef entry;
  std::string arguments_json;
  friend bool operator==(const BrokerActionRequest&, const BrokerActionRequest&) = default;
};

struct ActionStatusQuery {
  std::uint64_t number = 0;
  std::string invocation_id;
  friend bool operator==(const ActionStatusQuery&, const ActionStatusQuery&) = default;
};

struct ActionCancelRequest {
  std::uint64_t number = 0;
  std::string invocation_id;
  friend bool operator==(const ActionCancelRequest&, const ActionCancelRequest&) = default;
};

struct OpenApplicationRequest {
  std::uint64_t number = 0;
  EntryRef entry;
  std::string arguments_json;
  friend bool operator==(const OpenApplicationRequest&, const OpenApplicationRequest&) = default;
};

// Task Center states; the codes are the wire values.
enum class TaskState : std::uint8_t {
  Accepted = 0,
  Running = 1,
  Completed = 2,
  Failed = 3,
  Cancelled = 4
};

struct TaskUpdate {
  TaskState state = TaskState::Accepted;
  std::optional<std::string> text;
  std::string lease;
  std::uint64_t run_id = 0;
  friend bool operator==(const TaskUpdate&, const TaskUpdate&) = default;
};

struct TaskActionRequest {
  std::string lease;
  std::uint64_t number = 0;
  std::uint64_t run_id = 0;
  std::uint64_t broker_number = 0;
  std::string resource_id;
  std::string action_id;
  std::string arguments_json;
  friend bool operator==(const TaskActionRequest&, const TaskActionRequest&) = default;
};

struct TaskCancellationQuery {
  std::string lease;
  std::uint64_t number = 0;
  std::uint64_t run_id = 0;
  friend bool operator==(const TaskCancellationQuery&, const TaskCancellationQuery&) = default;
};

// What a participant sends into the room.
using Message = std::variant<DocumentRequest, DocumentBytes, Presence, BrokerActionRequest,
                             ActionStatusQuery, ActionCancelRequest, OpenApplicationRequest,
                             TaskUpdate, TaskActionRequest, TaskCancellationQuery>;

// A message on the sender's own route (no route) or addressed to another route.
struct RoomMessage {
  std::optional<Route> route;
  Message message;
  friend bool operator==(const RoomMessage&, const RoomMessage&) = default;
};

// One participant -> broker frame.
using ClientMessage = std::variant<Hello, JoinRequest, RoomMessage>;

// ---------------------------------------------------------------------------------------
// Broker -> participant

// Event kind codes (CollabEvent::kind).
namespace kind {
inline constexpr std::uint16_t kDocumentRequest = 2;
inline constexpr std::uint16_t kDocumentMutation = 6;
inline constexpr std::uint16_t kCatalogue = 10;
inline constexpr std::uint16_t kBrokerAnswer = 11;
inline constexpr std::uint16_t kTaskLease = 12;
inline constexpr std::uint16_t kTaskActionAnswer = 13;
inline constexpr std::uint16_t kTaskCancellationAnswer = 14;
// A participant's presence, relayed: an OtherEvent whose payload is the codec's frame of the
// sender's RoomMessage (its route and its Presence). decode_client_message reads it.
inline constexpr std::uint16_t kPresence = 7;
inline constexpr std::uint16_t kFailedPoll = 0xFFFF;
}  // namespace kind

// Kind 2: a peer asks for the document of `route`.
struct DocumentRequestEvent {
  Route route;
  friend bool operator==(const DocumentRequestEvent&, const DocumentRequestEvent&) = default;
};

struct Snapshot {
  Bytes bytes;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};
struct IncrementalChanges {
  Bytes bytes;
  friend bool operator==(const IncrementalChanges&, const IncrementalChanges&) = default;
};
// A peer application's state, with the route it belongs to.
struct PeerState {
  Route route;
  Bytes bytes;
  friend bool operator==(const PeerState&, const PeerState&) = default;
};
// The runtime could not deliver a mutation.
struct MutationError {
  std::string message;
  friend bool operator==(const MutationError&, const MutationError&) = default;
};

// Kind 6. `mutation` is absent when the event lost it.
struct DocumentEvent {
  std::optional<std::variant<Snapshot, IncrementalChanges, PeerState, MutationError>> mutation;
  friend bool operator==(const DocumentEvent&, const DocumentEvent&) = default;
};

enum class Permission : std::uint8_t { None, Read, Comment, Write, Invite, Admin };
enum class Risk : std::uint8_t { None, Low, Destructive, Privileged, Sensitive };
enum class Retry : std::uint8_t { Idempotent, RetryWithInvocationId, AtMostOnce };

struct Contract {
  struct NoConfirmation {
    friend bool operator==(const NoConfirmation&, const NoConfirmation&) = default;
  };
  struct Confirm {
    friend bool operator==(const Confirm&, const Confirm&) = default;
  };
  struct Phrase {
    std::string phrase;
    friend bool operator==(const Phrase&, const Phrase&) = default;
  };
  struct Immediate {
    friend bool operator==(const Immediate&, const Immediate&) = default;
  };
  struct Background {
    bool cancellable = false;
    friend bool operator==(const Background&, const Background&) = default;
  };
  struct Streaming {
    std::string item_schema_json;
    bool cancellable = false;
    friend bool operator==(const Streaming&, const Streaming&) = default;
  };
  struct NoResult {
    friend bool operator==(const NoResult&, const NoResult&) = default;
  };
  struct ResourceResult {
    std::string kind;
    friend bool operator==(const ResourceResult&, const ResourceResult&) = default;
  };
  struct JobResult {
    friend bool operator==(const JobResult&, const JobResult&) = default;
  };
  struct JsonResult {
    std::string schema_json;
    friend bool operator==(const JsonResult&, const JsonResult&) = default;
  };

  Permission permission = Permission::Write;
  Risk risk = Risk::Low;
  std::variant<NoConfirmation, Confirm, Phrase> confirmation;
  Retry retry = Retry::AtMostOnce;
  bool reversible = false;
  std::variant<Immediate, Background, Streaming> execution;
  std::variant<NoResult, ResourceResult, JobResult, JsonResult> result;
  std::vector<std::string> tags;
  friend bool operator==(const Contract&, const Contract&) = default;
};

struct Param {
  std::string name;
  std::string description;
  // The value kind's type code, as the action framework numbers them (`actions::type_code`);
  // carried as it is, whatever its value.
  std::uint8_t type_code = 0;
  bool required = false;
  std::vector<std::string> choices;
  std::optional<std::string> schema_json;
  friend bool operator==(const Param&, const Param&) = default;
};

struct Unavailable {
  std::string code;
  std::string message;
  friend bool operator==(const Unavailable&, const Unavailable&) = default;
};

struct ActionInput {
  std::string type;  // e.g. "text"
  std::optional<std::string> kind;
  bool from_content = false;
  friend bool operator==(const ActionInput&, const ActionInput&) = default;
};

struct PublishedAction {
  std::string resource_id;
  std::string action_id;
  std::string resource_kind;
  std::string resource_label;
  std::string action_label;
  std::optional<Unavailable> unavailable;
  Contract contract;
  std::vector<Param> params;
  std::optional<std::string> description;
  std::optional<ActionInput> input;
  friend bool operator==(const PublishedAction&, const PublishedAction&) = default;
};

struct CatalogueItem {
  std::string application;
  std::uint64_t number = 0;
  bool admitted = false;
  std::vector<PublishedAction> actions;
  friend bool operator==(const CatalogueItem&, const CatalogueItem&) = default;
};

// Kind 10: the broker's whole catalogue for this participant.
struct CatalogueEvent {
  std::vector<CatalogueItem> items;
  friend bool operator==(const CatalogueEvent&, const CatalogueEvent&) = default;
};

struct ActionOutput {
  std::vector<std::string> resources;
  std::string value_json;
  std::optional<std::string> content_hash;
  friend bool operator==(const ActionOutput&, const ActionOutput&) = default;
};

struct Invocation {
  std::string invocation_id;
  std::uint8_t state = state::kUnknown;
  std::optional<std::string> message;  // failure message or cancellation reason
  std::optional<ActionOutput> output;
  friend bool operator==(const Invocation&, const Invocation&) = default;
};

struct AnswerError {
  std::string message;
  friend bool operator==(const AnswerError&, const AnswerError&) = default;
};

// Kind 11: the answer to a broker action request, open-application request, status query
// or cancel request.
struct BrokerAnswer {
  std::uint64_t number = 0;
  std::variant<AnswerError, Invocation> result;
  friend bool operator==(const BrokerAnswer&, const BrokerAnswer&) = default;
};

// Kind 13: the answer to a task action request.
struct TaskActionAnswer {
  std::uint64_t number = 0;
  std::variant<AnswerError, Invocation> result;
  friend bool operator==(const TaskActionAnswer&, const TaskActionAnswer&) = default;
};

// Kind 12. The texts are as the broker sent them, not checked for UTF-8: the lease's reader
// checks the lease whole, refusing a malformed one with an answer that names it.
struct TaskLease {
  std::string id;
  std::string title;
  std::string lease;
  std::string action_context_json;
  std::uint64_t run_id = 0;
  std::uint16_t version = 0;
  bool model_allowed = false;
  friend bool operator==(const TaskLease&, const TaskLease&) = default;
};

// Kind 14.
struct TaskCancellationAnswer {
  struct Cancelled {
    friend bool operator==(const Cancelled&, const Cancelled&) = default;
  };
  struct NotCancelled {
    friend bool operator==(const NotCancelled&, const NotCancelled&) = default;
  };
  std::uint64_t number = 0;
  std::variant<Cancelled, NotCancelled, AnswerError> result;
  friend bool operator==(const TaskCancellationAnswer&, const TaskCancellationAnswer&) = default;
};

// The connection failed (or the broker ended it); `message` says what happened.
struct FailedPoll {
  std::string message;
  friend bool operator==(const FailedPoll&, const FailedPoll&) = default;
};

// Any kind this runtime does not interpret. `kind` is never one of the codes above.
struct OtherEvent {
  std::uint16_t kind = 0;
  Bytes payload;
  friend bool operator==(const OtherEvent&, const OtherEvent&) = default;
};

// One broker -> participant frame.
using BrokerEvent =
    std::variant<DocumentRequestEvent, DocumentEvent, CatalogueEvent, BrokerAnswer, TaskLease,
                 TaskActionAnswer, TaskCancellationAnswer, FailedPoll, OtherEvent>;

// The kind code of an event.
std::uint16_t kind_of(const BrokerEvent& event);

}  // namespace pelm::collab
