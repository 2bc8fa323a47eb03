// Folio document benchmarks on a 10,000-paragraph document: materializing the body (done
// after every change in document mode) and the edit path (one splice, a stamped commit and
// an incremental save).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "pelm/folio/markdown.hpp"
#include "pelm/folio/model.hpp"

namespace {

using namespace pelm::folio;

constexpr int kParagraphs = 10'000;

// Every paragraph carries one emphasis mark unless `plain`.
pelm::crdt::Document make_document(bool plain = false) {
  std::string md;
  for (int i = 0; i < kParagraphs; ++i)
    md += "Paragraph " + std::to_string(i) + " of the benchmark document, with " +
          (plain ? "some" : "*some*") + " emphasis and a little more text.\n\n";
  auto doc = markdown::document_from(md, "bench");
  if (!doc) {
    std::fprintf(stderr, "cannot build the document: %s\n", doc.error().display().c_str());
    std::abort();
  }
  return std::move(*doc);
}

pelm::crdt::Document& shared_document() {
  static pelm::crdt::Document doc = make_document();
  return doc;
}

void BM_Materialize10k(benchmark::State& state) {
  auto& doc = shared_document();
  auto h = model::open(doc);
  for (auto _ : state) {
    auto snap = model::materialize(doc, *h);
    if (!snap || snap->blocks.size() != kParagraphs) state.SkipWithError("bad snapshot");
    benchmark::DoNotOptimize(snap);
  }
}
BENCHMARK(BM_Materialize10k)->Unit(benchmark::kMillisecond);

// The same without any mark, to show what reading marks costs.
void BM_Materialize10kPlain(benchmark::State& state) {
  static pelm::crdt::Document doc = make_document(true);
  auto h = model::open(doc);
  for (auto _ : state) {
    auto snap = model::materialize(doc, *h);
    if (!snap || snap->blocks.size() != kParagraphs) state.SkipWithError("bad snapshot");
    benchmark::DoNotOptimize(snap);
  }
}
BENCHMARK(BM_Materialize10kPlain)->Unit(benchmark::kMillisecond);

void BM_SpliceCommitSave10k(benchmark::State& state) {
  auto doc = make_document();
  auto h = model::open(doc);
  auto ids = model::seeded_id_gen(doc, *h);
  auto order = model::blocks_in_order(doc, *h);
  const std::string& block = (*order)[kParagraphs / 2];
  doc.save_incremental();
  DocMut mut(doc, *h, *ids);
  for (auto _ : state) {
    if (!mut.splice_text(block, 10, 0, "x")) state.SkipWithError("splice failed");
    history::commit_stamped_with_message(doc, "edit");
    auto bytes = doc.save_incremental();
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_SpliceCommitSave10k)->Unit(benchmark::kMicrosecond);

// What an applied word-processor action adds around the edit: opening the schema and
// seeding the id generator.
void BM_OpenAndSeedIds10k(benchmark::State& state) {
  auto& doc = shared_document();
  for (auto _ : state) {
    auto h = model::open(doc);
    auto ids = model::seeded_id_gen(doc, *h);
    benchmark::DoNotOptimize(ids);
  }
}
BENCHMARK(BM_OpenAndSeedIds10k)->Unit(benchmark::kMicrosecond);

void BM_ImportMarkdown10k(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(make_document());
}
BENCHMARK(BM_ImportMarkdown10k)->Unit(benchmark::kMillisecond)->Iterations(3);

// Parsing a list nested state.range(0) deep ("- - - … x": each item opens with the next
// list): the time per item must not grow with the depth (compare the rows, or the fitted
// complexity: linear, not quadratic).
void BM_ParseNestedList(benchmark::State& state) {
  const auto depth = static_cast<std::size_t>(state.range(0));
  std::string md;
  for (std::size_t i = 0; i < depth; ++i) md += "- ";
  md += "x\n";
  for (auto _ : state) {
    auto blocks = markdown::parse(md);
    if (!blocks || blocks->size() != depth) state.SkipWithError("the list did not parse");
    benchmark::DoNotOptimize(blocks);
  }
  state.SetComplexityN(state.range(0));
  state.counters["items"] = static_cast<double>(depth);
}
BENCHMARK(BM_ParseNestedList)
    ->Arg(25'000)
    ->Arg(50'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

}  // namespace

BENCHMARK_MAIN();
