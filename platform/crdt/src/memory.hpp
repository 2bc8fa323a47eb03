// Memory of the document store: allocation in huge pages and from slabs, growable arrays that
// never move their elements, and the id maps of objects and sequence elements.
//
// Sequences (lists and text) keep their elements in chunks whose arrays come from huge-page
// slabs (slab_alloc), with an index from run start to chunk (RunIndex).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "ids.hpp"

namespace pelm::crdt::detail {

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
  // The first block starts small (kFirst elements) and doubles up to kBlock, so small
  // documents stay small.
  static constexpr std::size_t kFirst = std::max<std::size_t>(2, 256 / sizeof(T));
  void reserve_first(std::size_t n) {
    if (n <= first_capacity_) return;
    std::size_t cap = std::max<std::size_t>(first_capacity_ * 2, kFirst);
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
  // Adds `key` with `value` unless present; false (and nothing changed) when present.
  bool insert(std::uint64_t key, std::uint32_t value);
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

// Run start -> chunk id for one sequence. A sequence keeps its elements in runs (consecutive
// counters of one actor, see Seq) and the index holds one entry per run, however long: the chunk
// of element `id` is that of the run with the greatest start at or before `id` among its actor's.
// Entries are ordered by (actor, counter) in leaves of up to kLeaf, so a lookup is two binary
// searches (one when it stays in the leaf used last) and a pasted million characters cost one
// entry.
class RunIndex {
 public:
  // Sets the chunk of the run starting at `first`, adding the entry when new.
  void put(std::uint64_t first, std::uint32_t chunk);
  // Forgets the run starting at `first` (no-op when absent).
  void erase(std::uint64_t first);
  // The run starting at `first` starts at `moved` now (the same actor's; no other run starts
  // between the two): its entry changes in place.
  void rekey(std::uint64_t first, std::uint64_t moved);
  // The chunk of the run of `id`'s actor with the greatest start <= `id`; null when there is
  // none. That run need not reach as far as `id`: the caller checks its length.
  const std::uint32_t* find(std::uint64_t id) const;
  // Entries (runs) held.
  std::size_t size() const { return size_; }

 private:
  static constexpr std::size_t kLeaf = 64;
  template <std::size_t N>
  struct Entries {
    std::uint32_t n = 0;
    std::uint64_t key[N];
    std::uint32_t chunk[N];
  };
  using Leaf = Entries<kLeaf>;
  // A short text has a few runs: they stay in the index itself until there are more.
  static constexpr std::size_t kInline = 4;
  // Actor first: one actor's runs are contiguous, in counter order.
  static std::uint64_t key_of(std::uint64_t id) {
    return std::uint64_t{id_actor(id)} << 48 | id_counter(id);
  }
  // Order position of the leaf that holds `key` or would: the last whose first key <= `key`,
  // else the first. REQUIRES: !order_.empty().
  std::size_t leaf_for(std::uint64_t key) const;
  // Splits the full leaf at order position `at`; returns the order position of the leaf that
  // now takes `key`.
  std::size_t split_leaf(std::size_t at, std::uint64_t key);

  Entries<kInline> inline_;            // the entries while there are no leaves
  std::vector<std::uint64_t> firsts_;  // first key of each leaf, in key order
  std::vector<std::uint32_t> order_;   // leaf ids in key order
  std::vector<Leaf> leaves_;           // by leaf id
  std::vector<std::uint32_t> free_;    // ids of leaves emptied and taken out of the order
  std::size_t size_ = 0;
  mutable std::size_t last_ = 0;  // order position of the leaf used last
};

}  // namespace pelm::crdt::detail
