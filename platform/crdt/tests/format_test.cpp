// Known answers that pin the formats other replicas and stored files rely on: the change
// hash (computed by hand from the canonical encoding in docs/crdt-format.md) and a saved
// document kept as bytes.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pelm/crdt/document.hpp"

namespace pelm::crdt {
namespace {

// One change by actor "kat": seq 1, start op 1, time 1700000000000, message "pin", no deps,
// one op put(root, "k", "v"). Its canonical encoding is
//   "kat" + 61 zero bytes | 01 | 01 | zigzag(1700000000000) | 04 "pin" | 00 | 00 | 01 |
//   03 00 06 | 00 | 02 "k" | 00 | 00 | 01 "v"
// and the hash is the SHA-256 of those bytes.
TEST(FormatKnownAnswer, ChangeHashOfFixedFields) {
  Document doc("kat");
  ASSERT_TRUE(doc.put(kRoot, "k", Scalar(std::string("v"))));
  auto hash = doc.commit("pin", 1'700'000'000'000);
  ASSERT_TRUE(hash);
  EXPECT_EQ(hash->hex(), "e4d37fa41ba8ec1c9da4d4f422cfe89d9bbec10c54769d153e117aed9d7d0b8e");
}

Bytes read_fixture(const std::string& name) {
  std::ifstream in(std::string(PELM_CRDT_TEST_DIR) + "/format/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The document the fixture was saved from: two actors, a map, a list, marked text and a
// counter, with a merge.
Document build_pinned() {
  Document a("alice");
  auto text = *a.put_object(kRoot, "text", ObjType::text);
  auto list = *a.put_object(kRoot, "list", ObjType::list);
  (void)a.splice_text(text, 0, 0, "héllo wörld");
  (void)a.insert(list, 0, Scalar(std::int64_t{-7}));
  (void)a.insert(list, 1, Scalar(2.5));
  (void)a.put(kRoot, "count", Counter{3});
  a.commit("first", 1'700'000'000'000);
  Document b = a.clone();
  b.set_actor("bob");
  (void)b.mark(text, 0, 5, "bold", Scalar(true), Expand::after);
  (void)b.increment(kRoot, "count", 4);
  b.commit(std::nullopt, 1'700'000'001'000);
  (void)a.splice_text(text, 5, 1, ", ");
  (void)a.put(kRoot, "flag", Scalar(false));
  a.commit("second", 1'700'000'002'000);
  if (!a.merge(b)) ADD_FAILURE() << "merge";
  return a;
}

TEST(FormatKnownAnswer, SavedDocumentLoadsWithItsHeadsAndValue) {
  Bytes pinned = read_fixture("pinned-v2.bin");
  ASSERT_FALSE(pinned.empty()) << "fixture missing";
  auto loaded = Document::load(pinned);
  ASSERT_TRUE(loaded) << loaded.error().display();
  std::vector<std::string> heads;
  for (const auto& h : loaded->heads()) heads.push_back(h.hex());
  EXPECT_EQ(heads, (std::vector<std::string>{"PINNED_HEAD_1", "PINNED_HEAD_2"}));
  EXPECT_EQ(json::dump(loaded->to_json()), R"(PINNED_JSON)");
  EXPECT_EQ(loaded->versions().size(), 3u);
  // The same edits today save to the same bytes.
  Document rebuilt = build_pinned();
  EXPECT_EQ(rebuilt.save(), pinned);
}

}  // namespace
}  // namespace pelm::crdt
