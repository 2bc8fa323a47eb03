// Applying one WordProcessorAction to a folio document: a check stage on a snapshot that
// refuses stale targets and out-of-limit arguments without writing anything, then the edit
// through the document model. Edits stay in the document's open transaction; nothing here
// commits.
#pragma once

#include <string_view>

#include "pelm/actions/door.hpp"
#include "pelm/base/error.hpp"
#include "pelm/crdt/document.hpp"
#include "pelm/folio/blobstore.hpp"
#include "pelm/word_processor/actions.hpp"

namespace pelm::word_processor {

inline constexpr std::string_view kUnavailableMessage =
    "Scrivo document is unavailable or has not been initialized";
inline constexpr std::string_view kRefusedMessage =
    "action targets are stale or its arguments are outside Scrivo's safe limits";

// The document does not open as a folio document: kUnavailableMessage. A check fails:
// kRefusedMessage, and the document is untouched. A failure of the document model during
// the edit: its error (the caller drops the open transaction instead of committing it).
// `store`: where an inserted image's bytes are kept locally; the default store when null.
[[nodiscard]] Result<void> apply(crdt::Document& doc, const WordProcessorAction& action,
                                 const folio::blobstore::Store* store = nullptr);

// The applier of kind "word-processor.action" for an ActionRegistry: reads the payload
// (unreadable: "pelm.invalid_arguments") and applies it (refusal: "pelm.invalid_arguments"
// with the message above).
actions::Applier applier(const folio::blobstore::Store* store = nullptr);

}  // namespace pelm::word_processor
