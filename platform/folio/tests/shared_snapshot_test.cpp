#include "pelm/folio/shared_snapshot.hpp"

#include <gtest/gtest.h>

#include "pelm/folio/markdown.hpp"

namespace pelm::folio {
namespace {

using crdt::Document;

std::vector<std::string> texts(const Document& doc) {
  auto h = model::open(doc);
  EXPECT_TRUE(h);
  auto snap = model::shared_snapshot(doc, *h);
  EXPECT_TRUE(snap) << snap.error().display();
  std::vector<std::string> out;
  if (snap)
    for (const auto& b : (*snap)->blocks) out.push_back(b.text);
  return out;
}

Document from(std::string_view markdown, std::string actor = "alice") {
  auto doc = markdown::document_from(markdown, std::move(actor));
  EXPECT_TRUE(doc) << doc.error().display();
  return std::move(*doc);
}

// Appends a paragraph; leaves the transaction open.
void append(Document& doc, std::string_view text) {
  auto h = *model::open(doc);
  auto ids = *model::seeded_id_gen(doc, h);
  DocMut mut(doc, h, ids);
  auto order = *model::blocks_in_order(doc, h);
  auto id = mut.insert_block(
      order.empty() ? std::nullopt : std::optional<std::string_view>(order.back()), "paragraph");
  ASSERT_TRUE(id);
  ASSERT_TRUE(mut.splice_text(*id, 0, 0, text));
}

// Every way a document comes to a new state is seen at once by the next reader, and a state
// left behind is never served for the one reached.
TEST(SharedSnapshot, FollowsEveryChangeOfState) {
  Document doc = from("one\n");
  EXPECT_EQ(texts(doc), std::vector<std::string>{"one"});

  append(doc, "two");  // uncommitted operations are part of what is read
  EXPECT_EQ(texts(doc), (std::vector<std::string>{"one", "two"}));
  doc.rollback();
  EXPECT_EQ(texts(doc), std::vector<std::string>{"one"});

  append(doc, "three");
  history::commit_stamped(doc);
  EXPECT_EQ(texts(doc), (std::vector<std::string>{"one", "three"}));

  Document other = Document::load(doc.save(), "bob").value();
  append(other, "four");
  history::commit_stamped(other);
  ASSERT_TRUE(doc.merge(other));
  EXPECT_EQ(texts(doc), (std::vector<std::string>{"one", "three", "four"}));
  EXPECT_EQ(texts(other), (std::vector<std::string>{"one", "three", "four"}));

  doc = from("replaced\n");  // same object, another document
  EXPECT_EQ(texts(doc), std::vector<std::string>{"replaced"});
}

// Documents that share a state share one snapshot; different documents never see each
// other's, however many states are read in between.
TEST(SharedSnapshot, SharedOnlyBetweenEqualStates) {
  Document a = from("alpha\n", "alice");
  Document same = Document::load(a.save(), "carol").value();
  auto h = *model::open(a);
  auto first = model::shared_snapshot(a, h);
  auto second = model::shared_snapshot(same, *model::open(same));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->get(), second->get());

  std::vector<Document> others;
  for (int i = 0; i < 6; ++i) others.push_back(from("other " + std::to_string(i) + "\n"));
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 6; ++i)
      EXPECT_EQ(texts(others[i]), std::vector<std::string>{"other " + std::to_string(i)});
    EXPECT_EQ(texts(a), std::vector<std::string>{"alpha"});
  }
  // A snapshot handed out stays whole after the document moves on.
  append(a, "beta");
  history::commit_stamped(a);
  EXPECT_EQ((*first)->blocks.size(), 1u);
  EXPECT_EQ(texts(a), (std::vector<std::string>{"alpha", "beta"}));
}

}  // namespace
}  // namespace pelm::folio
