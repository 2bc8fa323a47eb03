// The agent's replica on a 10,000-paragraph document: one word-processor action (a new
// paragraph holding bold text) applied, marked as the agent's, committed with a stamp and the
// run's message, and saved incrementally into the bytes for the room.
//
//   BM_ReplicaWordProcessorAction  the whole path of apply_word_processor_action, including
//                                  the word processor's own checks on a document snapshot
//   BM_ReplicaDoorBookkeeping      the door path with an applier that edits without a
//                                  snapshot: what the replica adds around the edit (door,
//                                  authorship marks, stamped commit, incremental save)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "apply/app_table.hpp"
#include "apply/replica.hpp"
#include "pelm/folio/markdown.hpp"
#include "pelm/folio/model.hpp"

namespace {

using namespace pelm;
namespace wp = pelm::word_processor;

constexpr int kParagraphs = 10'000;

crdt::Bytes document_bytes() {
  static const crdt::Bytes bytes = [] {
    std::string md;
    for (int i = 0; i < kParagraphs; ++i)
      md += "Paragraph " + std::to_string(i) +
            " of the benchmark document, with *some* "
            "emphasis and a little more text.\n\n";
    auto doc = folio::markdown::document_from(md, "ann");
    if (!doc) {
      std::fprintf(stderr, "cannot build the document: %s\n", doc.error().display().c_str());
      std::abort();
    }
    return doc->save();
  }();
  return bytes;
}

agent::Replica load(const agent::AppEntry& row) {
  auto replica = agent::load_replica(row, document_bytes(), "Claude", "Claude");
  if (!replica) {
    std::fprintf(stderr, "cannot load: %s\n", replica.error().display().c_str());
    std::abort();
  }
  actions::ActionContext context;
  context.action_label = "Document request";
  context.purpose = "add a paragraph";
  agent::set_context(*replica, context);
  return std::move(*replica);
}

std::string middle_block(const crdt::Document& doc) {
  auto h = folio::model::open(doc);
  return (*folio::model::blocks_in_order(doc, *h))[kParagraphs / 2];
}

void BM_ReplicaWordProcessorAction(benchmark::State& state) {
  agent::AppTable table = agent::standard_app_table();
  agent::Replica replica = load(table.rows()[0]);
  const std::string block = middle_block(replica.doc);
  const std::uint64_t end = 83;  // the paragraph's length
  wp::action::PasteFragment paste{
      .start_block = block,
      .start = end,
      .end_block = block,
      .end = end,
      .blocks = {wp::ClipBlock{.kind = "paragraph", .text = ""},
                 wp::ClipBlock{.kind = "paragraph",
                               .text = "Added by the agent, partly in bold.",
                               .marks = {{0, 5, "bold", true}}}}};
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto sent = agent::apply_word_processor_action(replica, paste);
    if (!sent || !sent->has_value()) {
      state.SkipWithError(sent ? "no change" : sent.error().display().c_str());
      break;
    }
    bytes += (*sent)->size();
  }
  state.counters["bytes_per_action"] =
      benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ReplicaWordProcessorAction)->Unit(benchmark::kMicrosecond);

// A row whose one action inserts a paragraph after a fixed block and makes part of it bold,
// straight through the document model.
agent::AppEntry bench_row(const std::string& after) {
  agent::AppEntry row = agent::word_processor_entry();
  row.resources = [](const actions::CatalogueContext&, const crdt::Document&) {
    actions::Resource doc("bench.document", "bench.document", "Document");
    doc.with_action(actions::ActionSpec::fixed("add-paragraph", "Add a paragraph",
                                               actions::EncodedAction{"bench.action", Json()}));
    return std::vector<actions::Resource>{std::move(doc)};
  };
  row.register_actions = [after](actions::ActionRegistry& registry) {
    return registry.add(
        "bench.action",
        [after](crdt::Document& doc, const actions::EncodedAction&, const actions::Invocation&)
            -> std::expected<actions::ActionOutput, actions::ActionError> {
          auto h = folio::model::open(doc);
          folio::IdGen ids(crdt::to_hex(doc.actor()));
          folio::DocMut mut(doc, *h, ids);
          auto id = mut.insert_block(after, "paragraph");
          if (!id || !mut.splice_text(*id, 0, 0, "Added by the agent, partly in bold.") ||
              !mut.set_mark(*id, 0, 5, "bold", true))
            return std::unexpected(actions::ActionError::invalid_arguments("edit failed"));
          return actions::ActionOutput{};
        });
  };
  return row;
}

void BM_ReplicaDoorBookkeeping(benchmark::State& state) {
  agent::AppTable wp_table = agent::standard_app_table();
  const std::string block = middle_block(load(wp_table.rows()[0]).doc);
  std::vector<agent::AppEntry> rows;
  rows.push_back(bench_row(block));
  agent::AppTable table(std::move(rows));
  auto registry = table.registry();
  agent::Replica replica = load(table.rows()[0]);
  const actions::CatalogueContext context;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto sent =
        agent::invoke(replica, *registry, context, "bench.document#add-paragraph", Json::object());
    if (!sent || !sent->has_value()) {
      state.SkipWithError(sent ? "no change" : sent.error().display_text().c_str());
      break;
    }
    bytes += (*sent)->size();
  }
  state.counters["bytes_per_action"] =
      benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ReplicaDoorBookkeeping)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
