// The document engine: state (maps, RGA sequences, marks), history, transactions, sync.
#include "pelm/crdt/document.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <queue>
#include <random>
#include <unordered_map>
#include <unordered_set>

#include "engine.hpp"
#include "pelm/base/text.hpp"

namespace pelm::crdt {

using namespace detail;

namespace {

constexpr std::size_t kChunkMax = 128;

struct Entry {
  std::uint64_t id = 0;
  std::uint64_t payload = 0;
  std::int64_t inc = 0;  // sum of increments (counters)
  Tag tag = Tag::null;
};

struct Elem {
  std::uint64_t id = 0;
  std::uint32_t value = 0;  // text: code point; list: register index
  std::uint32_t visible = 0;
};

struct Chunk {
  std::vector<Elem> elems;
  std::uint32_t visible = 0;
};

struct Seq {
  std::vector<Chunk> chunks;             // stable ids
  std::vector<std::uint32_t> order;      // chunk ids in document order
  std::vector<std::uint32_t> order_pos;  // chunk id -> position in order
  IdMap where;                           // element id -> chunk id
  std::size_t visible = 0;
  std::size_t total = 0;
  // The last index lookup: chunk position and the visible count before it.
  mutable std::size_t cur_pos = 0;
  mutable std::size_t cur_prefix = 0;
  std::vector<std::vector<Entry>> registers;  // lists only
};

struct Object {
  std::uint64_t id = 0;
  ObjType type = ObjType::map;
  std::unordered_map<std::uint32_t, std::vector<Entry>> map;
  Seq seq;
  std::vector<std::uint32_t> marks;  // op indexes of mark ops (text)
};

struct HashOfHash {
  std::size_t operator()(const ChangeHash& h) const {
    std::size_t v;
    std::memcpy(&v, h.bytes.data(), sizeof v);
    return v;
  }
};

struct Queued {
  std::shared_ptr<const DecodedSet> set;
  std::uint32_t index = 0;
  const ChangeRec& change() const { return set->changes[index]; }
};

std::string random_actor() {
  std::random_device rd;
  std::string a(16, '\0');
  for (std::size_t i = 0; i < a.size(); i += 4) {
    std::uint32_t v = rd();
    std::memcpy(a.data() + i, &v, 4);
  }
  return a;
}

std::unexpected<Error> no_object(const ObjId& obj) {
  return fail("no object " + obj.to_string() + " in this document");
}

}  // namespace

struct Document::Impl {
  // Interned tables.
  std::vector<std::string> actors;
  std::unordered_map<std::string, std::uint32_t> actor_index;
  std::vector<std::uint32_t> rank;  // actor index -> position in byte order
  std::uint32_t self = 0;
  std::vector<std::string> keys;
  std::unordered_map<std::string, std::uint32_t> key_index;
  std::vector<std::string> strings;
  std::vector<std::string> messages;

  // History: ops of applied changes in application order, then the pending ones.
  OpStore ops;
  std::vector<std::uint64_t> preds;
  ChangeStore changes;
  std::vector<std::uint32_t> dep_pool;
  std::vector<ClockEntry> clock_pool;
  // Open-addressing index of `changes` by hash: slot = change index + 1, 0 = empty.
  std::vector<std::uint64_t> change_slots;
  std::vector<std::vector<std::uint32_t>> actor_changes;
  std::vector<std::uint32_t> heads;
  std::uint64_t max_op = 0;
  std::size_t committed_ops = 0;
  std::size_t committed_preds = 0;
  std::size_t committed_strings = 0;
  std::size_t saved_changes = 0;
  std::vector<Queued> queue;

  // State.
  std::vector<Object> objects;
  IdMap obj_index;  // object id -> index (root is index 0, not in the map)

  std::string scratch;
  std::uint64_t last_obj_id = 0;  // cache of the last object lookup in apply_op
  std::uint32_t last_obj_index = 0;

  explicit Impl(std::string actor) {
    self = intern_actor(actor.empty() ? random_actor() : std::move(actor));
    reset_state();
  }

  // ---- tables ----
  std::uint32_t intern_actor(const std::string& a) {
    auto it = actor_index.find(a);
    if (it != actor_index.end()) return it->second;
    auto idx = static_cast<std::uint32_t>(actors.size());
    actors.push_back(a);
    actor_index.emplace(a, idx);
    actor_changes.emplace_back();
    std::vector<std::uint32_t> sorted(actors.size());
    for (std::uint32_t i = 0; i < sorted.size(); ++i) sorted[i] = i;
    std::sort(sorted.begin(), sorted.end(), [&](auto x, auto y) { return actors[x] < actors[y]; });
    rank.assign(actors.size(), 0);
    for (std::uint32_t i = 0; i < sorted.size(); ++i) rank[sorted[i]] = i;
    return idx;
  }
  std::uint32_t intern_key(std::string_view k) {
    auto it = key_index.find(std::string(k));
    if (it != key_index.end()) return it->second;
    auto idx = static_cast<std::uint32_t>(keys.size());
    keys.emplace_back(k);
    key_index.emplace(std::string(k), idx);
    return idx;
  }
  std::optional<std::uint32_t> find_key(std::string_view k) const {
    // Reads look keys up often (block ids are longer than a short string): reuse one buffer.
    thread_local std::string probe;
    probe.assign(k);
    auto it = key_index.find(probe);
    if (it == key_index.end()) return std::nullopt;
    return it->second;
  }
  // Slot: (32-bit tag from the hash) << 32 | (change index + 1); 0 = empty. The tag spares a
  // visit to the change record for every probe that cannot match.
  static std::size_t hash_slot(const ChangeHash& h) {
    std::size_t v;
    std::memcpy(&v, h.bytes.data(), sizeof v);
    return v;
  }
  static std::uint64_t hash_tag(const ChangeHash& h) {
    std::uint32_t v;
    std::memcpy(&v, h.bytes.data() + 8, sizeof v);
    return static_cast<std::uint64_t>(v) << 32;
  }
  std::optional<std::uint32_t> find_change(const ChangeHash& h) const {
    if (change_slots.empty()) return std::nullopt;
    const std::size_t mask = change_slots.size() - 1;
    const std::uint64_t tag = hash_tag(h);
    for (std::size_t i = hash_slot(h) & mask;; i = (i + 1) & mask) {
      std::uint64_t s = change_slots[i];
      if (s == 0) return std::nullopt;
      if ((s & 0xffffffff00000000ULL) != tag) continue;
      auto idx = static_cast<std::uint32_t>(s) - 1;
      if (changes[idx].hash == h) return idx;
    }
  }
  bool has_change(const ChangeHash& h) const { return find_change(h).has_value(); }
  void index_change(std::uint32_t idx) {
    if ((changes.size() + 1) * 2 > change_slots.size()) {
      change_slots.assign(std::max<std::size_t>(64, change_slots.size() * 2), 0);
      for (std::uint32_t i = 0; i < idx; ++i) place_change(i);
    }
    place_change(idx);
  }
  void place_change(std::uint32_t idx) {
    const std::size_t mask = change_slots.size() - 1;
    const ChangeHash& h = changes[idx].hash;
    std::size_t i = hash_slot(h) & mask;
    while (change_slots[i] != 0) i = (i + 1) & mask;
    change_slots[i] = hash_tag(h) | (idx + 1);
  }
  void reindex_changes() {
    change_slots.assign(change_slots.size(), 0);
    for (std::uint32_t i = 0; i < changes.size(); ++i) place_change(i);
  }

  Tables tables() const { return {&actors, &keys, &strings, &messages, &ops, &preds}; }

  bool greater(std::uint64_t a, std::uint64_t b) const {
    auto ca = id_counter(a), cb = id_counter(b);
    if (ca != cb) return ca > cb;
    return rank[id_actor(a)] > rank[id_actor(b)];
  }

  ObjId public_id(std::uint64_t id) const {
    if (id == 0) return ObjId{};
    return ObjId{id_counter(id), actors[id_actor(id)]};
  }

  std::optional<std::uint32_t> resolve(const ObjId& obj) const {
    if (obj.is_root()) return 0;
    // Callers edit one object many times in a row: remember the last public id resolved.
    if (obj.counter() == resolved_counter && obj.actor() == resolved_actor &&
        resolved_index < objects.size() &&
        objects[resolved_index].id == make_id(obj.counter(), resolved_actor_index))
      return resolved_index;
    if (obj.counter() > kMaxCounter) return std::nullopt;
    // Most objects of a document come from few actors: try the last one before hashing.
    std::uint32_t actor = resolved_actor_index;
    if (actor >= actors.size() || actors[actor] != obj.actor()) {
      auto it = actor_index.find(obj.actor());
      if (it == actor_index.end()) return std::nullopt;
      actor = it->second;
    }
    const std::uint32_t* idx = obj_index.find(make_id(obj.counter(), actor));
    if (!idx) return std::nullopt;
    resolved_counter = obj.counter();
    resolved_actor = obj.actor();
    resolved_actor_index = actor;
    resolved_index = *idx;
    return *idx;
  }
  mutable std::uint64_t resolved_counter = 0;
  mutable std::string resolved_actor;
  mutable std::uint32_t resolved_actor_index = 0;
  mutable std::uint32_t resolved_index = 0;

  Result<std::uint32_t> resolve_typed(const ObjId& obj, bool want_seq) const {
    auto idx = resolve(obj);
    if (!idx) return no_object(obj);
    bool is_seq = objects[*idx].type != ObjType::map;
    if (is_seq != want_seq)
      return fail("object " + obj.to_string() + " is a " +
                  std::string(to_string(objects[*idx].type)) + ", not a " +
                  (want_seq ? "list or text" : "map"));
    return *idx;
  }

  // ---- state ----
  void reset_state() {
    objects.clear();
    objects.emplace_back();
    obj_index.clear();
  }

  std::uint32_t create_object(std::uint64_t id, ObjType type) {
    auto idx = static_cast<std::uint32_t>(objects.size());
    objects.emplace_back();
    Object& o = objects.back();
    o.id = id;
    o.type = type;
    if (type != ObjType::map) {
      o.seq.chunks.emplace_back();
      o.seq.chunks.back().elems.reserve(kChunkMax + 1);
      o.seq.order.push_back(0);
      o.seq.order_pos.push_back(0);
    }
    obj_index.put(id, idx);
    return idx;
  }

  // Adds `delta` visible elements to the chunk at order position `pos`.
  static void add_visible(Seq& s, std::size_t pos, std::int64_t delta) {
    s.chunks[s.order[pos]].visible =
        static_cast<std::uint32_t>(s.chunks[s.order[pos]].visible + delta);
    s.visible = static_cast<std::size_t>(static_cast<std::int64_t>(s.visible) + delta);
    if (pos < s.cur_pos)
      s.cur_prefix = static_cast<std::size_t>(static_cast<std::int64_t>(s.cur_prefix) + delta);
  }

  // Splits the chunk at `pos` in two halves.
  static void split(Seq& s, std::size_t pos) {
    std::uint32_t cid = s.order[pos];
    auto nid = static_cast<std::uint32_t>(s.chunks.size());
    s.chunks.emplace_back();
    Chunk& a = s.chunks[cid];
    Chunk& b = s.chunks[nid];
    b.elems.reserve(kChunkMax + 1);
    std::size_t half = a.elems.size() / 2;
    b.elems.assign(a.elems.begin() + static_cast<std::ptrdiff_t>(half), a.elems.end());
    a.elems.resize(half);
    std::uint32_t moved_visible = 0;
    for (const Elem& e : b.elems) {
      s.where.put(e.id, nid);
      moved_visible += e.visible;
    }
    a.visible -= moved_visible;
    b.visible = moved_visible;
    s.order.insert(s.order.begin() + static_cast<std::ptrdiff_t>(pos) + 1, nid);
    s.order_pos.push_back(0);
    for (std::size_t i = pos + 1; i < s.order.size(); ++i)
      s.order_pos[s.order[i]] = static_cast<std::uint32_t>(i);
    if (s.cur_pos > pos) ++s.cur_pos;
  }

  // Inserts `e` at (pos, off), returns its final (pos, off).
  static std::pair<std::size_t, std::size_t> insert_at(Seq& s, std::size_t pos, std::size_t off,
                                                       const Elem& e) {
    Chunk& c = s.chunks[s.order[pos]];
    c.elems.insert(c.elems.begin() + static_cast<std::ptrdiff_t>(off), e);
    s.where.put(e.id, s.order[pos]);
    ++s.total;
    if (e.visible) add_visible(s, pos, 1);
    if (c.elems.size() > kChunkMax) {
      std::size_t half = c.elems.size() / 2;
      split(s, pos);
      if (off >= half) return {pos + 1, off - half};
    }
    return {pos, off};
  }

  // RGA integration: the new element goes after the element at (pos, off-1) (or the head),
  // skipping elements with greater ids (inserted concurrently after the same reference).
  std::pair<std::size_t, std::size_t> integrate(Seq& s, std::size_t pos, std::size_t off,
                                                const Elem& e) {
    for (;;) {
      const Chunk& c = s.chunks[s.order[pos]];
      if (off < c.elems.size()) {
        if (!greater(c.elems[off].id, e.id)) break;
        ++off;
      } else if (pos + 1 < s.order.size()) {
        ++pos;
        off = 0;
      } else {
        break;
      }
    }
    return insert_at(s, pos, off, e);
  }

  // Position of element `id`: (order pos, offset); nullopt when absent.
  static std::optional<std::pair<std::size_t, std::size_t>> locate(const Seq& s, std::uint64_t id) {
    const std::uint32_t* cid = s.where.find(id);
    if (!cid) return std::nullopt;
    const Chunk& c = s.chunks[*cid];
    for (std::size_t i = 0; i < c.elems.size(); ++i)
      if (c.elems[i].id == id) return std::pair{static_cast<std::size_t>(s.order_pos[*cid]), i};
    return std::nullopt;
  }

  // Position of the index-th visible element. REQUIRES: index < s.visible.
  static std::pair<std::size_t, std::size_t> find_visible(const Seq& s, std::size_t index) {
    std::size_t pos = s.cur_pos, prefix = s.cur_prefix;
    if (pos >= s.order.size()) pos = prefix = 0;
    while (index < prefix) {
      --pos;
      prefix -= s.chunks[s.order[pos]].visible;
    }
    while (index >= prefix + s.chunks[s.order[pos]].visible) {
      prefix += s.chunks[s.order[pos]].visible;
      ++pos;
    }
    s.cur_pos = pos;
    s.cur_prefix = prefix;
    const Chunk& c = s.chunks[s.order[pos]];
    std::size_t k = index - prefix;
    for (std::size_t off = 0;; ++off) {
      if (c.elems[off].visible) {
        if (k == 0) return {pos, off};
        --k;
      }
    }
  }

  void insert_entry(std::vector<Entry>& reg, const Entry& e) const {
    auto it =
        std::find_if(reg.begin(), reg.end(), [&](const Entry& x) { return greater(x.id, e.id); });
    reg.insert(it, e);
  }
  void remove_preds(std::vector<Entry>& reg, const Op& op) const {
    if (op.pred_count == 0) return;
    const std::uint64_t* p = preds.data() + op.pred_begin;
    std::erase_if(reg, [&](const Entry& e) {
      return std::find(p, p + op.pred_count, e.id) != p + op.pred_count;
    });
  }
  void increment_preds(std::vector<Entry>& reg, const Op& op) const {
    const std::uint64_t* p = preds.data() + op.pred_begin;
    for (Entry& e : reg)
      if (e.tag == Tag::counter && std::find(p, p + op.pred_count, e.id) != p + op.pred_count)
        e.inc = static_cast<std::int64_t>(static_cast<std::uint64_t>(e.inc) + op.payload);
  }

  // Applies ops[i] to the state. Errors mean the op does not fit this document.
  // A delete, increment or put on one register (a map key or a list element): the op
  // supersedes the values it saw, and a put adds its own.
  void update_register(std::vector<Entry>& reg, const Op& op, const Entry& value) const {
    switch (op.action) {
      case Action::del:
        remove_preds(reg, op);
        break;
      case Action::inc:
        increment_preds(reg, op);
        break;
      default:
        remove_preds(reg, op);
        insert_entry(reg, value);
    }
  }

  Result<void> apply_op(std::size_t i) {
    const Op op = ops[i];
    std::uint32_t oi;
    if (op.obj == 0) {
      oi = 0;
    } else if (op.obj == last_obj_id && last_obj_index < objects.size() &&
               objects[last_obj_index].id == op.obj) {
      oi = last_obj_index;
    } else {
      const std::uint32_t* p = obj_index.find(op.obj);
      if (!p) return fail("op on an unknown object");
      oi = *p;
      last_obj_id = op.obj;
      last_obj_index = oi;
    }
    Entry value{op.id, op.payload, 0, op.tag};
    if (op.action == Action::make_map || op.action == Action::make_list ||
        op.action == Action::make_text) {
      if (obj_index.find(op.id)) return fail("object created twice");
      if (op.tag != Tag::null) return fail("bad object op");
      value.tag = Tag::object;
      value.payload = create_object(op.id, static_cast<ObjType>(op.action));
    } else if (op.action == Action::inc && op.tag != Tag::int_) {
      return fail("bad increment");
    }
    Object& o = objects[oi];
    if (o.type == ObjType::map) {
      if (op.insert || op.key == kNoKey || op.action == Action::mark || op.ref != 0 || op.flags)
        return fail("bad map op");
      if (op.tag == Tag::character) return fail("character in a map");
      auto& reg = o.map[op.key];
      update_register(reg, op, value);
      if (reg.empty()) o.map.erase(op.key);
      return {};
    }
    Seq& s = o.seq;
    if (op.action == Action::mark) {
      if (o.type != ObjType::text || op.insert || op.key == kNoKey || op.tag == Tag::counter)
        return fail("bad mark op");
      if ((op.ref && !s.where.find(op.ref)) || (op.ref2 && !s.where.find(op.ref2)))
        return fail("mark anchored to an unknown character");
      o.marks.push_back(static_cast<std::uint32_t>(i));
      return {};
    }
    if (op.key != kNoKey || op.flags) return fail("bad sequence op");
    if (op.insert) {
      if (op.action == Action::del || op.action == Action::inc || op.pred_count)
        return fail("bad insert op");
      if ((o.type == ObjType::text) != (op.tag == Tag::character))
        return fail(o.type == ObjType::text ? "text holds characters only"
                                            : "a list holds no bare characters");
      // Op ids are unique: counters follow every dependency and the actor's previous change.
      std::size_t pos = 0, off = 0;
      if (op.ref != 0) {
        auto at = locate(s, op.ref);
        if (!at) return fail("insert after an unknown element");
        pos = at->first;
        off = at->second + 1;
      }
      Elem e{op.id, 0, 1};
      if (o.type == ObjType::text) {
        e.value = static_cast<std::uint32_t>(op.payload);
      } else {
        e.value = static_cast<std::uint32_t>(s.registers.size());
        s.registers.push_back({value});
      }
      integrate(s, pos, off, e);
      return {};
    }
    auto at = locate(s, op.ref);
    if (!at) return fail("op on an unknown element");
    Elem& e = s.chunks[s.order[at->first]].elems[at->second];
    if (o.type == ObjType::text) {
      if (op.action != Action::del) return fail("text characters cannot be overwritten");
      if (e.visible) {
        e.visible = 0;
        add_visible(s, at->first, -1);
      }
      return {};
    }
    auto& reg = s.registers[e.value];
    update_register(reg, op, value);
    std::uint32_t now = reg.empty() ? 0 : 1;
    if (now != e.visible) {
      e.visible = now;
      add_visible(s, at->first, now ? 1 : -1);
    }
    return {};
  }

  // Rebuilds the state from the ops of applied changes (after a rollback or failed apply).
  void rebuild() {
    reset_state();
    for (std::size_t i = 0; i < ops.size(); ++i) {
      auto r = apply_op(i);
      (void)r;  // these ops applied before, in this order
    }
  }

  // ---- local edits ----
  std::uint64_t next_id() { return make_id(++max_op, self); }

  Op& push_op(Action action, std::uint64_t obj) {
    Op& op = ops.emplace_back();
    op.id = next_id();
    op.obj = obj;
    op.action = action;
    return op;
  }
  void set_preds(Op& op, const std::vector<Entry>* reg, bool counters_only = false) {
    op.pred_begin = static_cast<std::uint32_t>(preds.size());
    op.pred_count = 0;
    if (!reg) return;
    for (const Entry& e : *reg) {
      if (counters_only && e.tag != Tag::counter) continue;
      preds.push_back(e.id);
      ++op.pred_count;
    }
  }

  void scalar_to_op(Op& op, Scalar v) {
    std::visit(
        [&](auto&& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, Null>) {
            op.tag = Tag::null;
          } else if constexpr (std::is_same_v<T, bool>) {
            op.tag = x ? Tag::true_ : Tag::false_;
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            op.tag = Tag::int_;
            op.payload = static_cast<std::uint64_t>(x);
          } else if constexpr (std::is_same_v<T, std::uint64_t>) {
            op.tag = Tag::uint_;
            op.payload = x;
          } else if constexpr (std::is_same_v<T, double>) {
            op.tag = Tag::f64;
            op.payload = std::bit_cast<std::uint64_t>(x);
          } else if constexpr (std::is_same_v<T, std::string>) {
            op.tag = Tag::str;
            op.payload = strings.size();
            strings.push_back(std::move(x));
          } else if constexpr (std::is_same_v<T, Bytes>) {
            op.tag = Tag::bytes;
            op.payload = strings.size();
            strings.emplace_back(x.begin(), x.end());
          } else {
            op.tag = Tag::counter;
            op.payload = static_cast<std::uint64_t>(x.value);
          }
        },
        std::move(v));
  }

  Scalar op_scalar(Tag tag, std::uint64_t payload) const {
    switch (tag) {
      case Tag::null:
        return Null{};
      case Tag::false_:
        return false;
      case Tag::true_:
        return true;
      case Tag::int_:
        return static_cast<std::int64_t>(payload);
      case Tag::uint_:
        return payload;
      case Tag::f64:
        return std::bit_cast<double>(payload);
      case Tag::str:
        return strings[payload];
      case Tag::bytes:
        return Bytes(strings[payload].begin(), strings[payload].end());
      case Tag::counter:
        return Counter{static_cast<std::int64_t>(payload)};
      case Tag::character: {
        std::string s;
        text::append_utf8(s, static_cast<char32_t>(payload));
        return s;
      }
      case Tag::object:
        break;
    }
    return Null{};
  }

  Value entry_value(const Entry& e) const {
    if (e.tag == Tag::object) {
      const Object& o = objects[e.payload];
      return Value(o.type, public_id(o.id));
    }
    if (e.tag == Tag::counter)
      return Value(
          Counter{static_cast<std::int64_t>(e.payload + static_cast<std::uint64_t>(e.inc))});
    return Value(op_scalar(e.tag, e.payload));
  }

  // Validates a user string scalar.
  static Result<void> check_scalar(const Scalar& v) {
    if (auto* s = std::get_if<std::string>(&v); s && !text::is_valid_utf8(*s))
      return fail("string value is not valid UTF-8");
    return {};
  }

  // Undoes the op just pushed when it failed to apply (cannot happen for well-formed local
  // ops, but keeps the state consistent if it does).
  Result<void> apply_last() {
    auto r = apply_op(ops.size() - 1);
    if (!r) {
      ops.pop_back();
      --max_op;
      rebuild();
    }
    return r;
  }

  // ---- history ----
  // The merged clock of `deps` into `out` (sorted by actor).
  void merge_clocks(std::span<const std::uint32_t> deps, std::vector<ClockEntry>& out) const {
    out.clear();
    for (auto d : deps) {
      const ChangeRec& c = changes[d];
      for (std::uint32_t k = 0; k < c.clock_count; ++k) {
        const ClockEntry& e = clock_pool[c.clock_begin + k];
        auto it =
            std::lower_bound(out.begin(), out.end(), e.actor,
                             [](const ClockEntry& x, std::uint32_t a) { return x.actor < a; });
        if (it != out.end() && it->actor == e.actor) {
          it->counter = std::max(it->counter, e.counter);
        } else {
          out.insert(it, e);
        }
      }
    }
  }
  static std::uint64_t clock_of(const std::vector<ClockEntry>& clock, std::uint32_t actor) {
    for (const auto& e : clock)
      if (e.actor == actor) return e.counter;
    return 0;
  }
  // Stores `clock` with `actor` raised to `counter` as the clock of `c`.
  void store_clock(ChangeRec& c, std::vector<ClockEntry>& clock, std::uint32_t actor,
                   std::uint64_t counter) {
    auto it = std::lower_bound(clock.begin(), clock.end(), actor,
                               [](const ClockEntry& x, std::uint32_t a) { return x.actor < a; });
    if (it != clock.end() && it->actor == actor) {
      it->counter = std::max(it->counter, counter);
    } else {
      clock.insert(it, ClockEntry{actor, counter});
    }
    c.clock_begin = static_cast<std::uint32_t>(clock_pool.size());
    c.clock_count = static_cast<std::uint32_t>(clock.size());
    clock_pool.insert(clock_pool.end(), clock.begin(), clock.end());
  }
  std::vector<ClockEntry> clock_scratch;
  std::vector<ChangeHash> commit_deps;

  std::vector<ChangeHash> dep_hashes(const ChangeRec& c) const {
    std::vector<ChangeHash> out;
    out.reserve(c.dep_count);
    for (std::uint32_t k = 0; k < c.dep_count; ++k)
      out.push_back(changes[dep_pool[c.dep_begin + k]].hash);
    return out;
  }

  std::optional<ChangeHash> commit(std::optional<std::string> message, std::int64_t time_ms) {
    if (ops.size() == committed_ops) return std::nullopt;
    ChangeRec c;
    c.actor = self;
    c.seq = actor_changes[self].size() + 1;
    c.start_op = id_counter(ops[committed_ops].id);
    c.time_ms = time_ms;
    if (message) {
      c.message = static_cast<std::int32_t>(messages.size());
      messages.push_back(std::move(*message));
    }
    c.op_begin = static_cast<std::uint32_t>(committed_ops);
    c.op_count = static_cast<std::uint32_t>(ops.size() - committed_ops);
    c.dep_begin = static_cast<std::uint32_t>(dep_pool.size());
    c.dep_count = static_cast<std::uint32_t>(heads.size());
    dep_pool.insert(dep_pool.end(), heads.begin(), heads.end());
    c.max_op = c.start_op + c.op_count - 1;
    merge_clocks(heads, clock_scratch);
    store_clock(c, clock_scratch, self, c.max_op);
    commit_deps.clear();
    for (auto h : heads) commit_deps.push_back(changes[h].hash);
    c.hash = hash_change(tables(), c, commit_deps, scratch);
    auto idx = static_cast<std::uint32_t>(changes.size());
    changes.push_back(c);
    index_change(idx);
    actor_changes[self].push_back(idx);
    heads.assign(1, idx);
    committed_ops = ops.size();
    committed_preds = preds.size();
    committed_strings = strings.size();
    return c.hash;
  }

  void rollback() {
    if (ops.size() == committed_ops) return;
    ops.resize(committed_ops);
    preds.resize(committed_preds);
    strings.resize(committed_strings);
    max_op = 0;
    for (std::size_t i = 0; i < changes.size(); ++i) max_op = std::max(max_op, changes[i].max_op);
    rebuild();
  }

  void ensure_committed() {
    if (ops.size() != committed_ops) commit(std::nullopt, 0);
  }

  // Causal order, ties broken by hash: the same for every replica holding the same changes.
  std::vector<std::uint32_t> canonical_order() const {
    const std::size_t n = changes.size();
    std::vector<std::uint32_t> indeg(n), child_begin(n + 1, 0), children(dep_pool.size());
    for (std::size_t i = 0; i < n; ++i) {
      indeg[i] = changes[i].dep_count;
      for (std::uint32_t k = 0; k < changes[i].dep_count; ++k)
        ++child_begin[dep_pool[changes[i].dep_begin + k] + 1];
    }
    for (std::size_t i = 0; i < n; ++i) child_begin[i + 1] += child_begin[i];
    std::vector<std::uint32_t> fill(child_begin.begin(), child_begin.end() - 1);
    for (std::size_t i = 0; i < n; ++i)
      for (std::uint32_t k = 0; k < changes[i].dep_count; ++k) {
        auto d = dep_pool[changes[i].dep_begin + k];
        children[fill[d]++] = static_cast<std::uint32_t>(i);
      }
    auto cmp = [&](std::uint32_t a, std::uint32_t b) { return changes[b].hash < changes[a].hash; };
    std::priority_queue<std::uint32_t, std::vector<std::uint32_t>, decltype(cmp)> ready(cmp);
    for (std::size_t i = 0; i < n; ++i)
      if (indeg[i] == 0) ready.push(static_cast<std::uint32_t>(i));
    std::vector<std::uint32_t> order;
    order.reserve(n);
    while (!ready.empty()) {
      auto i = ready.top();
      ready.pop();
      order.push_back(i);
      for (auto k = child_begin[i]; k < child_begin[i + 1]; ++k)
        if (--indeg[children[k]] == 0) ready.push(children[k]);
    }
    return order;
  }

  // Changes reachable from `since` (by hash; unknown hashes ignored).
  std::vector<char> ancestors(std::span<const ChangeHash> since) const {
    std::vector<char> seen(changes.size(), 0);
    std::vector<std::uint32_t> stack;
    for (const auto& h : since) {
      if (auto i = find_change(h)) stack.push_back(*i);
    }
    while (!stack.empty()) {
      auto i = stack.back();
      stack.pop_back();
      if (seen[i]) continue;
      seen[i] = 1;
      const auto& c = changes[i];
      for (std::uint32_t k = 0; k < c.dep_count; ++k) stack.push_back(dep_pool[c.dep_begin + k]);
    }
    return seen;
  }

  ChangeInfo info(const ChangeRec& c) const {
    ChangeInfo out;
    out.hash = c.hash;
    out.actor = actors[c.actor];
    out.seq = c.seq;
    out.start_op = c.start_op;
    out.time_ms = c.time_ms;
    if (c.message >= 0) out.message = messages[static_cast<std::size_t>(c.message)];
    out.deps = dep_hashes(c);
    std::sort(out.deps.begin(), out.deps.end());
    out.op_count = c.op_count;
    return out;
  }

  Bytes encode(std::vector<std::uint32_t> order) const {
    EncodeInput in{tables(), &changes, &dep_pool, std::move(order)};
    return encode_set(in);
  }

  // ---- applying decoded changes ----
  struct SetMaps {
    std::vector<std::uint32_t> actor, key;
  };

  // Whether change `target` is one of `from` or their ancestors. Application order is causal,
  // so the walk never needs to go below `target`.
  bool reaches(const std::vector<std::uint32_t>& from, std::uint32_t target) const {
    std::vector<std::uint32_t> stack(from.begin(), from.end());
    std::unordered_set<std::uint32_t> seen;
    while (!stack.empty()) {
      auto i = stack.back();
      stack.pop_back();
      if (i == target) return true;
      if (i < target || !seen.insert(i).second) continue;
      const ChangeRec& c = changes[i];
      for (std::uint32_t k = 0; k < c.dep_count; ++k) stack.push_back(dep_pool[c.dep_begin + k]);
    }
    return false;
  }

  // Resolves the change's deps into `resolved`; false when one is missing.
  bool deps_present(const DecodedSet& s, const ChangeRec& c,
                    std::vector<std::uint32_t>& resolved) const {
    resolved.clear();
    for (std::uint32_t k = 0; k < c.dep_count; ++k) {
      auto d = find_change(s.deps[c.dep_begin + k]);
      if (!d) return false;
      resolved.push_back(*d);
    }
    return true;
  }

  Result<void> apply_change(const DecodedSet& s, const ChangeRec& c, SetMaps& m,
                            const std::vector<std::uint32_t>& resolved) {
    if (m.actor.empty() && !s.actors.empty()) {
      if (actors.size() + s.actors.size() > kMaxActors) return fail("too many actors");
      for (const auto& a : s.actors) m.actor.push_back(intern_actor(a));
      m.key.assign(s.keys.size(), kNoKey);
    }
    auto actor = m.actor[c.actor];
    auto& mine = actor_changes[actor];
    if (c.seq != mine.size() + 1)
      return fail(c.seq <= mine.size()
                      ? "a different change with the same actor and sequence number"
                      : "a change whose earlier changes by its actor are missing");
    std::uint64_t deps_max = 0;
    auto dep_begin = static_cast<std::uint32_t>(dep_pool.size());
    for (auto d : resolved) {
      if (std::find(dep_pool.begin() + dep_begin, dep_pool.end(), d) != dep_pool.end())
        return fail("a change lists a dependency twice");
      dep_pool.push_back(d);
      deps_max = std::max(deps_max, changes[d].max_op);
    }
    // The actor's previous change must be in this change's past: an actor's changes form one
    // chain, which keeps them in seq order in every causal order (and so in save()).
    if (!mine.empty() && !reaches(resolved, mine.back()))
      return fail("a change that does not follow its actor's previous change");
    if (!mine.empty() && c.op_count) {
      const auto& prev = changes[mine.back()];
      deps_max = std::max(deps_max, prev.start_op + prev.op_count - 1);
    }
    if (c.op_count && c.start_op <= deps_max)
      return fail("a change whose op counters do not follow its dependencies");
    auto tr = [&](std::uint64_t id) -> std::uint64_t {
      return id == 0 ? 0 : make_id(id_counter(id), m.actor[id_actor(id)]);
    };
    // Every id an op names must be in the change's causal past (or earlier in the change):
    // then the result of applying it does not depend on the order changes arrive in.
    merge_clocks(resolved, clock_scratch);
    auto causal = [&](std::uint64_t id, std::uint64_t opctr) {
      if (id == 0) return true;
      std::uint64_t k = id_counter(id);
      if (id_actor(id) == actor && k >= c.start_op && k < opctr) return true;
      return k <= clock_of(clock_scratch, id_actor(id));
    };
    auto op_begin = ops.size();
    for (std::uint32_t i = 0; i < c.op_count; ++i) {
      Op op = s.ops[c.op_begin + i];
      op.id = tr(op.id);
      op.obj = tr(op.obj);
      op.ref = tr(op.ref);
      op.ref2 = tr(op.ref2);
      if (op.key != kNoKey) {
        if (m.key[op.key] == kNoKey) m.key[op.key] = intern_key(s.keys[op.key]);
        op.key = m.key[op.key];
      }
      auto pb = static_cast<std::uint32_t>(preds.size());
      for (std::uint32_t k = 0; k < op.pred_count; ++k)
        preds.push_back(tr(s.preds[op.pred_begin + k]));
      op.pred_begin = pb;
      if (op.tag == Tag::str || op.tag == Tag::bytes) {
        strings.push_back(s.strings[op.payload]);
        op.payload = strings.size() - 1;
      }
      const std::uint64_t opctr = id_counter(op.id);
      bool ok = causal(op.obj, opctr) && causal(op.ref, opctr) && causal(op.ref2, opctr);
      for (std::uint32_t k = 0; ok && k < op.pred_count; ++k)
        ok = causal(preds[op.pred_begin + k], opctr);
      if (!ok) return fail("an op names an op its change has not seen");
      ops.push_back(op);
      PELM_TRY(apply_op(ops.size() - 1));
    }
    ChangeRec rec = c;
    rec.actor = actor;
    rec.op_begin = static_cast<std::uint32_t>(op_begin);
    rec.dep_begin = dep_begin;
    rec.max_op = std::max(deps_max, c.op_count ? c.start_op + c.op_count - 1 : 0);
    store_clock(rec, clock_scratch, actor, c.op_count ? c.start_op + c.op_count - 1 : 0);
    if (c.message >= 0) {
      rec.message = static_cast<std::int32_t>(messages.size());
      messages.push_back(s.messages[static_cast<std::size_t>(c.message)]);
    }
    auto idx = static_cast<std::uint32_t>(changes.size());
    changes.push_back(rec);
    index_change(idx);
    mine.push_back(idx);
    for (std::uint32_t k = 0; k < rec.dep_count; ++k)
      std::erase(heads, dep_pool[rec.dep_begin + k]);
    heads.push_back(idx);
    max_op = std::max(max_op, rec.max_op);
    committed_ops = ops.size();
    committed_preds = preds.size();
    committed_strings = strings.size();
    return {};
  }

  bool queued(const ChangeHash& h) const {
    return std::any_of(queue.begin(), queue.end(),
                       [&](const Queued& q) { return q.change().hash == h; });
  }

  // Applies a decoded set; all or nothing.
  Result<ApplyStats> apply_set(std::shared_ptr<const DecodedSet> set) {
    ensure_committed();
    // Everything needed to undo.
    const auto n_clock = clock_pool.size();
    const auto n_changes = changes.size(), n_ops = ops.size(), n_preds = preds.size(),
               n_strings = strings.size(), n_deps = dep_pool.size(), n_messages = messages.size();
    const auto old_heads = heads;
    const auto old_queue = queue;
    const auto old_max = max_op;

    ApplyStats stats;
    std::unordered_map<const DecodedSet*, SetMaps> maps;
    std::vector<std::uint32_t> resolved;
    auto try_apply = [&](const Queued& q) -> Result<bool> {
      const ChangeRec& c = q.change();
      if (!deps_present(*q.set, c, resolved)) return false;
      PELM_TRY(apply_change(*q.set, c, maps[q.set.get()], resolved));
      ++stats.changes_applied;
      stats.ops_applied += c.op_count;
      return true;
    };
    auto run = [&]() -> Result<void> {
      for (std::uint32_t i = 0; i < set->changes.size(); ++i) {
        const ChangeRec& c = set->changes[i];
        if (has_change(c.hash) || queued(c.hash)) {
          ++stats.duplicates;
          continue;
        }
        Queued q{set, i};
        PELM_ASSIGN(bool applied, try_apply(q));
        if (!applied) {
          queue.push_back(q);
          continue;
        }
        // Drain the queue while it makes progress.
        for (bool progress = true; progress && !queue.empty();) {
          progress = false;
          for (std::size_t k = 0; k < queue.size();) {
            Queued qk = queue[k];
            PELM_ASSIGN(bool ok, try_apply(qk));
            if (ok) {
              queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(k));
              progress = true;
            } else {
              ++k;
            }
          }
        }
      }
      return {};
    };
    auto r = run();
    if (!r) {
      for (std::size_t i = n_changes; i < changes.size(); ++i)
        actor_changes[changes[i].actor].pop_back();
      changes.resize(n_changes);
      reindex_changes();
      ops.resize(n_ops);
      preds.resize(n_preds);
      strings.resize(n_strings);
      dep_pool.resize(n_deps);
      clock_pool.resize(n_clock);
      messages.resize(n_messages);
      heads = old_heads;
      queue = old_queue;
      max_op = old_max;
      committed_ops = ops.size();
      committed_preds = preds.size();
      committed_strings = strings.size();
      rebuild();
      return std::unexpected(std::move(r).error());
    }
    stats.changes_queued = queue.size();
    return stats;
  }

  // ---- reading ----
  const std::vector<Entry>* map_reg(const Object& o, std::string_view key) const {
    auto k = find_key(key);
    if (!k) return nullptr;
    auto it = o.map.find(*k);
    return it == o.map.end() ? nullptr : &it->second;
  }

  Json scalar_json(const Scalar& s) const {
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

  static void append_char(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else {
      text::append_utf8(out, static_cast<char32_t>(cp));
    }
  }

  // Writes the visible characters of `s` at `w` while they are ASCII and fit before `end`
  // (then true). With kVis, also sets vis[p] to the number of visible elements before
  // element p (elements in document order, tombstones included) and vis[total] to the number
  // of visible ones.
  template <bool kVis>
  static bool write_ascii(const Seq& s, char*& w, char* const end, std::uint32_t* vis) {
    std::uint32_t p = 0, v = 0;
    for (auto cid : s.order) {
      const auto& elems = s.chunks[cid].elems;
      const bool roomy = static_cast<std::size_t>(end - w) >= elems.size();
      for (const Elem& e : elems) {
        if constexpr (kVis) vis[p++] = v;
        if (!e.visible) continue;
        if (e.value >= 0x80 || (!roomy && w == end)) return false;
        *w++ = static_cast<char>(e.value);
        ++v;
      }
    }
    if constexpr (kVis) vis[p] = v;
    return true;
  }

  // Appends the visible characters of `o` to `out`; with `vis`, fills it as write_ascii does.
  static void append_text(std::string& out, const Object& o, std::uint32_t* vis = nullptr) {
    const Seq& s = o.seq;
    const std::size_t base = out.size();
    // Most text is ASCII: one byte per visible element, written in place.
    bool ascii = true;
    out.resize_and_overwrite(base + s.visible, [&](char* buf, std::size_t n) {
      char* w = buf + base;
      ascii = vis ? write_ascii<true>(s, w, buf + n, vis) : write_ascii<false>(s, w, buf + n, vis);
      return ascii ? static_cast<std::size_t>(w - buf) : base;
    });
    if (ascii) return;
    std::uint32_t p = 0, v = 0;
    for (auto cid : s.order)
      for (const Elem& e : s.chunks[cid].elems) {
        if (vis) vis[p++] = v;
        if (e.visible) {
          ++v;
          append_char(out, e.value);
        }
      }
    if (vis) vis[p] = v;
  }

  std::string text_of(const Object& o) const {
    std::string out;
    append_text(out, o);
    return out;
  }

  // Whether two ops carry equal scalars (as Scalar's == would say).
  bool same_scalar(const Op& a, const Op& b) const {
    if (a.tag != b.tag) return false;
    switch (a.tag) {
      case Tag::null:
      case Tag::false_:
      case Tag::true_:
        return true;
      case Tag::f64:
        return std::bit_cast<double>(a.payload) == std::bit_cast<double>(b.payload);
      case Tag::str:
      case Tag::bytes:
        return a.payload == b.payload || strings[a.payload] == strings[b.payload];
      default:
        return a.payload == b.payload;
    }
  }

  Json object_json(std::uint32_t oi, int depth) const {
    const Object& o = objects[oi];
    if (depth > 200) return nullptr;
    auto entry_json = [&](const Entry& e) -> Json {
      if (e.tag == Tag::object)
        return object_json(static_cast<std::uint32_t>(e.payload), depth + 1);
      return scalar_json(entry_value(e).scalar());
    };
    if (o.type == ObjType::text) return text_of(o);
    if (o.type == ObjType::list) {
      Json arr = Json::array();
      for (auto cid : o.seq.order)
        for (const Elem& e : o.seq.chunks[cid].elems)
          if (e.visible) arr.push_back(entry_json(o.seq.registers[e.value].back()));
      return arr;
    }
    std::vector<std::pair<std::string_view, const Entry*>> items;
    items.reserve(o.map.size());
    for (const auto& [k, reg] : o.map) items.emplace_back(keys[k], &reg.back());
    std::sort(items.begin(), items.end());
    // Keys are distinct: append the members in order instead of letting operator[] search
    // the members so far for each one (quadratic for a large map).
    Json obj = Json::object();
    auto& members = static_cast<Json::object_t::Container&>(obj.get_ref<Json::object_t&>());
    members.reserve(items.size());
    for (const auto& [k, e] : items) members.emplace_back(std::string(k), entry_json(*e));
    return obj;
  }

  // The marks of a text; with `text`, its characters are appended there in the same pass.
  std::vector<MarkSpan> marks_of(const Object& o, std::string* text = nullptr) const {
    std::vector<MarkSpan> out;
    if (o.marks.empty()) {
      if (text) append_text(*text, o);
      return out;
    }
    const Seq& s = o.seq;
    // Elements (tombstones included) are numbered in document order. One buffer holds
    // vis[p] = visible elements before element p (p <= total); winner[p] = the mark op
    // holding element p for the name at hand; next[] = a union-find over elements that skips
    // those already given a winner; the first element of each chunk; the mark ops by name;
    // the [lo, hi) elements each mark op covers.
    std::size_t total = 0;
    for (auto cid : s.order) total += s.chunks[cid].elems.size();
    const std::size_t n_marks = o.marks.size();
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
        chunk_start[cid] = at;
        at += static_cast<std::uint32_t>(s.chunks[cid].elems.size());
      }
    }
    if (text) {
      append_text(*text, o, vis);
    } else {
      std::uint32_t p = 0, v = 0;
      for (auto cid : s.order)
        for (const Elem& e : s.chunks[cid].elems) {
          vis[p++] = v;
          v += e.visible ? 1 : 0;
        }
      vis[p] = v;
    }
    // The anchors of a few marks are found by one scan of the elements (in cache after the
    // walk above); those of many marks through the element index.
    constexpr std::size_t kScanAnchors = 8;
    constexpr std::uint32_t kNotFound = 0xffffffffu;
    std::array<std::uint64_t, kScanAnchors> anchor_id{};
    std::array<std::uint32_t, kScanAnchors> anchor_pos{};
    std::size_t n_anchors = 0;
    if (2 * n_marks <= kScanAnchors) {
      for (auto i : o.marks) {
        if (ops[i].ref) anchor_id[n_anchors++] = ops[i].ref;
        if (ops[i].ref2) anchor_id[n_anchors++] = ops[i].ref2;
      }
      anchor_pos.fill(kNotFound);
      // Ids outside [lo, hi] cannot be anchors: one comparison for most elements.
      std::uint64_t lo = ~std::uint64_t{0}, hi = 0;
      for (std::size_t k = 0; k < n_anchors; ++k) {
        lo = std::min(lo, anchor_id[k]);
        hi = std::max(hi, anchor_id[k]);
      }
      std::size_t found = 0;
      std::uint32_t p = 0;
      for (auto cid : s.order) {
        if (found == n_anchors) break;
        for (const Elem& e : s.chunks[cid].elems) {
          if (e.id - lo <= hi - lo) {
            for (std::size_t k = 0; k < n_anchors; ++k)
              if (anchor_id[k] == e.id) {
                anchor_pos[k] = p;
                ++found;
              }
            if (found == n_anchors) break;
          }
          ++p;
        }
      }
    }
    auto abs_pos = [&](std::uint64_t id) -> std::size_t {
      for (std::size_t k = 0; k < n_anchors; ++k)
        if (anchor_id[k] == id && anchor_pos[k] != kNotFound) return anchor_pos[k];
      auto at = locate(s, id);
      return chunk_start[s.order[at->first]] + at->second;
    };
    auto find_next = [&](std::size_t p) {
      std::size_t root = p;
      while (next[root] != root) root = next[root];
      while (next[p] != root) p = std::exchange(next[p], static_cast<std::uint32_t>(root));
      return root;
    };
    // Anchor keys: element p sits at 2p+1, the gap before it at 2p, after it at 2p+2.
    std::copy(o.marks.begin(), o.marks.end(), by_name);
    std::sort(by_name, by_name + n_marks, [&](auto a, auto b) {
      const Op &x = ops[a], &y = ops[b];
      if (x.key != y.key) return keys[x.key] < keys[y.key];
      return greater(x.id, y.id);  // greatest first
    });
    constexpr std::uint32_t kNone = 0xffffffffu;
    for (std::size_t b = 0; b < n_marks;) {
      std::size_t e = b;
      while (e < n_marks && ops[by_name[e]].key == ops[by_name[b]].key) ++e;
      // The elements each op of this name covers, and the span of them all.
      std::size_t first = total, last = 0;
      for (std::size_t k = b; k < e; ++k) {
        const Op& op = ops[by_name[k]];
        std::size_t start_key =
            op.ref == 0 ? 0 : 2 * abs_pos(op.ref) + ((op.flags & kStartAfter) ? 2 : 0);
        std::size_t end_key =
            op.ref2 == 0 ? 2 * total : 2 * abs_pos(op.ref2) + ((op.flags & kEndBefore) ? 0 : 2);
        std::size_t lo = start_key / 2, hi = end_key / 2;
        ranges[2 * k] = static_cast<std::uint32_t>(lo);
        ranges[2 * k + 1] = static_cast<std::uint32_t>(hi);
        if (lo < hi) {
          first = std::min(first, lo);
          last = std::max(last, hi);
        }
      }
      if (first >= last) {
        b = e;
        continue;
      }
      for (std::size_t p = first; p < last; ++p) {
        winner[p] = kNone;
        next[p] = static_cast<std::uint32_t>(p);
      }
      next[last] = static_cast<std::uint32_t>(last);
      // Greatest op first: each element keeps the first op that reaches it.
      for (std::size_t k = b; k < e; ++k) {
        const std::size_t lo = ranges[2 * k], hi = ranges[2 * k + 1];
        if (lo >= hi) continue;
        for (std::size_t p = find_next(lo); p < hi; p = find_next(p)) {
          winner[p] = by_name[k];
          next[p] = static_cast<std::uint32_t>(p + 1);
        }
      }
      // Runs of visible characters with equal winning values (a null value unmarks).
      std::uint32_t run_op = kNone;
      for (std::size_t p = first; p < last; ++p) {
        if (vis[p + 1] == vis[p]) continue;  // a tombstone
        std::uint32_t w = winner[p];
        if (w != kNone && ops[w].tag == Tag::null) w = kNone;
        if (w == kNone) {
          run_op = kNone;
        } else if (run_op != kNone && (w == run_op || same_scalar(ops[w], ops[run_op]))) {
          out.back().end = vis[p] + 1;
          run_op = w;
        } else {
          out.push_back(MarkSpan{vis[p], vis[p] + 1, keys[ops[w].key],
                                 op_scalar(ops[w].tag, ops[w].payload)});
          run_op = w;
        }
      }
      b = e;
    }
    // By position, then name (names were taken in order).
    auto by_start = [](const MarkSpan& x, const MarkSpan& y) { return x.start < y.start; };
    if (!std::is_sorted(out.begin(), out.end(), by_start))
      std::stable_sort(out.begin(), out.end(), by_start);
    return out;
  }
};

// ---- Document -----------------------------------------------------------------------------

Document::Document() : impl_(std::make_unique<Impl>(std::string())) {}
Document::Document(std::string actor) : impl_(std::make_unique<Impl>(std::move(actor))) {}
Document::Document(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Document::~Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;

Document Document::clone() const {
  auto copy = std::make_unique<Impl>(*impl_);
  copy->rollback();
  return Document(std::move(copy));
}
Document Document::fork() const {
  Document d = clone();
  d.impl_->self = d.impl_->intern_actor(random_actor());
  return d;
}

const std::string& Document::actor() const { return impl_->actors[impl_->self]; }
void Document::set_actor(std::string actor) {
  impl_->ensure_committed();
  impl_->self = impl_->intern_actor(actor.empty() ? random_actor() : std::move(actor));
}

// ---- editing ----

Result<void> Document::put(const ObjId& map, std::string_view key, Scalar value) {
  Impl& d = *impl_;
  PELM_ASSIGN(auto oi, d.resolve_typed(map, false));
  PELM_TRY(Impl::check_scalar(value));
  if (!text::is_valid_utf8(key)) return fail("map key is not valid UTF-8");
  auto k = d.intern_key(key);
  const auto* reg = d.map_reg(d.objects[oi], key);
  Op& op = d.push_op(Action::put, d.objects[oi].id);
  op.key = k;
  d.set_preds(op, reg);
  d.scalar_to_op(op, std::move(value));
  return d.apply_last();
}

Result<ObjId> Document::put_object(const ObjId& map, std::string_view key, ObjType type) {
  Impl& d = *impl_;
  PELM_ASSIGN(auto oi, d.resolve_typed(map, false));
  if (!text::is_valid_utf8(key)) return fail("map key is not valid UTF-8");
  auto k = d.intern_key(key);
  const auto* reg = d.map_reg(d.objects[oi], key);
  Op& op = d.push_op(static_cast<Action>(type), d.objects[oi].id);
  op.key = k;
  d.set_preds(op, reg);
  auto id = op.id;
  PELM_TRY(d.apply_last());
  return d.public_id(id);
}

Result<void> Document::remove(const ObjId& map, std::string_view key) {
  Impl& d = *impl_;
  PELM_ASSIGN(auto oi, d.resolve_typed(map, false));
  const auto* reg = d.map_reg(d.objects[oi], key);
  if (!reg) return {};
  Op& op = d.push_op(Action::del, d.objects[oi].id);
  op.key = *d.find_key(key);
  d.set_preds(op, reg);
  return d.apply_last();
}

Result<void> Document::increment(const ObjId& map, std::string_view key, std::int64_t by) {
  Impl& d = *impl_;
  PELM_ASSIGN(auto oi, d.resolve_typed(map, false));
  const auto* reg = d.map_reg(d.objects[oi], key);
  if (!reg || reg->back().tag != Tag::counter)
    return fail("no counter at key \"" + std::string(key) + "\"");
  Op& op = d.push_op(Action::inc, d.objects[oi].id);
  op.key = *d.find_key(key);
  op.tag = Tag::int_;
  op.payload = static_cast<std::uint64_t>(by);
  d.set_preds(op, reg, true);
  return d.apply_last();
}

namespace {
Result<void> check_index(std::size_t index, std::size_t len, bool inclusive) {
  if (inclusive ? index > len : index >= len)
    return fail("index " + std::to_string(index) + " out of range (length " + std::to_string(len) +
                ")");
  return {};
}
}  // namespace

Result<void> Document::put(const ObjId& list, std::size_t index, Scalar value) {
  Impl& d = *impl_;
  PELM_ASSIGN(auto oi, d.resolve_typed(list, true));
  if (d.objects[oi].type != ObjType::list) return fail("put by index needs a list");
  PELM_TRY(Impl::check_scalar(value));
  Seq& s = d.objects[oi].seq;
  PELM_TRY(check_index(index, s.visible, false));
  auto [pos, off] = Impl::find_visible(s, index);
  const Elem& e = s.chunks[s.order[pos]].elems[off];
  Op& op = d.push_op(Action::put, d.objects[oi].id);
  op.ref = e.id;
  d.set_preds(op, &s.registers[e.value]);
  d.scalar_to_op(op, std::move(value));
  return d.apply_last();
}

Result<ObjId> Document::put_object(const ObjId& list, std::size_t index, ObjType type) {
  Impl& d = *impl_;
  PELM_ASSIGN(auto oi, d.resolve_typed(list, true));
  if (d.objects[oi].type != ObjType::list) return fail("put by index needs a list");
  Seq& s = d.objects[oi].seq;
  PELM_TRY(check_index(index, s.visible, false));
  auto [pos, off] = Impl::find_visible(s, index);
  const Elem& e = s.chunks[s.order[pos]].elems[off];
  Op& op = d.push_op(static_cast<Action>(type), d.objects[oi].id);
  op.ref = e.id;
  d.set_preds(op, &s.registers[e.value]);
  auto id = op.id;
  PELM_TRY(d.apply_last());
  return d.public_id(id);
}

namespace {
// The id of the visible element before `index` (0 = head).
std::uint64_t ref_before(const Seq& s, std::size_t index) {
  if (index == 0) return 0;
  auto [pos, off] = Document::Impl::find_visible(s, index - 1);
  return s.chunks[s.order[pos]].elems[off].id;
}
}  // namespace

Result<void> Document::insert(const ObjId& list, std::size_t index, Scalar value) {
  Impl& d = *impl_;
  PELM_ASSIGN(auto oi, d.resolve_typed(list, true));
  if (d.objects[oi].type != ObjType::list) return fail("insert needs a list (use splice_text)");
  PELM_TRY(Impl::check_scalar(value));
  PELM_TRY(check_index(index, d.objects[oi].seq.visible, true));
  auto ref = ref_before(d.objects[oi].seq, index);
  Op& op = d.push_op(Action::put, d.objects[oi].id);
  op.insert = true;
  op.ref = ref;
  d.set_preds(op, nullptr);
  d.scalar_to_op(op, std::move(value));
  return d.apply_last();
}

Result<ObjId> Document::insert_object(const ObjId& list, std::size_t index, ObjType type) {
  Impl& d = *impl_;
  PELM_ASSIGN(auto oi, d.resolve_typed(list, true));
  if (d.objects[oi].type != ObjType::list) return fail("insert_object needs a list");
  PELM_TRY(check_index(index, d.objects[oi].seq.visible, true));
  auto ref = ref_before(d.objects[oi].seq, index);
  Op& op = d.push_op(static_cast<Action>(type), d.objects[oi].id);
  op.insert = true;
  op.ref = ref;
  d.set_preds(op, nullptr);
  auto id = op.id;
  PELM_TRY(d.apply_last());
  return d.public_id(id);
}

Result<void> Document::remove(const ObjId& list, std::size_t index) {
  Impl& d = *impl_;
  PELM_ASSIGN(auto oi, d.resolve_typed(list, true));
  Seq& s = d.objects[oi].seq;
  PELM_TRY(check_index(index, s.visible, false));
  auto [pos, off] = Impl::find_visible(s, index);
  const Elem e = s.chunks[s.order[pos]].elems[off];
  Op& op = d.push_op(Action::del, d.objects[oi].id);
  op.ref = e.id;
  if (d.objects[oi].type == ObjType::text) {
    op.pred_begin = static_cast<std::uint32_t>(d.preds.size());
    op.pred_count = 1;
    d.preds.push_back(e.id);
  } else {
    d.set_preds(op, &s.registers[e.value]);
  }
  return d.apply_last();
}

Result<void> Document::increment(const ObjId& list, std::size_t index, std::int64_t by) {
  Impl& d = *impl_;
  PELM_ASSIGN(auto oi, d.resolve_typed(list, true));
  if (d.objects[oi].type != ObjType::list) return fail("increment by index needs a list");
  Seq& s = d.objects[oi].seq;
  PELM_TRY(check_index(index, s.visible, false));
  auto [pos, off] = Impl::find_visible(s, index);
  const Elem e = s.chunks[s.order[pos]].elems[off];
  if (s.registers[e.value].back().tag != Tag::counter) return fail("no counter at index");
  Op& op = d.push_op(Action::inc, d.objects[oi].id);
  op.ref = e.id;
  op.tag = Tag::int_;
  op.payload = static_cast<std::uint64_t>(by);
  d.set_preds(op, &s.registers[e.value], true);
  return d.apply_last();
}

Result<void> Document::splice_text(const ObjId& text, std::size_t pos, std::size_t deleted,
                                   std::string_view inserted) {
  Impl& d = *impl_;
  PELM_ASSIGN(auto oi, d.resolve_typed(text, true));
  if (d.objects[oi].type != ObjType::text) return fail("splice_text needs a text object");
  if (!text::is_valid_utf8(inserted)) return fail("inserted text is not valid UTF-8");
  Object& o = d.objects[oi];
  Seq& s = o.seq;
  if (pos > s.visible || deleted > s.visible - pos)
    return fail("splice " + std::to_string(pos) + "+" + std::to_string(deleted) +
                " out of range (length " + std::to_string(s.visible) + ")");
  for (std::size_t k = 0; k < deleted; ++k) {
    auto [p, off] = Impl::find_visible(s, pos);
    Elem& e = s.chunks[s.order[p]].elems[off];
    Op& op = d.push_op(Action::del, o.id);
    op.ref = e.id;
    op.pred_begin = static_cast<std::uint32_t>(d.preds.size());
    op.pred_count = 1;
    d.preds.push_back(e.id);
    e.visible = 0;
    Impl::add_visible(s, p, -1);
  }
  if (inserted.empty()) return {};
  std::size_t p = 0, off = 0;
  if (pos > 0) {
    std::tie(p, off) = Impl::find_visible(s, pos - 1);
    ++off;
  }
  std::uint64_t ref = pos > 0 ? s.chunks[s.order[p]].elems[off - 1].id : 0;
  const auto* c = reinterpret_cast<const unsigned char*>(inserted.data());
  const auto* end = c + inserted.size();
  while (c < end) {
    // Valid UTF-8 (checked above): decode one scalar.
    char32_t cp;
    if (*c < 0x80) {
      cp = *c++;
    } else if (*c < 0xe0) {
      cp = (c[0] & 0x1f) << 6 | (c[1] & 0x3f);
      c += 2;
    } else if (*c < 0xf0) {
      cp = (c[0] & 0x0f) << 12 | (c[1] & 0x3f) << 6 | (c[2] & 0x3f);
      c += 3;
    } else {
      cp = (c[0] & 0x07) << 18 | (c[1] & 0x3f) << 12 | (c[2] & 0x3f) << 6 | (c[3] & 0x3f);
      c += 4;
    }
    Op& op = d.push_op(Action::put, o.id);
    op.insert = true;
    op.ref = ref;
    op.tag = Tag::character;
    op.payload = cp;
    op.pred_begin = static_cast<std::uint32_t>(d.preds.size());
    // A new id is greater than every element's, so it lands right after its reference.
    std::tie(p, off) = Impl::insert_at(s, p, off, Elem{op.id, static_cast<std::uint32_t>(cp), 1});
    ++off;
    ref = op.id;
  }
  return {};
}

namespace {
Result<void> add_mark(Document::Impl& d, const ObjId& text, std::size_t start, std::size_t end,
                      std::string_view name, Scalar value, Expand expand) {
  PELM_ASSIGN(auto oi, d.resolve_typed(text, true));
  if (d.objects[oi].type != ObjType::text) return fail("marks need a text object");
  if (name.empty() || !text::is_valid_utf8(name)) return fail("mark name must be non-empty UTF-8");
  if (std::holds_alternative<Counter>(value)) return fail("a mark value cannot be a counter");
  PELM_TRY(Document::Impl::check_scalar(value));
  const Seq& s = d.objects[oi].seq;
  if (start > end || end > s.visible)
    return fail("mark range " + std::to_string(start) + ".." + std::to_string(end) +
                " out of range (length " + std::to_string(s.visible) + ")");
  if (start == end) return {};
  auto id_at = [&](std::size_t i) {
    auto [p, off] = Document::Impl::find_visible(s, i);
    return s.chunks[s.order[p]].elems[off].id;
  };
  bool grow_before = expand == Expand::before || expand == Expand::both;
  bool grow_after = expand == Expand::after || expand == Expand::both;
  std::uint64_t ref = 0, ref2 = 0;
  std::uint8_t flags = 0;
  if (grow_before) {
    if (start > 0) {
      ref = id_at(start - 1);
      flags |= kStartAfter;
    }
  } else {
    ref = id_at(start);
  }
  if (grow_after) {
    if (end < s.visible) {
      ref2 = id_at(end);
      flags |= kEndBefore;
    }
  } else {
    ref2 = id_at(end - 1);
  }
  auto k = d.intern_key(name);
  Op& op = d.push_op(Action::mark, d.objects[oi].id);
  op.key = k;
  op.ref = ref;
  op.ref2 = ref2;
  op.flags = flags;
  op.pred_begin = static_cast<std::uint32_t>(d.preds.size());
  d.scalar_to_op(op, std::move(value));
  return d.apply_last();
}
}  // namespace

Result<void> Document::mark(const ObjId& text, std::size_t start, std::size_t end,
                            std::string_view name, Scalar value, Expand expand) {
  return add_mark(*impl_, text, start, end, name, std::move(value), expand);
}
Result<void> Document::unmark(const ObjId& text, std::size_t start, std::size_t end,
                              std::string_view name, Expand expand) {
  return add_mark(*impl_, text, start, end, name, Null{}, expand);
}

// ---- transactions ----

std::size_t Document::pending_ops() const { return impl_->ops.size() - impl_->committed_ops; }
std::optional<ChangeHash> Document::commit(std::optional<std::string> message,
                                           std::int64_t time_ms) {
  return impl_->commit(std::move(message), time_ms);
}
void Document::rollback() { impl_->rollback(); }
Transaction Document::transaction() { return Transaction(*this); }

// ---- reading ----

std::optional<ObjType> Document::object_type(const ObjId& obj) const {
  auto idx = impl_->resolve(obj);
  if (!idx) return std::nullopt;
  return impl_->objects[*idx].type;
}

Result<std::optional<Value>> Document::get(const ObjId& map, std::string_view key) const {
  const Impl& d = *impl_;
  PELM_ASSIGN(auto oi, d.resolve_typed(map, false));
  const auto* reg = d.map_reg(d.objects[oi], key);
  if (!reg || reg->empty()) return std::optional<Value>{};
  return std::optional<Value>(d.entry_value(reg->back()));
}

Result<std::optional<Value>> Document::get(const ObjId& list, std::size_t index) const {
  const Impl& d = *impl_;
  PELM_ASSIGN(auto oi, d.resolve_typed(list, true));
  const Object& o = d.objects[oi];
  if (index >= o.seq.visible) return std::optional<Value>{};
  auto [pos, off] = Impl::find_visible(o.seq, index);
  const Elem& e = o.seq.chunks[o.seq.order[pos]].elems[off];
  if (o.type == ObjType::text) return std::optional<Value>(d.op_scalar(Tag::character, e.value));
  const auto& reg = o.seq.registers[e.value];
  if (reg.empty()) return std::optional<Value>{};
  return std::optional<Value>(d.entry_value(reg.back()));
}

Result<std::vector<Value>> Document::get_all(const ObjId& map, std::string_view key) const {
  const Impl& d = *impl_;
  PELM_ASSIGN(auto oi, d.resolve_typed(map, false));
  std::vector<Value> out;
  if (const auto* reg = d.map_reg(d.objects[oi], key))
    for (const Entry& e : *reg) out.push_back(d.entry_value(e));
  return out;
}

Result<std::vector<Value>> Document::get_all(const ObjId& list, std::size_t index) const {
  const Impl& d = *impl_;
  PELM_ASSIGN(auto oi, d.resolve_typed(list, true));
  const Object& o = d.objects[oi];
  std::vector<Value> out;
  if (index >= o.seq.visible) return out;
  auto [pos, off] = Impl::find_visible(o.seq, index);
  const Elem& e = o.seq.chunks[o.seq.order[pos]].elems[off];
  if (o.type == ObjType::text) {
    out.push_back(Value(d.op_scalar(Tag::character, e.value)));
  } else {
    for (const Entry& x : o.seq.registers[e.value]) out.push_back(d.entry_value(x));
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
  std::sort(sorted.begin(), sorted.end());
  return std::vector<std::string>(sorted.begin(), sorted.end());
}

Result<std::size_t> Document::length(const ObjId& obj) const {
  auto idx = impl_->resolve(obj);
  if (!idx) return no_object(obj);
  const Object& o = impl_->objects[*idx];
  return o.type == ObjType::map ? o.map.size() : o.seq.visible;
}

Result<std::string> Document::text(const ObjId& text) const {
  const Impl& d = *impl_;
  PELM_ASSIGN(auto oi, d.resolve_typed(text, true));
  if (d.objects[oi].type != ObjType::text)
    return fail("object " + text.to_string() + " is a list, not text");
  return d.text_of(d.objects[oi]);
}

Result<std::vector<MarkSpan>> Document::marks(const ObjId& text) const {
  const Impl& d = *impl_;
  PELM_ASSIGN(auto oi, d.resolve_typed(text, true));
  if (d.objects[oi].type != ObjType::text)
    return fail("object " + text.to_string() + " is a list, not text");
  return d.marks_of(d.objects[oi]);
}

Result<ObjId> Document::object_at(const ObjId& from, std::initializer_list<Prop> path) const {
  return object_at(from, std::span<const Prop>(path.begin(), path.size()));
}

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
  if (!oi || d.objects[*oi].type != ObjType::map) return std::nullopt;
  const auto* reg = d.map_reg(d.objects[*oi], key);
  if (!reg || reg->empty() || reg->back().tag != Tag::object) return std::nullopt;
  // An object's id is the id of the op that made it, which is the entry's id.
  return d.public_id(reg->back().id);
}
std::optional<ObjId> Document::get_object(const ObjId& list, std::size_t index) const {
  auto v = get(list, index);
  if (!v || !*v || !(*v)->is_object()) return std::nullopt;
  return (*v)->object_id();
}

Json Document::to_json() const { return impl_->object_json(0, 0); }
Json Document::to_json(const ObjId& obj) const {
  auto idx = impl_->resolve(obj);
  if (!idx) return nullptr;
  return impl_->object_json(*idx, 0);
}

// ---- history ----

std::vector<ChangeHash> Document::heads() const {
  std::vector<ChangeHash> out;
  for (auto i : impl_->heads) out.push_back(impl_->changes[i].hash);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<ChangeInfo> Document::versions() const { return get_changes({}); }

std::optional<ChangeInfo> Document::get_change_by_hash(const ChangeHash& hash) const {
  auto i = impl_->find_change(hash);
  if (!i) return std::nullopt;
  return impl_->info(impl_->changes[*i]);
}

std::vector<ChangeInfo> Document::get_changes(std::span<const ChangeHash> since) const {
  auto seen = impl_->ancestors(since);
  std::vector<ChangeInfo> out;
  for (auto i : impl_->canonical_order())
    if (!seen[i]) out.push_back(impl_->info(impl_->changes[i]));
  return out;
}

Bytes Document::encode_changes(std::span<const ChangeHash> since) const {
  auto seen = impl_->ancestors(since);
  std::vector<std::uint32_t> order;
  for (auto i : impl_->canonical_order())
    if (!seen[i]) order.push_back(i);
  return impl_->encode(std::move(order));
}

std::vector<ChangeHash> Document::get_missing_deps(std::span<const ChangeHash> heads) const {
  const Impl& d = *impl_;
  std::vector<ChangeHash> out;
  std::unordered_set<ChangeHash, HashOfHash> in_queue;
  for (const auto& q : d.queue) in_queue.insert(q.change().hash);
  for (const auto& q : d.queue) {
    const ChangeRec& c = q.change();
    for (std::uint32_t k = 0; k < c.dep_count; ++k) {
      const ChangeHash& h = q.set->deps[c.dep_begin + k];
      if (!d.has_change(h) && !in_queue.count(h)) out.push_back(h);
    }
  }
  for (const auto& h : heads)
    if (!d.has_change(h) && !in_queue.count(h)) out.push_back(h);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::size_t Document::queued_changes() const { return impl_->queue.size(); }

// ---- persistence ----

Bytes Document::save() {
  impl_->ensure_committed();
  impl_->saved_changes = impl_->changes.size();
  return impl_->encode(impl_->canonical_order());
}

Result<Document> Document::load(std::span<const std::uint8_t> bytes) {
  return load(bytes, std::string());
}

Result<Document> Document::load(std::span<const std::uint8_t> bytes, std::string actor) {
  Document doc(std::move(actor));
  PELM_ASSIGN(auto stats, doc.load_incremental(bytes));
  if (stats.changes_queued) return fail("the document depends on changes it does not contain");
  doc.impl_->saved_changes = doc.impl_->changes.size();
  return doc;
}

Bytes Document::save_incremental() {
  Impl& d = *impl_;
  d.ensure_committed();
  if (d.saved_changes == d.changes.size()) return {};
  std::vector<std::uint32_t> order;
  for (auto i = d.saved_changes; i < d.changes.size(); ++i)
    order.push_back(static_cast<std::uint32_t>(i));
  d.saved_changes = d.changes.size();
  return d.encode(std::move(order));
}

Result<ApplyStats> Document::load_incremental(std::span<const std::uint8_t> bytes) {
  auto set = decode_set(bytes);
  if (!set) return std::unexpected(std::move(set).error().context("decode changes"));
  return impl_->apply_set(std::make_shared<const DecodedSet>(std::move(*set)));
}

Result<ApplyStats> Document::apply_changes(std::span<const std::uint8_t> bytes) {
  return load_incremental(bytes);
}

Result<ApplyStats> Document::merge(const Document& other) {
  if (&other == this) return ApplyStats{};
  const Impl& o = *other.impl_;
  // Walk back from the other's heads; stop at changes this document already has.
  std::vector<std::uint32_t> order, stack(o.heads.begin(), o.heads.end());
  std::vector<char> seen(o.changes.size(), 0);
  while (!stack.empty()) {
    auto i = stack.back();
    stack.pop_back();
    if (seen[i]) continue;
    seen[i] = 1;
    const ChangeRec& c = o.changes[i];
    if (impl_->has_change(c.hash)) continue;
    order.push_back(i);
    for (std::uint32_t k = 0; k < c.dep_count; ++k) stack.push_back(o.dep_pool[c.dep_begin + k]);
  }
  // Application order is causal.
  std::sort(order.begin(), order.end());
  if (order.empty()) return ApplyStats{};
  return load_incremental(o.encode(std::move(order)));
}

// ---- reading whole objects ----

Result<std::vector<std::pair<std::string, Value>>> Document::entries(const ObjId& map) const {
  const Impl& d = *impl_;
  PELM_ASSIGN(auto oi, d.resolve_typed(map, false));
  const auto& regs = d.objects[oi].map;
  std::vector<std::pair<std::string_view, const Entry*>> items;
  items.reserve(regs.size());
  for (const auto& [k, reg] : regs) items.emplace_back(d.keys[k], &reg.back());
  std::sort(items.begin(), items.end(),
            [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<std::pair<std::string, Value>> out;
  out.reserve(items.size());
  for (const auto& [k, e] : items) out.emplace_back(std::string(k), d.entry_value(*e));
  return out;
}

Result<std::vector<Value>> Document::values(const ObjId& list) const {
  const Impl& d = *impl_;
  PELM_ASSIGN(auto oi, d.resolve_typed(list, true));
  const Object& o = d.objects[oi];
  std::vector<Value> out;
  out.reserve(o.seq.visible);
  for (auto cid : o.seq.order)
    for (const Elem& e : o.seq.chunks[cid].elems) {
      if (!e.visible) continue;
      if (o.type == ObjType::text) {
        out.emplace_back(d.op_scalar(Tag::character, e.value));
      } else if (const auto& reg = o.seq.registers[e.value]; !reg.empty()) {
        out.push_back(d.entry_value(reg.back()));
      }
    }
  return out;
}

Result<MarkedText> Document::text_with_marks(const ObjId& text) const {
  const Impl& d = *impl_;
  PELM_ASSIGN(auto oi, d.resolve_typed(text, true));
  if (d.objects[oi].type != ObjType::text)
    return fail("object " + text.to_string() + " is a list, not text");
  MarkedText out;
  out.marks = d.marks_of(d.objects[oi], &out.text);
  return out;
}

}  // namespace pelm::crdt
