// The readers: values, texts, marks and JSON.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>

#include "impl.hpp"
#include "pelm/base/text.hpp"

namespace pelm::crdt {

// Reads a document's state without changing it, turning stored entries (a tag plus a 64-bit
// payload that, depending on the tag, is the value itself or an index into the strings or objects
// tables) into values, JSON, plain text and mark spans. A map keeps one register of entries per
// key; single-value readers and JSON report the register's last entry, while get_all and the
// for_each_entry callbacks show all of them. Lists and texts are chunks visited in s.order, each
// chunk holding runs of elements with a visible flag, and deleted elements are skipped when
// reading. The public Document methods first resolve the ObjId to an object index and return early
// when that fails. marks_of numbers every element, deleted ones included, to settle overlapping
// marks of the same name.
Scalar Document::Impl::op_scalar(Tag tag, std::uint64_t payload) const {
  switch (tag) {
    case Tag::Null:
      return Null{};
    case Tag::False:
      return false;
    case Tag::True:
      return true;
    case Tag::Int:
      // The unsigned payload is read back as two's complement, so an all-ones payload gives -1.
      return static_cast<std::int64_t>(payload);
    case Tag::Uint:
      return payload;
    case Tag::F64:
      // The payload holds the double's bit pattern, reinterpreted rather than converted.
      return std::bit_cast<double>(payload);
    case Tag::Str:
      // For strings and bytes the payload is an index into the strings table.
      return strings[payload];
    case Tag::Bytes:
      return Bytes(strings[payload].begin(), strings[payload].end());
    case Tag::Counter:
      return Counter{static_cast<std::int64_t>(payload)};
    case Tag::Character: {
      std::string s;
      // The payload is a code point, encoded to UTF-8 as a one-character string.
      text::append_utf8(s, static_cast<char32_t>(payload));
      return s;
    }
    case Tag::Object:
    case Tag::Run:
      break;
  }
  // Object and Run carry no scalar and fall through to Null.
  return Null{};
}

// Object entries become a reference (type plus public id), not their content. A counter's value is
// its base payload plus the accumulated increments, added in unsigned arithmetic and cast back:
// base 5 with inc -2 gives 3.
Value Document::Impl::entry_value(const Entry& e) const {
  if (e.tag == Tag::Object) {
    const Object& o = objects[e.payload];
    return Value(o.type, public_id(o.id));
  }
  if (e.tag == Tag::Counter)
    return Value(Counter{static_cast<std::int64_t>(e.payload + static_cast<std::uint64_t>(e.inc))});
  return Value(op_scalar(e.tag, e.payload));
}

// Returns null both when the key string was never interned and when this map has no register for
// it; callers treat that like an empty register.
const std::vector<Entry>* Document::Impl::map_reg(const Object& o, std::string_view key) const {
  auto k = find_key(key);
  if (!k) return nullptr;
  return o.map.find(*k);
}

// Non-finite doubles become JSON null because JSON has no literal for NaN or infinity. Bytes
// become {"bytes": hex}, and counters show only their number.
Json Document::Impl::scalar_json(const Scalar& s) const {
  return std::visit(
      [](auto&& x) -> Json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Null>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, double>) {
          return std::isfinite(x) ? Json(x) : Json(nullptr);
        } else if constexpr (std::is_same_v<T, Bytes>) {
          return Json{{"bytes", to_hex(std::string_view(reinterpret_cast<const char*>(x.data()),
                                                        x.size()))}};
        } else if constexpr (std::is_same_v<T, Counter>) {
          return x.value;
        } else {
          return x;
        }
      },
      s);
}

// Works in two passes: it sums the UTF-8 sizes of the visible runs so the string grows once, then
// copies each visible run from the store at offset e.value. When vis is given it needs one slot
// per element (deleted ones included) plus one, and vis[p] receives the number of visible elements
// before p. For example, runs [visible, 2][deleted, 1][visible, 1] give 0,1,2,2 and a final vis[4]
// of 3.
void Document::Impl::append_text(std::string& out, const Object& o, std::uint32_t* vis) {
  const Seq& s = *o.seq;
  std::size_t bytes = 0;
  for (auto cid : s.order)
    for (const Elem& e : s.chunks[cid].elems)
      if (e.visible) bytes += e.bytes;
  // A run's characters are one copy from the store.
  const char* store = s.text.data();
  const std::size_t base = out.size();
  out.resize_and_overwrite(base + bytes, [&](char* buf, std::size_t) {
    char* w = buf + base;
    std::uint32_t p = 0, v = 0;
    for (auto cid : s.order)
      for (const Elem& e : s.chunks[cid].elems) {
        if (vis) {
          for (std::uint32_t k = 0; k < e.len; ++k) vis[p++] = v + (e.visible ? k : 0);
        }
        if (!e.visible) continue;
        v += e.len;
        std::memcpy(w, store + e.value, e.bytes);
        w += e.bytes;
      }
    if (vis) vis[p] = v;
    // The written length equals the precomputed sum, so the string ends exactly at the last copied
    // byte.
    return static_cast<std::size_t>(w - buf);
  });
}

std::string Document::Impl::text_of(const Object& o) const {
  std::string out;
  append_text(out, o);
  return out;
}

// Compares the values of two mark ops to decide whether adjacent spans merge. Doubles compare as
// doubles, so 0.0 matches -0.0 and NaN matches nothing. Strings match by index or by equal
// content.
bool Document::Impl::same_scalar(const Op& a, const Op& b) const {
  if (a.tag != b.tag) return false;
  switch (a.tag) {
    case Tag::Null:
    case Tag::False:
    case Tag::True:
      return true;
    case Tag::F64:
      return std::bit_cast<double>(a.payload) == std::bit_cast<double>(b.payload);
    case Tag::Str:
    case Tag::Bytes:
      return a.payload == b.payload || strings[a.payload] == strings[b.payload];
    default:
      return a.payload == b.payload;
  }
}

// Past depth 200 a nested object becomes null, which bounds recursion. Text becomes a JSON string,
// a list takes the last entry of each visible element's register, and a map takes each key's last
// entry.
Json Document::Impl::object_json(std::uint32_t oi, int depth) const {
  const Object& o = objects[oi];
  if (depth > 200) return nullptr;
  auto entry_json = [&](const Entry& e) -> Json {
    // Nested objects recurse with depth + 1; everything else goes through the scalar conversion.
    if (e.tag == Tag::Object) return object_json(static_cast<std::uint32_t>(e.payload), depth + 1);
    return scalar_json(entry_value(e).scalar());
  };
  if (o.type == ObjType::Text) return text_of(o);
  if (o.type == ObjType::List) {
    Json arr = Json::array();
    for (auto cid : o.seq->order)
      for (const Elem& e : o.seq->chunks[cid].elems)
        if (e.visible)
          for (std::uint32_t k = 0; k < e.len; ++k)
            arr.push_back(entry_json(o.seq->registers[e.value + k].back()));
    return arr;
  }
  std::vector<std::pair<std::string_view, const Entry*>> items;
  items.reserve(o.map.size());
  for (const auto& [k, reg] : o.map) items.emplace_back(keys[k], &reg.back());
  // The keys are distinct, so the pairs order by key alone, in byte order.
  std::sort(items.begin(), items.end());
  // Keys are distinct: append the members in order instead of letting operator[] search
  // the members so far for each one (quadratic for a large map).
  Json obj = Json::object();
  auto& members = static_cast<Json::object_t::Container&>(obj.get_ref<Json::object_t&>());
  members.reserve(items.size());
  for (const auto& [k, e] : items) members.emplace_back(std::string(k), entry_json(*e));
  return obj;
}

// With no marks it only fills the text if asked for. Otherwise it handles one mark name at a time:
// the op with the greatest id wins each element it covers, and runs of visible characters with
// equal winning values become spans. Span positions count visible characters.
std::vector<MarkSpan> Document::Impl::marks_of(const Object& o, std::string* text) const {
  std::vector<MarkSpan> out;
  if (o.seq->marks.empty()) {
    if (text) append_text(*text, o);
    return out;
  }
  const Seq& s = *o.seq;
  // Elements (tombstones included) are numbered in document order. One buffer holds
  // vis[p] = visible elements before element p (p <= total); winner[p] = the mark op
  // holding element p for the name at hand; next[] = a union-find over elements that skips
  // those already given a winner; the first element of each chunk; the mark ops by name;
  // the [lo, hi) elements each mark op covers.
  const std::size_t total = s.total;
  const std::size_t n_marks = o.seq->marks.size();
  // Short texts (most paragraphs) use the stack: a heap buffer of this size per call costs
  // more than the walk itself.
  const std::size_t buf_size = 3 * total + 2 + s.chunks.size() + 3 * n_marks;
  std::array<std::uint32_t, 1024> small;
  std::vector<std::uint32_t> large;
  if (buf_size > small.size()) large.resize(buf_size);
  std::uint32_t* vis = buf_size > small.size() ? large.data() : small.data();
  std::uint32_t* winner = vis + total + 1;
  std::uint32_t* next = winner + total;
  std::uint32_t* chunk_start = next + total + 1;
  std::uint32_t* by_name = chunk_start + s.chunks.size();
  std::uint32_t* ranges = by_name + n_marks;
  {
    std::uint32_t at = 0;
    for (auto cid : s.order) {
      // Indexed by chunk id, not by place in the order; abs_pos looks it up through s.order.
      chunk_start[cid] = at;
      for (const Elem& e : s.chunks[cid].elems) at += e.len;
    }
  }
  if (text) {
    // append_text fills vis while copying, which saves a second walk.
    append_text(*text, o, vis);
  } else {
    std::uint32_t p = 0, v = 0;
    for (auto cid : s.order)
      for (const Elem& e : s.chunks[cid].elems)
        for (std::uint32_t k = 0; k < e.len; ++k) {
          vis[p++] = v;
          v += e.visible;
        }
    vis[p] = v;
  }
  // An anchor's element number: its chunk's first, the runs before it in the chunk, its
  // place in its run.
  auto abs_pos = [&](std::uint64_t id) -> std::size_t {
    // at.pos is the chunk's place in s.order, at.off the run within the chunk and at.k the place
    // within the run.
    const Spot at = *locate(s, id);
    const auto& elems = s.chunks[s.order[at.pos]].elems;
    std::size_t p = chunk_start[s.order[at.pos]] + at.k;
    for (std::size_t i = 0; i < at.off; ++i) p += elems[i].len;
    return p;
  };
  // Finds the first element at or after p that has no winner yet, compressing the path as it goes.
  // next[last] == last stops the search at the end of the span.
  auto find_next = [&](std::size_t p) {
    std::size_t root = p;
    while (next[root] != root) root = next[root];
    while (next[p] != root) p = std::exchange(next[p], static_cast<std::uint32_t>(root));
    return root;
  };
  // Anchor keys: element p sits at 2p+1, the gap before it at 2p, after it at 2p+2.
  std::copy(o.seq->marks.begin(), o.seq->marks.end(), by_name);
  // The sort puts ops of one name next to each other, with the greatest id first.
  std::sort(by_name, by_name + n_marks, [&](auto a, auto b) {
    const Op &x = mark_ops[a], &y = mark_ops[b];
    if (x.key != y.key) return keys[x.key] < keys[y.key];
    return greater(x.id, y.id);  // greatest first
  });
  constexpr std::uint32_t kNone = 0xffffffffu;
  // [b, e) is the group of ops sharing one name.
  for (std::size_t b = 0; b < n_marks;) {
    std::size_t e = b;
    while (e < n_marks && mark_ops[by_name[e]].key == mark_ops[by_name[b]].key) ++e;
    // The elements each op of this name covers, and the span of them all.
    std::size_t first = total, last = 0;
    for (std::size_t k = b; k < e; ++k) {
      const Op& op = mark_ops[by_name[k]];
      // A zero ref means the mark is open at the start (key 0). kStartAfter starts in the gap
      // after the anchor (2p+2), otherwise in the gap before it (2p).
      std::size_t start_key =
          op.ref == 0 ? 0 : 2 * abs_pos(op.ref) + ((op.flags & kStartAfter) ? 2 : 0);
      // A zero ref2 means open to the end. kEndBefore ends in the gap before the anchor, otherwise
      // in the gap after it.
      std::size_t end_key =
          op.ref2 == 0 ? 2 * total : 2 * abs_pos(op.ref2) + ((op.flags & kEndBefore) ? 0 : 2);
      // Halving turns gap keys into element bounds. With an anchor at element 3 and default flags,
      // keys 6 and 8 give [3, 4), covering element 3. With kStartAfter and kEndBefore on that
      // anchor, keys 8 and 6 give an empty range.
      std::size_t lo = start_key / 2, hi = end_key / 2;
      ranges[2 * k] = static_cast<std::uint32_t>(lo);
      ranges[2 * k + 1] = static_cast<std::uint32_t>(hi);
      if (lo < hi) {
        first = std::min(first, lo);
        last = std::max(last, hi);
      }
    }
    // No op of this name covers any element, so nothing is emitted for it.
    if (first >= last) {
      b = e;
      continue;
    }
    // Only the span [first, last) is reset, so the cost for each name follows its own span rather
    // than the whole text.
    for (std::size_t p = first; p < last; ++p) {
      winner[p] = kNone;
      next[p] = static_cast<std::uint32_t>(p);
    }
    next[last] = static_cast<std::uint32_t>(last);
    // Greatest op first: each element keeps the first op that reaches it.
    for (std::size_t k = b; k < e; ++k) {
      const std::size_t lo = ranges[2 * k], hi = ranges[2 * k + 1];
      if (lo >= hi) continue;
      // Once claimed, an element points past itself, so later ops skip it and each element is
      // written at most once per name.
      for (std::size_t p = find_next(lo); p < hi; p = find_next(p)) {
        winner[p] = by_name[k];
        next[p] = static_cast<std::uint32_t>(p + 1);
      }
    }
    // Runs of visible characters with equal winning values (a null value unmarks).
    std::uint32_t run_op = kNone;
    for (std::size_t p = first; p < last; ++p) {
      // Deleted elements do not end a run, so a span whose value matches on both sides of a
      // deletion stays one span.
      if (vis[p + 1] == vis[p]) continue;  // a tombstone
      std::uint32_t w = winner[p];
      // A winning op with a null value unmarks the element and ends the current run.
      if (w != kNone && mark_ops[w].tag == Tag::Null) w = kNone;
      if (w == kNone) {
        run_op = kNone;
      } else if (run_op != kNone && (w == run_op || same_scalar(mark_ops[w], mark_ops[run_op]))) {
        // Positions are in visible characters, so the span's end moves just past this character.
        out.back().end = vis[p] + 1;
        run_op = w;
      } else {
        out.push_back(MarkSpan{vis[p], vis[p] + 1, keys[mark_ops[w].key],
                               op_scalar(mark_ops[w].tag, mark_ops[w].payload)});
        run_op = w;
      }
    }
    b = e;
  }
  // By position, then name (names were taken in order).
  auto by_start = [](const MarkSpan& x, const MarkSpan& y) { return x.start < y.start; };
  // Within one name the spans already ascend, and the names come in sorted order. The stable sort
  // keeps name order for equal starts and is skipped when the spans are already in order.
  if (!std::is_sorted(out.begin(), out.end(), by_start))
    std::stable_sort(out.begin(), out.end(), by_start);
  return out;
}

// ---- reading ----

std::optional<ObjType> Document::object_type(const ObjId& obj) const {
  auto idx = impl_->resolve(obj);
  // An id that does not resolve gives nullopt rather than an error.
  if (!idx) return std::nullopt;
  return impl_->objects[*idx].type;
}

Result<std::optional<Value>> Document::get(const ObjId& map, std::string_view key) const {
  const Impl& d = *impl_;
  PELM_ASSIGN(auto oi, d.resolve_typed(map, false));
  const auto* reg = d.map_reg(d.objects[oi], key);
  // A missing key or an empty register is success with no value; the register's last entry is the
  // current one.
  if (!reg || reg->empty()) return std::optional<Value>{};
  return std::optional<Value>(d.entry_value(reg->back()));
}

Result<std::optional<Value>> Document::get(const ObjId& list, std::size_t index) const {
  const Impl& d = *impl_;
  PELM_ASSIGN(auto oi, d.resolve_typed(list, true));
  const Object& o = d.objects[oi];
  // The index counts visible elements only; past the end gives no value, not an error.
  if (index >= o.seq->visible) return std::optional<Value>{};
  const Spot at = Impl::find_visible(*o.seq, index);
  // A text element reads as a one-character string.
  if (o.type == ObjType::Text)
    return std::optional<Value>(d.op_scalar(Tag::Character, Impl::char_at(*o.seq, at)));
  const auto& reg = o.seq->registers[Impl::register_at(*o.seq, at)];
  if (reg.empty()) return std::optional<Value>{};
  return std::optional<Value>(d.entry_value(reg.back()));
}

Result<std::vector<Value>> Document::get_all(const ObjId& map, std::string_view key) const {
  const Impl& d = *impl_;
  PELM_ASSIGN(auto oi, d.resolve_typed(map, false));
  std::vector<Value> out;
  // Every entry of the register in stored order, which includes concurrent values; a missing key
  // gives an empty vector.
  if (const auto* reg = d.map_reg(d.objects[oi], key))
    for (const Entry& e : *reg) out.push_back(d.entry_value(e));
  return out;
}

Result<std::vector<Value>> Document::get_all(const ObjId& list, std::size_t index) const {
  const Impl& d = *impl_;
  PELM_ASSIGN(auto oi, d.resolve_typed(list, true));
  const Object& o = d.objects[oi];
  std::vector<Value> out;
  if (index >= o.seq->visible) return out;
  const Spot at = Impl::find_visible(*o.seq, index);
  if (o.type == ObjType::Text) {
    out.push_back(Value(d.op_scalar(Tag::Character, Impl::char_at(*o.seq, at))));
  } else {
    for (const Entry& x : o.seq->registers[Impl::register_at(*o.seq, at)])
      out.push_back(d.entry_value(x));
  }
  return out;
}

Result<std::vector<std::string>> Document::keys(const ObjId& map) const {
  const Impl& d = *impl_;
  PELM_ASSIGN(auto oi, d.resolve_typed(map, false));
  const auto& map_entries = d.objects[oi].map;
  std::vector<std::string_view> sorted;
  sorted.reserve(map_entries.size());
  for (const auto& [k, _] : map_entries) sorted.push_back(d.keys[k]);
  // The names are sorted, so the order does not depend on key numbers.
  std::sort(sorted.begin(), sorted.end());
  return std::vector<std::string>(sorted.begin(), sorted.end());
}

Result<std::size_t> Document::length(const ObjId& obj) const {
  auto idx = impl_->resolve(obj);
  if (!idx) return no_object(obj);
  const Object& o = impl_->objects[*idx];
  // A map counts its registers; a sequence counts its visible elements.
  return o.type == ObjType::Map ? o.map.size() : o.seq->visible;
}

Result<std::string> Document::text(const ObjId& text) const {
  const Impl& d = *impl_;
  PELM_ASSIGN(auto oi, d.resolve_typed(text, true));
  // resolve_typed with true accepts lists too, so a list is rejected here.
  if (d.objects[oi].type != ObjType::Text)
    return fail("object " + text.to_string() + " is a list, not text");
  return d.text_of(d.objects[oi]);
}

Result<std::vector<ElemId>> Document::element_ids(const ObjId& seq) const {
  const Impl& d = *impl_;
  PELM_ASSIGN(auto oi, d.resolve_typed(seq, true));
  const Seq& s = *d.objects[oi].seq;
  std::vector<ElemId> out;
  out.reserve(s.visible);
  for (auto cid : s.order)
    for (const Elem& e : s.chunks[cid].elems) {
      if (!e.visible) continue;
      for (std::size_t k = 0; k < e.len; ++k) {
        const std::uint64_t id = e.id_at(k);
        // The packed id splits into a counter and an actor number, which maps through the actors
        // table.
        out.push_back(ElemId{id_counter(id), d.actors[id_actor(id)]});
      }
    }
  return out;
}

Result<std::vector<MarkSpan>> Document::marks(const ObjId& text) const {
  const Impl& d = *impl_;
  PELM_ASSIGN(auto oi, d.resolve_typed(text, true));
  if (d.objects[oi].type != ObjType::Text)
    return fail("object " + text.to_string() + " is a list, not text");
  return d.marks_of(d.objects[oi]);
}

Result<ObjId> Document::object_at(const ObjId& from, std::initializer_list<Prop> path) const {
  return object_at(from, std::span<const Prop>(path.begin(), path.size()));
}

// Each step must land on an object. The error names the failing step, with string keys quoted and
// indices bare, and the object it was looked up in.
Result<ObjId> Document::object_at(const ObjId& from, std::span<const Prop> path) const {
  ObjId cur = from;
  if (!impl_->resolve(cur)) return no_object(cur);
  for (const Prop& step : path) {
    std::optional<ObjId> next;
    std::string name;
    if (const auto* k = std::get_if<std::string>(&step)) {
      next = get_object(cur, *k);
      name = "\"" + *k + "\"";
    } else {
      next = get_object(cur, std::get<std::size_t>(step));
      name = std::to_string(std::get<std::size_t>(step));
    }
    if (!next) return fail("no object at " + name + " in " + cur.to_string());
    cur = std::move(*next);
  }
  return cur;
}

std::optional<ObjId> Document::get_object(const ObjId& map, std::string_view key) const {
  const Impl& d = *impl_;
  auto oi = d.resolve(map);
  // Non-maps and unresolved ids give nullopt, not an error.
  if (!oi || d.objects[*oi].type != ObjType::Map) return std::nullopt;
  const auto* reg = d.map_reg(d.objects[*oi], key);
  if (!reg || reg->empty() || reg->back().tag != Tag::Object) return std::nullopt;
  // An object's id is the id of the op that made it, which is the entry's id.
  return d.public_id(reg->back().id);
}
std::optional<ObjId> Document::get_object(const ObjId& list, std::size_t index) const {
  auto v = get(list, index);
  // A failed get, a missing value and a non-object all give nullopt.
  if (!v || !*v || !(*v)->is_object()) return std::nullopt;
  return (*v)->object_id();
}

// Object index 0 is the root.
Json Document::to_json() const { return impl_->object_json(0, 0); }
Json Document::to_json(const ObjId& obj) const {
  auto idx = impl_->resolve(obj);
  // An id that does not resolve yields JSON null.
  if (!idx) return nullptr;
  return impl_->object_json(*idx, 0);
}

// ---- reading whole objects ----

Result<std::vector<std::pair<std::string, Value>>> Document::entries(const ObjId& map) const {
  const Impl& d = *impl_;
  PELM_ASSIGN(auto oi, d.resolve_typed(map, false));
  const auto& regs = d.objects[oi].map;
  std::vector<std::pair<std::string_view, const Entry*>> items;
  items.reserve(regs.size());
  for (const auto& [k, reg] : regs) items.emplace_back(d.keys[k], &reg.back());
  // The same key order as keys(), each key paired with its last entry.
  std::sort(items.begin(), items.end(),
            [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<std::pair<std::string, Value>> out;
  out.reserve(items.size());
  for (const auto& [k, e] : items) out.emplace_back(std::string(k), d.entry_value(*e));
  return out;
}

Result<void> Document::for_each_entry(
    const ObjId& map,
    const std::function<void(std::string_view key, std::span<const Value> values)>& visit) const {
  const Impl& d = *impl_;
  PELM_ASSIGN(auto oi, d.resolve_typed(map, false));
  std::vector<Value> values;
  // Visits in the map's own iteration order, unsorted. The values vector is reused, so the span is
  // only valid during the callback.
  for (const auto& [k, reg] : d.objects[oi].map) {
    values.clear();
    for (const Entry& e : reg) values.push_back(d.entry_value(e));
    visit(d.keys[k], values);
  }
  return {};
}

Result<void> Document::for_each_entry_view(
    const ObjId& map,
    const std::function<void(std::string_view key, std::span<const ValueView> values)>& visit)
    const {
  return for_each_entry_view(
      map, [&](KeyNumber, std::string_view key, std::span<const ValueView> values) {
        visit(key, values);
      });
}

// Counts keys interned in the whole document, not the keys of one map.
std::size_t Document::key_count() const { return impl_->keys.size(); }

std::optional<Document::KeyNumber> Document::key_number(std::string_view key) const {
  return impl_->find_key(key);
}

Result<void> Document::for_each_entry_view(
    const ObjId& map, const std::function<void(KeyNumber number, std::string_view key,
                                               std::span<const ValueView> values)>& visit) const {
  const Impl& d = *impl_;
  PELM_ASSIGN(auto oi, d.resolve_typed(map, false));
  std::vector<ValueView> views;
  for (const auto& [k, reg] : d.objects[oi].map) {
    views.clear();
    // The views point at the stored entries instead of building Values; the vector is reused for
    // each key.
    for (const Entry& e : reg) views.push_back(ValueView(*this, e));
    visit(k, d.keys[k], views);
  }
  return {};
}

bool ValueView::is_object() const { return entry_->tag == Tag::Object; }

ObjType ValueView::object_type() const { return doc_->impl_->objects[entry_->payload].type; }

std::optional<std::string_view> ValueView::as_string() const {
  // Only Str qualifies; Bytes entries give nullopt.
  if (entry_->tag != Tag::Str) return std::nullopt;
  return std::string_view(doc_->impl_->strings[entry_->payload]);
}

std::optional<bool> ValueView::as_bool() const {
  if (entry_->tag == Tag::True) return true;
  if (entry_->tag == Tag::False) return false;
  return std::nullopt;
}

Value ValueView::value() const { return doc_->impl_->entry_value(*entry_); }

Result<std::vector<Value>> Document::values(const ObjId& list) const {
  const Impl& d = *impl_;
  PELM_ASSIGN(auto oi, d.resolve_typed(list, true));
  const Object& o = d.objects[oi];
  std::vector<Value> out;
  out.reserve(o.seq->visible);
  const char* store = o.seq->text.data();
  // The result can be shorter than length() because list elements with an empty register are
  // skipped.
  for (auto cid : o.seq->order)
    for (const Elem& e : o.seq->chunks[cid].elems) {
      if (!e.visible) continue;
      if (o.type == ObjType::Text) {
        const char* p = store + e.value;
        // next_scalar decodes one code point and moves p forward, walking the run's UTF-8 bytes in
        // step with k.
        for (std::uint32_t k = 0; k < e.len; ++k)
          out.emplace_back(d.op_scalar(Tag::Character, text::next_scalar(p)));
      } else {
        for (std::uint32_t k = 0; k < e.len; ++k)
          if (const auto& reg = o.seq->registers[e.value + k]; !reg.empty())
            out.push_back(d.entry_value(reg.back()));
      }
    }
  return out;
}

Result<void> Document::for_each_value_view(
    const ObjId& list, const std::function<void(const ValueView& value)>& visit) const {
  const Impl& d = *impl_;
  PELM_ASSIGN(auto oi, d.resolve_typed(list, true));
  const Object& o = d.objects[oi];
  // Text is rejected, since its elements have no entries to view.
  if (o.type != ObjType::List) return fail("object " + list.to_string() + " is text, not a list");
  for (auto cid : o.seq->order)
    for (const Elem& e : o.seq->chunks[cid].elems) {
      if (!e.visible) continue;
      for (std::uint32_t k = 0; k < e.len; ++k)
        if (const auto& reg = o.seq->registers[e.value + k]; !reg.empty())
          visit(ValueView(*this, reg.back()));
    }
  return {};
}

Result<MarkedText> Document::text_with_marks(const ObjId& text) const {
  const Impl& d = *impl_;
  PELM_ASSIGN(auto oi, d.resolve_typed(text, true));
  if (d.objects[oi].type != ObjType::Text)
    return fail("object " + text.to_string() + " is a list, not text");
  MarkedText out;
  // One walk fills both the text and the vis table that marks_of uses, so span positions count the
  // code points of out.text.
  out.marks = d.marks_of(d.objects[oi], &out.text);
  return out;
}

}  // namespace pelm::crdt
