/*
 * Checks the catalogue that `resources` builds from a document and a CatalogueContext: one
 * document resource whose ordered actions and child resources are compared by id, kind, label,
 * contract and encoded payload. The children include revisions, notes, bookmarks, styles, review,
 * images, tables, sections, the selection and search results. Helpers build documents from
 * Markdown as actor "alice", make model edits through DocMut and commit them, and walk the
 * resulting Resource tree by id. Other tests compare has_denoted_content with denoted_content and
 * pin the short_label rule. One test runs catalogue actions end to end: register_actions fills a
 * registry and door::invoke_json performs them on the document.
 */
#include "pelm/word_processor/catalogue.hpp"

#include <gtest/gtest.h>

#include "pelm/folio/markdown.hpp"
#include "pelm/folio/model.hpp"
#include "pelm/word_processor/edits.hpp"

namespace pelm::word_processor {
namespace {

using actions::Resource;
using folio::DocMut;

// A failed import records a non-fatal failure carrying the error's display text; the document is
// moved out of the result.
crdt::Document from_markdown(std::string_view md) {
  auto d = folio::markdown::document_from(md, "alice");
  EXPECT_TRUE(d) << d.error().display();
  return std::move(*d);
}

// Runs f against a DocMut over the opened handle and an id generator seeded from the document,
// then commits with a stamp so the edits form one history version. The ASSERTs return from edit
// only, so a failed open skips f while the calling test carries on.
template <class F>
void edit(crdt::Document& doc, F&& f) {
  auto h = folio::model::open(doc);
  ASSERT_TRUE(h);
  auto ids = folio::model::seeded_id_gen(doc, *h);
  ASSERT_TRUE(ids);
  DocMut mut(doc, *h, *ids);
  f(mut, *h);
  folio::history::commit_stamped(doc);
}

// Block ids of the body in document order, the form in which catalogue resources and actions refer
// to blocks.
std::vector<std::string> body_ids(const crdt::Document& doc) {
  auto h = folio::model::open(doc);
  auto ids = folio::model::blocks_in_order(doc, *h);
  return *ids;
}

std::vector<std::string> action_ids(const Resource& r) {
  std::vector<std::string> out;
  for (const auto& a : r.actions()) out.push_back(a.id());
  return out;
}
std::vector<std::string> child_ids(const Resource& r) {
  std::vector<std::string> out;
  for (const auto& c : r.children()) out.push_back(c.id());
  return out;
}
// Depth-first, pre-order search of the resource tree by id. The pointer aims into r, so it is
// valid only while that Resource is alive and unchanged; after d is reassigned, find must run
// again, as the review test does.
const Resource* find(const Resource& r, std::string_view id) {
  if (r.id() == id) return &r;
  for (const auto& c : r.children())
    if (const auto* f = find(c, id)) return f;
  return nullptr;
}
// Searches only r's own actions, not its children's; nullptr lets tests assert that an action is
// not offered.
const actions::ActionSpec* action(const Resource& r, std::string_view id) {
  for (const auto& a : r.actions())
    if (a.id() == id) return &a;
  return nullptr;
}

// The thirteen file and view actions that open the document resource's action list in these tests,
// in this order, with or without a selection and for a non-folio document too; each test appends
// the actions that follow.
const std::vector<std::string> kFileAndView = {
    "open",       "save",   "save-as", "find",  "zoom-in", "zoom-out", "zoom-reset",
    "spellcheck", "markup", "styles",  "ruler", "outline", "history"};

// Takes a by value so it can be extended and returned without touching the caller's vector.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Catalogue, DocumentActionsWithoutASelection) {
  auto doc = from_markdown("first\n\nsecond\n");
  // An empty context means no caret, selection or search matches.
  auto res = resources({}, doc);
  ASSERT_EQ(res.size(), 1u);
  const auto& d = res[0];
  EXPECT_EQ(d.id(), "word-processor.document");
  EXPECT_EQ(d.kind(), "word_processor.document");
  EXPECT_EQ(d.label(), "Document");
  EXPECT_EQ(action_ids(d),
            concat(kFileAndView, {"insert-table", "place-image", "insert-page-break", "align-left",
                                  "align-center", "align-right", "align-justify"}));
  // The caret defaults to the first block, the targets to the caret block.
  auto first = body_ids(doc)[0];
  // Encoding with empty ActionArgs fills the payload from defaults: two rows and two columns at
  // the caret block.
  auto table = action(d, "insert-table")->encode({});
  ASSERT_TRUE(table);
  EXPECT_EQ(table->payload, to_json(action::InsertTable{first, 2, 2}));
  auto align = action(d, "align-center")->encode({});
  EXPECT_EQ(align->payload,
            to_json(action::SetBlockAttr{Region::Body, {first}, "align", std::string("center")}));
  // A fresh document has history and the built-in styles, nothing else to list.
  EXPECT_EQ(child_ids(d),
            (std::vector<std::string>{"word-processor.revisions", "word-processor.styles"}));
}

TEST(Catalogue, Contracts) {
  auto doc = from_markdown("x\n");
  auto d = resources({}, doc)[0];
  const auto& open = action(d, "open")->contract();
  EXPECT_EQ(open.risk, actions::Risk::Destructive);
  EXPECT_EQ(open.execution, actions::Execution::background(false));
  EXPECT_EQ(open.result, actions::ContractResult::job());
  EXPECT_EQ(action(d, "open")->kind(), "word-processor.operation");
  // Args are set by name; the payload is a JSON object keyed by the action's variant name, here
  // SaveAs holding its path.
  auto saved = action(d, "save-as")->encode(actions::ActionArgs().set("path", "/tmp/out.md"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(json::dump(saved->payload), R"({"SaveAs":{"path":"/tmp/out.md"}})");
  const auto& zoom = *action(d, "zoom-in");
  EXPECT_EQ(zoom.kind(), "word-processor.operation");
  EXPECT_EQ(zoom.contract().execution, actions::Execution::immediate());
  EXPECT_EQ(zoom.contract().result, actions::ContractResult::none());
  // Only the destructive risk is ruled out for zoom; its exact risk level is left open.
  EXPECT_NE(zoom.contract().risk, actions::Risk::Destructive);
  EXPECT_EQ(action(d, "insert-table")->contract().risk, actions::Risk::Low);
  // place-image takes its input from content rather than from args, described to callers as a
  // content hash.
  EXPECT_TRUE(action(d, "place-image")->input().from_content);
  EXPECT_EQ(action(d, "place-image")->input().summary, "content hash");
}

TEST(Catalogue, SelectionActionsAndChild) {
  auto doc = from_markdown("hello world\n\nnext\n");
  auto ids = body_ids(doc);
  CatalogueContext ctx;
  // Selection fields are region, start block, start offset, end block, end offset; here the
  // characters "hello" of the first block.
  ctx.selection = Selection{Region::Body, ids[0], 0, ids[0], 5};
  // selection_spans gives the selected range per block as block, start, end, matching the
  // one-block Selection.
  ctx.selection_spans = {{ids[0], 0, 5}};
  auto d = resources(ctx, doc)[0];
  // A selection adds set-hyperlink, replace-selection and add-comment between insert-table and
  // place-image.
  EXPECT_EQ(action_ids(d),
            concat(kFileAndView, {"insert-table", "set-hyperlink", "replace-selection",
                                  "add-comment", "place-image", "insert-page-break", "align-left",
                                  "align-center", "align-right", "align-justify"}));
  // The selection resource comes first among the document's children.
  const auto& sel = d.children().at(0);
  // The id encodes both ends as block:start:block:end, so a changed selection gives a different
  // resource id.
  EXPECT_EQ(sel.id(), "word-processor.selection:" + ids[0] + ":0:" + ids[0] + ":5");
  EXPECT_EQ(sel.kind(), "word_processor.selection");
  EXPECT_EQ(sel.label(), "Current selection");
  EXPECT_EQ(action_ids(sel), (std::vector<std::string>{"replace"}));

  // A selection across blocks, or an empty one, offers no comment.
  ctx.selection = Selection{Region::Body, ids[0], 2, ids[1], 1};
  EXPECT_EQ(action(resources(ctx, doc)[0], "add-comment"), nullptr);
  ctx.selection = Selection{Region::Body, ids[0], 2, ids[0], 2};
  EXPECT_EQ(action(resources(ctx, doc)[0], "add-comment"), nullptr);
  // A header selection gets no comment either, so add-comment needs a non-empty selection inside
  // one body block.
  ctx.selection = Selection{Region::Header, ids[0], 0, ids[0], 2};
  EXPECT_EQ(action(resources(ctx, doc)[0], "add-comment"), nullptr);
}

TEST(Catalogue, NotAFolioDocument) {
  // A bare crdt::Document has no folio model; the catalogue still builds actions and the selection
  // child from the context alone.
  crdt::Document doc("x");
  CatalogueContext ctx;
  ctx.caret_block = "b";
  ctx.selection = Selection{Region::Body, "b", 0, "b", 3};
  ctx.selection_spans = {{"b", 0, 3}};
  auto res = resources(ctx, doc);
  ASSERT_EQ(res.size(), 1u);
  // Without the model the list ends at add-comment: place-image, insert-page-break and the align
  // actions are absent, and no revisions or styles child appears.
  EXPECT_EQ(action_ids(res[0]), concat(kFileAndView, {"insert-table", "set-hyperlink",
                                                      "replace-selection", "add-comment"}));
  EXPECT_EQ(child_ids(res[0]), (std::vector<std::string>{"word-processor.selection:b:0:b:3"}));
  // With nothing to export, denoted_content yields nullopt rather than an empty string.
  EXPECT_EQ(denoted_content({}, doc), std::nullopt);
}

// The cheap question gives the answer of the full export on every kind of body, including
// tables that cannot be written as Markdown (their body denotes nothing).
TEST(Catalogue, HasDenotedContentAgreesWithTheExport) {
  // Untouched tables keep the defaults; any other value in either field makes the loop rewrite
  // both cells' attributes.
  struct Case {
    const char* name;
    std::string markdown;
    std::int64_t second_cell_col = 1;  // 0: the second cell lands on the first one's place
    std::int64_t first_cell_row = 0;   // -1: a cell outside any table
    bool expected;
  };
  const std::string table = "| a | b |\n| --- | --- |\n| c | d |\n";
  // The table has two rows of two cells, so cells[0] is "a" at row 0 and cells[1] is "b" at column
  // 1. Column 0 stacks b onto a, and row -1 moves a out of the grid; either way the body has
  // nothing to export. An empty body exports nothing as well.
  const Case cases[] = {
      {"empty body", "", 1, 0, false},
      {"text", "one\n\ntwo\n", 1, 0, true},
      {"a table", table, 1, 0, true},
      {"text and a table", "intro\n\n" + table, 1, 0, true},
      {"two cells in one place", table, 0, 0, false},
      {"a cell outside the table", "intro\n\n" + table, 1, -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = from_markdown(c.markdown);
    std::vector<std::string> cells;
    auto h = folio::model::open(doc);
    auto snap = folio::model::materialize(doc, *h);
    for (const auto& b : snap->blocks)
      if (b.kind == "cell") cells.push_back(b.id);
    // Both attributes are written together; writing back column 1 or row 0 leaves that cell where
    // it was, so each case moves only one cell.
    if (c.second_cell_col != 1 || c.first_cell_row != 0) {
      ASSERT_GE(cells.size(), 2u);
      edit(doc, [&](DocMut& mut, const folio::Handle&) {
        ASSERT_TRUE(mut.set_attr(cells[1], "col", c.second_cell_col));
        ASSERT_TRUE(mut.set_attr(cells[0], "row", c.first_cell_row));
      });
    }
    // The cheap check and the presence of an exported text must agree in every case.
    EXPECT_EQ(has_denoted_content({}, doc), c.expected);
    EXPECT_EQ(denoted_content({}, doc).has_value(), c.expected);
  }
  // A document without the folio model denotes nothing.
  crdt::Document not_folio("x");
  EXPECT_FALSE(has_denoted_content({}, not_folio));
}

TEST(Catalogue, ReviewWithCommentsRepliesAndChanges) {
  auto doc = from_markdown("some text to review\n\nmore\n");
  auto ids = body_ids(doc);
  std::string comment;
  edit(doc, [&](DocMut& m, const folio::Handle&) {
    comment = *m.insert_comment("  Ann  Lee ", "");
    auto blk = m.insert_comment_block(comment, "paragraph");
    ASSERT_TRUE(m.splice_comment_text(comment, *blk, 0, 0, "please\n check"));
    // Anchors the comment on characters 5 to 9 of the first block, the span go-to-anchor later
    // navigates to.
    ASSERT_TRUE(m.add_comment_mark(ids[0], 5, 9, comment));
    // 65 replies, one more than the catalogue lists under a comment.
    for (int i = 0; i < 65; ++i) ASSERT_TRUE(m.add_comment_reply(comment, "Bob", "", "ok"));
  });
  // Only a comment: review without accept-all / reject-all.
  auto d = resources({}, doc)[0];
  const auto* review = find(d, "word-processor.review");
  ASSERT_NE(review, nullptr);
  EXPECT_TRUE(review->actions().empty());
  const auto* c = find(d, "word-processor.comment:" + comment);
  ASSERT_NE(c, nullptr);
  // The label joins the author and the comment text, each with whitespace runs collapsed and
  // trimmed: "  Ann  Lee " and "please\n check" become "Ann Lee" and "please check".
  EXPECT_EQ(c->label(), "Comment by Ann Lee: please check");
  EXPECT_EQ(action_ids(*c), (std::vector<std::string>{"resolve", "go-to-anchor", "reply"}));
  EXPECT_EQ(json::dump(action(*c, "go-to-anchor")->encode({})->payload),
            R"({"NavigateTo":{"block":")" + ids[0] + R"(","start":5,"end":9}})");
  // Replies are capped at 64 children.
  ASSERT_EQ(c->children().size(), 64u);
  EXPECT_EQ(c->children()[0].label(), "Reply by Bob: ok");
  EXPECT_EQ(c->children()[0].kind(), "word_processor.comment-reply");

  std::string change;
  edit(doc, [&](DocMut& m, const folio::Handle&) {
    // An empty author is labelled "Unknown author"; once a tracked change exists, the review
    // resource gains accept-all and reject-all.
    change = *m.insert_tracked_change("deletion", ids[1], 0, 2, "", "");
  });
  d = resources({}, doc)[0];
  review = find(d, "word-processor.review");
  EXPECT_EQ(action_ids(*review), (std::vector<std::string>{"accept-all", "reject-all"}));
  // Rejecting every change takes away what people wrote: it must be confirmed.
  EXPECT_EQ(action(*review, "reject-all")->contract().confirmation,
            actions::Confirmation::confirm());
  EXPECT_FALSE(action(*review, "accept-all")->contract().confirmation.required());
  // Comments are listed before changes.
  EXPECT_EQ(child_ids(*review), (std::vector<std::string>{"word-processor.comment:" + comment,
                                                          "word-processor.change:" + change}));
  const auto& ch = review->children()[1];
  EXPECT_EQ(ch.label(), "Deletion by Unknown author");
  // Accepting one change encodes AcceptChanges with that change's id.
  EXPECT_EQ(action(ch, "accept")->encode({})->payload, to_json(action::AcceptChanges{change}));
}

TEST(Catalogue, RevisionsKeepTheLast64NumberedOverTheWholeHistory) {
  auto doc = from_markdown("x\n");
  auto ids = body_ids(doc);
  // The Markdown import may already have recorded versions, so the loop starts from their count
  // and stops at exactly 70.
  auto before = folio::history::versions(doc).size();
  for (std::size_t i = before; i < 70; ++i) {
    // Each pass splices a "y" and commits a stamped version; only the last carries a message, with
    // a run of spaces in it.
    ASSERT_TRUE(apply(doc, action::SpliceText{Region::Body, ids[0], 0, 0, "y"}));
    if (i == 69)
      folio::history::commit_stamped_with_message(doc, "last   edit");
    else
      folio::history::commit_stamped(doc);
  }
  auto versions = folio::history::versions(doc);
  ASSERT_EQ(versions.size(), 70u);
  auto d = resources({}, doc)[0];
  const auto* revs = find(d, "word-processor.revisions");
  ASSERT_NE(revs, nullptr);
  EXPECT_EQ(revs->label(), "Revision history");
  // Of 70 versions the last 64 are kept, so the first child is versions[6]: its label is 1-based
  // ("Revision 7") while the ShowRevision index is 0-based (6). children[62] is versions[68],
  // "Revision 69", and the last child shows its message with the spaces collapsed.
  ASSERT_EQ(revs->children().size(), 64u);
  const auto& first = revs->children().front();
  EXPECT_EQ(first.id(), "word-processor.revision:" + versions[6].hash.hex());
  EXPECT_EQ(first.label(), "Revision 7");
  EXPECT_EQ(json::dump(first.actions()[0].encode({})->payload), R"({"ShowRevision":{"index":6}})");
  EXPECT_EQ(revs->children()[62].label(), "Revision 69");
  EXPECT_EQ(revs->children().back().label(), "last edit");
}

TEST(Catalogue, SearchHitsAreLimitedAndLabelled) {
  auto doc = from_markdown("find me here\n");
  auto b = body_ids(doc)[0];
  CatalogueContext ctx;
  // 70 matches over "find" (0..4), more than the 64 listed.
  for (int i = 0; i < 70; ++i) ctx.search_matches.push_back({b, 0, 4});
  // Match 1 names a block not in the document and match 2 is an empty range; both stay listed,
  // with other labels.
  ctx.search_matches[1] = {"gone", 0, 1};
  ctx.search_matches[2] = {b, 4, 4};
  auto d = resources(ctx, doc)[0];
  const auto* results = find(d, "word-processor.search-results");
  ASSERT_NE(results, nullptr);
  ASSERT_EQ(results->children().size(), 64u);
  EXPECT_EQ(results->children()[0].id(), "word-processor.search-hit:" + b + ":0:4");
  // A label quotes the matched text; the match in an unknown block falls back to its 1-based
  // number, and the empty range reads "Empty match".
  EXPECT_EQ(results->children()[0].label(), "Result: find");
  EXPECT_EQ(results->children()[1].label(), "Result 2");
  EXPECT_EQ(results->children()[2].label(), "Result: Empty match");
  EXPECT_EQ(action_ids(results->children()[0]), (std::vector<std::string>{"go-to"}));
}

TEST(Catalogue, NotesBookmarksStylesImagesTablesAndSections) {
  // A 60-character level-one heading and a 48-character level-two heading, then "text" and a 2x2
  // table; ids[2] is the "text" paragraph.
  std::string heading60(60, 'h'), heading48(48, 'k');
  auto doc = from_markdown("# " + heading60 + "\n\n## " + heading48 +
                           "\n\ntext\n\n| a | b |\n|---|---|\n| c | d |\n");
  auto ids = body_ids(doc);
  std::string note, image;
  // Adds a footnote, a bookmark, a bold "fancy" style used by ids[2], and an image block cropped
  // 4200 on the left and 4300 on the right.
  edit(doc, [&](DocMut& m, const folio::Handle&) {
    note = *m.insert_note("footnote", ids[2], "  a   note ");
    ASSERT_TRUE(m.add_bookmark("top", ids[2], 0, 1));
    ASSERT_TRUE(m.set_style("fancy", {{"bold", true}}));
    ASSERT_TRUE(m.set_attr(ids[2], "style", std::string("fancy")));
    image = *m.insert_block(ids[2], "image");
    ASSERT_TRUE(m.set_attr(image, "crop_left", std::int64_t{4200}));
    ASSERT_TRUE(m.set_attr(image, "crop_right", std::int64_t{4300}));
  });
  auto d = resources({}, doc)[0];
  auto children = child_ids(d);
  auto table_res = std::find_if(d.children().begin(), d.children().end(), [](const Resource& r) {
    return r.kind() == "word_processor.table";
  });
  ASSERT_NE(table_res, d.children().end());
  // Document children come in this order: revisions, notes, bookmarks, styles, images, tables,
  // then one section per heading.
  EXPECT_EQ(children,
            (std::vector<std::string>{
                "word-processor.revisions", "word-processor.notes", "word-processor.bookmarks",
                "word-processor.styles", "word-processor.image:" + image, table_res->id(),
                "word-processor.section:" + ids[0], "word-processor.section:" + ids[1]}));
  // Note labels join the note kind and its collapsed text.
  EXPECT_EQ(find(d, "word-processor.note:" + note)->label(), "footnote: a note");
  EXPECT_EQ(find(d, "word-processor.bookmark:top")->label(), "top");

  const auto* styles = find(d, "word-processor.styles");
  ASSERT_NE(styles, nullptr);
  // The built-in body style is listed first and, unlike fancy, offers no delete.
  EXPECT_EQ(styles->children().front().id(), "word-processor.style:body");
  const auto* fancy = find(d, "word-processor.style:fancy");
  ASSERT_NE(fancy, nullptr);
  // Toggles read the current value: fancy is bold, so the label says remove and the payload sets
  // false.
  EXPECT_EQ(action(*fancy, "toggle-bold")->label(), "Remove bold");
  EXPECT_EQ(action(*fancy, "toggle-bold")->encode({})->payload,
            to_json(action::SetStyleProperty{"fancy", "bold", false}));
  // Deleting a style carries the blocks that use it, here ids[2], so their style is cleared with
  // it.
  EXPECT_EQ(action(*fancy, "delete")->encode({})->payload,
            to_json(action::DeleteStyle{"fancy", {ids[2]}}));
  EXPECT_EQ(action(*fancy, "delete")->contract().risk, actions::Risk::Destructive);
  const auto* body = find(d, "word-processor.style:body");
  EXPECT_EQ(action(*body, "delete"), nullptr);

  const auto* img = find(d, "word-processor.image:" + image);
  EXPECT_EQ(action_ids(*img),
            (std::vector<std::string>{"delete", "crop-inset", "reset-crop", "free-position",
                                      "flow-left", "flow-right"}));
  // The inset adds 250 to each side: left 4200+250=4450, right 4300+250=4550, top and bottom
  // 0+250.
  EXPECT_EQ(action(*img, "crop-inset")->encode({})->payload,
            to_json(action::SetImageCrop{image, 4450, 250, 4550, 250}));
  // Flowing right anchors the image to its paragraph with zero offsets and page 0.
  EXPECT_EQ(action(*img, "flow-right")->encode({})->payload,
            to_json(action::SetImagePlacement{image, "paragraph", "right", 0, 0, 0}));
  edit(doc, [&](DocMut& m, const folio::Handle&) {
    ASSERT_TRUE(m.set_attr(image, "crop_left", std::int64_t{4300}));
  });
  auto after_crop = resources({}, doc);
  img = find(after_crop[0], "word-processor.image:" + image);
  // Raising the left crop from 4200 to 4300 makes the catalogue stop offering crop-inset.
  EXPECT_EQ(action(*img, "crop-inset"), nullptr);

  // The table itself offers only append-row, append-column and delete; row and column deletes sit
  // on the cells.
  EXPECT_EQ(action_ids(*table_res),
            (std::vector<std::string>{"append-row", "append-column", "delete"}));
  // The edits that take away what people wrote must be confirmed by whoever performs them; the
  // others need no confirming.
  const auto confirm = actions::Confirmation::confirm();
  EXPECT_EQ(action(*table_res, "delete")->contract().confirmation, confirm);
  EXPECT_EQ(action(*img, "delete")->contract().confirmation, confirm);
  EXPECT_EQ(action(*fancy, "delete")->contract().confirmation, confirm);
  EXPECT_FALSE(action(*table_res, "append-row")->contract().confirmation.required());
  // The table id is the resource id without its "word-processor.table:" prefix.
  auto table_id = table_res->id().substr(std::string("word-processor.table:").size());
  EXPECT_EQ(action(*table_res, "append-row")->encode({})->payload,
            to_json(action::EditTable{table_id, table_edit::InsertRow{2}}));
  ASSERT_EQ(table_res->children().size(), 4u);
  const auto& cell = table_res->children()[3];
  // Cell labels are 1-based: the fourth cell, row 1 column 1, is "Cell 2, 2".
  EXPECT_EQ(cell.label(), "Cell 2, 2");
  EXPECT_EQ(cell.kind(), "word_processor.table-cell");
  EXPECT_EQ(action_ids(cell), (std::vector<std::string>{"delete-row", "delete-column", "go-to"}));
  // Dropping the resource id's first 20 characters leaves the cell block id; go-to selects its
  // first character.
  EXPECT_EQ(json::dump(action(cell, "go-to")->encode({})->payload),
            R"({"NavigateTo":{"block":")" + cell.id().substr(20) + R"(","start":0,"end":1}})");

  const auto* s0 = find(d, "word-processor.section:" + ids[0]);
  // The 60-character heading is cut to 45 characters plus an ellipsis, while the 48-character one
  // stays whole, as short_label does.
  EXPECT_EQ(s0->label(), std::string(45, 'h') + "…");
  EXPECT_EQ(find(d, "word-processor.section:" + ids[1])->label(), heading48);
  // Sections offer three alignments, without justify.
  EXPECT_EQ(action_ids(*s0),
            (std::vector<std::string>{"align-left", "align-center", "align-right"}));
}

TEST(ShortLabel, Rule) {
  // Runs of spaces, newlines and tabs become one space and the ends are trimmed; an all-blank text
  // falls back to the second argument.
  EXPECT_EQ(short_label("  a \n b\tc ", "F"), "a b c");
  EXPECT_EQ(short_label(" \n ", "F"), "F");
  // Up to 48 characters stay whole; past that the label keeps 45 and appends "…".
  EXPECT_EQ(short_label(std::string(48, 'x'), "F"), std::string(48, 'x'));
  EXPECT_EQ(short_label(std::string(49, 'x'), "F"), std::string(45, 'x') + "…");
  // Characters are counted, not bytes: 49 bytes but 48 characters stay whole.
  EXPECT_EQ(short_label("é" + std::string(47, 'x'), "F"), "é" + std::string(47, 'x'));
  EXPECT_EQ(short_label("é" + std::string(48, 'x'), "F"), "é" + std::string(44, 'x') + "…");
}

TEST(Catalogue, PerformedThroughTheDoor) {
  auto doc = from_markdown("hello world\n");
  auto b = body_ids(doc)[0];
  actions::ActionRegistry registry;
  // Only the first registration on a registry succeeds.
  ASSERT_TRUE(register_actions(registry));
  EXPECT_FALSE(register_actions(registry));  // one applier per kind
  // Invocations go through this transport to the appliers registered above.
  actions::LocalTransport transport(registry);
  CatalogueContext ctx;
  ctx.selection = Selection{Region::Body, b, 0, b, 5};
  ctx.selection_spans = {{b, 0, 5}};
  auto res = resources(ctx, doc);

  // The address is resource id, "#", action id; the JSON args replace the selected "hello".
  auto out = actions::door::invoke_json(doc, res,
                                        "word-processor.selection:" + b + ":0:" + b + ":5#replace",
                                        "alice", Json{{"text", "howdy"}}, transport);
  ASSERT_TRUE(out) << out.error().display_text();
  auto link =
      actions::door::invoke_json(doc, resources(ctx, doc), "word-processor.document#set-hyperlink",
                                 "alice", Json{{"target", "http://example.com"}}, transport);
  // An http: target is refused by the applier and comes back as an action error carrying the
  // rule's text; the text checks below show the document kept only the first edit.
  ASSERT_FALSE(link);
  ASSERT_TRUE(link.error().action_error);
  EXPECT_EQ(link.error().action_error->message,
            "hyperlink target must use https:, mailto:, or #bookmark");
  auto h = folio::model::open(doc);
  EXPECT_EQ(*folio::model::block_text(doc, *h, b), "howdy world");
  // The export holds the replaced text followed by a newline.
  EXPECT_EQ(denoted_content({}, doc), std::optional<std::string>("howdy world\n"));
}

}  // namespace
}  // namespace pelm::word_processor
