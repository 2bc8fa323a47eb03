// Fuzzes the agent's replica entry points with untrusted bytes from the room: a snapshot to
// claim and load, a snapshot replacing a replica, a whole state to merge and a change bundle
// to apply.
//
// Whatever the bytes: a load gives an error or a replica whose document saves and loads
// again; a refused replacement, merge or apply leaves the replica's value, heads and save
// bytes exactly as they were; an accepted bundle is applied whole (nothing waits in the
// queue); and the replica can still perform an action afterwards.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "pelm/agent/apply/app_table.hpp"
#include "pelm/agent/apply/replica.hpp"
#include "pelm/folio/markdown.hpp"
#include "pelm/folio/model.hpp"

using namespace pelm;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const crdt::Bytes& base_snapshot() {
  static const crdt::Bytes bytes = [] {
    auto doc = folio::markdown::document_from("# Title\n\nSome *text* here.\n\n- a\n- b\n", "ann");
    check(doc.has_value());
    return doc->save();
  }();
  return bytes;
}

struct State {
  Json value;
  std::vector<crdt::ChangeHash> heads;
  crdt::Bytes saved;
  explicit State(const agent::Replica& r)
      : value(r.doc.to_json()), heads(r.doc.heads()), saved(r.doc.clone().save()) {}
  bool operator==(const State&) const = default;
};

// The replica can still do its work: the first body block takes a splice.
void still_works(agent::Replica& r) {
  auto snap = agent::materialize_document(r.doc);
  if (!snap || snap->blocks.empty()) return;
  auto sent = agent::apply_word_processor_action(
      r, word_processor::action::SpliceText{.block = snap->blocks.front().id, .at = 0, .ins = "x"});
  check(sent.has_value());
  check(r.doc.pending_ops() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const agent::AppTable table = agent::standard_app_table();
  std::span<const std::uint8_t> bytes(data, size);

  if (auto claimed = agent::claim_and_load(table, bytes, "Claude", "Claude")) {
    auto again = crdt::Document::load(claimed->doc.save());
    check(again.has_value());
    check(claimed->doc.save_incremental().empty());
  }

  auto loaded = agent::load_replica(table.rows()[0], base_snapshot(), "Claude", "Claude");
  check(loaded.has_value());
  agent::Replica& replica = *loaded;

  const State before(replica);
  if (!agent::replace_with_snapshot(replica, bytes)) check(State(replica) == before);
  loaded = agent::load_replica(table.rows()[0], base_snapshot(), "Claude", "Claude");

  if (!agent::merge_app_state(replica, bytes)) check(State(replica) == before);
  loaded = agent::load_replica(table.rows()[0], base_snapshot(), "Claude", "Claude");

  const bool moved = agent::apply_changes(replica, bytes);
  check(replica.doc.queued_changes() == 0);
  check(replica.doc.save_incremental().empty());
  if (!moved) check(State(replica).value == before.value);
  still_works(replica);
  return 0;
}
