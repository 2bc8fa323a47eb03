/*
 * Tests the folio document model built on a CRDT Document. model::open finds the schema handle,
 * DocMut edits through that handle and an IdGen, model::materialize reads a Snapshot, and history
 * commits and lists versions. Replica bundles these, and reopen must run again after each load or
 * merge so that the handle and id generator match the document. The tests cover blocks, regions,
 * marks, comments, tracked changes, styles, metadata, blobs, notes, bookmarks, ids, Markdown
 * import and export, and merges, ending with a randomized convergence check across three replicas.
 */
#include "pelm/folio/model.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <random>
#include <sstream>

#include "pelm/base/text.hpp"
#include "pelm/folio/markdown.hpp"

namespace pelm::folio {
namespace {

namespace fs = std::filesystem;
using crdt::Document;

// A document with its handle, id generator and editor, reopened after every load.
struct Replica {
  Document doc;
  Handle h;
  // Replaced in the constructor by reopen, with a generator seeded from the document.
  IdGen ids{"00"};
  // reopen runs in the body, after doc has been moved in, because it reads doc.
  explicit Replica(Document d) : doc(std::move(d)) { reopen(); }
  // Opens the schema again and reseeds the id generator, both read from the document's contents;
  // sync calls it after every merge. An ASSERT in a void helper returns only from this function,
  // so a failed open leaves h and ids unchanged while the failure is recorded.
  void reopen() {
    auto opened = model::open(doc);
    ASSERT_TRUE(opened) << opened.error().display();
    h = *opened;
    auto gen = model::seeded_id_gen(doc, h);
    ASSERT_TRUE(gen);
    ids = *gen;
  }
  DocMut mut() { return DocMut(doc, h, ids); }
  // On failure, records the error and returns an empty Snapshot, so that later comparisons fail
  // instead of crashing.
  Snapshot snap() {
    auto s = model::materialize(doc, h);
    EXPECT_TRUE(s) << s.error().display();
    return s ? *s : Snapshot{};
  }
  // Inserts a block after the given id, or at the start when after is empty, then types text at
  // offset 0 if any. Returns the new id. The edits stay pending until commit.
  std::string add(std::optional<std::string> after, std::string_view text,
                  std::string_view kind = "paragraph") {
    auto m = mut();
    auto id = m.insert_block(after ? std::optional<std::string_view>(*after) : std::nullopt, kind);
    EXPECT_TRUE(id) << id.error().display();
    if (!text.empty()) {
      EXPECT_TRUE(m.splice_text(*id, 0, 0, text));
    }
    return *id;
  }
  // Commits the pending operations with a wall-clock stamp; versions lists them with that time.
  void commit() { history::commit_stamped(doc); }
};

// A new replica whose document comes from model::new_document for the named actor, so it already
// holds the schema.
Replica fresh(std::string actor = "alice") {
  auto doc = model::new_document(std::move(actor));
  EXPECT_TRUE(doc) << doc.error().display();
  return Replica(std::move(*doc));
}

// A second replica that starts from the first one's saved state.
Replica fork_of(Replica& r, std::string actor) {
  // Copies the state through save and load, so the fork shares the history but writes under its
  // own actor.
  auto bytes = r.doc.save();
  auto doc = Document::load(bytes, std::move(actor));
  EXPECT_TRUE(doc) << doc.error().display();
  return Replica(std::move(*doc));
}

// Both sides are committed before the two-way merge and reopened after it, because the merge
// changes what open and the id seed read. Afterwards both documents hold the same changes.
void sync(Replica& a, Replica& b) {
  a.commit();
  b.commit();
  ASSERT_TRUE(a.doc.merge(b.doc));
  ASSERT_TRUE(b.doc.merge(a.doc));
  a.reopen();
  b.reopen();
}

// Lists blocks as [kind:text] in snapshot order, so order and content can be compared as one
// string.
std::string texts(const Snapshot& s) {
  std::string out;
  for (const auto& b : s.blocks) out += "[" + b.kind + ":" + b.text + "]";
  return out;
}

// Lists marks as name@start-end, plus =value for string values, each followed by a space; a block
// with no marks gives an empty string.
std::string marks_of(const Block& b) {
  std::ostringstream out;
  for (const auto& m : b.marks) {
    out << m.name << "@" << m.start << "-" << m.end;
    if (const auto* s = std::get_if<std::string>(&m.value)) out << "=" << *s;
    out << " ";
  }
  return out.str();
}

// A new document has the six built-in style ids in the listed order and exactly one version. That
// version is marked as schema genesis and stamped later than a fixed epoch-millisecond bound. The
// first edit adds a second version that is not genesis.
TEST(FolioGenesis, NewDocumentOpensEmptyWithBuiltInStylesAndOneGenesisChange) {
  Replica r = fresh();
  Snapshot s = r.snap();
  EXPECT_TRUE(s.blocks.empty());
  auto styles = model::style_ids(r.doc, r.h);
  ASSERT_TRUE(styles);
  EXPECT_EQ(*styles, (std::vector<std::string>{"body", "heading1", "heading2", "heading3", "list",
                                                "quote"}));
  auto versions = history::versions(r.doc);
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_TRUE(history::is_schema_genesis(r.doc, versions[0]));
  EXPECT_GT(versions[0].time_ms, 1'700'000'000'000);

  r.add(std::nullopt, "text");
  r.commit();
  versions = history::versions(r.doc);
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_FALSE(history::is_schema_genesis(r.doc, versions[1]));
}

// Each refusal says what is wrong with the schema, for the caller's report.
TEST(FolioGenesis, OpenRefusesDocumentsWithoutTheSchema) {
  // Returns the error's display text, or opened, so each case checks the exact refusal message.
  auto refusal = [](const Document& doc) {
    auto opened = model::open(doc);
    return opened ? std::string("opened") : opened.error().display();
  };
  // A missing folio entry and a folio that is text rather than a map give the same message; a
  // version of 99 and a runs entry that is a string each give their own.
  Document empty("bob");
  EXPECT_EQ(refusal(empty), R"(missing "folio")");

  Document wrong_version("bob");
  auto folio = wrong_version.put_object(crdt::kRoot, "folio", crdt::ObjType::Map);
  ASSERT_TRUE(folio);
  ASSERT_TRUE(wrong_version.put(*folio, "version", std::int64_t{99}));
  wrong_version.commit();
  EXPECT_EQ(refusal(wrong_version), "unsupported or missing folio schema version");

  Document not_a_map("bob");
  ASSERT_TRUE(not_a_map.put(crdt::kRoot, "folio", std::string("text")));
  not_a_map.commit();
  EXPECT_EQ(refusal(not_a_map), R"(missing "folio")");

  Document no_runs("bob");
  auto genesis = model::create(no_runs);
  ASSERT_TRUE(genesis);
  ASSERT_TRUE(no_runs.put(genesis->folio, "runs", std::string("x")));
  no_runs.commit();
  EXPECT_EQ(refusal(no_runs), R"(missing "runs")");
}

// Order of insertion: c goes after a, then b after a, which places b between a and c; zero has no
// anchor and goes first. After a is tombstoned the live order is zero, beta, gamma.
TEST(FolioBlocks, InsertSpliceKindAttrsAndTombstones) {
  Replica r = fresh();
  std::string a = r.add(std::nullopt, "alpha");
  std::string c = r.add(a, "gamma");
  std::string b = r.add(a, "beta");
  std::string first = r.add(std::nullopt, "zero");
  auto m = r.mut();
  ASSERT_TRUE(m.splice_text(b, 3, 1, "ä!"));  // "betä!"
  ASSERT_TRUE(m.set_kind(c, "heading"));
  ASSERT_TRUE(m.set_attr(c, "level", std::int64_t{2}));
  ASSERT_TRUE(m.set_attr(c, "align", std::string("center")));
  ASSERT_TRUE(m.tombstone_block_in(r.h.body, a));
  r.commit();

  Snapshot s = r.snap();
  EXPECT_EQ(texts(s), "[paragraph:zero][paragraph:betä!][heading:gamma]");
  ASSERT_NE(s.find(c), nullptr);
  EXPECT_EQ(s.find(c)->attrs.at("level"), AttrValue(std::int64_t{2}));
  EXPECT_EQ(s.tombstoned_blocks, std::vector<std::string>{a});
  auto order = model::blocks_in_order(r.doc, r.h);
  ASSERT_TRUE(order);
  EXPECT_EQ(*order, (std::vector<std::string>{first, b, c}));
  // A tombstoned block keeps its text.
  auto text = model::block_text(r.doc, r.h, a);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "alpha");

  // One block read alone agrees with the snapshot; tombstones and other regions' ids read
  // as absent.
  auto one = model::live_block_content(r.doc, r.h.body, c);
  ASSERT_TRUE(one);
  ASSERT_TRUE(one->has_value());
  EXPECT_EQ((*one)->id, c);
  EXPECT_EQ((*one)->kind, "heading");
  EXPECT_EQ((*one)->text, "gamma");
  EXPECT_EQ((*one)->attrs, s.find(c)->attrs);
  // A tombstoned id, an unknown id and a body id read in the header each give an empty optional
  // inside a successful result, not an error.
  for (const auto& [region, id] : {std::pair{r.h.body, a}, std::pair{r.h.body, std::string("nope")},
                                   std::pair{r.h.header, b}}) {
    auto absent = model::live_block_content(r.doc, region, id);
    ASSERT_TRUE(absent);
    EXPECT_FALSE(absent->has_value()) << id;
  }
}

// héllo has five characters, so offset 5 is its end and offset 6 lies past it. Deleting 3
// characters from offset 3 overruns the text, and so does a mark from 2 to 9.
TEST(FolioBlocks, RefusesEditsThatDoNotFit) {
  Replica r = fresh();
  std::string a = r.add(std::nullopt, "héllo");
  std::string gone = r.add(a, "gone");
  ASSERT_TRUE(r.mut().tombstone_block_in(r.h.body, gone));
  r.commit();
  auto m = r.mut();
  struct Case {
    const char* name;
    Result<void> result;
  };
  Case cases[] = {
      {"splice past the end", m.splice_text(a, 6, 0, "x")},
      {"delete past the end", m.splice_text(a, 3, 3, "")},
      {"unknown block", m.splice_text("nope", 0, 0, "x")},
      {"tombstoned block", m.splice_text(gone, 0, 0, "x")},
      {"invalid UTF-8", m.splice_text(a, 0, 0, "\xff")},
      {"mark past the end", m.set_mark(a, 2, 9, "bold", true)},
      {"tombstone twice", m.tombstone_block_in(r.h.body, gone)},
      {"header id in body", m.splice_text_in(r.h.header, a, 0, 0, "x")},
  };
  for (auto& c : cases) EXPECT_FALSE(c.result) << c.name;
  EXPECT_FALSE(m.insert_block(std::string_view("nope"), "paragraph"));
  // No pending operations after all these refusals: a refused edit writes nothing, not even in
  // part.
  EXPECT_EQ(r.doc.pending_ops(), 0u);
  // Appending at the very end is allowed.
  EXPECT_TRUE(m.splice_text(a, 5, 0, "!"));
}

// A block written whole reads back as the same block written part by part, at the same place.
TEST(FolioBlocks, BlockWrittenWholeReadsAsOneWrittenPartByPart) {
  // Two attributes and three marks, among them an empty italic range 3-3 and a string-valued link.
  BlockContent content{
      "heading",
      "Hällo wörld",
      {{"level", std::int64_t{2}}, {"align", std::string("center")}},
      {{0, 5, "bold", true}, {3, 3, "italic", true}, {6, 11, "link", std::string("x")}}};
  Replica parts = fresh(), whole = fresh();
  std::string first_parts = parts.add(std::nullopt, "first");
  std::string first_whole = whole.add(std::nullopt, "first");
  {
    auto m = parts.mut();
    auto id = m.insert_block(std::string_view(first_parts), content.kind);
    ASSERT_TRUE(id);
    ASSERT_TRUE(m.splice_text(*id, 0, 0, content.text));
    for (const auto& [key, value] : content.attrs) ASSERT_TRUE(m.set_attr(*id, key, value));
    for (const auto& mk : content.marks)
      ASSERT_TRUE(m.set_mark(*id, mk.start, mk.end, mk.name, mk.value));
  }
  auto id = whole.mut().insert_block_with(std::string_view(first_whole), content);
  ASSERT_TRUE(id) << id.error().display();
  parts.commit();
  whole.commit();
  Snapshot a = parts.snap(), b = whole.snap();
  EXPECT_EQ(texts(b), "[paragraph:first][heading:Hällo wörld]");
  ASSERT_EQ(a.blocks.size(), 2u);
  ASSERT_EQ(b.blocks.size(), 2u);
  // Comparing through the BlockContent base leaves out the block ids and checks only content.
  EXPECT_EQ(static_cast<const BlockContent&>(b.blocks[1]),
            static_cast<const BlockContent&>(a.blocks[1]));
  EXPECT_EQ(b.blocks[1].id, *id);
  // The empty italic range 3-3 is absent, so it was dropped in both paths.
  EXPECT_EQ(marks_of(b.blocks[1]), "bold@0-5 link@6-11=x ");

  auto m = whole.mut();
  BlockContent bad_text{"paragraph", "\xff", {}, {}};
  BlockContent bad_mark{"paragraph", "abc", {}, {{1, 9, "bold", true}}};
  // insert_block_with refuses invalid UTF-8, a mark past the end of the text and an unknown
  // anchor, just as the part-by-part calls do.
  EXPECT_FALSE(m.insert_block_with(std::nullopt, bad_text));
  EXPECT_FALSE(m.insert_block_with(std::nullopt, bad_mark));
  EXPECT_FALSE(m.insert_block_with(std::string_view("nope"), content));
}

TEST(FolioBlocks, MalformedBlocksFromAPeerDoNotBreakTheSnapshot) {
  Replica r = fresh();
  std::string good = r.add(std::nullopt, "fine");
  // Writes straight into the body's order list and blocks map, without DocMut, to build the
  // malformed state.
  auto order = r.doc.get_object(r.h.body, "order");
  auto blocks = r.doc.get_object(r.h.body, "blocks");
  ASSERT_TRUE(order && blocks);
  // A block whose text is a list and whose attrs are text, an id without a block, a
  // number in the order, and the good block listed twice.
  auto bad = r.doc.put_object(*blocks, "bad", crdt::ObjType::Map);
  ASSERT_TRUE(bad);
  ASSERT_TRUE(r.doc.put(*bad, "kind", std::int64_t{7}));
  ASSERT_TRUE(r.doc.put_object(*bad, "text", crdt::ObjType::List));
  ASSERT_TRUE(r.doc.put_object(*bad, "attrs", crdt::ObjType::Text));
  ASSERT_TRUE(r.doc.insert(*order, 1, std::string("bad")));
  ASSERT_TRUE(r.doc.insert(*order, 2, std::string("missing")));
  ASSERT_TRUE(r.doc.insert(*order, 3, std::int64_t{42}));
  ASSERT_TRUE(r.doc.insert(*order, 4, good));
  r.commit();
  Snapshot s = r.snap();
  // The missing id and the number are skipped and the good block is listed once. The bad block
  // shows as a paragraph with empty text, since its kind is not a string and its text is not a
  // text object.
  EXPECT_EQ(texts(s), "[paragraph:fine][paragraph:]");
  EXPECT_FALSE(r.mut().splice_text("bad", 0, 0, "x"));
}

// region_obj accepts header and refuses an unknown name. The page-number field adds one character
// at offset 5, covered by a field mark 5-6 valued page-number. Header blocks stay out of the body
// snapshot, and body-only edits refuse the header id.
TEST(FolioRegions, HeaderAndFooterHoldTheirOwnBlocks) {
  Replica r = fresh();
  auto header = model::region_obj(r.h, "header");
  ASSERT_TRUE(header);
  EXPECT_FALSE(model::region_obj(r.h, "sidebar"));
  auto m = r.mut();
  auto id = m.insert_block_in(*header, std::nullopt, "paragraph");
  ASSERT_TRUE(id);
  ASSERT_TRUE(m.splice_text_in(*header, *id, 0, 0, "Page "));
  ASSERT_TRUE(m.insert_page_number_field(*header, *id, 5));
  r.commit();
  auto blocks = model::materialize_region(r.doc, r.h, *header);
  ASSERT_TRUE(blocks);
  ASSERT_EQ(blocks->size(), 1u);
  EXPECT_EQ((*blocks)[0].text, "Page \xEF\xBF\xBC");
  EXPECT_EQ(marks_of((*blocks)[0]), "field@5-6=page-number ");
  EXPECT_TRUE(r.snap().blocks.empty());
  EXPECT_FALSE(r.mut().splice_text(*id, 0, 0, "x"));  // not a body block
}

// Bold goes on 4-7 and the link on all 13 characters; removing the link from 0-4 leaves it on
// 4-13. Typing three characters at the start then shifts bold to 7-10 and the link to 7-16.
TEST(FolioMarks, SetAndRemoveFollowText) {
  Replica r = fresh();
  std::string a = r.add(std::nullopt, "one two three");
  auto m = r.mut();
  ASSERT_TRUE(m.set_mark(a, 4, 7, "bold", true));
  ASSERT_TRUE(m.set_mark(a, 0, 13, "link", std::string("https://x.org")));
  ASSERT_TRUE(m.remove_mark(a, 0, 4, "link"));
  ASSERT_TRUE(m.splice_text(a, 0, 0, ">> "));  // marks move with their text
  r.commit();
  EXPECT_EQ(marks_of(r.snap().blocks[0]), "bold@7-10 link@7-16=https://x.org ");
}

// A comment's text is its blocks joined with a space (Check this), and its anchor is the comment
// mark on the body block. Replies keep their insertion order. An unknown comment id and an empty
// range 3-3 are refused.
TEST(FolioComments, CommentsWithBlocksAnchorsAndReplies) {
  Replica r = fresh();
  std::string a = r.add(std::nullopt, "some commented text");
  auto m = r.mut();
  auto c = m.insert_comment("Ann", "2026-01-02");
  ASSERT_TRUE(c);
  auto cb = m.insert_comment_block(*c, "paragraph");
  ASSERT_TRUE(cb);
  ASSERT_TRUE(m.splice_comment_text(*c, *cb, 0, 0, "Check"));
  auto cb2 = m.insert_comment_block(*c, "paragraph");
  ASSERT_TRUE(cb2);
  ASSERT_TRUE(m.splice_comment_text(*c, *cb2, 0, 0, "this"));
  ASSERT_TRUE(m.add_comment_mark(a, 5, 14, *c));
  auto r1 = m.add_comment_reply(*c, "Bo", "2026-01-03", "Done");
  auto r2 = m.add_comment_reply(*c, "Cy", "", "Agreed");
  ASSERT_TRUE(r1 && r2);
  EXPECT_FALSE(m.add_comment_reply("missing", "Bo", "", "x"));
  EXPECT_FALSE(m.add_comment_mark(a, 3, 3, *c));
  r.commit();

  Snapshot s = r.snap();
  ASSERT_EQ(s.comments.size(), 1u);
  const Comment& com = s.comments[0];
  EXPECT_EQ(com.author, "Ann");
  EXPECT_EQ(com.text(), "Check this");
  EXPECT_EQ(com.block, a);
  EXPECT_EQ(com.start, 5u);
  EXPECT_EQ(com.end, 14u);
  ASSERT_EQ(com.replies.size(), 2u);
  EXPECT_EQ(com.replies[0].text, "Done");
  EXPECT_EQ(marks_of(s.blocks[0]), "comment@5-14=" + *c + " ");
  auto range = model::comment_range(r.doc, r.h, *c);
  ASSERT_TRUE(range);
  EXPECT_EQ(*range, (Range{a, 5, 14}));
  auto replies = model::comment_reply_ids(r.doc, r.h, *c);
  ASSERT_TRUE(replies);
  EXPECT_EQ(*replies, (std::vector<std::string>{*r1, *r2}));

  // Deleting one reply by its id keeps the other.
  ASSERT_TRUE(r.mut().delete_comment_reply(*r1));
  // Deleting the same reply a second time fails.
  EXPECT_FALSE(r.mut().delete_comment_reply(*r1));
  r.commit();
  replies = model::comment_reply_ids(r.doc, r.h, *c);
  EXPECT_EQ(*replies, std::vector<std::string>{*r2});
}

// Comments c1 on 0-11 and c2 on 5-19 overlap on 5-11. Removing the comment mark over c1's range
// must still leave c2's mark whole, including that overlap.
TEST(FolioComments, ResolvingOneOfTwoOverlappingCommentsKeepsTheOtherAnchor) {
  Replica r = fresh();
  std::string a = r.add(std::nullopt, "overlapping anchors here");
  auto m = r.mut();
  auto c1 = m.insert_comment("A", "");
  auto c2 = m.insert_comment("B", "");
  ASSERT_TRUE(c1 && c2);
  ASSERT_TRUE(m.add_comment_mark(a, 0, 11, *c1));
  ASSERT_TRUE(m.add_comment_mark(a, 5, 19, *c2));
  r.commit();
  // Resolve c1 the way the word processor does: tombstone, then clear "comment" on its range.
  auto range = model::comment_range(r.doc, r.h, *c1);
  ASSERT_TRUE(range);
  auto m2 = r.mut();
  ASSERT_TRUE(m2.tombstone_comment(*c1));
  ASSERT_TRUE(m2.remove_mark(a, range->start, range->end, "comment"));
  r.commit();
  Snapshot s = r.snap();
  ASSERT_EQ(s.comments.size(), 1u);
  EXPECT_EQ(s.comments[0].id, *c2);
  EXPECT_EQ(marks_of(s.blocks[0]), "comment@5-19=" + *c2 + " ");
  // Read before the plain comment mark below is added, and checked at the end to still list c2
  // alone.
  auto ids = model::comment_ids(r.doc, r.h);
  // A plain mark that happens to be named "comment" is removed like any other mark.
  ASSERT_TRUE(r.mut().set_mark(a, 20, 24, "comment", std::string("note")));
  ASSERT_TRUE(r.mut().remove_mark(a, 20, 24, "comment"));
  r.commit();
  EXPECT_EQ(marks_of(r.snap().blocks[0]), "comment@5-19=" + *c2 + " ");
  EXPECT_EQ(*ids, std::vector<std::string>{*c2});
}

// Each row gets its own fresh replica. The change covers 5-9, which is NEW and the space after it.
// Accepting an insertion or rejecting a deletion keeps that text, while the other two cases remove
// it. Every case must leave no marks and no listed change.
TEST(FolioChanges, AcceptAndRejectInsertionsAndDeletions) {
  struct Case {
    const char* type;
    bool accept;
    const char* text;
  };
  const Case cases[] = {
      {"insertion", true, "keep NEW text"},
      {"insertion", false, "keep text"},
      {"deletion", true, "keep text"},
      {"deletion", false, "keep NEW text"},
  };
  for (const auto& c : cases) {
    Replica r = fresh();
    std::string a = r.add(std::nullopt, "keep NEW text");
    auto m = r.mut();
    auto id = m.insert_tracked_change(c.type, a, 5, 9, "Ann", "2026-01-01");
    ASSERT_TRUE(id);
    r.commit();
    auto range = model::change_range(r.doc, r.h, *id);
    ASSERT_TRUE(range);
    EXPECT_EQ(*range, (Range{a, 5, 9}));
    Snapshot before = r.snap();
    ASSERT_EQ(before.changes.size(), 1u);
    EXPECT_EQ(before.changes[0].type, c.type);
    EXPECT_EQ(before.changes[0].author, "Ann");

    auto m2 = r.mut();
    ASSERT_TRUE(c.accept ? m2.accept_change(*id) : m2.reject_change(*id));
    EXPECT_FALSE(m2.accept_change(*id));  // already resolved
    r.commit();
    Snapshot after = r.snap();
    EXPECT_EQ(after.blocks[0].text, c.text) << c.type << c.accept;
    EXPECT_TRUE(after.blocks[0].marks.empty()) << c.type << c.accept;
    EXPECT_TRUE(after.changes.empty());
    EXPECT_TRUE(model::change_ids(r.doc, r.h)->empty());
    EXPECT_FALSE(model::change_range(r.doc, r.h, *id));
  }
}

TEST(FolioStylesMetaBlobs, StylesTombstonesMetadataAndBlobs) {
  Replica r = fresh();
  auto m = r.mut();
  // set_style adds to a style's existing properties: heading1 keeps its built-in bold when given a
  // color. A tombstoned style cannot be set again, and an unknown one cannot be tombstoned.
  ASSERT_TRUE(m.set_style("fancy", {{"bold", true}, {"size", 14.5}}));
  ASSERT_TRUE(m.set_style("heading1", {{"color", std::string("#112233")}}));
  ASSERT_TRUE(m.tombstone_style("fancy"));
  EXPECT_FALSE(m.set_style("fancy", {{"bold", false}}));
  EXPECT_FALSE(m.tombstone_style("missing"));
  ASSERT_TRUE(m.set_meta_str("page_margin_top", "72"));

  std::string tmpl = (fs::temp_directory_path() / "folio-model-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so the string's own writable buffer is passed. The
  // directory is removed at the end.
  fs::path dir = ::mkdtemp(tmpl.data());
  blobstore::Store store(dir);
  // The blob store is attached before put_blob. The bytes end up under the returned hash both in
  // the store and in the document's blobs map.
  m.set_blob_store(&store);
  std::vector<std::uint8_t> bytes = {1, 2, 3, 4};
  auto hash = m.put_blob(bytes);
  ASSERT_TRUE(hash);
  r.commit();

  EXPECT_EQ(*model::style_is_tombstoned(r.doc, r.h, "fancy"), true);
  EXPECT_EQ(*model::style_is_tombstoned(r.doc, r.h, "body"), false);
  auto ids = model::style_ids(r.doc, r.h);
  EXPECT_EQ(std::count(ids->begin(), ids->end(), "fancy"), 0);
  Snapshot s = r.snap();
  auto h1 = std::find_if(s.styles.begin(), s.styles.end(), [](auto& st) { return st.name == "heading1"; });
  ASSERT_NE(h1, s.styles.end());
  EXPECT_EQ(h1->props.at("color"), AttrValue(std::string("#112233")));
  EXPECT_EQ(h1->props.at("bold"), AttrValue(true));
  EXPECT_EQ(s.meta, (std::vector<std::pair<std::string, std::string>>{{"page_margin_top", "72"}}));
  EXPECT_EQ(*store.get(*hash), bytes);
  auto in_doc = r.doc.get(r.h.blobs, *hash);
  ASSERT_TRUE(in_doc && *in_doc);
  ASSERT_NE((*in_doc)->as_bytes(), nullptr);
  EXPECT_EQ(*(*in_doc)->as_bytes(), bytes);
  fs::remove_all(dir);
}

TEST(FolioNotesBookmarks, ListedInTheSnapshot) {
  Replica r = fresh();
  std::string a = r.add(std::nullopt, "see note");
  auto m = r.mut();
  auto n = m.insert_note("footnote", a, "A footnote.");
  ASSERT_TRUE(n);
  ASSERT_TRUE(m.add_bookmark("intro", a, 0, 3));
  // A bookmark with an empty name is refused; the named one shows as a bookmark mark over 0-3.
  EXPECT_FALSE(m.add_bookmark("", a, 0, 1));
  r.commit();
  Snapshot s = r.snap();
  ASSERT_EQ(s.notes.size(), 1u);
  EXPECT_EQ(s.notes[0].text, "A footnote.");
  EXPECT_EQ(s.notes[0].block, a);
  ASSERT_EQ(s.bookmarks.size(), 1u);
  EXPECT_EQ(s.bookmarks[0].name, "intro");
  EXPECT_EQ(marks_of(s.blocks[0]), "bookmark@0-3=intro ");
}

TEST(FolioIds, NeverRepeatedAcrossActorsAndReloads) {
  // Generators with different prefixes give 2,000 distinct ids over 1,000 mints each.
  IdGen a("616c696365"), b("626f62");
  EXPECT_NE(a.prefix(), b.prefix());
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    EXPECT_TRUE(seen.insert(a.mint()).second);
    EXPECT_TRUE(seen.insert(b.mint()).second);
  }
  // An id minted far ahead (as by a clock that ran fast) is not minted again after reload.
  Replica r = fresh("alice");
  // After the generator is pushed far ahead, the reloaded replica's reseeded generator must not
  // repeat the stored id. Its next id keeps the same first 13 characters, and its tail sorts at or
  // after the old one.
  r.ids.advance_past(4'000'000'000'000'000ull);
  std::string ahead = r.add(std::nullopt, "x");
  r.commit();
  auto reloaded = Document::load(r.doc.save(), "alice");
  ASSERT_TRUE(reloaded);
  Replica again(std::move(*reloaded));
  std::string next = again.ids.mint();
  EXPECT_NE(next, ahead);
  EXPECT_EQ(next.substr(0, 13), ahead.substr(0, 13));
  EXPECT_GT(next.size(), 13u);
  EXPECT_GE(next.substr(13), ahead.substr(13));
}

// Alice tombstones q while Bob appends to it at offset 6, the end of second, and adds a block
// after it. After sync, q stays tombstoned but keeps Bob's text, Bob's new block stays live, and
// both documents give the same JSON.
TEST(FolioMerge, RemovedBlockEditedConcurrentlyKeepsTheEdit) {
  Replica a = fresh("alice");
  std::string p = a.add(std::nullopt, "first");
  std::string q = a.add(p, "second");
  a.commit();
  Replica b = fork_of(a, "bob");
  ASSERT_TRUE(a.mut().tombstone_block_in(a.h.body, q));
  ASSERT_TRUE(b.mut().splice_text(q, 6, 0, " edited"));
  std::string r_id = b.add(q, "after second");
  sync(a, b);
  Snapshot sa = a.snap(), sb = b.snap();
  EXPECT_EQ(texts(sa), texts(sb));
  EXPECT_EQ(texts(sa), "[paragraph:first][paragraph:after second]");
  EXPECT_EQ(sa.tombstoned_blocks, std::vector<std::string>{q});
  EXPECT_EQ(*model::block_text(a.doc, a.h, q), "second edited");
  EXPECT_EQ(a.doc.to_json(), b.doc.to_json());
}

// Comments made on separate replicas over the overlapping ranges 0-10 and 4-19 both survive the
// merge, each keeping its own range.
TEST(FolioMerge, ConcurrentOverlappingCommentsBothSurvive) {
  Replica a = fresh("alice");
  std::string p = a.add(std::nullopt, "the shared sentence");
  a.commit();
  Replica b = fork_of(a, "bob");
  auto ma = a.mut();
  auto ca = ma.insert_comment("Alice", "");
  ASSERT_TRUE(ca && ma.add_comment_mark(p, 0, 10, *ca));
  auto mb = b.mut();
  auto cb = mb.insert_comment("Bob", "");
  ASSERT_TRUE(cb && mb.add_comment_mark(p, 4, 19, *cb));
  sync(a, b);
  Snapshot sa = a.snap(), sb = b.snap();
  ASSERT_EQ(sa.comments.size(), 2u);
  EXPECT_EQ(marks_of(sa.blocks[0]), marks_of(sb.blocks[0]));
  EXPECT_EQ(*model::comment_range(a.doc, a.h, *ca), (Range{p, 0, 10}));
  EXPECT_EQ(*model::comment_range(b.doc, b.h, *cb), (Range{p, 4, 19}));
}

// The change covers INSERTED at 6-14. Bob types 4 characters at offset 0, which makes the text 22
// characters long, so offset 22 appends at the end. Rejecting removes only INSERTED, leaving the
// spaces on both sides of it.
TEST(FolioMerge, ChangeResolvedWhileTextMovesOnTheOtherSide) {
  for (bool accept : {true, false}) {
    Replica a = fresh("alice");
    std::string p = a.add(std::nullopt, "start INSERTED end");
    auto id = a.mut().insert_tracked_change("insertion", p, 6, 14, "Ann", "");
    ASSERT_TRUE(id);
    a.commit();
    Replica b = fork_of(a, "bob");
    auto ma = a.mut();
    ASSERT_TRUE(accept ? ma.accept_change(*id) : ma.reject_change(*id));
    // Bob types before the change and after it: the range moves.
    ASSERT_TRUE(b.mut().splice_text(p, 0, 0, "NEW "));
    ASSERT_TRUE(b.mut().splice_text(p, 22, 0, " tail"));
    sync(a, b);
    Snapshot sa = a.snap(), sb = b.snap();
    EXPECT_EQ(texts(sa), texts(sb));
    EXPECT_EQ(sa.blocks[0].text, accept ? "NEW start INSERTED end tail" : "NEW start  end tail");
    EXPECT_TRUE(sa.changes.empty());
    EXPECT_TRUE(sa.blocks[0].marks.empty());
  }
}

// document_from builds a document from Markdown in one commit after genesis, labelled import
// Markdown. Each paragraph, list item, quote line and cell becomes a block. The cells share a
// minted table id rather than the parser's 1. export_body reads back with the same text, kinds and
// marks as the source.
TEST(FolioMarkdown, ImportWritesBlocksAndExportReadsBack) {
  const char* md =
      "# Title\n\nSome *em* and [link](https://x.org).\n\n- one\n  1. two\n\n> quoted\n\n"
      "| a | b |\n|---|---|\n| c | d |\n\n```sh\necho hi\n```\n";
  auto doc = markdown::document_from(md, "carol");
  ASSERT_TRUE(doc) << doc.error().display();
  Replica r(std::move(*doc));
  Snapshot s = r.snap();
  EXPECT_EQ(texts(s),
            "[heading:Title][paragraph:Some em and link.][list_item:one][list_item:two]"
            "[quote:quoted][cell:a][cell:b][cell:c][cell:d][code:echo hi]");
  EXPECT_EQ(marks_of(s.blocks[1]), "italic@5-7 link@12-16=https://x.org ");
  // The cells of one table share one minted id.
  auto table = s.blocks[5].attrs.at("table");
  EXPECT_NE(table, AttrValue(std::string("1")));
  for (int i = 5; i < 9; ++i) EXPECT_EQ(s.blocks[i].attrs.at("table"), table);
  EXPECT_EQ(s.blocks[8].attrs.at("row"), AttrValue(std::int64_t{1}));
  EXPECT_EQ(s.blocks[3].attrs.at("ordered"), AttrValue(true));

  auto exported = markdown::export_body(r.doc, r.h);
  ASSERT_TRUE(exported);
  auto direct = markdown::parse(md);
  auto round = markdown::parse(*exported);
  ASSERT_TRUE(direct && round);
  ASSERT_EQ(round->size(), direct->size());
  for (std::size_t i = 0; i < round->size(); ++i) {
    EXPECT_EQ((*round)[i].text, (*direct)[i].text);
    EXPECT_EQ((*round)[i].kind, (*direct)[i].kind);
    EXPECT_EQ((*round)[i].marks, (*direct)[i].marks);
  }
  auto versions = history::versions(r.doc);
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(versions[1].message, "import Markdown");
}

// The old blocks are tombstoned and the new ones imported through the same DocMut. The failed
// import of invalid UTF-8 leaves no block behind, so only the heading is live.
TEST(FolioMarkdown, ReplacingTheBodyImportsAfterTombstones) {
  auto doc = markdown::document_from("old one\n\nold two\n", "dave");
  ASSERT_TRUE(doc);
  Replica r(std::move(*doc));
  auto m = r.mut();
  auto old_ids = model::blocks_in_order(r.doc, r.h);
  ASSERT_TRUE(old_ids);
  for (const auto& id : *old_ids) ASSERT_TRUE(m.tombstone_block_in(r.h.body, id));
  auto ids = markdown::import("## new", m);
  ASSERT_TRUE(ids);
  EXPECT_FALSE(markdown::import("bad \xff", m));
  r.commit();
  Snapshot s = r.snap();
  EXPECT_EQ(texts(s), "[heading:new]");
  EXPECT_EQ(s.tombstoned_blocks.size(), 2u);
}

TEST(FolioHistory, StampedCommitsCarryWallClockAndMessage) {
  Replica r = fresh();
  // With nothing pending, commit_stamped makes no version and returns a false result.
  EXPECT_FALSE(history::commit_stamped(r.doc));  // nothing pending
  r.add(std::nullopt, "x");
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  auto hash = history::commit_stamped_with_message(r.doc, "edit: add x");
  ASSERT_TRUE(hash);
  auto versions = history::versions(r.doc);
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(versions[1].hash, *hash);
  EXPECT_EQ(versions[1].message, "edit: add x");
  // The stamp must fall within one minute after the clock reading taken before the commit.
  EXPECT_GE(versions[1].time_ms, before);
  EXPECT_LT(versions[1].time_ms, before + 60'000);
}

// Three replicas edit at random and sync in random pairs: after a full sync they agree, and
// every piece of text anyone typed is still in the document (in a live or removed block).
TEST(FolioMerge, RandomConcurrentEditsConvergeWithoutLosingText) {
  // Twelve seeds, each deterministic through mt19937, so a failing seed can be run again as is.
  for (unsigned seed = 1; seed <= 12; ++seed) {
    std::mt19937 rng(seed);
    // Uniform index in 0 to n-1; n must be at least 1.
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    std::vector<Replica> reps;
    reps.push_back(fresh("r0"));
    reps[0].add(std::nullopt, "seed");
    reps[0].commit();
    reps.push_back(fork_of(reps[0], "r1"));
    reps.push_back(fork_of(reps[0], "r2"));
    std::vector<std::string> tokens;
    // Forty steps, each on a random replica. An empty body or op 0 inserts a block, and ops 1 and
    // 2 type a unique token. Op 3 tombstones a block when more than one is live. Otherwise, if the
    // text has more than one character, a range gets a comment or bold.
    for (int step = 0; step < 40; ++step) {
      Replica& r = reps[pick(3)];
      auto order = model::blocks_in_order(r.doc, r.h);
      ASSERT_TRUE(order);
      auto m = r.mut();
      std::size_t op = pick(5);
      if (order->empty() || op == 0) {
        std::optional<std::string_view> after;
        // Without an anchor the block goes first, as add with no anchor does.
        if (!order->empty() && pick(2)) after = (*order)[pick(order->size())];
        ASSERT_TRUE(m.insert_block(after, "paragraph"));
      } else {
        const std::string& block = (*order)[pick(order->size())];
        auto text = model::block_text(r.doc, r.h, block);
        ASSERT_TRUE(text);
        // Counted in characters, because splice and mark offsets count characters.
        std::size_t len = text::char_count(*text);
        if (op == 1 || op == 2) {
          std::string token = "<" + std::to_string(seed) + "." + std::to_string(step) + ">";
          // At an end, so that no token is typed into another one.
          ASSERT_TRUE(m.splice_text(block, pick(2) ? len : 0, 0, token));
          tokens.push_back(token);
        } else if (op == 3 && order->size() > 1) {
          ASSERT_TRUE(m.tombstone_block_in(r.h.body, block));
        } else if (len > 1) {
          // A nonempty range with end at most len-1: for len 5, start is 0 to 3, and start 3 gives
          // end 4.
          std::size_t start = pick(len - 1);
          std::size_t end = start + 1 + pick(len - start - 1);
          if (pick(2)) {
            auto c = m.insert_comment("x", "");
            ASSERT_TRUE(c && m.add_comment_mark(block, start, end, *c));
          } else {
            ASSERT_TRUE(m.set_mark(block, start, end, "bold", true));
          }
        }
      }
      r.commit();
      if (pick(3) == 0) {
        // About one step in three syncs a pair; b is a+1 or a+2 modulo 3, so it always differs
        // from a.
        std::size_t a = pick(3), b = (a + 1 + pick(2)) % 3;
        sync(reps[a], reps[b]);
      }
    }
    // Syncing 0-1, then 1-2, then 0-1 again passes every edit to all three replicas.
    sync(reps[0], reps[1]);
    sync(reps[1], reps[2]);
    sync(reps[0], reps[1]);
    Snapshot s0 = reps[0].snap();
    std::string all_text;
    for (const auto& b : s0.blocks) all_text += b.text;
    // Tokens may sit in tombstoned blocks, whose text stays readable, so both live and removed
    // text are searched.
    for (const auto& id : s0.tombstoned_blocks) all_text += *model::block_text(reps[0].doc, reps[0].h, id);
    for (const auto& t : tokens) EXPECT_NE(all_text.find(t), std::string::npos) << "seed " << seed << " lost " << t;
    // Replicas 1 and 2 must match replica 0 in blocks, marks, comment count and tombstones.
    for (int k = 1; k < 3; ++k) {
      Snapshot sk = reps[k].snap();
      EXPECT_EQ(texts(sk), texts(s0)) << "seed " << seed;
      ASSERT_EQ(sk.blocks.size(), s0.blocks.size());
      for (std::size_t i = 0; i < sk.blocks.size(); ++i)
        EXPECT_EQ(marks_of(sk.blocks[i]), marks_of(s0.blocks[i])) << "seed " << seed;
      EXPECT_EQ(sk.comments.size(), s0.comments.size());
      EXPECT_EQ(sk.tombstoned_blocks, s0.tombstoned_blocks);
    }
  }
}

}  // namespace
}  // namespace pelm::folio
