/*
 * Applies one word-processor action to a collaborative document in two phases: a checker first
 * decides whether the action fits the document as it stands, and only then an editor writes it.
 * Both phases share one View, which reads blocks, region orders and the full snapshot lazily and
 * caches them. Nothing in that cache is refreshed by the writes, so every edit reads the state
 * from before the action. A refused check writes nothing at all, while an edit that fails partway
 * returns the error and leaves the writes already made. The applier wraps this for the action
 * framework: it decodes a JSON payload and maps every failure to an invalid-arguments error.
 */
#include "pelm/word_processor/edits.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <map>
#include <set>
#include <tuple>
#include <unordered_set>

#include "pelm/base/text.hpp"
#include "pelm/folio/links.hpp"
#include "pelm/folio/markdown.hpp"
#include "pelm/folio/model.hpp"

namespace pelm::word_processor {
namespace {

using crdt::ObjId;
using folio::Block;
using folio::DocMut;
using folio::Handle;
using folio::Snapshot;

// Shared upper bound on list lengths in an action: mark spans, table-of-contents entries and
// pasted clip blocks.
constexpr std::uint64_t kMaxSpans = 10'000;
// Image payload cap in bytes, 64 × 1024 × 1024.
constexpr std::uint64_t kMaxBlob = 67'108'864;

// Turns a Result carrying a value into a Result<void>, keeping the error; used where an edit
// returns an id that the action does not need.
template <class T>
Result<void> discard(Result<T> r) {
  if (!r) return std::unexpected(std::move(r).error());
  return {};
}

std::uint64_t length_of(const Block& b) { return text::char_count(b.text); }

// Looks up an attribute by key; callers get null when the block lacks it.
const folio::AttrValue* attr(const Block& b, std::string_view key) {
  auto it = b.attrs.find(std::string(key));
  return it == b.attrs.end() ? nullptr : &it->second;
}
// Yields a value only when the attribute exists and holds an integer; any other stored type reads
// as absent.
std::optional<std::int64_t> int_attr(const Block& b, std::string_view key) {
  const auto* v = attr(b, key);
  if (v == nullptr) return std::nullopt;
  if (const auto* i = std::get_if<std::int64_t>(v)) return *i;
  return std::nullopt;
}
std::optional<std::string> str_attr(const Block& b, std::string_view key) {
  const auto* v = attr(b, key);
  if (v == nullptr) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(v)) return *s;
  return std::nullopt;
}
// True only for a stored boolean true; a missing key, a non-boolean or false all give false.
bool bool_attr(const Block& b, std::string_view key) {
  const auto* v = attr(b, key);
  const bool* flag = v ? std::get_if<bool>(v) : nullptr;
  return flag != nullptr && *flag;
}

// Both bounds are inclusive, so in_range(9'500, 0, 9'500) holds.
bool in_range(std::int64_t v, std::int64_t lo, std::int64_t hi) { return v >= lo && v <= hi; }
// NaN and infinities fail even though a plain comparison against the bounds would reject only some
// of them.
bool finite_in(double v, double lo, double hi) { return std::isfinite(v) && v >= lo && v <= hi; }
// Texts an action carries must be valid UTF-8 before their characters can be counted.
bool chars_at_most(std::string_view s, std::size_t limit) {
  return text::is_valid_utf8(s) && text::char_count(s) <= limit;
}
bool within_text_limit(std::string_view s) { return chars_at_most(s, kTextLimit); }
// A "link" mark's value: a string that passes the hyperlink rule.
bool link_value_ok(const MarkValue& value) {
  const auto* target = std::get_if<std::string>(&value);
  return target != nullptr && folio::is_safe_link_target(*target);
}
// An absent level passes; a given level must lie in 0..9.
bool level_ok(const std::optional<std::int64_t>& level) { return !level || in_range(*level, 0, 9); }
bool one_of(std::string_view v, std::initializer_list<std::string_view> options) {
  return std::find(options.begin(), options.end(), v) != options.end();
}

// What the checks and edits read, each part on first use: single blocks by id, a region's
// order when positions matter, the whole snapshot only for actions that need every block.
class View {
 public:
  View(const crdt::Document& doc, const Handle& h) : doc(doc), h(h) {}

  const crdt::Document& doc;
  const Handle& h;

  // Header and Footer select their own region objects; every other value selects the body.
  const ObjId& region(Region r) const {
    return r == Region::Header ? h.header : r == Region::Footer ? h.footer : h.body;
  }
  // A live block of the region (kind, text, attributes); null when there is none.
  const Block* find(Region r, std::string_view id) const {
    // Misses are cached too: a block that is absent or unreadable is stored as nullopt, so it is
    // asked for only once per action.
    auto key = std::make_pair(r, std::string(id));
    auto it = blocks_.find(key);
    if (it == blocks_.end()) {
      auto read = folio::model::live_block_content(doc, region(r), id);
      std::optional<Block> block;
      if (read) block = std::move(*read);
      it = blocks_.emplace(std::move(key), std::move(block)).first;
    }
    return it->second ? &*it->second : nullptr;
  }
  // The region's listed blocks in order (ids with a block object, first listing only).
  const std::vector<std::string>* order(Region r) const {
    // One slot per region, indexed by the enum value; the array has room for three regions.
    auto& slot = orders_[static_cast<std::size_t>(r)];
    if (!slot) {
      // The raw listing can repeat an id or name one whose object is gone. A repeat keeps its
      // first position, and ids without an object under "blocks" are dropped, so indices from
      // index() refer to real blocks.
      auto ids = folio::model::blocks_in_order_in(doc, region(r));
      // A failed read is not cached, so a later call tries again.
      if (!ids) return nullptr;
      auto objects = doc.get_object(region(r), "blocks");
      if (!objects) return nullptr;
      std::vector<std::string> listed;
      listed.reserve(ids->size());  // never reallocated below: `seen` views the ids inside it
      std::unordered_set<std::string_view> seen;
      for (auto& id : *ids) {
        if (seen.contains(id) || !doc.get_object(*objects, id)) continue;
        seen.insert(listed.emplace_back(std::move(id)));
      }
      slot = std::move(listed);
    }
    return &*slot;
  }
  // Linear search over the cached order; nullopt when the order cannot be read or the id is not
  // listed.
  std::optional<std::size_t> index(Region r, std::string_view id) const {
    const auto* list = order(r);
    if (list == nullptr) return std::nullopt;
    for (std::size_t i = 0; i < list->size(); ++i)
      if ((*list)[i] == id) return i;
    return std::nullopt;
  }
  // The whole document; null when it cannot be read.
  const Snapshot* snapshot() const {
    // Materializing reads every block, so only actions that need a whole-document view (table
    // edits, table of contents, resolving all changes) trigger it.
    if (!snap_) {
      auto read = folio::model::materialize(doc, h);
      if (!read) return nullptr;
      snap_ = std::move(*read);
    }
    return &*snap_;
  }

  // Refuses an empty list, any id given twice, and any id with no live block in the region. The
  // edits that loop over such lists rely on this.
  bool block_list(Region r, const std::vector<std::string>& ids) const {
    if (ids.empty()) return false;
    std::set<std::string_view> seen;
    for (const auto& id : ids)
      if (!seen.insert(id).second || find(r, id) == nullptr) return false;
    return true;
  }
  // Only body blocks whose kind is "image" count.
  const Block* image(std::string_view id) const {
    const Block* b = find(Region::Body, id);
    return b != nullptr && b->kind == "image" ? b : nullptr;
  }
  // The two ends of a range in order, each offset within its block. A range within one
  // block needs no positions.
  bool range(Region r, const std::string& sb, std::uint64_t s, const std::string& eb,
             std::uint64_t e) const {
    // Offsets are character counts, so an offset equal to the block length marks the end of its
    // text.
    const Block* start = find(r, sb);
    const Block* end = find(r, eb);
    if (start == nullptr || end == nullptr) return false;
    if (s > length_of(*start) || e > length_of(*end)) return false;
    // Within one block the range may be empty (s == e) but not reversed.
    if (sb == eb) return s <= e;
    auto si = index(r, sb), ei = index(r, eb);
    // Across blocks, the start must come strictly before the end in the region order.
    // replace_range relies on this when it deletes the blocks between them.
    return si && ei && *si < *ei;
  }

 private:
  mutable std::map<std::pair<Region, std::string>, std::optional<Block>> blocks_;
  mutable std::array<std::optional<std::vector<std::string>>, 3> orders_;
  mutable std::optional<Snapshot> snap_;
};

// Accepts only the listed keys, each with its own type and range; an unknown key is refused. Every
// string value must be UTF-8 first, and the 4096 limit for tab_stops and style counts bytes, not
// characters.
bool block_attr_ok(std::string_view key, const AttrValue& v) {
  const auto* s = std::get_if<std::string>(&v);
  const auto* d = std::get_if<double>(&v);
  const auto* i = std::get_if<std::int64_t>(&v);
  if (s && !text::is_valid_utf8(*s)) return false;
  if (key == "align") return s && one_of(*s, {"left", "center", "right", "justify"});
  if (one_of(key, {"page_break_before", "flip_h", "flip_v"}))
    return std::holds_alternative<bool>(v);
  if (one_of(key, {"indent", "line_spacing"})) return d && finite_in(*d, 0, 10'000);
  if (key == "first_line_indent") return d && finite_in(*d, -10'000, 10'000);
  if (one_of(key, {"tab_stops", "style"})) return s && s->size() <= 4096;
  // Integer pixel-like sizes from 1 to 100'000; a double here is refused even if its value is in
  // range.
  if (one_of(key, {"width", "height"})) return i && in_range(*i, 1, 100'000);
  return false;
}

// Whitelist for named-style properties; anything not listed returns false.
bool style_property_ok(std::string_view key, const AttrValue& v) {
  const auto* s = std::get_if<std::string>(&v);
  const auto* d = std::get_if<double>(&v);
  if (s && !text::is_valid_utf8(*s)) return false;
  if (key == "name") return s && chars_at_most(*s, 256);
  if (key == "font") return s && one_of(*s, {"sans", "serif", "mono"});
  if (key == "size") return d && finite_in(*d, 6, 200);
  if (one_of(key, {"bold", "italic"})) return std::holds_alternative<bool>(v);
  // Only the length of seven and the leading '#' are tested.
  if (key == "color") return s && s->size() == 7 && s->front() == '#';
  if (key == "align") return s && one_of(*s, {"left", "center", "right", "justify"});
  if (one_of(key, {"space_before", "space_after", "indent"})) return d && finite_in(*d, 0, 10'000);
  return false;
}

// The 256-character limit applies after trimming, so surrounding whitespace neither counts nor
// makes an author acceptable on its own.
bool author_ok(std::string_view author) {
  if (!text::is_valid_utf8(author)) return false;
  auto t = text::trim(author);
  return !t.empty() && text::char_count(t) <= 256;
}

// The cells of one table and its dimensions.
struct Table {
  // One cell with usable coordinates, kept with its block id.
  struct Cell {
    std::string id;
    std::int64_t row = 0, col = 0;
  };
  // Cells appear in the order the snapshot lists them.
  std::vector<Cell> cells;  // document order; cells with usable coordinates
  std::vector<std::string> damaged;  // cells without usable or with repeated coordinates
  // Dimensions are one past the largest row and column seen, so gaps still widen the grid.
  std::int64_t rows = 0, cols = 0;
  // Empty when the first cell is the first block of the snapshot; insertions at the table's start
  // then go after nothing.
  std::optional<std::string> before;  // the body block just before the first cell

  // Every (row, col) of the rows x cols grid holds exactly one cell. Edits that walk the
  // grid need it; deleting rows, columns or the table does not.
  bool complete() const {
    // Example: cells at (0,0), (0,1) and (1,0) give rows 2 and cols 2. Three cells are fewer than
    // 2 × 2, so the table is incomplete.
    return damaged.empty() && static_cast<std::int64_t>(cells.size()) == rows * cols;
  }

  // Linear scan over the cells; null when no cell sits at (r, c).
  const Cell* at(std::int64_t r, std::int64_t c) const {
    for (const auto& cell : cells)
      if (cell.row == r && cell.col == c) return &cell;
    return nullptr;
  }
};

// Nullopt when the table has no cells at all.
std::optional<Table> read_table(const Snapshot& snap, std::string_view table) {
  // Scans every snapshot block and keeps those of kind "cell" whose "table" attribute equals the
  // given id.
  Table t;
  bool any = false;
  std::set<std::pair<std::int64_t, std::int64_t>> seen;
  for (std::size_t i = 0; i < snap.blocks.size(); ++i) {
    const Block& b = snap.blocks[i];
    if (b.kind != "cell" || str_attr(b, "table") != table) continue;
    // Only the first matching cell sets `before`; later cells of the same table leave it alone.
    if (!any && i > 0) t.before = snap.blocks[i - 1].id;
    any = true;
    auto row = int_attr(b, "row"), col = int_attr(b, "col");
    // A cell with a missing, non-integer or negative coordinate goes to `damaged`, as does a later
    // cell repeating a pair already seen. The first cell at that pair stays usable.
    if (!row || !col || *row < 0 || *col < 0 || !seen.insert({*row, *col}).second) {
      t.damaged.push_back(b.id);
      continue;
    }
    t.cells.push_back({b.id, *row, *col});
    t.rows = std::max(t.rows, *row + 1);
    t.cols = std::max(t.cols, *col + 1);
  }
  if (!any) return std::nullopt;
  return t;
}

// ---- checks ---------------------------------------------------------------------------------

struct Checker {
  // Reads only; every operator returns true when the action may be applied to the document as the
  // View shows it.
  const View& v;

  // Character offsets: `at` may equal the length, and the deletion must end inside the text.
  bool operator()(const action::SpliceText& a) const {
    const Block* b = v.find(a.region, a.block);
    if (b == nullptr) return false;
    auto len = length_of(*b);
    // Testing a.at <= len first keeps `len - a.at` from wrapping. With len 5 and at 3, del 2
    // passes and del 3 is refused.
    return a.at <= len && a.del <= len - a.at && within_text_limit(a.ins);
  }
  bool operator()(const action::ReplaceSelection& a) const {
    return v.range(a.region, a.start_block, a.start, a.end_block, a.end) &&
           within_text_limit(a.ins);
  }
  // Each span must be non-empty and must lie inside its block. A missing value is allowed and
  // means only clearing.
  bool operator()(const action::SetMark& a) const {
    if (a.spans.empty() || a.spans.size() > kMaxSpans) return false;
    for (const auto& s : a.spans) {
      const Block* b = v.find(a.region, s.block);
      if (b == nullptr || !(s.start < s.end) || s.end > length_of(*b)) return false;
    }
    if (!is_name(a.name)) return false;
    for (const auto& n : a.also_clear)
      if (!is_name(n)) return false;
    if (a.value) {
      const auto* str = std::get_if<std::string>(&*a.value);
      if (str != nullptr && !text::is_valid_utf8(*str)) return false;
    }
    // A link mark needs a value that passes the hyperlink rule; the editor later stores its
    // canonical form.
    if (a.name == "link" && a.value && !link_value_ok(*a.value)) return false;
    return true;
  }
  bool operator()(const action::SetParagraphStyle& a) const {
    return v.block_list(a.region, a.blocks) && is_name(a.kind) && level_ok(a.level);
  }
  // The style name is limited to 128 bytes. The kind is checked only when given, because the edit
  // changes the kind only then.
  bool operator()(const action::ApplyNamedStyle& a) const {
    return v.block_list(a.region, a.blocks) && !a.style.empty() && a.style.size() <= 128 &&
           text::is_valid_utf8(a.style) && (!a.kind || is_name(*a.kind)) && level_ok(a.level);
  }
  bool operator()(const action::SetBlockAttr& a) const {
    return v.block_list(a.region, a.blocks) && block_attr_ok(a.key, a.value);
  }
  // All four margins must be finite and between 4 and 10'000.
  bool operator()(const action::SetPageMargins& a) const {
    for (double m : {a.top, a.right, a.bottom, a.left})
      if (!finite_in(m, 4, 10'000)) return false;
    return true;
  }
  bool operator()(const action::SetStyleProperty& a) const {
    // The lookup must succeed and must report the style as not tombstoned; a failed lookup
    // refuses.
    if (!is_name(a.style)) return false;
    auto tombstoned = folio::model::style_is_tombstoned(v.doc, v.h, a.style);
    return tombstoned && !*tombstoned && style_property_ok(a.key, a.value);
  }
  bool operator()(const action::DeleteStyle& a) const {
    // Built-in styles can never be deleted. The style must appear in the style ids, and each
    // fallback block must be a body block that currently carries this style.
    if (!is_name(a.style) || folio::model::is_builtin_style(a.style)) return false;
    auto styles = folio::model::style_ids(v.doc, v.h);
    if (!styles || std::find(styles->begin(), styles->end(), a.style) == styles->end())
      return false;
    for (const auto& id : a.fallback_blocks) {
      const Block* b = v.find(Region::Body, id);
      if (b == nullptr || str_attr(*b, "style") != a.style) return false;
    }
    return true;
  }
  // Each side is 0..9'500, and opposite sides together may not exceed 9'500. Left 5'000 with right
  // 4'500 passes, while 5'000 with 5'000 is refused.
  bool operator()(const action::SetImageCrop& a) const {
    if (v.image(a.block) == nullptr) return false;
    for (auto c : {a.left, a.top, a.right, a.bottom})
      if (!in_range(c, 0, 9'500)) return false;
    return a.left + a.right <= 9'500 && a.top + a.bottom <= 9'500;
  }
  bool operator()(const action::SetImageSize& a) const {
    return v.image(a.block) != nullptr && in_range(a.width, 16, 100'000) &&
           in_range(a.height, 16, 100'000);
  }
  bool operator()(const action::SetImagePlacement& a) const {
    return v.image(a.block) != nullptr && one_of(a.anchor, {"inline", "paragraph", "page"}) &&
           one_of(a.wrap, {"none", "left", "right", "both"}) && in_range(a.x, -100'000, 100'000) &&
           in_range(a.y, -100'000, 100'000) && in_range(a.page, 0, 10'000);
  }
  // At most 100 × 100 cells, inserted after an existing body block.
  bool operator()(const action::InsertTable& a) const {
    return v.find(Region::Body, a.after) != nullptr && a.rows >= 1 && a.rows <= 100 &&
           a.cols >= 1 && a.cols <= 100;
  }
  // Reads the whole snapshot to rebuild the table. A table id with no cells is refused, so the
  // editor may dereference read_table's result.
  bool operator()(const action::EditTable& a) const {
    if (a.table.empty()) return false;
    const Snapshot* snap = v.snapshot();
    if (snap == nullptr) return false;
    auto t = read_table(*snap, a.table);
    if (!t) return false;
    auto rows = static_cast<std::uint64_t>(t->rows), cols = static_cast<std::uint64_t>(t->cols);
    return std::visit(
        [&](const auto& e) {
          using E = std::remove_cvref_t<decltype(e)>;
          if constexpr (std::is_same_v<E, table_edit::InsertRow>)
            return t->complete() && e.at <= rows && rows < 100;
          else if constexpr (std::is_same_v<E, table_edit::InsertColumn>)
            return t->complete() && e.at <= cols && cols < 100;
          else if constexpr (std::is_same_v<E, table_edit::DeleteRow>)
            return e.row < rows;
          else if constexpr (std::is_same_v<E, table_edit::DeleteColumn>)
            return e.column < cols;
          else
            return true;
        },
        a.edit);
  }
  // The image bytes must be present and within kMaxBlob; width and height are checked only when
  // given.
  bool operator()(const action::InsertImage& a) const {
    const Block* b = v.find(Region::Body, a.block);
    return b != nullptr && a.at <= length_of(*b) && !a.bytes.empty() &&
           a.bytes.size() <= kMaxBlob && (!a.width || in_range(*a.width, 1, 100'000)) &&
           (!a.height || in_range(*a.height, 1, 100'000));
  }
  // Shared by the caret-based actions: the block must exist and the offset may be at most its
  // length.
  bool at_in_block(Region r, const std::string& id, std::uint64_t at) const {
    const Block* b = v.find(r, id);
    return b != nullptr && at <= length_of(*b);
  }
  bool operator()(const action::InsertPageBreak& a) const {
    return at_in_block(a.region, a.block, a.at);
  }
  bool operator()(const action::SplitBlock& a) const {
    return at_in_block(a.region, a.block, a.at) && one_of(a.kind, {"paragraph", "list_item"});
  }
  // Only the page-number field is supported.
  bool operator()(const action::InsertField& a) const {
    return at_in_block(a.region, a.block, a.at) && a.field == "page-number";
  }
  bool operator()(const action::GenerateToc& a) const {
    // The snapshot is read here so the edit, which walks every block to drop old entries, can rely
    // on it.
    if (a.entries.empty() || a.entries.size() > kMaxSpans || v.snapshot() == nullptr) return false;
    std::set<std::string_view> seen;
    for (const auto& e : a.entries) {
      const Block* b = v.find(Region::Body, e.heading);
      // Each heading may appear once and must be a body block of kind "heading".
      if (!seen.insert(e.heading).second || b == nullptr || b->kind != "heading") return false;
      if (!in_range(e.level, 1, 9) || !within_text_limit(e.text)) return false;
      if (e.page && *e.page > 100'000) return false;
    }
    return true;
  }
  // The target range follows the same rules as a plain replacement. Each clip's marks are offsets
  // into that clip's own text.
  bool operator()(const action::PasteFragment& a) const {
    if (!v.range(a.region, a.start_block, a.start, a.end_block, a.end)) return false;
    if (a.blocks.empty() || a.blocks.size() > kMaxSpans) return false;
    for (const auto& clip : a.blocks) {
      if (!within_text_limit(clip.text) || !is_name(clip.kind) || !level_ok(clip.level))
        return false;
      auto len = text::char_count(clip.text);
      for (const auto& m : clip.marks) {
        if (!is_name(m.name) || !(m.start < m.end) || m.end > len) return false;
        if (m.name == "link" && !link_value_ok(m.value)) return false;
      }
    }
    return true;
  }
  bool operator()(const action::InsertParagraph& a) const {
    return v.find(Region::Body, a.after) != nullptr && within_text_limit(a.text);
  }
  bool operator()(const action::RemoveBlocks& a) const {
    return v.block_list(Region::Body, a.blocks);
  }
  // Only the size and UTF-8 validity of the Markdown are checked here; parsing happens during the
  // edit.
  bool operator()(const action::ReplaceBody& a) const { return within_text_limit(a.markdown); }
  // Records are few next to blocks: these read the record maps, not the body.
  bool change_ok(const std::optional<std::string>& id) const {
    // Without an id every change is resolved, and the edit sorts them by block position from the
    // snapshot, so that snapshot must be readable.
    if (!id) return v.snapshot() != nullptr;
    auto live = folio::model::change_ids(v.doc, v.h);
    return live && std::find(live->begin(), live->end(), *id) != live->end();
  }
  bool operator()(const action::AcceptChanges& a) const { return change_ok(a.id); }
  bool operator()(const action::RejectChanges& a) const { return change_ok(a.id); }
  bool comment_exists(std::string_view id) const {
    if (id.empty()) return false;
    auto live = folio::model::comment_ids(v.doc, v.h);
    return live && std::find(live->begin(), live->end(), id) != live->end();
  }
  bool operator()(const action::ResolveComment& a) const { return comment_exists(a.id); }
  // The comment range must be non-empty and inside one body block; dates are limited to 128
  // characters.
  bool operator()(const action::AddComment& a) const {
    const Block* b = v.find(Region::Body, a.block);
    return b != nullptr && a.start < a.end && a.end <= length_of(*b) && author_ok(a.author) &&
           chars_at_most(a.date, 128) && within_text_limit(a.text);
  }
  bool operator()(const action::ReplyToComment& a) const {
    return comment_exists(a.comment) && author_ok(a.author) && chars_at_most(a.date, 128) &&
           within_text_limit(a.text);
  }
};

// ---- edits ----------------------------------------------------------------------------------

crdt::Scalar to_scalar(const AttrValue& v) {
  // Each AttrValue alternative converts implicitly into a crdt::Scalar.
  return std::visit([](const auto& x) -> crdt::Scalar { return x; }, v);
}


// Taken by value and sorted, so the same set of ids produces the same sequence of writes whatever
// order the action listed them in.
std::vector<std::string> ascending(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Writes decimal text in the shortest form that reads back as the same number, without an
// exponent ("12", "12.5").
std::string decimal(double value) {
  // The buffer is large enough for any double in fixed notation, including the largest finite
  // values with over 300 integer digits.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Writes an already-checked action. Body edits mostly go through DocMut; header and footer edits
// resolve their block objects and write to the CRDT document directly where DocMut has no
// region-aware call.
struct Editor {
  crdt::Document& doc;
  DocMut& mut;
  const View& v;
  const Handle& h;

  const ObjId& region(Region r) const {
    return r == Region::Header ? h.header : r == Region::Footer ? h.footer : h.body;
  }

  // Only the body has a DocMut call; other regions get "kind" put straight on the block object.
  Result<void> set_kind(Region r, std::string_view block, std::string_view kind) {
    if (r == Region::Body) return mut.set_kind(block, kind);
    PELM_ASSIGN(ObjId obj, folio::model::block_obj_in(doc, region(r), block));
    return doc.put(obj, "kind", std::string(kind));
  }
  // Writes one entry of the block's "attrs" map; a block without that map is left alone.
  Result<void> write_attr(Region r, std::string_view block, std::string_view key,
                          const AttrValue& value) {
    // A block id that does not resolve in the region is an error; only a missing attrs map is
    // skipped.
    PELM_ASSIGN(ObjId obj, folio::model::block_obj_in(doc, region(r), block));
    auto attrs = doc.get_object(obj, "attrs");
    if (!attrs) return {};
    return doc.put(*attrs, key, to_scalar(value));
  }
  Result<void> set_mark(Region r, std::string_view block, std::uint64_t start, std::uint64_t end,
                        std::string_view name, const MarkValue& given) {
    MarkValue value = given;
    // Failing here returns an error even though the checker passed, because the canonical form may
    // reject a target the checker accepted.
    if (name == "link") {  // links are stored in their canonical form
      const auto* target = std::get_if<std::string>(&given);
      auto canonical = target ? folio::canonical_link_target(*target) : std::nullopt;
      if (!canonical) return fail("a link target must pass the hyperlink rule");
      value = std::move(*canonical);
    }
    if (r == Region::Body) return mut.set_mark(block, start, end, name, value);
    // Outside the body the mark is written on the region's text object, with the expansion rule
    // the model assigns to this mark name.
    PELM_ASSIGN(ObjId text, mut.region_text_obj(region(r), block));
    return doc.mark(text, start, end, name,
                    std::visit([](const auto& x) -> crdt::Scalar { return x; }, value),
                    folio::model::mark_expansion(name));
  }
  // Reads the live text, not the View cache, so earlier writes within the same action are visible.
  Result<std::string> current_text(Region r, std::string_view block) {
    PELM_ASSIGN(ObjId text, mut.region_text_obj(region(r), block));
    return doc.text(text);
  }
  // Removes the block's text from `at` to its end and returns it.
  Result<std::string> cut_tail(Region r, std::string_view block, std::uint64_t at) {
    PELM_ASSIGN(std::string text, current_text(r, block));
    auto len = text::char_count(text);
    // Example: text "hello" with at 2 gives tail "llo", and the block keeps "he".
    std::string tail(text::substr_chars(text, at, len - std::min<std::uint64_t>(at, len)));
    // Callers pass an `at` within the text, otherwise len - at would wrap.
    PELM_TRY(mut.splice_text_in(region(r), block, at, len - at, ""));
    return tail;
  }
  // A new block after `after` holding `text`.
  Result<std::string> insert_with_text(Region r, std::optional<std::string_view> after,
                                       std::string_view kind, std::string_view text) {
    // The block is created even when the text is empty; only the splice is skipped.
    PELM_ASSIGN(std::string id, mut.insert_block_in(region(r), after, kind));
    if (!text.empty()) PELM_TRY(mut.splice_text_in(region(r), id, 0, 0, text));
    return id;
  }

  // Replaces the range by `ins`; across blocks the end block's remaining text joins the
  // start block and the blocks after the start block up to the end block go.
  Result<void> replace_range(Region r, const std::string& sb, std::uint64_t s,
                             const std::string& eb, std::uint64_t e, std::string_view ins) {
    // Example across blocks: start "abcdef" at 2, end "uvwxyz" at 3 and ins "Q". The start block
    // becomes "abQ", then gets "xyz" → "abQxyz", and the end block and any between are tombstoned.
    if (sb == eb) return mut.splice_text_in(region(r), sb, s, e - s, ins);
    // The checker's range test guarantees both ids are listed with the start first, so these
    // dereferences hold.
    const auto& blocks = *v.order(r);
    auto si = *v.index(r, sb), ei = *v.index(r, eb);
    // The end text comes from the View cache, which is the pre-action text. PasteFragment calls
    // this before any other write, so the cache is still accurate there.
    std::string end_text = v.find(r, eb)->text;
    auto end_len = text::char_count(end_text);
    std::string rest(text::substr_chars(end_text, e, end_len - e));
    PELM_ASSIGN(std::string start_text, current_text(r, sb));
    auto start_len = text::char_count(start_text);
    // The start block's current text is read live and cut from s to its end before ins goes in.
    PELM_TRY(mut.splice_text_in(region(r), sb, s, start_len - s, ins));
    PELM_TRY(mut.splice_text_in(region(r), sb, s + text::char_count(ins), 0, rest));
    for (std::size_t i = si + 1; i <= ei; ++i)
      PELM_TRY(mut.tombstone_block_in(region(r), blocks[i]));
    return {};
  }

  Result<void> operator()(const action::SpliceText& a) {
    return mut.splice_text_in(region(a.region), a.block, a.at, a.del, a.ins);
  }
  Result<void> operator()(const action::ReplaceSelection& a) {
    return replace_range(a.region, a.start_block, a.start, a.end_block, a.end, a.ins);
  }
  Result<void> operator()(const action::SetMark& a) {
    // Sorted copy for a fixed write order. For each span, the also_clear marks and the mark itself
    // are removed before the value, if any, is set.
    auto spans = a.spans;
    std::sort(spans.begin(), spans.end(), [](const Span& x, const Span& y) {
      return std::tie(x.block, x.start, x.end) < std::tie(y.block, y.start, y.end);
    });
    for (const auto& s : spans) {
      for (const auto& other : a.also_clear)
        PELM_TRY(mut.remove_mark_in(region(a.region), s.block, s.start, s.end, other));
      PELM_TRY(mut.remove_mark_in(region(a.region), s.block, s.start, s.end, a.name));
      if (a.value) PELM_TRY(set_mark(a.region, s.block, s.start, s.end, a.name, *a.value));
    }
    return {};
  }
  // Kind is always written; level and ordered only when present, so absent values keep what the
  // block had.
  Result<void> kind_level_ordered(Region r, const std::string& block, std::string_view kind,
                                  const std::optional<std::int64_t>& level,
                                  const std::optional<bool>& ordered) {
    PELM_TRY(set_kind(r, block, kind));
    if (level) PELM_TRY(write_attr(r, block, "level", *level));
    if (ordered) PELM_TRY(write_attr(r, block, "ordered", *ordered));
    return {};
  }
  Result<void> operator()(const action::SetParagraphStyle& a) {
    for (const auto& b : ascending(a.blocks))
      PELM_TRY(kind_level_ordered(a.region, b, a.kind, a.level, a.ordered));
    return {};
  }
  Result<void> operator()(const action::ApplyNamedStyle& a) {
    for (const auto& b : ascending(a.blocks)) {
      if (a.kind) PELM_TRY(kind_level_ordered(a.region, b, *a.kind, a.level, a.ordered));
      PELM_TRY(write_attr(a.region, b, "style", a.style));
    }
    return {};
  }
  Result<void> operator()(const action::SetBlockAttr& a) {
    for (const auto& b : ascending(a.blocks)) PELM_TRY(write_attr(a.region, b, a.key, a.value));
    return {};
  }
  Result<void> operator()(const action::SetPageMargins& a) {
    // Margins are stored as decimal strings in document metadata, e.g. 72.5 becomes "72.5".
    PELM_TRY(mut.set_meta_str("page_margin_top", decimal(a.top)));
    PELM_TRY(mut.set_meta_str("page_margin_right", decimal(a.right)));
    PELM_TRY(mut.set_meta_str("page_margin_bottom", decimal(a.bottom)));
    return mut.set_meta_str("page_margin_left", decimal(a.left));
  }
  Result<void> operator()(const action::SetStyleProperty& a) {
    // Writes a single property on the named style.
    return mut.set_style(a.style, folio::Attrs{{a.key, a.value}});
  }
  Result<void> operator()(const action::DeleteStyle& a) {
    // Fallback blocks lose their style, set to an empty string, before the style is tombstoned.
    for (const auto& b : ascending(a.fallback_blocks))
      PELM_TRY(write_attr(Region::Body, b, "style", std::string()));
    return mut.tombstone_style(a.style);
  }
  Result<void> operator()(const action::SetImageCrop& a) {
    PELM_TRY(write_attr(Region::Body, a.block, "crop_left", a.left));
    PELM_TRY(write_attr(Region::Body, a.block, "crop_top", a.top));
    PELM_TRY(write_attr(Region::Body, a.block, "crop_right", a.right));
    return write_attr(Region::Body, a.block, "crop_bottom", a.bottom);
  }
  Result<void> operator()(const action::SetImageSize& a) {
    PELM_TRY(write_attr(Region::Body, a.block, "width", a.width));
    return write_attr(Region::Body, a.block, "height", a.height);
  }
  Result<void> operator()(const action::SetImagePlacement& a) {
    PELM_TRY(write_attr(Region::Body, a.block, "anchor", a.anchor));
    PELM_TRY(write_attr(Region::Body, a.block, "wrap", a.wrap));
    PELM_TRY(write_attr(Region::Body, a.block, "offset_x", a.x));
    PELM_TRY(write_attr(Region::Body, a.block, "offset_y", a.y));
    return write_attr(Region::Body, a.block, "page", a.page);
  }
  Result<std::string> insert_cell(std::optional<std::string_view> after, const std::string& table,
                                  std::int64_t row, std::int64_t col) {
    PELM_ASSIGN(std::string id, mut.insert_block(after, "cell"));
    PELM_TRY(write_attr(Region::Body, id, "table", table));
    PELM_TRY(write_attr(Region::Body, id, "row", row));
    PELM_TRY(write_attr(Region::Body, id, "col", col));
    return id;
  }
  Result<void> operator()(const action::InsertTable& a) {
    // A fresh id ties the cells together through their "table" attribute.
    std::string table = mut.ids().mint();
    std::string prev = a.after;
    // Cells go in row-major order, each after the previous one. A 2 × 2 table becomes (0,0),
    // (0,1), (1,0), (1,1) right after `a.after`.
    for (std::uint64_t r = 0; r < a.rows; ++r)
      for (std::uint64_t c = 0; c < a.cols; ++c) {
        PELM_ASSIGN(prev, insert_cell(prev, table, static_cast<std::int64_t>(r),
                                      static_cast<std::int64_t>(c)));
      }
    return {};
  }
  Result<void> operator()(const action::EditTable& a) {
    // The checker already built this table from the same cached snapshot, so both dereferences
    // hold.
    Table t = *read_table(*v.snapshot(), a.table);
    auto before = [&]() -> std::optional<std::string_view> {
      if (t.before) return std::string_view(*t.before);
      return std::nullopt;
    };
    // Used when the table would be left with no rows or columns, and for deleting the table
    // itself. Damaged cells go as well, which the row and column deletions otherwise leave
    // untouched.
    auto delete_all = [&]() -> Result<void> {
      for (const auto& c : t.cells) PELM_TRY(mut.tombstone_block_in(h.body, c.id));
      for (const auto& id : t.damaged) PELM_TRY(mut.tombstone_block_in(h.body, id));
      return {};
    };
    return std::visit(
        [&](const auto& e) -> Result<void> {
          using E = std::remove_cvref_t<decltype(e)>;
          if constexpr (std::is_same_v<E, table_edit::InsertRow>) {
            // Cells at or below the new row shift down by one. Example: inserting at row 1 of a 2
            // × 3 table renumbers row 1 as 2, then adds three cells after cell (0,2).
            auto at = static_cast<std::int64_t>(e.at);
            for (const auto& c : t.cells)
              if (c.row >= at) PELM_TRY(write_attr(Region::Body, c.id, "row", c.row + 1));
            std::optional<std::string> prev;
            // Inserting at row 0 anchors on the block before the table, or on nothing when the
            // table starts the snapshot.
            if (at > 0)
              prev = t.at(at - 1, t.cols - 1)->id;
            else if (t.before)
              prev = *t.before;
            for (std::int64_t col = 0; col < t.cols; ++col) {
              std::optional<std::string_view> after;
              if (prev) after = *prev;
              // Each new cell follows the one just inserted, so the new row keeps column order.
              PELM_ASSIGN(prev, insert_cell(after, a.table, at, col));
            }
            return {};
          } else if constexpr (std::is_same_v<E, table_edit::InsertColumn>) {
            auto at = static_cast<std::int64_t>(e.at);
            // Existing cells keep their positions in the block order and only get new column
            // numbers. Cell (r, at-1) keeps its column, so it remains the anchor below.
            for (const auto& c : t.cells)
              if (c.col >= at) PELM_TRY(write_attr(Region::Body, c.id, "col", c.col + 1));
            for (std::int64_t r = 0; r < t.rows; ++r) {
              std::optional<std::string_view> after;
              // Example: at 1 in a 2 × 2 table puts new cells after (0,0) and (1,0). At 0, row 0
              // goes before the table and row r after the last cell of row r-1.
              if (at > 0)
                after = t.at(r, at - 1)->id;
              else if (r > 0)
                after = t.at(r - 1, t.cols - 1)->id;
              else
                after = before();
              PELM_TRY(insert_cell(after, a.table, r, at));
            }
            return {};
          } else if constexpr (std::is_same_v<E, table_edit::DeleteRow>) {
            // Deleting the only row removes the whole table, damaged cells included.
            if (t.rows == 1) return delete_all();
            auto row = static_cast<std::int64_t>(e.row);
            // Cells in the deleted row are tombstoned and cells below move up one. Damaged cells
            // are not in `cells` and stay as they are.
            for (const auto& c : t.cells) {
              if (c.row == row)
                PELM_TRY(mut.tombstone_block_in(h.body, c.id));
              else if (c.row > row)
                PELM_TRY(write_attr(Region::Body, c.id, "row", c.row - 1));
            }
            return {};
          } else if constexpr (std::is_same_v<E, table_edit::DeleteColumn>) {
            // Deleting the only column removes the whole table.
            if (t.cols == 1) return delete_all();
            auto col = static_cast<std::int64_t>(e.column);
            for (const auto& c : t.cells) {
              if (c.col == col)
                PELM_TRY(mut.tombstone_block_in(h.body, c.id));
              else if (c.col > col)
                PELM_TRY(write_attr(Region::Body, c.id, "col", c.col - 1));
            }
            return {};
          } else {
            return delete_all();
          }
        },
        a.edit);
  }
  Result<void> operator()(const action::InsertImage& a) {
    // The blob is stored before any text changes.
    PELM_ASSIGN(std::string hash, mut.put_blob(a.bytes));
    // The block keeps the text before `at`; the image follows it, then a new paragraph holding the
    // rest. That paragraph is created even when the rest is empty.
    PELM_ASSIGN(std::string tail, cut_tail(Region::Body, a.block, a.at));
    PELM_ASSIGN(std::string image, mut.insert_block(a.block, "image"));
    PELM_TRY(write_attr(Region::Body, image, "blob", hash));
    if (a.width) PELM_TRY(write_attr(Region::Body, image, "width", *a.width));
    if (a.height) PELM_TRY(write_attr(Region::Body, image, "height", *a.height));
    return discard(insert_with_text(Region::Body, image, "paragraph", tail));
  }
  Result<void> operator()(const action::InsertPageBreak& a) {
    // The text after the caret moves into a new paragraph that starts on a new page.
    PELM_ASSIGN(std::string tail, cut_tail(a.region, a.block, a.at));
    PELM_ASSIGN(std::string id, insert_with_text(a.region, a.block, "paragraph", tail));
    return write_attr(a.region, id, "page_break_before", true);
  }
  Result<void> operator()(const action::SplitBlock& a) {
    PELM_ASSIGN(std::string tail, cut_tail(a.region, a.block, a.at));
    // The new block takes the requested kind; its text is the tail, spliced only when non-empty.
    PELM_ASSIGN(std::string id, mut.insert_block_in(region(a.region), a.block, a.kind));
    if (a.ordered) PELM_TRY(write_attr(a.region, id, "ordered", *a.ordered));
    if (!tail.empty()) PELM_TRY(mut.splice_text_in(region(a.region), id, 0, 0, tail));
    return {};
  }
  Result<void> operator()(const action::InsertField& a) {
    return mut.insert_page_number_field(region(a.region), a.block, a.at);
  }
  Result<void> operator()(const action::GenerateToc& a) {
    // Every body block flagged as a table-of-contents entry is removed first, so regenerating
    // replaces the old entries rather than adding to them.
    for (const auto& b : v.snapshot()->blocks)
      if (bool_attr(b, "toc")) PELM_TRY(mut.tombstone_block_in(h.body, b.id));
    std::optional<std::string> prev;
    for (const auto& e : a.entries) {
      std::string line;
      // Two spaces per level above 1, then the trimmed text and the page if given. Level 3 "Intro"
      // on page 7 gives "    Intro .......... 7".
      for (std::int64_t l = 1; l < e.level; ++l) line += "  ";
      line += text::trim(e.text);
      if (e.page) line += " .......... " + std::to_string(*e.page);
      std::optional<std::string_view> after;
      // The first entry is inserted with no predecessor; each later entry follows the one before.
      if (prev) after = *prev;
      PELM_ASSIGN(std::string id, insert_with_text(Region::Body, after, "paragraph", line));
      PELM_TRY(write_attr(Region::Body, id, "toc", true));
      PELM_TRY(write_attr(Region::Body, id, "toc_level", e.level));
      // Records which heading the entry came from, alongside its level.
      PELM_TRY(write_attr(Region::Body, id, "toc_heading", e.heading));
      prev = std::move(id);
    }
    return {};
  }
  Result<void> operator()(const action::PasteFragment& a) {
    // Clears the selection first; the caret then sits at `a.start` in the start block.
    PELM_TRY(replace_range(a.region, a.start_block, a.start, a.end_block, a.end, ""));
    std::string current = a.start_block;
    std::uint64_t point = a.start;
    for (std::size_t i = 0; i < a.blocks.size(); ++i) {
      const ClipBlock& clip = a.blocks[i];
      // Each clip after the first splits the current block at the caret. The new paragraph takes
      // the text after the caret, so the original tail ends up after the last clip.
      if (i > 0) {
        PELM_ASSIGN(std::string tail, cut_tail(a.region, current, point));
        PELM_ASSIGN(current, insert_with_text(a.region, current, "paragraph", tail));
        point = 0;
      }
      PELM_TRY(mut.splice_text_in(region(a.region), current, point, 0, clip.text));
      // Mark offsets are relative to the clip, so they shift by the caret position where its text
      // went in.
      for (const auto& m : clip.marks)
        PELM_TRY(set_mark(a.region, current, point + m.start, point + m.end, m.name, m.value));
      // The first clip lands in an existing block and changes its kind, level, order and alignment
      // only when adopt_first_style is set.
      if (i > 0 || a.adopt_first_style) {
        PELM_TRY(kind_level_ordered(a.region, current, clip.kind, clip.level, clip.ordered));
        if (clip.align) PELM_TRY(write_attr(a.region, current, "align", *clip.align));
      }
      point += text::char_count(clip.text);
    }
    return {};
  }
  Result<void> operator()(const action::InsertParagraph& a) {
    return discard(insert_with_text(Region::Body, a.after, "paragraph", a.text));
  }
  Result<void> operator()(const action::RemoveBlocks& a) {
    for (const auto& b : ascending(a.blocks)) PELM_TRY(mut.tombstone_block_in(h.body, b));
    return {};
  }
  Result<void> operator()(const action::ReplaceBody& a) {
    // Every listed body block is tombstoned before the Markdown is imported into the emptied body.
    PELM_ASSIGN(auto ids, folio::model::blocks_in_order(doc, h));
    for (const auto& id : ids) PELM_TRY(mut.tombstone_block_in(h.body, id));
    return discard(folio::markdown::import(a.markdown, mut));
  }
  Result<void> resolve_changes(const std::optional<std::string>& id, bool accept) {
    // Accepting and rejecting go through the same ordering below; only the call differs.
    auto resolve = [&](const std::string& change) {
      return accept ? mut.accept_change(change) : mut.reject_change(change);
    };
    // A single id is resolved directly, without reading positions.
    if (id) return resolve(*id);
    PELM_ASSIGN(auto ids, folio::model::change_ids(doc, h));
    const auto& blocks = v.snapshot()->blocks;
    std::map<std::string, std::size_t> position;
    // Block positions come from the snapshot cached during the check.
    for (std::size_t i = 0; i < blocks.size(); ++i) position[blocks[i].id] = i;
    // (unplaced, block position, start, id): a change without a range sorts after all others.
    using Key = std::tuple<bool, std::size_t, std::uint64_t, std::string>;
    std::vector<Key> keys;
    for (const auto& change : ids) {
      auto range = folio::model::change_range(doc, h, change);
      if (!range) {
        keys.emplace_back(true, 0, 0, change);
        continue;
      }
      auto it = position.find(range->block);
      std::size_t pos = it == position.end() ? blocks.size() : it->second;
      keys.emplace_back(false, pos, range->start, change);
    }
    std::sort(keys.begin(), keys.end());
    // Keys are sorted ascending and resolved in reverse. Unplaced changes therefore go first, then
    // placed ones from the last block and highest start backwards.
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) PELM_TRY(resolve(std::get<3>(*it)));
    return {};
  }
  Result<void> operator()(const action::AcceptChanges& a) { return resolve_changes(a.id, true); }
  Result<void> operator()(const action::RejectChanges& a) { return resolve_changes(a.id, false); }
  Result<void> operator()(const action::ResolveComment& a) {
    // The range is read before the comment is tombstoned. The mark is removed only for a non-empty
    // range, and a failed range read skips it.
    auto range = folio::model::comment_range(doc, h, a.id);
    PELM_TRY(mut.tombstone_comment(a.id));
    if (range && range->start < range->end)
      PELM_TRY(mut.remove_mark(range->block, range->start, range->end, "comment"));
    PELM_ASSIGN(auto replies, folio::model::comment_reply_ids(doc, h, a.id));
    // Replies are deleted in sorted id order.
    std::sort(replies.begin(), replies.end());
    for (const auto& r : replies) PELM_TRY(mut.delete_comment_reply(r));
    return {};
  }
  Result<void> operator()(const action::AddComment& a) {
    // Creates the comment record, gives it one paragraph holding the text, and only then marks the
    // body range with the comment id.
    PELM_ASSIGN(std::string comment, mut.insert_comment(a.author, a.date));
    PELM_ASSIGN(std::string block, mut.insert_comment_block(comment, "paragraph"));
    PELM_TRY(mut.splice_comment_text(comment, block, 0, 0, a.text));
    return mut.add_comment_mark(a.block, a.start, a.end, comment);
  }
  Result<void> operator()(const action::ReplyToComment& a) {
    return discard(mut.add_comment_reply(a.comment, a.author, a.date, a.text));
  }
};

}  // namespace

Result<void> apply(crdt::Document& doc, const WordProcessorAction& action,
                   const folio::blobstore::Store* store) {
  // An unopenable document is reported as unavailable, before any checking.
  auto opened = folio::model::open(doc);
  if (!opened) return fail(std::string(kUnavailableMessage));
  const Handle& h = *opened;

  auto refused = [] { return fail(std::string(kRefusedMessage)); };
  View view(doc, h);
  // Refused actions return before an id generator or DocMut exists, so nothing is written.
  if (!std::visit(Checker{view}, action)) return refused();

  // The id generator is seeded from the document itself.
  auto ids = folio::model::seeded_id_gen(doc, h);
  if (!ids) return std::unexpected(std::move(ids).error());
  DocMut mut(doc, h, *ids);
  // The blob store is optional; without one, DocMut keeps its own default for storing image bytes.
  if (store != nullptr) mut.set_blob_store(store);
  // The Editor reuses the View the checker filled, so its reads see the state the checks approved.
  Editor editor{doc, mut, view, h};
  return std::visit(editor, action);
}

actions::Applier applier(const folio::blobstore::Store* store) {
  // The store pointer is captured by value, so it must outlive the applier. The invocation
  // argument is unused.
  return [store](
             crdt::Document& doc, const actions::EncodedAction& encoded,
             const actions::Invocation&) -> Expected<actions::ActionOutput, actions::ActionError> {
    // A payload that does not decode as an action is reported with the decoder's message.
    auto action = action_from_json(encoded.payload);
    if (!action)
      return std::unexpected(actions::ActionError::invalid_arguments(
          "not a word processor action: " + action.error().display()));
    auto applied = apply(doc, *action, store);
    if (!applied)
      return std::unexpected(actions::ActionError::invalid_arguments(applied.error().display()));
    // A successful action returns an empty output.
    return actions::ActionOutput{{}, nullptr};
  };
}

}  // namespace pelm::word_processor
