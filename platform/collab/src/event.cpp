/*
 * Turns a document event's mutation into a result: a snapshot, incremental changes or peer state
 * succeed, while a non-document event, an absent mutation or a mutation error fails.
 */
#include "pelm/collab/event.hpp"

namespace pelm::collab {

Result<DocumentMutation> CollabEvent::document_mutation() const {
  const auto* doc = std::get_if<DocumentEvent>(&event_);
  if (doc == nullptr || !doc->mutation) return fail("document event lost its mutation");
  const auto& m = *doc->mutation;
  if (const auto* s = std::get_if<Snapshot>(&m)) return *s;
  if (const auto* c = std::get_if<IncrementalChanges>(&m)) return *c;
  if (const auto* p = std::get_if<PeerState>(&m)) return *p;
  return fail(std::get<MutationError>(m).message);
}

}  // namespace pelm::collab
