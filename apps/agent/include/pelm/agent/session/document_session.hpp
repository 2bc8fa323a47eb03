// The agent's standing state in the room: the broker connection, the document it was started
// for (once the room answers), other applications' documents that appear beside it, the
// broker's catalogue, and the bookkeeping of instruction watching and of action steps. One
// per process, touched only by the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "pelm/agent/apply/app_table.hpp"
#include "pelm/agent/apply/replica.hpp"
#include "pelm/base/clock.hpp"
#include "pelm/base/error.hpp"
#include "pelm/collab/event.hpp"
#include "pelm/history/runs.hpp"
#include "pelm/agent/session/plan.hpp"
#include "pelm/agent/settings.hpp"
#include "pelm/agent/wire/broker_connection.hpp"

namespace pelm::agent {

inline constexpr std::chrono::milliseconds kDocumentRequestInterval{750};
inline constexpr std::chrono::milliseconds kLoopSlice{100};
inline constexpr std::chrono::milliseconds kCatalogueWait{2000};
inline constexpr std::chrono::milliseconds kBrokerAnswerWait{10000};
inline constexpr std::chrono::milliseconds kBrokeredActionLimit{30000};
inline constexpr std::chrono::milliseconds kStatusQueryPause{50};
// Document requests: each requesting route gets at most one answer per interval; the requests
// it makes within the interval are answered once, together, when the interval ends. At most
// kMaxAnsweredRoutes routes are followed at once; a request from a further route while every
// followed one is still within its interval is dropped (a peer without a document asks again).
inline constexpr std::chrono::milliseconds kDocumentAnswerInterval{500};
inline constexpr std::size_t kMaxAnsweredRoutes = 64;

struct StepOutcome {
  bool instruction_carried_out = false;
};

// A paragraph addressed to the agent: its block's index and the rest of it after "<name>:",
// trimmed, once lower-cased and once as written.
struct Instruction {
  std::size_t index = 0;
  std::string text;        // lower-cased
  std::string as_written;  // the same words with their case as the paragraph has them
};

// A paragraph waiting to settle: its text when last seen changed, and when.
struct SettleRecord {
  std::string text;
  Clock::Instant since;
};

// The whole save of a replica, kept while its heads stay the same: one save per document state
// answers every request for it.
struct SavedCopy {
  std::vector<crdt::ChangeHash> heads;
  collab::Bytes bytes;
};

// The characters of the run's instruction still in its paragraph, as character ranges
// [start, end) of the paragraph's text in order, and whether the paragraph holds any other
// character (something written into it since the run began).
struct InstructionSpan {
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  bool others = false;
};

// Another application's document held beside the agent's own. `reads`: whether it reads as
// that application's document (its row claims it) after the latest change; while it does not,
// the agent keeps it current but offers and performs nothing in it.
struct PeerReplica {
  collab::Route route;
  Replica replica;
  bool reads = true;
  std::optional<SavedCopy> saved;
};

// What one action step gave back: its result for the next step's content binding (none for
// a local invocation), or the failure message the reply carries.
using StepResult = Expected<std::optional<PreviousResult>, std::string>;

// A completed brokered action's output as the next step's previous result (a value that is
// not JSON reads as null).
PreviousResult previous_result_of(const collab::ActionOutput& output);

// What a wait for the broker does with document mutations that arrive meanwhile: apply them
// at once, or set them aside with everything else it is not waiting for.
enum class WhileWaiting { ApplyDocumentChanges, DeferDocumentChanges };

// How a brokered invocation ended when followed to a terminal state.
struct FollowedInvocation {
  enum class End {
    Completed,     // completed or no change: `invocation.output` is its output
    Failed,        // `invocation.message` is the failure's message, if it gave one
    Cancelled,     // cancelled at the broker; `invocation.message` is the reason, if any
    InvalidState,  // a state code that is neither terminal nor a known running state
    TimedOut,      // still not terminal 30 s after the request
    NoAnswer,      // a status query had no answer within 10 s
    AnswerError,   // a status query was answered with an error (`error`)
    Stopped,       // the caller's `stop` asked to stop before a status query
  };
  End end = End::Completed;
  collab::Invocation invocation;  // the last state learned
  std::string error;
};

// What the caller of `follow_invocation` adds to the loop: `stop` is asked before every
// status query (true stops following); `learned` is told every state a status query brings.
struct FollowHooks {
  std::function<Result<bool>()> stop;
  std::function<Result<void>(const collab::Invocation&)> learned;
};

class DocumentSession {
 public:
  // Connects, joins the room, asks for the document, announces the agent's presence and
  // logs how actions are chosen ("action choice: ...").
  // `apps` and `registry` are borrowed for the session's life.
  [[nodiscard]] static Result<std::unique_ptr<DocumentSession>> open(
      AgentSettings settings, Clock& clock, const AppTable& apps,
      const actions::ActionRegistry& registry, PlanningSetup planning);
  // Over a connection made elsewhere (tests); joins, asks and announces the same way.
  [[nodiscard]] static Result<std::unique_ptr<DocumentSession>> open_on(
      AgentSettings settings, Clock& clock, const AppTable& apps,
      const actions::ActionRegistry& registry, PlanningSetup planning, BrokerConnection connection);

  DocumentSession(const DocumentSession&) = delete;
  DocumentSession& operator=(const DocumentSession&) = delete;

  // One step of document mode: asks again for the document when none is held and the last
  // request is 750 ms old, sends the document answers owed to routes whose answer interval
  // has ended, waits up to `timeout` for one room event and handles it, then looks for an
  // instruction when the document changed or a paragraph is settling.
  [[nodiscard]] Result<StepOutcome> step(Clock::Duration timeout);

  // The event dispatch shared by both run modes: true when the agent's document changed.
  [[nodiscard]] Result<bool> handle_event(const collab::CollabEvent& event);

  // Sends the document request for the agent's route.
  [[nodiscard]] Result<void> ask_for_document();

  // The number for the next broker request (1, 2, ...; stays at the largest value).
  std::uint64_t next_request_number();

  // Waits until `deadline` for the event that `is_answer` accepts. A catalogue update
  // replaces the catalogue before `is_answer` is asked about it; document mutations are
  // applied at once or set aside (`meanwhile`); every other event is set aside. What was set
  // aside goes back on the connection's queue, in its order, when the wait ends. None at the
  // deadline; a failed poll or a document error is the error.
  [[nodiscard]] Result<std::optional<collab::CollabEvent>> await_broker_answer(
      const std::function<bool(const collab::CollabEvent&)>& is_answer, Clock::Instant deadline,
      WhileWaiting meanwhile = WhileWaiting::ApplyDocumentChanges);

  // Waits up to 2 s for a catalogue update after which `enough` holds, setting every other
  // event aside (document mutations included); whether one came.
  [[nodiscard]] Result<bool> await_catalogue_update(const std::function<bool()>& enough);

  // Follows a brokered invocation from its first answer (`first`, to the request made at
  // `requested`) to a terminal state: while it is running and less than 30 s have passed
  // since the request, asks `hooks.stop`, pauses 50 ms, sends a status query and waits up to
  // 10 s for its answer (kind 11), and tells `hooks.learned` the state it brings.
  [[nodiscard]] Result<FollowedInvocation> follow_invocation(collab::Invocation first,
                                                             Clock::Instant requested,
                                                             const FollowHooks& hooks = {});

  // One action step of the current run (see action_step.cpp).
  [[nodiscard]] Result<StepResult> perform_action_step(const PlannedStep::Action& step,
                                                       const PreviousResult* previous);

  // Performs one word-processor action on the agent's document as the agent, with caret,
  // action status and the pace pause. `block` is where the caret is shown.
  [[nodiscard]] Result<void> perform_visibly(const std::string& block,
                                             const word_processor::WordProcessorAction& action);
  // Rewrites the instruction paragraph into "<name>: <message>". Of a paragraph that others
  // wrote into while the run went on, only the run's instruction (the characters it held when
  // the run began) is rewritten; the reply takes the place of its first character still there.
  [[nodiscard]] Result<void> write_reply(const std::string& block, std::string_view message);

  bool holds_document() const { return document_.has_value(); }
  // Whether the held document reads as a word-processor document after the latest change. A
  // peer's change may break its schema (remove the body, change the version, ...): the change
  // is kept so the replicas converge, and the agent acts on nothing in the document until a
  // later change repairs it.
  bool document_reads() const { return document_reads_; }
  // Why the latest document that came on the agent's route while it held none did not read as
  // a word-processor document; none when no such document came.
  const std::optional<std::string>& unreadable_answer() const { return unreadable_answer_; }
  const AgentSettings& settings() const { return settings_; }
  // The name and this process's actor ids (drawn when the session is made).
  const AgentIdentity& identity() const { return identity_; }
  Clock& clock() { return clock_; }
  const PlanningSetup& planning() const { return planning_; }
  BrokerConnection& connection() { return connection_; }
  Replica* document() { return document_ ? &*document_ : nullptr; }
  const AppTable& apps() const { return apps_; }
  const std::map<std::string, PeerReplica>& peer_replicas() const { return peers_; }
  const std::vector<collab::CatalogueItem>& broker_catalogue() const { return catalogue_; }
  const std::set<std::string>& handled_blocks() const { return handled_; }
  const std::map<std::string, SettleRecord>& settle_records() const { return settle_; }

 private:
  DocumentSession(AgentSettings settings, Clock& clock, const AppTable& apps,
                  const actions::ActionRegistry& registry, PlanningSetup planning,
                  BrokerConnection connection);
  [[nodiscard]] Result<void> start();

  // Event handling.
  [[nodiscard]] Result<bool> take_snapshot(const collab::Bytes& bytes);
  [[nodiscard]] Result<bool> take_peer_state(const collab::Bytes& bytes,
                                             std::optional<collab::Route> route);
  [[nodiscard]] Result<bool> apply_incremental(const collab::Bytes& bytes);
  [[nodiscard]] Result<void> answer_document_request(const collab::Route& route);
  // Sends the answers owed to routes whose interval has ended.
  [[nodiscard]] Result<void> answer_owed_requests();
  // Sends the held document the route asks for (saved once per state); false when none is held.
  [[nodiscard]] Result<bool> send_document(const collab::Route& route);
  void replace_catalogue(std::vector<collab::CatalogueItem> items);
  // Asks every replica whether it still reads as its application's document; logs a WARN when
  // one stops and an INFO when one reads again.
  void recheck_reading();
  // The document's blocks, shared with every reader of its current state; they stay valid
  // while held, whatever the document becomes meanwhile.
  [[nodiscard]] Result<std::shared_ptr<const std::vector<folio::Block>>> blocks() const;
  std::optional<std::string> assigner() const;
  // Whether the document reads and holds this body block.
  bool holds_paragraph(const std::string& block) const;

  // Applies the document mutations that have arrived (without waiting for any), so that an
  // edit about to be made sees what others wrote meanwhile; the other events go back on the
  // queue in their order.
  [[nodiscard]] Result<void> take_in_arrived_changes();

  // Instruction watching.
  [[nodiscard]] Result<bool> watch(bool changed);
  [[nodiscard]] Result<void> carry_out(const std::string& block, const Instruction& found,
                                       const std::vector<folio::Block>& blocks);
  [[nodiscard]] Result<void> run_plan(const std::string& block,
                                      const std::vector<PlannedStep>& steps);
  [[nodiscard]] Result<void> finish_run();
  // Takes the carried-out instruction out of the document: the whole paragraph, or, when
  // others wrote into it while the run went on, only the instruction's characters.
  [[nodiscard]] Result<void> remove_instruction(const std::string& block);
  // Deletes the character ranges [start, end) (in order, not overlapping) of a body block's
  // text, each through perform_visibly.
  [[nodiscard]] Result<void> take_out(const std::string& block,
                                      std::span<const std::pair<std::size_t, std::size_t>> ranges);
  // Where the run's instruction is in its paragraph now (see InstructionSpan).
  [[nodiscard]] Result<InstructionSpan> instruction_span(const std::string& block) const;
  actions::ActionContext run_context() const;

  // Action steps.
  // Before a run performs anything: when an action step's operation asks for confirmation
  // and the instruction paragraph, as the person wrote it, does not give it, the reply says
  // what the run would do and how to confirm, and nothing is performed. True when it held the
  // run so (the reply is written; the run is not finished).
  [[nodiscard]] Result<bool> hold_for_confirmation(const std::string& block,
                                                   const std::vector<PlannedStep>& steps);
  // The replica that local operations of an application act on: the agent's document, or the
  // peer replica of that application with its route; nullptr when none is held.
  std::pair<Replica*, const collab::Route*> local_replica(std::string_view app);
  // The action label of an operation as its catalogue or its application publishes it now;
  // the operation id when neither does.
  std::string action_label(const std::string& operation);
  [[nodiscard]] Result<StepResult> perform_locally(const PlannedStep::Action& step,
                                                   const Json& arguments);
  [[nodiscard]] Result<StepResult> perform_brokered(const CatalogueEntry& entry,
                                                    const PlannedStep::Action& step,
                                                    const Json& arguments);
  void append_run_step(const std::optional<history::EntryId>& before, std::string label);

  AgentSettings settings_;
  AgentIdentity identity_;
  Clock& clock_;
  const AppTable& apps_;
  const actions::ActionRegistry& registry_;
  PlanningSetup planning_;
  BrokerConnection connection_;
  std::optional<Replica> document_;
  bool document_reads_ = true;
  std::optional<SavedCopy> saved_document_;
  std::optional<std::string> unreadable_answer_;
  // Per requesting route: when it was last answered, and the request to answer at the end of
  // its interval (made within it), if any.
  struct Answered {
    Clock::Instant at;
    std::optional<collab::Route> owed;
  };
  std::map<std::string, Answered> answered_;
  std::map<std::string, PeerReplica> peers_;  // by application package id
  std::vector<collab::CatalogueItem> catalogue_;
  Clock::Instant last_ask_;
  std::map<std::string, SettleRecord> settle_;
  std::set<std::string> handled_;
  bool settling_ = false;  // the instruction paragraph has a settle record to check again
  // Look for an instruction at the next step whatever arrives: at start-up, and after a run
  // (changes applied while it went on, and a second instruction below the first, would
  // otherwise wait for some later change).
  bool look_again_ = true;
  // The paragraph of the run under way and its characters when the run began (sorted): the
  // instruction that the run's reply or removal takes away. Characters are named by their
  // element ids, so they are found again wherever others' edits have moved them.
  std::string run_block_;
  std::vector<crdt::ElemId> run_characters_;
  std::optional<PendingRun> pending_run_;
  std::string decision_;
  std::set<std::string> performed_keys_;
  std::uint64_t request_counter_ = 1;
  actions::CatalogueContext catalogue_context_;
};

// A broker-published action that an operation id names: "broker:<number>:<resource
// id>#<action id>" names that action of the admitted item with that number; "<resource
// id>#<action id>" names the first admitted action with those ids (the broker's entry stands
// for the local one). With a permission context only the actions it permits are listed. An
// action of an item that the broker has not admitted, named by its broker id, is listed as
// local-only (`entry` is then its published form when it can be described).
struct BrokerListing {
  CatalogueEntry entry;
  bool local_only = false;
};
std::optional<BrokerListing> find_broker_listing(
    const std::vector<collab::CatalogueItem>& catalogue, std::string_view operation,
    const permissions::PermissionContext* permissions);

// The error text when nobody answered with the document within the await time; when a
// document came on the agent's route but did not read as a word-processor document
// (`unreadable_answer`, why not), the text says so instead.
std::string no_document_message(const AgentSettings& settings,
                                const std::optional<std::string>& unreadable_answer = std::nullopt);

// The first paragraph whose trimmed, lower-cased text starts with "<name>:" (name
// lower-cased), as an Instruction.
std::optional<Instruction> find_instruction(const std::vector<folio::Block>& blocks,
                                            std::string_view name);

// Document mode: steps the session every 100 ms until it fails, or until no document arrived
// within the await time (unless that is 0), or after the first instruction with --once.
[[nodiscard]] Result<void> run_document_mode(DocumentSession& session, Clock& clock);

}  // namespace pelm::agent
