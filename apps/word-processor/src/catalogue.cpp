/*
 * Builds the word processor's catalogue, a tree of resources with the actions that may be
 * performed on each. It is rebuilt from the document and the caller's context on every call.
 * resources fills the context's defaults through editor_context and adds the actions that need no
 * snapshot. Only when the document opens as a folio document and a shared snapshot is taken does
 * it add caret actions and children for search hits, review items, revisions, notes, bookmarks,
 * styles, images, tables and headings. Fixed actions carry a pre-encoded payload, while encoded
 * ones hold a lambda that calls an encoder with later arguments.
 */
#include "pelm/word_processor/catalogue.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "pelm/base/text.hpp"
#include "pelm/folio/markdown.hpp"
#include "pelm/folio/model.hpp"
#include "pelm/folio/shared_snapshot.hpp"
#include "pelm/word_processor/edits.hpp"

namespace pelm::word_processor {
namespace {

using actions::ActionArgs;
using actions::ActionParam;
using actions::ActionSpec;
using actions::Encoded;
using actions::Resource;
using folio::Block;

// Builds a fixed action from an edit. Only the ids "delete" and "remove" are also flagged
// destructive, so delete-row and delete-column are not.
ActionSpec change(std::string id, std::string label, const WordProcessorAction& action) {
  auto spec = ActionSpec::fixed(std::move(id), std::move(label), encode(action));
  if (spec.id() == "delete" || spec.id() == "remove") spec.destructive();
  return spec;
}

// An edit that takes away what people wrote (a table, an image, a style, every tracked
// change): whoever performs it must confirm it first.
ActionSpec confirmed_change(std::string id, std::string label, const WordProcessorAction& action) {
  // Starts from change, so a "delete" id is both destructive and confirmed. It then replaces only
  // the confirmation in the spec's contract and keeps the rest.
  auto spec = change(std::move(id), std::move(label), action);
  auto contract = spec.contract();
  contract.confirmation = actions::Confirmation::confirm();
  spec.with_contract(std::move(contract));
  return spec;
}

// Presentation operations run immediately and return no result, unlike file actions, which run in
// the background and return a job.
ActionSpec presentation(std::string id, std::string label, const WordProcessorOperation& op) {
  return ActionSpec::fixed(std::move(id), std::move(label), encode(op))
      .execution(actions::Execution::immediate())
      .returns(actions::ContractResult::none());
}

// make builds the operation from the optional path argument; with no path given it receives
// nullopt. All three file actions are flagged destructive.
ActionSpec file_action(std::string id, std::string label,
                       WordProcessorOperation (*make)(std::optional<std::string>)) {
  return ActionSpec::encoded(
             std::move(id), std::move(label), std::string(kOperationKind),
             [make](const ActionArgs& args) -> Encoded { return encode(make(args.text("path"))); })
      .with_params({ActionParam::text(
                       "path", "Direct filesystem path; omit to open the system file picker")},
                   "path (omit to use the system file picker)")
      .destructive()
      .execution(actions::Execution::background(false))
      .returns(actions::ContractResult::job());
}

// Looks up a block attribute by key. str_attr and int_attr below give nullopt or 0 when the
// attribute is absent or holds another alternative, so a missing row attribute reads as row 0.
const folio::AttrValue* attr(const Block& b, std::string_view key) {
  auto it = b.attrs.find(std::string(key));
  return it == b.attrs.end() ? nullptr : &it->second;
}
std::optional<std::string> str_attr(const Block& b, std::string_view key) {
  const auto* v = attr(b, key);
  const auto* s = v ? std::get_if<std::string>(v) : nullptr;
  return s ? std::optional<std::string>(*s) : std::nullopt;
}
std::int64_t int_attr(const Block& b, std::string_view key) {
  const auto* v = attr(b, key);
  const auto* i = v ? std::get_if<std::int64_t>(v) : nullptr;
  return i ? *i : 0;
}

// Adds align-left, align-center and align-right, and align-justify only when justify is true. Each
// sets the align attribute on every listed block in the given region.
void add_align(Resource& r, Region region, const std::vector<std::string>& blocks, bool justify) {
  static const std::pair<const char*, const char*> kAligns[] = {{"left", "Align left"},
                                                                {"center", "Align centre"},
                                                                {"right", "Align right"},
                                                                {"justify", "Justify"}};
  for (const auto& [value, label] : kAligns) {
    if (!justify && std::string_view(value) == "justify") continue;
    r.with_action(change(
        std::string("align-") + value, label,
        action::SetBlockAttr{
            .region = region, .blocks = blocks, .key = "align", .value = std::string(value)}));
  }
}

// The id encodes both ends of the range: block p1 with offsets 3 to 9 gives
// word-processor.selection:p1:3:p1:9, so a different selection yields a different resource. The
// replace lambda holds a copy of the selection, so it always targets this exact range.
Resource selection_child(const Selection& s) {
  std::string id = "word-processor.selection:" + s.start_block + ":" + std::to_string(s.start) +
                   ":" + s.end_block + ":" + std::to_string(s.end);
  Resource r(std::move(id), "word_processor.selection", "Current selection");
  r.with_action(ActionSpec::encoded(
                    "replace", "Replace selection", std::string(kActionKind),
                    [s](const ActionArgs& args) { return encoders::replace_selection(s, args); })
                    .with_description("Replacement text for this exact selection")
                    .with_params({ActionParam::text("text", "Replacement text").required()},
                                 "Replacement text for this exact selection"));
  return r;
}

// Rows 1 to 17: what needs no snapshot of the document.
void add_context_actions(Resource& doc, const EditorContext& ctx) {
  doc.with_action(file_action("open", "Open document", [](std::optional<std::string> p) {
    return WordProcessorOperation(operation::Open{std::move(p)});
  }));
  doc.with_action(file_action("save", "Save document", [](std::optional<std::string> p) {
    return WordProcessorOperation(operation::Save{std::move(p)});
  }));
  doc.with_action(file_action("save-as", "Save document as", [](std::optional<std::string> p) {
    return WordProcessorOperation(operation::SaveAs{std::move(p)});
  }));
  doc.with_action(presentation("find", "Find in document", operation::Find{}));
  doc.with_action(presentation("zoom-in", "Zoom in", operation::ZoomIn{}));
  doc.with_action(presentation("zoom-out", "Zoom out", operation::ZoomOut{}));
  doc.with_action(presentation("zoom-reset", "Reset zoom to 100%", operation::ZoomReset{}));
  doc.with_action(presentation("spellcheck", "Toggle spellcheck", operation::ToggleSpellcheck{}));
  doc.with_action(presentation("markup", "Toggle review markup", operation::ToggleMarkup{}));
  doc.with_action(presentation("styles", "Toggle styles panel", operation::ToggleStyles{}));
  doc.with_action(presentation("ruler", "Toggle ruler", operation::ToggleRuler{}));
  doc.with_action(presentation("outline", "Toggle outline", operation::ToggleOutline{}));
  doc.with_action(presentation("history", "Toggle history", operation::ToggleHistory{}));
  // The table goes after the caret block as found by editor_context and starts at 2 rows by 2
  // columns.
  doc.with_action(change("insert-table", "Insert table",
                         action::InsertTable{.after = ctx.caret_block, .rows = 2, .cols = 2}));
  // Offered only when the context has selection spans. Region and spans are copied into the
  // lambda, so the encoder never refers to ctx, which is a local of resources.
  if (!ctx.selection_spans.empty()) {
    auto region = ctx.region;
    auto spans = ctx.selection_spans;
    doc.with_action(ActionSpec::encoded("set-hyperlink", "Add or change hyperlink",
                                        std::string(kActionKind),
                                        [region, spans](const ActionArgs& args) {
                                          return encoders::set_hyperlink(region, spans, args);
                                        })
                        .with_description("Web URL (https://… or mailto:…) or #bookmark")
                        .with_params({ActionParam::text("target",
                                                        "A safe external URL, mail address, or "
                                                        "document-local #bookmark target")
                                          .required()},
                                     "Web URL (https://… or mailto:…) or #bookmark"));
  }
  if (ctx.selection) {
    Selection s = *ctx.selection;
    doc.with_action(
        ActionSpec::encoded(
            "replace-selection", "Replace selection", std::string(kActionKind),
            [s](const ActionArgs& args) { return encoders::replace_selection(s, args); })
            .with_description("Replacement text for the selected document range")
            .with_params({ActionParam::text(
                              "text", "Text that replaces the current selection (empty deletes it)")
                              .required()},
                         "Replacement text for the selected document range"));
    // Comments are offered only for a non-empty body selection inside one block, such as p1 from 3
    // to 9. A selection spanning two blocks, one in a header or footer, or a collapsed caret gets
    // none.
    if (s.region == Region::Body && s.start_block == s.end_block && s.start < s.end) {
      doc.with_action(ActionSpec::encoded("add-comment", "Add comment", std::string(kActionKind),
                                          [s](const ActionArgs& args) {
                                            return encoders::add_comment(s.start_block, s.start,
                                                                         s.end, args);
                                          })
                          .with_description("Comment text and author for the selected text")
                          .with_params({ActionParam::text("author", "Comment author").required(),
                                        ActionParam::text("text", "Comment text").required(),
                                        ActionParam::text("date", "ISO-8601 comment date")},
                                       "Comment text and author for the selected text"));
    }
  }
}

// The label gives author and text, each shortened by short_label with a fallback for empty values.
// go-to-anchor appears only when the comment has a block and both offsets. Only the first
// kListLimit replies become children, so a thread of 70 replies lists 64.
Resource comment_child(const folio::Comment& c) {
  Resource r("word-processor.comment:" + c.id, "word_processor.comment",
             "Comment by " + short_label(c.author, "Unknown author") + ": " +
                 short_label(c.text(), "Empty comment"));
  r.with_action(change("resolve", "Resolve comment", action::ResolveComment{.id = c.id}));
  if (!c.block.empty() && c.start && c.end)
    r.with_action(ActionSpec::fixed(
        "go-to-anchor", "Go to commented text",
        encode(operation::NavigateTo{.block = c.block, .start = *c.start, .end = *c.end})));
  std::string id = c.id;
  r.with_action(
      ActionSpec::encoded("reply", "Reply to comment", std::string(kActionKind),
                          [id](const ActionArgs& args) { return encoders::reply(id, args); })
          .with_description("Reply text and author, stored in the shared comment thread")
          .with_params({ActionParam::text("author", "Reply author").required(),
                        ActionParam::text("text", "Reply text").required(),
                        ActionParam::text("date", "ISO-8601 reply date")},
                       "Reply text and author, stored in the shared comment thread"));
  for (std::size_t i = 0; i < c.replies.size() && i < kListLimit; ++i) {
    const auto& reply = c.replies[i];
    r.with_child(Resource("word-processor.comment-reply:" + c.id + ":" + reply.id,
                          "word_processor.comment-reply",
                          "Reply by " + short_label(reply.author, "Unknown author") + ": " +
                              short_label(reply.text, "Empty reply")));
  }
  return r;
}

void add_document_children(Resource& doc_res, const EditorContext& ctx, const crdt::Document& doc,
                           const folio::Snapshot& snap) {
  // Only the first kListLimit matches become hits. Each label quotes the matched text clamped to
  // the block: for a 10-character block, a match 8 to 20 becomes 8 to 10, and a match 12 to 15
  // becomes 10 to 10, labelled Empty match. A match in a block the snapshot lacks is labelled by
  // its 1-based position, such as Result 3. NavigateTo keeps the unclamped offsets.
  if (!ctx.search_matches.empty()) {
    Resource results("word-processor.search-results", "word_processor.search-results",
                     "Search results");
    for (std::size_t i = 0; i < ctx.search_matches.size() && i < kListLimit; ++i) {
      const auto& m = ctx.search_matches[i];
      std::string label;
      if (const Block* b = snap.find(m.block)) {
        auto len = text::char_count(b->text);
        auto start = std::min<std::uint64_t>(m.start, len);
        auto end = std::clamp<std::uint64_t>(m.end, start, len);
        label = "Result: " +
                short_label(text::substr_chars(b->text, start, end - start), "Empty match");
      } else {
        label = "Result " + std::to_string(i + 1);
      }
      results.with_child(Resource("word-processor.search-hit:" + m.block + ":" +
                                      std::to_string(m.start) + ":" + std::to_string(m.end),
                                  "word_processor.search-hit", std::move(label))
                             .with_action(ActionSpec::fixed(
                                 "go-to", "Go to result",
                                 encode(operation::NavigateTo{
                                     .block = m.block, .start = m.start, .end = m.end}))));
    }
    doc_res.with_child(std::move(results));
  }

  // The Review child exists when there are comments or tracked changes. accept-all and reject-all
  // appear only when there are changes, and reject-all needs confirmation. Any change type other
  // than "deletion" is labelled Insertion.
  if (!snap.comments.empty() || !snap.changes.empty()) {
    Resource review("word-processor.review", "word_processor.review", "Review");
    if (!snap.changes.empty()) {
      review.with_action(change("accept-all", "Accept all changes", action::AcceptChanges{}));
      review.with_action(
          confirmed_change("reject-all", "Reject all changes", action::RejectChanges{}));
    }
    for (const auto& c : snap.comments) review.with_child(comment_child(c));
    for (const auto& c : snap.changes) {
      std::string kind = c.type == "deletion" ? "Deletion" : "Insertion";
      review.with_child(
          Resource("word-processor.change:" + c.id, "word_processor.change",
                   kind + " by " + short_label(c.author, "Unknown author"))
              .with_action(change("accept", "Accept change", action::AcceptChanges{.id = c.id}))
              .with_action(change("reject", "Reject change", action::RejectChanges{.id = c.id})));
    }
    doc_res.with_child(std::move(review));
  }

  // Revisions come from the document's history, not the snapshot. Only the last kListLimit are
  // listed: with 100 versions, first is 36, so indices 36 to 99 appear. Without a message they are
  // labelled Revision 37 to Revision 100, and ShowRevision gets the absolute index.
  auto versions = folio::history::versions(doc);
  if (!versions.empty()) {
    Resource revisions("word-processor.revisions", "word_processor.revisions", "Revision history");
    std::size_t first = versions.size() > kListLimit ? versions.size() - kListLimit : 0;
    for (std::size_t i = first; i < versions.size(); ++i) {
      const auto& v = versions[i];
      std::string label =
          v.message ? short_label(*v.message, "Revision") : "Revision " + std::to_string(i + 1);
      revisions.with_child(
          Resource("word-processor.revision:" + v.hash.hex(), "word_processor.revision",
                   std::move(label))
              .with_action(ActionSpec::fixed("show", "Show revision",
                                             encode(operation::ShowRevision{.index = i}))));
    }
    doc_res.with_child(std::move(revisions));
  }

  if (!snap.notes.empty()) {
    Resource notes("word-processor.notes", "word_processor.notes", "Notes");
    for (const auto& n : snap.notes)
      notes.with_child(Resource("word-processor.note:" + n.id, "word_processor.note",
                                n.kind + ": " + short_label(n.text, "Empty note")));
    doc_res.with_child(std::move(notes));
  }

  if (!snap.bookmarks.empty()) {
    Resource bookmarks("word-processor.bookmarks", "word_processor.bookmarks", "Bookmarks");
    for (const auto& b : snap.bookmarks)
      bookmarks.with_child(
          Resource("word-processor.bookmark:" + b.name, "word_processor.bookmark", b.name));
    doc_res.with_child(std::move(bookmarks));
  }

  // Styles are listed sorted by name, using a copy so the snapshot is untouched. toggle-bold
  // treats bold as set only when the property holds a true bool, and sets the opposite. Built-in
  // styles get no delete action. Deleting any other style passes every block whose style attribute
  // names it as fallback_blocks.
  if (!snap.styles.empty()) {
    Resource styles("word-processor.styles", "word_processor.styles", "Paragraph styles");
    auto sorted = snap.styles;
    std::sort(sorted.begin(), sorted.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    for (const auto& s : sorted) {
      auto it = s.props.find("bold");
      bool bold = it != s.props.end() && std::holds_alternative<bool>(it->second) &&
                  std::get<bool>(it->second);
      Resource style("word-processor.style:" + s.name, "word_processor.style", s.name);
      style.with_action(
          change("toggle-bold", bold ? "Remove bold" : "Make bold",
                 action::SetStyleProperty{.style = s.name, .key = "bold", .value = !bold}));
      bool builtin = folio::model::is_builtin_style(s.name);
      if (!builtin) {
        std::vector<std::string> users;
        for (const auto& b : snap.blocks)
          if (str_attr(b, "style") == s.name) users.push_back(b.id);
        style.with_action(
            confirmed_change("delete", "Delete style",
                             action::DeleteStyle{.style = s.name, .fallback_blocks = users}));
      }
      styles.with_child(std::move(style));
    }
    doc_res.with_child(std::move(styles));
  }

  // Each image block gets its own child with delete, crop, reset-crop and three placement actions.
  // Missing crop attributes read as 0.
  for (const auto& b : snap.blocks) {
    if (b.kind != "image") continue;
    Resource image("word-processor.image:" + b.id, "word_processor.image", "Image");
    image.with_action(
        confirmed_change("delete", "Delete image", action::RemoveBlocks{.blocks = {b.id}}));
    auto left = int_attr(b, "crop_left"), top = int_attr(b, "crop_top"),
         right = int_attr(b, "crop_right"), bottom = int_attr(b, "crop_bottom");
    // crop-inset adds 250 to every side and is offered only while both opposite pairs sum to at
    // most 8,500. Left 8,000 with right 500 allows it and gives 8,250 and 750; left 8,100 with
    // right 500 does not.
    if (left + right <= 8'500 && top + bottom <= 8'500)
      image.with_action(change("crop-inset", "Crop image by 5%",
                               action::SetImageCrop{.block = b.id,
                                                    .left = left + 250,
                                                    .top = top + 250,
                                                    .right = right + 250,
                                                    .bottom = bottom + 250}));
    // Only the block is set, so every crop field takes the action's default. Offered only when
    // some side is non-zero.
    if (left != 0 || top != 0 || right != 0 || bottom != 0)
      image.with_action(change("reset-crop", "Reset crop", action::SetImageCrop{.block = b.id}));
    struct Placement {
      const char* id;
      const char* label;
      const char* anchor;
      const char* wrap;
    };
    for (const auto& p : {Placement{"free-position", "Place freely on page", "page", "none"},
                          Placement{"flow-left", "Wrap text on right", "paragraph", "left"},
                          Placement{"flow-right", "Wrap text on left", "paragraph", "right"}})
      image.with_action(
          change(p.id, p.label,
                 action::SetImagePlacement{.block = b.id, .anchor = p.anchor, .wrap = p.wrap}));
    doc_res.with_child(std::move(image));
  }

  // Table ids are gathered from the cells' table attribute in first-seen order without duplicates.
  // A cell without the attribute belongs to no table.
  std::vector<std::string> tables;
  for (const auto& b : snap.blocks) {
    if (b.kind != "cell") continue;
    auto t = str_attr(b, "table");
    if (t && std::find(tables.begin(), tables.end(), *t) == tables.end()) tables.push_back(*t);
  }
  // For each table, the highest row and column index among its cells decides where append-row and
  // append-column insert: cells in rows 0 to 2 give InsertRow at 3. Each cell child deletes its
  // own row or column, navigates over its whole text, and is labelled 1-based, so row 0, column 1
  // reads Cell 1, 2.
  for (const auto& t : tables) {
    std::int64_t max_row = 0, max_col = 0;
    std::vector<const Block*> cells;
    for (const auto& b : snap.blocks)
      if (b.kind == "cell" && str_attr(b, "table") == t) {
        cells.push_back(&b);
        max_row = std::max(max_row, int_attr(b, "row"));
        max_col = std::max(max_col, int_attr(b, "col"));
      }
    Resource table("word-processor.table:" + t, "word_processor.table", "Table");
    table.with_action(change(
        "append-row", "Add row",
        action::EditTable{.table = t,
                          .edit = table_edit::InsertRow{static_cast<std::uint64_t>(max_row + 1)}}));
    table.with_action(change("append-column", "Add column",
                             action::EditTable{.table = t,
                                               .edit = table_edit::InsertColumn{
                                                   static_cast<std::uint64_t>(max_col + 1)}}));
    table.with_action(confirmed_change(
        "delete", "Delete table", action::EditTable{.table = t, .edit = table_edit::Delete{}}));
    for (const Block* c : cells) {
      auto row = int_attr(*c, "row"), col = int_attr(*c, "col");
      table.with_child(
          Resource("word-processor.cell:" + c->id, "word_processor.table-cell",
                   "Cell " + std::to_string(row + 1) + ", " + std::to_string(col + 1))
              .with_action(change(
                  "delete-row", "Delete row",
                  action::EditTable{
                      .table = t, .edit = table_edit::DeleteRow{static_cast<std::uint64_t>(row)}}))
              .with_action(
                  change("delete-column", "Delete column",
                         action::EditTable{
                             .table = t,
                             .edit = table_edit::DeleteColumn{static_cast<std::uint64_t>(col)}}))
              .with_action(ActionSpec::fixed(
                  "go-to", "Go to cell",
                  encode(operation::NavigateTo{
                      .block = c->id, .start = 0, .end = text::char_count(c->text)}))));
    }
    doc_res.with_child(std::move(table));
  }

  // Each heading becomes a section labelled by its text, with left, centre and right alignment for
  // that heading alone.
  for (const auto& b : snap.blocks) {
    if (b.kind != "heading") continue;
    Resource section("word-processor.section:" + b.id, "word_processor.section",
                     short_label(b.text, "Heading"));
    add_align(section, Region::Body, {b.id}, false);
    doc_res.with_child(std::move(section));
  }
}

}  // namespace

// Splitting and rejoining also drops leading and trailing whitespace. Length is counted in
// characters: 48 stay whole, while 60 become the first 45 plus the ellipsis, 46 in all.
std::string short_label(std::string_view text_in, std::string_view fallback) {
  std::string joined;
  for (auto word : text::split_whitespace(text_in)) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  if (joined.empty()) return std::string(fallback);
  if (text::char_count(joined) >= 49) return std::string(text::substr_chars(joined, 0, 45)) + "…";
  return joined;
}

// Document order comes from blocks_in_order. A failure there leaves the caret block empty, as for
// a non-folio document. The remaining fields are copied as given.
EditorContext editor_context(const CatalogueContext& context, const crdt::Document& doc) {
  EditorContext ctx;
  if (context.caret_block) {
    ctx.caret_block = *context.caret_block;
  } else if (auto h = folio::model::open(doc)) {
    if (auto ids = folio::model::blocks_in_order(doc, *h); ids && !ids->empty())
      ctx.caret_block = ids->front();
  }
  // An empty target list becomes a single entry, the caret block, so the align actions name at
  // least one block.
  ctx.target_blocks = context.target_blocks.empty() ? std::vector<std::string>{ctx.caret_block}
                                                    : context.target_blocks;
  ctx.caret_offset = context.caret_offset;
  ctx.region = context.region;
  ctx.selection = context.selection;
  ctx.selection_spans = context.selection_spans;
  ctx.search_matches = context.search_matches;
  return ctx;
}

std::vector<Resource> resources(const CatalogueContext& context, const crdt::Document& doc,
                                const folio::blobstore::Store* store) {
  EditorContext ctx = editor_context(context, doc);
  Resource doc_res("word-processor.document", "word_processor.document", "Document");
  add_context_actions(doc_res, ctx);

  // Without a folio handle or a shared snapshot, the document keeps only the context actions and
  // the selection child.
  auto h = folio::model::open(doc);
  auto snap = h ? folio::model::shared_snapshot(doc, *h)
                : Result<std::shared_ptr<const folio::Snapshot>>(fail("no folio"));
  if (!h || !snap) {
    if (ctx.selection) doc_res.with_child(selection_child(*ctx.selection));
    return {std::move(doc_res)};
  }

  // Caret, offset and region are copied out so the lambda and actions below hold values rather
  // than refer to ctx.
  std::string caret = ctx.caret_block;
  std::uint64_t offset = ctx.caret_offset;
  Region region = ctx.region;
  // The image comes from the content input given when the action is performed and is resolved from
  // store by encoders::place_image. The caret and offset are those at catalogue time.
  doc_res.with_action(
      ActionSpec::encoded("place-image", "Place image", std::string(kActionKind),
                          [caret, offset, store](const ActionArgs& args) {
                            return encoders::place_image(caret, offset, args, store);
                          })
          .with_description(
              "Place the single content result of the immediately preceding action at the caret")
          .with_content_input("Image content produced by the preceding action", "content hash"));
  doc_res.with_action(
      change("insert-page-break", "Insert page break",
             action::InsertPageBreak{.region = region, .block = caret, .at = offset}));
  // Unlike headings, the document's alignment includes justify and applies to the target blocks.
  add_align(doc_res, region, ctx.target_blocks, true);

  // Added before add_document_children, so when present it is always the document's first child.
  if (ctx.selection) doc_res.with_child(selection_child(*ctx.selection));
  add_document_children(doc_res, ctx, doc, **snap);
  return {std::move(doc_res)};
}

Result<void> register_actions(actions::ActionRegistry& registry,
                              const folio::blobstore::Store* store) {
  // Registers the applier under kActionKind, the kind every encoded catalogue edit carries. The
  // registry's result is returned as given.
  return registry.add(std::string(kActionKind), applier(store));
}

namespace {

// True when any block has text, so a document whose blocks are all empty denotes nothing.
bool any_text(const folio::Snapshot& snap) {
  return std::any_of(snap.blocks.begin(), snap.blocks.end(),
                     [](const Block& b) { return !b.text.empty(); });
}

}  // namespace

// Gives none when the document does not open, the snapshot fails, no block has text, or the
// Markdown export fails. The context is not used.
std::optional<std::string> denoted_content(const CatalogueContext&, const crdt::Document& doc) {
  auto h = folio::model::open(doc);
  if (!h) return std::nullopt;
  auto snap = folio::model::shared_snapshot(doc, *h);
  if (!snap || !any_text(**snap)) return std::nullopt;
  auto markdown = folio::markdown::export_body(doc, *h);
  if (!markdown) return std::nullopt;
  return *markdown;
}

bool has_denoted_content(const CatalogueContext&, const crdt::Document& doc) {
  auto h = folio::model::open(doc);
  if (!h) return false;
  auto snap = folio::model::shared_snapshot(doc, *h);
  if (!snap || !any_text(**snap)) return false;
  // Only a table can keep the body from being written as Markdown.
  const bool has_cells = std::any_of((*snap)->blocks.begin(), (*snap)->blocks.end(),
                                     [](const Block& b) { return b.kind == "cell"; });
  // Without cells this returns true without exporting. With cells the export is run and its
  // success is the answer, as in denoted_content.
  return !has_cells || folio::markdown::export_body(doc, *h).has_value();
}

}  // namespace pelm::word_processor
