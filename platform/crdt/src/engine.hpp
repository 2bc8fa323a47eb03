// Internals of the document store, for its sources and tests only: ops, change records, the
// canonical encoding for hashing and the change-set format. Memory (allocators, growable
// arrays, id maps) is in memory.hpp, op ids in ids.hpp.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ids.hpp"
#include "memory.hpp"
#include "pelm/base/error.hpp"
#include "pelm/crdt/types.hpp"

namespace pelm::crdt::detail {

inline constexpr std::uint32_t kNoKey = 0xffffffffu;

enum class Action : std::uint8_t { MakeMap = 0, MakeList, MakeText, Put, Del, Inc, Mark };
inline constexpr std::uint8_t kMaxAction = 6;

// Scalar tags. `Character` is a text element (payload = code point); `Object` only occurs in
// registers (payload = object index). `Run` only occurs in ops: see Op.
enum class Tag : std::uint8_t {
  Null = 0,
  False,
  True,
  Int,
  Uint,
  F64,
  Str,
  Bytes,
  Counter,
  Character,
  Object,
  Run
};
inline constexpr std::uint8_t kMaxWireTag = 9;

// Mark anchor flags (Op::flags).
inline constexpr std::uint8_t kStartAfter = 1;  // start anchor is after `ref` (else before)
inline constexpr std::uint8_t kEndBefore = 2;   // end anchor is before `ref2` (else after)

// One operation. Its id is implicit in history (start_op + index in change) but kept here.
//   make_*/put with insert: new sequence element after `ref` (0 = head); without insert on a
//   sequence: overwrite element `ref`; on a map: key `key`.
//   del/inc: target `ref` or `key`; `preds` name the values seen (and for inc, the counters).
//   mark: name `key`, anchors `ref`/`ref2` (0 = text start/end) with `flags`, value tag/payload.
//   run (tag Run, an insert): `ref2` >= 2 characters inserted into a text one after the other,
//   the first after `ref`, the others each after the one before; they take the ids from `id`
//   on, one counter each, and their text (UTF-8) is string `payload` of the op's string table.
//   It is the same as that many character inserts, in every encoding and in the state.
struct Op {
  std::uint64_t id = 0;
  std::uint64_t obj = 0;
  std::uint64_t ref = 0;
  std::uint64_t ref2 = 0;
  std::uint64_t payload = 0;  // int/uint/f64 bits/char, or string pool index for str/bytes
  std::uint32_t key = kNoKey;
  std::uint32_t pred_begin = 0;
  std::uint32_t pred_count = 0;
  Action action = Action::Put;
  bool insert = false;
  Tag tag = Tag::Null;
  std::uint8_t flags = 0;
};

// The canonical encodings a change hash can cover (see hash_change). Every change records its
// own: changes keep the hash they were made with, whatever encoding new changes use.
inline constexpr std::uint8_t kHashPerChar = 1;        // a run of characters hashed per character
inline constexpr std::uint8_t kHashRuns = 2;           // a run of characters hashed as one record
inline constexpr std::uint32_t kMaxSeq = 0x7fffffffu;  // ChangeRec::seq

// A committed change in a document's history (20 bytes). Its hash lives in a parallel array,
// its op count and ops packed in the op arena (pack_ops). Deps, stored clock and time/message
// live in a side record, except for the common "plain" change: one dependency (the change
// before it, the only head when it was made: no stored clock), time 0 and no message.
inline constexpr std::uint32_t kNoDeps = 0xffffffffu;       // ChangeExt::deps: no dependencies
inline constexpr std::uint32_t kPrevDep = 0xfffffffeu;      // one dependency: the change before
inline constexpr std::uint32_t kNoMeta = 0xffffffffu;       // time 0, no message
inline constexpr std::uint32_t kPlain = 0xffffffffu;        // ChangeRec::ext of a plain change
inline constexpr std::uint32_t kPrefixClock = 0xffffffffu;  // ChangeExt::clock: see there
struct ChangeRec {
  std::uint32_t start_lo = 0;  // start_op, low 32 bits
  std::uint16_t start_hi = 0;  // start_op, high 16 bits
  std::uint16_t actor_ = 0;
  std::uint32_t seq : 31 = 0;         // at most kMaxSeq
  std::uint32_t runs_hashed : 1 = 0;  // hash version kHashRuns, else kHashPerChar
  std::uint32_t op_pos = 0;  // byte offset of the packed ops in the op arena
  std::uint32_t ext = kPlain;
  std::uint64_t start_op() const { return std::uint64_t{start_hi} << 32 | start_lo; }
  std::uint32_t actor() const { return actor_; }
  std::uint8_t hash_version() const { return runs_hashed ? kHashRuns : kHashPerChar; }
};
static_assert(sizeof(ChangeRec) == 20);
struct ChangeExt {
  std::uint32_t deps = kNoDeps;  // kNoDeps, kPrevDep, or dep pool offset of [count, index...]
  // Stored vector clock: per actor other than the author, the greatest counter of that actor
  // in this change's past; the author's own entry too when the change has no ops (otherwise it
  // is start_op + op_count - 1). Shared by every change with the same stored clock.
  // kPrefixClock: none stored, the change's past is every change before it in application
  // order (it was made on every head), so the clock follows from the actors' chains.
  std::uint32_t clock = kPrefixClock;
  std::uint32_t meta = kNoMeta;
};

// A change decoded from bytes. Deps index DecodedSet::deps (hashes).
struct DecodedChange {
  ChangeHash hash;
  std::uint32_t actor = 0;
  std::uint64_t seq = 0;
  std::uint64_t start_op = 0;
  std::int64_t time_ms = 0;
  std::int32_t message = -1;  // index into messages, -1 = none
  std::uint32_t op_begin = 0;
  std::uint32_t op_count = 0;
  std::uint32_t dep_begin = 0;
  std::uint32_t dep_count = 0;
  std::uint8_t hash_version = kHashPerChar;
};

using ChangeStore = Chunked<ChangeRec>;
using HashStore = Chunked<ChangeHash>;

// String values by index: a document's own strings or the views of a decoded change. A
// document keeps the text of a run of characters in its text's store, not among its own
// strings: the entry there is empty and `held(ctx, i)` gives the text.
struct StringTable {
  const std::string* owned = nullptr;
  const std::string_view* views = nullptr;
  std::string_view (*held)(const void* ctx, std::uint64_t i) = nullptr;
  const void* ctx = nullptr;
  std::string_view operator[](std::uint64_t i) const {
    if (!owned) return views[i];
    if (owned[i].empty() && held) return held(ctx, i);
    return owned[i];
  }
};

// The tables the ids, keys and values of some ops refer to.
struct Names {
  const std::vector<std::string>* actors;
  const std::vector<std::string>* keys;
  StringTable strings;
};

struct ChangeHeader {
  std::uint32_t actor = 0;
  std::uint64_t seq = 0;
  std::uint64_t start_op = 0;
  std::int64_t time_ms = 0;
  std::optional<std::string_view> message;
  std::uint8_t hash_version = kHashRuns;  // the canonical encoding its hash covers
};

// The counters an op takes: the characters of a run, else one.
inline std::uint64_t op_length(const Op& op) { return op.tag == Tag::Run ? op.ref2 : 1; }
// The id of the last counter an op takes.
inline std::uint64_t last_id(const Op& op) { return op.id + ((op_length(op) - 1) << 16); }
// Ops and their predecessors (Op::pred_begin indexes the preds), in one array or in blocks.
using OpSpan = BlockSpan<Op>;
using PredSpan = BlockSpan<std::uint64_t>;

// The counters a change's ops take (they are consecutive). `Ops`: a span, vector, OpSpan or
// Chunked of ops.
template <typename Ops>
std::uint64_t op_counters(const Ops& ops) {
  return ops.empty() ? 0 : id_counter(last_id(ops.back())) - id_counter(ops.front().id) + 1;
}
// Whether an op inserts characters (one, or a run).
inline bool inserts_text(const Op& op) {
  return op.insert && (op.tag == Tag::Character || op.tag == Tag::Run);
}

// Whether `op` can begin a run of characters: a character insert (or a run) into a text, naming
// nothing but its object and reference.
inline bool starts_text(const Op& op) {
  return op.action == Action::Put && inserts_text(op) && op.obj != 0 && op.key == kNoKey &&
         op.pred_count == 0 && op.flags == 0;
}

// Whether `op` continues a run of characters: a character insert (or a run) into the object of
// `prev`, right after its last character, naming nothing else. Such ops are encoded and applied
// in bulk.
inline bool continues_text(const Op& prev, const Op& op) {
  return op.action == Action::Put && inserts_text(op) && op.ref == last_id(prev) &&
         op.obj == prev.obj && op.obj != 0 && op.pred_count == 0 && op.key == kNoKey &&
         op.flags == 0 && (op.tag == Tag::Run || op.ref2 == 0);
}
template <typename Ops>
bool continues_text_run(const Ops& ops, std::size_t i) {
  return i > 0 && continues_text(ops[i - 1], ops[i]);
}

// SHA-256 of prefix + rest for a prefix (a multiple of 64 bytes) that is the same every time for
// the same key: the hash state after each key's prefix is kept, made the first time the key
// comes. For hashing many changes whose authors index one actor table (the key), in any mix.
class PrefixStates {
 public:
  ChangeHash hash(std::uint32_t key, std::string_view prefix, std::string_view rest);

 private:
  struct State {
    std::uint32_t words[8];
    bool known;
  };
  std::vector<State> states_;
};

// SHA-256 of the canonical encoding of a change with these deps and ops (preds[op.pred_begin..]),
// in the encoding `change.hash_version` names: kHashPerChar lists a run of characters as the
// character inserts it stands for, kHashRuns writes every longest chain of two or more of them
// (starts_text, then continues_text) as one record, however the chain is split into ops.
// `prefixes`, when given, keeps the hash state after each author's bytes: every change hashed
// through it must name its author in the same actor table.
ChangeHash hash_change(const Names& names, const ChangeHeader& change,
                       std::span<const ChangeHash> deps, const OpSpan& ops,
                       const PredSpan& preds, ByteBuffer& scratch,
                       PrefixStates* prefixes = nullptr);
// SHA-256 of any bytes.
ChangeHash sha256(std::string_view bytes);
// SHA-256 of prefix + rest, where prefix (a multiple of 64 bytes) repeats from call to call.
ChangeHash sha256_prefixed(std::string_view prefix, std::string_view rest);
// SHA-256 of bytes that arrive in pieces: whole 64-byte blocks, then the rest.
class Sha256Stream {
 public:
  // REQUIRES: prefix.size() is a multiple of 64.
  explicit Sha256Stream(std::string_view prefix);
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  // REQUIRES: blocks.size() is a multiple of 64.
  void absorb(std::string_view blocks);
  // The hash of everything absorbed followed by `rest`. Call once.
  ChangeHash finish(std::string_view rest);

 private:
  std::uint32_t state_[8] = {};
  std::uint64_t done_ = 0;
  bool x86_ = false;
  void* ctx_ = nullptr;  // the library's digest context when the CPU has no SHA extensions
};

// Ops of one change packed into a byte arena (history in memory): their count, then the ops.
// Ids are relative to the change's actor and start op; pack/unpack are exact inverses.
void pack_ops(ByteBuffer& arena, std::uint64_t start_op, const OpSpan& ops,
              const PredSpan& preds);
// Reads packed ops a few at a time.
class PackedOpReader {
 public:
  PackedOpReader(const std::uint8_t* packed, std::uint32_t actor, std::uint64_t start_op);
  // The change's op count: counters, a run's characters each counted.
  std::uint32_t count() const { return count_; }
  // Appends up to `max` of the ops not read yet to `ops`, their preds to `preds` (fewer ops than
  // counters when runs are among them).
  void append(std::vector<Op>& ops, std::vector<std::uint64_t>& preds, std::size_t max);

 private:
  const std::uint8_t* p_;
  std::uint32_t actor_;
  std::uint64_t start_op_;
  std::uint32_t count_ = 0, read_ = 0;
  std::uint64_t prev_obj_ = 0;
};
// Appends the ops to `ops` and their preds to `preds` (pred_begin indexes `preds`).
void unpack_ops(const std::uint8_t* packed, std::uint32_t actor, std::uint64_t start_op,
                std::vector<Op>& ops, std::vector<std::uint64_t>& preds);
// Marks the actors (actor_seen[actor]) and keys (key_seen[key]) that packed ops name, without
// unpacking them; returns their count.
std::uint32_t scan_packed_names(const std::uint8_t* packed, std::vector<char>& actor_seen,
                                std::vector<char>& key_seen);
// The op count at the start of packed ops.
inline std::uint32_t packed_op_count(const std::uint8_t* p) {
  std::uint32_t v = 0;
  for (int shift = 0;; shift += 7) {
    std::uint8_t b = *p++;
    v |= static_cast<std::uint32_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) return v;
  }
}

// Changes decoded from bytes: own tables, deps either inside the set or external hashes.
struct DecodedSet {
  std::vector<std::string> actors, keys, strings, messages;
  std::vector<DecodedChange> changes;
  std::vector<Op, HugeAlloc<Op>> ops;
  std::vector<std::uint64_t> preds;
  // Per change: dep_begin/dep_count index `deps`, each a hash (in-set deps already hashed).
  std::vector<ChangeHash> deps;
};

// One change as the encoder takes it. Deps are sorted by hash; `position` is the dep's place
// in the set being written, or -1 when it is outside the set.
struct EncodeChange {
  ChangeHeader header;
  // The ops: `packed` (see pack_ops) when set, else `ops` and `preds`.
  const std::uint8_t* packed = nullptr;
  std::vector<Op> ops;
  std::vector<std::uint64_t> preds;
  struct Dep {
    std::int64_t position = -1;
    ChangeHash hash;
  };
  std::vector<Dep> deps;
};
// The changes to write, in an order where every dep inside the set comes first. `get(k, out)`
// fills change k; the encoder reads every change twice (the first time through `names`
// when it is set).
struct EncodeSource {
  const std::vector<std::string>* actors;
  const std::vector<std::string>* keys;
  StringTable strings;
  std::size_t count = 0;
  std::function<void(std::size_t, EncodeChange&)> get;
  // Optional, for a first pass cheaper than `get`: marks the actors (the author's included)
  // and keys change k names, and returns its op count.
  std::function<std::size_t(std::size_t, std::vector<char>&, std::vector<char>&)> names;
};
Bytes encode_set(const EncodeSource& in);

// A bounds-checked reader over one column. Any read past the end sets `bad` and returns 0.
struct ByteReader {
  const std::uint8_t* p = nullptr;
  const std::uint8_t* end = nullptr;
  bool bad = false;
  bool* also_bad = nullptr;  // set too on a bad read: one flag for many columns

  void set_bad() {
    bad = true;
    if (also_bad) *also_bad = true;
  }

  std::size_t remaining() const { return static_cast<std::size_t>(end - p); }
  bool done() const { return p == end; }
  [[gnu::always_inline]] std::uint64_t varint() {
    if (p != end && *p < 0x80) [[likely]]
      return *p++;  // most values fit in one byte
    return varint_long();
  }
  [[gnu::noinline]] std::uint64_t varint_long() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (p == end) {
        set_bad();
        return 0;
      }
      std::uint8_t b = *p++;
      if (shift == 63 && b > 1) {
        set_bad();
        return 0;
      }
      v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return v;
    }
    set_bad();
    return 0;
  }
  [[gnu::always_inline]] std::int64_t svarint() {
    std::uint64_t v = varint();
    return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
  }
  std::uint8_t byte() {
    if (p == end) {
      set_bad();
      return 0;
    }
    return *p++;
  }
  std::string_view take(std::uint64_t n) {
    if (n > remaining()) {
      set_bad();
      p = end;
      return {};
    }
    std::string_view s(reinterpret_cast<const char*>(p), n);
    p += n;
    return s;
  }
  std::string_view bytes() { return take(varint()); }
};

// Columns of the change-set format (docs/crdt-format.md); versions before 4 lack the last.
inline constexpr std::size_t kChangeSetColumns = 25;

// One change read from a change set; ids, keys and strings are local to the set (actors and
// keys index ChangeReader's tables, string payloads index `strings`).
struct ReadChange {
  ChangeHeader header;
  std::vector<std::uint64_t> dep_back;  // per dep: k > 0 = the change k places earlier, 0 = hash
  std::vector<ChangeHash> dep_hashes;   // the hashes of the deps with dep_back 0, in order
  std::vector<Op, HugeAlloc<Op>> ops;   // a long paste: in huge pages, not a fault per 4 KiB
  std::vector<std::uint64_t> preds;
  std::vector<std::string_view> strings;
};

// Reads a change set one change at a time; every count, length and index is checked before
// use. Views returned point into the reader, which must outlive them.
class ChangeReader {
 public:
  ChangeReader() = default;
  ChangeReader(const ChangeReader&) = delete;  // the columns point at bad_
  ChangeReader& operator=(const ChangeReader&) = delete;

  // `max_body` bounds the decompressed body (and `max_ops` the ops it declares); a file past
  // one is refused before the body is decompressed or read.
  Result<void> open(std::span<const std::uint8_t> bytes, std::uint64_t max_body = ~0ull,
                    std::uint64_t max_ops = ~0ull);
  const std::vector<std::string>& actors() const { return actors_; }
  const std::vector<std::string>& keys() const { return keys_; }
  std::uint64_t change_count() const { return n_changes_; }
  std::uint64_t op_count() const { return n_ops_; }
  // Starts this reader at the first change of the set `first` opened, for a second pass over
  // it (on another thread, say): the same tables, counts and load limits, its own positions
  // and state. The body stays where `first` holds it and is only read: `first` must outlive
  // this reader. Fails when `first` is not open or has read a change already.
  Result<void> open_like(const ChangeReader& first);
  // Reads the next change (REQUIRES: fewer than change_count() read so far).
  Result<void> next(ReadChange& out);
  // After the last change: every column read to its end.
  Result<void> finish() const;
  // Bounds on the objects the set creates (max_objects, max_depth of `limits`), for a set that
  // makes up a whole document: checked as each op is read, so that a file past one is refused
  // before the rest of its ops are decoded (a few hundred bytes can hold a million nested maps).
  void limit_objects(const LoadLimits& limits) { object_limits_ = &limits; }

 private:
  // open_like copies every member below that open sets (all but the body and the positions):
  // a new one must be added there too, or a second reader reads the set differently.
  ByteBuffer owned_;
  bool open_ = false;
  std::vector<std::string> actors_, keys_;
  std::uint64_t n_changes_ = 0, n_ops_ = 0, ops_read_ = 0, changes_read_ = 0;
  std::array<ByteReader, kChangeSetColumns> cols_{};
  bool bad_ = false;   // a read past the end or a malformed value in any column
  bool runs_ = false;  // the format has run records
  bool hash_versions_ = false;  // the format has a hash version per change
  std::vector<std::uint64_t> last_seq_;
  std::uint64_t prev_end_ = 0, prev_obj_ctr_ = 0, prev_target_ = 0;
  std::int64_t prev_time_ = 0;
  const LoadLimits* object_limits_ = nullptr;
  std::uint64_t objects_ = 0;
  IdMap object_depth_;  // object id -> objects above it (the root: 0, not in the map)
};

Result<DecodedSet> decode_set(std::span<const std::uint8_t> bytes);

}  // namespace pelm::crdt::detail
