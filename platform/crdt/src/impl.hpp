// The document engine's state, history and open transaction, shared by its sources:
//   document.cpp     interning, local edits, transactions and the public Document calls
//   sequence.cpp     the chunked RGA sequence (lists and text)
//   change_graph.cpp change records, dependencies, clocks, causal order, encoding for save
//   apply.cpp        op application, undo, remote changes and loading
//   read.cpp         the readers: values, text, marks, JSON
// Private to platform/crdt.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine.hpp"
#include "maps.hpp"
#include "pelm/crdt/document.hpp"

namespace pelm::crdt {

namespace detail {

inline constexpr std::size_t kChunkMax = 128;  // runs per chunk

// A run of a sequence's elements: consecutive counters of one actor from `id` on, adjacent in
// document order and all visible or all not. Typing, a paste or a received run is one Elem
// until an edit lands inside it.
struct Elem {
  std::uint64_t id = 0;       // the first element's id
  std::uint32_t value = 0;    // text: byte offset of its characters in Seq::text; list: the
                              // first element's register index (the others' follow it)
  std::uint32_t len = 0;      // elements, at least one
  std::uint32_t bytes = 0;    // text: bytes of its characters; list: 0
  std::uint32_t visible = 0;  // 1 when its elements are visible
  // The id of element k of the run.
  std::uint64_t id_at(std::size_t k) const { return id + (std::uint64_t{k} << 16); }
  // Whether `x` is the id of one of the run's elements.
  bool holds(std::uint64_t x) const {
    const std::uint64_t d = x - id;
    return (d & 0xffff) == 0 && (d >> 16) < len;
  }
  // Element k's offset in the run (REQUIRES: holds(x)).
  std::size_t offset_of(std::uint64_t x) const { return static_cast<std::size_t>((x - id) >> 16); }
};

struct Chunk {
  std::vector<Elem, SlabAlloc<Elem>> elems;
  std::uint32_t visible = 0;  // visible elements (not runs)
};

// Where an element sits: element `k` of the run at offset `off` of the chunk at order
// position `pos`.
struct Spot {
  std::size_t pos = 0;
  std::size_t off = 0;
  std::size_t k = 0;
};

struct Seq {
  std::vector<Chunk> chunks;             // stable ids
  std::vector<std::uint32_t> order;      // chunk ids in document order
  std::vector<std::uint32_t> order_pos;  // chunk id -> position in order
  RunIndex where;                        // run start -> chunk id
  TextBytes text;                        // text only: the UTF-8 of every character placed
  std::size_t visible = 0;               // visible elements
  std::size_t total = 0;                 // elements, tombstones included
  // The last index lookup: chunk position and the visible count before it.
  mutable std::size_t cur_pos = 0;
  mutable std::size_t cur_prefix = 0;
  // The run placed last (chunk id, offset), while last_id != 0: typing goes after it. Only a
  // place to look first.
  std::uint64_t last_id = 0;
  std::uint32_t last_chunk = 0;
  std::uint32_t last_off = 0;
  // Where locate found an element last (chunk id, offset): deletes and overwrites cluster, so
  // the next one is usually a neighbour. Only a place to start looking.
  mutable std::uint32_t found_chunk = 0;
  mutable std::uint32_t found_off = 0;
  std::vector<std::vector<Entry>> registers;  // lists only
  std::vector<std::uint32_t> marks;           // op indexes of mark ops (text only)
};

// A T held out of line, or nothing; copies copy the T. It lives in the slabs of small arrays,
// so the sequences of a document with many texts (an import of many paragraphs) fill huge
// pages instead of taking a fresh 4 KiB page every few.
template <typename T>
class Boxed {
  static_assert(sizeof(T) <= kSlabMax);

 public:
  Boxed() = default;
  ~Boxed() { reset(); }
  Boxed(const Boxed& other) : p_(other.p_ ? make(*other.p_) : nullptr) {}
  Boxed& operator=(const Boxed& other) {
    if (this != &other) {
      T* copy = other.p_ ? make(*other.p_) : nullptr;
      reset();
      p_ = copy;
    }
    return *this;
  }
  Boxed(Boxed&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Boxed& operator=(Boxed&& other) noexcept {
    if (this != &other) {
      reset();
      p_ = std::exchange(other.p_, nullptr);
    }
    return *this;
  }

  T& emplace() {
    T* made = make();
    reset();
    return *(p_ = made);
  }
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_; }
  const T* operator->() const { return p_; }

 private:
  template <typename... Args>
  static T* make(Args&&... args) {
    void* at = slab_alloc_exact(sizeof(T));
    try {
      return new (at) T(std::forward<Args>(args)...);
    } catch (...) {
      slab_free_exact(at, sizeof(T));
      throw;
    }
  }
  void reset() {
    if (!p_) return;
    p_->~T();
    slab_free_exact(p_, sizeof(T));
    p_ = nullptr;
  }
  T* p_ = nullptr;
};

// An object of the document: a map holds registers by key, a list or text a sequence (held
// out of line, so that the many small maps of a document stay small and the object table
// moves little as it grows).
struct Object {
  std::uint64_t id = 0;
  std::uint64_t parent = 0;           // the object it was created in (root: 0)
  std::uint32_t parent_key = kNoKey;  // the map key it was created at; kNoKey in a list
  ObjType type = ObjType::Map;
  MapRegisters map;  // maps only
  Boxed<Seq> seq;    // lists and text only
};

struct Queued {
  std::shared_ptr<const DecodedSet> set;
  std::uint32_t index = 0;
  const DecodedChange& change() const { return set->changes[index]; }
};

// The undo log of an open transaction: for each logged op, in op order, the register it replaced
// (its entries) and the element's visibility. A record is 4 bytes and the entries share one
// pool, so an op that wrote a fresh map key (most of an import) costs 4 bytes and no allocation.
class UndoLog {
 public:
  void push(const std::vector<Entry>& reg, std::uint32_t visible) {
    for (const Entry& e : reg) entries_.push_back(e);
    records_.push_back(static_cast<std::uint32_t>(reg.size()) << 1 | (visible ? 1 : 0));
  }
  std::size_t size() const { return records_.size(); }
  // Whether the last record's register was empty.
  bool last_empty() const { return records_.back() >> 1 == 0; }
  // Puts the last record's entries into `reg` (replacing what it holds), drops the record and
  // returns its visibility.
  std::uint32_t pop_into(std::vector<Entry>& reg) {
    const std::size_t n = records_.back() >> 1, first = entries_.size() - n;
    reg.resize(n);
    for (std::size_t k = 0; k < n; ++k) reg[k] = entries_[first + k];
    return pop_back();
  }
  // Drops the last record; returns its visibility.
  std::uint32_t pop_back() {
    const std::uint32_t r = records_.back();
    records_.pop_back();
    entries_.resize(entries_.size() - (r >> 1));
    return r & 1;
  }
  // Drops the records from `n` on.
  void truncate(std::size_t n) {
    while (records_.size() > n) pop_back();
  }
  // Empties the log; a big one gives its memory back.
  void clear() {
    release_or_clear(records_);
    release_or_clear(entries_);
  }

 private:
  Chunked<std::uint32_t> records_;  // entry count << 1 | visible
  Chunked<Entry> entries_;
};

inline std::unexpected<Error> no_object(const ObjId& obj) {
  return fail("no object " + obj.to_string() + " in this document");
}

}  // namespace detail

using namespace detail;

struct Document::Impl {
  // Interned tables.
  std::vector<std::string> actors;
  std::unordered_map<std::string, std::uint32_t> actor_index;
  std::vector<std::uint32_t> rank;     // actor index -> position in byte order
  std::vector<std::uint32_t> by_rank;  // actor indexes in byte order
  std::uint32_t self = 0;
  std::vector<std::string> keys;
  StringIndex key_index;  // over `keys`
  std::vector<std::string> strings;
  // The texts of runs of characters (Tag::Run ops) by string index, in index order: the bytes
  // sit in their text's character store once the run has applied, so a pasted megabyte is held
  // once. Their entries in `strings` stay empty. While the change of a received run applies,
  // its text is still where the change was read (`staged`).
  struct HeldRun {
    std::uint64_t string = 0;
    const char* staged = nullptr;
    std::uint32_t object = 0;  // the text's object index
    std::uint32_t offset = 0;  // byte offset in its store
    std::uint32_t bytes = 0;
  };
  std::vector<HeldRun> held_runs;
  std::vector<std::string> messages;

  // The open transaction: its ops and their predecessors, in blocks that never move.
  Chunked<Op> ops;
  Chunked<std::uint64_t> preds;
  // Undo log of the open transaction: the register each op on a map key or a list element
  // replaced, as it was before (and the element's visibility), in op order. Inserts, text
  // deletes, marks and new objects are undone from the op alone (see undo_pending).
  UndoLog undo_log;
  bool log_undo = false;  // set while a local op applies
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
    // Its changes in order, in runs: `count` changes at consecutive indexes from `change`, the
    // greatest counter up to and including each one `max` for the first and one more for each
    // after it. One author typing a character per change makes one run, so a load of such a
    // history (where each record would be written in fresh pages) keeps a few runs, not a
    // record per change; changes by turns, or with more or fewer than one op, start new runs.
    struct Run {
      std::uint32_t change;
      std::uint32_t count;
      std::uint64_t max;
    };
    std::vector<Run, HugeAlloc<Run>> chain;
    std::uint64_t max_counter() const {
      return chain.empty() ? 0 : chain.back().max + chain.back().count - 1;
    }
    // Its greatest counter in the changes before `c` (application order).
    std::uint64_t max_counter_before(std::uint32_t c) const {
      auto it = std::lower_bound(chain.begin(), chain.end(), c,
                                 [](const Run& r, std::uint32_t x) { return r.change < x; });
      if (it == chain.begin()) return 0;
      const Run& r = *std::prev(it);
      return r.max + std::min<std::uint64_t>(c - r.change, r.count) - 1;
    }
    // Its next change, `c`, with greatest counter `max` so far.
    void add(std::uint32_t c, std::uint64_t max) {
      if (!chain.empty()) {
        Run& r = chain.back();
        if (c == r.change + r.count && max == r.max + r.count) {
          ++r.count;
          return;
        }
      }
      chain.push_back({c, 1, max});
    }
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
  Chunked<Object> objects;  // in blocks: a big table grows without moving its objects
  IdMap obj_index;  // object id -> index (root is index 0, not in the map)

  ByteBuffer scratch;             // a change's canonical encoding, while it is hashed
  std::uint64_t last_obj_id = 0;  // cache of the last object lookup in apply_op
  std::uint32_t last_obj_index = 0;

  explicit Impl(std::string actor);

  // ---- tables ----
  std::uint32_t intern_actor(const std::string& a);
  std::uint32_t intern_key(std::string_view k);
  std::optional<std::uint32_t> find_key(std::string_view k) const;
  static std::size_t hash_slot(const ChangeHash& h) {
    std::size_t v;
    std::memcpy(&v, h.bytes.data(), sizeof v);
    return v;
  }
  std::optional<std::uint32_t> find_change(const ChangeHash& h) const;
  bool has_change(const ChangeHash& h) const { return find_change(h).has_value(); }
  // Sizes the index for `n` changes in all.
  void reserve_index(std::size_t n) const;
  // Indexes every change recorded since the last call. Lookups index what they need, so a run
  // of commits or a whole load is indexed in one pass of independent writes instead of a cache
  // miss per change.
  void index_changes() const;
  void place_change(std::uint32_t idx) const;
  void reindex_changes();

  // String `i`, wherever it is held.
  std::string_view string_at(std::uint64_t i) const {
    return strings[i].empty() ? held_text(this, i) : std::string_view(strings[i]);
  }
  static std::string_view held_text(const void* impl, std::uint64_t i);
  StringTable string_table() const { return {strings.data(), nullptr, &held_text, this}; }
  Names names() const { return {&actors, &keys, string_table()}; }
  // A new string entry for a run whose text is `text`, outside the document until the run
  // applies (see hold_run); returns its index.
  std::uint64_t stage_run(std::string_view text);
  // Run string `i` has applied as run `e` of the text at object index `object`: its text is
  // that of `e` in the text's store from now on (an owned copy is freed).
  void hold_run(std::uint64_t i, std::uint32_t object, const Elem& e);
  // Drops the strings from `n` on.
  void truncate_strings(std::size_t n);
  // Gives every held run its own copy of its text again: the stores are about to be rebuilt.
  void own_held_runs();

  bool greater(std::uint64_t a, std::uint64_t b) const {
    auto ca = id_counter(a), cb = id_counter(b);
    if (ca != cb) return ca > cb;
    return rank[id_actor(a)] > rank[id_actor(b)];
  }

  ObjId public_id(std::uint64_t id) const {
    if (id == 0) return ObjId{};
    return ObjId{id_counter(id), actors[id_actor(id)]};
  }

  std::optional<std::uint32_t> resolve(const ObjId& obj) const;
  mutable std::uint64_t resolved_counter = 0;
  mutable std::string resolved_actor;
  mutable std::uint32_t resolved_actor_index = 0;
  mutable std::uint32_t resolved_index = 0;

  Result<std::uint32_t> resolve_typed(const ObjId& obj, bool want_seq) const;

  // ---- state ----
  void reset_state();

  // Adds an object and indexes it; nullopt (and nothing added) when `id` names one already.
  std::optional<std::uint32_t> create_object(std::uint64_t id, ObjType type, std::uint64_t parent,
                                             std::uint32_t parent_key);

  // Adds `delta` visible elements to the chunk at order position `pos`.
  static void add_visible(Seq& s, std::size_t pos, std::int64_t delta) {
    s.chunks[s.order[pos]].visible =
        static_cast<std::uint32_t>(s.chunks[s.order[pos]].visible + delta);
    s.visible = static_cast<std::size_t>(static_cast<std::int64_t>(s.visible) + delta);
    if (pos < s.cur_pos)
      s.cur_prefix = static_cast<std::size_t>(static_cast<std::int64_t>(s.cur_prefix) + delta);
  }

  // Splits the chunk at `pos` before its run `at`: afterwards the runs before `at` are in the
  // chunk at `pos` and the others in the chunk at `pos + 1`. The smaller part moves to a new
  // chunk (each moved run is re-indexed).
  static void split(Seq& s, std::size_t pos, std::size_t at);

  // Inserts run `e` at (pos, off) as a run of its own and indexes it; returns its final
  // (pos, off). A full chunk splits where the run goes (kept within its middle half), or, for a
  // run after its last one, stays as it is and the run starts a new chunk.
  static std::pair<std::size_t, std::size_t> insert_at(Seq& s, std::size_t pos, std::size_t off,
                                                       const Elem& e);

  // Places run `e` at (pos, off), as the continuation of the run before it when it is one
  // (the same actor's next counters, the same visibility, its text or registers next in
  // line), and notes it as the run placed last. Returns the (pos, off) of the run holding it.
  static std::pair<std::size_t, std::size_t> place(Seq& s, std::size_t pos, std::size_t off,
                                                   const Elem& e);

  // Splits the run at `at` before its element at.k (0 < at.k < len); returns where the second
  // part (element at.k) now is.
  static Spot split_run(Seq& s, Spot at);

  // The run before (pos, off) in document order. REQUIRES: there is one.
  static std::pair<std::size_t, std::size_t> before(const Seq& s, std::size_t pos, std::size_t off);

  // Joins the run at (pos, off) with its neighbours in the chunk where they continue each
  // other.
  static void join_around(Seq& s, std::size_t pos, std::size_t off);

  // Makes the `n` elements from `at` (all in its run) visible or not; the run splits around
  // them and joins its neighbours again where it can.
  static void set_visible(Seq& s, Spot at, std::size_t n, bool visible);

  // RGA integration: run `e` goes after the element at `ref` (or the head when null),
  // skipping runs with greater ids (inserted concurrently after the same reference).
  std::pair<std::size_t, std::size_t> integrate(Seq& s, const Spot* ref, const Elem& e);

  // Adds `utf8` to a text's character store; returns its byte offset there. Fails when the
  // store would outgrow 32-bit offsets.
  static Result<std::uint32_t> store_text(Seq& s, std::string_view utf8);

  // Byte offset of element k's character in run `e` of a text.
  static std::size_t byte_offset_in(const Seq& s, const Elem& e, std::size_t k);

  // Position of element `id`; nullopt when absent.
  static std::optional<Spot> locate(const Seq& s, std::uint64_t id);

  // Position of the index-th visible element. REQUIRES: index < s.visible.
  static Spot find_visible(const Seq& s, std::size_t index);

  static Elem& elem_at(Seq& s, const Spot& at) { return s.chunks[s.order[at.pos]].elems[at.off]; }
  static const Elem& elem_at(const Seq& s, const Spot& at) {
    return s.chunks[s.order[at.pos]].elems[at.off];
  }
  static std::uint64_t id_at(const Seq& s, const Spot& at) { return elem_at(s, at).id_at(at.k); }
  // A list element's register index.
  static std::uint32_t register_at(const Seq& s, const Spot& at) {
    return elem_at(s, at).value + static_cast<std::uint32_t>(at.k);
  }
  // A text element's character.
  static char32_t char_at(const Seq& s, const Spot& at);

  void insert_entry(std::vector<Entry>& reg, const Entry& e) const;
  static void remove_preds(std::vector<Entry>& reg, const Op& op, const PredSpan& preds);
  static void increment_preds(std::vector<Entry>& reg, const Op& op, const PredSpan& preds);

  // Applies ops[i] to the state. Errors mean the op does not fit this document.
  // A delete, increment or put on one register (a map key or a list element): the op
  // supersedes the values it saw, and a put adds its own.
  void update_register(std::vector<Entry>& reg, const Op& op, const Entry& value,
                       const PredSpan& preds) const;

  Result<void> apply_op(const Op& op, const PredSpan& preds);

  // Places run `e` right after the run the sequence placed last: an insert that continues
  // the one before it.
  static void place_after_last(Seq& s, const Elem& e) {
    place(s, s.order_pos[s.last_chunk], s.last_off + std::size_t{1}, e);
  }

  // A text run of the characters `utf8` (valid UTF-8, `n` of them) from `first_id` on, its
  // text added to the store.
  static Result<Elem> text_run(Seq& s, std::uint64_t first_id, std::string_view utf8,
                               std::size_t n);
  // The same for one character (a Tag::Character payload).
  static Result<Elem> text_char(Seq& s, std::uint64_t id, std::uint64_t code_point);

  // After `run[0]`, a character insert or a run, has applied: applies the ops after it that
  // continue it (character inserts and runs into the same text, each after the one before,
  // nothing else named) in one placement, and returns how many. They need no causal check of
  // their own: they name only the first op's object and ops of their own change before them.
  Result<std::size_t> apply_text_run(std::span<const Op> run);

  // Rebuilds the state from the history and the open transaction (after a rollback or a failed
  // apply).
  void rebuild();

  void unpack_change(std::uint32_t c, std::vector<Op>& out,
                     std::vector<std::uint64_t>& out_preds) const;

  // ---- local edits ----
  std::uint64_t next_id() { return make_id(++max_op, self); }

  Op& push_op(Action action, std::uint64_t obj);
  void set_preds(Op& op, const std::vector<Entry>* reg, bool counters_only = false);

  void scalar_to_op(Op& op, Scalar v);

  Scalar op_scalar(Tag tag, std::uint64_t payload) const;

  Value entry_value(const Entry& e) const;

  // Validates a user string scalar.
  static Result<void> check_scalar(const Scalar& v);

  // Undoes the op just pushed when it failed to apply (cannot happen for well-formed local
  // ops, but keeps the state consistent if it does).
  Result<void> apply_last();

  // ---- history ----
  ChangeExt ext_of(std::uint32_t c) const {
    const std::uint32_t e = changes[c].ext;
    return e == kPlain ? ChangeExt{kPrevDep, kPrefixClock, kNoMeta} : exts[e];
  }
  std::uint32_t op_count(std::uint32_t c) const {
    return packed_op_count(op_arena.data() + changes[c].op_pos);
  }

  // The deps of change `c` (change indexes); `tmp` holds a one-element list.
  std::span<const std::uint32_t> deps_of(std::uint32_t c, std::uint32_t& tmp) const;
  std::uint32_t store_deps(std::uint32_t c, std::span<const std::uint32_t> deps);

  static constexpr std::uint64_t clock_entry(std::uint32_t actor, std::uint64_t counter) {
    return counter << 16 | actor;
  }
  std::span<const std::uint64_t> stored_clock(std::uint32_t k) const {
    return {clock_pool.data() + clock_begin[k], clock_begin[k + 1] - clock_begin[k]};
  }
  // Merges the vector clock of change `c` into `out` (sorted by actor).
  void merge_clock(std::uint32_t c, std::vector<std::uint64_t>& out) const;
  // The merged clock of `deps` into `out`.
  void merge_clocks(std::span<const std::uint32_t> deps, std::vector<std::uint64_t>& out) const;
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
                            std::uint32_t n_ops, std::span<const std::uint32_t> deps);
  std::vector<std::uint64_t> clock_scratch;
  std::vector<ChangeHash> commit_deps;

  std::vector<ChangeHash> dep_hashes(std::uint32_t c) const;

  // Appends a change whose ops have been applied: its record, hash and packed ops.
  // `merged_clock` is the merged clock of `deps`, or null when `deps` are every head (then the
  // change's past is every change before it, and no clock is stored). A null `hash`: the
  // change's slot in `hashes` is there already and filled in by the caller (a whole load that
  // hashes on another thread).
  std::uint32_t record_change(const ChangeHeader& h, const OpSpan& change_ops,
                              const PredSpan& change_preds,
                              std::span<const std::uint32_t> deps, const ChangeHash* hash,
                              std::vector<std::uint64_t>* merged_clock);

  void note_actor_change(std::uint32_t idx, std::uint32_t actor, std::uint64_t start_op,
                         std::size_t n_ops);

  // Whether `deps` are exactly the heads: then every change applied so far is in their past.
  bool covers_heads(std::span<const std::uint32_t> deps) const;

  // Empties the open transaction; a very big one gives its memory back.
  void clear_pending();
  template <typename V>
  static void release_if_big(V& v) {
    if (v.capacity() * sizeof(typename V::value_type) > (std::size_t{1} << 20)) {
      V().swap(v);
    } else {
      v.clear();
    }
  }

  std::optional<ChangeHash> commit(std::optional<std::string> message, std::int64_t time_ms);

  void rollback();

  // Removes the `n` elements with ids from `first` on (consecutive counters), the undo of an
  // insert. They sit together in document order once what came after them is undone.
  static void remove_run(Seq& s, std::uint64_t first, std::uint64_t n);

  // Undoes the open transaction's ops, last first, each from the op and the undo log: the
  // state afterwards reads as it did at the last commit, in time proportional to the ops.
  void undo_pending();

  void ensure_committed() {
    if (!ops.empty()) commit(std::nullopt, 0);
  }

  // Causal order, ties broken by hash: the same for every replica holding the same changes.
  std::vector<std::uint32_t> canonical_order() const;

  // Changes reachable from `since` (by hash; unknown hashes ignored).
  std::vector<char> ancestors(std::span<const ChangeHash> since) const;

  ChangeInfo info(std::uint32_t c) const;

  Bytes encode(std::vector<std::uint32_t> order) const;

  // ---- applying changes from outside ----
  // Whether change `target` is one of `from` or their ancestors. Application order is causal,
  // so the walk never needs to go below `target`.
  bool reaches(std::span<const std::uint32_t> from, std::uint32_t target) const;

  // Checks a change against this document and applies it. `h.actor`, the ids of `change_ops`
  // and the preds are in this document's actor indexes; string payloads index `src`; `deps`
  // are the change indexes of its dependencies; `hash` as for record_change. On error the
  // document needs a rollback.
  Result<void> apply_change(const ChangeHeader& h, std::span<Op> change_ops,
                            std::span<const std::uint64_t> change_preds, StringTable src,
                            std::span<const std::uint32_t> deps, const ChangeHash* hash);

  // A decoded change, translated into this document's actor and key indexes.
  struct SetMaps {
    std::vector<std::uint32_t> actor, key;
  };
  std::vector<Op, HugeAlloc<Op>> tr_ops;
  std::vector<std::uint64_t> tr_preds;

  Result<void> map_tables(const std::vector<std::string>& set_actors,
                          const std::vector<std::string>& set_keys, SetMaps& m);
  static std::uint64_t translate_id(const SetMaps& m, std::uint64_t id) {
    return id == 0 ? 0 : make_id(id_counter(id), m.actor[id_actor(id)]);
  }

  // An op's ids and key, from the set's tables into the document's (preds are left alone).
  void translate_op(const std::vector<std::string>& set_keys, SetMaps& m, Op& op);

  void translate(const std::vector<std::string>& set_keys, SetMaps& m, std::span<const Op> in,
                 std::span<const std::uint64_t> in_preds);

  // The same, in place (the ops' preds index `op_preds`, which is translated too).
  void translate_in_place(const std::vector<std::string>& set_keys, SetMaps& m,
                          std::span<Op> change_ops, std::span<std::uint64_t> op_preds);

  // Resolves the change's deps into `resolved`; false when one is missing.
  bool deps_present(const DecodedSet& s, const DecodedChange& c,
                    std::vector<std::uint32_t>& resolved) const;

  Result<void> apply_decoded(const DecodedSet& s, const DecodedChange& c, SetMaps& m,
                             const std::vector<std::uint32_t>& resolved);

  bool queued(const ChangeHash& h) const;

  // Puts the history back to its first `n_changes` changes (and the given heads, queue and
  // counters) and rebuilds the state: the undo of a failed apply.
  struct Checkpoint {
    std::size_t changes, arena, deps, clock_pool, clock_begin, metas, exts, messages, strings;
    std::vector<std::uint32_t> heads;
    std::vector<Queued> queue;
    std::uint64_t max_op;
  };
  Checkpoint checkpoint() const;
  void restore(const Checkpoint& m);

  // Applies a decoded set; all or nothing.
  Result<ApplyStats> apply_set(std::shared_ptr<const DecodedSet> set);

  // Loads a whole change set into this empty document, change by change as it is read (no
  // decoded copy of the set). Every dependency must be in the set, before its dependents.
  // On error the document is left half-built: the caller drops it.
  // A big set has its changes hashed on a second thread while this one decodes and applies
  // them (when there is a second core); `hash_thread` can also ask for it always or never.
  enum class HashThread { WhenItPays, Always, Never };
  Result<void> load_whole(std::span<const std::uint8_t> bytes, const LoadLimits& load_limits,
                          HashThread hash_thread = HashThread::WhenItPays);

  // ---- reading ----
  const std::vector<Entry>* map_reg(const Object& o, std::string_view key) const;

  Json scalar_json(const Scalar& s) const;

  // Appends the visible characters of `o` to `out`. With `vis`, also sets vis[p] to the
  // number of visible elements before element p (elements in document order, tombstones
  // included) and vis[total] to the number of visible ones.
  static void append_text(std::string& out, const Object& o, std::uint32_t* vis = nullptr);

  std::string text_of(const Object& o) const;

  // Whether two ops carry equal scalars (as Scalar's == would say).
  bool same_scalar(const Op& a, const Op& b) const;

  Json object_json(std::uint32_t oi, int depth) const;

  // The marks of a text; with `text`, its characters are appended there in the same pass.
  std::vector<MarkSpan> marks_of(const Object& o, std::string* text = nullptr) const;
};

}  // namespace pelm::crdt
