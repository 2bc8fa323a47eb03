// Snapshots shared by every reader of one document state.
//
// A document's heads name its committed state: documents with the same heads hold the same
// changes and so materialize to the same snapshot. `shared_snapshot` keeps the few most
// recently asked snapshots by (heads, schema object) and hands a kept one out again while
// the heads are unchanged; a commit, a merge, applied changes or a replaced document give
// new heads and so a fresh snapshot. A document with an open transaction (pending
// operations) has no name for its state: it is materialized afresh on every call and nothing
// is kept for it. Safe to call from several threads.
#pragma once

#include <memory>

#include "pelm/base/error.hpp"
#include "pelm/crdt/document.hpp"
#include "pelm/folio/model.hpp"

namespace pelm::folio::model {

// `materialize(doc, h)`, shared. The snapshot stays valid for as long as the caller holds it.
[[nodiscard]] Result<std::shared_ptr<const Snapshot>> shared_snapshot(const crdt::Document& doc,
                                                                      const Handle& h);

}  // namespace pelm::folio::model
