// The document store at the scale of real documents: one big splice (insert and commit, save,
// load), rollback of a small transaction in a long history, documents written by many actors,
// a file of deeply nested maps refused by the load limits, a 100x100 table inserted through the
// word processor, and a Markdown import.
//
// Memory figures are the process's peak resident set during the measured call, above what it
// held before (Linux: /proc/self/clear_refs resets the peak).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "pelm/crdt/document.hpp"
#include "pelm/folio/markdown.hpp"
#include "pelm/folio/model.hpp"
#include "pelm/word_processor/edits.hpp"

namespace {

using namespace pelm::crdt;

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  return 0;
}
// Starts a peak measurement; returns the resident set now.
long reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return status_kib("VmRSS");
}
double peak_mb_since(long base_kib) {
  return static_cast<double>(status_kib("VmHWM") - base_kib) / 1024.0;
}

void die(const char* what, const pelm::Error& e) {
  std::fprintf(stderr, "%s: %s\n", what, e.display().c_str());
  std::abort();
}

// ---- one splice of 1,000,000 characters ----
constexpr std::size_t kSplice = 1'000'000;

std::string splice_text() {
  std::string s;
  s.reserve(kSplice);
  std::uint32_t x = 7;
  for (std::size_t i = 0; i < kSplice; ++i) {
    x = x * 1103515245 + 12345;
    s.push_back((x >> 16) % 7 == 0 ? ' ' : static_cast<char>('a' + (x >> 16) % 26));
  }
  return s;
}

Document spliced_document(const std::string& text) {
  Document doc("bench");
  auto t = doc.put_object(kRoot, "text", ObjType::Text);
  doc.commit();
  if (!doc.splice_text(*t, 0, 0, text)) std::abort();
  doc.commit();
  return doc;
}

const Bytes& spliced_file() {
  static const Bytes bytes = spliced_document(splice_text()).save();
  return bytes;
}

void BM_Splice1mInsertCommit(benchmark::State& state) {
  const std::string text = splice_text();
  double peak = 0;
  for (auto _ : state) {
    Document doc("bench");
    auto t = doc.put_object(kRoot, "text", ObjType::Text);
    doc.commit();
    const long base = reset_peak();
    if (!doc.splice_text(*t, 0, 0, text)) std::abort();
    benchmark::DoNotOptimize(doc.commit());
    peak = peak_mb_since(base);
    state.PauseTiming();
    { Document gone = std::move(doc); }
    state.ResumeTiming();
  }
  state.counters["peak_MB"] = peak;
}
BENCHMARK(BM_Splice1mInsertCommit)->Name("splice_1m/insert_commit")->Unit(benchmark::kMillisecond);

void BM_Splice1mSave(benchmark::State& state) {
  Document doc = spliced_document(splice_text());
  std::size_t size = 0;
  for (auto _ : state) size = doc.save().size();
  state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_Splice1mSave)->Name("splice_1m/save")->Unit(benchmark::kMillisecond);

// Times loading `bytes` (freeing the document is not timed) and reports the load's peak.
void time_load(benchmark::State& state, const Bytes& bytes) {
  double peak = 0;
  for (auto _ : state) {
    const long base = reset_peak();
    auto doc = Document::load(bytes);
    if (!doc) die("load", doc.error());
    peak = peak_mb_since(base);
    state.PauseTiming();
    { auto gone = std::move(doc); }
    state.ResumeTiming();
  }
  state.counters["peak_MB"] = peak;
}

void BM_Splice1mLoad(benchmark::State& state) {
  const Bytes& bytes = spliced_file();
  time_load(state, bytes);
}
BENCHMARK(BM_Splice1mLoad)->Name("splice_1m/load")->Unit(benchmark::kMillisecond);

// ---- rollback of a two-operation transaction in a document of 100,000 changes ----
void BM_Rollback2OpsIn100k(benchmark::State& state) {
  Document doc("bench");
  auto t = *doc.put_object(kRoot, "text", ObjType::Text);
  doc.commit();
  for (std::size_t i = 0; i < 100'000; ++i) {
    if (!doc.splice_text(t, i / 2, 0, "x")) std::abort();
    doc.commit();
  }
  std::size_t at = 0;
  for (auto _ : state) {
    state.PauseTiming();
    at = (at + 7919) % 100'000;
    if (!doc.splice_text(t, at, 1, "y")) std::abort();  // a delete and an insert
    state.ResumeTiming();
    doc.rollback();
  }
  if (doc.length(t).value() != 100'000) std::abort();
}
BENCHMARK(BM_Rollback2OpsIn100k)->Name("rollback_2ops_in_100k")->Unit(benchmark::kMicrosecond);

// ---- many actors: 40,000 one-character changes in one line of history, made by N actors in
// turn (each change on the one before) ----
Bytes actors_file(int n_actors) {
  Document doc("actor-00000");
  auto t = *doc.put_object(kRoot, "text", ObjType::Text);
  doc.commit();
  char name[32];
  for (int i = 0; i < 40'000; ++i) {
    std::snprintf(name, sizeof name, "actor-%05d", i % n_actors);
    doc.set_actor(name);
    if (!doc.splice_text(t, static_cast<std::size_t>(i), 0, "a")) std::abort();
    doc.commit();
  }
  return doc.save();
}

void BM_ActorsLoad(benchmark::State& state, int n_actors) {
  const Bytes bytes = actors_file(n_actors);
  time_load(state, bytes);
  state.counters["bytes"] = static_cast<double>(bytes.size());
}

// ---- a file of 1,000,000 maps, each in the one before: refused by the default limits ----
void BM_NestedMapsRefused(benchmark::State& state) {
  static const Bytes bytes = [] {
    Document doc("bench");
    ObjId at = kRoot;
    for (int i = 0; i < 1'000'000; ++i) at = *doc.put_object(at, "m", ObjType::Map);
    return doc.save();
  }();
  double peak = 0;
  for (auto _ : state) {
    const long base = reset_peak();
    auto doc = Document::load(bytes);
    if (doc) std::abort();
    peak = peak_mb_since(base);
  }
  state.counters["peak_MB"] = peak;
  state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_NestedMapsRefused)->Name("nested_maps_1m/refused")->Unit(benchmark::kMicrosecond);

// ---- a 100x100 table inserted after the first paragraph by the word processor's InsertTable,
// and committed ----
void BM_InsertTable100x100(benchmark::State& state) {
  auto doc = pelm::folio::markdown::document_from("Before the table.\n\nAfter it.\n", "bench");
  if (!doc) die("import", doc.error());
  auto h = pelm::folio::model::open(*doc);
  if (!h) die("open", h.error());
  auto snap = pelm::folio::model::materialize(*doc, *h);
  if (!snap) die("materialize", snap.error());
  const pelm::word_processor::WordProcessorAction insert =
      pelm::word_processor::action::InsertTable{snap->blocks.at(0).id, 100, 100};
  double peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Document copy = doc->clone();
    state.ResumeTiming();
    const long base = reset_peak();
    if (auto r = pelm::word_processor::apply(copy, insert); !r) die("InsertTable", r.error());
    benchmark::DoNotOptimize(copy.commit());
    peak = peak_mb_since(base);
    state.PauseTiming();
    { Document gone = std::move(copy); }
    state.ResumeTiming();
  }
  state.counters["peak_MB"] = peak;
}
BENCHMARK(BM_InsertTable100x100)->Name("insert_table_100x100")->Unit(benchmark::kMillisecond);

// ---- Markdown import of N short paragraphs into a new document ----
void BM_MarkdownImport(benchmark::State& state, int paragraphs) {
  std::string md;
  for (int i = 0; i < paragraphs; ++i) md += "Paragraph " + std::to_string(i) + " is short.\n\n";
  double peak = 0;
  for (auto _ : state) {
    const long base = reset_peak();
    auto doc = pelm::folio::markdown::document_from(md, "bench");
    if (!doc) die("import", doc.error());
    peak = peak_mb_since(base);
    state.PauseTiming();
    { auto gone = std::move(doc); }
    state.ResumeTiming();
  }
  state.counters["peak_MB"] = peak;
}
}  // namespace

int main(int argc, char** argv) {
  // Registered here so that the names carry no argument suffix.
  benchmark::RegisterBenchmark("actors_4000x40000/load", BM_ActorsLoad, 4000)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("actors_1x40000/load", BM_ActorsLoad, 1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("markdown_import/10000", BM_MarkdownImport, 10'000)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("markdown_import/100000", BM_MarkdownImport, 100'000)
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
