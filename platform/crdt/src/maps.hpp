// The map side of the document store: the registers of one map object by key, and the index of
// interned keys. Private to platform/crdt.
//
// Most maps of a document hold a few keys (a block's kind, text and attributes): they are a
// short array searched from the front. A map past kScanMax keys also gets an open-addressing
// index, so a map of many keys (a body's blocks by id) finds a key in constant time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine.hpp"

namespace pelm::crdt::detail {

// One value at a map key or list element: the op that wrote it and its scalar (or object).
struct Entry {
  std::uint64_t id = 0;
  std::uint64_t payload = 0;
  std::int64_t inc = 0;  // sum of increments (counters)
  Tag tag = Tag::Null;
};

// The registers of one map object by interned key, in no particular order.
class MapRegisters {
 public:
  struct Slot {
    std::uint32_t key = 0;
    std::vector<Entry> reg;
  };

  MapRegisters() = default;
  MapRegisters(const MapRegisters& other);
  MapRegisters& operator=(const MapRegisters& other);
  MapRegisters(MapRegisters&&) noexcept = default;
  MapRegisters& operator=(MapRegisters&&) noexcept = default;

  // Null when `key` holds no register.
  const std::vector<Entry>* find(std::uint32_t key) const {
    const std::size_t at = position(key);
    return at == slots_.size() ? nullptr : &slots_[at].reg;
  }
  std::vector<Entry>* find(std::uint32_t key) {
    const std::size_t at = position(key);
    return at == slots_.size() ? nullptr : &slots_[at].reg;
  }
  // The register at `key`, added empty when absent. The reference lasts until the next add or
  // erase.
  std::vector<Entry>& operator[](std::uint32_t key);
  // Removes the register at `key` (no-op when absent); the last slot moves into its place.
  void erase(std::uint32_t key);

  std::size_t size() const { return slots_.size(); }
  bool empty() const { return slots_.empty(); }
  std::vector<Slot>::const_iterator begin() const { return slots_.begin(); }
  std::vector<Slot>::const_iterator end() const { return slots_.end(); }

 private:
  static constexpr std::size_t kScanMax = 8;

  // The slot of `key`, or slots_.size() when absent.
  std::size_t position(std::uint32_t key) const {
    if (!index_) {
      for (std::size_t i = 0; i < slots_.size(); ++i)
        if (slots_[i].key == key) return i;
      return slots_.size();
    }
    return indexed_position(key);
  }
  std::size_t indexed_position(std::uint32_t key) const;
  // The index cell holding `key`'s slot, or the empty cell where it would go.
  std::size_t cell_of(std::uint32_t key) const;
  void index_slot(std::uint32_t slot);
  void rebuild_index();

  std::vector<Slot> slots_;
  // Past kScanMax slots: open addressing over slot numbers + 1 (0 = empty cell), a power of two
  // cells at most half full; null below.
  std::unique_ptr<std::vector<std::uint32_t>> index_;
};

// Index of interned strings by content: the strings themselves live in the caller's table (a
// string's index is its place there), so each is stored once, and a lookup by string_view
// allocates nothing.
class StringIndex {
 public:
  // The index of `s` in `table`, or nullopt.
  std::optional<std::uint32_t> find(std::string_view s,
                                    const std::vector<std::string>& table) const;
  // Records table[i], which must not be indexed yet.
  void add(std::uint32_t i, const std::vector<std::string>& table);

 private:
  struct Cell {
    std::uint32_t slot = 0;  // string index + 1; 0 = empty
    std::uint32_t hash = 0;
  };
  static std::uint32_t hash_of(std::string_view s);
  void grow();

  std::vector<Cell> cells_;  // a power of two, at most half full
  std::size_t size_ = 0;
};

}  // namespace pelm::crdt::detail
