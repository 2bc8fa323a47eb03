// The document engine: state (maps, RGA sequences, marks), history, transactions, sync.
#include "pelm/crdt/document.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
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
  std::vector<Elem, SlabAlloc<Elem>> elems;
  std::uint32_t visible = 0;
};

struct Seq {
  std::vector<Chunk> chunks;             // stable ids
  std::vector<std::uint32_t> order;      // chunk ids in document order
  std::vector<std::uint32_t> order_pos;  // chunk id -> position in order
  ElemIndex where;                       // element id -> chunk id
  std::size_t visible = 0;
  std::size_t total = 0;
  // The last index lookup: chunk position and the visible count before it.
  mutable std::size_t cur_pos = 0;
  mutable std::size_t cur_prefix = 0;
  // The element inserted last and where it sits (chunk id, offset): typing inserts after it.
  std::uint64_t last_id = 0;
  std::uint32_t last_chunk = 0;
  std::uint32_t last_off = 0;
  // Where locate found an element last (chunk id, offset): deletes and overwrites cluster, so
  // the next one is usually a neighbour. Only a place to start looking.
  mutable std::uint32_t found_chunk = 0;
  mutable std::uint32_t found_off = 0;
  std::vector<std::vector<Entry>> registers;  // lists only
};

struct Object {
  std::uint64_t id = 0;
  std::uint64_t parent = 0;           // the object it was created in (root: 0)
  std::uint32_t parent_key = kNoKey;  // the map key it was created at; kNoKey in a list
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
  const DecodedChange& change() const { return set->changes[index]; }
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

  // The open transaction: its ops and their predecessors.
  std::vector<Op, HugeAlloc<Op>> ops;
  std::vector<std::uint64_t> preds;
  // History, in application order: change records, their hashes, their packed ops.
  ChangeStore changes;
  HashStore hashes;
  ByteBuffer op_arena;
  std::vector<std::uint32_t> dep_pool;  // per listed change: [count, change index...]
  // Stored clocks (see ChangeRec::clock): clock k is clock_pool[clock_begin[k], clock_begin[k+1]),
  // entries (counter << 16 | actor) sorted by actor. Clock 0 is empty.
  std::vector<std::uint64_t> clock_pool;
  std::vector<std::uint32_t> clock_begin{0, 0};
  struct Meta {
    std::int64_t time_ms = 0;
    std::int32_t message = -1;
  };
  std::vector<Meta> metas;
  std::vector<ChangeExt> exts;
  // Open-addressing index of `changes` by hash (linear probing, at most half full): slot =
  // change index + 1, 0 = empty.
  mutable FlatArray<std::uint32_t> change_slots;
  mutable std::uint32_t indexed = 0;  // changes [0, indexed) are in change_slots
  struct ActorState {
    std::uint32_t count = 0;  // changes by this actor (= its last seq)
    std::uint32_t last = 0;   // index of its last change
  };
  std::vector<ActorState> actor_state;
  std::vector<std::uint32_t> heads;
  std::uint64_t max_op = 0;
  std::uint64_t committed_max_op = 0;
  std::size_t committed_strings = 0;
  std::size_t saved_changes = 0;
  std::vector<Queued> queue;
  // Mark ops (text marks point here).
  std::vector<Op> mark_ops;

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
    actor_state.emplace_back();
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
  static std::size_t hash_slot(const ChangeHash& h) {
    std::size_t v;
    std::memcpy(&v, h.bytes.data(), sizeof v);
    return v;
  }
  std::optional<std::uint32_t> find_change(const ChangeHash& h) const {
    index_changes();
    if (change_slots.empty()) return std::nullopt;
    const std::size_t mask = change_slots.size() - 1;
    for (std::size_t i = hash_slot(h) & mask;; i = (i + 1) & mask) {
      std::uint32_t s = change_slots[i];
      if (s == 0) return std::nullopt;
      if (hashes[s - 1] == h) return s - 1;
    }
  }
  bool has_change(const ChangeHash& h) const { return find_change(h).has_value(); }
  // Sizes the index for `n` changes in all.
  void reserve_index(std::size_t n) const {
    if ((n + 1) * 2 <= change_slots.size()) return;
    std::size_t size = 64;
    while (size < (n + 1) * 2) size *= 2;
    change_slots.assign(size);
    for (std::uint32_t i = 0; i < indexed; ++i) place_change(i);
  }
  // Indexes every change recorded since the last call. Lookups index what they need, so a run
  // of commits or a whole load is indexed in one pass of independent writes instead of a cache
  // miss per change.
  void index_changes() const {
    if (indexed == changes.size()) return;
    reserve_index(changes.size());
    for (; indexed < changes.size(); ++indexed) place_change(indexed);
  }
  void place_change(std::uint32_t idx) const {
    const std::size_t mask = change_slots.size() - 1;
    const ChangeHash& h = hashes[idx];
    std::size_t i = hash_slot(h) & mask;
    while (change_slots[i] != 0) i = (i + 1) & mask;
    change_slots[i] = idx + 1;
  }
  void reindex_changes() {
    change_slots.clear_all();
    indexed = 0;
  }

  Names names() const { return {&actors, &keys, StringTable{strings.data(), nullptr}}; }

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

  std::uint32_t create_object(std::uint64_t id, ObjType type, std::uint64_t parent,
                              std::uint32_t parent_key) {
    auto idx = static_cast<std::uint32_t>(objects.size());
    objects.emplace_back();
    Object& o = objects.back();
    o.id = id;
    o.parent = parent;
    o.parent_key = parent_key;
    o.type = type;
    if (type != ObjType::map) {
      o.seq.chunks.emplace_back();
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

  // Splits the chunk at `pos` before its element `at`: afterwards the elements before `at` are
  // in the chunk at `pos` and the others in the chunk at `pos + 1`. The smaller part moves to a
  // new chunk (each moved element is re-indexed).
  static void split(Seq& s, std::size_t pos, std::size_t at) {
    const std::uint32_t cid = s.order[pos];
    const auto nid = static_cast<std::uint32_t>(s.chunks.size());
    s.chunks.emplace_back();
    Chunk& a = s.chunks[cid];
    Chunk& b = s.chunks[nid];
    const std::size_t size = a.elems.size();
    const bool move_head = at < size - at;
    const auto from = a.elems.begin() + static_cast<std::ptrdiff_t>(move_head ? 0 : at);
    const auto to = move_head ? a.elems.begin() + static_cast<std::ptrdiff_t>(at) : a.elems.end();
    b.elems.reserve(std::max<std::size_t>(8, static_cast<std::size_t>(to - from)));
    b.elems.assign(from, to);
    a.elems.erase(from, to);
    std::uint32_t moved_visible = 0;
    for (const Elem& e : b.elems) {
      s.where.put(e.id, nid);
      moved_visible += e.visible;
    }
    a.visible -= moved_visible;
    b.visible = moved_visible;
    // The new chunk goes before the old one when it took the head. Either way the visible count
    // before position `pos` is unchanged, so the cursor stays valid.
    s.order.insert(s.order.begin() + static_cast<std::ptrdiff_t>(pos) + (move_head ? 0 : 1), nid);
    s.order_pos.push_back(0);
    for (std::size_t i = pos; i < s.order.size(); ++i)
      s.order_pos[s.order[i]] = static_cast<std::uint32_t>(i);
    if (s.cur_pos > pos) ++s.cur_pos;
  }

  // Inserts `e` at (pos, off), returns its final (pos, off). A full chunk splits where the
  // element goes (kept within its middle half), or, for an element after its last one, stays
  // as it is and the element starts a new chunk: typing fills chunks and moves few elements.
  static std::pair<std::size_t, std::size_t> insert_at(Seq& s, std::size_t pos, std::size_t off,
                                                       const Elem& e) {
    if (s.chunks[s.order[pos]].elems.size() >= kChunkMax) {
      const std::size_t size = s.chunks[s.order[pos]].elems.size();
      const std::size_t at = off == size ? size : std::clamp(off, size / 4, size - size / 4);
      split(s, pos, at);
      // At the split point the element stays at the end of the left part, where the text
      // typed after it goes too.
      if (off > at || at == size) {
        ++pos;
        off -= at;
      }
    }
    Chunk& c = s.chunks[s.order[pos]];
    // Chunks grow by doubling up to kChunkMax, so a chunk never holds more than it may use.
    if (c.elems.size() == c.elems.capacity())
      c.elems.reserve(
          std::min<std::size_t>(kChunkMax, std::max<std::size_t>(8, 2 * c.elems.size())));
    c.elems.insert(c.elems.begin() + static_cast<std::ptrdiff_t>(off), e);
    s.where.put(e.id, s.order[pos]);
    ++s.total;
    if (e.visible) add_visible(s, pos, 1);
    s.last_id = e.id;
    s.last_chunk = s.order[pos];
    s.last_off = static_cast<std::uint32_t>(off);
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
    if (id == s.last_id && id != 0)
      return std::pair{static_cast<std::size_t>(s.order_pos[s.last_chunk]),
                       static_cast<std::size_t>(s.last_off)};
    const std::uint32_t* cid = s.where.find(id);
    if (!cid) return std::nullopt;
    const Chunk& c = s.chunks[*cid];
    const std::size_t n = c.elems.size();
    // From just before the last element found in this chunk to the end, then the rest.
    std::size_t from = 0;
    if (*cid == s.found_chunk && s.found_off < n) from = s.found_off > 2 ? s.found_off - 2 : 0;
    auto found = [&](std::size_t i) {
      s.found_chunk = *cid;
      s.found_off = static_cast<std::uint32_t>(i);
      return std::pair{static_cast<std::size_t>(s.order_pos[*cid]), i};
    };
    for (std::size_t i = from; i < n; ++i)
      if (c.elems[i].id == id) return found(i);
    for (std::size_t i = 0; i < from; ++i)
      if (c.elems[i].id == id) return found(i);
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
  static void remove_preds(std::vector<Entry>& reg, const Op& op, const std::uint64_t* pred_base) {
    if (op.pred_count == 0) return;
    const std::uint64_t* p = pred_base + op.pred_begin;
    std::erase_if(reg, [&](const Entry& e) {
      return std::find(p, p + op.pred_count, e.id) != p + op.pred_count;
    });
  }
  static void increment_preds(std::vector<Entry>& reg, const Op& op,
                              const std::uint64_t* pred_base) {
    const std::uint64_t* p = pred_base + op.pred_begin;
    for (Entry& e : reg)
      if (e.tag == Tag::counter && std::find(p, p + op.pred_count, e.id) != p + op.pred_count)
        e.inc = static_cast<std::int64_t>(static_cast<std::uint64_t>(e.inc) + op.payload);
  }

  // Applies ops[i] to the state. Errors mean the op does not fit this document.
  // A delete, increment or put on one register (a map key or a list element): the op
  // supersedes the values it saw, and a put adds its own.
  void update_register(std::vector<Entry>& reg, const Op& op, const Entry& value,
                       const std::uint64_t* pred_base) const {
    switch (op.action) {
      case Action::del:
        remove_preds(reg, op, pred_base);
        break;
      case Action::inc:
        increment_preds(reg, op, pred_base);
        break;
      default:
        remove_preds(reg, op, pred_base);
        insert_entry(reg, value);
    }
  }

  Result<void> apply_op(const Op& op, const std::uint64_t* pred_base) {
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
      value.payload = create_object(op.id, static_cast<ObjType>(op.action), op.obj, op.key);
    } else if (op.action == Action::inc && op.tag != Tag::int_) {
      return fail("bad increment");
    }
    Object& o = objects[oi];
    if (o.type == ObjType::map) {
      if (op.insert || op.key == kNoKey || op.action == Action::mark || op.ref != 0 || op.flags)
        return fail("bad map op");
      if (op.tag == Tag::character) return fail("character in a map");
      auto& reg = o.map[op.key];
      update_register(reg, op, value, pred_base);
      if (reg.empty()) o.map.erase(op.key);
      return {};
    }
    Seq& s = o.seq;
    if (op.action == Action::mark) {
      if (o.type != ObjType::text || op.insert || op.key == kNoKey || op.tag == Tag::counter)
        return fail("bad mark op");
      if ((op.ref && !s.where.find(op.ref)) || (op.ref2 && !s.where.find(op.ref2)))
        return fail("mark anchored to an unknown character");
      o.marks.push_back(static_cast<std::uint32_t>(mark_ops.size()));
      mark_ops.push_back(op);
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
    update_register(reg, op, value, pred_base);
    std::uint32_t now = reg.empty() ? 0 : 1;
    if (now != e.visible) {
      e.visible = now;
      add_visible(s, at->first, now ? 1 : -1);
    }
    return {};
  }

  // Rebuilds the state from the history and the open transaction (after a rollback or a failed
  // apply).
  void rebuild() {
    reset_state();
    mark_ops.clear();
    std::vector<Op> change_ops;
    std::vector<std::uint64_t> change_preds;
    for (std::size_t c = 0; c < changes.size(); ++c) {
      unpack_change(static_cast<std::uint32_t>(c), change_ops, change_preds);
      for (const Op& op : change_ops) {
        auto r = apply_op(op, change_preds.data());
        (void)r;  // these ops applied before, in this order
      }
    }
    for (const Op& op : ops) {
      auto r = apply_op(op, preds.data());
      (void)r;
    }
  }

  void unpack_change(std::uint32_t c, std::vector<Op>& out,
                     std::vector<std::uint64_t>& out_preds) const {
    out.clear();
    out_preds.clear();
    const ChangeRec& rec = changes[c];
    unpack_ops(op_arena.data() + rec.op_pos, rec.actor(), rec.start_op(), out, out_preds);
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
    auto r = apply_op(ops.back(), preds.data());
    if (!r) {
      ops.pop_back();
      --max_op;
      rebuild();
    }
    return r;
  }

  // ---- history ----
  ChangeExt ext_of(std::uint32_t c) const {
    const std::uint32_t e = changes[c].ext;
    return e == kPlain ? ChangeExt{kPrevDep, 0, kNoMeta} : exts[e];
  }
  std::uint32_t op_count(std::uint32_t c) const {
    return packed_op_count(op_arena.data() + changes[c].op_pos);
  }

  // The deps of change `c` (change indexes); `tmp` holds a one-element list.
  std::span<const std::uint32_t> deps_of(std::uint32_t c, std::uint32_t& tmp) const {
    const std::uint32_t d = ext_of(c).deps;
    if (d == kNoDeps) return {};
    if (d == kPrevDep) {
      tmp = c - 1;
      return {&tmp, 1};
    }
    return {dep_pool.data() + d + 1, dep_pool[d]};
  }
  std::uint32_t store_deps(std::uint32_t c, std::span<const std::uint32_t> deps) {
    if (deps.empty()) return kNoDeps;
    if (deps.size() == 1 && deps[0] + 1 == c) return kPrevDep;
    auto at = static_cast<std::uint32_t>(dep_pool.size());
    dep_pool.push_back(static_cast<std::uint32_t>(deps.size()));
    dep_pool.insert(dep_pool.end(), deps.begin(), deps.end());
    return at;
  }

  static constexpr std::uint64_t clock_entry(std::uint32_t actor, std::uint64_t counter) {
    return counter << 16 | actor;
  }
  std::span<const std::uint64_t> stored_clock(std::uint32_t k) const {
    return {clock_pool.data() + clock_begin[k], clock_begin[k + 1] - clock_begin[k]};
  }
  // Merges the vector clock of change `c` into `out` (sorted by actor).
  void merge_clock(std::uint32_t c, std::vector<std::uint64_t>& out) const {
    const ChangeRec& rec = changes[c];
    auto raise = [&](std::uint64_t e) {
      auto it = std::lower_bound(out.begin(), out.end(), e & 0xffff,
                                 [](std::uint64_t x, std::uint64_t a) { return (x & 0xffff) < a; });
      if (it != out.end() && (*it & 0xffff) == (e & 0xffff)) {
        *it = std::max(*it, e);
      } else {
        out.insert(it, e);
      }
    };
    const std::uint32_t n = op_count(c);
    for (auto e : stored_clock(ext_of(c).clock)) raise(e);
    if (n) raise(clock_entry(rec.actor(), rec.start_op() + n - 1));
  }
  // The merged clock of `deps` into `out`.
  void merge_clocks(std::span<const std::uint32_t> deps, std::vector<std::uint64_t>& out) const {
    out.clear();
    for (auto d : deps) merge_clock(d, out);
  }
  static std::uint64_t clock_of(const std::vector<std::uint64_t>& clock, std::uint32_t actor) {
    for (auto e : clock)
      if ((e & 0xffff) == actor) return e >> 16;
    return 0;
  }
  static std::uint64_t clock_max(const std::vector<std::uint64_t>& clock) {
    std::uint64_t m = 0;
    for (auto e : clock) m = std::max(m, e >> 16);
    return m;
  }
  // The stored clock id for a change by `actor` with `n_ops` ops whose deps merge to `clock`;
  // shares the first dep's stored clock when it is the same.
  std::uint32_t store_clock(std::vector<std::uint64_t>& clock, std::uint32_t actor,
                            std::uint32_t n_ops, std::span<const std::uint32_t> deps) {
    if (n_ops) {
      std::erase_if(clock, [&](std::uint64_t e) { return (e & 0xffff) == actor; });
    }
    if (clock.empty()) return 0;
    if (!deps.empty()) {
      auto k = ext_of(deps[0]).clock;
      auto prev = stored_clock(k);
      if (std::equal(prev.begin(), prev.end(), clock.begin(), clock.end())) return k;
    }
    auto last = static_cast<std::uint32_t>(clock_begin.size() - 2);
    auto prev = stored_clock(last);
    if (std::equal(prev.begin(), prev.end(), clock.begin(), clock.end())) return last;
    clock_pool.insert(clock_pool.end(), clock.begin(), clock.end());
    clock_begin.push_back(static_cast<std::uint32_t>(clock_pool.size()));
    return last + 1;
  }
  // Greatest counter in change `c` and its past.
  std::uint64_t change_max_op(std::uint32_t c) const {
    const ChangeRec& rec = changes[c];
    const std::uint32_t n = op_count(c);
    std::uint64_t m = n ? rec.start_op() + n - 1 : 0;
    for (auto e : stored_clock(ext_of(c).clock)) m = std::max(m, e >> 16);
    return m;
  }

  std::vector<std::uint64_t> clock_scratch;
  std::vector<ChangeHash> commit_deps;

  std::vector<ChangeHash> dep_hashes(std::uint32_t c) const {
    std::uint32_t tmp;
    std::vector<ChangeHash> out;
    for (auto d : deps_of(c, tmp)) out.push_back(hashes[d]);
    return out;
  }

  // Appends a change whose ops have been applied: its record, hash and packed ops.
  std::uint32_t record_change(const ChangeHeader& h, std::span<const Op> change_ops,
                              const std::uint64_t* change_preds,
                              std::span<const std::uint32_t> deps, const ChangeHash& hash,
                              std::vector<std::uint64_t>& merged_clock) {
    auto idx = static_cast<std::uint32_t>(changes.size());
    ChangeRec rec;
    rec.start_lo = static_cast<std::uint32_t>(h.start_op);
    rec.start_hi = static_cast<std::uint16_t>(h.start_op >> 32);
    rec.actor_ = static_cast<std::uint16_t>(h.actor);
    rec.seq = static_cast<std::uint32_t>(h.seq);
    rec.op_pos = static_cast<std::uint32_t>(op_arena.size());
    pack_ops(op_arena, h.start_op, change_ops, change_preds);
    ChangeExt ext;
    ext.deps = store_deps(idx, deps);
    ext.clock =
        store_clock(merged_clock, h.actor, static_cast<std::uint32_t>(change_ops.size()), deps);
    if (h.time_ms != 0 || h.message) {
      ext.meta = static_cast<std::uint32_t>(metas.size());
      Meta m{h.time_ms, -1};
      if (h.message) {
        m.message = static_cast<std::int32_t>(messages.size());
        messages.emplace_back(*h.message);
      }
      metas.push_back(m);
    }
    if (ext.deps != kPrevDep || ext.clock != 0 || ext.meta != kNoMeta) {
      rec.ext = static_cast<std::uint32_t>(exts.size());
      exts.push_back(ext);
    }
    changes.push_back(rec);
    hashes.push_back(hash);
    auto& st = actor_state[h.actor];
    ++st.count;
    st.last = idx;
    return idx;
  }

  // Empties the open transaction; a very big one gives its memory back.
  void clear_pending() {
    release_if_big(ops);
    release_if_big(preds);
  }
  template <typename V>
  static void release_if_big(V& v) {
    if (v.capacity() * sizeof(typename V::value_type) > (std::size_t{1} << 20)) {
      V().swap(v);
    } else {
      v.clear();
    }
  }

  std::optional<ChangeHash> commit(std::optional<std::string> message, std::int64_t time_ms) {
    if (ops.empty()) return std::nullopt;
    ChangeHeader h;
    h.actor = self;
    h.seq = actor_state[self].count + 1;
    h.start_op = id_counter(ops.front().id);
    h.time_ms = time_ms;
    if (message) h.message = *message;
    commit_deps.clear();
    for (auto d : heads) commit_deps.push_back(hashes[d]);
    ChangeHash hash = hash_change(names(), h, commit_deps, ops, preds.data(), scratch);
    merge_clocks(heads, clock_scratch);
    record_change(h, ops, preds.data(), heads, hash, clock_scratch);
    heads.assign(1, static_cast<std::uint32_t>(changes.size() - 1));
    clear_pending();
    committed_max_op = max_op;
    committed_strings = strings.size();
    return hash;
  }

  void rollback() {
    if (ops.empty()) return;
    clear_pending();
    strings.resize(committed_strings);
    max_op = committed_max_op;
    rebuild();
  }

  void ensure_committed() {
    if (!ops.empty()) commit(std::nullopt, 0);
  }

  // Causal order, ties broken by hash: the same for every replica holding the same changes.
  std::vector<std::uint32_t> canonical_order() const {
    const std::size_t n = changes.size();
    // One line of changes, each on the one before: application order is the only order.
    bool linear = true;
    for (std::size_t i = 0; linear && i < n; ++i)
      linear = ext_of(static_cast<std::uint32_t>(i)).deps == (i == 0 ? kNoDeps : kPrevDep);
    if (linear) {
      std::vector<std::uint32_t> order(n);
      for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
      return order;
    }
    std::uint32_t tmp;
    std::vector<std::uint32_t> indeg(n), child_begin(n + 1, 0);
    std::size_t edges = 0;
    for (std::size_t i = 0; i < n; ++i) {
      auto deps = deps_of(static_cast<std::uint32_t>(i), tmp);
      indeg[i] = static_cast<std::uint32_t>(deps.size());
      edges += deps.size();
      for (auto d : deps) ++child_begin[d + 1];
    }
    for (std::size_t i = 0; i < n; ++i) child_begin[i + 1] += child_begin[i];
    std::vector<std::uint32_t> fill(child_begin.begin(), child_begin.end() - 1), children(edges);
    for (std::size_t i = 0; i < n; ++i)
      for (auto d : deps_of(static_cast<std::uint32_t>(i), tmp))
        children[fill[d]++] = static_cast<std::uint32_t>(i);
    auto cmp = [&](std::uint32_t a, std::uint32_t b) { return hashes[b] < hashes[a]; };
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
    std::uint32_t tmp;
    for (const auto& h : since) {
      if (auto i = find_change(h)) stack.push_back(*i);
    }
    while (!stack.empty()) {
      auto i = stack.back();
      stack.pop_back();
      if (seen[i]) continue;
      seen[i] = 1;
      for (auto d : deps_of(i, tmp)) stack.push_back(d);
    }
    return seen;
  }

  ChangeInfo info(std::uint32_t c) const {
    const ChangeRec& rec = changes[c];
    ChangeInfo out;
    out.hash = hashes[c];
    out.actor = actors[rec.actor()];
    out.seq = rec.seq;
    out.start_op = rec.start_op();
    if (const auto meta = ext_of(c).meta; meta != kNoMeta) {
      out.time_ms = metas[meta].time_ms;
      if (metas[meta].message >= 0)
        out.message = messages[static_cast<std::size_t>(metas[meta].message)];
    }
    out.deps = dep_hashes(c);
    std::sort(out.deps.begin(), out.deps.end());
    out.op_count = op_count(c);
    return out;
  }

  Bytes encode(std::vector<std::uint32_t> order) const {
    // A run of changes in application order (a linear history, the changes since the last
    // save) needs no table of positions.
    bool run = true;
    for (std::size_t i = 1; run && i < order.size(); ++i) run = order[i] == order[i - 1] + 1;
    const std::uint32_t first = order.empty() ? 0 : order[0];
    std::vector<std::int64_t> position;
    if (!run) {
      position.assign(changes.size(), -1);
      for (std::size_t i = 0; i < order.size(); ++i)
        position[order[i]] = static_cast<std::int64_t>(i);
    }
    auto position_of = [&](std::uint32_t d) -> std::int64_t {
      if (!run) return position[d];
      return d >= first && d - first < order.size() ? std::int64_t{d - first} : -1;
    };
    EncodeSource src{&actors, &keys, &strings, order.size(), {}};
    src.get = [&](std::size_t k, EncodeChange& out) {
      const std::uint32_t c = order[k];
      const ChangeRec& rec = changes[c];
      out.header.actor = rec.actor();
      out.header.seq = rec.seq;
      out.header.start_op = rec.start_op();
      out.header.time_ms = 0;
      out.header.message.reset();
      if (const auto meta = ext_of(c).meta; meta != kNoMeta) {
        out.header.time_ms = metas[meta].time_ms;
        if (metas[meta].message >= 0)
          out.header.message = messages[static_cast<std::size_t>(metas[meta].message)];
      }
      unpack_change(c, out.ops, out.preds);
      out.deps.clear();
      std::uint32_t tmp;
      for (auto d : deps_of(c, tmp)) out.deps.push_back({position_of(d), hashes[d]});
      // Deps in hash order so the encoding does not depend on arrival order.
      std::sort(out.deps.begin(), out.deps.end(),
                [](const auto& x, const auto& y) { return x.hash < y.hash; });
    };
    return encode_set(src);
  }

  // ---- applying changes from outside ----
  // Whether change `target` is one of `from` or their ancestors. Application order is causal,
  // so the walk never needs to go below `target`.
  bool reaches(std::span<const std::uint32_t> from, std::uint32_t target) const {
    if (std::find(from.begin(), from.end(), target) != from.end()) return true;
    std::vector<std::uint32_t> stack(from.begin(), from.end());
    std::unordered_set<std::uint32_t> seen;
    std::uint32_t tmp;
    while (!stack.empty()) {
      auto i = stack.back();
      stack.pop_back();
      if (i == target) return true;
      if (i < target || !seen.insert(i).second) continue;
      for (auto d : deps_of(i, tmp)) stack.push_back(d);
    }
    return false;
  }

  // Checks a change against this document and applies it. `h.actor`, the ids of `change_ops`
  // and the preds are in this document's actor indexes; string payloads index `src`; `deps`
  // are the change indexes of its dependencies. On error the document needs a rollback.
  Result<void> apply_change(const ChangeHeader& h, std::span<Op> change_ops,
                            std::span<const std::uint64_t> change_preds, StringTable src,
                            std::span<const std::uint32_t> deps, const ChangeHash& hash) {
    const std::uint32_t actor = h.actor;
    auto& mine = actor_state[actor];
    if (h.seq != std::uint64_t{mine.count} + 1)
      return fail(h.seq <= mine.count ? "a different change with the same actor and sequence number"
                                      : "a change whose earlier changes by its actor are missing");
    for (std::size_t k = 1; k < deps.size(); ++k)
      if (std::find(deps.begin(), deps.begin() + static_cast<std::ptrdiff_t>(k), deps[k]) !=
          deps.begin() + static_cast<std::ptrdiff_t>(k))
        return fail("a change lists a dependency twice");
    // The actor's previous change must be in this change's past: an actor's changes form one
    // chain, which keeps them in seq order in every causal order (and so in save()).
    if (mine.count && !reaches(deps, mine.last))
      return fail("a change that does not follow its actor's previous change");
    merge_clocks(deps, clock_scratch);
    const std::uint64_t deps_max = clock_max(clock_scratch);
    const std::uint64_t n = change_ops.size();
    if (n && h.start_op <= deps_max)
      return fail("a change whose op counters do not follow its dependencies");
    // Every id an op names must be in the change's causal past (or earlier in the change):
    // then the result of applying it does not depend on the order changes arrive in.
    auto causal = [&](std::uint64_t id, std::uint64_t opctr) {
      if (id == 0) return true;
      std::uint64_t k = id_counter(id);
      if (id_actor(id) == actor && k >= h.start_op && k < opctr) return true;
      return k <= clock_of(clock_scratch, id_actor(id));
    };
    for (Op& op : change_ops) {
      const std::uint64_t opctr = id_counter(op.id);
      bool ok = causal(op.obj, opctr) && causal(op.ref, opctr) && causal(op.ref2, opctr);
      for (std::uint32_t k = 0; ok && k < op.pred_count; ++k)
        ok = causal(change_preds[op.pred_begin + k], opctr);
      if (!ok) return fail("an op names an op its change has not seen");
      if (op.tag == Tag::str || op.tag == Tag::bytes) {
        strings.emplace_back(src[op.payload]);
        op.payload = strings.size() - 1;
      }
      PELM_TRY(apply_op(op, change_preds.data()));
    }
    if (op_arena.size() > std::numeric_limits<std::uint32_t>::max() - 64 * (n + 1))
      return fail("document too large");
    auto idx = record_change(h, change_ops, change_preds.data(), deps, hash, clock_scratch);
    for (auto d : deps) std::erase(heads, d);
    heads.push_back(idx);
    max_op = std::max(max_op, std::max(deps_max, n ? h.start_op + n - 1 : 0));
    committed_max_op = max_op;
    committed_strings = strings.size();
    return {};
  }

  // A decoded change, translated into this document's actor and key indexes.
  struct SetMaps {
    std::vector<std::uint32_t> actor, key;
  };
  std::vector<Op> tr_ops;
  std::vector<std::uint64_t> tr_preds;

  Result<void> map_tables(const std::vector<std::string>& set_actors,
                          const std::vector<std::string>& set_keys, SetMaps& m) {
    if (!m.actor.empty() || set_actors.empty()) return {};
    if (actors.size() + set_actors.size() > kMaxActors) {
      // Only actors this document does not know count against the limit.
      std::size_t fresh = 0;
      for (const auto& a : set_actors) fresh += actor_index.count(a) ? 0 : 1;
      if (actors.size() + fresh > kMaxActors) return fail("too many actors");
    }
    for (const auto& a : set_actors) m.actor.push_back(intern_actor(a));
    m.key.assign(set_keys.size(), kNoKey);
    return {};
  }
  static std::uint64_t translate_id(const SetMaps& m, std::uint64_t id) {
    return id == 0 ? 0 : make_id(id_counter(id), m.actor[id_actor(id)]);
  }

  // An op's ids and key, from the set's tables into the document's (preds are left alone).
  void translate_op(const std::vector<std::string>& set_keys, SetMaps& m, Op& op) {
    op.id = translate_id(m, op.id);
    op.obj = translate_id(m, op.obj);
    op.ref = translate_id(m, op.ref);
    op.ref2 = translate_id(m, op.ref2);
    if (op.key != kNoKey) {
      if (m.key[op.key] == kNoKey) m.key[op.key] = intern_key(set_keys[op.key]);
      op.key = m.key[op.key];
    }
  }

  void translate(const std::vector<std::string>& set_keys, SetMaps& m, std::span<const Op> in,
                 std::span<const std::uint64_t> in_preds) {
    tr_ops.clear();
    tr_preds.clear();
    for (Op op : in) {
      translate_op(set_keys, m, op);
      auto pb = static_cast<std::uint32_t>(tr_preds.size());
      for (std::uint32_t k = 0; k < op.pred_count; ++k)
        tr_preds.push_back(translate_id(m, in_preds[op.pred_begin + k]));
      op.pred_begin = pb;
      tr_ops.push_back(op);
    }
  }

  // The same, in place (the ops' preds index `op_preds`, which is translated too).
  void translate_in_place(const std::vector<std::string>& set_keys, SetMaps& m,
                          std::vector<Op>& change_ops, std::vector<std::uint64_t>& op_preds) {
    for (Op& op : change_ops) translate_op(set_keys, m, op);
    for (auto& p : op_preds) p = translate_id(m, p);
  }

  // Resolves the change's deps into `resolved`; false when one is missing.
  bool deps_present(const DecodedSet& s, const DecodedChange& c,
                    std::vector<std::uint32_t>& resolved) const {
    resolved.clear();
    for (std::uint32_t k = 0; k < c.dep_count; ++k) {
      auto d = find_change(s.deps[c.dep_begin + k]);
      if (!d) return false;
      resolved.push_back(*d);
    }
    return true;
  }

  Result<void> apply_decoded(const DecodedSet& s, const DecodedChange& c, SetMaps& m,
                             const std::vector<std::uint32_t>& resolved) {
    PELM_TRY(map_tables(s.actors, s.keys, m));
    translate(s.keys, m, std::span<const Op>(s.ops.data() + c.op_begin, c.op_count), s.preds);
    ChangeHeader h;
    h.actor = m.actor[c.actor];
    h.seq = c.seq;
    h.start_op = c.start_op;
    h.time_ms = c.time_ms;
    if (c.message >= 0) h.message = s.messages[static_cast<std::size_t>(c.message)];
    return apply_change(h, tr_ops, tr_preds, StringTable{s.strings.data(), nullptr}, resolved,
                        c.hash);
  }

  bool queued(const ChangeHash& h) const {
    return std::any_of(queue.begin(), queue.end(),
                       [&](const Queued& q) { return q.change().hash == h; });
  }

  // Puts the history back to its first `n_changes` changes (and the given heads, queue and
  // counters) and rebuilds the state: the undo of a failed apply.
  struct Checkpoint {
    std::size_t changes, arena, deps, clock_pool, clock_begin, metas, exts, messages, strings;
    std::vector<std::uint32_t> heads;
    std::vector<Queued> queue;
    std::uint64_t max_op;
  };
  Checkpoint checkpoint() const {
    return {changes.size(),     op_arena.size(), dep_pool.size(), clock_pool.size(),
            clock_begin.size(), metas.size(),    exts.size(),     messages.size(),
            strings.size(),     heads,           queue,           max_op};
  }
  void restore(const Checkpoint& m) {
    changes.resize(m.changes);
    hashes.resize(m.changes);
    reindex_changes();
    op_arena.resize(m.arena);
    dep_pool.resize(m.deps);
    clock_pool.resize(m.clock_pool);
    clock_begin.resize(m.clock_begin);
    metas.resize(m.metas);
    exts.resize(m.exts);
    messages.resize(m.messages);
    strings.resize(m.strings);
    heads = m.heads;
    queue = m.queue;
    max_op = committed_max_op = m.max_op;
    committed_strings = strings.size();
    for (auto& st : actor_state) st = ActorState{};
    for (std::uint32_t i = 0; i < changes.size(); ++i) {
      auto& st = actor_state[changes[i].actor()];
      ++st.count;
      st.last = i;
    }
    rebuild();
  }

  // Applies a decoded set; all or nothing.
  Result<ApplyStats> apply_set(std::shared_ptr<const DecodedSet> set) {
    ensure_committed();
    const Checkpoint before = checkpoint();
    ApplyStats stats;
    std::unordered_map<const DecodedSet*, SetMaps> maps;
    std::vector<std::uint32_t> resolved;
    auto try_apply = [&](const Queued& q) -> Result<bool> {
      const DecodedChange& c = q.change();
      if (!deps_present(*q.set, c, resolved)) return false;
      PELM_TRY(apply_decoded(*q.set, c, maps[q.set.get()], resolved));
      ++stats.changes_applied;
      stats.ops_applied += c.op_count;
      return true;
    };
    auto run = [&]() -> Result<void> {
      for (std::uint32_t i = 0; i < set->changes.size(); ++i) {
        const DecodedChange& c = set->changes[i];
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
      restore(before);
      return std::unexpected(std::move(r).error());
    }
    stats.changes_queued = queue.size();
    release_if_big(tr_ops);
    release_if_big(tr_preds);
    return stats;
  }

  // Loads a whole change set into this empty document, change by change as it is read (no
  // decoded copy of the set). Every dependency must be in the set, before its dependents.
  // On error the document is left half-built: the caller drops it.
  Result<void> load_whole(std::span<const std::uint8_t> bytes) {
    ChangeReader reader;
    PELM_TRY(reader.open(bytes));
    SetMaps m;
    PELM_TRY(map_tables(reader.actors(), reader.keys(), m));
    const Names set_names{&reader.actors(), &reader.keys(), {}};
    // Room for the whole history up front (the counts are bounded by the bytes read): growing
    // would copy it and touch fresh pages more than once. A typed character packs in ~5 bytes.
    changes.reserve(reader.change_count());
    hashes.reserve(reader.change_count());
    op_arena.reserve(reader.change_count() + 6 * reader.op_count());
    // Every change either applies, taking the next index, or fails the load: the change at set
    // position k is change k of the document.
    std::vector<std::uint32_t> resolved;
    std::vector<ChangeHash> dep_hashes;
    ReadChange rc;
    for (std::uint64_t ci = 0; ci < reader.change_count(); ++ci) {
      PELM_TRY(reader.next(rc));
      resolved.clear();
      dep_hashes.clear();
      std::size_t external = 0;
      for (auto back : rc.dep_back) {
        if (back == 0) {
          auto d = find_change(rc.dep_hashes[external++]);
          if (!d) return fail("the document depends on changes it does not contain");
          resolved.push_back(*d);
        } else {
          resolved.push_back(static_cast<std::uint32_t>(ci - back));
        }
        dep_hashes.push_back(hashes[resolved.back()]);
      }
      Names n = set_names;
      n.strings = StringTable{nullptr, rc.strings.data()};
      // A change repeated in the set fails the sequence check below (a hash covers the
      // actor and seq), so the index never holds one hash twice.
      ChangeHash hash = hash_change(n, rc.header, dep_hashes, rc.ops, rc.preds.data(), scratch);
      translate_in_place(reader.keys(), m, rc.ops, rc.preds);
      ChangeHeader h = rc.header;
      h.actor = m.actor[h.actor];
      PELM_TRY(apply_change(h, rc.ops, rc.preds, StringTable{nullptr, rc.strings.data()}, resolved,
                            hash));
    }
    return reader.finish();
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
        if (mark_ops[i].ref) anchor_id[n_anchors++] = mark_ops[i].ref;
        if (mark_ops[i].ref2) anchor_id[n_anchors++] = mark_ops[i].ref2;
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
      const Op &x = mark_ops[a], &y = mark_ops[b];
      if (x.key != y.key) return keys[x.key] < keys[y.key];
      return greater(x.id, y.id);  // greatest first
    });
    constexpr std::uint32_t kNone = 0xffffffffu;
    for (std::size_t b = 0; b < n_marks;) {
      std::size_t e = b;
      while (e < n_marks && mark_ops[by_name[e]].key == mark_ops[by_name[b]].key) ++e;
      // The elements each op of this name covers, and the span of them all.
      std::size_t first = total, last = 0;
      for (std::size_t k = b; k < e; ++k) {
        const Op& op = mark_ops[by_name[k]];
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
        if (w != kNone && mark_ops[w].tag == Tag::null) w = kNone;
        if (w == kNone) {
          run_op = kNone;
        } else if (run_op != kNone && (w == run_op || same_scalar(mark_ops[w], mark_ops[run_op]))) {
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

std::size_t Document::pending_ops() const { return impl_->ops.size(); }
std::optional<ChangeHash> Document::commit(std::optional<std::string> message,
                                           std::int64_t time_ms) {
  return impl_->commit(std::move(message), time_ms);
}
void Document::rollback() { impl_->rollback(); }
Transaction Document::transaction() { return Transaction(*this); }

std::vector<ObjId> Document::pending_texts() const {
  const Impl& d = *impl_;
  std::vector<ObjId> out;
  std::unordered_set<std::uint64_t> seen;
  std::uint64_t last = 0;  // consecutive ops mostly edit one text
  auto note = [&](std::uint64_t id) {
    if (id == last) return;
    last = id;
    if (seen.insert(id).second) out.push_back(d.public_id(id));
  };
  for (const Op& op : d.ops) {
    if (op.action == Action::make_text) {
      note(op.id);
    } else if (op.insert ? op.tag == Tag::character : op.action == Action::del && op.ref != 0) {
      // A del with a ref removes a sequence element; only a text's are characters.
      if (op.obj == last) continue;
      const std::uint32_t* oi = d.obj_index.find(op.obj);
      if (oi && d.objects[*oi].type == ObjType::text) note(op.obj);
    }
  }
  return out;
}

Result<std::string> Document::committed_text(const ObjId& text) const {
  const Impl& d = *impl_;
  PELM_ASSIGN(auto oi, d.resolve_typed(text, true));
  const Object& o = d.objects[oi];
  if (o.type != ObjType::text) return fail("committed_text needs a text object");
  std::unordered_set<std::uint64_t> inserted, deleted;
  // Every pending op's counter is at least the first one's: older elements need no lookup.
  const std::uint64_t first_pending = d.ops.empty() ? 0 : id_counter(d.ops.front().id);
  for (const Op& op : d.ops) {
    if (op.action == Action::make_text && op.id == o.id) return std::string();
    if (op.obj != o.id) continue;
    if (op.insert) {
      inserted.insert(op.id);
    } else if (op.action == Action::del) {
      deleted.insert(op.ref);
    }
  }
  std::string out;
  out.reserve(o.seq.visible + deleted.size());
  for (std::uint32_t c : o.seq.order) {
    for (const Elem& e : o.seq.chunks[c].elems) {
      if (id_counter(e.id) >= first_pending && inserted.contains(e.id)) continue;
      // Only visible characters can be deleted, so a character the transaction deleted and
      // did not insert was visible at the last commit.
      if (e.visible || (!deleted.empty() && deleted.contains(e.id)))
        text::append_utf8(out, static_cast<char32_t>(e.value));
    }
  }
  return out;
}

std::optional<Document::Origin> Document::origin(const ObjId& obj) const {
  const Impl& d = *impl_;
  auto oi = d.resolve(obj);
  if (!oi || *oi == 0) return std::nullopt;
  const Object& o = d.objects[*oi];
  Origin out{d.public_id(o.parent), std::nullopt};
  if (o.parent_key != kNoKey) out.key = d.keys[o.parent_key];
  return out;
}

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
  for (auto i : impl_->heads) out.push_back(impl_->hashes[i]);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<ChangeInfo> Document::versions() const { return get_changes({}); }

std::optional<ChangeInfo> Document::get_change_by_hash(const ChangeHash& hash) const {
  auto i = impl_->find_change(hash);
  if (!i) return std::nullopt;
  return impl_->info(*i);
}

std::vector<ChangeInfo> Document::get_changes(std::span<const ChangeHash> since) const {
  auto seen = impl_->ancestors(since);
  std::vector<ChangeInfo> out;
  for (auto i : impl_->canonical_order())
    if (!seen[i]) out.push_back(impl_->info(i));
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
    const DecodedChange& c = q.change();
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
  PELM_TRY_CTX(doc.impl_->load_whole(bytes), "decode changes");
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
    if (impl_->has_change(o.hashes[i])) continue;
    order.push_back(i);
    std::uint32_t tmp;
    for (auto d : o.deps_of(i, tmp)) stack.push_back(d);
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

Result<void> Document::for_each_entry(
    const ObjId& map,
    const std::function<void(std::string_view key, std::span<const Value> values)>& visit) const {
  const Impl& d = *impl_;
  PELM_ASSIGN(auto oi, d.resolve_typed(map, false));
  std::vector<Value> values;
  for (const auto& [k, reg] : d.objects[oi].map) {
    values.clear();
    for (const Entry& e : reg) values.push_back(d.entry_value(e));
    visit(d.keys[k], values);
  }
  return {};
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
