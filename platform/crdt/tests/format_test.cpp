// Known answers that pin the formats other replicas and stored files rely on: the change
// hash (computed by hand from the canonical encoding in docs/crdt-format.md) and a saved
// document kept as bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pelm/crdt/document.hpp"

namespace pelm::crdt {
namespace {

// One change by actor "kat": seq 1, start op 1, time 1700000000000, message "pin", no deps,
// one op put(root, "k", "v"). Its canonical encoding is
//   03 "kat" + 60 zero bytes | 01 | 01 | zigzag(1700000000000) | 04 "pin" | 00 | 00 | 01 |
//   03 00 06 | 00 | 02 "k" | 00 | 00 | 01 "v"
// and the hash is the SHA-256 of those bytes.
TEST(FormatKnownAnswer, ChangeHashOfFixedFields) {
  Document doc("kat");
  ASSERT_TRUE(doc.put(kRoot, "k", Scalar(std::string("v"))));
  auto hash = doc.commit("pin", 1'700'000'000'000);
  ASSERT_TRUE(hash);
  EXPECT_EQ(hash->hex(), "8b4c4e23cdc76f75f8037698145bf0a835edd7327505da292f753edb3f3d537a");
}

// The same with a text and two characters pasted into it (hash version 2, a run one record):
//   03 "kat" + 60 zero bytes | 01 | 01 | zigzag(1700000000000) | 04 "pin" | 00 | 00 | 03 |
//   02 00 00 | 00 | 02 "t" | 00 | 00 |              make text at "t"
//   07 | 01 01 | 00 | 02 | 03 "h" c3 a9             a run: object 1@author, at the start, 2, "hé"
TEST(FormatKnownAnswer, ChangeHashOfAPasteIsOneRecord) {
  Document doc("kat");
  const ObjId t = *doc.put_object(kRoot, "t", ObjType::Text);
  ASSERT_TRUE(doc.splice_text(t, 0, 0, "h\u00e9"));
  auto hash = doc.commit("pin", 1'700'000'000'000);
  ASSERT_TRUE(hash);
  EXPECT_EQ(hash->hex(), "fdc42a8978d4da17a91364ea199bff69bbf250cd7bc3624b13a14565e144a327");
}

Bytes read_fixture(const std::string& name) {
  std::ifstream in(std::string(PELM_CRDT_TEST_DIR) + "/format/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The document the fixture was saved from: two actors, a map, a list, marked text and a
// counter, with a merge. (The bold mark grows over the ", " typed at its end concurrently.)
Document build_pinned() {
  Document a("alice");
  auto text = *a.put_object(kRoot, "text", ObjType::Text);
  auto list = *a.put_object(kRoot, "list", ObjType::List);
  (void)a.splice_text(text, 0, 0, "héllo wörld");
  (void)a.insert(list, 0, Scalar(std::int64_t{-7}));
  (void)a.insert(list, 1, Scalar(2.5));
  (void)a.put(kRoot, "count", Counter{3});
  a.commit("first", 1'700'000'000'000);
  Document b = a.clone();
  b.set_actor("bob");
  (void)b.mark(text, 0, 5, "bold", Scalar(true), Expand::After);
  (void)b.increment(kRoot, "count", 4);
  b.commit(std::nullopt, 1'700'000'001'000);
  (void)a.splice_text(text, 5, 1, ", ");
  (void)a.put(kRoot, "flag", Scalar(false));
  a.commit("second", 1'700'000'002'000);
  if (!a.merge(b)) ADD_FAILURE() << "merge";
  return a;
}

// The heads of the pinned document as first saved (version 2 and 3 files: every change hashed
// per character) and as the same edits give today (hash version 2: the pasted text one record).
const std::vector<std::string> kHeadsPerChar = {
    "67f3821fd2240246dc1388b49808d63b6004b442a4fec41d08b4e4c136e12f18",
    "9b121685fd53840ada569f9e1250306b03382895e4851291da43b71d747168f0"};
const std::vector<std::string> kHeadsRuns = {
    "1a1b771a41b7c2294fb6f9c22e6fdd7d28e0e083bb7f2d7f70422b3bf8fde6fa",
    "24ed3b2a6b6eb0955f574c90ff86794dccfa137397b41a867a776ace817a7196"};

std::vector<std::string> hex_heads(const Document& doc) {
  std::vector<std::string> heads;
  for (const auto& h : doc.heads()) heads.push_back(h.hex());
  return heads;
}

// Version 2 files (characters one op each) and version 3 files (runs of characters one record)
// still load with their hashes; saved again they are version 4 files whose changes keep them.
// Version 4 is what save writes.
TEST(FormatKnownAnswer, SavedDocumentLoadsWithItsHeadsAndValue) {
  struct Fixture {
    const char* name;
    const std::vector<std::string>* heads;
    const char* saved_as;
  };
  const Fixture fixtures[] = {
      {"pinned-v2.bin", &kHeadsPerChar, "pinned-v4-hash1.bin"},
      {"pinned-v3.bin", &kHeadsPerChar, "pinned-v4-hash1.bin"},
      {"pinned-v4-hash1.bin", &kHeadsPerChar, "pinned-v4-hash1.bin"},
      {"pinned-v4.bin", &kHeadsRuns, "pinned-v4.bin"},
  };
  for (const Fixture& f : fixtures) {
    SCOPED_TRACE(f.name);
    Bytes pinned = read_fixture(f.name);
    ASSERT_FALSE(pinned.empty()) << "fixture missing";
    auto loaded = Document::load(pinned);
    ASSERT_TRUE(loaded) << loaded.error().display();
    EXPECT_EQ(hex_heads(*loaded), *f.heads);
    EXPECT_EQ(json::dump(loaded->to_json()), R"({"count":7,"flag":false,"list":[-7,2.5],"text":"héllo, wörld"})");
    EXPECT_EQ(loaded->versions().size(), 3u);
    auto text = loaded->get_object(kRoot, "text");
    ASSERT_TRUE(text);
    auto marks = loaded->marks(*text);
    ASSERT_TRUE(marks);
    ASSERT_EQ(marks->size(), 1u);
    EXPECT_EQ((*marks)[0], (MarkSpan{0, 7, "bold", Scalar(true)}));
    // Saved again, in the current version.
    EXPECT_EQ(loaded->save(), read_fixture(f.saved_as));
  }
  // The same edits today save to the same bytes.
  Document rebuilt = build_pinned();
  EXPECT_EQ(hex_heads(rebuilt), kHeadsRuns);
  EXPECT_EQ(rebuilt.save(), read_fixture("pinned-v4.bin"));
}

// A document loaded from a file of the version before hash versions (every change hashed per
// character) takes new changes (hashed with runs as one record), and every change keeps its
// hash through save and load, incremental saves, sync messages and merges with a peer that
// loaded the same file.
TEST(FormatMixedHashVersions, EveryChangeKeepsItsHashThroughSaveLoadAndMerge) {
  const Bytes old_file = read_fixture("pinned-v3.bin");
  auto mine = Document::load(old_file, "mine");
  auto peer = Document::load(old_file, "peer");
  ASSERT_TRUE(mine && peer);
  const std::vector<ChangeHash> old_heads = mine->heads();
  const ObjId text = *mine->get_object(kRoot, "text");
  (void)mine->save_incremental();
  ASSERT_TRUE(mine->splice_text(text, 0, 0, "pasted at the start, ").has_value());
  mine->commit();
  ASSERT_TRUE(mine->splice_text(text, 2, 3, "x").has_value());
  mine->commit("typed", 5);
  ASSERT_TRUE(peer->splice_text(text, 12, 0, " and the peer's paste").has_value());
  ASSERT_TRUE(peer->put(kRoot, "flag", Scalar(true)).has_value());
  peer->commit();

  auto hashes = [](const Document& d) {
    std::vector<std::string> out;
    for (const auto& c : d.get_changes({})) out.push_back(c.hash.hex());
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto mine_hashes = hashes(*mine);
  ASSERT_EQ(mine_hashes.size(), 5u);

  // Save and load, and the incremental save on top of the old file.
  const Bytes increment = mine->save_incremental();
  const Bytes saved = mine->save();
  auto reloaded = Document::load(saved);
  ASSERT_TRUE(reloaded) << reloaded.error().display();
  EXPECT_EQ(hashes(*reloaded), mine_hashes);
  EXPECT_EQ(reloaded->heads(), mine->heads());
  EXPECT_EQ(reloaded->save(), saved);
  auto from_old = Document::load(old_file);
  ASSERT_TRUE(from_old);
  auto applied = from_old->load_incremental(increment);
  ASSERT_TRUE(applied.has_value()) << applied.error().display();
  EXPECT_EQ(from_old->heads(), mine->heads());
  EXPECT_EQ(from_old->save(), saved);

  // A sync message of the changes since the old file, both ways, and a merge.
  auto synced = Document::load(old_file);
  ASSERT_TRUE(synced);
  ASSERT_TRUE(synced->apply_changes(peer->encode_changes(old_heads)).has_value());
  ASSERT_TRUE(synced->apply_changes(reloaded->encode_changes(old_heads)).has_value());
  ASSERT_TRUE(peer->merge(*reloaded).has_value());
  ASSERT_TRUE(reloaded->merge(*peer).has_value());
  const auto all = hashes(*peer);
  EXPECT_EQ(all.size(), 6u);
  EXPECT_TRUE(std::includes(all.begin(), all.end(), mine_hashes.begin(), mine_hashes.end()));
  EXPECT_EQ(hashes(*reloaded), all);
  EXPECT_EQ(hashes(*synced), all);
  EXPECT_EQ(peer->save(), reloaded->save());
  EXPECT_EQ(synced->save(), peer->save());
  EXPECT_EQ(peer->to_json(), synced->to_json());
  auto merged = Document::load(peer->save());
  ASSERT_TRUE(merged);
  EXPECT_EQ(hashes(*merged), hashes(*peer));
}

}  // namespace
}  // namespace pelm::crdt
