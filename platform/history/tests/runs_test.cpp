/*
 * Tests the entry id derivation, the round trip of recorded runs through commit, save and load,
 * and the refusal on a document without the folio schema.
 */
#include "pelm/history/runs.hpp"

#include <gtest/gtest.h>

#include "pelm/folio/model.hpp"

namespace pelm::history {
namespace {

// A change hash with all 32 bytes set to one value, so small numbers give distinct inputs.
crdt::ChangeHash hash_of(std::uint8_t fill) {
  crdt::ChangeHash h;
  h.bytes.fill(fill);
  return h;
}

TEST(EntryId, StableAndDistinctPerHash) {
  EntryId a = entry_id_from_hash(hash_of(1));
  EXPECT_EQ(a, entry_id_from_hash(hash_of(1)));
  EXPECT_NE(a, entry_id_from_hash(hash_of(2)));
  EXPECT_NE(a, EntryId{});
  // Not simply the hash's own first bytes.
  EXPECT_NE(a[0], 1);
}

// The id is pinned: SHA-256 over "pelm.history.entry.v1" and the hash, first 16 bytes.
// Stored run records hold these ids, so a change of label or layout must fail here.
TEST(EntryId, KnownAnswer) {
  crdt::ChangeHash h;
  // Bytes 0, 1, ..., 31: a fixed input whose digest prefix is compared against the stored hex
  // below.
  for (std::size_t i = 0; i < h.bytes.size(); ++i) h.bytes[i] = static_cast<std::uint8_t>(i);
  EntryId id = entry_id_from_hash(h);
  EXPECT_EQ(crdt::to_hex(std::string_view(reinterpret_cast<const char*>(id.data()), id.size())),
            "47e9af5444ee28066a5bf1a1a531f8f9");
}

TEST(Runs, RecordedRunsReadBackWithTheirSteps) {
  auto doc = folio::model::new_document("agent");
  ASSERT_TRUE(doc) << doc.error().display();
  std::vector<RunStep> steps = {
      {"so.pelm.word-processor", "", "splice text (+5 -0)", entry_id_from_hash(hash_of(7))},
      {"so.pelm.photos", "album-1", "create album", entry_id_from_hash(hash_of(8))},
  };
  // The first run carries an assigner and two steps; the second has no assigner, an empty decision
  // and no steps, covering the optional and empty cases.
  ASSERT_TRUE(runs::record_run_with_details(*doc, "Claude: tidy up", "6167656e74", "ann",
                                            "Claude: tidy up", "keyword plan", steps));
  ASSERT_TRUE(runs::record_run_with_details(*doc, "second", "6167656e74", std::nullopt, "second",
                                            "", {}));
  // The runs stay uncommitted until this commit, which comes before the save.
  ASSERT_TRUE(folio::history::commit_stamped(*doc));

  // The runs survive a save and load.
  auto loaded = crdt::Document::load(doc->save());
  ASSERT_TRUE(loaded);
  auto runs = runs::read_runs(*loaded);
  ASSERT_TRUE(runs) << runs.error().display();
  ASSERT_EQ(runs->size(), 2u);
  const RunRecord& first = (*runs)[0];
  EXPECT_EQ(first.instruction, "Claude: tidy up");
  EXPECT_EQ(first.actor, "6167656e74");
  EXPECT_EQ(first.assigner, "ann");
  EXPECT_EQ(first.decision, "keyword plan");
  EXPECT_GT(first.time_ms, 0);
  // The defaulted equality of RunStep compares the entry ids byte for byte as well as the three
  // texts.
  EXPECT_EQ(first.steps, steps);
  EXPECT_EQ((*runs)[1].assigner, std::nullopt);
  EXPECT_TRUE((*runs)[1].steps.empty());
}

TEST(Runs, RefusedOnADocumentWithoutTheSchema) {
  crdt::Document plain("agent");
  EXPECT_FALSE(runs::record_run_with_details(plain, "x", "00", std::nullopt, "x", "", {}));
  // No operations were queued, because the schema check fails before the first insert.
  EXPECT_EQ(plain.pending_ops(), 0u);
}

}  // namespace
}  // namespace pelm::history
