// Op ids: an OpId packs (counter << 16 | actor index) in 64 bits; counters are Lamport clocks
// below 2^48 and a document holds fewer than 2^16 actors. Actor indexes are local to one
// document (or one decoded change set); ordering always goes by (counter, actor bytes), via
// `Document::Impl::greater`.
#pragma once

#include <cstdint>

namespace pelm::crdt::detail {

inline constexpr std::uint64_t kMaxCounter = (std::uint64_t{1} << 48) - 1;
inline constexpr std::uint32_t kMaxActors = 1u << 16;

constexpr std::uint64_t make_id(std::uint64_t counter, std::uint32_t actor) {
  return (counter << 16) | actor;
}
constexpr std::uint64_t id_counter(std::uint64_t id) { return id >> 16; }
constexpr std::uint32_t id_actor(std::uint64_t id) {
  return static_cast<std::uint32_t>(id & 0xffff);
}

}  // namespace pelm::crdt::detail
