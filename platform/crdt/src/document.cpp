// The document engine: interning, local edits and transactions, and the public Document calls
// that make them (see impl.hpp for the other parts).
#include "pelm/crdt/document.hpp"

#include <algorithm>
#include <cstring>
#include <random>
#include <unordered_set>

#include "impl.hpp"
#include "pelm/base/text.hpp"

namespace pelm::crdt {

namespace {

// Builds a 16-byte actor from four 32-bit draws of std::random_device, each copied raw into the
// next four bytes, so the result may hold any byte values, zero included; callers use it wherever
// an empty actor is given.
std::string random_actor() {
  std::random_device rd;
  std::string a(16, '\0');
  for (std::size_t i = 0; i < a.size(); i += 4) {
    std::uint32_t v = rd();
    std::memcpy(a.data() + i, &v, 4);
  }
  return a;
}

}  // namespace

Document::Impl::Impl(std::string actor) {
  // An empty actor string is replaced by a random one; self is then this document's index into the
  // actor table, not the string itself.
  self = intern_actor(actor.empty() ? random_actor() : std::move(actor));
  reset_state();
}

// Returns the existing index for an actor already seen, so interning the same string twice never
// adds a second entry; otherwise actors, actor_index and actor_state grow together and stay
// indexed alike.
std::uint32_t Document::Impl::intern_actor(const std::string& a) {
  auto it = actor_index.find(a);
  if (it != actor_index.end()) return it->second;
  auto idx = static_cast<std::uint32_t>(actors.size());
  actors.push_back(a);
  actor_index.emplace(a, idx);
  actor_state.emplace_back();
  // The new actor takes its place in byte order; those after it move up one.
  auto at = std::lower_bound(by_rank.begin(), by_rank.end(), idx,
                             [&](std::uint32_t x, std::uint32_t) { return actors[x] < a; });
  // by_rank lists actor indexes sorted by their byte strings and rank[x] is actor x's place in it;
  // e.g. with "b" (0) and "d" (1), interning "c" as 2 gives by_rank [0,2,1] and rank [0,2,1].
  at = by_rank.insert(at, idx);
  // Grows rank to cover the new index before the loop below writes it.
  rank.push_back(0);
  // Only entries from the insertion point on change place, so only their ranks are rewritten.
  for (auto i = static_cast<std::size_t>(at - by_rank.begin()); i < by_rank.size(); ++i)
    rank[by_rank[i]] = static_cast<std::uint32_t>(i);
  return idx;
}

std::uint32_t Document::Impl::intern_key(std::string_view k) {
  // key_index holds indexes and compares through keys, so the table is passed on every call; the
  // string is appended before add so keys[idx] exists when it is indexed.
  if (auto found = key_index.find(k, keys)) return *found;
  auto idx = static_cast<std::uint32_t>(keys.size());
  keys.emplace_back(k);
  key_index.add(idx, keys);
  return idx;
}

std::optional<std::uint32_t> Document::Impl::find_key(std::string_view k) const {
  // Unlike intern_key this never adds a key, so a lookup of an unknown key leaves the table
  // unchanged.
  return key_index.find(k, keys);
}

namespace {
template <typename Runs>
auto find_held(Runs& runs, std::uint64_t i) {
  auto it = std::lower_bound(runs.begin(), runs.end(), i,
                             [](const auto& r, std::uint64_t x) { return r.string < x; });
  return it != runs.end() && it->string == i ? &*it : nullptr;
}
}  // namespace

// Matches StringTable::held, taking the Impl as an untyped context; a string with no held run is
// read from strings, a staged run from the bytes given to stage_run, and a held run from its
// object's text store at the element's offset.
std::string_view Document::Impl::held_text(const void* impl, std::uint64_t i) {
  const Impl& d = *static_cast<const Impl*>(impl);
  const HeldRun* r = find_held(d.held_runs, i);
  if (!r) return d.strings[i];  // an empty string value
  if (r->staged) return {r->staged, r->bytes};
  return {d.objects[r->object].seq->text.data() + r->offset, r->bytes};
}

std::uint64_t Document::Impl::stage_run(std::string_view text) {
  // The new index is strings.size(), greater than every index already in held_runs, so push_back
  // keeps them sorted without a search.
  const std::uint64_t i = strings.size();
  strings.emplace_back();
  held_runs.push_back({i, text.data(), 0, 0, static_cast<std::uint32_t>(text.size())});
  return i;
}

void Document::Impl::hold_run(std::uint64_t i, std::uint32_t object, const Elem& e) {
  // The run names the element's bytes in the object's text store (offset e.value, length e.bytes)
  // instead of owning a copy.
  const HeldRun run{i, nullptr, object, e.value, e.bytes};
  if (HeldRun* r = find_held(held_runs, i)) {
    *r = run;
    return;
  }
  // Swapping with an empty string frees the entry's buffer, which clear would keep, and leaves it
  // empty so StringTable reads it through held.
  std::string().swap(strings[i]);
  auto at = std::lower_bound(held_runs.begin(), held_runs.end(), i,
                             [](const HeldRun& r, std::uint64_t x) { return r.string < x; });
  held_runs.insert(at, run);
}

void Document::Impl::truncate_strings(std::size_t n) {
  // held_runs is sorted by string index, so the runs naming dropped entries are all at its back.
  strings.resize(n);
  while (!held_runs.empty() && held_runs.back().string >= n) held_runs.pop_back();
}

void Document::Impl::own_held_runs() {
  // Each run's text is copied into its own entry while the runs are still listed, since held_text
  // finds them there; afterwards no string depends on a text store.
  for (const HeldRun& r : held_runs) strings[r.string] = held_text(this, r.string);
  held_runs.clear();
}

std::optional<std::uint32_t> Document::Impl::resolve(const ObjId& obj) const {
  // The root is always object 0.
  if (obj.is_root()) return 0;
  // Callers edit one object many times in a row: remember the last public id resolved.
  if (obj.counter() == resolved_counter && obj.actor() == resolved_actor &&
      resolved_index < objects.size() &&
      objects[resolved_index].id == make_id(obj.counter(), resolved_actor_index))
    return resolved_index;
  // A counter past kMaxCounter cannot be packed by make_id, so such an id names no object.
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
  // The cache fields are written from a const method, so they are shared by every caller of this
  // Impl.
  resolved_counter = obj.counter();
  resolved_actor = obj.actor();
  resolved_actor_index = actor;
  resolved_index = *idx;
  return *idx;
}

Result<std::uint32_t> Document::Impl::resolve_typed(const ObjId& obj, bool want_seq) const {
  auto idx = resolve(obj);
  if (!idx) return no_object(obj);
  // Lists and texts both count as sequences; e.g. asking for a map on a text fails with "object
  // ... is a text, not a map".
  bool is_seq = objects[*idx].type != ObjType::Map;
  if (is_seq != want_seq)
    return fail("object " + obj.to_string() + " is a " +
                std::string(to_string(objects[*idx].type)) + ", not a " +
                (want_seq ? "list or text" : "map"));
  return *idx;
}

Op& Document::Impl::push_op(Action action, std::uint64_t obj) {
  // The returned reference points into ops; callers fill it before the next push_op, which may
  // move it.
  Op& op = ops.emplace_back();
  op.id = next_id();
  op.obj = obj;
  op.action = action;
  return op;
}

void Document::Impl::set_preds(Op& op, const std::vector<Entry>* reg, bool counters_only) {
  // An op's preds are contiguous in preds starting at pred_begin; with no register (a new key or
  // an insert) it gets none.
  op.pred_begin = static_cast<std::uint32_t>(preds.size());
  op.pred_count = 0;
  if (!reg) return;
  for (const Entry& e : *reg) {
    // For an increment only counter entries become preds; e.g. a register with a counter and an
    // int gives one pred, the counter.
    if (counters_only && e.tag != Tag::Counter) continue;
    preds.push_back(e.id);
    ++op.pred_count;
  }
}

void Document::Impl::scalar_to_op(Op& op, Scalar v) {
  std::visit(
      [&](auto&& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Null>) {
          op.tag = Tag::Null;
        } else if constexpr (std::is_same_v<T, bool>) {
          op.tag = x ? Tag::True : Tag::False;
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          op.tag = Tag::Int;
          op.payload = static_cast<std::uint64_t>(x);
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          op.tag = Tag::Uint;
          op.payload = x;
        } else if constexpr (std::is_same_v<T, double>) {
          op.tag = Tag::F64;
          op.payload = std::bit_cast<std::uint64_t>(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          op.tag = Tag::Str;
          op.payload = strings.size();
          strings.push_back(std::move(x));
        } else if constexpr (std::is_same_v<T, Bytes>) {
          op.tag = Tag::Bytes;
          op.payload = strings.size();
          strings.emplace_back(x.begin(), x.end());
        } else {
          // The remaining alternative is a counter; its start value is stored like an int.
          op.tag = Tag::Counter;
          op.payload = static_cast<std::uint64_t>(x.value);
        }
      },
      std::move(v));
}

Result<void> Document::Impl::check_scalar(const Scalar& v) {
  // Only string values must be UTF-8; Bytes are accepted as they are.
  if (auto* s = std::get_if<std::string>(&v); s && !text::is_valid_utf8(*s))
    return fail("string value is not valid UTF-8");
  return {};
}

Result<void> Document::Impl::apply_last() {
  // Remembers the undo log length so a failed apply drops just the entries this op added.
  const std::size_t logged = undo_log.size();
  log_undo = true;
  auto r = apply_op(ops.back(), preds);
  log_undo = false;
  if (!r) {
    undo_log.truncate(logged);
    // max_op goes back by the op's counters, e.g. 5 for a run of five characters, before the op is
    // popped.
    max_op -= op_length(ops.back());
    ops.pop_back();
    rebuild();
  }
  return r;
}

void Document::Impl::clear_pending() {
  release_or_clear(ops);
  release_or_clear(preds);
  undo_log.clear();
}

std::optional<ChangeHash> Document::Impl::commit(std::optional<std::string> message,
                                                 std::int64_t time_ms) {
  // With no pending ops nothing is recorded and no hash is returned.
  if (ops.empty()) return std::nullopt;
  ChangeHeader h;
  h.actor = self;
  // seq is one past the changes this actor has recorded; start_op is the counter of the first
  // pending op.
  h.seq = actor_state[self].count + 1;
  h.start_op = id_counter(ops.front().id);
  h.time_ms = time_ms;
  h.hash_version = kHashRuns;
  if (message) h.message = *message;
  commit_deps.clear();
  // The deps are the hashes of the current heads; after recording, the new change is the only
  // head.
  for (auto d : heads) commit_deps.push_back(hashes[d]);
  ChangeHash hash = hash_change(names(), h, commit_deps, ops, preds, scratch);
  record_change(h, ops, preds, heads, &hash, nullptr);
  heads.assign(1, static_cast<std::uint32_t>(changes.size() - 1));
  clear_pending();
  // These marks are what rollback returns max_op and the string table to.
  committed_max_op = max_op;
  committed_strings = strings.size();
  return hash;
}

void Document::Impl::rollback() {
  if (ops.empty()) return;
  // undo_pending must run before clear_pending, which empties the undo log it reads.
  undo_pending();
  clear_pending();
  // Truncation also drops held runs naming strings made since the commit.
  truncate_strings(committed_strings);
  max_op = committed_max_op;
}

// ---- Document -----------------------------------------------------------------------------

Document::Document() : impl_(std::make_unique<Impl>(std::string())) {}
// Constructing with an empty actor is the same as the default constructor: a random actor is
// chosen.
Document::Document(std::string actor) : impl_(std::make_unique<Impl>(std::move(actor))) {}
// Adopts an already built Impl, as clone does.
Document::Document(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Document::~Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;

Document Document::clone() const {
  // The copy is rolled back, so it holds only committed state; the source keeps its pending ops.
  auto copy = std::make_unique<Impl>(*impl_);
  copy->rollback();
  return Document(std::move(copy));
}
Document Document::fork() const {
  Document d = clone();
  // The fork gets a new random actor so its ops take ids the original's cannot.
  d.impl_->self = d.impl_->intern_actor(random_actor());
  return d;
}

const std::string& Document::actor() const { return impl_->actors[impl_->self]; }
void Document::set_actor(std::string actor) {
  // commit takes the author from self, so pending ops are settled under the old actor before it
  // changes.
  impl_->ensure_committed();
  impl_->self = impl_->intern_actor(actor.empty() ? random_actor() : std::move(actor));
}

// ---- editing ----

Result<void> Document::put(const ObjId& map, std::string_view key, Scalar value) {
  // Every check runs before push_op, so a failed check leaves no op behind.
  Impl& d = *impl_;
  PELM_ASSIGN(auto oi, d.resolve_typed(map, false));
  PELM_TRY(Impl::check_scalar(value));
  if (!text::is_valid_utf8(key)) return fail("map key is not valid UTF-8");
  auto k = d.intern_key(key);
  // The values now at the key become the preds of the put; a key never set has no register and the
  // put gets none.
  const auto* reg = d.objects[oi].map.find(k);
  Op& op = d.push_op(Action::Put, d.objects[oi].id);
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
  const auto* reg = d.objects[oi].map.find(k);
  // ObjType is cast to the make actions, so its values must match MakeMap, MakeList and MakeText
  // in order.
  Op& op = d.push_op(static_cast<Action>(type), d.objects[oi].id);
  op.key = k;
  d.set_preds(op, reg);
  // The id is copied first because apply_last pops the op when it fails.
  auto id = op.id;
  PELM_TRY(d.apply_last());
  return d.public_id(id);
}

Result<void> Document::remove(const ObjId& map, std::string_view key) {
  Impl& d = *impl_;
  PELM_ASSIGN(auto oi, d.resolve_typed(map, false));
  auto k = d.find_key(key);
  const auto* reg = k ? d.objects[oi].map.find(*k) : nullptr;
  // Removing a key that is unknown or unset succeeds without pushing an op.
  if (!reg) return {};
  Op& op = d.push_op(Action::Del, d.objects[oi].id);
  op.key = *k;
  d.set_preds(op, reg);
  return d.apply_last();
}

Result<void> Document::increment(const ObjId& map, std::string_view key, std::int64_t by) {
  Impl& d = *impl_;
  PELM_ASSIGN(auto oi, d.resolve_typed(map, false));
  auto k = d.find_key(key);
  const auto* reg = k ? d.objects[oi].map.find(*k) : nullptr;
  // Only a key whose latest value is a counter can be incremented; the step is stored as two's
  // complement bits with tag Int.
  if (!reg || reg->back().tag != Tag::Counter)
    return fail("no counter at key \"" + std::string(key) + "\"");
  Op& op = d.push_op(Action::Inc, d.objects[oi].id);
  op.key = *k;
  op.tag = Tag::Int;
  op.payload = static_cast<std::uint64_t>(by);
  d.set_preds(op, reg, true);
  return d.apply_last();
}

namespace {
Result<void> check_index(std::size_t index, std::size_t len, bool inclusive) {
  // inclusive admits index == len for inserts; e.g. with length 3, insert at 3 passes while put at
  // 3 fails.
  if (inclusive ? index > len : index >= len)
    return fail("index " + std::to_string(index) + " out of range (length " + std::to_string(len) +
                ")");
  return {};
}
}  // namespace

Result<void> Document::put(const ObjId& list, std::size_t index, Scalar value) {
  Impl& d = *impl_;
  PELM_ASSIGN(auto oi, d.resolve_typed(list, true));
  // Texts are sequences too but are edited through splice_text.
  if (d.objects[oi].type != ObjType::List) return fail("put by index needs a list");
  PELM_TRY(Impl::check_scalar(value));
  Seq& s = *d.objects[oi].seq;
  PELM_TRY(check_index(index, s.visible, false));
  const Spot at = Impl::find_visible(s, index);
  Op& op = d.push_op(Action::Put, d.objects[oi].id);
  // Without insert, ref names the element to overwrite and its register's values become preds.
  op.ref = Impl::id_at(s, at);
  d.set_preds(op, &s.registers[Impl::register_at(s, at)]);
  d.scalar_to_op(op, std::move(value));
  return d.apply_last();
}

Result<ObjId> Document::put_object(const ObjId& list, std::size_t index, ObjType type) {
  Impl& d = *impl_;
  PELM_ASSIGN(auto oi, d.resolve_typed(list, true));
  if (d.objects[oi].type != ObjType::List) return fail("put by index needs a list");
  Seq& s = *d.objects[oi].seq;
  PELM_TRY(check_index(index, s.visible, false));
  const Spot at = Impl::find_visible(s, index);
  Op& op = d.push_op(static_cast<Action>(type), d.objects[oi].id);
  op.ref = Impl::id_at(s, at);
  d.set_preds(op, &s.registers[Impl::register_at(s, at)]);
  auto id = op.id;
  PELM_TRY(d.apply_last());
  return d.public_id(id);
}

namespace {
// The id of the visible element before `index` (0 = head).
std::uint64_t ref_before(const Seq& s, std::size_t index) {
  if (index == 0) return 0;
  // E.g. index 2 gives the id of the visible element at index 1.
  return Document::Impl::id_at(s, Document::Impl::find_visible(s, index - 1));
}
}  // namespace

Result<void> Document::insert(const ObjId& list, std::size_t index, Scalar value) {
  Impl& d = *impl_;
  PELM_ASSIGN(auto oi, d.resolve_typed(list, true));
  if (d.objects[oi].type != ObjType::List) return fail("insert needs a list (use splice_text)");
  PELM_TRY(Impl::check_scalar(value));
  PELM_TRY(check_index(index, d.objects[oi].seq->visible, true));
  auto ref = ref_before(*d.objects[oi].seq, index);
  Op& op = d.push_op(Action::Put, d.objects[oi].id);
  op.insert = true;
  op.ref = ref;
  // A new element has nothing to supersede, so an insert has no preds.
  d.set_preds(op, nullptr);
  d.scalar_to_op(op, std::move(value));
  return d.apply_last();
}

Result<ObjId> Document::insert_object(const ObjId& list, std::size_t index, ObjType type) {
  Impl& d = *impl_;
  PELM_ASSIGN(auto oi, d.resolve_typed(list, true));
  if (d.objects[oi].type != ObjType::List) return fail("insert_object needs a list");
  PELM_TRY(check_index(index, d.objects[oi].seq->visible, true));
  auto ref = ref_before(*d.objects[oi].seq, index);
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
  Seq& s = *d.objects[oi].seq;
  PELM_TRY(check_index(index, s.visible, false));
  const Spot at = Impl::find_visible(s, index);
  const std::uint64_t id = Impl::id_at(s, at);
  Op& op = d.push_op(Action::Del, d.objects[oi].id);
  op.ref = id;
  // A character is its own single pred; a list element's preds are its register's values.
  if (d.objects[oi].type == ObjType::Text) {
    op.pred_begin = static_cast<std::uint32_t>(d.preds.size());
    op.pred_count = 1;
    d.preds.push_back(id);
  } else {
    d.set_preds(op, &s.registers[Impl::register_at(s, at)]);
  }
  return d.apply_last();
}

Result<void> Document::increment(const ObjId& list, std::size_t index, std::int64_t by) {
  Impl& d = *impl_;
  PELM_ASSIGN(auto oi, d.resolve_typed(list, true));
  if (d.objects[oi].type != ObjType::List) return fail("increment by index needs a list");
  Seq& s = *d.objects[oi].seq;
  PELM_TRY(check_index(index, s.visible, false));
  const Spot at = Impl::find_visible(s, index);
  const std::uint32_t reg = Impl::register_at(s, at);
  // Only an element whose latest value is a counter can be incremented.
  if (s.registers[reg].back().tag != Tag::Counter) return fail("no counter at index");
  Op& op = d.push_op(Action::Inc, d.objects[oi].id);
  op.ref = Impl::id_at(s, at);
  op.tag = Tag::Int;
  op.payload = static_cast<std::uint64_t>(by);
  d.set_preds(op, &s.registers[reg], true);
  return d.apply_last();
}

Result<void> Document::splice_text(const ObjId& text, std::size_t pos, std::size_t deleted,
                                   std::string_view inserted) {
  Impl& d = *impl_;
  PELM_ASSIGN(auto oi, d.resolve_typed(text, true));
  if (d.objects[oi].type != ObjType::Text) return fail("splice_text needs a text object");
  // checked_char_count gives the count of code points, or nothing when the text is not valid
  // UTF-8.
  const auto n = text::checked_char_count(inserted);
  if (!n) return fail("inserted text is not valid UTF-8");
  Object& o = d.objects[oi];
  Seq& s = *o.seq;
  // pos is checked first so visible - pos cannot wrap; e.g. length 5, pos 3, deleted 3 fails since
  // 3 > 2.
  if (pos > s.visible || deleted > s.visible - pos)
    return fail("splice " + std::to_string(pos) + "+" + std::to_string(deleted) +
                " out of range (length " + std::to_string(s.visible) + ")");
  // The inserted characters go to the text's store first: nothing can fail after the first op.
  Elem run;
  if (*n > 0) {
    // run keeps the store offset and byte length that hold_run and integrate use below.
    PELM_ASSIGN(run, Impl::text_run(s, 0, inserted, *n));
  }
  if (deleted > 0) {
    // Run by run: a run loses its deleted part at most at its two ends.
    for (std::size_t left = deleted; left > 0;) {
      const Spot at = Impl::find_visible(s, pos);
      const Elem& e = Impl::elem_at(s, at);
      const std::size_t take = std::min<std::size_t>(left, e.len - at.k);
      for (std::size_t k = at.k; k < at.k + take; ++k) {
        // One delete op per character, each naming the character as its only pred.
        Op& op = d.push_op(Action::Del, o.id);
        op.ref = e.id_at(k);
        op.pred_begin = static_cast<std::uint32_t>(d.preds.size());
        op.pred_count = 1;
        d.preds.push_back(op.ref);
      }
      Impl::set_visible(s, at, take, false);
      left -= take;
    }
  }
  if (inserted.empty()) return {};
  std::optional<Spot> ref;
  // The reference is found after the deletions, so it is the character now visible just before
  // pos.
  if (pos > 0) ref = Impl::find_visible(s, pos - 1);
  // One op for all the characters: one character, or a run whose text goes to the string table.
  Op& op = d.push_op(Action::Put, o.id);
  op.insert = true;
  op.ref = ref ? Impl::id_at(s, *ref) : 0;
  op.pred_begin = static_cast<std::uint32_t>(d.preds.size());
  // A single character is stored in the op itself as its code point, with no string entry.
  if (*n == 1) {
    const char* q = inserted.data();
    op.tag = Tag::Character;
    op.payload = text::next_scalar(q);
  } else {
    op.tag = Tag::Run;
    op.ref2 = *n;
    // Its text is the run's in the store: no copy of its own.
    op.payload = d.strings.size();
    d.strings.emplace_back();
    d.hold_run(op.payload, oi, run);
    // push_op took one counter; adding n - 1 makes max_op cover all n, matching op_length.
    d.max_op += *n - 1;
  }
  // New ids are greater than every element's, so the run lands right after its reference.
  run.id = op.id;
  // The run is placed directly with the first op's id, without apply_last.
  d.integrate(s, ref ? &*ref : nullptr, run);
  return {};
}

namespace {
Result<void> add_mark(Document::Impl& d, const ObjId& text, std::size_t start, std::size_t end,
                      std::string_view name, Scalar value, Expand expand) {
  // A mark with start == end succeeds without an op; counters and empty or non-UTF-8 names are
  // refused.
  PELM_ASSIGN(auto oi, d.resolve_typed(text, true));
  if (d.objects[oi].type != ObjType::Text) return fail("marks need a text object");
  if (name.empty() || !text::is_valid_utf8(name)) return fail("mark name must be non-empty UTF-8");
  if (std::holds_alternative<Counter>(value)) return fail("a mark value cannot be a counter");
  PELM_TRY(Document::Impl::check_scalar(value));
  const Seq& s = *d.objects[oi].seq;
  if (start > end || end > s.visible)
    return fail("mark range " + std::to_string(start) + ".." + std::to_string(end) +
                " out of range (length " + std::to_string(s.visible) + ")");
  if (start == end) return {};
  auto id_at = [&](std::size_t i) {
    return Document::Impl::id_at(s, Document::Impl::find_visible(s, i));
  };
  bool grow_before = expand == Expand::Before || expand == Expand::Both;
  bool grow_after = expand == Expand::After || expand == Expand::Both;
  std::uint64_t ref = 0, ref2 = 0;
  std::uint8_t flags = 0;
  // Growing before: the start anchors after character start - 1, or at the text start (ref 0) when
  // start is 0; otherwise it sits before character start.
  if (grow_before) {
    if (start > 0) {
      ref = id_at(start - 1);
      flags |= kStartAfter;
    }
  } else {
    ref = id_at(start);
  }
  // Growing after: the end anchors before character end, or at the text end (ref2 0); otherwise
  // after character end - 1. E.g. on "abcd", 1..3 with no expand anchors on b and c, with Both
  // after a and before d.
  if (grow_after) {
    if (end < s.visible) {
      ref2 = id_at(end);
      flags |= kEndBefore;
    }
  } else {
    ref2 = id_at(end - 1);
  }
  auto k = d.intern_key(name);
  Op& op = d.push_op(Action::Mark, d.objects[oi].id);
  op.key = k;
  op.ref = ref;
  op.ref2 = ref2;
  op.flags = flags;
  // Mark ops carry no preds: pred_count keeps its default of zero.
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
  // Unmarking is a mark whose value is Null.
  return add_mark(*impl_, text, start, end, name, Null{}, expand);
}

// ---- transactions ----

std::size_t Document::pending_ops() const { return op_counters(impl_->ops); }
std::optional<ChangeHash> Document::commit(std::optional<std::string> message,
                                           std::int64_t time_ms) {
  return impl_->commit(std::move(message), time_ms);
}
void Document::rollback() { impl_->rollback(); }
Transaction Document::transaction() { return Transaction(*this); }

// Returns each text the pending ops touch, once, in the order first touched: texts they created,
// inserted characters into or deleted from.
std::vector<ObjId> Document::pending_texts() const {
  const Impl& d = *impl_;
  std::vector<ObjId> out;
  std::unordered_set<std::uint64_t> seen;
  // last skips the object lookup and set test when an op edits the same object as the one before.
  std::uint64_t last = 0;  // consecutive ops mostly edit one text
  auto note = [&](std::uint64_t id) {
    if (id == last) return;
    last = id;
    if (seen.insert(id).second) out.push_back(d.public_id(id));
  };
  for (const Op& op : d.ops) {
    if (op.action == Action::MakeText) {
      note(op.id);
    } else if (op.insert ? inserts_text(op) : op.action == Action::Del && op.ref != 0) {
      // A del with a ref removes a sequence element; only a text's are characters.
      if (op.obj == last) continue;
      // An object not in obj_index, or one that is not a text, is left out.
      const std::uint32_t* oi = d.obj_index.find(op.obj);
      if (oi && d.objects[*oi].type == ObjType::Text) note(op.obj);
    }
  }
  return out;
}

// Rebuilds a text as it stood at the last commit from its current elements and the pending ops,
// without undoing them.
Result<std::string> Document::committed_text(const ObjId& text) const {
  const Impl& d = *impl_;
  PELM_ASSIGN(auto oi, d.resolve_typed(text, true));
  const Object& o = d.objects[oi];
  if (o.type != ObjType::Text) return fail("committed_text needs a text object");
  // The counters the transaction's inserts into this text took, as ranges in counter order
  // (a transaction's ops are its actor's, in counter order).
  std::vector<std::pair<std::uint64_t, std::uint64_t>> inserted;
  std::unordered_set<std::uint64_t> deleted;
  for (const Op& op : d.ops) {
    // A text the pending ops created was empty at the last commit.
    if (op.action == Action::MakeText && op.id == o.id) return std::string();
    if (op.obj != o.id) continue;
    if (op.insert) {
      inserted.emplace_back(id_counter(op.id), id_counter(last_id(op)));
    } else if (op.action == Action::Del) {
      deleted.insert(op.ref);
    }
  }
  // True for ids the pending inserts took; e.g. with ranges (10,14) and (20,20), counter 12 falls
  // in the first and 16 in neither.
  auto pending_insert = [&](std::uint64_t id) {
    if (inserted.empty() || id_actor(id) != d.self) return false;
    const std::uint64_t k = id_counter(id);
    if (k < inserted.front().first) return false;  // older than the transaction
    auto it = std::upper_bound(inserted.begin(), inserted.end(), k,
                               [](std::uint64_t x, const auto& r) { return x < r.first; });
    return it != inserted.begin() && k <= std::prev(it)->second;
  };
  std::string out;
  // At least one byte per visible or deleted character, as a starting size.
  out.reserve(o.seq->visible + deleted.size());
  const char* store = o.seq->text.data();
  for (std::uint32_t c : o.seq->order) {
    for (const Elem& e : o.seq->chunks[c].elems) {
      const char* p = store + e.value;
      // A run older than the transaction, or another actor's, is as it was unless deleted.
      const bool untouched_ids = inserted.empty() || id_actor(e.id) != d.self ||
                                 id_counter(e.id_at(e.len - 1)) < inserted.front().first;
      // An untouched element is copied whole when visible, and skipped when hidden and nothing
      // pending was deleted; otherwise each character is checked.
      if (untouched_ids && (e.visible || deleted.empty())) {
        if (e.visible) out.append(p, e.bytes);
        continue;
      }
      for (std::uint32_t k = 0; k < e.len; ++k) {
        const char* from = p;
        // Advances p over one UTF-8 character, so from..p are its bytes.
        text::next_scalar(p);
        const std::uint64_t id = e.id_at(k);
        if (pending_insert(id)) continue;
        // Only visible characters can be deleted, so a character the transaction deleted and
        // did not insert was visible at the last commit.
        if (e.visible || (!deleted.empty() && deleted.contains(id)))
          out.append(from, static_cast<std::size_t>(p - from));
      }
    }
  }
  return out;
}

std::optional<Document::Origin> Document::origin(const ObjId& obj) const {
  const Impl& d = *impl_;
  auto oi = d.resolve(obj);
  // The root and unknown ids have no origin.
  if (!oi || *oi == 0) return std::nullopt;
  const Object& o = d.objects[*oi];
  Origin out{d.public_id(o.parent), std::nullopt};
  // A parent key is set only when the object sits under a map key; otherwise key stays empty.
  if (o.parent_key != kNoKey) out.key = d.keys[o.parent_key];
  return out;
}

}  // namespace pelm::crdt
