// Memory of the document store (memory.hpp): huge-page blocks, the slab pool, IdMap and RunIndex.
#include "memory.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>
#include <optional>

// Under AddressSanitizer every array and block is a malloc block of its own, so overruns are
// caught.
#if defined(__SANITIZE_ADDRESS__)
#define PELM_CRDT_OWN_MEMORY 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PELM_CRDT_OWN_MEMORY 0
#endif
#endif
#ifndef PELM_CRDT_OWN_MEMORY
#define PELM_CRDT_OWN_MEMORY 1
#endif

namespace pelm::crdt::detail {

namespace {
constexpr std::size_t kHuge = std::size_t{2} << 20;

bool mapped(std::size_t bytes, bool huge) {
  return PELM_CRDT_OWN_MEMORY && huge && bytes >= kHugeFrom;
}
std::size_t mapped_size(std::size_t bytes) { return (bytes + kHuge - 1) / kHuge * kHuge; }

// malloc's memory for what does not come from mappings or slabs.
void* checked_malloc(std::size_t bytes) {
  void* p = std::malloc(bytes);
  if (!p && bytes) throw std::bad_alloc();
  return p;
}

// Whole huge pages at a huge-page boundary: map one page more, then unmap the ends.
void* map_huge(std::size_t bytes) {
  const std::size_t size = mapped_size(bytes);
  void* raw = mmap(nullptr, size + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                   -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + kHuge - 1) & ~(kHuge - 1);
  if (aligned > start) munmap(raw, aligned - start);
  if (const std::size_t tail = start + size + kHuge - (aligned + size))
    munmap(reinterpret_cast<void*>(aligned + size), tail);
  void* p = reinterpret_cast<void*>(aligned);
  // A last huge page that the block fills only a little of stays in 4 KiB pages: its first
  // touch would zero 2 MiB for the few KiB the block ends with (a decompressed body of
  // 4.07 MiB, say), which costs more than faulting those in page by page.
  const std::size_t whole = bytes / kHuge * kHuge;
  madvise(p, bytes - whole >= kHugeFrom ? size : whole, MADV_HUGEPAGE);
  return p;
}
}  // namespace

void prefault(void* p, std::size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  constexpr std::size_t kPage = 4096;
  if (bytes < (std::size_t{64} << 10)) return;
  const auto from = (reinterpret_cast<std::uintptr_t>(p) + kPage - 1) & ~(kPage - 1);
  const auto to = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(kPage - 1);
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#else
  (void)p;
  (void)bytes;
#endif
}

void* alloc_block(std::size_t bytes, bool huge) {
  if (mapped(bytes, huge)) return map_huge(bytes);
  return checked_malloc(bytes);
}

void* alloc_zeroed_block(std::size_t bytes, bool huge) {
  if (mapped(bytes, huge)) return map_huge(bytes);  // fresh pages read as zero
  void* p = std::calloc(1, bytes);
  if (!p && bytes) throw std::bad_alloc();
  return p;
}

void free_block(void* p, std::size_t bytes, bool huge) {
  if (!p) return;
  if (mapped(bytes, huge)) {
    munmap(p, mapped_size(bytes));
  } else {
    std::free(p);
  }
}

namespace {
// Size classes 64 << k bytes up to kSlabMax, each with a free list threaded through its free
// arrays; new arrays are cut from the current slab. The first slab is kFirstSlab bytes on
// ordinary pages, the others one huge page each: a process with a few texts does not take 2 MiB
// for them, one with many takes few page faults.
constexpr std::size_t kSlabBytes = std::size_t{2} << 20;
constexpr std::size_t kFirstSlab = std::size_t{64} << 10;
constexpr int kSlabClasses = std::countr_zero(kSlabMax / 64) + 1;
struct SlabPool {
  std::mutex mutex;
  void* free_list[kSlabClasses] = {};
  // Free lists of the exact sizes of slab_alloc_exact (a few sizes at most): size, first.
  std::vector<std::pair<std::size_t, void*>> exact_free;
  std::uint8_t* next = nullptr;
  std::uint8_t* end = nullptr;
  std::size_t slab_bytes = kFirstSlab;  // the size of the next slab
};
SlabPool& slab_pool() {
  static SlabPool* pool = new SlabPool;  // never destroyed: arrays may be freed at exit
  return *pool;
}
int slab_class(std::size_t bytes) { return bytes <= 64 ? 0 : std::bit_width(bytes - 1) - 6; }
// Exact sizes are whole cache lines, so every array cut after them stays as aligned as before.
std::size_t exact_size(std::size_t bytes) {
  return std::max<std::size_t>(64, (bytes + 63) & ~std::size_t{63});
}

// `size` bytes from the current slab, or a new one (the rest of the old slab is left unused:
// less than one array of this size). REQUIRES: the pool's mutex held.
void* carve(SlabPool& pool, std::size_t size) {
  if (static_cast<std::size_t>(pool.end - pool.next) < size) {
    const std::size_t bytes = pool.slab_bytes;
    pool.next = static_cast<std::uint8_t*>(alloc_block(bytes, true));
    pool.end = pool.next + bytes;
    pool.slab_bytes = kSlabBytes;
  }
  void* p = pool.next;
  pool.next += size;
  return p;
}
}  // namespace

void* slab_alloc(std::size_t bytes) {
  if (!PELM_CRDT_OWN_MEMORY || bytes > kSlabMax) return checked_malloc(bytes);
  const int k = slab_class(bytes);
  const std::size_t size = std::size_t{64} << k;
  SlabPool& pool = slab_pool();
  std::lock_guard lock(pool.mutex);
  if (void* p = pool.free_list[k]) {
    std::memcpy(&pool.free_list[k], p, sizeof(void*));
    return p;
  }
  return carve(pool, size);
}

void* slab_alloc_exact(std::size_t bytes) {
  if (!PELM_CRDT_OWN_MEMORY || bytes > kSlabMax) return checked_malloc(bytes);
  const std::size_t size = exact_size(bytes);
  SlabPool& pool = slab_pool();
  std::lock_guard lock(pool.mutex);
  // The size's free list is made here, with its first object, so that freeing never allocates.
  auto it = std::find_if(pool.exact_free.begin(), pool.exact_free.end(),
                         [&](const auto& f) { return f.first == size; });
  if (it == pool.exact_free.end()) {
    pool.exact_free.push_back({size, nullptr});
    it = std::prev(pool.exact_free.end());
  }
  if (void* p = it->second) {
    std::memcpy(&it->second, p, sizeof(void*));
    return p;
  }
  return carve(pool, size);
}

void slab_free_exact(void* p, std::size_t bytes) {
  if (!p) return;
  if (!PELM_CRDT_OWN_MEMORY || bytes > kSlabMax) {
    std::free(p);
    return;
  }
  const std::size_t size = exact_size(bytes);
  SlabPool& pool = slab_pool();
  std::lock_guard lock(pool.mutex);
  for (auto& [s, first] : pool.exact_free) {
    if (s != size) continue;
    std::memcpy(p, &first, sizeof(void*));
    first = p;
    return;
  }
}

void slab_free(void* p, std::size_t bytes) {
  if (!p) return;
  if (!PELM_CRDT_OWN_MEMORY || bytes > kSlabMax) {
    std::free(p);
    return;
  }
  const int k = slab_class(bytes);
  SlabPool& pool = slab_pool();
  std::lock_guard lock(pool.mutex);
  std::memcpy(p, &pool.free_list[k], sizeof(void*));
  pool.free_list[k] = p;
}

// ---- IdMap ---------------------------------------------------------------------------------

namespace {
// The 64-bit finaliser of MurmurHash3: ids and id groups are mostly consecutive numbers, which a
// single multiply leaves in long probe runs.
inline std::size_t slot_of(std::uint64_t k) {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdULL;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ULL;
  k ^= k >> 33;
  return static_cast<std::size_t>(k);
}
}  // namespace

void IdMap::allocate(std::size_t capacity) {
  slots_.reset();
  capacity_ = capacity;
  if (!capacity) return;
  const std::size_t bytes = capacity * sizeof(Slot);
  slots_ = BlockPtr<Slot>::allocate(bytes, bytes >= (std::size_t{2} << 20), true);
}

void IdMap::grow() {
  BlockPtr<Slot> old = std::move(slots_);
  const std::size_t old_capacity = capacity_;
  allocate(old_capacity ? old_capacity * 2 : 4);
  size_ = 0;
  for (std::size_t i = 0; i < old_capacity; ++i)
    if (old.get()[i].key()) put(old.get()[i].key(), old.get()[i].value);
}

void IdMap::put(std::uint64_t key, std::uint32_t value) {
  if (!insert(key, value)) {
    // Present: insert found it, so this probe ends at its slot.
    Slot* slots = slots_.get();
    const std::size_t mask = capacity_ - 1;
    for (std::size_t i = slot_of(key) & mask;; i = (i + 1) & mask) {
      if (slots[i].key() == key) {
        slots[i].value = value;
        return;
      }
    }
  }
}

bool IdMap::insert(std::uint64_t key, std::uint32_t value) {
  if ((size_ + 1) * 4 > capacity_ * 3) grow();
  Slot* slots = slots_.get();
  const std::size_t mask = capacity_ - 1;
  const auto lo = static_cast<std::uint32_t>(key), hi = static_cast<std::uint32_t>(key >> 32);
  for (std::size_t i = slot_of(key) & mask;; i = (i + 1) & mask) {
    if (slots[i].key_lo == lo && slots[i].key_hi == hi) return false;
    if (slots[i].key_lo == 0 && slots[i].key_hi == 0) {
      slots[i] = Slot{lo, hi, value};
      ++size_;
      return true;
    }
  }
}

const std::uint32_t* IdMap::find(std::uint64_t key) const {
  if (!capacity_) return nullptr;
  const Slot* slots = slots_.get();
  const std::size_t mask = capacity_ - 1;
  const auto lo = static_cast<std::uint32_t>(key), hi = static_cast<std::uint32_t>(key >> 32);
  for (std::size_t i = slot_of(key) & mask;; i = (i + 1) & mask) {
    if (slots[i].key_lo == lo && slots[i].key_hi == hi) return &slots[i].value;
    if (slots[i].key_lo == 0 && slots[i].key_hi == 0) return nullptr;
  }
}

void IdMap::erase(std::uint64_t key) {
  if (!capacity_) return;
  Slot* slots = slots_.get();
  const std::size_t mask = capacity_ - 1;
  const auto lo = static_cast<std::uint32_t>(key), hi = static_cast<std::uint32_t>(key >> 32);
  std::size_t hole = slot_of(key) & mask;
  for (;; hole = (hole + 1) & mask) {
    if (slots[hole].key_lo == lo && slots[hole].key_hi == hi) break;
    if (slots[hole].key_lo == 0 && slots[hole].key_hi == 0) return;
  }
  // Backward-shift deletion: a later key of the run moves into the hole unless its home slot
  // lies cyclically in (hole, j], where it would no longer be found.
  for (std::size_t j = (hole + 1) & mask;; j = (j + 1) & mask) {
    if (slots[j].key_lo == 0 && slots[j].key_hi == 0) break;
    const std::size_t home = slot_of(slots[j].key()) & mask;
    const bool stays = hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
    if (stays) continue;
    slots[hole] = slots[j];
    hole = j;
  }
  slots[hole] = Slot{};
  --size_;
}

std::size_t RunIndex::leaf_for(std::uint64_t key) const {
  const std::size_t n = order_.size();
  if (last_ < n && firsts_[last_] <= key && (last_ + 1 == n || key < firsts_[last_ + 1]))
    return last_;
  auto it = std::upper_bound(firsts_.begin(), firsts_.end(), key);
  last_ = it == firsts_.begin() ? 0 : static_cast<std::size_t>(it - firsts_.begin()) - 1;
  return last_;
}

namespace {
// The entry of `e` with the greatest key <= `key` and the same actor; null when none.
template <typename E>
const std::uint32_t* find_in(const E& e, std::uint64_t key) {
  const std::size_t i =
      static_cast<std::size_t>(std::upper_bound(e.key, e.key + e.n, key) - e.key);
  if (i == 0 || e.key[i - 1] >> 48 != key >> 48) return nullptr;
  return &e.chunk[i - 1];
}
// Sets `key` in `e` (adding it in order when new; REQUIRES: room); true when added.
template <typename E>
bool put_in(E& e, std::uint64_t key, std::uint32_t chunk) {
  const auto i = static_cast<std::size_t>(std::lower_bound(e.key, e.key + e.n, key) - e.key);
  if (i < e.n && e.key[i] == key) {
    e.chunk[i] = chunk;
    return false;
  }
  std::copy_backward(e.key + i, e.key + e.n, e.key + e.n + 1);
  std::copy_backward(e.chunk + i, e.chunk + e.n, e.chunk + e.n + 1);
  e.key[i] = key;
  e.chunk[i] = chunk;
  ++e.n;
  return true;
}
// Removes `key` from `e`; true when it was there.
template <typename E>
bool erase_in(E& e, std::uint64_t key) {
  const auto i = static_cast<std::size_t>(std::lower_bound(e.key, e.key + e.n, key) - e.key);
  if (i == e.n || e.key[i] != key) return false;
  std::copy(e.key + i + 1, e.key + e.n, e.key + i);
  std::copy(e.chunk + i + 1, e.chunk + e.n, e.chunk + i);
  --e.n;
  return true;
}
}  // namespace

const std::uint32_t* RunIndex::find(std::uint64_t id) const {
  const std::uint64_t key = key_of(id);
  if (order_.empty()) return find_in(inline_, key);
  return find_in(leaves_[order_[leaf_for(key)]], key);
}

std::uint32_t RunIndex::take_leaf() {
  if (free_.empty()) {
    leaves_.emplace_back();
    return static_cast<std::uint32_t>(leaves_.size() - 1);
  }
  const std::uint32_t id = free_.back();
  free_.pop_back();
  return id;
}

std::size_t RunIndex::split_leaf(std::size_t at, std::uint64_t key) {
  const std::uint32_t id = take_leaf();
  Leaf& a = leaves_[order_[at]];
  Leaf& b = leaves_[id];
  // Keys mostly arrive in order (typing, a load): a key past the full leaf's last starts the
  // new leaf alone, so such leaves end up full instead of half full.
  const std::size_t keep = key > a.key[a.n - 1] ? a.n : a.n / 2;
  b.n = static_cast<std::uint32_t>(a.n - keep);
  std::copy(a.key + keep, a.key + a.n, b.key);
  std::copy(a.chunk + keep, a.chunk + a.n, b.chunk);
  a.n = static_cast<std::uint32_t>(keep);
  const std::uint64_t b_first = b.n ? b.key[0] : key;
  order_.insert(order_.begin() + static_cast<std::ptrdiff_t>(at + 1), id);
  firsts_.insert(firsts_.begin() + static_cast<std::ptrdiff_t>(at + 1), b_first);
  return key >= b_first ? at + 1 : at;
}

void RunIndex::put(std::uint64_t first, std::uint32_t chunk) {
  const std::uint64_t key = key_of(first);
  if (order_.empty()) {
    if (inline_.n < kInline || std::binary_search(inline_.key, inline_.key + inline_.n, key)) {
      size_ += put_in(inline_, key, chunk);
      return;
    }
    // A new key and no room: the entries move to a first leaf.
    const std::uint32_t id = take_leaf();
    Leaf& leaf = leaves_[id];
    leaf.n = inline_.n;
    std::copy(inline_.key, inline_.key + inline_.n, leaf.key);
    std::copy(inline_.chunk, inline_.chunk + inline_.n, leaf.chunk);
    inline_.n = 0;
    order_.push_back(id);
    firsts_.push_back(leaf.key[0]);
    last_ = 0;
  }
  std::size_t at = leaf_for(key);
  {
    Leaf& leaf = leaves_[order_[at]];
    const auto i =
        static_cast<std::size_t>(std::lower_bound(leaf.key, leaf.key + leaf.n, key) - leaf.key);
    if (i < leaf.n && leaf.key[i] == key) {
      leaf.chunk[i] = chunk;
      return;
    }
    if (leaf.n == kLeaf) at = last_ = split_leaf(at, key);
  }
  Leaf& leaf = leaves_[order_[at]];
  put_in(leaf, key, chunk);
  firsts_[at] = leaf.key[0];
  ++size_;
}

void RunIndex::rekey(std::uint64_t first, std::uint64_t moved) {
  const std::uint64_t key = key_of(first), to = key_of(moved);
  std::optional<std::uint32_t> chunk;  // set when found but not changed in place
  auto in_place = [&](auto& e, std::uint64_t below, std::uint64_t above) {
    const auto i = static_cast<std::size_t>(std::lower_bound(e.key, e.key + e.n, key) - e.key);
    if (i == e.n || e.key[i] != key) return false;
    if (i > 0) below = e.key[i - 1];
    if (i + 1 < e.n) above = e.key[i + 1];
    if (to <= below || to >= above) {  // the key order would change: put anew
      chunk = e.chunk[i];
      return false;
    }
    e.key[i] = to;
    return true;
  };
  if (order_.empty()) {
    if (in_place(inline_, 0, ~std::uint64_t{0})) return;
  } else {
    const std::size_t at = leaf_for(key);
    Leaf& leaf = leaves_[order_[at]];
    const Leaf* prev = at > 0 ? &leaves_[order_[at - 1]] : nullptr;
    const std::uint64_t below = prev ? prev->key[prev->n - 1] : 0;
    const std::uint64_t above = at + 1 < order_.size() ? firsts_[at + 1] : ~std::uint64_t{0};
    if (in_place(leaf, below, above)) {
      firsts_[at] = leaf.key[0];
      return;
    }
  }
  if (!chunk) return;
  erase(first);
  put(moved, *chunk);
}

void RunIndex::erase(std::uint64_t first) {
  const std::uint64_t key = key_of(first);
  if (order_.empty()) {
    size_ -= erase_in(inline_, key);
    return;
  }
  const std::size_t at = leaf_for(key);
  Leaf& leaf = leaves_[order_[at]];
  if (!erase_in(leaf, key)) return;
  --size_;
  if (leaf.n == 0) {
    free_.push_back(order_[at]);
    order_.erase(order_.begin() + static_cast<std::ptrdiff_t>(at));
    firsts_.erase(firsts_.begin() + static_cast<std::ptrdiff_t>(at));
    last_ = 0;
  } else {
    firsts_[at] = leaf.key[0];
  }
}

}  // namespace pelm::crdt::detail
