// The word processor's catalogue: what may be done to a document, as a tree of resources
// rebuilt from the document and the editor context each time it is asked for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelm/actions/catalogue_context.hpp"
#include "pelm/actions/door.hpp"
#include "pelm/actions/resource.hpp"
#include "pelm/base/error.hpp"
#include "pelm/crdt/document.hpp"
#include "pelm/folio/blobstore.hpp"
#include "pelm/word_processor/actions.hpp"

namespace pelm::word_processor {

inline constexpr std::string_view kPackageId = "so.pelm.word-processor";
inline constexpr std::size_t kListLimit = 64;  // search hits, revisions, replies per comment

// Where the user's attention is, as the caller gives it (shared by every application).
using actions::CatalogueContext;
using actions::SearchMatch;

// The context with its defaults filled in from the document: the caret block is the
// context's or else the document's first block (empty when there is none); the target
// blocks are the context's or else the caret block alone.
struct EditorContext {
  std::string caret_block;
  std::vector<std::string> target_blocks;
  std::uint64_t caret_offset = 0;
  Region region = Region::Body;
  std::optional<Selection> selection;
  std::vector<Span> selection_spans;
  std::vector<SearchMatch> search_matches;
};
EditorContext editor_context(const CatalogueContext& context, const crdt::Document& doc);

// Whitespace runs become single spaces; 49 characters or more keep the first 45 and "…";
// an empty result is the fallback.
std::string short_label(std::string_view text, std::string_view fallback);

// One resource, "word-processor.document", with its actions and children. A document that
// is not a folio document still gets the document resource, with the file, view, table,
// hyperlink, selection and comment actions and the selection child only.
// `store`: the blob store "place-image" reads; the default store when null.
std::vector<actions::Resource> resources(const CatalogueContext& context, const crdt::Document& doc,
                                         const folio::blobstore::Store* store = nullptr);

// Adds the applier of "word-processor.action" to the registry.
[[nodiscard]] Result<void> register_actions(actions::ActionRegistry& registry,
                                            const folio::blobstore::Store* store = nullptr);

// The content the document stands for in the room: its body as Markdown; none when the
// document is not a folio document or its body holds no text.
std::optional<std::string> denoted_content(const CatalogueContext& context,
                                           const crdt::Document& doc);
// Whether the document denotes content (denoted_content would give some), without writing
// the body out when nothing can keep it from being written.
bool has_denoted_content(const CatalogueContext& context, const crdt::Document& doc);

}  // namespace pelm::word_processor
