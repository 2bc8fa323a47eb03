// The store's own memory structures: the run index (run starts in ordered leaves), the slab
// allocator behind sequence chunks, the block store behind ops and objects and the undo log, a
// map's registers by key and the interned-key index.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "../src/engine.hpp"
#include "../src/impl.hpp"
#include "../src/maps.hpp"

namespace pelm::crdt::detail {
namespace {

// Run starts of several actors put in order (as typed and loaded), scattered, overwritten,
// moved and erased, past many leaf splits and leaves emptied: every lookup agrees with a plain ordered
// map (greatest start <= id of the same actor), for the index and a copy of it.
TEST(CrdtRunIndex, AgreesWithAnOrderedMapOverPutsOverwritesAndErases) {
  RunIndex index;
  std::map<std::uint64_t, std::uint32_t> expected;  // (actor << 48 | counter) -> chunk
  auto key = [](std::uint64_t id) { return std::uint64_t{id_actor(id)} << 48 | id_counter(id); };
  auto put = [&](std::uint64_t counter, std::uint32_t actor, std::uint32_t chunk) {
    index.put(make_id(counter, actor), chunk);
    expected[key(make_id(counter, actor))] = chunk;
  };
  auto erase = [&](std::uint64_t counter, std::uint32_t actor) {
    index.erase(make_id(counter, actor));
    expected.erase(key(make_id(counter, actor)));
  };
  auto check = [&](const RunIndex& x, std::uint64_t counter, std::uint32_t actor) {
    const std::uint64_t id = make_id(counter, actor);
    auto it = expected.upper_bound(key(id));
    const bool has = it != expected.begin() && (std::prev(it)->first >> 48) == actor;
    const std::uint32_t* found = x.find(id);
    ASSERT_EQ(found != nullptr, has) << counter << "@" << actor;
    if (has) {
      EXPECT_EQ(*found, std::prev(it)->second) << counter << "@" << actor;
    }
  };
  for (std::uint64_t c = 1; c <= 3000; c += 3) put(c, 1, static_cast<std::uint32_t>(c / 100));
  std::mt19937_64 rng(7);
  for (int i = 0; i < 4000; ++i)
    put(1 + rng() % 100000, static_cast<std::uint32_t>(rng() % 4),
        static_cast<std::uint32_t>(i));
  put(40, 1, 12345);  // overwrite
  put(43, 1, 0);      // chunk 0 is a value like any other
  put(kMaxCounter, 2, 77);
  for (int i = 0; i < 3000; ++i) erase(1 + rng() % 100000, static_cast<std::uint32_t>(rng() % 4));
  for (std::uint64_t c = 1; c <= 3000; c += 3)
    if (c % 2) erase(c, 1);
  // Run starts moved within the gap to their neighbours (a run's end handed to the next).
  for (int i = 0; i < 2000; ++i) {
    auto it = expected.begin();
    std::advance(it, static_cast<std::ptrdiff_t>(rng() % expected.size()));
    const std::uint64_t actor_lo = it->first >> 48 << 48;
    const std::uint64_t lo = it == expected.begin() ? actor_lo : std::max(std::prev(it)->first, actor_lo);
    const std::uint64_t hi = std::next(it) == expected.end()
                                 ? actor_lo + kMaxCounter + 1
                                 : std::min(std::next(it)->first, actor_lo + kMaxCounter + 1);
    if (hi - lo < 3) continue;
    const std::uint64_t to = lo + 1 + rng() % (hi - lo - 2);  // counter >= 1, below hi
    if (to == it->first) continue;
    const auto actor = static_cast<std::uint32_t>(it->first >> 48);
    index.rekey(make_id(it->first & kMaxCounter, actor), make_id(to & kMaxCounter, actor));
    const std::uint32_t chunk = it->second;
    expected.erase(it);
    expected[to] = chunk;
  }
  EXPECT_EQ(index.size(), expected.size());
  const RunIndex copy = index;
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t counter = rng() % 101000;
    const auto actor = static_cast<std::uint32_t>(rng() % 5);
    check(index, counter, actor);
    check(copy, counter, actor);
  }
  for (const auto& [k, chunk] : expected) check(index, k & kMaxCounter, static_cast<std::uint32_t>(k >> 48));
  check(index, kMaxCounter, 2);
  check(index, 0, 0);
  // Everything erased, then used again.
  for (auto it = expected.begin(); it != expected.end();) {
    index.erase(make_id(it->first & kMaxCounter, static_cast<std::uint32_t>(it->first >> 48)));
    it = expected.erase(it);
  }
  EXPECT_EQ(index.size(), 0u);
  EXPECT_EQ(index.find(make_id(5, 1)), nullptr);
  put(5, 1, 3);
  check(index, 9, 1);
  check(index, 4, 1);
  EXPECT_EQ(RunIndex().find(make_id(1, 0)), nullptr);  // empty index

  // Few keys, their count going up and down across the size the index holds without leaves.
  for (int i = 0; i < 3000; ++i) {
    const std::uint64_t counter = 1 + rng() % 7;
    const auto actor = static_cast<std::uint32_t>(rng() % 2);
    if (rng() % 2) {
      put(counter, actor, static_cast<std::uint32_t>(i));
    } else {
      erase(counter, actor);
    }
    ASSERT_EQ(index.size(), expected.size());
    for (std::uint64_t c = 0; c <= 8; ++c) check(index, c, actor);
  }
}

// Arrays of every size class and beyond, and objects of a few exact sizes between them,
// allocated and freed in a shuffled order by two threads: each keeps its own content (no two
// live arrays overlap, a freed one never stays on a list twice) and freed memory is handed out
// again safely.
TEST(CrdtSlabs, LiveArraysNeverOverlapAcrossSizesFreesAndThreads) {
  auto churn = [](unsigned seed, bool* ok) {
    std::mt19937 rng(seed);
    struct Live {
      std::uint8_t* p;
      std::size_t bytes;
      std::uint8_t fill;
      bool exact;
    };
    constexpr std::size_t kExact[] = {8, 100, 392, 1000, kSlabMax, kSlabMax + 8};
    std::vector<Live> live;
    auto check = [&](const Live& a) {
      for (std::size_t i = 0; i < a.bytes; ++i)
        if (a.p[i] != a.fill) return false;
      return true;
    };
    for (int step = 0; step < 20000 && *ok; ++step) {
      if (live.empty() || rng() % 3 != 0) {
        const bool exact = rng() % 3 == 0;
        const std::size_t bytes =
            exact ? kExact[rng() % std::size(kExact)] : 1 + rng() % (kSlabMax + 512);
        auto* p = static_cast<std::uint8_t*>(exact ? slab_alloc_exact(bytes) : slab_alloc(bytes));
        const auto fill = static_cast<std::uint8_t>(rng());
        std::memset(p, fill, bytes);
        live.push_back({p, bytes, fill, exact});
      } else {
        const std::size_t k = rng() % live.size();
        if (!check(live[k])) *ok = false;
        if (live[k].exact) {
          slab_free_exact(live[k].p, live[k].bytes);
        } else {
          slab_free(live[k].p, live[k].bytes);
        }
        live[k] = live.back();
        live.pop_back();
      }
    }
    for (const auto& a : live) {
      if (!check(a)) *ok = false;
      if (a.exact) {
        slab_free_exact(a.p, a.bytes);
      } else {
        slab_free(a.p, a.bytes);
      }
    }
  };
  bool ok_a = true, ok_b = true;
  std::thread other(churn, 1u, &ok_a);
  churn(2u, &ok_b);
  other.join();
  EXPECT_TRUE(ok_a);
  EXPECT_TRUE(ok_b);
}

// An element that counts the live ones, so that every element made is destroyed exactly once.
struct Counted {
  static inline long live = 0;
  std::string text;
  Counted() { ++live; }
  explicit Counted(std::string t) : text(std::move(t)) { ++live; }
  Counted(const Counted& o) : text(o.text) { ++live; }
  Counted(Counted&& o) noexcept : text(std::move(o.text)) { ++live; }
  Counted& operator=(const Counted&) = default;
  ~Counted() { --live; }
};

// Both kinds of element (copied by memcpy, or constructed and destroyed one by one) through the
// block store's life: growing through the small first block into later blocks, shrinking back
// into an earlier block and growing again over the blocks kept, copies and moves of several
// blocks, and release. Elements in later blocks never move while the store grows, and every
// element read back is the one written there.
template <typename T, typename Make, typename Read>
void check_block_store(Make make, Read read) {
  constexpr std::size_t kBlock = Chunked<T>::kBlock;
  Chunked<T> c;
  std::vector<std::uint64_t> expected;
  auto agree = [&](const Chunked<T>& x, const char* when) {
    SCOPED_TRACE(when);
    ASSERT_EQ(x.size(), expected.size());
    std::size_t i = 0;
    for (const T& v : x) {
      ASSERT_EQ(read(v), expected[i++]) << i;
    }
    for (std::size_t k = 0; k < x.size(); k += 997) {
      ASSERT_EQ(read(x[k]), expected[k]) << k;
    }
    if (!x.empty()) {
      EXPECT_EQ(read(x.back()), expected.back());
    }
  };
  auto grow_to = [&](std::size_t n, std::uint64_t salt) {
    while (c.size() < n) {
      expected.push_back(c.size() * 7 + salt);
      c.push_back(make(expected.back()));
    }
  };
  grow_to(kBlock + 5, 1);
  const T* in_second = &c[kBlock + 1];
  grow_to(2 * kBlock + 3, 1);
  EXPECT_EQ(in_second, &c[kBlock + 1]);  // later blocks stay where they are
  ASSERT_NO_FATAL_FAILURE(agree(c, "grown over three blocks"));

  Chunked<T> copy = c;
  // Back into the first block, then grown again with other values over the blocks kept.
  c.resize(kBlock - 2);
  expected.resize(kBlock - 2);
  ASSERT_NO_FATAL_FAILURE(agree(c, "shrunk into the first block"));
  grow_to(kBlock + 9, 5);
  c.pop_back();
  expected.pop_back();
  ASSERT_NO_FATAL_FAILURE(agree(c, "grown again over kept blocks"));

  // The copy is whole and apart from the original.
  std::vector<std::uint64_t> now = expected;
  expected.clear();
  for (std::size_t i = 0; i < 2 * kBlock + 3; ++i) expected.push_back(i * 7 + 1);
  ASSERT_NO_FATAL_FAILURE(agree(copy, "copy"));
  Chunked<T> moved = std::move(copy);
  ASSERT_NO_FATAL_FAILURE(agree(moved, "moved"));
  EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): a moved-from store is empty
  copy = c;                   // assigned over a store whose blocks were taken
  expected = now;
  ASSERT_NO_FATAL_FAILURE(agree(copy, "assigned"));
  moved = copy;  // assigned over a bigger store
  ASSERT_NO_FATAL_FAILURE(agree(moved, "assigned over a bigger one"));

  c.release();
  EXPECT_TRUE(c.empty());
  EXPECT_EQ(c.capacity_bytes(), 0u);
  expected.clear();
  grow_to(3, 2);
  ASSERT_NO_FATAL_FAILURE(agree(c, "after release"));
}

TEST(CrdtBlockStore, KeepsElementsAcrossBlocksThroughGrowthTruncationCopiesAndRelease) {
  check_block_store<std::uint64_t>([](std::uint64_t v) { return v; },
                                   [](std::uint64_t v) { return v; });
  check_block_store<Op>([](std::uint64_t v) { return Op{.id = v, .payload = ~v}; },
                        [](const Op& op) { return op.payload == ~op.id ? op.id : ~0ull; });
  {
    check_block_store<Counted>(
        [](std::uint64_t v) { return Counted(std::to_string(v) + std::string(20, 'x')); },
        [](const Counted& c) { return std::stoull(c.text); });
  }
  EXPECT_EQ(Counted::live, 0);  // every element made was destroyed once
}

// The ops of a transaction read through a BlockSpan whether they lie in blocks or in one array.
TEST(CrdtBlockStore, BlockSpanReadsBlocksAndArraysAlike) {
  Chunked<std::uint64_t> blocks;
  std::vector<std::uint64_t> array;
  for (std::uint64_t i = 0; i < 2 * Chunked<std::uint64_t>::kBlock + 7; ++i) {
    blocks.push_back(i * i);
    array.push_back(i * i);
  }
  const BlockSpan<std::uint64_t> a(blocks), b(array);
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i], b[i]) << i;
  EXPECT_EQ(a.back(), b.back());
}

// A text's store: a short text grows as a string does; a pasted megabyte takes its huge pages
// whole, so the characters typed after it go into the same block until it is full, and a
// store that outgrows it moves once with every byte.
TEST(CrdtTextBytes, ABigStoreFillsItsHugePagesBeforeMovingAndASmallOneStaysSmall) {
  auto add = [](TextBytes& t, std::size_t n, char first) {
    reserve_text(t, t.size() + n);
    for (std::size_t k = 0; k < n; ++k) t.push_back(static_cast<char>(first + k % 23));
  };
  TextBytes small;
  for (int k = 0; k < 40; ++k) add(small, 1, 'a');
  EXPECT_LT(small.capacity(), std::size_t{128});

  TextBytes t;
  add(t, 7, 'a');
  add(t, 1'000'000, 'b');
  const char* block = t.data();
  std::size_t typed = 0;
  while (t.size() + 1000 < kHugePage) {
    add(t, 1000, 'c');
    typed += 1000;
    ASSERT_EQ(t.data(), block) << "moved after typing " << typed;
  }
  add(t, 1000, 'd');  // past the block
  EXPECT_NE(t.data(), block);
  ASSERT_EQ(t.size(), 7 + 1'000'000 + typed + 1000);
  for (std::size_t i = 0; i < t.size(); i += 4093) {
    const std::size_t in_typed = i - 1'000'007;
    const char want = i < 7 ? static_cast<char>('a' + i % 23)
                      : i < 1'000'007
                          ? static_cast<char>('b' + (i - 7) % 23)
                          : in_typed < typed ? static_cast<char>('c' + in_typed % 1000 % 23)
                                             : static_cast<char>('d' + (in_typed - typed) % 23);
    ASSERT_EQ(t[i], want) << i;
  }
  const TextBytes copy = t;  // a clone's store: the same bytes
  EXPECT_EQ(copy, t);
}

// Records of 0 to 3 entries, enough for the entries to fill several blocks of their pool: each
// record comes back, last first, with its entries and visibility, also after the log was cut
// back to an earlier record (the undo of an op that failed to apply).
// An actor's changes kept in runs answer "its greatest counter before change c" as the list
// of every change would, for histories typed a character per change, by turns with others, with
// changes of several ops or none; typing keeps one run.
TEST(CrdtActorChain, RunsAnswerLikeTheFullListOfChanges) {
  struct Step {
    std::uint32_t change;
    std::uint32_t ops;
  };
  auto typed = [](std::uint32_t from, std::uint32_t n) {
    std::vector<Step> v;
    for (std::uint32_t i = 0; i < n; ++i) v.push_back({from + i, 1});
    return v;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::size_t runs;  // 0: not checked
  };
  std::vector<Step> mixed = typed(3, 5);
  for (auto s : std::vector<Step>{{9, 3}, {10, 1}, {11, 0}, {12, 0}, {13, 1}, {20, 1}, {21, 2}})
    mixed.push_back(s);
  std::vector<Step> by_turns;
  for (std::uint32_t i = 0; i < 12; ++i) by_turns.push_back({2 * i + 1, 1});
  const Case cases[] = {
      {"typing", typed(0, 1000), 1},
      {"typing after others", typed(7, 50), 1},
      {"by turns", by_turns, 12},
      {"several ops, none, gaps", mixed, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Document::Impl::ActorState st;
    std::vector<std::pair<std::uint32_t, std::uint64_t>> every;  // change, greatest counter
    std::uint64_t counter = 100;
    for (auto s : tc.steps) {
      const std::uint64_t max = s.ops ? counter + s.ops - 1 : st.max_counter();
      counter += s.ops;
      st.add(s.change, max);
      every.push_back({s.change, max});
      ASSERT_EQ(st.max_counter(), max);
    }
    if (tc.runs) EXPECT_EQ(st.chain.size(), tc.runs);
    for (std::uint32_t c = 0; c <= every.back().first + 2; ++c) {
      std::uint64_t expected = 0;
      for (auto [change, max] : every)
        if (change < c) expected = max;
      ASSERT_EQ(st.max_counter_before(c), expected) << c;
    }
  }
}

TEST(CrdtUndoLog, GivesBackEachRegisterLastFirstAcrossBlocks) {
  UndoLog log;
  std::vector<std::pair<std::vector<Entry>, std::uint32_t>> expected;
  std::uint64_t next = 1;
  auto push = [&](std::size_t n) {
    std::vector<Entry> reg;
    for (std::size_t k = 0; k < n; ++k, ++next)
      reg.push_back(Entry{next, next * 3, static_cast<std::int64_t>(next) - 9, Tag::Int});
    const std::uint32_t visible = (next + n) % 3 == 0 ? 1 : 0;
    log.push(reg, visible);
    expected.emplace_back(std::move(reg), visible);
  };
  const std::size_t records = Chunked<Entry>::kBlock;  // about 1.5 entries each
  for (std::size_t i = 0; i < records; ++i) push(i % 4);
  const std::size_t cut = records / 3;
  log.truncate(cut);
  expected.resize(cut);
  for (std::size_t i = 0; i < records / 2; ++i) push((i + 1) % 4);
  ASSERT_EQ(log.size(), expected.size());

  std::vector<Entry> reg{Entry{99, 99, 99, Tag::Str}};  // replaced, never added to
  while (log.size() > 0) {
    const auto& [entries, visible] = expected.back();
    ASSERT_EQ(log.last_empty(), entries.empty()) << log.size();
    ASSERT_EQ(log.pop_into(reg), visible) << log.size();
    ASSERT_EQ(reg.size(), entries.size()) << log.size();
    for (std::size_t k = 0; k < reg.size(); ++k) {
      ASSERT_EQ(reg[k].id, entries[k].id);
      ASSERT_EQ(reg[k].payload, entries[k].payload);
      ASSERT_EQ(reg[k].inc, entries[k].inc);
    }
    expected.pop_back();
  }
}

// Random adds, overwrites and erases, checked against a plain map after every step: the map
// grows past the short-array limit into its index and shrinks back, keys collide in the index
// (close numbers and multiples of its size), and erasing from the middle of a probe run or
// the array moves other keys without losing them. A copy taken midway is not touched by
// later edits of the original.
TEST(CrdtMapRegisters, AgreesWithAMapWhileGrowingShrinkingAndCopied) {
  MapRegisters regs;
  std::unordered_map<std::uint32_t, std::uint64_t> expected;
  std::mt19937 rng(11);
  auto check = [](const MapRegisters& r,
                  const std::unordered_map<std::uint32_t, std::uint64_t>& e) {
    ASSERT_EQ(r.size(), e.size());
    for (const auto& [key, id] : e) {
      const std::vector<Entry>* reg = r.find(key);
      ASSERT_NE(reg, nullptr) << key;
      ASSERT_EQ(reg->size(), 1u);
      EXPECT_EQ(reg->back().id, id) << key;
    }
    std::size_t walked = 0;
    for (const auto& [key, reg] : r) {
      ASSERT_TRUE(e.contains(key)) << key;
      ++walked;
    }
    EXPECT_EQ(walked, e.size());
  };
  // Key ranges: a few keys (stays a short array), many close keys, and keys far apart.
  const std::uint32_t ranges[] = {6, 300, 64 * 97};
  MapRegisters copy;
  std::unordered_map<std::uint32_t, std::uint64_t> copy_expected;
  std::uint64_t next_id = 1;
  for (std::uint32_t range : ranges) {
    for (int step = 0; step < 4000; ++step) {
      const std::uint32_t key = range > 1000 ? (rng() % 200) * 97 % range : rng() % range;
      // Grow for the first half, then mostly erase down to a few keys.
      const bool add = step < 2000 ? rng() % 4 != 0 : rng() % 4 == 0;
      if (add) {
        std::vector<Entry>& reg = regs[key];
        reg.assign(1, Entry{next_id, 0, 0, Tag::Int});
        expected[key] = next_id++;
      } else {
        regs.erase(key);
        expected.erase(key);
        EXPECT_EQ(regs.find(key), nullptr) << key;
      }
      if (step % 97 == 0) {
        ASSERT_NO_FATAL_FAILURE(check(regs, expected));
      }
      if (range == 300 && step == 1000) {
        copy = regs;
        copy_expected = expected;
      }
    }
    ASSERT_NO_FATAL_FAILURE(check(regs, expected));
  }
  ASSERT_NO_FATAL_FAILURE(check(copy, copy_expected));
  EXPECT_EQ(MapRegisters().find(0), nullptr);
}

// Every string interned once gets its table index back, including the empty string, strings
// that differ in one byte or only in length, and embedded NULs; strings never added are not
// found; a copy of the index keeps working on its own table.
TEST(CrdtStringIndex, FindsEveryInternedStringAndNothingElse) {
  std::vector<std::string> table;
  StringIndex index;
  auto intern = [&](const std::string& s) {
    if (auto found = index.find(s, table)) return *found;
    table.push_back(s);
    index.add(static_cast<std::uint32_t>(table.size() - 1), table);
    return static_cast<std::uint32_t>(table.size() - 1);
  };
  std::vector<std::string> samples = {
      "",     "a",    "ab",   "abc", std::string("a\0b", 3), std::string("a\0c", 3),
      "kind", "text", "attrs"};
  for (int i = 0; i < 20000; ++i) samples.push_back("block-" + std::to_string(i * 7919));
  for (std::size_t round = 0; round < 2; ++round)
    for (std::size_t i = 0; i < samples.size(); ++i) EXPECT_EQ(intern(samples[i]), i) << i;
  EXPECT_EQ(table.size(), samples.size());
  const StringIndex copy = index;
  for (const char* absent : {"b", "abcd", "block-1", "block-", "Kind"}) {
    EXPECT_FALSE(index.find(absent, table).has_value()) << absent;
    EXPECT_FALSE(copy.find(absent, table).has_value()) << absent;
  }
  EXPECT_EQ(copy.find("block-7919", table), std::optional<std::uint32_t>(10));
  EXPECT_FALSE(StringIndex().find("", table).has_value());
}

}  // namespace
}  // namespace pelm::crdt::detail
