// The word processor's action vocabulary: every edit the program makes to a word-processor
// document is one `WordProcessorAction`; presentation requests are `WordProcessorOperation`s.
//
// JSON form: externally tagged. A variant with fields is {"Name": {fields in declaration
// order}}; a variant without fields is its bare name ("Delete", "ZoomIn"). `Region` is a
// bare name ("Body", "Header", "Footer"); `MarkValue` and `AttrValue` are {"Bool": true},
// {"Int": 3}, {"Float": 1.5}, {"Str": "..."}. Optional fields are written as null and may be
// left out when read; byte sequences are arrays of integers 0-255. Unknown members are
// ignored when read. Offsets, lengths and counts of text are in characters.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pelm/actions/catalogue_context.hpp"
#include "pelm/actions/resource.hpp"
#include "pelm/base/error.hpp"
#include "pelm/base/json.hpp"
#include "pelm/folio/blobstore.hpp"
#include "pelm/folio/types.hpp"

namespace pelm::word_processor {

inline constexpr std::string_view kActionKind = "word-processor.action";
inline constexpr std::string_view kOperationKind = "word-processor.operation";

using actions::Region;     // which region's block list a block id refers to
using actions::Selection;  // a selection between two (block, offset) points
using actions::Span;       // characters [start, end) of one block

using folio::AttrValue;  // bool, int64, double, string: "Bool", "Int", "Float", "Str"
using folio::MarkSpan;   // start, end, name, value
using folio::MarkValue;  // bool, int64, string: "Bool", "Int", "Str"

struct ClipBlock {
  std::string kind;
  std::string text;
  std::vector<MarkSpan> marks;
  std::optional<std::int64_t> level;
  std::optional<bool> ordered;
  std::optional<std::string> align;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("kind", s.kind), v("text", s.text), v("marks", s.marks), v("level", s.level),
        v("ordered", s.ordered), v("align", s.align);
  }
  friend bool operator==(const ClipBlock&, const ClipBlock&) = default;
};

struct TocTarget {
  std::string heading;  // block id
  std::int64_t level = 1;
  std::string text;
  std::optional<std::uint64_t> page;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("heading", s.heading), v("level", s.level), v("text", s.text), v("page", s.page);
  }
  friend bool operator==(const TocTarget&, const TocTarget&) = default;
};

// Variants are declared with their JSON name and their fields in declaration order.
#define PELM_WP_VARIANT(Type)                      \
  static constexpr std::string_view kName = #Type; \
  friend bool operator==(const Type&, const Type&) = default

namespace table_edit {
struct InsertRow {
  PELM_WP_VARIANT(InsertRow);
  std::uint64_t at = 0;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("at", s.at);
  }
};
struct InsertColumn {
  PELM_WP_VARIANT(InsertColumn);
  std::uint64_t at = 0;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("at", s.at);
  }
};
struct DeleteRow {
  PELM_WP_VARIANT(DeleteRow);
  std::uint64_t row = 0;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("row", s.row);
  }
};
struct DeleteColumn {
  PELM_WP_VARIANT(DeleteColumn);
  std::uint64_t column = 0;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("column", s.column);
  }
};
struct Delete {
  PELM_WP_VARIANT(Delete);
  static constexpr bool kUnit = true;
  template <class S, class V>
  static void fields(S&, V&&) {}
};
}  // namespace table_edit

using TableEdit = std::variant<table_edit::InsertRow, table_edit::InsertColumn,
                               table_edit::DeleteRow, table_edit::DeleteColumn, table_edit::Delete>;

namespace action {

struct SpliceText {
  PELM_WP_VARIANT(SpliceText);
  Region region = Region::Body;
  std::string block;
  std::uint64_t at = 0, del = 0;
  std::string ins;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("region", s.region), v("block", s.block), v("at", s.at), v("del", s.del), v("ins", s.ins);
  }
};
struct ReplaceSelection {
  PELM_WP_VARIANT(ReplaceSelection);
  Region region = Region::Body;
  std::string start_block;
  std::uint64_t start = 0;
  std::string end_block;
  std::uint64_t end = 0;
  std::string ins;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("region", s.region), v("start_block", s.start_block), v("start", s.start),
        v("end_block", s.end_block), v("end", s.end), v("ins", s.ins);
  }
};
struct SetMark {
  PELM_WP_VARIANT(SetMark);
  Region region = Region::Body;
  std::vector<Span> spans;
  std::string name;
  std::optional<MarkValue> value;
  std::vector<std::string> also_clear;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("region", s.region), v("spans", s.spans), v("name", s.name), v("value", s.value),
        v("also_clear", s.also_clear);
  }
};
struct SetParagraphStyle {
  PELM_WP_VARIANT(SetParagraphStyle);
  Region region = Region::Body;
  std::vector<std::string> blocks;
  std::string kind;
  std::optional<std::int64_t> level;
  std::optional<bool> ordered;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("region", s.region), v("blocks", s.blocks), v("kind", s.kind), v("level", s.level),
        v("ordered", s.ordered);
  }
};
struct ApplyNamedStyle {
  PELM_WP_VARIANT(ApplyNamedStyle);
  Region region = Region::Body;
  std::vector<std::string> blocks;
  std::string style;
  std::optional<std::string> kind;
  std::optional<std::int64_t> level;
  std::optional<bool> ordered;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("region", s.region), v("blocks", s.blocks), v("style", s.style), v("kind", s.kind),
        v("level", s.level), v("ordered", s.ordered);
  }
};
struct SetBlockAttr {
  PELM_WP_VARIANT(SetBlockAttr);
  Region region = Region::Body;
  std::vector<std::string> blocks;
  std::string key;
  AttrValue value;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("region", s.region), v("blocks", s.blocks), v("key", s.key), v("value", s.value);
  }
};
struct SetPageMargins {
  PELM_WP_VARIANT(SetPageMargins);
  double top = 0, right = 0, bottom = 0, left = 0;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("top", s.top), v("right", s.right), v("bottom", s.bottom), v("left", s.left);
  }
};
struct SetStyleProperty {
  PELM_WP_VARIANT(SetStyleProperty);
  std::string style;
  std::string key;
  AttrValue value;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("style", s.style), v("key", s.key), v("value", s.value);
  }
};
struct DeleteStyle {
  PELM_WP_VARIANT(DeleteStyle);
  std::string style;
  std::vector<std::string> fallback_blocks;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("style", s.style), v("fallback_blocks", s.fallback_blocks);
  }
};
struct SetImageCrop {
  PELM_WP_VARIANT(SetImageCrop);
  std::string block;
  std::int64_t left = 0, top = 0, right = 0, bottom = 0;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("block", s.block), v("left", s.left), v("top", s.top), v("right", s.right),
        v("bottom", s.bottom);
  }
};
struct SetImageSize {
  PELM_WP_VARIANT(SetImageSize);
  std::string block;
  std::int64_t width = 0, height = 0;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("block", s.block), v("width", s.width), v("height", s.height);
  }
};
struct SetImagePlacement {
  PELM_WP_VARIANT(SetImagePlacement);
  std::string block;
  std::string anchor;
  std::string wrap;
  std::int64_t x = 0, y = 0, page = 0;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("block", s.block), v("anchor", s.anchor), v("wrap", s.wrap), v("x", s.x), v("y", s.y),
        v("page", s.page);
  }
};
struct InsertTable {
  PELM_WP_VARIANT(InsertTable);
  std::string after;
  std::uint64_t rows = 0, cols = 0;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("after", s.after), v("rows", s.rows), v("cols", s.cols);
  }
};
struct EditTable {
  PELM_WP_VARIANT(EditTable);
  std::string table;
  TableEdit edit;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("table", s.table), v("edit", s.edit);
  }
};
struct InsertImage {
  PELM_WP_VARIANT(InsertImage);
  std::string block;
  std::uint64_t at = 0;
  std::vector<std::uint8_t> bytes;
  std::optional<std::int64_t> width, height;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("block", s.block), v("at", s.at), v("bytes", s.bytes), v("width", s.width),
        v("height", s.height);
  }
};
struct InsertPageBreak {
  PELM_WP_VARIANT(InsertPageBreak);
  Region region = Region::Body;
  std::string block;
  std::uint64_t at = 0;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("region", s.region), v("block", s.block), v("at", s.at);
  }
};
struct SplitBlock {
  PELM_WP_VARIANT(SplitBlock);
  Region region = Region::Body;
  std::string block;
  std::uint64_t at = 0;
  std::string kind;
  std::optional<bool> ordered;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("region", s.region), v("block", s.block), v("at", s.at), v("kind", s.kind),
        v("ordered", s.ordered);
  }
};
struct InsertField {
  PELM_WP_VARIANT(InsertField);
  Region region = Region::Body;
  std::string block;
  std::uint64_t at = 0;
  std::string field;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("region", s.region), v("block", s.block), v("at", s.at), v("field", s.field);
  }
};
struct GenerateToc {
  PELM_WP_VARIANT(GenerateToc);
  std::vector<TocTarget> entries;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("entries", s.entries);
  }
};
struct PasteFragment {
  PELM_WP_VARIANT(PasteFragment);
  Region region = Region::Body;
  std::string start_block;
  std::uint64_t start = 0;
  std::string end_block;
  std::uint64_t end = 0;
  std::vector<ClipBlock> blocks;
  bool adopt_first_style = false;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("region", s.region), v("start_block", s.start_block), v("start", s.start),
        v("end_block", s.end_block), v("end", s.end), v("blocks", s.blocks),
        v("adopt_first_style", s.adopt_first_style);
  }
};
struct InsertParagraph {
  PELM_WP_VARIANT(InsertParagraph);
  std::string after;
  std::string text;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("after", s.after), v("text", s.text);
  }
};
struct RemoveBlocks {
  PELM_WP_VARIANT(RemoveBlocks);
  std::vector<std::string> blocks;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("blocks", s.blocks);
  }
};
struct ReplaceBody {
  PELM_WP_VARIANT(ReplaceBody);
  std::string markdown;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("markdown", s.markdown);
  }
};
struct AcceptChanges {
  PELM_WP_VARIANT(AcceptChanges);
  std::optional<std::string> id;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("id", s.id);
  }
};
struct RejectChanges {
  PELM_WP_VARIANT(RejectChanges);
  std::optional<std::string> id;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("id", s.id);
  }
};
struct ResolveComment {
  PELM_WP_VARIANT(ResolveComment);
  std::string id;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("id", s.id);
  }
};
struct AddComment {
  PELM_WP_VARIANT(AddComment);
  std::string block;
  std::uint64_t start = 0, end = 0;
  std::string author, date, text;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("block", s.block), v("start", s.start), v("end", s.end), v("author", s.author),
        v("date", s.date), v("text", s.text);
  }
};
struct ReplyToComment {
  PELM_WP_VARIANT(ReplyToComment);
  std::string comment, author, date, text;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("comment", s.comment), v("author", s.author), v("date", s.date), v("text", s.text);
  }
};

}  // namespace action

using WordProcessorAction = std::variant<
    action::SpliceText, action::ReplaceSelection, action::SetMark, action::SetParagraphStyle,
    action::ApplyNamedStyle, action::SetBlockAttr, action::SetPageMargins, action::SetStyleProperty,
    action::DeleteStyle, action::SetImageCrop, action::SetImageSize, action::SetImagePlacement,
    action::InsertTable, action::EditTable, action::InsertImage, action::InsertPageBreak,
    action::SplitBlock, action::InsertField, action::GenerateToc, action::PasteFragment,
    action::InsertParagraph, action::RemoveBlocks, action::ReplaceBody, action::AcceptChanges,
    action::RejectChanges, action::ResolveComment, action::AddComment, action::ReplyToComment>;

// Presentation requests, which only an editor window performs.
namespace operation {
#define PELM_WP_UNIT(Type)              \
  struct Type {                         \
    PELM_WP_VARIANT(Type);              \
    static constexpr bool kUnit = true; \
    template <class S, class V>         \
    static void fields(S&, V&&) {}      \
  }
struct Open {
  PELM_WP_VARIANT(Open);
  std::optional<std::string> path;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("path", s.path);
  }
};
struct Save {
  PELM_WP_VARIANT(Save);
  std::optional<std::string> path;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("path", s.path);
  }
};
struct SaveAs {
  PELM_WP_VARIANT(SaveAs);
  std::optional<std::string> path;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("path", s.path);
  }
};
PELM_WP_UNIT(Find);
PELM_WP_UNIT(ZoomIn);
PELM_WP_UNIT(ZoomOut);
PELM_WP_UNIT(ZoomReset);
PELM_WP_UNIT(ToggleSpellcheck);
PELM_WP_UNIT(ToggleMarkup);
PELM_WP_UNIT(ToggleStyles);
PELM_WP_UNIT(ToggleRuler);
PELM_WP_UNIT(ToggleOutline);
PELM_WP_UNIT(ToggleHistory);
#undef PELM_WP_UNIT
struct NavigateTo {
  PELM_WP_VARIANT(NavigateTo);
  std::string block;
  std::uint64_t start = 0, end = 0;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("block", s.block), v("start", s.start), v("end", s.end);
  }
};
struct ShowRevision {
  PELM_WP_VARIANT(ShowRevision);
  std::uint64_t index = 0;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("index", s.index);
  }
};
}  // namespace operation

#undef PELM_WP_VARIANT

using WordProcessorOperation =
    std::variant<operation::Open, operation::Save, operation::SaveAs, operation::Find,
                 operation::ZoomIn, operation::ZoomOut, operation::ZoomReset,
                 operation::ToggleSpellcheck, operation::ToggleMarkup, operation::ToggleStyles,
                 operation::ToggleRuler, operation::ToggleOutline, operation::ToggleHistory,
                 operation::NavigateTo, operation::ShowRevision>;

// JSON form (see the top of this header). Reading never throws; a value of the wrong shape
// is an error naming the member.
Json to_json(const WordProcessorAction& action);
Result<WordProcessorAction> action_from_json(const Json& value);
Json to_json(const WordProcessorOperation& operation);
Result<WordProcessorOperation> operation_from_json(const Json& value);
Json to_json(const TableEdit& edit);
Json to_json(const AttrValue& value);
Json to_json(const MarkValue& value);

// The variant's name ("SpliceText").
std::string_view name(const WordProcessorAction& action);

// The encoded forms: kind "word-processor.action" / "word-processor.operation".
actions::EncodedAction encode(const WordProcessorAction& action);
actions::EncodedAction encode(const WordProcessorOperation& operation);

// The longest text an action may insert, in characters.
inline constexpr std::size_t kTextLimit = 1'000'000;

// The hyperlink rule of every "link" mark (`folio::canonical_link_target` owns it); a link
// is stored in the canonical form that function returns.
bool is_safe_hyperlink(std::string_view target);

// A name as actions use them for marks, kinds and styles: 1-128 bytes of ASCII letters,
// digits, "-" and "_".
bool is_name(std::string_view text);

// Encoders of the catalogue's argument-taking actions. They read their arguments with
// `ActionArgs::text` (absent reads as empty unless refused below) and refuse with an
// ActionError of kind "pelm.invalid_arguments" and the message of the rule.
namespace encoders {
// "author", "text", "date" -> AddComment over [start, end) of `block`.
actions::Encoded add_comment(const std::string& block, std::uint64_t start, std::uint64_t end,
                             const actions::ActionArgs& args);
// "author", "text", "date" -> ReplyToComment.
actions::Encoded reply(const std::string& comment, const actions::ActionArgs& args);
// "text" -> ReplaceSelection; an empty text deletes the selection, an absent one is refused.
actions::Encoded replace_selection(const Selection& selection, const actions::ActionArgs& args);
// "target" (trimmed) -> SetMark "link" = Str(target) over the spans.
actions::Encoded set_hyperlink(Region region, const std::vector<Span>& spans,
                               const actions::ActionArgs& args);
// The content hash (parameter "value") -> InsertImage at the caret with the stored bytes
// and the sniffed pixel size. `store` null: the user's default blob store.
actions::Encoded place_image(const std::string& block, std::uint64_t at,
                             const actions::ActionArgs& args,
                             const folio::blobstore::Store* store = nullptr);
}  // namespace encoders

}  // namespace pelm::word_processor
