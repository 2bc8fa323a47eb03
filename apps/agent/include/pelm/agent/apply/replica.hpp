// Replicas of the room's documents and the actions the agent performs on them.
//
// A replica is one CRDT document the agent holds for one application document, with the
// agent's author name (the value of its "author" marks), the actor id its changes carry and
// the context of the run being performed (which gives the commits their message).
//
// Save point: after every load, snapshot replacement, merge and incremental apply the
// replica's incremental-save point is moved to the current state, so the next incremental
// save yields exactly the agent's own changes made since.
//
// Performing an action (through the door or directly): the action edits the document inside
// its open transaction; then the text the agent inserted into the word-processor body gets
// "author" marks, the transaction is committed with a wall-clock stamp and the context's
// change message, and the incremental save gives the bytes for the room. A refused action
// commits nothing and gives no bytes. The bookkeeping reads only the texts that the action's
// operations touched, so its cost follows the edit, not the document.
//
// Bytes from peers are untrusted: a load, replacement, merge or apply that fails leaves the
// replica exactly as it was.
//
// Log target: "pelm_agent::apply". Not thread-safe: the session's thread owns every replica.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pelm/agent/apply/app_table.hpp"
#include "pelm/actions/catalogue_context.hpp"
#include "pelm/actions/context.hpp"
#include "pelm/actions/door.hpp"
#include "pelm/base/error.hpp"
#include "pelm/base/json.hpp"
#include "pelm/crdt/document.hpp"
#include "pelm/folio/model.hpp"
#include "pelm/history/runs.hpp"
#include "pelm/word_processor/actions.hpp"

namespace pelm::agent {

inline constexpr std::string_view kApplyTarget = "pelm_agent::apply";

inline constexpr std::string_view kNoClaimMessage =
    "no app the agent speaks to claims this document";
inline constexpr std::string_view kLoadSnapshotContext = "load the document snapshot";
inline constexpr std::string_view kLoadPeerSnapshotContext = "load a peer snapshot";
inline constexpr std::string_view kNoFolioSchemaPrefix = "the document has no folio schema: ";
inline constexpr std::string_view kMergeWarning =
    "this app's own state would not merge into the replica held for it, so the agent cannot see "
    "what the room is doing there: ";
inline constexpr std::string_view kOwnTransactionWarning =
    "this action closed its own transaction before the commit could be stamped, so its change "
    "carries no wall clock";

// One document the agent holds. Move-only (it owns its document).
struct Replica {
  crdt::Document doc;
  std::string author;  // the agent's name; "author" mark value; empty: no marks
  std::optional<actions::ActionContext> context;  // the run being performed; none after a load
  std::string actor;                              // actor id bytes of every change the agent makes
  const AppEntry* app = nullptr;                  // the replica's row (never null), in the table

  // The actor id in lower-case hexadecimal: the agent's identity in history.
  std::string actor_hex() const;
};

// ---- The agent's identity in a document ------------------------------------------------------

// Who the agent is in the documents it edits. The name is the author of its "author" marks and
// of its runs; the actor ids its changes carry are drawn per process: "<name>#<tag>" in its own
// document and "<name>#<short name>#<tag>" in another application's, the tag 32 random
// hexadecimal digits drawn once per process. Two processes with one name (a restart while the
// old one still hangs on, or two launches) therefore never commit different changes under one
// actor and sequence number, and the ids their `IdGen`s mint (prefixed with a hash of the
// actor) never meet.
struct AgentIdentity {
  std::string name;
  std::string tag;  // 32 lower-case hexadecimal digits

  // A new identity with a tag from the system's random source.
  static AgentIdentity draw(std::string name);
  std::string actor() const;                      // for the agent's own document
  std::string actor_for(const AppEntry& app) const;  // for another application's document
};

// Whether a change with this actor id was made by an agent of this name, in this process or in
// any other (an earlier run, a second launch): the actor is "<name>#<32 hex digits>", or the
// bare name that agents wrote before they drew actor ids.
bool made_by_agent(std::string_view actor, std::string_view name);

// The change an action made: the bytes to send to the room, or none when it changed nothing
// (the step outcomes "applied" and "no_change").
using ChangeBytes = std::optional<crdt::Bytes>;
using DoorResult = Expected<ChangeBytes, actions::DoorError>;

// ---- Loading --------------------------------------------------------------------------------

// Loads a snapshot with the row that claims it. No row claims it: kNoClaimMessage.
[[nodiscard]] Result<Replica> claim_and_load(const AppTable& table,
                                             std::span<const std::uint8_t> snapshot,
                                             std::string author, std::string actor);
// A replica of another application's document: the identity's name as author and its actor
// for that application. (For its own document the session calls claim_and_load with the name
// and `identity.actor()`.)
[[nodiscard]] Result<Replica> load_peer_replica(const AppEntry& app,
                                                std::span<const std::uint8_t> snapshot,
                                                const AgentIdentity& identity);
// Loads the bytes into a new document with `actor` as its actor; no context; save point set.
// Failure: an error with context kLoadSnapshotContext.
[[nodiscard]] Result<Replica> load_replica(const AppEntry& app,
                                           std::span<const std::uint8_t> snapshot,
                                           std::string author, std::string actor);

// ---- Refreshing from the room ---------------------------------------------------------------

// Replaces the document with the snapshot (the replica's actor kept). Failure: an error with
// context kLoadPeerSnapshotContext, and the replica is unchanged.
[[nodiscard]] Result<void> replace_with_snapshot(Replica& replica,
                                                 std::span<const std::uint8_t> snapshot);
// Merges a whole state of this application's document. False, silently, when the bytes do not
// load or the replica's row does not claim them; false with a warning when the merge fails.
bool merge_app_state(Replica& replica, std::span<const std::uint8_t> state);
// Applies incremental changes; true when the replica's heads moved. The bundle is applied
// whole or not at all: false when it does not load, or when a change it depends on and does
// not contain is missing from the replica.
bool apply_changes(Replica& replica, std::span<const std::uint8_t> changes);

// ---- Performing actions ---------------------------------------------------------------------

// Performs the operation through the door with the row's resources for the document and a
// local transport over `registry`. A door error is returned unchanged and nothing is
// committed. `invoke_confirmed` is for a step that carries the invocation's confirmation.
[[nodiscard]] DoorResult invoke(Replica& replica, const actions::ActionRegistry& registry,
                                const actions::CatalogueContext& context,
                                std::string_view operation_id, const Json& arguments);
[[nodiscard]] DoorResult invoke_confirmed(Replica& replica, const actions::ActionRegistry& registry,
                                          const actions::CatalogueContext& context,
                                          std::string_view operation_id, const Json& arguments);
// The same with the resources the caller has just had from the row's `resources` for this
// replica's document as it stands (a step that surveyed them to find its action), so they are
// not built twice. REQUIRES: the document has not changed since they were built.
[[nodiscard]] DoorResult invoke_surveyed(Replica& replica, const actions::ActionRegistry& registry,
                                         std::span<const actions::Resource> resources,
                                         std::string_view operation_id, const Json& arguments);
[[nodiscard]] DoorResult invoke_confirmed_surveyed(Replica& replica,
                                                   const actions::ActionRegistry& registry,
                                                   std::span<const actions::Resource> resources,
                                                   std::string_view operation_id,
                                                   const Json& arguments);

// Applies a word-processor action the agent makes itself (a reply's SpliceText, the finished
// instruction's RemoveBlocks). Refusal: "apply <action summary>: <error>", nothing committed.
[[nodiscard]] Result<ChangeBytes> apply_word_processor_action(
    Replica& replica, const word_processor::WordProcessorAction& action);

// A short text for logs and run steps: "splice text (+<inserted chars> -<deleted>)",
// "remove <n> block(s)"; other actions by their variant name.
std::string describe_action(const word_processor::WordProcessorAction& action);

// Replaces the replica's run context (none clears it).
void set_context(Replica& replica, std::optional<actions::ActionContext> context);

// ---- Reading --------------------------------------------------------------------------------

// The word-processor document as a snapshot; "the document has no folio schema: <error>" when
// it does not open.
[[nodiscard]] Result<folio::Snapshot> materialize_document(const crdt::Document& doc);
// The same snapshot, shared with every other reader of the document's current state (see
// folio's shared_snapshot): reading an unchanged document again costs no materialization.
[[nodiscard]] Result<std::shared_ptr<const folio::Snapshot>> shared_document_snapshot(
    const crdt::Document& doc);

// The history entry id of the newest version that is not the schema's genesis; none when
// there is no such version.
std::optional<history::EntryId> latest_entry_id(const crdt::Document& doc);

// ---- Run history ----------------------------------------------------------------------------

// The run the session collects while it carries out one instruction.
struct PendingRun {
  std::string run_id;       // "agent-run:<block id>"; the context's group id, not recorded
  std::string instruction;  // the instruction text
  std::string decision;     // the decision note's text ("decision unavailable" when none)
  std::optional<std::string> assigner;  // actor hex of who assigned it, when known
  std::vector<history::RunStep> steps;
};

// Finishes the pending run: takes it (leaving none; none: returns none), clears the main
// replica's context, and when the run has steps records it in the main replica's history,
// commits that stamped and returns the incremental save's bytes for the room (none when the
// record fails or the save is empty); then clears the context of every other replica.
// The session sends returned bytes on the agent's own route as a document change.
ChangeBytes finish_run(std::optional<PendingRun>& pending, Replica& main,
                       std::span<Replica* const> others);

}  // namespace pelm::agent
