/*
 * Exercises `apply`, which checks a WordProcessorAction against a folio document and writes it
 * through the model without committing, and `applier`, which decodes an encoded JSON payload and
 * then does the same. Fixture builds the document from Markdown and keeps its model handle and a
 * blob store for image bytes. It reads results back by materializing a fresh snapshot on each
 * call, and its set-up edits go through DocMut and are committed with a stamp. The tests pin the
 * limits that refusals keep and the shape that tables, images, pastes, tables of contents, links,
 * tracked changes and comments take after an edit. They also check that edits from two replicas
 * merge.
 */
#include "pelm/word_processor/edits.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "pelm/folio/markdown.hpp"
#include "pelm/folio/model.hpp"

namespace pelm::word_processor {
namespace {

using folio::Block;
using folio::DocMut;
using folio::Handle;
using folio::IdGen;
using folio::Snapshot;

// A word-processor document built from Markdown, with helpers to look at it.
struct Fixture {
  // The CRDT document under test; h is the folio handle opened on it in the constructor and reused
  // by every helper.
  crdt::Document doc;
  Handle h;
  // Blob store in a fixed directory under the system temp path, shared by every fixture and run;
  // passed to apply for actions that store bytes, such as InsertImage.
  folio::blobstore::Store store{std::filesystem::temp_directory_path() / "wp-edits-test-blobs"};

  // The actor names the replica that makes the import's changes; the merge test gives two replicas
  // different actors.
  explicit Fixture(std::string_view markdown, std::string actor = "alice") {
    auto d = folio::markdown::document_from(markdown, std::move(actor));
    EXPECT_TRUE(d) << d.error().display();
    doc = std::move(*d);
    auto opened = folio::model::open(doc);
    EXPECT_TRUE(opened);
    h = *opened;
  }
  // A refusal comes back as an error; the store lets image actions keep their bytes.
  Result<void> run(const WordProcessorAction& a) { return apply(doc, a, &store); }
  // The ASSERT returns from ok only, but still fails the test with the action's name and error.
  void ok(const WordProcessorAction& a) {
    auto r = run(a);
    ASSERT_TRUE(r) << name(a) << ": " << r.error().display();
  }
  // Materializes afresh on each call, so reads include the uncommitted edits that apply leaves
  // pending.
  Snapshot snap() {
    auto s = folio::model::materialize(doc, h);
    EXPECT_TRUE(s);
    return *s;
  }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& b : snap().blocks) out.push_back(b.id);
    return out;
  }
  // at() throws when i is out of range, so a wrong index fails loudly.
  std::string id(std::size_t i) { return ids().at(i); }
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (const auto& b : snap().blocks) out.push_back(b.text);
    return out;
  }
  Block block(std::size_t i) { return snap().blocks.at(i); }
  // Edits made directly through the model (set-up of records the actions work on).
  template <class F>
  void direct(F&& f) {
    auto ids = folio::model::seeded_id_gen(doc, h);
    ASSERT_TRUE(ids);
    DocMut mut(doc, h, *ids);
    f(mut);
    folio::history::commit_stamped(doc);
  }
  // Adds a paragraph to the header region and fills it with text, returning the new block's id;
  // header blocks are kept apart from body blocks.
  std::string header_block(std::string_view text) {
    std::string id;
    direct([&](DocMut& m) {
      id = *m.insert_block_in(h.header, std::nullopt, "paragraph");
      ASSERT_TRUE(m.splice_text_in(h.header, id, 0, 0, text));
    });
    return id;
  }
};

// nullopt for a missing key, so tests compare presence and value in one EXPECT.
std::optional<folio::AttrValue> attr(const Block& b, const std::string& key) {
  auto it = b.attrs.find(key);
  if (it == b.attrs.end()) return std::nullopt;
  return it->second;
}

// The cells of the body as "row,col:text" in document order.
std::vector<std::string> grid(Fixture& f) {
  // row and col are read as 64-bit integers; std::get throws if either is stored as another type.
  std::vector<std::string> out;
  for (const auto& b : f.snap().blocks) {
    if (b.kind != "cell") continue;
    out.push_back(std::to_string(std::get<std::int64_t>(*attr(b, "row"))) + "," +
                  std::to_string(std::get<std::int64_t>(*attr(b, "col"))) + ":" + b.text);
  }
  return out;
}

// Blocks 0 to 4 are Title, "alpha beta" (ten characters), gamma, Part and delta; tests name them
// by index.
constexpr std::string_view kDoc =
    "# Title\n\nalpha beta\n\ngamma\n\n## Part\n\ndelta\n";  // heading, 2 paragraphs, heading, para

TEST(Apply, NotAFolioDocument) {
  // A document without the folio model gets the unavailable message, distinct from the refused
  // one.
  crdt::Document doc("x");
  auto r = apply(doc, action::RemoveBlocks{{"b"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kUnavailableMessage);
}

// Every check that refuses leaves the document untouched and gives the one message.
TEST(Apply, ChecksRefuseWithoutWriting) {
  Fixture f(kDoc);
  // fancy exists, so DeleteStyle{"fancy", {alpha}} is refused only because alpha does not use it,
  // and the SetStyleProperty refusals rest on their values alone.
  f.direct([&](DocMut& m) {
    ASSERT_TRUE(m.set_style("fancy", {{"bold", true}}));
    auto c = m.insert_comment("Ann", "");
    ASSERT_TRUE(c);
  });
  auto title = f.id(0), alpha = f.id(1), gamma = f.id(2), part = f.id(3);
  std::string header = f.header_block("head");
  using namespace action;
  // One character past kTextLimit; a text of exactly kTextLimit is accepted in another test.
  std::string big(kTextLimit + 1, 'x');
  double nan = std::numeric_limits<double>::quiet_NaN();
  // alpha has 10 characters, so offset 11 or a range ending at 11 is past its end. Several entries
  // sit one step past a limit whose edge passes in other tests: 101 table rows, margins below 4,
  // tab_stops of 4097 characters, a first-line indent below -10000, a TOC page of 100001 and a
  // width of 0. The list ends with texts that are not UTF-8.
  std::vector<WordProcessorAction> refused = {
      SpliceText{Region::Body, alpha, 10, 1, ""},  // del one past the end
      SpliceText{Region::Body, alpha, 11, 0, ""},
      SpliceText{Region::Body, "nope", 0, 0, ""},
      SpliceText{Region::Header, alpha, 0, 0, "x"},  // a body block named in the header
      SpliceText{Region::Body, header, 0, 0, "x"},   // and the other way round
      SpliceText{Region::Body, alpha, 0, 0, big},
      ReplaceSelection{Region::Body, gamma, 0, alpha, 1, ""},  // ends out of order
      ReplaceSelection{Region::Body, alpha, 3, alpha, 2, ""},
      ReplaceSelection{Region::Body, alpha, 0, gamma, 6, ""},
      SetMark{Region::Body, {}, "bold", MarkValue(true), {}},
      SetMark{Region::Body, {{alpha, 2, 2}}, "bold", MarkValue(true), {}},
      SetMark{Region::Body, {{alpha, 0, 11}}, "bold", MarkValue(true), {}},
      SetMark{Region::Body, {{alpha, 0, 1}}, "bo ld", MarkValue(true), {}},
      SetMark{Region::Body, {{alpha, 0, 1}}, "bold", MarkValue(true), {""}},
      SetMark{Region::Body, {{alpha, 0, 1}}, "link", MarkValue(std::string("http://a.b")), {}},
      SetMark{Region::Body, {{alpha, 0, 1}}, "link", MarkValue(true), {}},
      SetParagraphStyle{Region::Body, {alpha, alpha}, "heading", 1, {}},
      SetParagraphStyle{Region::Body, {}, "heading", 1, {}},
      SetParagraphStyle{Region::Body, {alpha}, "heading", 10, {}},
      ApplyNamedStyle{Region::Body, {alpha}, "", {}, {}, {}},
      ApplyNamedStyle{Region::Body, {alpha}, std::string(129, 's'), {}, {}, {}},
      ApplyNamedStyle{Region::Body, {alpha}, "s", "bad kind", {}, {}},
      SetBlockAttr{Region::Body, {alpha}, "color", AttrValue(std::string("red"))},
      SetBlockAttr{Region::Body, {alpha}, "align", AttrValue(std::string("middle"))},
      SetBlockAttr{Region::Body, {alpha}, "indent", AttrValue(nan)},
      SetBlockAttr{Region::Body, {alpha}, "indent", AttrValue(std::int64_t{3})},
      SetBlockAttr{Region::Body, {alpha}, "first_line_indent", AttrValue(-10000.5)},
      SetBlockAttr{Region::Body, {alpha}, "width", AttrValue(std::int64_t{0})},
      SetBlockAttr{Region::Body, {alpha}, "tab_stops", AttrValue(std::string(4097, 't'))},
      SetPageMargins{3.99, 10, 10, 10},
      SetPageMargins{10, 10, 10, std::numeric_limits<double>::infinity()},
      SetStyleProperty{"fancy", "size", AttrValue(5.9)},
      SetStyleProperty{"fancy", "color", AttrValue(std::string("#fff"))},
      SetStyleProperty{"fancy", "weight", AttrValue(true)},
      DeleteStyle{"body", {}},
      DeleteStyle{"missing", {}},
      DeleteStyle{"fancy", {alpha}},  // alpha does not use the style
      SetImageSize{alpha, 100, 100},  // not an image
      InsertTable{alpha, 101, 2},
      InsertTable{alpha, 2, 0},
      InsertTable{"nope", 1, 1},
      EditTable{"", table_edit::Delete{}},
      EditTable{"no-such-table", table_edit::Delete{}},
      InsertImage{alpha, 0, {}, {}, {}},
      InsertImage{alpha, 11, {1}, {}, {}},
      InsertImage{alpha, 0, {1}, 0, {}},
      InsertPageBreak{Region::Body, alpha, 11},
      SplitBlock{Region::Body, alpha, 1, "heading", {}},
      InsertField{Region::Body, alpha, 0, "date"},
      GenerateToc{{}},
      GenerateToc{{{title, 1, "Title", {}}, {title, 1, "Title", {}}}},
      GenerateToc{{{alpha, 1, "alpha", {}}}},
      GenerateToc{{{title, 10, "Title", {}}}},
      GenerateToc{{{title, 1, "Title", 100'001}}},
      PasteFragment{
          Region::Body, gamma, 0, alpha, 0, {ClipBlock{"paragraph", "x", {}, {}, {}, {}}}, false},
      PasteFragment{Region::Body, alpha, 0, alpha, 0, {}, false},
      PasteFragment{
          Region::Body, alpha, 0, alpha, 0, {ClipBlock{"bad kind", "x", {}, {}, {}, {}}}, false},
      PasteFragment{Region::Body,
                    alpha,
                    0,
                    alpha,
                    0,
                    {ClipBlock{"paragraph", "x", {MarkSpan{0, 2, "bold", true}}, {}, {}, {}}},
                    false},
      // A pasted link obeys the hyperlink rule like any other "link" mark.
      PasteFragment{Region::Body,
                    alpha,
                    0,
                    alpha,
                    0,
                    {ClipBlock{"paragraph",
                               "x",
                               {MarkSpan{0, 1, "link", std::string("javascript:alert(1)")}},
                               {},
                               {},
                               {}}},
                    false},
      PasteFragment{Region::Body,
                    alpha,
                    0,
                    alpha,
                    0,
                    {ClipBlock{"paragraph", "x", {MarkSpan{0, 1, "link", true}}, {}, {}, {}}},
                    false},
      InsertParagraph{"nope", "x"},
      InsertParagraph{alpha, big},
      RemoveBlocks{{}},
      RemoveBlocks{{alpha, "nope"}},
      RemoveBlocks{{header}},
      ReplaceBody{big},
      AcceptChanges{"nope"},
      RejectChanges{"nope"},
      ResolveComment{""},
      ResolveComment{"nope"},
      AddComment{alpha, 2, 2, "Ann", "", ""},
      AddComment{alpha, 0, 11, "Ann", "", ""},
      AddComment{alpha, 0, 1, "   ", "", ""},
      AddComment{alpha, 0, 1, std::string(257, 'a'), "", ""},
      AddComment{alpha, 0, 1, "Ann", std::string(129, 'd'), ""},
      ReplyToComment{"nope", "Bob", "", "x"},
      // Texts that are not UTF-8 are refused before anything counts their characters.
      SpliceText{Region::Body, alpha, 0, 0, "\xff"},
      AddComment{alpha, 0, 1, "A\xc3", "", ""},
      SetMark{Region::Body, {{alpha, 0, 1}}, "author", MarkValue(std::string("\xfe")), {}},
      SetBlockAttr{Region::Body, {alpha}, "style", AttrValue(std::string("\xff"))},
  };
  // Comparing the saved bytes before and after shows no refusal changed the document.
  auto before = f.doc.save();
  for (const auto& a : refused) {
    auto r = f.run(a);
    // The action's JSON is cut to 200 characters to keep failure output short.
    ASSERT_FALSE(r) << json::dump(to_json(a)).substr(0, 200);
    EXPECT_EQ(r.error().message(), kRefusedMessage);
    // Each refusal must leave no pending operations, so every check runs before any write.
    EXPECT_EQ(f.doc.pending_ops(), 0u) << json::dump(to_json(a)).substr(0, 200);
  }
  EXPECT_EQ(f.doc.save(), before);
  (void)part;
}

TEST(Apply, SpliceTextAtTheBoundsAndInTheHeader) {
  Fixture f(kDoc);
  auto alpha = f.id(1);
  f.ok(action::SpliceText{Region::Body, alpha, 10, 0, "!"});  // at == length appends
  // Offsets and lengths count characters: deleting 5 from 0 removes "alpha", and the
  // five-character replacement with a non-ASCII letter takes its place.
  f.ok(action::SpliceText{Region::Body, alpha, 0, 5, "ALPHÄ"});
  EXPECT_EQ(f.texts()[1], "ALPHÄ beta!");
  auto header = f.header_block("page head");
  // At offset 4 of "page head", deleting 5 removes " head" and "top" follows "page".
  f.ok(action::SpliceText{Region::Header, header, 4, 5, "top"});
  auto blocks = folio::model::materialize_region(f.doc, f.h, f.h.header);
  ASSERT_TRUE(blocks);
  EXPECT_EQ(blocks->at(0).text, "pagetop");
}

TEST(Apply, ReplaceSelectionAcrossBlocksJoinsTheEnds) {
  Fixture f("one\n\ntwo\n\nthree\n\nfour\n");
  auto ids = f.ids();
  // From offset 1 of "one" to offset 3 of "three": the kept ends "o" and "ee" join around "X", and
  // the middle block "two" is removed, leaving two blocks.
  f.ok(action::ReplaceSelection{Region::Body, ids[0], 1, ids[2], 3, "X"});
  EXPECT_EQ(f.texts(), (std::vector<std::string>{"oXee", "four"}));
  // An empty text deletes; the same block keeps its ends.
  f.ok(action::ReplaceSelection{Region::Body, ids[0], 1, ids[0], 2, ""});
  EXPECT_EQ(f.texts()[0], "oee");
}

TEST(Apply, SetMarkSetsClearsAndRemoves) {
  Fixture f("plain text here\n");
  auto b = f.id(0);
  f.ok(action::SetMark{Region::Body, {{b, 0, 5}}, "italic", MarkValue(true), {}});
  // Sets the link on two spans given out of order and clears italic in the same call; the marks
  // come back ordered by position.
  f.ok(action::SetMark{Region::Body,
                       {{b, 6, 10}, {b, 0, 5}},
                       "link",
                       MarkValue(std::string("https://example.com")),
                       {"italic"}});
  auto marks = f.block(0).marks;
  ASSERT_EQ(marks.size(), 2u);
  EXPECT_EQ(marks[0], (MarkSpan{0, 5, "link", std::string("https://example.com")}));
  EXPECT_EQ(marks[1], (MarkSpan{6, 10, "link", std::string("https://example.com")}));
  // A null value removes the mark over the span.
  f.ok(action::SetMark{Region::Body, {{b, 0, 15}}, "link", std::nullopt, {}});
  EXPECT_TRUE(f.block(0).marks.empty());
}

TEST(Apply, ParagraphAndNamedStyles) {
  Fixture f(kDoc);
  auto alpha = f.id(1), gamma = f.id(2);
  // Both blocks, given in reverse order, become unindented ordered list items.
  f.ok(action::SetParagraphStyle{Region::Body, {gamma, alpha}, "list_item", 0, true});
  for (auto i : {1, 2}) {
    auto b = f.block(i);
    EXPECT_EQ(b.kind, "list_item");
    EXPECT_EQ(attr(b, "level"), folio::AttrValue(std::int64_t{0}));
    EXPECT_EQ(attr(b, "ordered"), folio::AttrValue(true));
  }
  // A level without a kind writes only the style.
  f.ok(action::ApplyNamedStyle{Region::Body, {gamma}, "quote", std::nullopt, 3, false});
  auto g = f.block(2);
  EXPECT_EQ(g.kind, "list_item");
  EXPECT_EQ(attr(g, "level"), folio::AttrValue(std::int64_t{0}));
  EXPECT_EQ(attr(g, "style"), folio::AttrValue(std::string("quote")));
  // With a kind, the level is written too.
  f.ok(action::ApplyNamedStyle{Region::Body, {gamma}, "h", "heading", 2, std::nullopt});
  EXPECT_EQ(f.block(2).kind, "heading");
  EXPECT_EQ(attr(f.block(2), "level"), folio::AttrValue(std::int64_t{2}));
}

TEST(Apply, BlockAttributesAtTheirBounds) {
  Fixture f(kDoc);
  auto alpha = f.id(1);
  // Edge values that pass: tab_stops of 4096 and first_line_indent of -10000 here, against 4097
  // and -10000.5 refused in ChecksRefuseWithoutWriting; indent must be a double, since an int64 3
  // is refused there.
  std::vector<std::pair<std::string, AttrValue>> accepted = {
      {"align", std::string("justify")},
      {"page_break_before", true},
      {"indent", 10000.0},
      {"line_spacing", 0.0},
      {"first_line_indent", -10000.0},
      {"tab_stops", std::string(4096, 't')},
      {"width", std::int64_t{100000}},
      {"height", std::int64_t{1}},
      {"flip_h", false},
      {"style", std::string("")},
  };
  for (const auto& [key, value] : accepted) {
    f.ok(action::SetBlockAttr{Region::Body, {alpha}, key, value});
    EXPECT_EQ(attr(f.block(1), key), value) << key;
  }
}

TEST(Apply, PageMarginsAreShortDecimalText) {
  Fixture f(kDoc);
  // Margins go into document meta as decimal text: whole numbers without a fraction, 10.25 as
  // written, and an inexact sum in a form with no exponent that parses back to the same double.
  f.ok(action::SetPageMargins{4, 10.25, 72, 0.1 + 9.9 + 0.3});
  std::map<std::string, std::string> meta;
  for (const auto& [k, v] : f.snap().meta) meta[k] = v;
  EXPECT_EQ(meta["page_margin_top"], "4");
  EXPECT_EQ(meta["page_margin_right"], "10.25");
  EXPECT_EQ(meta["page_margin_bottom"], "72");
  EXPECT_EQ(std::stod(meta["page_margin_left"]), 0.1 + 9.9 + 0.3);
  EXPECT_EQ(meta["page_margin_left"].find('e'), std::string::npos);
}

TEST(Apply, StylePropertiesAndDeletion) {
  Fixture f(kDoc);
  auto alpha = f.id(1), gamma = f.id(2);
  f.ok(action::SetStyleProperty{"fancy", "bold", true});
  f.ok(action::SetBlockAttr{Region::Body, {alpha, gamma}, "style", std::string("fancy")});
  f.ok(action::DeleteStyle{"fancy", {gamma, alpha}});
  auto s = f.snap();
  for (const auto& st : s.styles) EXPECT_NE(st.name, "fancy");
  EXPECT_EQ(attr(s.blocks[1], "style"), folio::AttrValue(std::string("")));
  EXPECT_EQ(attr(s.blocks[2], "style"), folio::AttrValue(std::string("")));
  // A deleted style takes no more properties.
  auto r = f.run(action::SetStyleProperty{"fancy", "bold", false});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kRefusedMessage);
}

TEST(Apply, ImagesAreInsertedAndAdjusted) {
  Fixture f("abcd\n");
  auto b = f.id(0);
  f.ok(action::InsertImage{b, 2, {1, 2, 3}, 15, std::nullopt});  // width 15 is fine here
  // Splits "abcd" at offset 2 and puts the image block between the halves; the blob attribute is
  // the hash of the three bytes and no height is written.
  auto s = f.snap();
  ASSERT_EQ(s.blocks.size(), 3u);
  EXPECT_EQ(s.blocks[0].text, "ab");
  EXPECT_EQ(s.blocks[1].kind, "image");
  EXPECT_EQ(attr(s.blocks[1], "blob"),
            folio::AttrValue(folio::blobstore::hash_bytes(std::string_view("\x01\x02\x03", 3))));
  EXPECT_EQ(attr(s.blocks[1], "width"), folio::AttrValue(std::int64_t{15}));
  EXPECT_EQ(attr(s.blocks[1], "height"), std::nullopt);
  EXPECT_EQ(s.blocks[2].kind, "paragraph");
  EXPECT_EQ(s.blocks[2].text, "cd");
  auto image = s.blocks[1].id;

  // SetImageSize refuses the width of 15 that InsertImage accepted; 16 passes, with a height of
  // 100000.
  auto size15 = f.run(action::SetImageSize{image, 15, 100});
  ASSERT_FALSE(size15);
  EXPECT_EQ(size15.error().message(), kRefusedMessage);
  f.ok(action::SetImageSize{image, 16, 100000});
  // A 9500 crop on one side with 0 opposite passes, while 4751 left plus 4750 right is refused.
  f.ok(action::SetImageCrop{image, 9500, 0, 0, 9500});
  EXPECT_FALSE(f.run(action::SetImageCrop{image, 4751, 0, 4750, 0}));
  // Offsets of -100000 and 100000 and page 10000 pass; page 10001 is refused.
  f.ok(action::SetImagePlacement{image, "page", "both", -100000, 100000, 10000});
  EXPECT_FALSE(f.run(action::SetImagePlacement{image, "page", "both", 0, 0, 10001}));
  auto img = f.block(1);
  EXPECT_EQ(attr(img, "width"), folio::AttrValue(std::int64_t{16}));
  EXPECT_EQ(attr(img, "crop_left"), folio::AttrValue(std::int64_t{9500}));
  EXPECT_EQ(attr(img, "crop_bottom"), folio::AttrValue(std::int64_t{9500}));
  EXPECT_EQ(attr(img, "anchor"), folio::AttrValue(std::string("page")));
  EXPECT_EQ(attr(img, "offset_x"), folio::AttrValue(std::int64_t{-100000}));
  EXPECT_EQ(attr(img, "page"), folio::AttrValue(std::int64_t{10000}));

  // An image at the very end still gets its following (empty) paragraph.
  f.ok(action::InsertImage{f.id(2), 2, {9}, {}, {}});
  // Inserting at offset 2 of "cd", its end, leaves "cd" whole and adds the image and an empty
  // paragraph after it.
  EXPECT_EQ(f.texts(), (std::vector<std::string>{"ab", "", "cd", "", ""}));
}

TEST(Apply, InsertTableMakesARowMajorGrid) {
  Fixture f("before\n\nafter\n");
  // Two rows by three columns after "before": cells are numbered row by row and sit between the
  // neighbouring paragraphs.
  f.ok(action::InsertTable{f.id(0), 2, 3});
  EXPECT_EQ(grid(f), (std::vector<std::string>{"0,0:", "0,1:", "0,2:", "1,0:", "1,1:", "1,2:"}));
  auto s = f.snap();
  EXPECT_EQ(s.blocks.front().text, "before");
  EXPECT_EQ(s.blocks.back().text, "after");
  // blocks[1] and blocks[6] are the first and last of the six cells, and both carry the same table
  // id.
  EXPECT_EQ(attr(s.blocks[1], "table"), attr(s.blocks[6], "table"));
}

TEST(Apply, InsertTableOfTheLargestSize) {
  Fixture f("x\n");
  f.ok(action::InsertTable{f.id(0), 100, 100});
  // 100 by 100 is accepted: 10000 cells plus the "x" paragraph make 10001 blocks.
  EXPECT_EQ(f.snap().blocks.size(), 10'001u);
}

constexpr std::string_view kTableDoc = "intro\n\n| a | b |\n|---|---|\n| c | d |\n\nafter\n";

// Table id from the first cell's table attribute; an empty string when the body has no cell, which
// EditTable refuses.
std::string table_of(Fixture& f) {
  for (const auto& b : f.snap().blocks)
    if (b.kind == "cell") return std::get<std::string>(*attr(b, "table"));
  return "";
}

TEST(Apply, EditTableRowsAndColumns) {
  struct Case {
    std::string what;
    TableEdit edit;
    std::vector<std::string> texts;  // whole body
    std::vector<std::string> grid;
  };
  // kTableDoc has a 2x2 table of a, b over c, d between intro and after, and each case starts from
  // a fresh fixture. Inserts take an index from 0 to the row or column count, new cells are empty,
  // and the cells after them are renumbered.
  std::vector<Case> cases = {
      {"row at 0",
       table_edit::InsertRow{0},
       {"intro", "", "", "a", "b", "c", "d", "after"},
       {"0,0:", "0,1:", "1,0:a", "1,1:b", "2,0:c", "2,1:d"}},
      {"row at end",
       table_edit::InsertRow{2},
       {"intro", "a", "b", "c", "d", "", "", "after"},
       {"0,0:a", "0,1:b", "1,0:c", "1,1:d", "2,0:", "2,1:"}},
      {"row between",
       table_edit::InsertRow{1},
       {"intro", "a", "b", "", "", "c", "d", "after"},
       {"0,0:a", "0,1:b", "1,0:", "1,1:", "2,0:c", "2,1:d"}},
      {"column at 0",
       table_edit::InsertColumn{0},
       {"intro", "", "a", "b", "", "c", "d", "after"},
       {"0,0:", "0,1:a", "0,2:b", "1,0:", "1,1:c", "1,2:d"}},
      {"column at end",
       table_edit::InsertColumn{2},
       {"intro", "a", "b", "", "c", "d", "", "after"},
       {"0,0:a", "0,1:b", "0,2:", "1,0:c", "1,1:d", "1,2:"}},
      {"delete row 0", table_edit::DeleteRow{0}, {"intro", "c", "d", "after"}, {"0,0:c", "0,1:d"}},
      {"delete column 0",
       table_edit::DeleteColumn{0},
       {"intro", "b", "d", "after"},
       {"0,0:b", "1,0:d"}},
      {"delete", table_edit::Delete{}, {"intro", "after"}, {}},
  };
  for (const auto& c : cases) {
    Fixture f(kTableDoc);
    f.ok(action::EditTable{table_of(f), c.edit});
    EXPECT_EQ(f.texts(), c.texts) << c.what;
    EXPECT_EQ(grid(f), c.grid) << c.what;
  }
  Fixture f(kTableDoc);
  auto t = table_of(f);
  // Index 3 is past the end for inserts, where 2 is the end, and 2 is past the last row or column
  // for deletes.
  for (TableEdit bad :
       {TableEdit(table_edit::InsertRow{3}), TableEdit(table_edit::InsertColumn{3}),
        TableEdit(table_edit::DeleteRow{2}), TableEdit(table_edit::DeleteColumn{2})})
    EXPECT_FALSE(f.run(action::EditTable{t, bad})) << json::dump(to_json(bad));
}

TEST(Apply, EditTableAtTheStartOfTheBodyAndWithOneRow) {
  Fixture f("| a | b |\n|---|---|\n\nafter\n");  // a table of one (header) row first in the body
  auto t = table_of(f);
  // A new row 0 goes before the header cells even though the table opens the body.
  f.ok(action::EditTable{t, table_edit::InsertRow{0}});
  EXPECT_EQ(f.texts(), (std::vector<std::string>{"", "", "a", "b", "after"}));
  f.ok(action::EditTable{t, table_edit::InsertColumn{0}});
  EXPECT_EQ(grid(f), (std::vector<std::string>{"0,0:", "0,1:", "0,2:", "1,0:", "1,1:a", "1,2:b"}));
  // Deleting row 1 removes a and b, moved there by the insert, leaving only the new first row.
  f.ok(action::EditTable{t, table_edit::DeleteRow{1}});
  EXPECT_EQ(grid(f), (std::vector<std::string>{"0,0:", "0,1:", "0,2:"}));
  // Deleting the only row removes the whole table.
  f.ok(action::EditTable{t, table_edit::DeleteRow{0}});
  EXPECT_EQ(f.texts(), (std::vector<std::string>{"after"}));
}

// A table that lost a cell refuses the edits that walk its grid, but can still be taken
// apart: deleting a row, a column or the whole table works.
TEST(Apply, AnIncompleteGridRefusesInsertsButNotDeletes) {
  auto damaged = [](Fixture& f) {
    // Block 4 follows intro, a, b and c; tombstoning it leaves one grid place empty, committed as
    // set-up.
    f.direct([&](DocMut& m) { ASSERT_TRUE(m.tombstone_block_in(f.h.body, f.id(4))); });
  };
  for (auto edit : {TableEdit{table_edit::InsertRow{0}}, TableEdit{table_edit::InsertColumn{1}}}) {
    Fixture f(kTableDoc);
    auto t = table_of(f);
    damaged(f);
    // Each insert that walks the grid is refused and leaves no pending operations.
    auto r = f.run(action::EditTable{t, edit});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kRefusedMessage);
    EXPECT_EQ(f.doc.pending_ops(), 0u);
  }
  // Cells a (0,0), b (0,1), c (1,0); d (1,1) is gone.
  struct Case {
    TableEdit edit;
    std::vector<std::string> texts;
    std::vector<std::string> grid;
  };
  for (const auto& c : std::vector<Case>{
           {table_edit::Delete{}, {"intro", "after"}, {}},
           {table_edit::DeleteRow{0}, {"intro", "c", "after"}, {"0,0:c"}},
           {table_edit::DeleteColumn{0}, {"intro", "b", "after"}, {"0,0:b"}},
       }) {
    Fixture f(kTableDoc);
    auto t = table_of(f);
    damaged(f);
    f.ok(action::EditTable{t, c.edit});
    EXPECT_EQ(f.texts(), c.texts);
    EXPECT_EQ(grid(f), c.grid);
  }
}

TEST(Apply, BreaksSplitsAndFields) {
  Fixture f("abcdef\n");
  auto b = f.id(0);
  // A page break at 4 splits the block and flags the second half with page_break_before.
  f.ok(action::InsertPageBreak{Region::Body, b, 4});
  EXPECT_EQ(f.texts(), (std::vector<std::string>{"abcd", "ef"}));
  EXPECT_EQ(attr(f.block(1), "page_break_before"), folio::AttrValue(true));
  // Splitting at 2 makes the new block an ordered list item.
  f.ok(action::SplitBlock{Region::Body, b, 2, "list_item", true});
  EXPECT_EQ(f.texts(), (std::vector<std::string>{"ab", "cd", "ef"}));
  EXPECT_EQ(f.block(1).kind, "list_item");
  EXPECT_EQ(attr(f.block(1), "ordered"), folio::AttrValue(true));
  // A field is one U+FFFC object replacement character at the offset.
  f.ok(action::InsertField{Region::Body, b, 1, "page-number"});
  EXPECT_EQ(f.texts()[0],
            "a\xEF\xBF\xBC"
            "b");
  auto header = f.header_block("xy");
  // Page breaks split header blocks too, leaving the header with two blocks.
  f.ok(action::InsertPageBreak{Region::Header, header, 1});
  auto blocks = folio::model::materialize_region(f.doc, f.h, f.h.header);
  ASSERT_TRUE(blocks);
  ASSERT_EQ(blocks->size(), 2u);
  EXPECT_EQ(blocks->at(1).text, "y");
}

TEST(Apply, GenerateTocReplacesTheOldOne) {
  Fixture f(kDoc);
  auto title = f.id(0), part = f.id(3);
  // Entries are heading id, level, text and an optional page. The text is trimmed, a page appends
  // " .......... " and the number, and each level past 1 indents two spaces. The lines carry the
  // toc, toc_level and toc_heading attributes.
  f.ok(action::GenerateToc{{{title, 1, " Title ", 1}, {part, 2, "Part", std::nullopt}}});
  EXPECT_EQ(f.texts()[0], "Title .......... 1");
  EXPECT_EQ(f.texts()[1], "  Part");
  auto line = f.block(1);
  EXPECT_EQ(attr(line, "toc"), folio::AttrValue(true));
  EXPECT_EQ(attr(line, "toc_level"), folio::AttrValue(std::int64_t{2}));
  EXPECT_EQ(attr(line, "toc_heading"), folio::AttrValue(part));
  // A new table of contents replaces both old lines with its single entry at the top of the body.
  f.ok(action::GenerateToc{{{part, 3, "Part", 100000}}});
  EXPECT_EQ(f.texts(), (std::vector<std::string>{"    Part .......... 100000", "Title",
                                                 "alpha beta", "gamma", "Part", "delta"}));
}

TEST(Apply, PasteTwoClipsIntoTheMiddleOfAParagraph) {
  Fixture f("Hello world\n\nnext\n");
  auto b = f.id(0);
  // Replaces "ll" at offsets 2..4 of "Hello world". The first clip joins "He" and keeps the
  // paragraph kind, its bold mark shifted by 2 to 2..3. The last clip starts the tail "o world"
  // and brings its own kind, ordered flag, alignment and marks.
  f.ok(action::PasteFragment{
      Region::Body,
      b,
      2,
      b,
      4,
      {ClipBlock{"heading", "AB", {MarkSpan{0, 1, "bold", true}}, 1, std::nullopt, std::nullopt},
       ClipBlock{"list_item", "CD", {MarkSpan{1, 2, "italic", true}}, 0, false, "right"}},
      false});
  auto s = f.snap();
  ASSERT_EQ(s.blocks.size(), 3u);
  EXPECT_EQ(s.blocks[0].text, "HeAB");
  EXPECT_EQ(s.blocks[0].kind, "paragraph");  // keeps its kind without adopt_first_style
  EXPECT_EQ(s.blocks[0].marks, (std::vector<MarkSpan>{{2, 3, "bold", true}}));
  EXPECT_EQ(s.blocks[1].text, "CDo world");
  EXPECT_EQ(s.blocks[1].kind, "list_item");
  EXPECT_EQ(attr(s.blocks[1], "ordered"), folio::AttrValue(false));
  EXPECT_EQ(attr(s.blocks[1], "align"), folio::AttrValue(std::string("right")));
  EXPECT_EQ(s.blocks[1].marks, (std::vector<MarkSpan>{{1, 2, "italic", true}}));
  EXPECT_EQ(s.blocks[2].text, "next");
}

TEST(Apply, PasteAcrossBlocksAdoptingTheFirstStyle) {
  Fixture f("one\n\ntwo\n\nthree\n");
  auto ids = f.ids();
  // With adopt_first_style set, the first block takes the clip's heading kind and level; "o", "X"
  // and "o" join the ends of "one" and "two".
  f.ok(action::PasteFragment{Region::Body,
                             ids[0],
                             1,
                             ids[1],
                             2,
                             {ClipBlock{"heading", "X", {}, 2, std::nullopt, "center"}},
                             true});
  auto s = f.snap();
  EXPECT_EQ(f.texts(), (std::vector<std::string>{"oXo", "three"}));
  EXPECT_EQ(s.blocks[0].kind, "heading");
  EXPECT_EQ(attr(s.blocks[0], "level"), folio::AttrValue(std::int64_t{2}));
}

TEST(Apply, ParagraphsRemovalAndBodyReplacement) {
  Fixture f(kDoc);
  auto alpha = f.id(1);
  // A paragraph goes directly after the named block, so the later empty one lands before
  // "inserted".
  f.ok(action::InsertParagraph{alpha, "inserted"});
  f.ok(action::InsertParagraph{alpha, ""});
  EXPECT_EQ(f.texts(), (std::vector<std::string>{"Title", "alpha beta", "", "inserted", "gamma",
                                                 "Part", "delta"}));
  auto ids = f.ids();
  // Ids may come in any order; gamma, Title and the empty paragraph are removed.
  f.ok(action::RemoveBlocks{{ids[4], ids[0], ids[2]}});
  EXPECT_EQ(f.texts(), (std::vector<std::string>{"alpha beta", "inserted", "Part", "delta"}));
  // Replaces the whole body with the blocks parsed from the Markdown.
  f.ok(action::ReplaceBody{"# New\n\n- item\n"});
  auto s = f.snap();
  ASSERT_EQ(s.blocks.size(), 2u);
  EXPECT_EQ(s.blocks[0].kind, "heading");
  EXPECT_EQ(s.blocks[0].text, "New");
  EXPECT_EQ(s.blocks[1].kind, "list_item");
}

// Links are stored in their canonical form, whichever action writes them; the Markdown
// import keeps an unsafe link's text and drops its target.
TEST(Apply, LinksAreStoredCanonicalAndUnsafeImportedOnesDropped) {
  Fixture f("plain text\n");
  auto b = f.id(0);
  // A non-ASCII host is stored in its ASCII-compatible form and a space in the path is
  // percent-encoded, whether the link comes from SetMark or from a pasted clip.
  f.ok(action::SetMark{
      Region::Body, {{b, 0, 5}}, "link", MarkValue(std::string("https://b\xc3\xbc" "cher.example/")),
      {}});
  f.ok(action::PasteFragment{
      Region::Body,
      b,
      10,
      b,
      10,
      {ClipBlock{"paragraph",
                 "!",
                 {MarkSpan{0, 1, "link", std::string("https://example.com/a b")}},
                 {},
                 {},
                 {}}},
      false});
  EXPECT_EQ(f.block(0).marks,
            (std::vector<MarkSpan>{{0, 5, "link", std::string("https://xn--bcher-kva.example/")},
                                   {10, 11, "link", std::string("https://example.com/a%20b")}}));

  // The javascript: link is dropped with its text kept; the other keeps its target, with the
  // non-ASCII path bytes percent-encoded.
  f.ok(action::ReplaceBody{"[x](javascript:alert(1)) and [y](https://example.com/\xc3\x9f)\n"});
  auto s = f.snap();
  ASSERT_EQ(s.blocks.size(), 1u);
  EXPECT_EQ(s.blocks[0].text, "x and y");
  EXPECT_EQ(s.blocks[0].marks,
            (std::vector<MarkSpan>{{6, 7, "link", std::string("https://example.com/%C3%9F")}}));
}

TEST(Apply, AcceptAndRejectTrackedChanges) {
  Fixture f("abcdef\n\nuvwxyz\n");
  auto a = f.id(0), u = f.id(1);
  std::vector<std::string> changes;
  f.direct([&](DocMut& m) {
    // Deletions over b and e of "abcdef", an insertion over "uv" and a deletion over "xyz".
    changes.push_back(*m.insert_tracked_change("deletion", a, 1, 2, "Ann", ""));
    changes.push_back(*m.insert_tracked_change("deletion", a, 4, 5, "Ann", ""));
    changes.push_back(*m.insert_tracked_change("insertion", u, 0, 2, "Bob", ""));
    changes.push_back(*m.insert_tracked_change("deletion", u, 3, 6, "Bob", ""));
  });
  // With no id, every change is accepted: deleted text goes, inserted text stays, and the change
  // records are cleared.
  f.ok(action::AcceptChanges{});
  EXPECT_EQ(f.texts(), (std::vector<std::string>{"acdf", "uvw"}));
  EXPECT_TRUE(f.snap().changes.empty());

  Fixture g("abcdef\n");
  std::string del, ins;
  g.direct([&](DocMut& m) {
    del = *m.insert_tracked_change("deletion", g.id(0), 0, 2, "Ann", "");
    ins = *m.insert_tracked_change("insertion", g.id(0), 3, 5, "Ann", "");
  });
  // Rejecting the insertion removes "de" and leaves the deletion record; rejecting all then keeps
  // "ab", the text that deletion covered.
  g.ok(action::RejectChanges{ins});
  EXPECT_EQ(g.texts()[0], "abcf");
  ASSERT_EQ(g.snap().changes.size(), 1u);
  g.ok(action::RejectChanges{});
  EXPECT_EQ(g.texts()[0], "abcf");
  EXPECT_TRUE(g.snap().changes.empty());
}

TEST(Apply, CommentsAreAddedRepliedToAndResolved) {
  Fixture f("some commented text\n");
  auto b = f.id(0);
  // Anchored on "commented", characters 5 to 14.
  f.ok(action::AddComment{b, 5, 14, "Ann", "2024-05-01", "why?"});
  auto s = f.snap();
  ASSERT_EQ(s.comments.size(), 1u);
  auto c = s.comments[0];
  EXPECT_EQ(c.author, "Ann");
  EXPECT_EQ(c.text(), "why?");
  EXPECT_EQ(c.start, 5u);
  EXPECT_EQ(c.end, 14u);
  f.ok(action::ReplyToComment{c.id, "Bob", "", "because"});
  // A reply with empty text and a 128-character third argument is accepted, where AddComment
  // refused 129 characters in its matching field.
  f.ok(action::ReplyToComment{c.id, "Cy", std::string(128, 'd'), ""});
  EXPECT_EQ(f.snap().comments[0].replies.size(), 2u);
  // Resolving removes the comment, its mark on the block and every reply record.
  f.ok(action::ResolveComment{c.id});
  s = f.snap();
  EXPECT_TRUE(s.comments.empty());
  EXPECT_TRUE(s.blocks[0].marks.empty());
  auto replies = folio::model::comment_reply_ids(f.doc, f.h, c.id);
  ASSERT_TRUE(replies);
  EXPECT_TRUE(replies->empty());
}

TEST(Apply, LargestTextIsAcceptedAndNothingIsCommitted) {
  Fixture f("x\n");
  // apply writes without committing: the heads stay the same and operations wait as pending, while
  // a text of exactly kTextLimit is accepted.
  auto heads = f.doc.heads();
  f.ok(action::InsertParagraph{f.id(0), std::string(kTextLimit, 'y')});
  EXPECT_EQ(f.doc.heads(), heads);
  EXPECT_GT(f.doc.pending_ops(), 0u);
  EXPECT_EQ(f.texts()[1].size(), kTextLimit);
}

// A change made by apply on one replica and a concurrent human edit on another both survive
// the merge, in either direction.
TEST(Apply, ConcurrentEditsMerge) {
  // The agent's saved bytes load as a second replica with actor "human"; each side edits the same
  // two blocks, then each merges the other in turn.
  Fixture agent("first line\n\nsecond line\n", "agent");
  auto bytes = agent.doc.save();
  auto loaded = crdt::Document::load(bytes, "human");
  ASSERT_TRUE(loaded);
  crdt::Document human = std::move(*loaded);
  auto b0 = agent.id(0), b1 = agent.id(1);

  agent.ok(action::SpliceText{Region::Body, b0, 5, 0, " agent"});
  agent.ok(action::InsertParagraph{b1, "from the agent"});
  // The agent's edits are committed here, since apply leaves them pending.
  folio::history::commit_stamped(agent.doc);
  {
    auto h = folio::model::open(human);
    ASSERT_TRUE(h);
    auto ids = folio::model::seeded_id_gen(human, *h);
    ASSERT_TRUE(ids);
    DocMut m(human, *h, *ids);
    ASSERT_TRUE(m.splice_text(b0, 0, 0, "My "));
    ASSERT_TRUE(m.splice_text(b1, 11, 0, "!"));
    folio::history::commit_stamped(human);
  }
  ASSERT_TRUE(agent.doc.merge(human));
  ASSERT_TRUE(human.merge(agent.doc));
  // Both replicas agree: the human prefix and the agent insert share the first block, and the new
  // paragraph follows the second.
  std::vector<std::string> expected = {"My first agent line", "second line!", "from the agent"};
  EXPECT_EQ(agent.texts(), expected);
  auto h = folio::model::open(human);
  auto snap = folio::model::materialize(human, *h);
  ASSERT_TRUE(snap);
  std::vector<std::string> texts;
  for (const auto& blk : snap->blocks) texts.push_back(blk.text);
  EXPECT_EQ(texts, expected);
}

TEST(Applier, ReadsThePayloadAndRefusesMalformedOnes) {
  Fixture f("abc\n");
  // applier returns a function that decodes an encoded action and applies it with the given store.
  auto apply_encoded = applier(&f.store);
  actions::Invocation inv{actions::InvocationId::create(), "alice", "r", "a", "A"};
  auto done =
      apply_encoded(f.doc, encode(action::SpliceText{Region::Body, f.id(0), 3, 0, "d"}), inv);
  ASSERT_TRUE(done);
  EXPECT_EQ(f.texts()[0], "abcd");
  // An unknown variant name fails decoding with the invalid-arguments kind.
  auto bad = apply_encoded(f.doc, {"word-processor.action", Json::parse(R"({"Nope":{}})")}, inv);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, "pelm.invalid_arguments");
  // A well-formed action naming a missing block gets the refused message.
  auto stale = apply_encoded(f.doc, encode(action::RemoveBlocks{{"gone"}}), inv);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message, kRefusedMessage);
}

}  // namespace
}  // namespace pelm::word_processor

namespace pelm::word_processor {
namespace {

// Kinds and marks in the header go through the block object and the region's text object.
TEST(Apply, HeaderKindsAttributesAndMarks) {
  Fixture f("body\n");
  auto head = f.header_block("Page title");
  f.ok(action::SetParagraphStyle{Region::Header, {head}, "heading", 2, std::nullopt});
  f.ok(action::SetMark{Region::Header, {{head, 0, 4}}, "bold", MarkValue(true), {}});
  f.ok(action::SetBlockAttr{Region::Header, {head}, "align", std::string("center")});
  // Offset 10 is the end of "Page title", so the field character follows the text.
  f.ok(action::InsertField{Region::Header, head, 10, "page-number"});
  auto blocks = folio::model::materialize_region(f.doc, f.h, f.h.header);
  ASSERT_TRUE(blocks);
  ASSERT_EQ(blocks->size(), 1u);
  const auto& b = blocks->at(0);
  EXPECT_EQ(b.kind, "heading");
  EXPECT_EQ(attr(b, "level"), folio::AttrValue(std::int64_t{2}));
  EXPECT_EQ(attr(b, "align"), folio::AttrValue(std::string("center")));
  EXPECT_EQ(b.text, "Page title\xEF\xBF\xBC");
  ASSERT_FALSE(b.marks.empty());
  EXPECT_EQ(b.marks[0], (MarkSpan{0, 4, "bold", true}));
  // The body is untouched.
  EXPECT_EQ(f.texts(), (std::vector<std::string>{"body"}));
  EXPECT_EQ(f.block(0).kind, "paragraph");
}

}  // namespace
}  // namespace pelm::word_processor
