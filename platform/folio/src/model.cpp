/*
 * Stores a word-processing document inside a CRDT document, under one schema map in the root, and
 * reads it back as snapshots. model::create and model::open build or check that schema and return
 * a Handle of object ids, which the readers and every DocMut method then use. The body, header,
 * footer and each comment's content are regions: an "order" list of block ids beside a "blocks"
 * map of block objects. Comments, tracked changes and bookmarks are anchored by text marks named
 * with a prefix plus the record id, and readers keep only marks whose record is still live. New
 * record ids come from an IdGen that seeded_id_gen first moves past the counters this actor
 * already used.
 */
#include "pelm/folio/model.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <unordered_set>

#include "pelm/base/json.hpp"
#include "pelm/base/text.hpp"

namespace pelm::folio {
namespace {

using crdt::Document;
using crdt::ObjId;
using crdt::ObjType;
using crdt::Scalar;

// An anchor mark's name is one of these prefixes followed by a record id, e.g. "comment:" plus a
// comment id. read_marks and remove_mark_in split the name back apart at the prefix.
constexpr std::string_view kCommentMark = "comment:";
constexpr std::string_view kChangeMark = "change:";
constexpr std::string_view kBookmarkMark = "bookmark:";

template <typename T>
std::unexpected<Error> pass(Result<T>&& r) {
  return std::unexpected(std::move(r).error());
}

// A lookup error is passed through unchanged. An absent key or a scalar value becomes a "missing"
// error that names the key.
Result<ObjId> child(const Document& d, const ObjId& map, std::string_view key) {
  auto v = d.get(map, key);
  if (!v) return pass(std::move(v));
  if (!*v || !(*v)->is_object()) return fail("missing \"" + std::string(key) + "\"");
  return (*v)->object_id();
}

// Read errors, absent keys and values of another type all give nullopt here, and false in
// get_flag, so callers choose their own defaults with value_or.
std::optional<std::string> get_str(const Document& d, const ObjId& map, std::string_view key) {
  auto v = d.get(map, key);
  if (!v || !*v) return std::nullopt;
  auto s = (*v)->as_string();
  if (!s) return std::nullopt;
  return std::string(*s);
}

bool get_flag(const Document& d, const ObjId& map, std::string_view key) {
  auto v = d.get(map, key);
  if (!v || !*v) return false;
  return (*v)->as_bool().value_or(false);
}

// Unsigned values up to INT64_MAX stay integers; larger ones become doubles, so 2^63 reads as a
// positive double, not a negative integer. A counter gives its current value. Any other scalar
// kind gives nullopt, and read_attrs drops it.
std::optional<AttrValue> to_attr(const Scalar& s) {
  if (const auto* b = std::get_if<bool>(&s)) return *b;
  if (const auto* i = std::get_if<std::int64_t>(&s)) return *i;
  if (const auto* u = std::get_if<std::uint64_t>(&s)) {
    if (*u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(*u);
    return static_cast<double>(*u);
  }
  if (const auto* f = std::get_if<double>(&s)) return *f;
  if (const auto* str = std::get_if<std::string>(&s)) return *str;
  if (const auto* c = std::get_if<crdt::Counter>(&s)) return c->value;
  return std::nullopt;
}

Scalar to_scalar(const AttrValue& v) {
  return std::visit([](const auto& x) -> Scalar { return x; }, v);
}
Scalar to_scalar(const MarkValue& v) {
  return std::visit([](const auto& x) -> Scalar { return x; }, v);
}

// Copies only scalar entries: the key named by skip, nested objects and scalars that to_attr
// rejects are left out. An empty skip leaves nothing out.
Result<Attrs> read_attrs(const Document& d, const ObjId& map, std::string_view skip = {}) {
  auto entries = d.entries(map);
  if (!entries) return pass(std::move(entries));
  Attrs out;
  for (auto& [k, v] : *entries) {
    if (!skip.empty() && k == skip) continue;
    if (v.is_object()) continue;
    if (auto a = to_attr(v.scalar())) out.emplace_hint(out.end(), std::move(k), std::move(*a));
  }
  return out;
}


// Wall-clock milliseconds since the Unix epoch, used as the commit timestamp.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The live record ids of a map whose entries carry a "deleted" flag or a "status".
std::set<std::string> live_ids(const Document& d, const ObjId& map, bool by_status = false) {
  // With by_status, a record is live while its "status" is "open" or absent, so accepted and
  // rejected changes drop out. Otherwise a record is live unless its "deleted" flag is true. Keys
  // whose value is not an object are skipped, and a failed key read gives an empty set.
  std::set<std::string> out;
  auto keys = d.keys(map);
  if (!keys) return out;
  for (const auto& k : *keys) {
    auto obj = d.get_object(map, k);
    if (!obj) continue;
    if (by_status ? get_str(d, *obj, "status").value_or("open") != "open"
                  : get_flag(d, *obj, "deleted"))
      continue;
    out.insert(k);
  }
  return out;
}

// The record ids that anchor marks are checked against. materialize takes one copy and reads every
// region against it.
struct LiveRecords {
  std::set<std::string> comments, changes, bookmarks;
};

// Bookmarks carry neither a deleted flag nor a status, so every key in the bookmarks map counts as
// live.
LiveRecords live_records(const Document& d, const Handle& h) {
  LiveRecords r;
  r.comments = live_ids(d, h.comments);
  r.changes = live_ids(d, h.changes, true);
  if (auto keys = d.keys(h.bookmarks)) r.bookmarks = {keys->begin(), keys->end()};
  return r;
}

// Mark values may only be booleans, integers or strings. Unsigned values are cast to int64.
// Doubles, counters and other kinds give nullopt, and read_marks then skips the mark altogether.
std::optional<MarkValue> to_mark_value(const Scalar& s) {
  if (const auto* b = std::get_if<bool>(&s)) return *b;
  if (const auto* i = std::get_if<std::int64_t>(&s)) return *i;
  if (const auto* u = std::get_if<std::uint64_t>(&s)) return static_cast<std::int64_t>(*u);
  if (const auto* str = std::get_if<std::string>(&s)) return *str;
  return std::nullopt;
}

// An anchor mark becomes its plain kind with the record id as its value: "change:" plus id x over
// 0..4 becomes {0, 4, "change", x}. It is dropped when the record is not live. Other marks keep
// their name and value. normalize_marks then runs once over the whole list.
void read_marks(std::vector<crdt::MarkSpan>& marks, const LiveRecords& live, Block& b) {
  b.marks.reserve(marks.size());
  for (auto& m : marks) {
    auto value = to_mark_value(m.value);
    if (!value) continue;
    std::string_view name = m.name;
    auto anchor = [&](std::string_view prefix, const std::set<std::string>& ids,
                      std::string_view shown) {
      if (!name.starts_with(prefix)) return false;
      std::string rid(name.substr(prefix.size()));
      if (ids.contains(rid)) b.marks.push_back({m.start, m.end, std::string(shown), rid});
      return true;
    };
    if (anchor(kCommentMark, live.comments, "comment") ||
        anchor(kChangeMark, live.changes, "change") ||
        anchor(kBookmarkMark, live.bookmarks, "bookmark"))
      continue;
    b.marks.push_back({m.start, m.end, std::move(m.name), std::move(*value)});
  }
  normalize_marks(b.marks);
}

struct RegionObjs {
  ObjId order, blocks;
};

// A region must hold both an "order" and a "blocks" entry that are objects; either one absent or
// scalar fails the read.
Result<RegionObjs> region_parts(const Document& d, const ObjId& region) {
  RegionObjs r;
  PELM_ASSIGN(r.order, child(d, region, "order"));
  PELM_ASSIGN(r.blocks, child(d, region, "blocks"));
  return r;
}

// Without `live` the marks are not read.
Result<void> read_block(const Document& d, const ObjId& block, const LiveRecords* live, Block& b) {
  // A block that a peer wrote with the wrong shape reads as far as it makes sense.
  b.kind = "paragraph";
  // Only a "text" of Text type and an "attrs" of Map type are used; other shapes are ignored. A
  // failed entries read, or a non-string kind, leaves empty text, no attributes and kind
  // "paragraph".
  std::optional<ObjId> text, attrs;
  if (auto fields = d.entries(block)) {
    for (const auto& [key, v] : *fields) {
      if (key == "kind") {
        if (auto kind = v.as_string()) b.kind = *kind;
      } else if (key == "text" && v.is_object() && v.object_type() == ObjType::Text) {
        text = v.object_id();
      } else if (key == "attrs" && v.is_object() && v.object_type() == ObjType::Map) {
        attrs = v.object_id();
      }
    }
  }
  // Without live records only the plain string is fetched. With them, marks are fetched too, but
  // read only when the text is non-empty.
  if (text && live == nullptr) {
    PELM_ASSIGN(b.text, d.text(*text));
  } else if (text) {
    PELM_ASSIGN(crdt::MarkedText marked, d.text_with_marks(*text));
    b.text = std::move(marked.text);
    if (!b.text.empty()) read_marks(marked.marks, *live, b);
  }
  if (attrs) {
    PELM_ASSIGN(b.attrs, read_attrs(d, *attrs));
  }
  return {};
}

// Whether an id may be listed twice in an order (edits merged from a faulty peer can do
// that). Compares hashes, so the usual order, without repeats, needs no set of ids.
bool may_repeat(const std::vector<crdt::Value>& order) {
  // Any repeated id gives two equal hashes. So if no adjacent equal hashes remain after sorting,
  // there are surely no repeats. A hash collision only turns on the set check for nothing.
  // Non-string entries are left out.
  std::vector<std::size_t> hashes;
  hashes.reserve(order.size());
  for (const auto& v : order)
    if (auto id = v.as_string()) hashes.push_back(std::hash<std::string_view>{}(*id));
  std::sort(hashes.begin(), hashes.end());
  return std::adjacent_find(hashes.begin(), hashes.end()) != hashes.end();
}

// Blocks come in order-list order. The loop skips non-string entries, ids with no block object,
// and later listings of an id already read. Blocks removed from the order never appear, though
// their objects stay in the map. The first failing block read fails the whole region.
Result<std::vector<Block>> read_region(const Document& d, const ObjId& region,
                                       const LiveRecords& live) {
  PELM_ASSIGN(RegionObjs parts, region_parts(d, region));
  PELM_ASSIGN(std::vector<crdt::Value> order, d.values(parts.order));
  const std::size_t n = order.size();
  std::vector<Block> out;
  out.reserve(n);  // never reallocated below: `seen` views the ids inside it
  // Only the first listing of an id counts.
  const bool check_repeats = may_repeat(order);
  // seen holds views of ids stored in out. They stay valid because out reserved room for n blocks,
  // the most the loop can add.
  std::unordered_set<std::string_view> seen;
  if (check_repeats) seen.reserve(n);
  for (const crdt::Value& v : order) {
    auto id = v.as_string();
    if (!id || (check_repeats && seen.contains(*id))) continue;
    auto obj = d.get_object(parts.blocks, *id);
    if (!obj) continue;
    Block& b = out.emplace_back();
    b.id = *id;
    PELM_TRY(read_block(d, *obj, &live, b));
    // The view is taken of b.id inside out, not of the order value, so it points at storage that
    // lives as long as out.
    if (check_repeats) seen.insert(b.id);
  }
  return out;
}

// Lists the order's string entries index by index. Unlike read_region, it keeps repeats and does
// not check that a block object exists. A read error at any index fails the whole list.
Result<std::vector<std::string>> region_ids(const Document& d, const ObjId& region) {
  PELM_ASSIGN(RegionObjs parts, region_parts(d, region));
  PELM_ASSIGN(std::size_t n, d.length(parts.order));
  std::vector<std::string> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto v = d.get(parts.order, i);
    if (!v) return pass(std::move(v));
    if (*v)
      if (auto id = (*v)->as_string()) out.emplace_back(*id);
  }
  return out;
}

// The index of `id` in a region's order list.
Result<std::size_t> index_in_order(const Document& d, const ObjId& order, std::string_view id) {
  // A linear scan that returns the first index holding id, so if an id is listed twice only its
  // first listing is found.
  PELM_ASSIGN(std::size_t n, d.length(order));
  for (std::size_t i = 0; i < n; ++i) {
    auto v = d.get(order, i);
    if (!v) return pass(std::move(v));
    if (*v && (*v)->as_string() == id) return i;
  }
  return fail("no block " + std::string(id) + " in this region");
}

// A live block's object in a region.
Result<ObjId> live_block(const Document& d, const ObjId& region, std::string_view id) {
  // A block marked deleted counts as absent, so every edit made through this helper fails on a
  // tombstoned block.
  PELM_ASSIGN(RegionObjs parts, region_parts(d, region));
  auto obj = d.get_object(parts.blocks, id);
  if (!obj || get_flag(d, *obj, "deleted")) return fail("no block " + std::string(id));
  return *obj;
}

// Resolves a live block's "text" object. Text edits, marks and anchor lookups all reach block text
// through here.
Result<ObjId> block_text_obj(const Document& d, const ObjId& region, std::string_view id) {
  PELM_ASSIGN(ObjId block, live_block(d, region, id));
  auto text = d.get_object(block, "text");
  if (!text) return fail("block " + std::string(id) + " has no text");
  return *text;
}

Result<void> check_range(const Document& d, const ObjId& text, std::uint64_t start,
                         std::uint64_t end) {
  // Accepts start <= end <= length, so an empty range, even at the very end, passes. In a
  // 5-character text, 5..5 passes and 3..6 fails.
  PELM_ASSIGN(std::size_t len, d.length(text));
  if (start > end || end > len)
    return fail("range " + std::to_string(start) + ".." + std::to_string(end) +
                " lies outside a text of " + std::to_string(len) + " characters");
  return {};
}

// The spans of one anchor mark, merged into the range they cover.
Result<std::vector<crdt::MarkSpan>> spans_named(const Document& d, const ObjId& text,
                                                const std::string& name) {
  // Keeps each span with exactly this name whose value is not Null, in the order marks returns
  // them.
  auto marks = d.marks(text);
  if (!marks) return pass(std::move(marks));
  std::vector<crdt::MarkSpan> out;
  for (auto& m : *marks)
    if (m.name == name && !std::holds_alternative<crdt::Null>(m.value)) out.push_back(m);
  return out;
}

// The record's "block" names a body block. The range runs from the smallest start to the largest
// end over the mark's spans, so spans 2..5 and 8..10 give 2..10, taking in the gap. It fails when
// the block is missing or tombstoned, or when no span is left.
Result<Range> anchor_range(const Document& d, const Handle& h, const ObjId& record,
                           const std::string& mark) {
  auto block = get_str(d, record, "block");
  if (!block || block->empty()) return fail("it is anchored to no block");
  PELM_ASSIGN(ObjId text, block_text_obj(d, h.body, *block));
  PELM_ASSIGN(auto spans, spans_named(d, text, mark));
  if (spans.empty()) return fail("its anchored text is gone");
  Range r{*block, spans.front().start, spans.front().end};
  for (const auto& s : spans) {
    r.start = std::min<std::uint64_t>(r.start, s.start);
    r.end = std::max<std::uint64_t>(r.end, s.end);
  }
  return r;
}

// Prepends digits, least significant first. The do-while gives "0" for zero, and 71 gives "1z"
// because 71 = 1·36 + 35.
std::string to_base36(std::uint64_t n) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[n % 36]);
    n /= 36;
  } while (n);
  return out;
}

// Accepts lower-case base-36 digits only. At most 12 digits stay below 36^12, about 4.7e18, which
// fits in a uint64, so the sum cannot overflow.
std::optional<std::uint64_t> from_base36(std::string_view s) {
  if (s.empty() || s.size() > 12) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
    else return std::nullopt;
    n = n * 36 + static_cast<std::uint64_t>(d);
  }
  return n;
}

// A region is a map holding an empty "order" list and an empty "blocks" map, the shape
// region_parts and open expect.
Result<ObjId> make_region(Document& d, const ObjId& parent, std::string_view key) {
  PELM_ASSIGN(ObjId region, d.put_object(parent, key, ObjType::Map));
  PELM_TRY(d.put_object(region, "order", ObjType::List));
  PELM_TRY(d.put_object(region, "blocks", ObjType::Map));
  return region;
}

}  // namespace

// ---- Snapshot helpers ----------------------------------------------------------------------

std::string Comment::text() const {
  // Joins the non-empty block texts with single spaces, so blocks "Hi", "" and "there" give "Hi
  // there".
  std::string out;
  for (const auto& b : blocks) {
    if (b.text.empty()) continue;
    if (!out.empty()) out += ' ';
    out += b.text;
  }
  return out;
}

const Block* Snapshot::find(std::string_view id) const {
  // A linear scan over the snapshot's body blocks in order.
  for (const auto& b : blocks)
    if (b.id == id) return &b;
  return nullptr;
}

// ---- IdGen -------------------------------------------------------------------------------

IdGen::IdGen(std::string_view actor_hex)
    : prefix_(blobstore::hash_bytes(actor_hex).substr(0, 12)),
      next_(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count())) {}

// Ids take the form prefix-counter, with the counter in base 36; the counter then goes up by one.
// The prefix is the first 12 characters of a hash of the actor's hex. The counter starts at the
// construction time in microseconds.
std::string IdGen::mint() { return prefix_ + "-" + to_base36(next_++); }

// Never lowers the counter: passing 100 makes the next id use at least 101, while a counter
// already at 500 stays at 500.
void IdGen::advance_past(std::uint64_t counter) { next_ = std::max(next_, counter + 1); }

namespace model {

bool is_builtin_style(std::string_view id) {
  for (const auto& b : kBuiltinStyles)
    if (b.id == id) return true;
  return false;
}

// The five listed formatting marks grow over text typed at their end. Every other mark, anchors
// included, keeps its span.
crdt::Expand mark_expansion(std::string_view name) {
  if (name == "bold" || name == "italic" || name == "strike" || name == "underline" ||
      name == "author")
    return crdt::Expand::After;
  return crdt::Expand::None;
}

// Writes the version, the three regions, the record maps and the runs list under kSchemaKey in
// root, then one style map per built-in style with a serif font. The operations stay pending; the
// caller commits or rolls them back.
Result<Handle> create(Document& doc, const ObjId& root) {
  Handle h;
  PELM_ASSIGN(h.folio, doc.put_object(root, kSchemaKey, ObjType::Map));
  PELM_TRY(doc.put(h.folio, "version", kSchemaVersion));
  PELM_ASSIGN(h.body, make_region(doc, h.folio, "body"));
  PELM_ASSIGN(h.header, make_region(doc, h.folio, "header"));
  PELM_ASSIGN(h.footer, make_region(doc, h.folio, "footer"));
  PELM_ASSIGN(h.styles, doc.put_object(h.folio, "styles", ObjType::Map));
  PELM_ASSIGN(h.changes, doc.put_object(h.folio, "changes", ObjType::Map));
  PELM_ASSIGN(h.comments, doc.put_object(h.folio, "comments", ObjType::Map));
  PELM_ASSIGN(h.replies, doc.put_object(h.folio, "replies", ObjType::Map));
  PELM_ASSIGN(h.notes, doc.put_object(h.folio, "notes", ObjType::Map));
  PELM_ASSIGN(h.bookmarks, doc.put_object(h.folio, "bookmarks", ObjType::Map));
  PELM_ASSIGN(h.meta, doc.put_object(h.folio, "meta", ObjType::Map));
  PELM_ASSIGN(h.blobs, doc.put_object(h.folio, "blobs", ObjType::Map));
  PELM_ASSIGN(h.runs, doc.put_object(h.folio, "runs", ObjType::List));
  for (const auto& b : kBuiltinStyles) {
    PELM_ASSIGN(ObjId style, doc.put_object(h.styles, b.id, ObjType::Map));
    PELM_TRY(doc.put(style, "name", std::string(b.name)));
    PELM_TRY(doc.put(style, "font", std::string("serif")));
    PELM_TRY(doc.put(style, "size", b.size));
    PELM_TRY(doc.put(style, "bold", b.bold));
    PELM_TRY(doc.put(style, "italic", b.italic));
    PELM_TRY(doc.put(style, "indent", b.indent));
  }
  return h;
}

Result<Document> new_document(std::string actor) {
  // An empty actor is refused before any document is built. A schema that fails partway is rolled
  // back. On success the schema is committed as the document's first change.
  if (actor.empty()) return fail("a document needs a non-empty actor id");
  Document doc(std::move(actor));
  auto h = create(doc);
  if (!h) {
    doc.rollback();
    return pass(std::move(h));
  }
  history::commit_stamped_with_message(doc, "create the folio schema");
  return doc;
}

Result<Handle> open(const Document& doc, const ObjId& root) {
  Handle h;
  // Wraps an Error as an unexpected Handle result; only the schema-key lookup uses it.
  auto ctx = [](Error e) { return std::unexpected(std::move(e)); };
  auto folio = child(doc, root, kSchemaKey);
  if (!folio) return ctx(std::move(folio).error());
  h.folio = *folio;
  auto version = doc.get(h.folio, "version");
  // A missing version, a non-integer version or any version other than kSchemaVersion is refused.
  if (!version || !*version || (*version)->as_int() != kSchemaVersion)
    return fail("unsupported or missing folio schema version");
  struct Part {
    const char* key;
    ObjId* obj;
    ObjType type;
  };
  const Part parts[] = {
      {"body", &h.body, ObjType::Map},           {"header", &h.header, ObjType::Map},
      {"footer", &h.footer, ObjType::Map},       {"styles", &h.styles, ObjType::Map},
      {"changes", &h.changes, ObjType::Map},     {"comments", &h.comments, ObjType::Map},
      {"replies", &h.replies, ObjType::Map},     {"notes", &h.notes, ObjType::Map},
      {"bookmarks", &h.bookmarks, ObjType::Map}, {"meta", &h.meta, ObjType::Map},
      {"blobs", &h.blobs, ObjType::Map},         {"runs", &h.runs, ObjType::List},
  };
  // PELM_ASSIGN writes through p.obj, so the Handle's fields are filled in as the table is walked.
  // A part that is missing or of the wrong type stops the open.
  for (const auto& p : parts) {
    PELM_ASSIGN(*p.obj, child(doc, h.folio, p.key));
    if (doc.object_type(*p.obj) != p.type)
      return fail("\"" + std::string(p.key) + "\" has the wrong type");
  }
  // Each region is also checked one level down, for an order list and a blocks map.
  for (const ObjId* region : {&h.body, &h.header, &h.footer}) {
    auto parts_ok = region_parts(doc, *region);
    if (!parts_ok) return pass(std::move(parts_ok));
    if (doc.object_type(parts_ok->order) != ObjType::List ||
        doc.object_type(parts_ok->blocks) != ObjType::Map)
      return fail("a region has the wrong shape");
  }
  return h;
}

Result<std::vector<Block>> materialize_region(const Document& doc, const Handle& h,
                                              const ObjId& region) {
  // Reads one region with marks, against live records taken fresh from the document.
  return read_region(doc, region, live_records(doc, h));
}

// A missing or tombstoned block gives an empty optional rather than an error. Its marks are not
// read.
Result<std::optional<Block>> live_block_content(const Document& doc, const ObjId& region,
                                                std::string_view id) {
  PELM_ASSIGN(RegionObjs parts, region_parts(doc, region));
  auto obj = doc.get_object(parts.blocks, id);
  if (!obj || get_flag(doc, *obj, "deleted")) return std::optional<Block>{};
  Block b;
  b.id = id;
  PELM_TRY(read_block(doc, *obj, nullptr, b));
  return std::optional<Block>(std::move(b));
}

// Builds the whole snapshot: body blocks, styles, open changes, comments with their replies,
// notes, bookmarks, string metadata and removed body blocks. Everything is read against one set of
// live records.
Result<Snapshot> materialize(const Document& doc, const Handle& h) {
  Snapshot s;
  LiveRecords live = live_records(doc, h);
  PELM_ASSIGN(s.blocks, read_region(doc, h.body, live));

  // Deleted styles are skipped, and the "deleted" key is left out of the other styles' properties.
  PELM_ASSIGN(auto style_names, doc.keys(h.styles));
  for (const auto& name : style_names) {
    auto obj = doc.get_object(h.styles, name);
    if (!obj || get_flag(doc, *obj, "deleted")) continue;
    PELM_ASSIGN(Attrs props, read_attrs(doc, *obj, "deleted"));
    s.styles.push_back({name, std::move(props)});
  }

  // Open changes are visited in id order. A change whose anchor cannot be resolved keeps no start
  // or end, rather than failing the snapshot.
  for (const auto& id : live.changes) {
    auto obj = doc.get_object(h.changes, id);
    if (!obj) continue;
    TrackedChange c{id, get_str(doc, *obj, "type").value_or("insertion"),
                    get_str(doc, *obj, "author").value_or(""),
                    get_str(doc, *obj, "date").value_or(""),
                    get_str(doc, *obj, "block").value_or(""), std::nullopt, std::nullopt};
    if (auto r = anchor_range(doc, h, *obj, std::string(kChangeMark) + id)) {
      c.start = r->start;
      c.end = r->end;
    }
    s.changes.push_back(std::move(c));
  }

  // Replies are grouped by their stored comment id before comments are read, so each comment finds
  // its replies with one lookup.
  std::map<std::string, std::vector<Reply>> replies;
  PELM_ASSIGN(auto reply_ids, doc.keys(h.replies));
  for (const auto& id : reply_ids) {
    auto obj = doc.get_object(h.replies, id);
    if (!obj) continue;
    replies[get_str(doc, *obj, "comment").value_or("")].push_back(
        {id, get_str(doc, *obj, "author").value_or(""), get_str(doc, *obj, "date").value_or(""),
         get_str(doc, *obj, "text").value_or("")});
  }
  for (const auto& id : live.comments) {
    auto obj = doc.get_object(h.comments, id);
    if (!obj) continue;
    Comment c{id, get_str(doc, *obj, "author").value_or(""),
              get_str(doc, *obj, "date").value_or(""), get_str(doc, *obj, "block").value_or(""),
              std::nullopt, std::nullopt, {}, {}};
    // As with changes, an unresolved comment anchor leaves start and end unset.
    if (auto r = anchor_range(doc, h, *obj, std::string(kCommentMark) + id)) {
      c.start = r->start;
      c.end = r->end;
    }
    // A comment's content region is read like the body, against the same live records.
    if (auto content = doc.get_object(*obj, "content")) {
      PELM_ASSIGN(c.blocks, read_region(doc, *content, live));
    }
    if (auto it = replies.find(id); it != replies.end()) c.replies = std::move(it->second);
    s.comments.push_back(std::move(c));
  }

  PELM_ASSIGN(auto note_ids, doc.keys(h.notes));
  for (const auto& id : note_ids) {
    auto obj = doc.get_object(h.notes, id);
    // Notes use the deleted flag. A note with no text object gets an empty text.
    if (!obj || get_flag(doc, *obj, "deleted")) continue;
    Note n{id, get_str(doc, *obj, "kind").value_or("footnote"),
           get_str(doc, *obj, "block").value_or(""), ""};
    if (auto text = doc.get_object(*obj, "text")) {
      PELM_ASSIGN(n.text, doc.text(*text));
    }
    s.notes.push_back(std::move(n));
  }

  for (const auto& name : live.bookmarks) {
    auto obj = doc.get_object(h.bookmarks, name);
    // Every bookmark key appears; one whose value is not an object gets an empty block.
    s.bookmarks.push_back({name, obj ? get_str(doc, *obj, "block").value_or("") : ""});
  }

  PELM_ASSIGN(auto meta_keys, doc.keys(h.meta));
  for (const auto& k : meta_keys)
    if (auto v = get_str(doc, h.meta, k)) s.meta.emplace_back(k, *v);

  // Removed blocks are those of the block map that the order no longer lists.
  PELM_ASSIGN(RegionObjs body, region_parts(doc, h.body));
  PELM_ASSIGN(std::size_t block_count, doc.length(body.blocks));
  // Every block read is a distinct entry of the block map. If the map is no larger than the blocks
  // read, nothing is unlisted and the key walk is skipped.
  if (block_count > s.blocks.size()) {
    PELM_ASSIGN(auto block_ids, doc.keys(body.blocks));
    std::set<std::string_view> listed;
    for (const auto& b : s.blocks) listed.insert(b.id);
    for (const auto& id : block_ids)
      if (!listed.contains(id)) s.tombstoned_blocks.push_back(id);
  }
  return s;
}

Result<std::vector<std::string>> blocks_in_order(const Document& doc, const Handle& h) {
  return region_ids(doc, h.body);
}
Result<std::vector<std::string>> blocks_in_order_in(const Document& doc, const ObjId& region) {
  return region_ids(doc, region);
}

// Unlike the helpers used for edits, these lookups also return tombstoned blocks.
Result<ObjId> block_obj(const Document& doc, const Handle& h, std::string_view id) {
  return block_obj_in(doc, h.body, id);
}
Result<ObjId> block_obj_in(const Document& doc, const ObjId& region, std::string_view id) {
  PELM_ASSIGN(RegionObjs parts, region_parts(doc, region));
  auto obj = doc.get_object(parts.blocks, id);
  if (!obj) return fail("no block " + std::string(id));
  return *obj;
}

// Reads the text of any block in the body, tombstoned or not.
Result<std::string> block_text(const Document& doc, const Handle& h, std::string_view id) {
  PELM_ASSIGN(ObjId block, block_obj(doc, h, id));
  auto text = doc.get_object(block, "text");
  if (!text) return fail("block " + std::string(id) + " has no text");
  return doc.text(*text);
}

// Maps the three region names to the Handle's region objects; any other name fails.
Result<ObjId> region_obj(const Handle& h, std::string_view region) {
  if (region == "body") return h.body;
  if (region == "header") return h.header;
  if (region == "footer") return h.footer;
  return fail("no region named " + std::string(region));
}

// Ids of styles not flagged deleted, in sorted order from the set.
Result<std::vector<std::string>> style_ids(const Document& doc, const Handle& h) {
  auto live = live_ids(doc, h.styles);
  return std::vector<std::string>(live.begin(), live.end());
}

// A style absent from the styles map reads as not tombstoned.
Result<bool> style_is_tombstoned(const Document& doc, const Handle& h, std::string_view style) {
  auto obj = doc.get_object(h.styles, style);
  return obj && get_flag(doc, *obj, "deleted");
}

// Ids of changes whose status is "open" or absent, in sorted order.
Result<std::vector<std::string>> change_ids(const Document& doc, const Handle& h) {
  auto live = live_ids(doc, h.changes, true);
  return std::vector<std::string>(live.begin(), live.end());
}

Result<std::vector<std::string>> comment_ids(const Document& doc, const Handle& h) {
  auto live = live_ids(doc, h.comments);
  return std::vector<std::string>(live.begin(), live.end());
}

// Only an open change has a range. The error from anchor_range gains the change id as context.
Result<Range> change_range(const Document& doc, const Handle& h, std::string_view id) {
  auto obj = doc.get_object(h.changes, id);
  if (!obj || get_str(doc, *obj, "status").value_or("open") != "open")
    return fail("no tracked change " + std::string(id));
  auto r = anchor_range(doc, h, *obj, std::string(kChangeMark) + std::string(id));
  if (!r) return std::unexpected(std::move(r).error().context("tracked change " + std::string(id)));
  return r;
}

// Looks the comment up by key alone and resolves its anchor, with the comment id added to any
// error.
Result<Range> comment_range(const Document& doc, const Handle& h, std::string_view id) {
  auto obj = doc.get_object(h.comments, id);
  if (!obj) return fail("no comment " + std::string(id));
  auto r = anchor_range(doc, h, *obj, std::string(kCommentMark) + std::string(id));
  if (!r) return std::unexpected(std::move(r).error().context("comment " + std::string(id)));
  return r;
}

Result<std::vector<std::string>> comment_reply_ids(const Document& doc, const Handle& h,
                                                   std::string_view comment) {
  // Walks every reply and keeps those whose stored "comment" equals this id; a non-string value
  // never matches.
  PELM_ASSIGN(auto ids, doc.keys(h.replies));
  std::vector<std::string> out;
  for (const auto& id : ids)
    if (auto obj = doc.get_object(h.replies, id); obj && get_str(doc, *obj, "comment") == comment)
      out.push_back(id);
  return out;
}

Result<IdGen> seeded_id_gen(const Document& doc, const Handle& h) {
  // Seeds the generator from this document's actor. It then raises the counter past every id this
  // actor already minted, so a new id cannot repeat one even when the clock has gone back.
  IdGen gen(crdt::to_hex(doc.actor()));
  std::string prefix = gen.prefix() + "-";
  // One walk over each map's keys, in no order: the largest counter is all that counts.
  auto scan = [&](const ObjId& map) {
    return doc.for_each_entry_view(map,
                                   [&](std::string_view key, std::span<const crdt::ValueView>) {
                                     if (key.starts_with(prefix))
                                       if (auto n = from_base36(key.substr(prefix.size())))
                                         gen.advance_past(*n);
                                   });
  };
  for (const ObjId* region : {&h.body, &h.header, &h.footer})
    if (auto parts = region_parts(doc, *region)) PELM_TRY(scan(parts->blocks));
  // Bookmarks and styles are keyed by given names, not minted ids, so these four maps and the
  // block maps are the only ones scanned.
  for (const ObjId* map : {&h.comments, &h.changes, &h.replies, &h.notes}) PELM_TRY(scan(*map));
  return gen;
}

}  // namespace model

// ---- DocMut -------------------------------------------------------------------------------

Result<ObjId> DocMut::text_obj(std::string_view block) { return block_text_obj(doc_, h_.body, block); }

Result<ObjId> DocMut::region_text_obj(const ObjId& region, std::string_view block) {
  return block_text_obj(doc_, region, block);
}

Result<void> DocMut::splice_text(std::string_view block, std::uint64_t at, std::uint64_t del,
                                 std::string_view ins) {
  // Edits body text. The range checks and UTF-8 check are those of splice_text_in.
  return splice_text_in(h_.body, block, at, del, ins);
}

Result<void> DocMut::splice_text_in(const ObjId& region, std::string_view block, std::uint64_t at,
                                    std::uint64_t del, std::string_view ins) {
  PELM_ASSIGN(ObjId text, block_text_obj(doc_, region, block));
  PELM_ASSIGN(std::size_t len, doc_.length(text));
  // at <= len is tested first, so len - at cannot underflow, and comparing del with it avoids
  // summing at + del. With len 5, at 3 del 2 passes and at 3 del 3 fails.
  if (at > len || del > len - at)
    return fail("splice at " + std::to_string(at) + " removing " + std::to_string(del) +
                " lies outside a text of " + std::to_string(len) + " characters");
  if (!text::is_valid_utf8(ins)) return fail("inserted text is not valid UTF-8");
  return doc_.splice_text(text, at, del, ins);
}

Result<std::string> DocMut::insert_block(std::optional<std::string_view> after,
                                         std::string_view kind) {
  // Adds an empty block of the given kind to the body; without after it goes first.
  return insert_block_in(h_.body, after, kind);
}

Result<std::string> DocMut::insert_block_in(const ObjId& region,
                                            std::optional<std::string_view> after,
                                            std::string_view kind) {
  PELM_ASSIGN(NewBlock block, add_block(region, after, kind));
  return std::move(block.id);
}

Result<std::string> DocMut::insert_block_with(std::optional<std::string_view> after,
                                              const BlockContent& content) {
  // UTF-8 is checked before the block is created, so bad text adds nothing. A failing attribute or
  // mark later leaves the block already inserted; document_from rolls the whole import back.
  if (!text::is_valid_utf8(content.text)) return fail("inserted text is not valid UTF-8");
  PELM_ASSIGN(NewBlock block, add_block(h_.body, after, content.kind));
  if (!content.text.empty()) PELM_TRY(doc_.splice_text(block.text, 0, 0, content.text));
  for (const auto& [key, value] : content.attrs)
    PELM_TRY(doc_.put(block.attrs, key, to_scalar(value)));
  for (const auto& m : content.marks) {
    PELM_TRY(check_range(doc_, block.text, m.start, m.end));
    // Each mark is range-checked against the inserted text first; an empty mark is then skipped,
    // not applied.
    if (m.start == m.end) continue;
    PELM_TRY(doc_.mark(block.text, m.start, m.end, m.name, to_scalar(m.value),
                       model::mark_expansion(m.name)));
  }
  return std::move(block.id);
}

// Creates the block object with kind, empty text and empty attrs, then lists its id in the order
// right after after, or at index 0 when after is absent. With after at index 4, the new block goes
// to index 5.
Result<DocMut::NewBlock> DocMut::add_block(const ObjId& region,
                                           std::optional<std::string_view> after,
                                           std::string_view kind) {
  PELM_ASSIGN(RegionObjs parts, region_parts(doc_, region));
  std::size_t index = 0;
  if (after) {
    bool cached = false;
    // Repeated appends, each after the block added just before, reuse the index recorded last time
    // instead of scanning the order from the start.
    if (last_insert_ && last_insert_->order == parts.order && last_insert_->id == *after) {
      auto v = doc_.get(parts.order, last_insert_->index);
      // The recorded index is used only if the order still holds after at that position, since
      // other inserts or removals may have shifted it. Otherwise the scan runs.
      cached = v && *v && (*v)->as_string() == *after;
    }
    if (cached) {
      index = last_insert_->index + 1;
    } else {
      PELM_ASSIGN(std::size_t at, index_in_order(doc_, parts.order, *after));
      index = at + 1;
    }
  }
  // The id is minted before any write, so a write that fails still uses up a counter value.
  NewBlock out{ids_.mint(), {}, {}};
  PELM_ASSIGN(ObjId block, doc_.put_object(parts.blocks, out.id, ObjType::Map));
  PELM_TRY(doc_.put(block, "kind", std::string(kind)));
  PELM_ASSIGN(out.text, doc_.put_object(block, "text", ObjType::Text));
  PELM_ASSIGN(out.attrs, doc_.put_object(block, "attrs", ObjType::Map));
  PELM_TRY(doc_.insert(parts.order, index, out.id));
  // Remembers where this block was listed so that the next insert after it can skip the scan.
  last_insert_ = LastInsert{parts.order, out.id, index};
  return out;
}

Result<void> DocMut::set_kind(std::string_view block, std::string_view kind) {
  // Only live body blocks can change kind.
  PELM_ASSIGN(ObjId obj, live_block(doc_, h_.body, block));
  return doc_.put(obj, "kind", std::string(kind));
}

Result<void> DocMut::set_attr(std::string_view block, std::string_view key,
                              const AttrValue& value) {
  return set_attr_in(h_.body, block, key, value);
}

Result<void> DocMut::set_attr_in(const ObjId& region, std::string_view block,
                                 std::string_view key, const AttrValue& value) {
  // Fails on a tombstoned block, and on a block whose "attrs" object is missing.
  PELM_ASSIGN(ObjId obj, live_block(doc_, region, block));
  auto attrs = doc_.get_object(obj, "attrs");
  if (!attrs) return fail("block " + std::string(block) + " has no attributes map");
  return doc_.put(*attrs, key, to_scalar(value));
}

// Only the first listing of the block is removed from the order. The object stays in the block map
// with "deleted" set, so materialize reports it as removed and block_obj can still reach it.
Result<void> DocMut::tombstone_block_in(const ObjId& region, std::string_view block) {
  PELM_ASSIGN(RegionObjs parts, region_parts(doc_, region));
  PELM_ASSIGN(ObjId obj, live_block(doc_, region, block));
  PELM_ASSIGN(std::size_t index, index_in_order(doc_, parts.order, block));
  PELM_TRY(doc_.remove(parts.order, index));
  return doc_.put(obj, "deleted", true);
}

Result<void> DocMut::set_mark(std::string_view block, std::uint64_t start, std::uint64_t end,
                              std::string_view name, const MarkValue& value) {
  PELM_ASSIGN(ObjId text, text_obj(block));
  // A valid but empty range is accepted and changes nothing.
  PELM_TRY(check_range(doc_, text, start, end));
  if (start == end) return {};
  return doc_.mark(text, start, end, name, to_scalar(value), model::mark_expansion(name));
}

Result<void> DocMut::remove_mark(std::string_view block, std::uint64_t start, std::uint64_t end,
                                 std::string_view name) {
  return remove_mark_in(h_.body, block, start, end, name);
}

Result<void> DocMut::remove_mark_in(const ObjId& region, std::string_view block,
                                    std::uint64_t start, std::uint64_t end,
                                    std::string_view name) {
  PELM_ASSIGN(ObjId text, region_text_obj(region, block));
  PELM_TRY(check_range(doc_, text, start, end));
  if (start == end) return {};
  // For the anchor names "comment", "change" and "bookmark", prefix and live select which prefixed
  // marks may be cleared. Any other name is removed like an ordinary mark.
  std::string_view prefix;
  std::set<std::string> live;
  if (name == "comment") {
    prefix = kCommentMark;
    live = live_ids(doc_, h_.comments);
  } else if (name == "change") {
    prefix = kChangeMark;
    live = live_ids(doc_, h_.changes, true);
  } else if (name == "bookmark") {
    prefix = kBookmarkMark;
    if (auto keys = doc_.keys(h_.bookmarks)) live = {keys->begin(), keys->end()};
  } else {
    // An ordinary mark is removed with the same expansion it was set with.
    return doc_.unmark(text, start, end, name, model::mark_expansion(name));
  }
  // A plain mark of that name (set like any other mark) goes too.
  PELM_TRY(doc_.unmark(text, start, end, name));
  PELM_ASSIGN(auto marks, doc_.marks(text));
  for (const auto& m : marks) {
    // Anchors of live records stay. Those of dead records are cut to the requested range:
    // "comment:c1" over 3..9, with c1 tombstoned, is cleared over 5..7 when 5..7 is asked for.
    if (!m.name.starts_with(prefix) || live.contains(m.name.substr(prefix.size()))) continue;
    std::uint64_t from = std::max<std::uint64_t>(start, m.start);
    std::uint64_t to = std::min<std::uint64_t>(end, m.end);
    if (from < to) PELM_TRY(doc_.unmark(text, from, to, m.name));
  }
  return {};
}

Result<void> DocMut::set_style(std::string_view style, const Attrs& props) {
  if (style.empty()) return fail("a style needs a name");
  ObjId obj;
  if (auto existing = doc_.get_object(h_.styles, style)) {
    // A tombstoned style cannot be revived through set_style.
    if (get_flag(doc_, *existing, "deleted")) return fail("style " + std::string(style) + " is deleted");
    obj = *existing;
  } else {
    PELM_ASSIGN(obj, doc_.put_object(h_.styles, style, ObjType::Map));
  }
  for (const auto& [key, value] : props) {
    // "deleted" is reserved for tombstoning. Any property put before it in the loop stays pending
    // when this fails.
    if (key == "deleted") return fail("\"deleted\" is not a style property");
    PELM_TRY(doc_.put(obj, key, to_scalar(value)));
  }
  return {};
}

Result<void> DocMut::tombstone_style(std::string_view style) {
  // Sets the flag whether or not the style is already tombstoned; only a missing style fails.
  auto obj = doc_.get_object(h_.styles, style);
  if (!obj) return fail("no style " + std::string(style));
  return doc_.put(*obj, "deleted", true);
}

Result<void> DocMut::set_meta_str(std::string_view key, std::string_view value) {
  // Any non-empty key is accepted; the value is stored as a string.
  if (key.empty()) return fail("a metadata key must not be empty");
  return doc_.put(h_.meta, key, std::string(value));
}

// The comment starts with an empty "block", which add_comment_mark fills in when it anchors the
// comment. Its body text lives in its own "content" region.
Result<std::string> DocMut::insert_comment(std::string_view author, std::string_view date) {
  std::string id = ids_.mint();
  PELM_ASSIGN(ObjId obj, doc_.put_object(h_.comments, id, ObjType::Map));
  PELM_TRY(doc_.put(obj, "author", std::string(author)));
  PELM_TRY(doc_.put(obj, "date", std::string(date)));
  PELM_TRY(doc_.put(obj, "block", std::string()));
  PELM_TRY(make_region(doc_, obj, "content"));
  return id;
}

namespace {
// A missing or tombstoned comment fails, so only live comments can be edited.
Result<ObjId> live_comment(const Document& d, const Handle& h, std::string_view id) {
  auto obj = d.get_object(h.comments, id);
  if (!obj || get_flag(d, *obj, "deleted")) return fail("no comment " + std::string(id));
  return *obj;
}
}  // namespace

// Appends the new block after the last one listed in the comment's content, or first when the
// content is empty.
Result<std::string> DocMut::insert_comment_block(std::string_view comment, std::string_view kind) {
  PELM_ASSIGN(ObjId obj, live_comment(doc_, h_, comment));
  PELM_ASSIGN(ObjId content, child(doc_, obj, "content"));
  PELM_ASSIGN(auto ids, region_ids(doc_, content));
  std::optional<std::string_view> after;
  if (!ids.empty()) after = ids.back();
  return insert_block_in(content, after, kind);
}

Result<void> DocMut::splice_comment_text(std::string_view comment, std::string_view block,
                                         std::uint64_t at, std::uint64_t del,
                                         std::string_view ins) {
  PELM_ASSIGN(ObjId obj, live_comment(doc_, h_, comment));
  PELM_ASSIGN(ObjId content, child(doc_, obj, "content"));
  // Edits a block of the comment's own content region, with the same bounds and UTF-8 checks as
  // body edits.
  return splice_text_in(content, block, at, del, ins);
}

Result<void> DocMut::add_comment_mark(std::string_view block, std::uint64_t start,
                                      std::uint64_t end, std::string_view comment) {
  PELM_ASSIGN(ObjId obj, live_comment(doc_, h_, comment));
  PELM_ASSIGN(ObjId text, text_obj(block));
  PELM_TRY(check_range(doc_, text, start, end));
  // Unlike set_mark, an empty anchor is refused. The block is recorded before the mark, so
  // anchor_range knows where to look for it.
  if (start >= end) return fail("a comment anchor must cover at least one character");
  PELM_TRY(doc_.put(obj, "block", std::string(block)));
  // Anchors work only on body blocks, because text_obj resolves within the body.
  return doc_.mark(text, start, end, std::string(kCommentMark) + std::string(comment), true);
}

Result<std::string> DocMut::add_comment_reply(std::string_view comment, std::string_view author,
                                              std::string_view date, std::string_view text) {
  // Replies are stored in their own map and linked by comment id, so materialize groups them by
  // that stored id.
  PELM_TRY(live_comment(doc_, h_, comment));
  std::string id = ids_.mint();
  PELM_ASSIGN(ObjId obj, doc_.put_object(h_.replies, id, ObjType::Map));
  PELM_TRY(doc_.put(obj, "comment", std::string(comment)));
  PELM_TRY(doc_.put(obj, "author", std::string(author)));
  PELM_TRY(doc_.put(obj, "date", std::string(date)));
  PELM_TRY(doc_.put(obj, "text", std::string(text)));
  return id;
}

Result<void> DocMut::delete_comment_reply(std::string_view reply) {
  if (!doc_.get_object(h_.replies, reply)) return fail("no reply " + std::string(reply));
  // A reply is removed outright, unlike blocks, comments and styles, which keep their object with
  // a deleted flag.
  return doc_.remove(h_.replies, reply);
}

Result<void> DocMut::tombstone_comment(std::string_view comment) {
  // Only a live comment can be tombstoned; doing it twice fails on the second call.
  PELM_ASSIGN(ObjId obj, live_comment(doc_, h_, comment));
  return doc_.put(obj, "deleted", true);
}

Result<std::string> DocMut::insert_tracked_change(std::string_view type, std::string_view block,
                                                  std::uint64_t start, std::uint64_t end,
                                                  std::string_view author,
                                                  std::string_view date) {
  // Only the two types that resolve_change knows how to apply are accepted.
  if (type != "insertion" && type != "deletion")
    return fail("a tracked change is an insertion or a deletion");
  PELM_ASSIGN(ObjId text, text_obj(block));
  PELM_TRY(check_range(doc_, text, start, end));
  // The range must cover at least one character. The record starts as "open" and anchors its range
  // with the mark "change:" plus its id.
  if (start >= end) return fail("a tracked change must cover at least one character");
  std::string id = ids_.mint();
  PELM_ASSIGN(ObjId obj, doc_.put_object(h_.changes, id, ObjType::Map));
  PELM_TRY(doc_.put(obj, "type", std::string(type)));
  PELM_TRY(doc_.put(obj, "author", std::string(author)));
  PELM_TRY(doc_.put(obj, "date", std::string(date)));
  PELM_TRY(doc_.put(obj, "region", std::string("body")));
  PELM_TRY(doc_.put(obj, "block", std::string(block)));
  PELM_TRY(doc_.put(obj, "status", std::string("open")));
  PELM_TRY(doc_.mark(text, start, end, std::string(kChangeMark) + id, true));
  return id;
}

Result<void> DocMut::accept_change(std::string_view change) { return resolve_change(change, true); }
Result<void> DocMut::reject_change(std::string_view change) { return resolve_change(change, false); }

Result<void> DocMut::resolve_change(std::string_view change, bool accept) {
  // A change that is already accepted or rejected counts as missing, so it cannot be resolved
  // twice.
  auto obj = doc_.get_object(h_.changes, change);
  if (!obj || get_str(doc_, *obj, "status").value_or("open") != "open")
    return fail("no tracked change " + std::string(change));
  std::string type = get_str(doc_, *obj, "type").value_or("insertion");
  // Text goes when an insertion is rejected or a deletion accepted. Text stays, with only the
  // change mark cleared, when an insertion is accepted or a deletion rejected.
  bool remove_text = (type == "insertion") != accept;
  std::string mark = std::string(kChangeMark) + std::string(change);
  auto block = get_str(doc_, *obj, "block").value_or("");
  // If the block is tombstoned or has no text, no text is touched and only the status is set.
  if (auto text = block_text_obj(doc_, h_.body, block)) {
    PELM_ASSIGN(auto spans, spans_named(doc_, *text, mark));
    // Only the marked characters go: text typed into the gap of a split range stays.
    for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
      // Spans are handled last to first, so removing a later span leaves earlier offsets valid.
      // With spans 2..4 and 7..9, 7..9 goes first and 2..4 is still in place.
      if (remove_text) {
        PELM_TRY(doc_.splice_text(*text, it->start, it->end - it->start, ""));
      } else {
        PELM_TRY(doc_.unmark(*text, it->start, it->end, mark));
      }
    }
  }
  return doc_.put(*obj, "status", std::string(accept ? "accepted" : "rejected"));
}

// A note is a record with its own Text object, linked to a body block only by name; the block is
// not checked.
Result<std::string> DocMut::insert_note(std::string_view kind, std::string_view block,
                                        std::string_view text) {
  std::string id = ids_.mint();
  PELM_ASSIGN(ObjId obj, doc_.put_object(h_.notes, id, ObjType::Map));
  PELM_TRY(doc_.put(obj, "kind", std::string(kind)));
  PELM_TRY(doc_.put(obj, "block", std::string(block)));
  PELM_ASSIGN(ObjId t, doc_.put_object(obj, "text", ObjType::Text));
  PELM_TRY(doc_.splice_text(t, 0, 0, text));
  return id;
}

Result<void> DocMut::add_bookmark(std::string_view name, std::string_view block,
                                  std::uint64_t start, std::uint64_t end) {
  // The limit counts bytes, not characters.
  if (name.empty() || name.size() > 128) return fail("a bookmark name has 1 to 128 bytes");
  PELM_ASSIGN(ObjId text, text_obj(block));
  PELM_TRY(check_range(doc_, text, start, end));
  PELM_ASSIGN(ObjId obj, doc_.put_object(h_.bookmarks, name, ObjType::Map));
  PELM_TRY(doc_.put(obj, "block", std::string(block)));
  // An empty range records the bookmark without a mark, so its name still counts as live but
  // nothing is anchored to it.
  if (start < end)
    PELM_TRY(doc_.mark(text, start, end, std::string(kBookmarkMark) + std::string(name), true));
  return {};
}

Result<void> DocMut::insert_page_number_field(const ObjId& region, std::string_view block,
                                              std::uint64_t at) {
  // The three-byte sequence is one character in the text, which is why the "field" mark covers
  // exactly at..at+1.
  PELM_TRY(splice_text_in(region, block, at, 0, "\xEF\xBF\xBC"));
  PELM_ASSIGN(ObjId text, region_text_obj(region, block));
  return doc_.mark(text, at, at + 1, "field", std::string("page-number"));
}

Result<std::string> DocMut::put_blob(std::span<const std::uint8_t> bytes) {
  // The bytes are first stored by content hash, in the DocMut's store when one is set. They are
  // written into the document's blob map only when that hash is not already present there.
  Result<std::string> hash = store_ ? store_->put(bytes) : blobstore::put(bytes);
  if (!hash) return std::unexpected(std::move(hash).error().context("store the blob locally"));
  auto existing = doc_.get(h_.blobs, *hash);
  if (existing && *existing) return hash;
  PELM_TRY(doc_.put(h_.blobs, *hash, crdt::Bytes(bytes.begin(), bytes.end())));
  return hash;
}

// ---- history ------------------------------------------------------------------------------

namespace history {

std::optional<crdt::ChangeHash> commit_stamped(Document& doc) {
  return commit_stamped_with_message(doc, std::nullopt);
}

std::optional<crdt::ChangeHash> commit_stamped_with_message(Document& doc,
                                                            std::optional<std::string> message) {
  // Nothing is committed when no operations are pending, and the caller gets nullopt. Otherwise
  // the commit is stamped with wall-clock milliseconds.
  if (doc.pending_ops() == 0) return std::nullopt;
  return doc.commit(std::move(message), now_ms());
}

std::vector<Version> versions(const Document& doc) {
  std::vector<Version> out;
  for (auto& c : doc.versions())
    out.push_back({c.hash, c.actor, c.seq, c.time_ms, c.message, c.start_op, c.op_count});
  return out;
}

// The schema version is the one whose operations created the folio map. The map's object id has
// the version's actor and an op counter in [start_op, start_op + op_count).
bool is_schema_genesis(const Document& doc, const Version& v) {
  auto folio = doc.get(crdt::kRoot, model::kSchemaKey);
  if (!folio || !*folio || !(*folio)->is_object()) return false;
  const ObjId& id = (*folio)->object_id();
  return id.actor() == v.actor && id.counter() >= v.start_op && id.counter() < v.start_op + v.op_count;
}

}  // namespace history

}  // namespace pelm::folio
