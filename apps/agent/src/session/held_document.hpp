// The agent's hold on one word-processor document of the room: a CRDT document loaded from
// a peer's snapshot, kept current from the room's traffic, and edited only through actions
// whose change bytes go back to the room.
//
// Invariant: after every load, replacement, merge and incremental apply the incremental-save
// point is at the current state, so the next incremental save holds exactly the agent's own
// change.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pelm/actions/catalogue_context.hpp"
#include "pelm/actions/context.hpp"
#include "pelm/actions/door.hpp"
#include "pelm/base/error.hpp"
#include "pelm/crdt/document.hpp"
#include "pelm/folio/model.hpp"
#include "pelm/history/runs.hpp"
#include "pelm/word_processor/actions.hpp"

namespace pelm::agent {

using Bytes = std::vector<std::uint8_t>;

class HeldDocument {
 public:
  // Whether the bytes load and open as a folio document.
  static bool claims(std::span<const std::uint8_t> bytes);

  // Loads a snapshot with the agent's `author` name and `actor` id bytes. Error context:
  // "load the document snapshot".
  [[nodiscard]] static Result<HeldDocument> load(std::span<const std::uint8_t> bytes,
                                                 std::string author, std::string actor);

  // Takes another participant's snapshot in place of the held document. Error context:
  // "load a peer snapshot"; the held document is unchanged then.
  [[nodiscard]] Result<void> replace_with_snapshot(std::span<const std::uint8_t> bytes);
  // Merges a whole state that opens as a folio document; false (and unchanged) otherwise.
  bool merge_state(std::span<const std::uint8_t> bytes);
  // Applies incremental changes whose dependencies are all held; true when the heads moved.
  bool apply_changes(std::span<const std::uint8_t> bytes);
  // The whole document.
  Bytes save() { return doc_.save(); }

  // The body's blocks in order.
  [[nodiscard]] Result<std::vector<folio::Block>> blocks() const;

  // Applies a word-processor action as the agent, with author marks on inserted text and
  // a stamped commit: the change bytes, or none when nothing changed. Error: "apply
  // <action>: <cause>", nothing committed.
  [[nodiscard]] Result<std::optional<Bytes>> apply_word_processor_action(
      const word_processor::WordProcessorAction& action);

  // Invokes a surveyed operation through the door with the word processor's appliers: the
  // change bytes, none when nothing changed, or the door's refusal.
  [[nodiscard]] std::expected<std::optional<Bytes>, actions::DoorError> invoke(
      const actions::CatalogueContext& context, std::string_view operation_id,
      const Json& arguments, bool confirmed);
  // The actions the document publishes for this catalogue context.
  std::vector<actions::ActionDescriptor> survey(const actions::CatalogueContext& context) const;

  // The id of the newest history entry other than the schema's genesis.
  std::optional<history_source::EntryId> latest_entry_id() const;
  // The hex actor id of the newest change (genesis skipped) the agent did not make.
  std::optional<std::string> newest_other_actor() const;

  // Writes a finished run into the document's history and commits it: the change bytes.
  [[nodiscard]] Result<std::optional<Bytes>> record_run(
      std::string_view instruction, std::optional<std::string_view> assigner,
      std::string_view decision, const std::vector<history_source::RunStep>& steps);

  void set_context(std::optional<actions::ActionContext> context) { context_ = std::move(context); }
  const std::optional<actions::ActionContext>& context() const { return context_; }
  const std::string& author() const { return author_; }
  const std::string& actor() const { return actor_; }
  std::string actor_hex() const { return crdt::to_hex(actor_); }
  crdt::Document& doc() { return doc_; }
  const crdt::Document& doc() const { return doc_; }

 private:
  HeldDocument(crdt::Document doc, std::string author, std::string actor);
  void mark_saved() { (void)doc_.save_incremental(); }
  void mark_authorship(const std::vector<std::pair<std::string, std::string>>& before);
  std::optional<Bytes> commit_and_save();

  crdt::Document doc_;
  std::string author_;
  std::string actor_;
  std::optional<actions::ActionContext> context_;
};

}  // namespace pelm::agent
