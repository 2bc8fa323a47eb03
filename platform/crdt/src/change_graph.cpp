// The change graph: change records, dependencies and clocks, the index by hash, causal order,
// the history readers and the encoding of changes for save.

#include <algorithm>
#include <queue>
#include <unordered_set>

#include "impl.hpp"

namespace pelm::crdt {

namespace {

// Uses the first word of the hash's bytes as the bucket value; change hashes are digests, so those
// bytes are already well spread.
struct HashOfHash {
  std::size_t operator()(const ChangeHash& h) const {
    std::size_t v;
    std::memcpy(&v, h.bytes.data(), sizeof v);
    return v;
  }
};

}  // namespace

// Open-addressing lookup with linear probing. A slot holds a change index plus one, so 0 means
// empty. The search stops at the first empty slot. That slot always exists because reserve_index
// keeps the table at most half full. For example, with 64 slots the mask is 63 and probing wraps
// from 63 back to 0.
std::optional<std::uint32_t> Document::Impl::find_change(const ChangeHash& h) const {
  // Indexes any changes appended since the last lookup, so the table covers every change before it
  // is probed.
  index_changes();
  if (change_slots.empty()) return std::nullopt;
  // The slot count is a power of two, so masking with size-1 is the same as taking it modulo the
  // size.
  const std::size_t mask = change_slots.size() - 1;
  for (std::size_t i = hash_slot(h) & mask;; i = (i + 1) & mask) {
    std::uint32_t s = change_slots[i];
    if (s == 0) return std::nullopt;
    if (hashes[s - 1] == h) return s - 1;
  }
}

// Keeps at least twice (n+1) slots in powers of two from 64 upward. For example, n=40 needs 82
// slots, so the table gets 128. A resize rebuilds the table from the changes already indexed.
void Document::Impl::reserve_index(std::size_t n) const {
  if ((n + 1) * 2 <= change_slots.size()) return;
  std::size_t size = 64;
  while (size < (n + 1) * 2) size *= 2;
  change_slots.assign(size);
  // Only changes 0..indexed-1 are re-placed here; index_changes places the rest after this
  // returns.
  for (std::uint32_t i = 0; i < indexed; ++i) place_change(i);
}

// Called lazily from find_change; it reads hashes[i] for every change, so each recorded change
// needs its hash pushed before the next lookup.
void Document::Impl::index_changes() const {
  if (indexed == changes.size()) return;
  reserve_index(changes.size());
  for (; indexed < changes.size(); ++indexed) place_change(indexed);
}

// Probes from the hash's home slot to the first empty one and stores idx+1. A repeated hash gets a
// second slot, and find_change returns whichever is met first.
void Document::Impl::place_change(std::uint32_t idx) const {
  const std::size_t mask = change_slots.size() - 1;
  const ChangeHash& h = hashes[idx];
  std::size_t i = hash_slot(h) & mask;
  while (change_slots[i] != 0) i = (i + 1) & mask;
  change_slots[i] = idx + 1;
}

// Empties the table and resets the count, so the next find_change rebuilds the index from change
// 0.
void Document::Impl::reindex_changes() {
  change_slots.clear_all();
  indexed = 0;
}

// Clears both outputs first, then decodes the change's packed ops from its arena offset; op ids
// come from its actor and start counter.
void Document::Impl::unpack_change(std::uint32_t c, std::vector<Op>& out,
                                   std::vector<std::uint64_t>& out_preds) const {
  out.clear();
  out_preds.clear();
  const ChangeRec& rec = changes[c];
  unpack_ops(op_arena.data() + rec.op_pos, rec.actor(), rec.start_op(), out, out_preds);
}

// Returns the change's dependencies in one of three encodings. kNoDeps gives an empty span.
// kPrevDep gives the single change c-1, held in the caller's tmp, so the span is only valid while
// tmp is alive and unchanged. Otherwise d is an offset into dep_pool, which holds a count followed
// by the indices. For example, pool[10]=2, pool[11]=3, pool[12]=7 means deps {3,7}.
std::span<const std::uint32_t> Document::Impl::deps_of(std::uint32_t c, std::uint32_t& tmp) const {
  const std::uint32_t d = ext_of(c).deps;
  if (d == kNoDeps) return {};
  if (d == kPrevDep) {
    tmp = c - 1;
    return {&tmp, 1};
  }
  return {dep_pool.data() + d + 1, dep_pool[d]};
}

std::uint32_t Document::Impl::store_deps(std::uint32_t c, std::span<const std::uint32_t> deps) {
  if (deps.empty()) return kNoDeps;
  // A lone dependency on the change just before c needs no pool entry, which is the common case of
  // linear history.
  if (deps.size() == 1 && deps[0] + 1 == c) return kPrevDep;
  auto at = static_cast<std::uint32_t>(dep_pool.size());
  dep_pool.push_back(static_cast<std::uint32_t>(deps.size()));
  dep_pool.insert(dep_pool.end(), deps.begin(), deps.end());
  return at;
}

// Raises `out` to include c's causal past and c's own ops. `out` is kept sorted by the low 16 bits
// of each entry (the actor). The max over whole words keeps the larger counter for one actor, so
// the counter sits above bit 16.
void Document::Impl::merge_clock(std::uint32_t c, std::vector<std::uint64_t>& out) const {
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
  const std::uint32_t k = ext_of(c).clock;
  // kPrefixClock is not a stored clock: the past is rebuilt as each actor's largest counter among
  // changes before c.
  if (k == kPrefixClock) {
    // Every change before it is in its past.
    for (std::uint32_t a = 0; a < actor_state.size(); ++a)
      if (const auto m = actor_state[a].max_counter_before(c)) raise(clock_entry(a, m));
  } else {
    for (auto e : stored_clock(k)) raise(e);
  }
  // The author's entry rises to its last op. For example, start_op 10 with 3 ops gives counter 12.
  // A change with no ops adds nothing.
  if (n) raise(clock_entry(rec.actor(), rec.start_op() + n - 1));
}

// The result is the clock of the union of all the dependencies, each including itself.
void Document::Impl::merge_clocks(std::span<const std::uint32_t> deps,
                                  std::vector<std::uint64_t>& out) const {
  out.clear();
  for (auto d : deps) merge_clock(d, out);
}

// Interns a dependency clock and returns its index; 0 means an empty clock. A change with ops
// first drops its author's entry. Before appending, it reuses the first dependency's stored clock
// or the most recent stored clock if either is equal.
std::uint32_t Document::Impl::store_clock(std::vector<std::uint64_t>& clock, std::uint32_t actor,
                                          std::uint32_t n_ops,
                                          std::span<const std::uint32_t> deps) {
  if (n_ops) {
    std::erase_if(clock, [&](std::uint64_t e) { return (e & 0xffff) == actor; });
  }
  if (clock.empty()) return 0;
  if (!deps.empty()) {
    auto k = ext_of(deps[0]).clock;
    if (k != kPrefixClock) {
      auto prev = stored_clock(k);
      if (std::equal(prev.begin(), prev.end(), clock.begin(), clock.end())) return k;
    }
  }
  // clock_begin holds the boundaries of stored clocks, so size-2 is the index of the last one. For
  // example, {0,0,3} gives last=1, and a new clock becomes index 2.
  auto last = static_cast<std::uint32_t>(clock_begin.size() - 2);
  auto prev = stored_clock(last);
  if (std::equal(prev.begin(), prev.end(), clock.begin(), clock.end())) return last;
  clock_pool.insert(clock_pool.end(), clock.begin(), clock.end());
  clock_begin.push_back(static_cast<std::uint32_t>(clock_pool.size()));
  return last + 1;
}

// Returns hashes in stored order, not sorted; info sorts them.
std::vector<ChangeHash> Document::Impl::dep_hashes(std::uint32_t c) const {
  std::uint32_t tmp;
  std::vector<ChangeHash> out;
  for (auto d : deps_of(c, tmp)) out.push_back(hashes[d]);
  return out;
}

// Appends change number changes.size() and returns that index. The start counter is kept in 48
// bits (32 low, 16 high), and seq is masked to kMaxSeq.
std::uint32_t Document::Impl::record_change(const ChangeHeader& h, const OpSpan& change_ops,
                                            const PredSpan& change_preds,
                                            std::span<const std::uint32_t> deps,
                                            const ChangeHash* hash,
                                            std::vector<std::uint64_t>* merged_clock) {
  auto idx = static_cast<std::uint32_t>(changes.size());
  ChangeRec rec;
  rec.start_lo = static_cast<std::uint32_t>(h.start_op);
  rec.start_hi = static_cast<std::uint16_t>(h.start_op >> 32);
  rec.actor_ = static_cast<std::uint16_t>(h.actor);
  rec.seq = static_cast<std::uint32_t>(h.seq) & kMaxSeq;
  rec.runs_hashed = h.hash_version == kHashRuns;
  rec.op_pos = static_cast<std::uint32_t>(op_arena.size());
  pack_ops(op_arena, h.start_op, change_ops, change_preds);
  ChangeExt ext;
  // Checked here as well as in store_deps, so the dependency encoding is chosen before the clock
  // is stored.
  ext.deps = deps.size() == 1 && deps[0] + 1 == idx ? kPrevDep : store_deps(idx, deps);
  const std::uint64_t n_ops = op_counters(change_ops);
  // Without a merged clock the change takes kPrefixClock, meaning every earlier change is in its
  // past.
  ext.clock = merged_clock
                  ? store_clock(*merged_clock, h.actor, static_cast<std::uint32_t>(n_ops), deps)
                  : kPrefixClock;
  if (h.time_ms != 0 || h.message) {
    ext.meta = static_cast<std::uint32_t>(metas.size());
    Meta m{h.time_ms, -1};
    if (h.message) {
      m.message = static_cast<std::int32_t>(messages.size());
      messages.emplace_back(*h.message);
    }
    metas.push_back(m);
  }
  // An ext record is only stored when something differs from the defaults (previous-change
  // dependency, prefix clock, no metadata). A change in a plain linear history therefore costs
  // only its ChangeRec.
  if (ext.deps != kPrevDep || ext.clock != kPrefixClock || ext.meta != kNoMeta) {
    rec.ext = static_cast<std::uint32_t>(exts.size());
    exts.push_back(ext);
  }
  changes.push_back(rec);
  if (hash) hashes.push_back(*hash);
  note_actor_change(idx, h.actor, h.start_op, n_ops);
  return idx;
}

// Updates the author's per-actor state. A change with no ops records the actor's current maximum
// counter again, so its past stays the same.
void Document::Impl::note_actor_change(std::uint32_t idx, std::uint32_t actor,
                                       std::uint64_t start_op, std::size_t n_ops) {
  auto& st = actor_state[actor];
  ++st.count;
  st.last = idx;
  st.add(idx, n_ops ? start_op + n_ops - 1 : st.max_counter());
}

// Equal sizes plus every dependency found among the heads means the dependencies name exactly the
// current heads, as long as they hold no repeats.
bool Document::Impl::covers_heads(std::span<const std::uint32_t> deps) const {
  if (deps.size() != heads.size()) return false;
  for (auto d : deps)
    if (std::find(heads.begin(), heads.end(), d) == heads.end()) return false;
  return true;
}

// Returns a topological order of all changes, with ties among ready changes broken by the smallest
// hash. The result therefore depends only on the graph and the hashes, not on arrival order.
std::vector<std::uint32_t> Document::Impl::canonical_order() const {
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
  // Child lists in compact form. Counts go into child_begin[d+1], and the prefix sum below turns
  // them into start offsets. For example, counts {0,2,1} become {0,2,3}.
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
  // The comparison is reversed so the priority queue pops the smallest hash first.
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

// Marks every change in `since` and all of its ancestors. Hashes not found are ignored, so an
// empty or unknown `since` marks nothing.
std::vector<char> Document::Impl::ancestors(std::span<const ChangeHash> since) const {
  std::vector<char> seen(changes.size(), 0);
  std::vector<std::uint32_t> stack;
  std::uint32_t tmp;
  for (const auto& h : since) {
    if (auto i = find_change(h)) stack.push_back(*i);
  }
  while (!stack.empty()) {
    auto i = stack.back();
    stack.pop_back();
    // Shared ancestors are reached along many paths; the mark stops each one from being expanded
    // twice.
    if (seen[i]) continue;
    seen[i] = 1;
    for (auto d : deps_of(i, tmp)) stack.push_back(d);
  }
  return seen;
}

ChangeInfo Document::Impl::info(std::uint32_t c) const {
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

// Encodes the given changes in the given order. Each dependency is written either as its position
// in that order or, when it lies outside the order, by its hash.
Bytes Document::Impl::encode(std::vector<std::uint32_t> order) const {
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
  // Gives a dependency's index within `order`, or -1 for a change outside the set. For example,
  // with order {5,6,7}, dep 6 gives 1 and dep 4 gives -1. The d >= first test keeps d - first from
  // wrapping.
  auto position_of = [&](std::uint32_t d) -> std::int64_t {
    if (!run) return position[d];
    return d >= first && d - first < order.size() ? std::int64_t{d - first} : -1;
  };
  EncodeSource src{&actors, &keys, string_table(), order.size(), {}, {}};
  src.get = [&](std::size_t k, EncodeChange& out) {
    const std::uint32_t c = order[k];
    const ChangeRec& rec = changes[c];
    out.header.actor = rec.actor();
    out.header.seq = rec.seq;
    out.header.start_op = rec.start_op();
    // `out` is reused for every change, so values left by the previous one are reset here.
    out.header.time_ms = 0;
    out.header.message.reset();
    out.header.hash_version = rec.hash_version();
    if (const auto meta = ext_of(c).meta; meta != kNoMeta) {
      out.header.time_ms = metas[meta].time_ms;
      if (metas[meta].message >= 0)
        out.header.message = messages[static_cast<std::size_t>(metas[meta].message)];
    }
    out.packed = op_arena.data() + rec.op_pos;
    out.deps.clear();
    std::uint32_t tmp;
    for (auto d : deps_of(c, tmp)) out.deps.push_back({position_of(d), hashes[d]});
    // Deps in hash order so the encoding does not depend on arrival order.
    std::sort(out.deps.begin(), out.deps.end(),
              [](const auto& x, const auto& y) { return x.hash < y.hash; });
  };
  // Marks the author and the actors and keys named in the packed ops. The returned op count is
  // added up by encode_set to size its columns.
  src.names = [&](std::size_t k, std::vector<char>& actor_seen, std::vector<char>& key_seen) {
    const ChangeRec& rec = changes[order[k]];
    actor_seen[rec.actor()] = 1;
    return scan_packed_names(op_arena.data() + rec.op_pos, actor_seen, key_seen);
  };
  return encode_set(src);
}

// Depth-first search backward through dependencies. Nodes with indices below target are pruned,
// which relies on each dependency having a lower index than its dependent.
bool Document::Impl::reaches(std::span<const std::uint32_t> from, std::uint32_t target) const {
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

// ---- history ----

std::vector<ChangeHash> Document::heads() const {
  // Sorted by hash, so the result does not depend on the order the heads were recorded in.
  std::vector<ChangeHash> out;
  for (auto i : impl_->heads) out.push_back(impl_->hashes[i]);
  std::sort(out.begin(), out.end());
  return out;
}

// An empty `since` marks no ancestors, so every change is listed, in canonical order.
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

// Keeps the canonical order. When history is linear and `since` covers a prefix, the remaining
// indices are consecutive and encode takes its run path.
Bytes Document::encode_changes(std::span<const ChangeHash> since) const {
  auto seen = impl_->ancestors(since);
  std::vector<std::uint32_t> order;
  for (auto i : impl_->canonical_order())
    if (!seen[i]) order.push_back(i);
  return impl_->encode(std::move(order));
}

// Lists hashes that are neither applied nor queued. These are the dependencies of queued changes
// plus any unknown hash among the given heads, sorted with duplicates removed.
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

// Counts the decoded changes still held in the queue.
std::size_t Document::queued_changes() const { return impl_->queue.size(); }

}  // namespace pelm::crdt
