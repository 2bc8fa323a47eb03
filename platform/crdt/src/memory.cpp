// Memory of the document store (memory.hpp): huge-page blocks, the slab pool, IdMap and ElemIndex.
#include "memory.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>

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
  madvise(p, size, MADV_HUGEPAGE);
  return p;
}
}  // namespace

void* alloc_block(std::size_t bytes, bool huge) {
  if (mapped(bytes, huge)) return map_huge(bytes);
  void* p = std::malloc(bytes);
  if (!p && bytes) throw std::bad_alloc();
  return p;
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
// arrays; new arrays are cut from the current slab.
constexpr std::size_t kSlabBytes = std::size_t{2} << 20;
constexpr int kSlabClasses = std::countr_zero(kSlabMax / 64) + 1;
struct SlabPool {
  std::mutex mutex;
  void* free_list[kSlabClasses] = {};
  std::uint8_t* next = nullptr;
  std::uint8_t* end = nullptr;
};
SlabPool& slab_pool() {
  static SlabPool* pool = new SlabPool;  // never destroyed: arrays may be freed at exit
  return *pool;
}
int slab_class(std::size_t bytes) { return bytes <= 64 ? 0 : std::bit_width(bytes - 1) - 6; }
}  // namespace

void* slab_alloc(std::size_t bytes) {
  if (!PELM_CRDT_OWN_MEMORY || bytes > kSlabMax) {
    void* p = std::malloc(bytes);
    if (!p && bytes) throw std::bad_alloc();
    return p;
  }
  const int k = slab_class(bytes);
  const std::size_t size = std::size_t{64} << k;
  SlabPool& pool = slab_pool();
  std::lock_guard lock(pool.mutex);
  if (void* p = pool.free_list[k]) {
    std::memcpy(&pool.free_list[k], p, sizeof(void*));
    return p;
  }
  if (static_cast<std::size_t>(pool.end - pool.next) < size) {
    // The rest of the old slab is left unused (less than one array of this size).
    pool.next = static_cast<std::uint8_t*>(alloc_block(kSlabBytes, true));
    pool.end = pool.next + kSlabBytes;
  }
  void* p = pool.next;
  pool.next += size;
  return p;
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

void ElemIndex::put(std::uint64_t id, std::uint32_t chunk) {
  const std::uint64_t group = group_of(id);
  if (group != last_group_) {
    if (const std::uint32_t* row = groups_.find(group)) {
      last_row_ = *row;
    } else {
      last_row_ = static_cast<std::uint32_t>(rows_.size());
      std::memset(rows_.emplace_back().chunk, 0xff, sizeof(Row));
      groups_.put(group, last_row_);
    }
    last_group_ = group;
  }
  rows_[last_row_].chunk[id_counter(id) & 15] = chunk;
}

void ElemIndex::put_run(std::uint64_t first, std::size_t n, std::uint32_t chunk) {
  const std::uint32_t actor = id_actor(first);
  std::uint64_t counter = id_counter(first);
  while (n > 0) {
    const std::uint64_t id = make_id(counter, actor);
    put(id, chunk);  // finds or makes the row, which the rest of the group shares
    const std::size_t slot = counter & 15;
    const std::size_t fill = std::min<std::size_t>(n, 16 - slot);
    std::fill_n(rows_[last_row_].chunk + slot, fill, chunk);
    counter += fill;
    n -= fill;
  }
}

}  // namespace pelm::crdt::detail
