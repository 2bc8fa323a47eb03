// Internals of the document store. Nothing outside platform/crdt/src includes this.
//
// Ids: an OpId packs (counter << 16 | actor index) in 64 bits; counters are Lamport clocks
// below 2^48 and a document holds fewer than 2^16 actors. Actor indexes are local to one
// document (or one decoded change set); ordering always goes by (counter, actor bytes), via
// `Engine::rank`.
//
// Sequences (lists and text) are RGA arrays kept in chunks of at most kChunkMax elements,
// tombstones included, with a visible count per chunk, a cursor that remembers the last
// index lookup, and an open-addressing index from element id to chunk.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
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

// A change in memory. Deps are indexes into the owning table (document or decoded set).
struct ChangeRec {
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
  std::uint64_t max_op = 0;  // greatest counter in this change and its ancestors
  // Vector clock (documents only): per actor, the greatest counter of that actor in this change
  // and its ancestors; entries clock_pool[clock_begin, +clock_count), sorted by actor index.
  std::uint32_t clock_begin = 0;
  std::uint32_t clock_count = 0;
};

struct ClockEntry {
  std::uint32_t actor = 0;
  std::uint64_t counter = 0;
};

// A growable array of trivially copyable T in fixed blocks of 2^kLog elements: growing never
// moves elements (no copy of the whole history when it doubles), and blocks after the first
// ask for transparent huge pages, so a long history costs few page faults.
template <typename T, unsigned kLog>
class Chunked {
 public:
  static constexpr std::size_t kBlock = std::size_t{1} << kLog;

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

  T& operator[](std::size_t i) { return blocks_[i >> kLog].get()[i & (kBlock - 1)]; }
  const T& operator[](std::size_t i) const { return blocks_[i >> kLog].get()[i & (kBlock - 1)]; }
  std::size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  T& back() { return (*this)[n_ - 1]; }
  const T& back() const { return (*this)[n_ - 1]; }
  T& emplace_back() {
    if ((n_ >> kLog) == blocks_.size()) add_block();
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
  void reserve(std::size_t) {}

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
    void* p = std::realloc(blocks_[0].release(), cap * sizeof(T));
    if (!p) throw std::bad_alloc();
    blocks_[0].reset(static_cast<T*>(p));
    first_capacity_ = cap;
  }
  std::vector<std::unique_ptr<T, Free>> blocks_;
  std::size_t n_ = 0;
  std::size_t first_capacity_ = 0;
};

void* alloc_block(std::size_t bytes, bool huge);

template <typename T, unsigned kLog>
void Chunked<T, kLog>::add_block() {
  if (blocks_.empty()) {
    blocks_.emplace_back(nullptr);
    return;  // allocated by reserve_first
  }
  void* p = alloc_block(sizeof(T) * kBlock, true);
  blocks_.emplace_back(static_cast<T*>(p));
}

using OpStore = Chunked<Op, 15>;
using ChangeStore = Chunked<ChangeRec, 14>;

// The tables a change refers to, so the canonical encoder can read either a document or a
// decoded set.
struct Tables {
  const std::vector<std::string>* actors;
  const std::vector<std::string>* keys;
  const std::vector<std::string>* strings;
  const std::vector<std::string>* messages;
  const OpStore* ops;
  const std::vector<std::uint64_t>* preds;
};

// SHA-256 of the canonical encoding of `change`, whose deps hashes are `deps`.
ChangeHash hash_change(const Tables& t, const ChangeRec& change, std::span<const ChangeHash> deps,
                       std::string& scratch);

// Changes decoded from bytes: own tables, deps either inside the set or external hashes.
struct DecodedSet {
  std::vector<std::string> actors, keys, strings, messages;
  ChangeStore changes;
  OpStore ops;
  std::vector<std::uint64_t> preds;
  // Per change: dep_begin/dep_count index `deps`, each a hash (in-set deps already hashed).
  std::vector<ChangeHash> deps;
};

// Encodes the changes `order` (indexes into `changes`; every dep that is itself in the
// order comes earlier) as one change set.
struct EncodeInput {
  Tables tables;
  const ChangeStore* changes;
  const std::vector<std::uint32_t>* dep_pool;  // ChangeRec::dep_begin/count index this
  std::vector<std::uint32_t> order;
};
Bytes encode_set(const EncodeInput& in);
Result<DecodedSet> decode_set(std::span<const std::uint8_t> bytes);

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
  void clear() {
    slots_.reset();
    capacity_ = size_ = 0;
  }

 private:
  struct Slot {
    std::uint64_t key = 0;
    std::uint32_t value = 0;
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

}  // namespace pelm::crdt::detail
