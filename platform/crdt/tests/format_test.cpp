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

// Version 2 files (characters one op each) still load; version 3 (runs of characters as one
// record) is what save writes.
TEST(FormatKnownAnswer, SavedDocumentLoadsWithItsHeadsAndValue) {
  for (const std::string name : {"pinned-v2.bin", "pinned-v3.bin"}) {
    SCOPED_TRACE(name);
    Bytes pinned = read_fixture(name);
    ASSERT_FALSE(pinned.empty()) << "fixture missing";
    auto loaded = Document::load(pinned);
    ASSERT_TRUE(loaded) << loaded.error().display();
    std::vector<std::string> heads;
    for (const auto& h : loaded->heads()) heads.push_back(h.hex());
    EXPECT_EQ(heads, (std::vector<std::string>{"67f3821fd2240246dc1388b49808d63b6004b442a4fec41d08b4e4c136e12f18",
                                                      "9b121685fd53840ada569f9e1250306b03382895e4851291da43b71d747168f0"}));
    EXPECT_EQ(json::dump(loaded->to_json()), R"({"count":7,"flag":false,"list":[-7,2.5],"text":"héllo, wörld"})");
    EXPECT_EQ(loaded->versions().size(), 3u);
    auto text = loaded->get_object(kRoot, "text");
    ASSERT_TRUE(text);
    auto marks = loaded->marks(*text);
    ASSERT_TRUE(marks);
    ASSERT_EQ(marks->size(), 1u);
    EXPECT_EQ((*marks)[0], (MarkSpan{0, 7, "bold", Scalar(true)}));
    // Saved again, in the current version.
    EXPECT_EQ(loaded->save(), read_fixture("pinned-v3.bin"));
  }
  // The same edits today save to the same bytes.
  Document rebuilt = build_pinned();
  EXPECT_EQ(rebuilt.save(), read_fixture("pinned-v3.bin"));
}

}  // namespace
}  // namespace pelm::crdt
