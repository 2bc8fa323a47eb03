/*
 * Keeps the agent's local replicas of room documents. It loads them from snapshots under the
 * agent's actor and refreshes them from whole snapshots, merged application states or incremental
 * changes. It also performs actions in them. Each action runs in the replica's open transaction: a
 * failure rolls it back, while success marks the text the agent inserted as its own, commits with
 * the action context's message and returns the incremental bytes. Every load, merge and apply
 * moves the save point, so `save_incremental` afterwards yields only the agent's own change.
 * `finish_run` writes a pending run into the main document's history and clears the action
 * contexts.
 */
#include "pelm/agent/apply/replica.hpp"

#include <algorithm>
#include <utility>

#include "pelm/base/log.hpp"
#include "pelm/base/text.hpp"
#include "pelm/base/uuid.hpp"
#include "pelm/folio/shared_snapshot.hpp"
#include "pelm/word_processor/edits.hpp"

namespace pelm::agent {
namespace {

// Moves the incremental-save point to the current state.
void mark_saved(crdt::Document& doc) { (void)doc.save_incremental(); }

// Drops what a refused action left in the open transaction, so it is never committed with a
// later change. (The replica's transaction is empty before every action.)
void drop_pending(crdt::Document& doc) {
  if (doc.pending_ops() > 0) doc.rollback();
}

// The characters an edit inserted into one text, as the whole-text comparison finds them:
// [p, new length - s) with p the common prefix and s the common suffix (at most old length
// - p); nullopt unless the text got longer.
std::optional<std::pair<std::size_t, std::size_t>> inserted_span(std::string_view before,
                                                                 std::string_view after) {
  // Works on decoded code points, so the span counts characters, not bytes. A text that is not
  // valid UTF-8 gives no span.
  auto old_chars = text::decode_utf8(before);
  auto new_chars = text::decode_utf8(after);
  if (!old_chars || !new_chars || new_chars->size() <= old_chars->size()) return std::nullopt;
  const std::u32string& o = *old_chars;
  const std::u32string& n = *new_chars;
  // Because n is longer than o, n[p] is always in range. Example: "abc" to "abXc" stops at p = 2
  // (c vs X). The suffix loop then finds s = 1 (c = c), giving [2, 3), the "X".
  std::size_t p = 0;
  while (p < o.size() && o[p] == n[p]) ++p;
  // The bound o.size() - p stops prefix and suffix from overlapping. For "aa" to "aaa", p = 2
  // leaves s = 0, giving [2, 3).
  std::size_t s = 0;
  while (s < o.size() - p && o[o.size() - 1 - s] == n[n.size() - 1 - s]) ++s;
  return std::pair{p, n.size() - s};
}

// One block's inserted character range [start, end) to be marked with the author.
struct AuthorSpan {
  std::string block;
  std::size_t start = 0, end = 0;
};

// The body block whose text object is `text`, when the block is live; none for texts of
// other regions, comments, notes, replaced texts and removed blocks.
std::optional<std::string> live_body_block(const crdt::Document& doc, const crdt::ObjId& blocks,
                                           const crdt::ObjId& text) {
  // Walks up from the text. The text must be the current value under key "text" of its block,
  // which rules out replaced texts. The block must be the current value under its key in `blocks`,
  // which rules out blocks of other maps.
  auto in_block = doc.origin(text);
  if (!in_block || in_block->key != "text") return std::nullopt;
  const crdt::ObjId& block = in_block->parent;
  if (doc.get_object(block, "text") != text) return std::nullopt;
  auto in_map = doc.origin(block);
  if (!in_map || in_map->parent != blocks || !in_map->key) return std::nullopt;
  if (doc.get_object(blocks, *in_map->key) != block) return std::nullopt;
  // The body's order lists exactly the blocks not flagged "deleted": the model takes a block
  // out of the order and flags it in one edit.
  auto deleted = doc.get(block, "deleted");
  // Only an explicit true flag excludes the block; a missing or non-boolean flag counts as live.
  if (deleted && *deleted && (*deleted)->as_bool() == true) return std::nullopt;
  return std::move(*in_map->key);
}

// Sets "author" = the replica's author over the characters the pending operations inserted
// into live body blocks: for each block whose text got longer, the span between the common
// prefix and suffix of its text before and after. Only the texts the pending operations
// touched are read; any other block's text is the same before and after, so it would give no
// span. Chat and photos documents (no folio schema) get no marks.
void apply_authorship_marks(Replica& replica) {
  // An empty author means no marks are written.
  if (replica.author.empty()) return;
  crdt::Document& doc = replica.doc;
  auto touched = doc.pending_texts();
  if (touched.empty()) return;
  // Documents without the folio schema, such as chat and photos, stop here.
  auto handle = folio::model::open(doc);
  if (!handle) return;
  auto blocks = doc.get_object(handle->body, "blocks");
  if (!blocks) return;
  std::vector<AuthorSpan> spans;
  for (const auto& text_obj : touched) {
    auto block = live_body_block(doc, *blocks, text_obj);
    if (!block) continue;
    // `committed_text` is the text before the pending operations and `text` includes them, so the
    // two differ exactly by this transaction's edits.
    auto before = doc.committed_text(text_obj);
    auto after = doc.text(text_obj);
    if (!before || !after) continue;
    if (auto span = inserted_span(*before, *after))
      spans.push_back({std::move(*block), span->first, span->second});
  }
  if (spans.empty()) return;
  // Marks are written with ids drawn from the replica's actor. Both callers run this before
  // committing, so the marks join the same commit as the edit.
  folio::IdGen ids(replica.actor_hex());
  folio::DocMut mut(doc, *handle, ids);
  for (const auto& s : spans) {
    auto marked = mut.set_mark(s.block, s.start, s.end, "author", folio::MarkValue(replica.author));
    // A failed mark is only logged; the action itself still succeeds.
    if (!marked)
      log::warn(kApplyTarget, "the agent's text could not be marked as its own",
                {{"block", s.block}, {"error", marked.error().display()}});
  }
}

std::optional<std::string> change_message(const Replica& replica) {
  // Without an action context the commit carries no message.
  return replica.context ? replica.context->change_message() : std::nullopt;
}

// Commits the pending transaction stamped, with the context's message, when it has any op.
void commit_pending(Replica& replica) {
  if (replica.doc.pending_ops() > 0)
    folio::history::commit_stamped_with_message(replica.doc, change_message(replica));
}

// Maps empty bytes to none, so callers see "no change" instead of an empty payload.
ChangeBytes nonempty(crdt::Bytes bytes) {
  if (bytes.empty()) return std::nullopt;
  return bytes;
}

// The shared path of all four invoke functions. Only after a successful door call are the marks
// added, the transaction committed and the new bytes saved. A failure rolls back whatever the call
// left pending and returns the error unchanged.
template <typename InvokeFn>
DoorResult invoke_with(Replica& replica, const actions::ActionRegistry& registry,
                       std::span<const actions::Resource> resources, std::string_view operation_id,
                       const Json& arguments, InvokeFn door_call) {
  crdt::Document& doc = replica.doc;
  // Sets the actor before every action so that the operations are attributed to this replica's
  // actor.
  doc.set_actor(replica.actor);
  actions::LocalTransport transport(registry);
  auto outcome = door_call(doc, resources, operation_id, replica.actor, arguments, transport);
  if (!outcome) {
    drop_pending(doc);
    return std::unexpected(std::move(outcome).error());
  }
  apply_authorship_marks(replica);
  commit_pending(replica);
  return nonempty(doc.save_incremental());
}

}  // namespace

std::string Replica::actor_hex() const { return crdt::to_hex(actor); }

// ---- The agent's identity in a document ------------------------------------------------------

namespace {
// A tag from `draw` has this many hex digits: two for each of the 16 bytes of a UUID.
constexpr std::size_t kTagDigits = 32;
}  // namespace

// Each call draws a fresh random tag, so two identities drawn with one name get different actors.
AgentIdentity AgentIdentity::draw(std::string name) {
  const auto bytes = Uuid::random().bytes();
  return AgentIdentity{std::move(name),
                       crdt::to_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()),
                                                     bytes.size()))};
}

// E.g. "Claude#<tag>".
std::string AgentIdentity::actor() const { return name + "#" + tag; }

// Adds the application's short name, e.g. "Claude#chat#<tag>", so the agent has a distinct actor
// in each application's document.
std::string AgentIdentity::actor_for(const AppEntry& app) const {
  return name + "#" + app.short_name + "#" + tag;
}

// Accepts the bare name, or the name, '#' and exactly 32 lowercase hex digits. "Claude#chat#<tag>"
// is longer by five and is rejected, as is a tag with uppercase digits.
bool made_by_agent(std::string_view actor, std::string_view name) {
  if (actor == name) return true;
  if (actor.size() != name.size() + 1 + kTagDigits || !actor.starts_with(name) ||
      actor[name.size()] != '#') {
    return false;
  }
  const auto tag = actor.substr(name.size() + 1);
  return std::all_of(tag.begin(), tag.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// ---- Loading --------------------------------------------------------------------------------

Result<Replica> claim_and_load(const AppTable& table, std::span<const std::uint8_t> snapshot,
                               std::string author, std::string actor) {
  auto doc = crdt::Document::load(snapshot, actor);
  if (!doc)
    return std::unexpected(std::move(doc).error().context(std::string(kLoadSnapshotContext)));
  const AppEntry* row = table.claiming(*doc);
  // Fails with kNoClaimMessage when no row of the table claims the loaded document.
  if (row == nullptr) return fail(std::string(kNoClaimMessage));
  // The snapshot is loaded once: the claimed document becomes the replica's.
  Replica replica{std::move(*doc), std::move(author), std::nullopt, std::move(actor), row};
  replica.doc.set_actor(replica.actor);
  // Moves the save point past the snapshot, so the first `save_incremental` holds only later
  // changes.
  mark_saved(replica.doc);
  return replica;
}

Result<Replica> load_peer_replica(const AppEntry& app, std::span<const std::uint8_t> snapshot,
                                  const AgentIdentity& identity) {
  // Peer replicas use the per-application actor rather than `identity.actor()`.
  return load_replica(app, snapshot, identity.name, identity.actor_for(app));
}

// Takes the application as given; unlike `claim_and_load`, it does not check that the row claims
// the document.
Result<Replica> load_replica(const AppEntry& app, std::span<const std::uint8_t> snapshot,
                             std::string author, std::string actor) {
  auto doc = crdt::Document::load(snapshot, actor);
  if (!doc)
    return std::unexpected(std::move(doc).error().context(std::string(kLoadSnapshotContext)));
  Replica replica{std::move(*doc), std::move(author), std::nullopt, std::move(actor), &app};
  replica.doc.set_actor(replica.actor);
  mark_saved(replica.doc);
  return replica;
}

// ---- Refreshing from the room ---------------------------------------------------------------

Result<void> replace_with_snapshot(Replica& replica, std::span<const std::uint8_t> snapshot) {
  // Replaces only the document; author, context and application stay. Whatever was pending in the
  // old document is discarded with it.
  auto doc = crdt::Document::load(snapshot, replica.actor);
  if (!doc)
    return std::unexpected(std::move(doc).error().context(std::string(kLoadPeerSnapshotContext)));
  doc->set_actor(replica.actor);
  replica.doc = std::move(*doc);
  mark_saved(replica.doc);
  return {};
}

bool merge_app_state(Replica& replica, std::span<const std::uint8_t> state) {
  // The state is refused unless the replica's own application claims it. A failed merge is logged
  // and leaves the result false.
  auto scratch = crdt::Document::load(state);
  if (!scratch || !replica.app->claims(*scratch)) return false;
  auto merged = replica.doc.merge(*scratch);
  if (!merged) {
    log::warn(kApplyTarget, std::string(kMergeWarning) + merged.error().display(),
              {{"app", replica.app->short_name}, {"bytes", state.size()}});
    return false;
  }
  mark_saved(replica.doc);
  return true;
}

// Checks the changes against an empty scratch document first, so changes that do not parse, or
// that depend on a change the replica lacks, are refused before the replica is touched.
bool apply_changes(Replica& replica, std::span<const std::uint8_t> changes) {
  crdt::Document scratch;
  if (auto loaded = scratch.load_incremental(changes); !loaded) {
    log::info(kApplyTarget, "changes from the room do not load; the replica is unchanged",
              {{"app", replica.app->short_name},
               {"bytes", changes.size()},
               {"error", loaded.error().display()}});
    return false;
  }
  for (const auto& dep : scratch.get_missing_deps()) {
    if (!replica.doc.get_change_by_hash(dep)) {
      log::info(kApplyTarget,
                "changes from the room depend on a change the replica lacks; none was applied",
                {{"app", replica.app->short_name}, {"missing", dep.hex()}});
      return false;
    }
  }
  // Returns true only when the heads moved, so changes the replica already holds give false.
  const auto heads = replica.doc.heads();
  if (auto loaded = replica.doc.load_incremental(changes); !loaded) {
    log::info(kApplyTarget, "changes from the room do not apply; the replica is unchanged",
              {{"app", replica.app->short_name}, {"error", loaded.error().display()}});
    return false;
  }
  mark_saved(replica.doc);
  return replica.doc.heads() != heads;
}

// ---- Performing actions ---------------------------------------------------------------------

namespace {

// Adapts the two door entry points to the single call shape that `invoke_with` expects.
constexpr auto kDoorInvoke = [](auto&&... args) { return actions::door::invoke_json(args...); };
constexpr auto kDoorInvokeConfirmed = [](auto&&... args) {
  return actions::door::invoke_json_confirmed(args...);
};

}  // namespace

DoorResult invoke(Replica& replica, const actions::ActionRegistry& registry,
                  const actions::CatalogueContext& context, std::string_view operation_id,
                  const Json& arguments) {
  // Surveys the resources from the replica's current document at call time. The `_surveyed`
  // variants take resources the caller already gathered.
  const auto resources = replica.app->resources(context, replica.doc);
  return invoke_with(replica, registry, resources, operation_id, arguments, kDoorInvoke);
}

DoorResult invoke_confirmed(Replica& replica, const actions::ActionRegistry& registry,
                            const actions::CatalogueContext& context, std::string_view operation_id,
                            const Json& arguments) {
  const auto resources = replica.app->resources(context, replica.doc);
  return invoke_with(replica, registry, resources, operation_id, arguments, kDoorInvokeConfirmed);
}

DoorResult invoke_surveyed(Replica& replica, const actions::ActionRegistry& registry,
                           std::span<const actions::Resource> resources,
                           std::string_view operation_id, const Json& arguments) {
  return invoke_with(replica, registry, resources, operation_id, arguments, kDoorInvoke);
}

DoorResult invoke_confirmed_surveyed(Replica& replica, const actions::ActionRegistry& registry,
                                     std::span<const actions::Resource> resources,
                                     std::string_view operation_id, const Json& arguments) {
  return invoke_with(replica, registry, resources, operation_id, arguments, kDoorInvokeConfirmed);
}

Result<ChangeBytes> apply_word_processor_action(Replica& replica,
                                                const word_processor::WordProcessorAction& action) {
  crdt::Document& doc = replica.doc;
  doc.set_actor(replica.actor);
  // Heads are taken before the action so that a change committed by the action itself can be
  // detected.
  const auto heads = doc.heads();
  if (auto applied = word_processor::apply(doc, action); !applied) {
    drop_pending(doc);
    return fail("apply " + describe_action(action) + ": " + applied.error().display());
  }
  apply_authorship_marks(replica);
  // Nothing pending but heads moved means the action committed on its own, without the context
  // message. This is warned about but the change is kept.
  if (doc.pending_ops() > 0) {
    commit_pending(replica);
  } else if (doc.heads() != heads) {
    log::warn(kApplyTarget, kOwnTransactionWarning, {{"action", describe_action(action)}});
  }
  // Unchanged heads yield an empty result, i.e. nothing to send.
  if (doc.heads() == heads) return ChangeBytes{};
  return nonempty(doc.save_incremental());
}

std::string describe_action(const word_processor::WordProcessorAction& action) {
  if (const auto* splice = std::get_if<word_processor::action::SpliceText>(&action)) {
    // Counts inserted characters when the text is valid UTF-8, else its bytes. For example,
    // inserting "héé" over one deleted character reads "splice text (+3 -1)".
    const std::size_t inserted =
        text::is_valid_utf8(splice->ins) ? text::char_count(splice->ins) : splice->ins.size();
    return "splice text (+" + std::to_string(inserted) + " -" + std::to_string(splice->del) + ")";
  }
  if (const auto* remove = std::get_if<word_processor::action::RemoveBlocks>(&action))
    return "remove " + std::to_string(remove->blocks.size()) + " block(s)";
  return std::string(word_processor::name(action));
}

void set_context(Replica& replica, std::optional<actions::ActionContext> context) {
  replica.context = std::move(context);
}

// ---- Reading --------------------------------------------------------------------------------

Result<folio::Snapshot> materialize_document(const crdt::Document& doc) {
  auto handle = folio::model::open(doc);
  if (!handle) return fail(std::string(kNoFolioSchemaPrefix) + handle.error().display());
  return folio::model::materialize(doc, *handle);
}

Result<std::shared_ptr<const folio::Snapshot>> shared_document_snapshot(const crdt::Document& doc) {
  auto handle = folio::model::open(doc);
  if (!handle) return fail(std::string(kNoFolioSchemaPrefix) + handle.error().display());
  return folio::model::shared_snapshot(doc, *handle);
}

std::optional<history::EntryId> latest_entry_id(const crdt::Document& doc) {
  // Scans newest first and skips schema-genesis versions, so a document holding only its genesis
  // gives none.
  const auto versions = folio::history::versions(doc);
  for (auto it = versions.rbegin(); it != versions.rend(); ++it)
    if (!folio::history::is_schema_genesis(doc, *it)) return history::entry_id_from_hash(it->hash);
  return std::nullopt;
}

// ---- Run history ----------------------------------------------------------------------------

ChangeBytes finish_run(std::optional<PendingRun>& pending, Replica& main,
                       std::span<Replica* const> others) {
  // The pending run is taken and cleared before recording, so it is finished at most once, even
  // when recording fails.
  if (!pending) return std::nullopt;
  PendingRun run = std::move(*pending);
  pending.reset();
  set_context(main, std::nullopt);
  ChangeBytes bytes;
  // A run with no steps writes nothing but still clears the contexts.
  if (!run.steps.empty()) {
    crdt::Document& doc = main.doc;
    doc.set_actor(main.actor);
    std::optional<std::string_view> assigner;
    if (run.assigner) assigner = *run.assigner;
    auto recorded = history::runs::record_run_with_details(
        doc, run.instruction, main.actor_hex(), assigner, run.instruction, run.decision, run.steps);
    if (recorded) {
      folio::history::commit_stamped(doc);
      bytes = nonempty(doc.save_incremental());
    } else {
      // A failed record rolls back its partial operations, so they never commit with a later
      // change. The result stays none.
      drop_pending(doc);
      log::warn(kApplyTarget, "the run could not be written into the document's history",
                {{"run", run.run_id}, {"error", recorded.error().display()}});
    }
  }
  // Clears the contexts of the other replicas too, skipping null entries and the main replica
  // itself.
  for (Replica* other : others)
    if (other != nullptr && other != &main) set_context(*other, std::nullopt);
  return bytes;
}

}  // namespace pelm::agent
