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
#include <iterator>
#include <new>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "ids.hpp"

namespace pelm::crdt::detail {

// `bytes` of uninitialised memory, for free_block(p, bytes, huge); with `huge` and from
// kHugeFrom bytes on, whole transparent huge pages mapped for this block alone, which
// free_block gives back to the system at once (a freed block does not stay in the process as
// malloc's free memory). On the virtual machines this runs on, a first touch of a 4 KiB page
// costs as much as ~12 us of work, a 2 MiB huge page (which is zeroed whole) as much as 100 to
// 300 of them: a big structure costs less time in huge pages, but a block's last huge page is
// taken only when the block fills at least kHugeFrom bytes of it.
inline constexpr std::size_t kHugeFrom = std::size_t{512} << 10;
void* alloc_block(std::size_t bytes, bool huge);
// The same, zero-filled. A freshly mapped block is zero already and is not written here, so
// its pages are first touched by their first real use.
void* alloc_zeroed_block(std::size_t bytes, bool huge);
void free_block(void* p, std::size_t bytes, bool huge);

// A block from alloc_block, freed with it.
template <typename T>
class BlockPtr {
 public:
  BlockPtr() = default;
  static BlockPtr allocate(std::size_t bytes, bool huge, bool zeroed) {
    BlockPtr b;
    b.p_ = static_cast<T*>(zeroed ? alloc_zeroed_block(bytes, huge) : alloc_block(bytes, huge));
    b.bytes_ = bytes;
    b.huge_ = huge;
    return b;
  }
  ~BlockPtr() { reset(); }
  BlockPtr(BlockPtr&& other) noexcept
      : p_(std::exchange(other.p_, nullptr)), bytes_(other.bytes_), huge_(other.huge_) {}
  BlockPtr& operator=(BlockPtr&& other) noexcept {
    if (this != &other) {
      reset();
      p_ = std::exchange(other.p_, nullptr);
      bytes_ = other.bytes_;
      huge_ = other.huge_;
    }
    return *this;
  }
  BlockPtr(const BlockPtr&) = delete;
  BlockPtr& operator=(const BlockPtr&) = delete;

  void reset() {
    if (p_) free_block(p_, bytes_, huge_);
    p_ = nullptr;
  }
  T* get() const { return p_; }

 private:
  T* p_ = nullptr;
  std::size_t bytes_ = 0;
  bool huge_ = false;
};

// Small arrays (up to kSlabMax bytes, rounded up to a power of two from 64) carved from
// huge-page slabs shared by every document, with a free list per size; bigger ones come from
// malloc. Freed arrays are reused, their memory is not given back to the system. Thread-safe.
inline constexpr std::size_t kSlabMax = 4096;
void* slab_alloc(std::size_t bytes);
void slab_free(void* p, std::size_t bytes);
// The same for objects of one size, rounded up to 64 bytes only (a size up to kSlabMax has a
// free list of its own): for the many equal objects that small parts of a document hold out of
// line, which the array sizes above would round up by as much as half.
void* slab_alloc_exact(std::size_t bytes);
void slab_free_exact(void* p, std::size_t bytes);

// A stateless allocator drawing from `Source` (static allocate(bytes) and deallocate(p, bytes)).
// Asks the kernel to map the pages under [p, p + bytes) before a big copy writes them: one call
// instead of a fault per 4 KiB page, which costs about half as much where faults are dear (as
// in virtual machines). Only for big ranges; a kernel without the call leaves the copy to fault.
void prefault(void* p, std::size_t bytes);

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
  static void deallocate(void* p, std::size_t bytes) { free_block(p, bytes, true); }
};

// For containers of many small arrays, such as the chunks of a sequence: a big document does
// not take a fresh 4 KiB page every few chunks.
template <typename T>
using SlabAlloc = SourceAlloc<T, SlabSource>;
// For vectors that may grow very large, such as the translated ops of a received change: big
// blocks live in huge pages.
template <typename T>
using HugeAlloc = SourceAlloc<T, HugePageSource>;

// The UTF-8 of a text's characters: a short one held in the string or from malloc, one of
// kHugeFrom bytes or more in huge pages of its own (a pasted megabyte faults one 2 MiB page in,
// not 245 pages of 4 KiB). reserve_text sizes a big one to fill the huge pages it takes.
using TextBytes = std::basic_string<char, std::char_traits<char>, HugeAlloc<char>>;
inline constexpr std::size_t kHugePage = std::size_t{2} << 20;
// Makes room in `t` for `need` bytes in all.
inline void reserve_text(TextBytes& t, std::size_t need) {
  if (need <= t.capacity()) return;
  std::size_t cap = std::max(need, 2 * t.capacity());
  // The string asks for one byte more than its capacity (its terminating zero).
  if (cap + 1 >= kHugeFrom) cap = (cap + kHugePage) / kHugePage * kHugePage - 1;
  t.reserve(cap);
}

// A growable array in fixed blocks of one huge page (2 MiB): growing never moves elements (no
// copy of the whole array when it doubles, no second fault on its old pages), and blocks after
// the first ask for transparent huge pages, so a long history or a big transaction costs few
// page faults. The first block starts small and doubles up to a whole block, so small documents
// stay small; only while it grows do its elements move (trivially copyable ones by memcpy).
// Elements are indexed as in a vector; references stay valid until the element is removed,
// except into a first block that is still growing.
template <typename T>
class Chunked {
  static constexpr bool kTrivial = std::is_trivially_copyable_v<T>;

 public:
  static constexpr std::size_t kBlock = (std::size_t{2} << 20) / sizeof(T);

  Chunked() = default;
  ~Chunked() { release(); }
  Chunked(const Chunked& other) { *this = other; }
  Chunked& operator=(const Chunked& other) {
    if (this == &other) return *this;
    clear();
    reserve(other.n_);
    for (std::size_t b = 0; b * kBlock < other.n_; ++b) {
      const std::size_t count = std::min(kBlock, other.n_ - b * kBlock);
      if (b == blocks_.size()) add_block();
      T* to = blocks_[b];
      const T* from = other.blocks_[b];
      if constexpr (kTrivial) {
        std::memcpy(static_cast<void*>(to), from, count * sizeof(T));
        n_ += count;
      } else {
        for (std::size_t k = 0; k < count; ++k, ++n_) new (to + k) T(from[k]);
      }
    }
    return *this;
  }
  Chunked(Chunked&& other) noexcept
      : blocks_(std::move(other.blocks_)),
        n_(std::exchange(other.n_, 0)),
        first_capacity_(std::exchange(other.first_capacity_, 0)) {
    other.blocks_.clear();
  }
  Chunked& operator=(Chunked&& other) noexcept {
    if (this == &other) return *this;
    release();
    blocks_ = std::move(other.blocks_);
    other.blocks_.clear();
    n_ = std::exchange(other.n_, 0);
    first_capacity_ = std::exchange(other.first_capacity_, 0);
    return *this;
  }

  T& operator[](std::size_t i) { return blocks_[i / kBlock][i % kBlock]; }
  const T& operator[](std::size_t i) const { return blocks_[i / kBlock][i % kBlock]; }
  std::size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  T& front() { return (*this)[0]; }
  const T& front() const { return (*this)[0]; }
  T& back() { return (*this)[n_ - 1]; }
  const T& back() const { return (*this)[n_ - 1]; }
  template <typename... Args>
  T& emplace_back(Args&&... args) {
    if (n_ / kBlock == blocks_.size()) add_block();
    if (n_ == first_capacity_ && n_ < kBlock) reserve_first(n_ + 1);
    T* slot = &(*this)[n_];
    T* made = new (slot) T{std::forward<Args>(args)...};
    ++n_;
    return *made;
  }
  void push_back(const T& v) { emplace_back(v); }
  void pop_back() {
    --n_;
    if constexpr (!kTrivial) (*this)[n_].~T();
  }
  // Shrinks, or grows with default values. Blocks stay allocated.
  void resize(std::size_t n) {
    while (n_ < n) emplace_back();
    if constexpr (!kTrivial) {
      for (std::size_t i = n; i < n_; ++i) (*this)[i].~T();
    }
    n_ = std::min(n_, n);
  }
  // Grows to `n` elements (REQUIRES: n >= size()), the new ones not written: each must be
  // written before it is read. Every block is in place afterwards, so writing the elements,
  // from any thread, moves and allocates nothing.
  void resize_for_overwrite(std::size_t n)
    requires kTrivial
  {
    if (n <= n_) return;
    reserve(n);
    while (blocks_.size() * kBlock < n) add_block();
    n_ = n;
  }
  // Removes every element; the memory stays for reuse.
  void clear() { resize(0); }
  // Removes every element and frees the blocks.
  void release() {
    clear();
    for (std::size_t b = 0; b < blocks_.size(); ++b)
      if (b == 0) {
        free_block(blocks_[0], first_capacity_ * sizeof(T), first_capacity_ == kBlock);
      } else {
        free_block(blocks_[b], kBlock * sizeof(T), true);
      }
    blocks_.clear();
    first_capacity_ = 0;
  }
  // Bytes of the blocks held.
  std::size_t capacity_bytes() const {
    return blocks_.empty() ? 0 : (first_capacity_ + (blocks_.size() - 1) * kBlock) * sizeof(T);
  }
  // Makes room for `n` elements in all without moving any later (the first block is sized at
  // once, the block list is reserved).
  void reserve(std::size_t n) {
    if (n == 0) return;
    blocks_.reserve((n + kBlock - 1) / kBlock);
    if (blocks_.empty()) add_block();
    reserve_first(std::min(n, kBlock));
  }

  // The first block's elements, then each later block's: calls f(const T* first, count).
  template <typename F>
  void for_each_block(F&& f) const {
    for (std::size_t b = 0; b * kBlock < n_; ++b)
      f(static_cast<const T*>(blocks_[b]), std::min(kBlock, n_ - b * kBlock));
  }
  const T* const* blocks() const { return blocks_.data(); }
  T* const* blocks() { return blocks_.data(); }

  template <typename Owner, typename V>
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = V*;
    using reference = V&;
    Iterator(Owner* c, std::size_t i) : c_(c), i_(i) {}
    V& operator*() const { return (*c_)[i_]; }
    V* operator->() const { return &(*c_)[i_]; }
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    Iterator operator++(int) { return Iterator(c_, i_++); }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.i_ == b.i_; }

   private:
    Owner* c_;
    std::size_t i_;
  };
  using iterator = Iterator<Chunked, T>;
  using const_iterator = Iterator<const Chunked, const T>;
  iterator begin() { return {this, 0}; }
  iterator end() { return {this, n_}; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, n_}; }

 private:
  void add_block();
  // The first block starts small (kFirst elements) and doubles up to kBlock, so small
  // documents stay small.
  static constexpr std::size_t kFirst = std::max<std::size_t>(2, 256 / sizeof(T));
  void reserve_first(std::size_t n) {
    if (n <= first_capacity_) return;
    std::size_t cap = std::max<std::size_t>(first_capacity_ * 2, kFirst);
    while (cap < n) cap *= 2;
    cap = std::min(cap, kBlock);
    if (cap >= kBlock / 4) cap = kBlock;  // big enough: the whole block, in a huge page
    const std::size_t live = std::min(n_, kBlock);
    void* p;
    if (kTrivial && cap < kBlock) {
      p = std::realloc(static_cast<void*>(blocks_[0]), cap * sizeof(T));
      if (!p) throw std::bad_alloc();
    } else {
      p = alloc_block(sizeof(T) * cap, cap == kBlock);
      T* from = blocks_[0];
      if constexpr (kTrivial) {
        if (live) std::memcpy(p, static_cast<void*>(from), live * sizeof(T));
      } else {
        for (std::size_t k = 0; k < live; ++k) {
          new (static_cast<T*>(p) + k) T(std::move(from[k]));
          from[k].~T();
        }
      }
      free_block(from, first_capacity_ * sizeof(T), false);
    }
    blocks_[0] = static_cast<T*>(p);
    first_capacity_ = cap;
  }
  std::vector<T*> blocks_;
  std::size_t n_ = 0;
  std::size_t first_capacity_ = 0;
};

template <typename T>
void Chunked<T>::add_block() {
  if (blocks_.empty()) {
    blocks_.push_back(nullptr);
    return;  // allocated by reserve_first
  }
  blocks_.push_back(static_cast<T*>(alloc_block(sizeof(T) * kBlock, true)));
}

// Read-only access to `n` elements held in one array or in the blocks of a Chunked: the ops
// and preds of the open transaction (blocks) and of a decoded change (an array) go through
// the same code.
template <typename T>
class BlockSpan {
 public:
  BlockSpan() = default;
  BlockSpan(std::span<const T> s)  // NOLINT(google-explicit-constructor)
      : one_(s.data()), n_(s.size()) {}
  BlockSpan(std::span<T> s)  // NOLINT(google-explicit-constructor)
      : one_(s.data()), n_(s.size()) {}
  template <typename A>
  BlockSpan(const std::vector<T, A>& v)  // NOLINT(google-explicit-constructor)
      : one_(v.data()), n_(v.size()) {}
  BlockSpan(const Chunked<T>& c)  // NOLINT(google-explicit-constructor)
      : blocks_(c.blocks()), n_(c.size()) {}

  const T& operator[](std::size_t i) const {
    return blocks_ ? blocks_[i / Chunked<T>::kBlock][i % Chunked<T>::kBlock] : one_[i];
  }
  std::size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  const T& front() const { return (*this)[0]; }
  const T& back() const { return (*this)[n_ - 1]; }

 private:
  const T* one_ = nullptr;
  const T* const* blocks_ = nullptr;
  std::size_t n_ = 0;
};

// Empties `c`; one past a megabyte gives its memory back.
template <typename T>
void release_or_clear(Chunked<T>& c) {
  if (c.capacity_bytes() > (std::size_t{1} << 20)) {
    c.release();
  } else {
    c.clear();
  }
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
  void grow(std::size_t need) {
    std::size_t cap = std::max<std::size_t>({need, 2 * cap_, 256});
    auto fresh = BlockPtr<std::uint8_t>::allocate(cap, true, false);
    if (size_) std::memcpy(fresh.get(), data_.get(), size_);
    data_ = std::move(fresh);
    cap_ = cap;
  }
  BlockPtr<std::uint8_t> data_;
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
    data_ = BlockPtr<T>::allocate(n * sizeof(T), true, true);
  }
  void clear_all() {
    if (size_) std::memset(static_cast<void*>(data_.get()), 0, size_ * sizeof(T));
  }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](std::size_t i) { return data_.get()[i]; }
  const T& operator[](std::size_t i) const { return data_.get()[i]; }

 private:
  BlockPtr<T> data_;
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
  void allocate(std::size_t capacity);
  void grow();
  BlockPtr<Slot> slots_;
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
  // A leaf id for a new leaf: one emptied earlier, else a new one at the end.
  std::uint32_t take_leaf();
  // Splits the full leaf at order position `at`; returns the order position of the leaf that
  // now takes `key`.
  std::size_t split_leaf(std::size_t at, std::uint64_t key);

  Entries<kInline> inline_;            // the entries while there are no leaves
  std::vector<std::uint64_t> firsts_;  // first key of each leaf, in key order
  std::vector<std::uint32_t> order_;   // leaf ids in key order
  Chunked<Leaf> leaves_;               // by leaf id: growing moves none, in huge pages
  std::vector<std::uint32_t> free_;    // ids of leaves emptied and taken out of the order
  std::size_t size_ = 0;
  mutable std::size_t last_ = 0;  // order position of the leaf used last
};

}  // namespace pelm::crdt::detail
