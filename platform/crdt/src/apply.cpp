// Op application and its undo, changes from outside (incremental loads, merges) and whole loads.

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "impl.hpp"
#include "pelm/base/text.hpp"

namespace pelm::crdt {

void Document::Impl::reset_state() {
  objects.clear();
  objects.emplace_back();
  obj_index.clear();
}

std::optional<std::uint32_t> Document::Impl::create_object(std::uint64_t id, ObjType type,
                                                           std::uint64_t parent,
                                                           std::uint32_t parent_key) {
  auto idx = static_cast<std::uint32_t>(objects.size());
  if (!obj_index.insert(id, idx)) return std::nullopt;
  objects.emplace_back();
  Object& o = objects.back();
  o.id = id;
  o.parent = parent;
  o.parent_key = parent_key;
  o.type = type;
  if (type != ObjType::Map) {
    Seq& s = o.seq.emplace();
    s.chunks.emplace_back();
    s.order.push_back(0);
    s.order_pos.push_back(0);
  }
  return idx;
}

void Document::Impl::insert_entry(std::vector<Entry>& reg, const Entry& e) const {
  auto it =
      std::find_if(reg.begin(), reg.end(), [&](const Entry& x) { return greater(x.id, e.id); });
  reg.insert(it, e);
}

namespace {
// Whether `op` names `id` among its preds.
bool names_pred(const Op& op, const PredSpan& preds, std::uint64_t id) {
  for (std::uint32_t k = 0; k < op.pred_count; ++k)
    if (preds[op.pred_begin + k] == id) return true;
  return false;
}
}  // namespace

void Document::Impl::remove_preds(std::vector<Entry>& reg, const Op& op, const PredSpan& preds) {
  if (op.pred_count == 0) return;
  std::erase_if(reg, [&](const Entry& e) { return names_pred(op, preds, e.id); });
}

void Document::Impl::increment_preds(std::vector<Entry>& reg, const Op& op,
                                     const PredSpan& preds) {
  for (Entry& e : reg)
    if (e.tag == Tag::Counter && names_pred(op, preds, e.id))
      e.inc = static_cast<std::int64_t>(static_cast<std::uint64_t>(e.inc) + op.payload);
}

void Document::Impl::update_register(std::vector<Entry>& reg, const Op& op, const Entry& value,
                                     const PredSpan& preds) const {
  switch (op.action) {
    case Action::Del:
      remove_preds(reg, op, preds);
      break;
    case Action::Inc:
      increment_preds(reg, op, preds);
      break;
    default:
      remove_preds(reg, op, preds);
      insert_entry(reg, value);
  }
}

Result<void> Document::Impl::apply_op(const Op& op, const PredSpan& preds) {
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
  if (op.action == Action::MakeMap || op.action == Action::MakeList ||
      op.action == Action::MakeText) {
    if (op.tag != Tag::Null)
      return fail(obj_index.find(op.id) ? "object created twice" : "bad object op");
    auto created = create_object(op.id, static_cast<ObjType>(op.action), op.obj, op.key);
    if (!created) return fail("object created twice");
    value.tag = Tag::Object;
    value.payload = *created;
  } else if (op.action == Action::Inc && op.tag != Tag::Int) {
    return fail("bad increment");
  }
  Object& o = objects[oi];
  if (o.type == ObjType::Map) {
    if (op.insert || op.key == kNoKey || op.action == Action::Mark || op.ref != 0 || op.flags)
      return fail("bad map op");
    if (op.tag == Tag::Character) return fail("character in a map");
    auto& reg = o.map[op.key];
    if (log_undo) undo_log.push(reg, 0);
    update_register(reg, op, value, preds);
    if (reg.empty()) o.map.erase(op.key);
    return {};
  }
  Seq& s = *o.seq;
  if (op.action == Action::Mark) {
    if (o.type != ObjType::Text || op.insert || op.key == kNoKey || op.tag == Tag::Counter)
      return fail("bad mark op");
    if ((op.ref && !locate(s, op.ref)) || (op.ref2 && !locate(s, op.ref2)))
      return fail("mark anchored to an unknown character");
    s.marks.push_back(static_cast<std::uint32_t>(mark_ops.size()));
    mark_ops.push_back(op);
    return {};
  }
  if (op.key != kNoKey || op.flags) return fail("bad sequence op");
  if (op.insert) {
    if (op.action == Action::Del || op.action == Action::Inc || op.pred_count)
      return fail("bad insert op");
    if ((o.type == ObjType::Text) != inserts_text(op))
      return fail(o.type == ObjType::Text ? "text holds characters only"
                                          : "a list holds no bare characters");
    // Op ids are unique: counters follow every dependency and the actor's previous change.
    std::optional<Spot> ref;
    if (op.ref != 0) {
      ref = locate(s, op.ref);
      if (!ref) return fail("insert after an unknown element");
    }
    Elem e{op.id, 0, 1, 0, 1};
    if (op.tag == Tag::Run) {
      // The first character goes in its place among concurrent inserts; the others right after
      // it, each with a greater id than anything after it: the run stays one.
      PELM_ASSIGN(e, text_run(s, op.id, string_at(op.payload), op_length(op)));
      hold_run(op.payload, oi, e);
    } else if (o.type == ObjType::Text) {
      PELM_ASSIGN(e, text_char(s, op.id, op.payload));
    } else {
      e.value = static_cast<std::uint32_t>(s.registers.size());
      s.registers.push_back({value});
    }
    integrate(s, ref ? &*ref : nullptr, e);
    return {};
  }
  auto at = locate(s, op.ref);
  if (!at) return fail("op on an unknown element");
  if (o.type == ObjType::Text) {
    if (op.action != Action::Del) return fail("text characters cannot be overwritten");
    set_visible(s, *at, 1, false);
    return {};
  }
  const std::uint32_t visible = elem_at(s, *at).visible;
  auto& reg = s.registers[register_at(s, *at)];
  if (log_undo) undo_log.push(reg, visible);
  update_register(reg, op, value, preds);
  if (reg.empty() == (visible != 0)) set_visible(s, *at, 1, !reg.empty());
  return {};
}

Result<std::size_t> Document::Impl::apply_text_run(std::span<const Op> run) {
  const Op& first = run.front();
  std::size_t n = 1;
  while (n < run.size() && continues_text_run(run, n)) ++n;
  if (n == 1) return 0;
  const std::uint32_t* oi = obj_index.find(first.obj);
  if (!oi) return 0;  // cannot happen: the first one applied
  // The first one was placed last; each of the others goes right after the one before it
  // with a greater id than anything after that, so the run stays together.
  Seq& s = *objects[*oi].seq;
  for (std::size_t i = 1; i < n; ++i) {
    const Op& op = run[i];
    Elem e;
    if (op.tag == Tag::Run) {
      PELM_ASSIGN(e, text_run(s, op.id, string_at(op.payload), op_length(op)));
      hold_run(op.payload, *oi, e);
    } else {
      PELM_ASSIGN(e, text_char(s, op.id, op.payload));
    }
    place_after_last(s, e);
  }
  return n - 1;
}

void Document::Impl::rebuild() {
  own_held_runs();
  reset_state();
  mark_ops.clear();
  std::vector<Op> change_ops;
  std::vector<std::uint64_t> change_preds;
  for (std::size_t c = 0; c < changes.size(); ++c) {
    unpack_change(static_cast<std::uint32_t>(c), change_ops, change_preds);
    for (const Op& op : change_ops) {
      auto r = apply_op(op, change_preds);
      (void)r;  // these ops applied before, in this order
    }
  }
  for (const Op& op : ops) {
    auto r = apply_op(op, preds);
    (void)r;
  }
}

void Document::Impl::undo_pending() {
  for (std::size_t i = ops.size(); i-- > 0;) {
    const Op& op = ops[i];
    std::uint32_t oi = 0;
    if (op.obj != 0) {
      const std::uint32_t* p = obj_index.find(op.obj);
      if (!p) continue;  // not applied
      oi = *p;
    }
    Object& o = objects[oi];
    if (o.type == ObjType::Map) {
      if (undo_log.last_empty()) {
        undo_log.pop_back();
        o.map.erase(op.key);
      } else {
        undo_log.pop_into(o.map[op.key]);
      }
    } else {
      Seq& s = *o.seq;
      if (op.action == Action::Mark) {
        s.marks.pop_back();
        mark_ops.pop_back();
      } else if (op.insert) {
        remove_run(s, op.id, op_length(op));
        if (o.type == ObjType::List) s.registers.pop_back();
      } else if (o.type == ObjType::Text && op.action == Action::Del) {
        // The deletes of one splice, ops of consecutive characters, come back together, run by
        // run: one at a time, each would split the run at its character (a walk through its
        // bytes) and join it again.
        std::size_t first = i;
        while (first > 0 && ops[first - 1].action == Action::Del && !ops[first - 1].insert &&
               ops[first - 1].obj == op.obj &&
               ops[first - 1].ref + (std::uint64_t{1} << 16) == ops[first].ref)
          --first;
        std::uint64_t id = ops[first].ref;
        for (std::size_t left = i - first + 1; left > 0;) {
          auto at = locate(s, id);
          if (!at) {
            id += std::uint64_t{1} << 16;
            --left;
            continue;
          }
          const std::size_t take = std::min<std::size_t>(left, elem_at(s, *at).len - at->k);
          set_visible(s, *at, take, true);  // a local delete removes visible characters
          id += std::uint64_t{take} << 16;
          left -= take;
        }
        i = first;
      } else if (auto at = locate(s, op.ref)) {
        std::uint32_t was = 1;  // a local text delete removes a visible character
        if (o.type == ObjType::List) was = undo_log.pop_into(s.registers[register_at(s, *at)]);
        set_visible(s, *at, 1, was != 0);
      }
      s.last_id = 0;
      s.cur_pos = s.cur_prefix = 0;
    }
    if (op.action == Action::MakeMap || op.action == Action::MakeList ||
        op.action == Action::MakeText) {
      objects.pop_back();
      obj_index.erase(op.id);
    }
  }
  last_obj_id = 0;
}

Result<void> Document::Impl::apply_change(const ChangeHeader& h, std::span<Op> change_ops,
                                          std::span<const std::uint64_t> change_preds,
                                          StringTable src, std::span<const std::uint32_t> deps,
                                          const ChangeHash* hash) {
  const std::uint32_t actor = h.actor;
  auto& mine = actor_state[actor];
  if (h.seq > kMaxSeq) return fail("too many changes by one actor");
  if (h.seq != std::uint64_t{mine.count} + 1)
    return fail(h.seq <= mine.count ? "a different change with the same actor and sequence number"
                                    : "a change whose earlier changes by its actor are missing");
  for (std::size_t k = 1; k < deps.size(); ++k)
    if (std::find(deps.begin(), deps.begin() + static_cast<std::ptrdiff_t>(k), deps[k]) !=
        deps.begin() + static_cast<std::ptrdiff_t>(k))
      return fail("a change lists a dependency twice");
  // The actor's previous change must be in this change's past: an actor's changes form one
  // chain, which keeps them in seq order in every causal order (and so in save()).
  // A change on every head (a linear history, a replica that was up to date) has every
  // applied change in its past: no clock to merge, no walk through the graph.
  // Mostly one dependency, the only head (a linear history).
  const bool on_heads = deps.size() == 1 && heads.size() == 1 ? deps[0] == heads[0]
                                                              : covers_heads(deps);
  if (!on_heads && mine.count && !reaches(deps, mine.last))
    return fail("a change that does not follow its actor's previous change");
  std::uint64_t deps_max = max_op;
  if (!on_heads) {
    merge_clocks(deps, clock_scratch);
    deps_max = clock_max(clock_scratch);
  }
  const std::uint64_t n = op_counters(change_ops);
  if (n && h.start_op <= deps_max)
    return fail("a change whose op counters do not follow its dependencies");
  // Every id an op names must be in the change's causal past (or earlier in the change):
  // then the result of applying it does not depend on the order changes arrive in.
  auto causal = [&](std::uint64_t id, std::uint64_t opctr) __attribute__((always_inline)) {
    if (id == 0) return true;
    std::uint64_t k = id_counter(id);
    if (id_actor(id) == actor && k >= h.start_op && k < opctr) return true;
    return k <= (on_heads ? actor_state[id_actor(id)].max_counter()
                          : clock_of(clock_scratch, id_actor(id)));
  };
  for (std::size_t i = 0; i < change_ops.size(); ++i) {
    Op& op = change_ops[i];
    const std::uint64_t opctr = id_counter(op.id);
    bool ok = causal(op.obj, opctr) && causal(op.ref, opctr) &&
              (op.tag == Tag::Run || causal(op.ref2, opctr));
    for (std::uint32_t k = 0; ok && k < op.pred_count; ++k)
      ok = causal(change_preds[op.pred_begin + k], opctr);
    if (!ok) return fail("an op names an op its change has not seen");
    if (op.tag == Tag::Str || op.tag == Tag::Bytes) {
      strings.emplace_back(src[op.payload]);
      op.payload = strings.size() - 1;
    } else if (op.tag == Tag::Run) {
      op.payload = stage_run(src[op.payload]);
    }
    PELM_TRY(apply_op(op, change_preds));
    if (inserts_text(op) && i + 1 < change_ops.size()) {
      // The ops that continue it name only it and their own change's ops before them: they
      // need no causal check of their own.
      for (std::size_t k = i + 1; k < change_ops.size() && continues_text_run(change_ops, k); ++k) {
        if (change_ops[k].tag == Tag::Run)
          change_ops[k].payload = stage_run(src[change_ops[k].payload]);
      }
      PELM_ASSIGN(auto continued, apply_text_run(change_ops.subspan(i)));
      i += continued;
    }
  }
  if (op_arena.size() > std::numeric_limits<std::uint32_t>::max() - 64 * (n + 1))
    return fail("document too large");
  auto idx = record_change(h, change_ops, change_preds, deps, hash,
                           on_heads ? nullptr : &clock_scratch);
  for (auto d : deps) std::erase(heads, d);
  heads.push_back(idx);
  max_op = std::max(max_op, std::max(deps_max, n ? h.start_op + n - 1 : 0));
  committed_max_op = max_op;
  committed_strings = strings.size();
  return {};
}

Result<void> Document::Impl::map_tables(const std::vector<std::string>& set_actors,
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

void Document::Impl::translate_op(const std::vector<std::string>& set_keys, SetMaps& m, Op& op) {
  op.id = translate_id(m, op.id);
  op.obj = translate_id(m, op.obj);
  op.ref = translate_id(m, op.ref);
  if (op.tag != Tag::Run) op.ref2 = translate_id(m, op.ref2);
  if (op.key != kNoKey) {
    if (m.key[op.key] == kNoKey) m.key[op.key] = intern_key(set_keys[op.key]);
    op.key = m.key[op.key];
  }
}

void Document::Impl::translate(const std::vector<std::string>& set_keys, SetMaps& m,
                               std::span<const Op> in, std::span<const std::uint64_t> in_preds) {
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

void Document::Impl::translate_in_place(const std::vector<std::string>& set_keys, SetMaps& m,
                                        std::span<Op> change_ops,
                                        std::span<std::uint64_t> op_preds) {
  for (Op& op : change_ops) translate_op(set_keys, m, op);
  for (auto& p : op_preds) p = translate_id(m, p);
}

bool Document::Impl::deps_present(const DecodedSet& s, const DecodedChange& c,
                                  std::vector<std::uint32_t>& resolved) const {
  resolved.clear();
  for (std::uint32_t k = 0; k < c.dep_count; ++k) {
    auto d = find_change(s.deps[c.dep_begin + k]);
    if (!d) return false;
    resolved.push_back(*d);
  }
  return true;
}

Result<void> Document::Impl::apply_decoded(const DecodedSet& s, const DecodedChange& c, SetMaps& m,
                                           const std::vector<std::uint32_t>& resolved) {
  PELM_TRY(map_tables(s.actors, s.keys, m));
  translate(s.keys, m, std::span<const Op>(s.ops.data() + c.op_begin, c.op_count), s.preds);
  ChangeHeader h;
  h.actor = m.actor[c.actor];
  h.seq = c.seq;
  h.start_op = c.start_op;
  h.time_ms = c.time_ms;
  h.hash_version = c.hash_version;
  if (c.message >= 0) h.message = s.messages[static_cast<std::size_t>(c.message)];
  return apply_change(h, tr_ops, tr_preds, StringTable{s.strings.data(), nullptr}, resolved,
                      &c.hash);
}

bool Document::Impl::queued(const ChangeHash& h) const {
  return std::any_of(queue.begin(), queue.end(),
                     [&](const Queued& q) { return q.change().hash == h; });
}

Document::Impl::Checkpoint Document::Impl::checkpoint() const {
  return {changes.size(),     op_arena.size(), dep_pool.size(), clock_pool.size(),
          clock_begin.size(), metas.size(),    exts.size(),     messages.size(),
          strings.size(),     heads,           queue,           max_op};
}

void Document::Impl::restore(const Checkpoint& m) {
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
  truncate_strings(m.strings);
  heads = m.heads;
  queue = m.queue;
  max_op = committed_max_op = m.max_op;
  committed_strings = strings.size();
  for (auto& st : actor_state) st = ActorState{};
  for (std::uint32_t i = 0; i < changes.size(); ++i)
    note_actor_change(i, changes[i].actor(), changes[i].start_op(), op_count(i));
  rebuild();
}

Result<ApplyStats> Document::Impl::apply_set(std::shared_ptr<const DecodedSet> set) {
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
    stats.ops_applied += op_counters(std::span(q.set->ops.data() + c.op_begin, c.op_count));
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

namespace {

constexpr std::size_t kCacheLine = 64;

// Hashes the changes of a whole load in set order on a thread of its own, each chained to its
// dependencies' hashes as it goes, while the loading thread decodes, checks and applies them.
// It reads the set through a reader of its own over the same body (which nobody writes) and
// writes change k's hash to hashes[k] only: the store is sized for every change before the
// thread starts, so nothing there moves or grows while it runs. `done` publishes how many
// hashes are in; the thread is always joined before the hasher goes.
// The thread reads nothing that the loading thread writes while it runs, nor writes a cache
// line that thread reads: the hashes are reached through the block list (not through the
// store, which sits beside the change records in the document), and the counter the thread
// bumps per change has a line of its own (the hasher lives on the heap, aligned).
class alignas(kCacheLine) ChangeHasher {
 public:
  explicit ChangeHasher(HashStore& hashes) : hashes_(hashes.blocks()) {}
  ~ChangeHasher() { stop(); }
  ChangeHasher(const ChangeHasher&) = delete;
  ChangeHasher& operator=(const ChangeHasher&) = delete;

  // Starts on the set `first` has open (and has not read from yet). False when it cannot (no
  // thread to be had): the caller hashes the changes itself.
  bool start(const ChangeReader& first) {
    if (!reader_.open_like(first)) return false;
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  // Waits until the hashes of the first `n` changes are in.
  Result<void> wait_for(std::uint64_t n) {
    while (done_.load(std::memory_order_acquire) < n) {
      if (finished_.load(std::memory_order_acquire) && done_.load(std::memory_order_acquire) < n)
        return finish();
      std::this_thread::yield();
    }
    return {};
  }

  // Waits for the thread to end: every hash is in unless this fails.
  Result<void> finish() {
    join();
    if (error_) return std::unexpected(*error_);
    if (done_.load(std::memory_order_acquire) != reader_.change_count())
      return fail("changes left unhashed");
    return {};
  }

  // Ends the thread after the change it is hashing.
  void stop() {
    stop_.store(true, std::memory_order_relaxed);
    join();
  }

 private:
  void join() {
    if (thread_.joinable()) thread_.join();
  }

  void run() {
    // Named so that per-thread profiles tell it from the loading thread.
    pthread_setname_np(pthread_self(), "pelm-hash");
    try {
      auto r = hash_all();
      if (!r) error_ = std::move(r).error();
    } catch (const std::bad_alloc&) {
      error_ = Error("out of memory");
    }
    finished_.store(true, std::memory_order_release);
  }

  Result<void> hash_all() {
    ReadChange rc;
    ByteBuffer scratch;
    PrefixStates prefixes;
    std::vector<ChangeHash> deps;
    Names names{&reader_.actors(), &reader_.keys(), {}};
    for (std::uint64_t ci = 0; ci < reader_.change_count(); ++ci) {
      if (stop_.load(std::memory_order_relaxed)) return {};
      PELM_TRY(reader_.next(rc));
      deps.clear();
      std::size_t external = 0;
      for (auto back : rc.dep_back)
        deps.push_back(back == 0 ? rc.dep_hashes[external++] : slot(ci - back));
      names.strings = StringTable{nullptr, rc.strings.data()};
      slot(ci) = hash_change(names, rc.header, deps, rc.ops, rc.preds, scratch, &prefixes);
      done_.store(ci + 1, std::memory_order_release);
    }
    return {};
  }

  ChangeHash& slot(std::uint64_t k) {
    return hashes_[k / HashStore::kBlock][k % HashStore::kBlock];
  }

  ChangeHash* const* hashes_;
  ChangeReader reader_;
  std::thread thread_;
  alignas(kCacheLine) std::atomic<std::uint64_t> done_{0};
  std::atomic<bool> finished_{false};
  std::atomic<bool> stop_{false};
  std::optional<Error> error_;  // written by the thread before `finished_`
};

// Whether hashing on a second thread pays for a set of this size: starting a thread costs
// about as much as hashing a few hundred small changes.
constexpr std::uint64_t kHashThreadChanges = 512;
constexpr std::uint64_t kHashThreadOps = std::uint64_t{64} << 10;
bool hash_thread_pays(const ChangeReader& r) {
  if (r.change_count() < kHashThreadChanges && r.op_count() < kHashThreadOps) return false;
  static const unsigned cores = std::thread::hardware_concurrency();
  return cores > 1;
}

}  // namespace

Result<void> Document::Impl::load_whole(std::span<const std::uint8_t> bytes,
                                        const LoadLimits& load_limits, HashThread hash_thread) {
  ChangeReader reader;
  PELM_TRY(reader.open(bytes, load_limits.max_bytes, load_limits.max_ops));
  reader.limit_objects(load_limits);
  SetMaps m;
  PELM_TRY(map_tables(reader.actors(), reader.keys(), m));
  const Names set_names{&reader.actors(), &reader.keys(), {}};
  // Room for the whole history up front (the counts are bounded by the bytes read): growing
  // would copy it and touch fresh pages more than once. A typed character packs in ~5 bytes,
  // a change of one (typing a character per change) in ~8 with its op count.
  changes.reserve(reader.change_count());
  op_arena.reserve(std::max(reader.change_count() + 6 * reader.op_count(),
                            10 * reader.change_count() + 2 * reader.op_count()));
  // The changes are hashed here, or on a second thread into slots made for them all now.
  std::unique_ptr<ChangeHasher> hasher;
  if (hash_thread == HashThread::Always ||
      (hash_thread == HashThread::WhenItPays && hash_thread_pays(reader))) {
    // The slots are mapped, not touched, until hashes land in them; a set that only claims
    // more changes than it holds fails on its first missing one all the same.
    bool sized = true;
    try {
      hashes.resize_for_overwrite(reader.change_count());
    } catch (const std::bad_alloc&) {
      sized = false;
    }
    if (sized) hasher.reset(new (std::nothrow) ChangeHasher(hashes));
    if (!hasher || !hasher->start(reader)) {
      hasher.reset();
      hashes.release();
    }
  }
  if (!hasher) hashes.reserve(reader.change_count());
  // Every change either applies, taking the next index, or fails the load: the change at set
  // position k is change k of the document.
  std::vector<std::uint32_t> resolved;
  std::vector<ChangeHash> dep_hashes;
  PrefixStates prefixes;
  ReadChange rc;
  for (std::uint64_t ci = 0; ci < reader.change_count(); ++ci) {
    PELM_TRY(reader.next(rc));
    resolved.clear();
    dep_hashes.clear();
    std::size_t external = 0;
    for (auto back : rc.dep_back) {
      if (back == 0) {
        // Looked up among the changes before it, all of them hashed first.
        if (hasher) PELM_TRY(hasher->wait_for(ci));
        auto d = find_change(rc.dep_hashes[external++]);
        if (!d) return fail("the document depends on changes it does not contain");
        resolved.push_back(*d);
      } else {
        resolved.push_back(static_cast<std::uint32_t>(ci - back));
      }
      if (!hasher) dep_hashes.push_back(hashes[resolved.back()]);
    }
    // A change repeated in the set fails the sequence check below (a hash covers the
    // actor and seq), so the index never holds one hash twice.
    ChangeHash hash;
    if (!hasher) {
      Names n = set_names;
      n.strings = StringTable{nullptr, rc.strings.data()};
      hash = hash_change(n, rc.header, dep_hashes, rc.ops, rc.preds, scratch, &prefixes);
    }
    translate_in_place(reader.keys(), m, rc.ops, rc.preds);
    ChangeHeader h = rc.header;
    h.actor = m.actor[h.actor];
    PELM_TRY(apply_change(h, rc.ops, rc.preds, StringTable{nullptr, rc.strings.data()}, resolved,
                          hasher ? nullptr : &hash));
  }
  PELM_TRY(reader.finish());
  if (hasher) PELM_TRY(hasher->finish());
  return {};
}

// ---- persistence ----

Bytes Document::save() {
  impl_->ensure_committed();
  impl_->saved_changes = impl_->changes.size();
  return impl_->encode(impl_->canonical_order());
}

Result<Document> Document::load(std::span<const std::uint8_t> bytes) {
  return load(bytes, std::string());
}

Result<Document> Document::load(std::span<const std::uint8_t> bytes, std::string actor,
                                const LoadLimits& limits) {
  Document doc(std::move(actor));
  PELM_TRY_CTX(doc.impl_->load_whole(bytes, limits), "decode changes");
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

}  // namespace pelm::crdt
