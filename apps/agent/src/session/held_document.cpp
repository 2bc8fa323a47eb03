/*
 * Keeps one folio document current from the room and turns the agent's own edits into incremental
 * change bytes for the room. Peers' full snapshots replace or merge into the held CRDT document,
 * and their incremental changes are applied when every dependency is already held. After each
 * load, merge or apply, an incremental save is taken and thrown away, so the next save holds only
 * the agent's change. Edits go through a word-processor action or a door invocation. Body texts
 * are captured before the edit, author marks are put on grown text, and the change is then
 * committed and saved.
 */
#include "session/held_document.hpp"

#include <fmt/format.h>

#include "pelm/base/text.hpp"
#include "pelm/word_processor/catalogue.hpp"
#include "pelm/word_processor/edits.hpp"

namespace pelm::agent {
namespace {

// Block id -> text of the body, in order; empty when the document has no folio schema.
std::vector<std::pair<std::string, std::string>> block_texts(const crdt::Document& doc) {
  std::vector<std::pair<std::string, std::string>> out;
  auto h = folio::model::open(doc);
  // When the schema does not open, the list is empty, so mark_authorship sees every block as
  // having had no old text and marks all of it.
  if (!h) return out;
  auto blocks = folio::model::materialize_region(doc, *h, h->body);
  if (!blocks) return out;
  out.reserve(blocks->size());
  for (auto& b : *blocks) out.emplace_back(std::move(b.id), std::move(b.text));
  return out;
}

}  // namespace

HeldDocument::HeldDocument(crdt::Document doc, std::string author, std::string actor)
    : doc_(std::move(doc)), author_(std::move(author)), actor_(std::move(actor)) {
  doc_.set_actor(actor_);
  // The loaded snapshot's own operations are saved away here, so the first incremental save after
  // an edit carries nothing but that edit.
  mark_saved();
}

bool HeldDocument::claims(std::span<const std::uint8_t> bytes) {
  auto doc = crdt::Document::load(bytes);
  return doc && folio::model::open(*doc).has_value();
}

Result<HeldDocument> HeldDocument::load(std::span<const std::uint8_t> bytes, std::string author,
                                        std::string actor) {
  auto doc = crdt::Document::load(bytes);
  if (!doc) return std::unexpected(std::move(doc.error()).context("load the document snapshot"));
  return HeldDocument(std::move(*doc), std::move(author), std::move(actor));
}

Result<void> HeldDocument::replace_with_snapshot(std::span<const std::uint8_t> bytes) {
  auto doc = crdt::Document::load(bytes);
  if (!doc) return std::unexpected(std::move(doc.error()).context("load a peer snapshot"));
  doc_ = std::move(*doc);
  // The actor is set on the newly loaded document so that the agent's later changes are made as
  // actor_.
  doc_.set_actor(actor_);
  mark_saved();
  return {};
}

bool HeldDocument::merge_state(std::span<const std::uint8_t> bytes) {
  auto other = crdt::Document::load(bytes);
  if (!other || !folio::model::open(*other)) return false;
  // Two documents that share no change are different documents, however alike their schema:
  // merging them would interleave two bodies.
  const auto theirs = other->versions();
  // Their oldest version must already be in the held history. An empty version list is refused,
  // because then no shared change can be shown.
  if (theirs.empty() || !doc_.get_change_by_hash(theirs.front().hash)) return false;
  if (!doc_.merge(*other)) return false;
  mark_saved();
  return true;
}

bool HeldDocument::apply_changes(std::span<const std::uint8_t> bytes) {
  crdt::Document scratch;
  // The bytes are loaded into a scratch document first, to learn their missing dependencies
  // without touching doc_. If any of them is not held, the bytes are refused and doc_ is
  // unchanged.
  if (!scratch.load_incremental(bytes)) return false;
  for (const auto& dep : scratch.get_missing_deps()) {
    if (!doc_.get_change_by_hash(dep)) return false;
  }
  const auto before = doc_.heads();
  if (!doc_.load_incremental(bytes)) return false;
  mark_saved();
  // Bytes that are all already held leave the heads where they were, so they return false.
  return doc_.heads() != before;
}

Result<std::vector<folio::Block>> HeldDocument::blocks() const {
  auto h = folio::model::open(doc_);
  if (!h) return fail("the document has no folio schema: " + h.error().display());
  return folio::model::materialize_region(doc_, *h, h->body);
}

void HeldDocument::mark_authorship(const std::vector<std::pair<std::string, std::string>>& before) {
  if (author_.empty()) return;
  const auto after = block_texts(doc_);
  struct Span {
    std::string block;
    std::size_t start, end;
  };
  std::vector<Span> spans;
  for (const auto& [id, text] : after) {
    std::string_view old;
    for (const auto& [bid, btext] : before) {
      if (bid == id) {
        old = btext;
        break;
      }
    }
    auto o = text::decode_utf8(old);
    auto n = text::decode_utf8(text);
    // Only blocks whose decoded text grew are marked; blocks that shrank, stayed the same length
    // or fail to decode are skipped.
    if (!o || !n || n->size() <= o->size()) continue;
    // The common prefix p and suffix s are counted in code points, and s is bounded by o->size()-p
    // so the two never overlap. For old "abc" and new "abXc", p=2 and s=1, which gives the span
    // [2,3) covering "X".
    std::size_t p = 0;
    while (p < o->size() && (*o)[p] == (*n)[p]) ++p;
    std::size_t s = 0;
    while (s < o->size() - p && (*o)[o->size() - 1 - s] == (*n)[n->size() - 1 - s]) ++s;
    spans.push_back({id, p, n->size() - s});
  }
  if (spans.empty()) return;
  auto h = folio::model::open(doc_);
  if (!h) return;
  // The results of set_mark are discarded, so a mark that fails leaves the edit itself in place.
  folio::IdGen ids(actor_hex());
  folio::DocMut mut(doc_, *h, ids);
  for (const auto& span : spans) {
    (void)mut.set_mark(span.block, span.start, span.end, "author", folio::MarkValue(author_));
  }
}

std::optional<Bytes> HeldDocument::commit_and_save() {
  // A commit is made only when operations are pending, and it uses the context's change message
  // when a context is set.
  if (doc_.pending_ops() > 0) {
    folio::history::commit_stamped_with_message(
        doc_, context_ ? context_->change_message() : std::nullopt);
  }
  auto bytes = doc_.save_incremental();
  if (bytes.empty()) return std::nullopt;
  return bytes;
}

Result<std::optional<Bytes>> HeldDocument::apply_word_processor_action(
    const word_processor::WordProcessorAction& action) {
  doc_.set_actor(actor_);
  const auto heads = doc_.heads();
  const auto before = block_texts(doc_);
  if (auto applied = word_processor::apply(doc_, action); !applied) {
    // The partial operations are rolled back, so a later commit cannot pick them up.
    doc_.rollback();
    return fail(fmt::format("apply {}: {}", word_processor::to_json(action).dump(),
                            applied.error().display()));
  }
  mark_authorship(before);
  auto bytes = commit_and_save();
  // Unchanged heads mean the action made no change, and this is reported as an empty optional
  // whatever the save returned.
  if (doc_.heads() == heads) return std::optional<Bytes>{};
  return bytes;
}

std::vector<actions::ActionDescriptor> HeldDocument::survey(
    const actions::CatalogueContext& context) const {
  auto resources = word_processor::resources(context, doc_);
  return actions::door::survey(resources);
}

std::expected<std::optional<Bytes>, actions::DoorError> HeldDocument::invoke(
    const actions::CatalogueContext& context, std::string_view operation_id, const Json& arguments,
    bool confirmed) {
  doc_.set_actor(actor_);
  const auto before = block_texts(doc_);
  auto resources = word_processor::resources(context, doc_);
  actions::ActionRegistry registry;
  (void)word_processor::register_actions(registry);
  actions::LocalTransport transport(registry);
  auto outcome = confirmed ? actions::door::invoke_json_confirmed(doc_, resources, operation_id,
                                                                  actor_, arguments, transport)
                           : actions::door::invoke_json(doc_, resources, operation_id, actor_,
                                                        arguments, transport);
  if (!outcome) {
    doc_.rollback();
    return std::unexpected(std::move(outcome.error()));
  }
  mark_authorship(before);
  return commit_and_save();
}

std::optional<history_source::EntryId> HeldDocument::latest_entry_id() const {
  const auto versions = folio::history::versions(doc_);
  // The loop walks from the newest version back and skips the schema's genesis change, so the
  // first entry it reaches is the newest real one.
  for (auto it = versions.rbegin(); it != versions.rend(); ++it) {
    if (folio::history::is_schema_genesis(doc_, *it)) continue;
    return history_source::entry_id_from_hash(it->hash);
  }
  return std::nullopt;
}

std::optional<std::string> HeldDocument::newest_other_actor() const {
  const auto versions = folio::history::versions(doc_);
  for (auto it = versions.rbegin(); it != versions.rend(); ++it) {
    if (folio::history::is_schema_genesis(doc_, *it)) continue;
    // The comparison is made on raw actor bytes, and only the result is converted to hex.
    if (it->actor != actor_) return crdt::to_hex(it->actor);
  }
  return std::nullopt;
}

Result<std::optional<Bytes>> HeldDocument::record_run(
    std::string_view instruction, std::optional<std::string_view> assigner,
    std::string_view decision, const std::vector<history_source::RunStep>& steps) {
  doc_.set_actor(actor_);
  PELM_TRY(history_source::runs::record_run_with_details(doc_, instruction, actor_hex(), assigner,
                                                         instruction, decision, steps));
  // The commit is made whether or not recording added operations, and an empty save becomes an
  // empty optional.
  folio::history::commit_stamped(doc_);
  auto bytes = doc_.save_incremental();
  if (bytes.empty()) return std::optional<Bytes>{};
  return std::optional<Bytes>(std::move(bytes));
}

}  // namespace pelm::agent
