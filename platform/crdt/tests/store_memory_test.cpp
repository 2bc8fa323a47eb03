// The store's own memory structures: the element index (ids kept in groups of 16 counters) and
// the slab allocator behind sequence chunks.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <thread>
#include <unordered_map>
#include <vector>

#include "../src/engine.hpp"

namespace pelm::crdt::detail {
namespace {

// Typed runs, scattered ids, several actors, counters near group edges and overwrites, checked
// against a plain map; absent ids in a known group and in unknown groups are not found.
TEST(CrdtElemIndex, AgreesWithAMapOverRunsScatteredIdsAndOverwrites) {
  ElemIndex index;
  std::unordered_map<std::uint64_t, std::uint32_t> expected;
  auto put = [&](std::uint64_t counter, std::uint32_t actor, std::uint32_t chunk) {
    index.put(make_id(counter, actor), chunk);
    expected[make_id(counter, actor)] = chunk;
  };
  for (std::uint64_t c = 1; c <= 5000; ++c) put(c, 1, static_cast<std::uint32_t>(c / 100));
  std::mt19937_64 rng(7);
  for (int i = 0; i < 5000; ++i)
    put(1 + rng() % kMaxCounter, static_cast<std::uint32_t>(rng() % 5),
        static_cast<std::uint32_t>(i));
  for (std::uint64_t c = 15; c <= 17; ++c) put(c, 0, 99);  // across a group edge
  put(40, 1, 12345);                                       // overwrite
  put(41, 1, 0);                                           // chunk 0 is a value like any other
  // Runs put at once: within one group, across several, over ids put one by one before.
  auto put_run = [&](std::uint64_t first, std::size_t n, std::uint32_t actor, std::uint32_t chunk) {
    index.put_run(make_id(first, actor), n, chunk);
    for (std::size_t k = 0; k < n; ++k) expected[make_id(first + k, actor)] = chunk;
  };
  put_run(6001, 3, 1, 7);
  put_run(6013, 40, 1, 8);
  put_run(4990, 20, 1, 9);
  put_run(100000, 1, 3, 10);

  const ElemIndex copy = index;
  for (const auto& [id, chunk] : expected) {
    const std::uint32_t* found = index.find(id);
    ASSERT_NE(found, nullptr) << id;
    EXPECT_EQ(*found, chunk) << id;
    ASSERT_NE(copy.find(id), nullptr) << id;
    EXPECT_EQ(*copy.find(id), chunk) << id;
  }
  EXPECT_EQ(index.find(make_id(14, 0)), nullptr);    // group of 15..17, slot never set
  EXPECT_EQ(index.find(make_id(5010, 1)), nullptr);  // just past the runs
  EXPECT_EQ(index.find(make_id(6004, 1)), nullptr);
  EXPECT_EQ(index.find(make_id(6012, 1)), nullptr);
  EXPECT_EQ(index.find(make_id(6053, 1)), nullptr);
  EXPECT_EQ(index.find(make_id(3, 9)), nullptr);        // unknown actor
  EXPECT_EQ(ElemIndex().find(make_id(1, 0)), nullptr);  // empty index
}

// Arrays of every size class and beyond, allocated and freed in a shuffled order by two threads:
// each keeps its own content (no two live arrays overlap, a freed one never stays on a list
// twice) and freed memory is handed out again safely.
TEST(CrdtSlabs, LiveArraysNeverOverlapAcrossSizesFreesAndThreads) {
  auto churn = [](unsigned seed, bool* ok) {
    std::mt19937 rng(seed);
    struct Live {
      std::uint8_t* p;
      std::size_t bytes;
      std::uint8_t fill;
    };
    std::vector<Live> live;
    auto check = [&](const Live& a) {
      for (std::size_t i = 0; i < a.bytes; ++i)
        if (a.p[i] != a.fill) return false;
      return true;
    };
    for (int step = 0; step < 20000 && *ok; ++step) {
      if (live.empty() || rng() % 3 != 0) {
        const std::size_t bytes = 1 + rng() % (kSlabMax + 512);
        auto* p = static_cast<std::uint8_t*>(slab_alloc(bytes));
        const auto fill = static_cast<std::uint8_t>(rng());
        std::memset(p, fill, bytes);
        live.push_back({p, bytes, fill});
      } else {
        const std::size_t k = rng() % live.size();
        if (!check(live[k])) *ok = false;
        slab_free(live[k].p, live[k].bytes);
        live[k] = live.back();
        live.pop_back();
      }
    }
    for (const auto& a : live) {
      if (!check(a)) *ok = false;
      slab_free(a.p, a.bytes);
    }
  };
  bool ok_a = true, ok_b = true;
  std::thread other(churn, 1u, &ok_a);
  churn(2u, &ok_b);
  other.join();
  EXPECT_TRUE(ok_a);
  EXPECT_TRUE(ok_b);
}

}  // namespace
}  // namespace pelm::crdt::detail
