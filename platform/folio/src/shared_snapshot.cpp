#include "pelm/folio/shared_snapshot.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>
#include <vector>

namespace pelm::folio::model {
namespace {

// Readers ask for the same state a few times in a row (a session's view, the catalogue, an
// action's survey); a handful of entries covers a document and the one it just became.
constexpr std::size_t kKept = 4;

struct Entry {
  std::vector<crdt::ChangeHash> heads;
  crdt::ObjId folio;
  std::shared_ptr<const Snapshot> snapshot;
};

struct Kept {
  std::mutex mutex;
  std::array<Entry, kKept> entries;  // most recently used first; empty slots have no snapshot
};

Kept& kept() {
  static Kept k;
  return k;
}

}  // namespace

Result<std::shared_ptr<const Snapshot>> shared_snapshot(const crdt::Document& doc,
                                                        const Handle& h) {
  if (doc.pending_ops() > 0) {
    PELM_ASSIGN(auto snapshot, materialize(doc, h));
    return std::make_shared<const Snapshot>(std::move(snapshot));
  }
  auto heads = doc.heads();
  Kept& k = kept();
  {
    std::lock_guard lock(k.mutex);
    for (std::size_t i = 0; i < k.entries.size(); ++i) {
      Entry& e = k.entries[i];
      if (!e.snapshot || e.folio != h.folio || e.heads != heads) continue;
      std::rotate(k.entries.begin(), k.entries.begin() + i, k.entries.begin() + i + 1);
      return k.entries.front().snapshot;
    }
  }
  PELM_ASSIGN(auto materialized, materialize(doc, h));
  auto snapshot = std::make_shared<const Snapshot>(std::move(materialized));
  std::lock_guard lock(k.mutex);
  std::rotate(k.entries.begin(), k.entries.end() - 1, k.entries.end());
  k.entries.front() = Entry{std::move(heads), h.folio, snapshot};
  return snapshot;
}

}  // namespace pelm::folio::model
