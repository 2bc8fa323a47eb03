// splice_text_diffed on 10,000-character messages:
//   splice_text_diffed/middle_word  one word in the middle replaced (one small splice)
//   splice_text_diffed/unrelated    two unrelated texts (the search budget bounds the time)
// Each iteration edits the same committed text and rolls the edit back outside the timing.
// Counters: splices made and characters deleted plus inserted per edit, and minor page
// faults per iteration.
#include "pelm/textdiff/textdiff.hpp"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "pelm/base/text.hpp"
#include "pelm/crdt/document.hpp"

namespace {

using pelm::crdt::Document;
using pelm::crdt::ObjId;

constexpr std::size_t kChars = 10'000;

std::uint32_t next(std::uint32_t& seed) { return seed = seed * 1664525u + 1013904223u; }

// Words from a small vocabulary, some with accents, cut to exactly kChars characters.
std::string words(std::uint32_t seed) {
  static const char* kWords[] = {"station", "noon",  "maps", "bring", "café",    "the", "old",
                                 "meet",    "naïve", "plan", "route", "tickets", "a",   "of"};
  std::string out;
  while (pelm::text::char_count(out) < kChars) {
    out += kWords[next(seed) % (sizeof(kWords) / sizeof(kWords[0]))];
    out += ' ';
  }
  return std::string(pelm::text::substr_chars(out, 0, kChars));
}

// Unrelated letters.
std::string letters(std::uint32_t seed) {
  std::string out;
  for (std::size_t i = 0; i < kChars; ++i) out += static_cast<char>('a' + next(seed) % 26);
  return out;
}

long minor_faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

void run(benchmark::State& state, const std::string& before, const std::string& after) {
  Document doc("bench");
  ObjId text = *doc.put_object(pelm::crdt::kRoot, "text", pelm::crdt::ObjType::Text);
  if (!doc.splice_text(text, 0, 0, before)) std::abort();
  doc.commit();
  std::size_t splices = 0, changed = 0;
  long faults = 0;
  for (auto _ : state) {
    long faults_before = minor_faults();
    auto made = pelm::textdiff::splice_text_diffed(doc, text, after);
    faults += minor_faults() - faults_before;
    if (!made) {
      state.SkipWithError(made.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(made->data());
    state.PauseTiming();
    splices = made->size();
    changed = 0;
    for (const auto& s : *made) changed += s.deleted + pelm::text::char_count(s.inserted);
    doc.rollback();
    state.ResumeTiming();
  }
  state.counters["splices"] = static_cast<double>(splices);
  state.counters["chars_changed"] = static_cast<double>(changed);
  state.counters["minor_faults"] =
      benchmark::Counter(static_cast<double>(faults), benchmark::Counter::kAvgIterations);
}

void BM_MiddleWord(benchmark::State& state) {
  const std::string before = words(1);
  // The word that starts nearest the middle becomes another word.
  std::size_t middle = *pelm::text::byte_offset(before, kChars / 2);
  std::size_t start = before.rfind(' ', middle) + 1;
  std::size_t end = before.find(' ', start);
  std::string after = before.substr(0, start) + "rendezvous" + before.substr(end);
  run(state, before, after);
}

void BM_Unrelated(benchmark::State& state) { run(state, letters(1), letters(2)); }

BENCHMARK(BM_MiddleWord)->Name("splice_text_diffed/middle_word")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Unrelated)->Name("splice_text_diffed/unrelated")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
