#include "pelm/textdiff/textdiff.hpp"

#include <gtest/gtest.h>
#include <rapidcheck.h>
#include <rapidcheck/gtest.h>

#include "pelm/base/text.hpp"

namespace pelm::textdiff {
namespace {

std::string apply_all(std::string text, const std::vector<Splice>& splices) {
  for (const auto& s : splices) {
    auto from = text::byte_offset(text, s.at);
    EXPECT_TRUE(from.has_value()) << "splice at " << s.at << " past the end of \"" << text << "\"";
    if (!from) return text;
    auto to = text::byte_offset(text, s.at + s.deleted);
    EXPECT_TRUE(to.has_value()) << "splice deletes past the end of \"" << text << "\"";
    if (!to) return text;
    text = text.substr(0, *from) + s.inserted + text.substr(*to);
  }
  return text;
}

// Characters deleted plus characters inserted.
std::size_t cost(const std::vector<Splice>& splices) {
  std::size_t total = 0;
  for (const auto& s : splices) total += s.deleted + text::char_count(s.inserted);
  return total;
}

// The length of a shortest insert/delete script, by the textbook quadratic table.
std::size_t shortest_cost(std::string_view before, std::string_view after) {
  auto a = *text::decode_utf8(before), b = *text::decode_utf8(after);
  std::vector<std::vector<std::size_t>> lcs(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = a.size(); i-- > 0;)
    for (std::size_t j = b.size(); j-- > 0;)
      lcs[i][j] = a[i] == b[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
  return a.size() + b.size() - 2 * lcs[0][0];
}

TEST(Diff, SplicesInCharactersAndNeverInsideAUtf8Sequence) {
  struct Case {
    const char* name;
    std::string before, after;
    std::vector<Splice> expected;
  };
  const Case cases[] = {
      {"equal", "same text", "same text", {}},
      {"both empty", "", "", {}},
      {"from empty", "", "new", {{0, 0, "new"}}},
      {"to empty", "old", "", {{0, 3, ""}}},
      {"word in the middle", "the quick fox", "the slow fox", {{4, 5, "slow"}}},
      // "quick" and "slow" share no character, but "the " and " fox" are kept whole.
      {"insert after a multi-byte character", "é😀b", "é😀xb", {{2, 0, "x"}}},
      // "é" (C3 A9) and "è" (C3 A8) share their first byte: the splice takes the whole
      // character, at character 1 (byte 1).
      {"differing in the last byte", "aé😀b", "aè😀b", {{1, 1, "è"}}},
      // "é" (C3 A9) and "©" (C2 A9) share their last byte: the trailing match stops at
      // the character boundary.
      {"differing in the first byte", "x\xC3\xA9", "x\xC2\xA9", {{1, 1, "©"}}},
      {"two separate edits", "one two three four", "one 2 three 4", {{4, 3, "2"}, {12, 4, "4"}}},
      // Later positions count in the text as the earlier splices left it.
      {"positions after an earlier splice", "ab_cd", "aXXb_cYd", {{1, 0, "XX"}, {6, 0, "Y"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = diff(c.before, c.after);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(*got, c.expected);
    EXPECT_EQ(apply_all(c.before, *got), c.after);
  }
}

TEST(Diff, RefusesInvalidUtf8) {
  for (auto [before, after] :
       {std::pair<std::string, std::string>{"ok", "bad \xC3"}, {"\xED\xA0\x80", "ok"}}) {
    auto got = diff(before, after);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "the text is not valid UTF-8");
  }
}

TEST(Diff, SearchBudgetReplacesTheMiddleWholeAndKeepsTheEnds) {
  const std::string before = "start:abcdefghij:end", after = "start:ajbicxdhegf:end";
  auto minimal = shortest_diff(before, after);
  ASSERT_TRUE(minimal);
  EXPECT_EQ(cost(*minimal), shortest_cost(before, after));
  EXPECT_GT(minimal->size(), 1u);

  auto capped = diff(before, after, /*budget=*/3);
  ASSERT_TRUE(capped);
  ASSERT_EQ(capped->size(), 1u);
  EXPECT_EQ(capped->front(), (Splice{7, 9, "jbicxdhegf"}));
  EXPECT_EQ(apply_all(before, *capped), after);
}

TEST(Diff, UnrelatedLongTextsStayWithinTheBudget) {
  std::string before, after;
  std::uint32_t seed = 7;
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  for (int i = 0; i < 10'000; ++i) {
    before += static_cast<char>('a' + next() % 26);
    after += static_cast<char>('a' + next() % 26);
  }
  auto got = diff(before, after);
  ASSERT_TRUE(got);
  EXPECT_EQ(apply_all(before, *got), after);
}

// Strings over a small alphabet (so that they share much) with multi-byte characters.
rc::Gen<std::string> gen_text() {
  return rc::gen::map(rc::gen::container<std::vector<std::string>>(rc::gen::element<std::string>(
                          "a", "b", "c", " ", "\xC3\xA9", "\xC3\xA8", "\xF0\x9F\x98\x80")),
                      [](const std::vector<std::string>& pieces) {
                        std::string out;
                        for (const auto& p : pieces) out += p;
                        return out;
                      });
}

// Nothing before the common leading characters or after the common trailing ones is
// touched: the first splice starts at or after the prefix, the last ends at or before the
// suffix (counted in the final text).
void check_common_ends_kept(const std::string& before, const std::string& after,
                            const std::vector<Splice>& splices) {
  if (splices.empty()) return;
  auto a = *text::decode_utf8(before), b = *text::decode_utf8(after);
  std::size_t prefix = 0;
  while (prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
  std::size_t suffix = 0;
  while (suffix < a.size() - prefix && suffix < b.size() - prefix &&
         a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix])
    ++suffix;
  RC_ASSERT(splices.front().at >= prefix);
  const Splice& last = splices.back();
  RC_ASSERT(last.at + text::char_count(last.inserted) <= b.size() - suffix);
}

RC_GTEST_PROP(DiffProperty, ShortestScriptThatKeepsTheCommonEnds, ()) {
  const std::string before = *gen_text();
  const std::string after = *gen_text();
  auto got = shortest_diff(before, after);
  RC_ASSERT(got.has_value());
  RC_ASSERT(apply_all(before, *got) == after);
  RC_ASSERT(cost(*got) == shortest_cost(before, after));
  check_common_ends_kept(before, after, *got);
}

// The folded script: still exact, still keeps the ends, and every unchanged stretch left
// between two splices is longer than the splice on one side of it.
RC_GTEST_PROP(DiffProperty, FoldsOnlyStretchesNoLongerThanTheEditsAroundThem, ()) {
  const std::string before = *gen_text();
  const std::string after = *gen_text();
  auto got = diff(before, after);
  RC_ASSERT(got.has_value());
  RC_ASSERT(apply_all(before, *got) == after);
  check_common_ends_kept(before, after, *got);
  for (std::size_t i = 0; i + 1 < got->size(); ++i) {
    const Splice& left = (*got)[i];
    const Splice& right = (*got)[i + 1];
    const std::size_t stretch = right.at - (left.at + text::char_count(left.inserted));
    RC_ASSERT(stretch > std::max(left.deleted, text::char_count(left.inserted)) ||
              stretch > std::max(right.deleted, text::char_count(right.inserted)));
  }
}

TEST(Diff, AReplacedWordIsOneSplice) {
  // "noon" and "rendezvous" share "n" and "o": the shortest script keeps them, the folded
  // one replaces the word whole.
  const std::string before = "meet at noon, bring maps", after = "meet at rendezvous, bring maps";
  auto shortest = shortest_diff(before, after);
  ASSERT_TRUE(shortest);
  EXPECT_GT(shortest->size(), 1u);
  auto folded = diff(before, after);
  ASSERT_TRUE(folded);
  EXPECT_EQ(*folded, (std::vector<Splice>{{8, 4, "rendezvous"}}));
}

TEST(SpliceTextDiffed, KeepsAConcurrentEditInTheUnchangedMiddle) {
  crdt::Document base("base");
  auto text = base.put_object(crdt::kRoot, "body", crdt::ObjType::Text);
  ASSERT_TRUE(text);
  ASSERT_TRUE(base.splice_text(*text, 0, 0, "hello brave new world"));
  base.commit();

  crdt::Document mine = base.fork();
  crdt::Document theirs = base.fork();
  // Theirs: an insertion and a deletion inside "brave new".
  ASSERT_TRUE(theirs.splice_text(*text, 9, 0, "X"));  // "braXve"
  ASSERT_TRUE(theirs.splice_text(*text, 13, 1, ""));  // "new" -> "ew"
  theirs.commit();
  // Mine: both ends of the message change, the middle does not.
  auto splices = splice_text_diffed(mine, *text, "howdy brave new planet");
  ASSERT_TRUE(splices) << splices.error().display();
  mine.commit();

  ASSERT_TRUE(mine.merge(theirs));
  ASSERT_TRUE(theirs.merge(mine));
  EXPECT_EQ(*mine.text(*text), "howdy braXve ew planet");
  EXPECT_EQ(*theirs.text(*text), *mine.text(*text));
}

TEST(SpliceTextDiffed, EqualTextOrBadTargetChangesNothing) {
  crdt::Document doc("me");
  auto text = doc.put_object(crdt::kRoot, "body", crdt::ObjType::Text);
  auto list = doc.put_object(crdt::kRoot, "list", crdt::ObjType::List);
  ASSERT_TRUE(text && list);
  ASSERT_TRUE(doc.splice_text(*text, 0, 0, "unchanged"));
  doc.commit();

  auto same = splice_text_diffed(doc, *text, "unchanged");
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->empty());
  EXPECT_EQ(doc.pending_ops(), 0u);

  auto not_text = splice_text_diffed(doc, *list, "x");
  ASSERT_FALSE(not_text);
  EXPECT_EQ(not_text.error().message(), "the object " + list->to_string() + " is not a text");
  auto bad = splice_text_diffed(doc, *text, "bad \xFF");
  ASSERT_FALSE(bad);
  EXPECT_EQ(doc.pending_ops(), 0u);
  EXPECT_EQ(*doc.text(*text), "unchanged");
}

}  // namespace
}  // namespace pelm::textdiff
