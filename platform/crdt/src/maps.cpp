// The map side of the document store (maps.hpp): registers by key and the interned-key index.
#include "maps.hpp"

#include <bit>
#include <functional>

namespace pelm::crdt::detail {

namespace {
// Fibonacci hashing: the top bits of key * 2^64/phi. Keys are interned in order, so a map's keys
// are mostly small, close numbers, which this spreads over the whole table.
std::size_t home_cell(std::uint32_t key, std::size_t cells) {
  const int bits = std::countr_zero(cells);
  return static_cast<std::size_t>((key * 0x9e3779b97f4a7c15ULL) >> (64 - bits)) & (cells - 1);
}
}  // namespace

// ---- MapRegisters ----------------------------------------------------------------------------

MapRegisters::MapRegisters(const MapRegisters& other)
    : slots_(other.slots_),
      index_(other.index_ ? std::make_unique<std::vector<std::uint32_t>>(*other.index_) : nullptr) {
}

MapRegisters& MapRegisters::operator=(const MapRegisters& other) {
  if (this != &other) *this = MapRegisters(other);
  return *this;
}

std::size_t MapRegisters::cell_of(std::uint32_t key) const {
  const std::vector<std::uint32_t>& cells = *index_;
  const std::size_t mask = cells.size() - 1;
  for (std::size_t i = home_cell(key, cells.size());; i = (i + 1) & mask)
    if (cells[i] == 0 || slots_[cells[i] - 1].key == key) return i;
}

std::size_t MapRegisters::indexed_position(std::uint32_t key) const {
  const std::uint32_t v = (*index_)[cell_of(key)];
  return v == 0 ? slots_.size() : v - 1;
}

void MapRegisters::index_slot(std::uint32_t slot) {
  (*index_)[cell_of(slots_[slot].key)] = slot + 1;
}

void MapRegisters::rebuild_index() {
  const std::size_t cells = std::bit_ceil(4 * slots_.size());
  if (!index_) index_ = std::make_unique<std::vector<std::uint32_t>>();
  index_->assign(cells, 0);
  for (std::size_t i = 0; i < slots_.size(); ++i) index_slot(static_cast<std::uint32_t>(i));
}

std::vector<Entry>& MapRegisters::operator[](std::uint32_t key) {
  const std::size_t at = position(key);
  if (at != slots_.size()) return slots_[at].reg;
  // A map of a few keys (a block's kind, text and attributes) takes one array, not three.
  if (slots_.empty()) slots_.reserve(4);
  slots_.push_back(Slot{key, {}});
  if (index_ ? 2 * slots_.size() > index_->size() : slots_.size() > kScanMax) {
    rebuild_index();
  } else if (index_) {
    index_slot(static_cast<std::uint32_t>(slots_.size() - 1));
  }
  return slots_.back().reg;
}

void MapRegisters::erase(std::uint32_t key) {
  const std::size_t at = position(key);
  if (at == slots_.size()) return;
  const std::size_t last = slots_.size() - 1;
  if (index_) {
    std::vector<std::uint32_t>& cells = *index_;
    const std::size_t mask = cells.size() - 1;
    // Backward-shift deletion: a later cell of the probe run moves into the hole unless its
    // home cell lies cyclically in (hole, j], where it would no longer be found.
    std::size_t hole = cell_of(key);
    for (std::size_t j = (hole + 1) & mask; cells[j] != 0; j = (j + 1) & mask) {
      const std::size_t home = home_cell(slots_[cells[j] - 1].key, cells.size());
      const bool stays = hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
      if (stays) continue;
      cells[hole] = cells[j];
      hole = j;
    }
    cells[hole] = 0;
    if (at != last) cells[cell_of(slots_[last].key)] = static_cast<std::uint32_t>(at + 1);
  }
  if (at != last) slots_[at] = std::move(slots_[last]);
  slots_.pop_back();
  if (slots_.size() <= kScanMax) index_.reset();
}

// ---- StringIndex -----------------------------------------------------------------------------

std::uint32_t StringIndex::hash_of(std::string_view s) {
  return static_cast<std::uint32_t>(std::hash<std::string_view>{}(s));
}

std::optional<std::uint32_t> StringIndex::find(std::string_view s,
                                               const std::vector<std::string>& table) const {
  if (cells_.empty()) return std::nullopt;
  const std::uint32_t h = hash_of(s);
  const std::size_t mask = cells_.size() - 1;
  for (std::size_t i = h & mask;; i = (i + 1) & mask) {
    const Cell& c = cells_[i];
    if (c.slot == 0) return std::nullopt;
    if (c.hash == h && table[c.slot - 1] == s) return c.slot - 1;
  }
}

void StringIndex::add(std::uint32_t i, const std::vector<std::string>& table) {
  if (2 * (size_ + 1) > cells_.size()) grow();
  const std::uint32_t h = hash_of(table[i]);
  const std::size_t mask = cells_.size() - 1;
  std::size_t at = h & mask;
  while (cells_[at].slot != 0) at = (at + 1) & mask;
  cells_[at] = Cell{i + 1, h};
  ++size_;
}

void StringIndex::grow() {
  std::vector<Cell> old = std::move(cells_);
  cells_.assign(std::max<std::size_t>(16, 2 * old.size()), Cell{});
  const std::size_t mask = cells_.size() - 1;
  for (const Cell& c : old) {
    if (c.slot == 0) continue;
    std::size_t at = c.hash & mask;
    while (cells_[at].slot != 0) at = (at + 1) & mask;
    cells_[at] = c;
  }
}

}  // namespace pelm::crdt::detail
