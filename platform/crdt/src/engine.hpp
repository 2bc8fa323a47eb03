// Internals of the document store, for its sources and tests only.
//
// Ids: an OpId packs (counter << 16 | actor index) in 64 bits; counters are Lamport clocks
// below 2^48 and a document holds fewer than 2^16 actors. Actor indexes are local to one
// document (or one decoded change set); ordering always goes by (counter, actor bytes), via
// `Engine::rank`.
//
// Sequences (lists and text) are RGA arrays kept in chunks of at most kChunkMax elements,
// tombstones included, with a visible count per chunk, a cursor that remembers the last
// index lookup, and an index from element id to chunk (ElemIndex). Chunk arrays come from
// huge-page slabs (slab_alloc).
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

#include "pelm/base/error.hpp"
#include "pelm/crdt/types.hpp"

namespace pelm::crdt::detail {

inline constexpr std::uint64_t kMaxCounter = (std::uint64_t{1} << 48) - 1;
inline constexpr std::uint32_t kMaxActors = 1u << 16;
inline constexpr std::uint32_t kNoKey = 0xffffffffu;

constexpr std::uint64_t make_id(std::uint64_t counter, std::uint32_t actor) {
  return (counter << 16) | actor;
}
constexpr std::uint64_t id_counter(std::uint64_t id) { return id >> 16; }
constexpr std::uint32_t id_actor(std::uint64_t id) {
  return static_cast<std::uint32_t>(id & 0xffff);
}

enum class Action : std::uint8_t { make_map = 0, make_list, make_text, put, del, inc, mark };
inline constexpr std::uint8_t kMaxAction = 6;

// Scalar tags. `character` is a text element (payload = code point); `object` only occurs in
// registers (payload = object index).
enum class Tag : std::uint8_t {
  null = 0,
  false_,
  true_,
  int_,
  uint_,
  f64,
  str,
  bytes,
  counter,
  character,
  object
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
struct Op {
  std::uint64_t id = 0;
  std::uint64_t obj = 0;
  std::uint64_t ref = 0;
  std::uint64_t ref2 = 0;
  std::uint64_t payload = 0;  // int/uint/f64 bits/char, or string pool index for str/bytes
  std::uint32_t key = kNoKey;
  std::uint32_t pred_begin = 0;
  std::uint32_t pred_count = 0;
  Action action = Action::put;
  bool insert = false;
  Tag tag = Tag::null;
  std::uint8_t flags = 0;
};

// A committed change in a document's history (20 bytes). Its hash lives in a parallel array,
// its op count and ops packed in the op arena (pack_ops). Deps, stored clock and time/message
// live in a side record, except for the common "plain" change: one dependency (the change
// before it, the only head when it was made: no stored clock), time 0 and no message.
inline constexpr std::uint32_t kNoDeps = 0xffffffffu;   // ChangeExt::deps: no dependencies
inline constexpr std::uint32_t kPrevDep = 0xfffffffeu;  // one dependency: the change before
inline constexpr std::uint32_t kNoMeta = 0xffffffffu;   // time 0, no message
inline constexpr std::uint32_t kPlain = 0xffffffffu;    // ChangeRec::ext of a plain change
inline constexpr std::uint32_t kPrefixClock = 0xffffffffu;  // ChangeExt::clock: see there
struct ChangeRec {
  std::uint32_t start_lo = 0;  // start_op, low 32 bits
  std::uint16_t start_hi = 0;  // start_op, high 16 bits
  std::uint16_t actor_ = 0;
  std::uint32_t seq = 0;
  std::uint32_t op_pos = 0;  // byte offset of the packed ops in the op arena
  std::uint32_t ext = kPlain;
  std::uint64_t start_op() const { return std::uint64_t{start_hi} << 32 | start_lo; }
  std::uint32_t actor() const { return actor_; }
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
};

// `bytes` of uninitialised memory for std::free; with `huge` and from kHugeFrom bytes on, whole
// transparent huge pages. On the virtual machines this runs on, a first touch of a 4 KiB page
// costs as much as ~15 us of work, a 2 MiB huge page little more than one 4 KiB page: a big
// structure costs less time in huge pages even when most of its last page stays unused.
inline constexpr std::size_t kHugeFrom = std::size_t{512} << 10;
void* alloc_block(std::size_t bytes, bool huge);

// Small arrays (up to kSlabMax bytes, rounded up to a power of two from 64) carved from
// huge-page slabs shared by every document, with a free list per size; bigger ones come from
// malloc. Freed arrays are reused, their memory is not given back to the system. Thread-safe.
inline constexpr std::size_t kSlabMax = 4096;
void* slab_alloc(std::size_t bytes);
void slab_free(void* p, std::size_t bytes);

// A stateless allocator drawing from `Source` (static allocate(bytes) and deallocate(p, bytes)).
template <typename T, typename Source>
struct SourceAlloc {
  using value_type = T;
  template <typename U>
  struct rebind {
    using other = SourceAlloc<U, Source>;
  };
  SourceAlloc() = default;
  template <typename U>
  SourceAlloc(const SourceAlloc<U, Source>&) {}  // NOLINT(google-explicit-constructor)
  T* allocate(std::size_t n) { return static_cast<T*>(Source::allocate(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) { Source::deallocate(p, n * sizeof(T)); }
  friend bool operator==(const SourceAlloc&, const SourceAlloc&) { return true; }
};

struct SlabSource {
  static void* allocate(std::size_t bytes) { return slab_alloc(bytes); }
  static void deallocate(void* p, std::size_t bytes) { slab_free(p, bytes); }
};
struct HugePageSource {
  static void* allocate(std::size_t bytes) { return alloc_block(bytes, true); }
  static void deallocate(void* p, std::size_t) { std::free(p); }
};

// For containers of many small arrays, such as the chunks of a sequence: a big document does
// not take a fresh 4 KiB page every few chunks.
template <typename T>
using SlabAlloc = SourceAlloc<T, SlabSource>;
// For vectors that may grow very large, such as the ops of one open transaction: big blocks
// live in huge pages.
template <typename T>
using HugeAlloc = SourceAlloc<T, HugePageSource>;

// A growable array of trivially copyable T in fixed blocks of one huge page (2 MiB): growing never
// moves elements (no copy of the whole history when it doubles), and blocks after the first
// ask for transparent huge pages, so a long history costs few page faults.
template <typename T>
class Chunked {
 public:
  static constexpr std::size_t kBlock = (std::size_t{2} << 20) / sizeof(T);

  Chunked() = default;
  Chunked(const Chunked& other) { *this = other; }
  Chunked& operator=(const Chunked& other) {
    if (this == &other) return *this;
    n_ = 0;
    for (std::size_t b = 0; b * kBlock < other.n_; ++b) {
      std::size_t count = std::min(kBlock, other.n_ - b * kBlock);
      if (b == blocks_.size()) add_block();
      if (b == 0) reserve_first(count);
      std::memcpy(static_cast<void*>(blocks_[b].get()), other.blocks_[b].get(), count * sizeof(T));
    }
    n_ = other.n_;
    return *this;
  }
  Chunked(Chunked&& other) noexcept
      : blocks_(std::move(other.blocks_)),
        n_(std::exchange(other.n_, 0)),
        first_capacity_(std::exchange(other.first_capacity_, 0)) {
    other.blocks_.clear();
  }
  Chunked& operator=(Chunked&& other) noexcept {
    blocks_ = std::move(other.blocks_);
    other.blocks_.clear();
    n_ = std::exchange(other.n_, 0);
    first_capacity_ = std::exchange(other.first_capacity_, 0);
    return *this;
  }

  T& operator[](std::size_t i) { return blocks_[i / kBlock].get()[i % kBlock]; }
  const T& operator[](std::size_t i) const { return blocks_[i / kBlock].get()[i % kBlock]; }
  std::size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  T& back() { return (*this)[n_ - 1]; }
  const T& back() const { return (*this)[n_ - 1]; }
  T& emplace_back() {
    if (n_ / kBlock == blocks_.size()) add_block();
    if (n_ == first_capacity_ && n_ < kBlock) reserve_first(n_ + 1);
    T* slot = &(*this)[n_++];
    return *new (slot) T{};
  }
  void push_back(const T& v) { emplace_back() = v; }
  void pop_back() { --n_; }
  // Shrinks, or grows with default values.
  void resize(std::size_t n) {
    while (n_ < n) emplace_back();
    n_ = n;
  }
  // Makes room for `n` elements in all without moving any later (the first block is sized at
  // once, the block list is reserved).
  void reserve(std::size_t n) {
    if (n == 0) return;
    blocks_.reserve((n + kBlock - 1) / kBlock);
    if (blocks_.empty()) add_block();
    reserve_first(std::min(n, kBlock));
  }

 private:
  struct Free {
    void operator()(T* p) const { std::free(p); }
  };
  void add_block();
  // The first block starts small and doubles up to kBlock, so small documents stay small.
  void reserve_first(std::size_t n) {
    if (n <= first_capacity_) return;
    std::size_t cap = std::max<std::size_t>(first_capacity_ * 2, 16);
    while (cap < n) cap *= 2;
    cap = std::min(cap, kBlock);
    if (cap >= kBlock / 4) {
      // Big enough: the whole block, in a huge page.
      cap = kBlock;
      void* p = alloc_block(sizeof(T) * kBlock, true);
      if (n_) std::memcpy(p, static_cast<void*>(blocks_[0].get()), n_ * sizeof(T));
      blocks_[0].reset(static_cast<T*>(p));
    } else {
      void* p = std::realloc(blocks_[0].release(), cap * sizeof(T));
      if (!p) throw std::bad_alloc();
      blocks_[0].reset(static_cast<T*>(p));
    }
    first_capacity_ = cap;
  }
  std::vector<std::unique_ptr<T, Free>> blocks_;
  std::size_t n_ = 0;
  std::size_t first_capacity_ = 0;
};

template <typename T>
void Chunked<T>::add_block() {
  if (blocks_.empty()) {
    blocks_.emplace_back(nullptr);
    return;  // allocated by reserve_first
  }
  void* p = alloc_block(sizeof(T) * kBlock, true);
  blocks_.emplace_back(static_cast<T*>(p));
}

// A growable byte array; from 2 MiB on it lives in huge pages.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(const ByteBuffer& other) { *this = other; }
  ByteBuffer& operator=(const ByteBuffer& other) {
    if (this == &other) return *this;
    size_ = 0;
    if (other.size_ > cap_) grow(other.size_);
    if (other.size_) std::memcpy(data_.get(), other.data_.get(), other.size_);
    size_ = other.size_;
    return *this;
  }
  ByteBuffer(ByteBuffer&& other) noexcept
      : data_(std::move(other.data_)),
        size_(std::exchange(other.size_, 0)),
        cap_(std::exchange(other.cap_, 0)) {}
  ByteBuffer& operator=(ByteBuffer&& other) noexcept {
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
    cap_ = std::exchange(other.cap_, 0);
    return *this;
  }

  std::size_t size() const { return size_; }
  std::uint8_t* data() { return data_.get(); }
  const std::uint8_t* data() const { return data_.get(); }
  void push_back(std::uint8_t b) {
    if (size_ == cap_) grow(size_ + 1);
    data_.get()[size_++] = b;
  }
  // Shrinks, or grows with zeros.
  void resize(std::size_t n) {
    if (n > cap_) grow(n);
    if (n > size_) std::memset(data_.get() + size_, 0, n - size_);
    size_ = n;
  }
  // Grows to `n` bytes left for the caller to fill.
  void resize_for_overwrite(std::size_t n) {
    if (n > cap_) grow(n);
    size_ = n;
  }
  void reserve(std::size_t n) {
    if (n > cap_) grow(n);
  }

 private:
  struct Free {
    void operator()(std::uint8_t* p) const { std::free(p); }
  };
  void grow(std::size_t need) {
    std::size_t cap = std::max<std::size_t>({need, 2 * cap_, 256});
    void* p = alloc_block(cap, true);
    if (size_) std::memcpy(p, data_.get(), size_);
    data_.reset(static_cast<std::uint8_t*>(p));
    cap_ = cap;
  }
  std::unique_ptr<std::uint8_t, Free> data_;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
};

using ChangeStore = Chunked<ChangeRec>;
using HashStore = Chunked<ChangeHash>;

// String values by index: a document's own strings or the views of a decoded change.
struct StringTable {
  const std::string* owned = nullptr;
  const std::string_view* views = nullptr;
  std::string_view operator[](std::uint64_t i) const {
    return owned ? std::string_view(owned[i]) : views[i];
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
};

// SHA-256 of the canonical encoding of a change with these deps and ops (preds[op.pred_begin..]).
ChangeHash hash_change(const Names& names, const ChangeHeader& change,
                       std::span<const ChangeHash> deps, std::span<const Op> ops,
                       const std::uint64_t* preds, std::string& scratch);
// SHA-256 of any bytes.
ChangeHash sha256(std::string_view bytes);
// SHA-256 of prefix + rest, where prefix (a multiple of 64 bytes) repeats from call to call.
ChangeHash sha256_prefixed(std::string_view prefix, std::string_view rest);

// Ops of one change packed into a byte arena (history in memory): their count, then the ops.
// Ids are relative to the change's actor and start op; pack/unpack are exact inverses.
void pack_ops(ByteBuffer& arena, std::uint64_t start_op, std::span<const Op> ops,
              const std::uint64_t* preds);
// Appends the ops to `ops` and their preds to `preds` (pred_begin indexes `preds`).
void unpack_ops(const std::uint8_t* packed, std::uint32_t actor, std::uint64_t start_op,
                std::vector<Op>& ops, std::vector<std::uint64_t>& preds);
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
  std::vector<Op> ops;
  std::vector<std::uint64_t> preds;
  // Per change: dep_begin/dep_count index `deps`, each a hash (in-set deps already hashed).
  std::vector<ChangeHash> deps;
};

// One change as the encoder takes it. Deps are sorted by hash; `position` is the dep's place
// in the set being written, or -1 when it is outside the set.
struct EncodeChange {
  ChangeHeader header;
  std::vector<Op> ops;
  std::vector<std::uint64_t> preds;
  struct Dep {
    std::int64_t position = -1;
    ChangeHash hash;
  };
  std::vector<Dep> deps;
};
// The changes to write, in an order where every dep inside the set comes first. `get(k, out)`
// fills change k; the encoder reads every change twice.
struct EncodeSource {
  const std::vector<std::string>* actors;
  const std::vector<std::string>* keys;
  const std::vector<std::string>* strings;
  std::size_t count = 0;
  std::function<void(std::size_t, EncodeChange&)> get;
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
  std::int64_t svarint() {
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

// Columns of the change-set format (docs/crdt-format.md).
inline constexpr std::size_t kChangeSetColumns = 24;

// One change read from a change set; ids, keys and strings are local to the set (actors and
// keys index ChangeReader's tables, string payloads index `strings`).
struct ReadChange {
  ChangeHeader header;
  std::vector<std::uint64_t> dep_back;  // per dep: k > 0 = the change k places earlier, 0 = hash
  std::vector<ChangeHash> dep_hashes;   // the hashes of the deps with dep_back 0, in order
  std::vector<Op> ops;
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
  // Reads the next change (REQUIRES: fewer than change_count() read so far).
  Result<void> next(ReadChange& out);
  // After the last change: every column read to its end.
  Result<void> finish() const;

 private:
  ByteBuffer owned_;
  std::vector<std::string> actors_, keys_;
  std::uint64_t n_changes_ = 0, n_ops_ = 0, ops_read_ = 0, changes_read_ = 0;
  std::array<ByteReader, kChangeSetColumns> cols_{};
  bool bad_ = false;  // a read past the end or a malformed value in any column
  std::vector<std::uint64_t> last_seq_;
  std::uint64_t prev_end_ = 0, prev_obj_ctr_ = 0, prev_target_ = 0;
  std::int64_t prev_time_ = 0;
};

Result<DecodedSet> decode_set(std::span<const std::uint8_t> bytes);

// A zero-filled array of trivially copyable T; large ones live in huge pages (see alloc_block).
template <typename T>
class FlatArray {
 public:
  FlatArray() = default;
  FlatArray(const FlatArray& other) { *this = other; }
  FlatArray& operator=(const FlatArray& other) {
    if (this == &other) return *this;
    assign(other.size_);
    if (size_) std::memcpy(data_.get(), other.data_.get(), size_ * sizeof(T));
    return *this;
  }
  FlatArray(FlatArray&&) noexcept = default;
  FlatArray& operator=(FlatArray&&) noexcept = default;

  // `n` zero elements.
  void assign(std::size_t n) {
    data_.reset();
    size_ = n;
    if (!n) return;
    const std::size_t bytes = n * sizeof(T);
    void* p = alloc_block(bytes, true);
    std::memset(p, 0, bytes);
    data_.reset(static_cast<T*>(p));
  }
  void clear_all() {
    if (size_) std::memset(static_cast<void*>(data_.get()), 0, size_ * sizeof(T));
  }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](std::size_t i) { return data_.get()[i]; }
  const T& operator[](std::size_t i) const { return data_.get()[i]; }

 private:
  struct Free {
    void operator()(T* p) const { std::free(p); }
  };
  std::unique_ptr<T, Free> data_;
  std::size_t size_ = 0;
};

// Open-addressing map from nonzero 64-bit keys to 32-bit values. Large tables live in huge
// pages (see alloc_block).
class IdMap {
 public:
  IdMap() = default;
  IdMap(const IdMap& other) { *this = other; }
  IdMap& operator=(const IdMap& other) {
    if (this == &other) return *this;
    allocate(other.capacity_);
    if (capacity_)
      std::memcpy(static_cast<void*>(slots_.get()), other.slots_.get(), capacity_ * sizeof(Slot));
    size_ = other.size_;
    return *this;
  }
  IdMap(IdMap&&) noexcept = default;
  IdMap& operator=(IdMap&&) noexcept = default;

  void put(std::uint64_t key, std::uint32_t value);
  const std::uint32_t* find(std::uint64_t key) const;
  // Removes `key` (no-op when absent); later keys of its probe run shift back into the gap.
  void erase(std::uint64_t key);
  void clear() {
    slots_.reset();
    capacity_ = size_ = 0;
  }

 private:
  // 12 bytes: the key in two halves keeps the slot free of padding.
  struct Slot {
    std::uint32_t key_lo = 0;
    std::uint32_t key_hi = 0;
    std::uint32_t value = 0;
    std::uint64_t key() const { return std::uint64_t{key_hi} << 32 | key_lo; }
  };
  struct Free {
    void operator()(Slot* p) const { std::free(p); }
  };
  void allocate(std::size_t capacity);
  void grow();
  std::unique_ptr<Slot, Free> slots_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

// Element id -> chunk id for one sequence. Elements come in runs (an actor's consecutive
// counters, as typed), so ids are kept in groups of 16 consecutive counters of one actor: a
// table from group to a row of 16 chunk ids. A typed text costs ~4.5 bytes an element instead of
// a hash slot each, and a run of inserts finds its row without a lookup.
class ElemIndex {
 public:
  void put(std::uint64_t id, std::uint32_t chunk);
  // Forgets `id` (no-op when absent).
  void erase(std::uint64_t id) {
    if (find(id)) rows_[last_row_].chunk[id_counter(id) & 15] = kAbsent;
  }
  // Null when `id` is absent.
  const std::uint32_t* find(std::uint64_t id) const {
    const std::uint64_t group = group_of(id);
    if (group != last_group_) {
      const std::uint32_t* row = groups_.find(group);
      if (!row) return nullptr;
      last_group_ = group;
      last_row_ = *row;
    }
    const std::uint32_t* slot = &rows_[last_row_].chunk[id_counter(id) & 15];
    return *slot == kAbsent ? nullptr : slot;
  }

 private:
  static constexpr std::uint32_t kAbsent = 0xffffffffu;
  struct Row {
    std::uint32_t chunk[16];
  };
  static std::uint64_t group_of(std::uint64_t id) {
    return make_id((id_counter(id) >> 4) + 1, id_actor(id));
  }

  IdMap groups_;  // group -> row index
  Chunked<Row> rows_;
  mutable std::uint64_t last_group_ = 0;  // the group looked up last, and its row
  mutable std::uint32_t last_row_ = 0;
};

}  // namespace pelm::crdt::detail
