// The agent's replica on a 10,000-paragraph document: one word-processor action (a new
// paragraph holding bold text) applied, marked as the agent's, committed with a stamp and the
// run's message, and saved incrementally into the bytes for the room.
//
//   BM_ReplicaWordProcessorAction  the whole path of apply_word_processor_action, including
//                                  the word processor's own checks on a document snapshot
//   BM_ReplicaDoorBookkeeping      the door path with an applier that edits without a
//                                  snapshot: the new paragraph and its bold mark through the
//                                  document model, then what the replica adds (door,
//                                  authorship marks, stamped commit, incremental save)
//   BM_ReplicaDoorTyping           the same with an applier that types bold text into an
//                                  existing paragraph, which needs no search of the block
//                                  order: what is left is the replica's own bookkeeping
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "pelm/agent/apply/app_table.hpp"
#include "pelm/agent/apply/replica.hpp"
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
      .blocks = {wp::ClipBlock{.kind = "paragraph",
                               .text = "",
                               .marks = {},
                               .level = std::nullopt,
                               .ordered = std::nullopt,
                               .align = std::nullopt},
                 wp::ClipBlock{.kind = "paragraph",
                               .text = "Added by the agent, partly in bold.",
                               .marks = {{0, 5, "bold", true}},
                               .level = std::nullopt,
                               .ordered = std::nullopt,
                               .align = std::nullopt}}};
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

// A row whose one action inserts a paragraph after a fixed block and makes part of it bold
// (or, with `typing`, types bold text at the start of the next block in turn, so that no
// paragraph grows from one iteration to the next), straight through the document model.
agent::AppEntry bench_row(std::vector<std::string> blocks, bool typing) {
  const std::string after = blocks[kParagraphs / 2];
  auto turn = std::make_shared<std::size_t>(0);
  auto order = std::make_shared<const std::vector<std::string>>(std::move(blocks));
  agent::AppEntry row = agent::word_processor_entry();
  row.resources = [](const actions::CatalogueContext&, const crdt::Document&) {
    actions::Resource doc("bench.document", "bench.document", "Document");
    doc.with_action(actions::ActionSpec::fixed("add-paragraph", "Add a paragraph",
                                               actions::EncodedAction{"bench.action", Json()}));
    return std::vector<actions::Resource>{std::move(doc)};
  };
  row.register_actions = [after, typing, turn, order](actions::ActionRegistry& registry) {
    return registry.add(
        "bench.action",
        [after, typing, turn, order](
            crdt::Document& doc, const actions::EncodedAction&,
            const actions::Invocation&) -> Expected<actions::ActionOutput, actions::ActionError> {
          auto h = folio::model::open(doc);
          folio::IdGen ids(crdt::to_hex(doc.actor()));
          folio::DocMut mut(doc, *h, ids);
          if (typing) {
            const std::string& block = (*order)[(*turn)++ % order->size()];
            if (!mut.splice_text(block, 0, 0, "Typed by the agent, partly in bold. ") ||
                !mut.set_mark(block, 0, 5, "bold", true))
              return std::unexpected(actions::ActionError::invalid_arguments("edit failed"));
            return actions::ActionOutput{};
          }
          auto id = mut.insert_block(after, "paragraph");
          if (!id || !mut.splice_text(*id, 0, 0, "Added by the agent, partly in bold.") ||
              !mut.set_mark(*id, 0, 5, "bold", true))
            return std::unexpected(actions::ActionError::invalid_arguments("edit failed"));
          return actions::ActionOutput{};
        });
  };
  return row;
}

void door_benchmark(benchmark::State& state, bool typing) {
  agent::AppTable wp_table = agent::standard_app_table();
  const agent::Replica plain = load(wp_table.rows()[0]);
  auto h = folio::model::open(plain.doc);
  std::vector<agent::AppEntry> rows;
  rows.push_back(bench_row(*folio::model::blocks_in_order(plain.doc, *h), typing));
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
void BM_ReplicaDoorBookkeeping(benchmark::State& state) { door_benchmark(state, false); }
BENCHMARK(BM_ReplicaDoorBookkeeping)->Unit(benchmark::kMicrosecond);

void BM_ReplicaDoorTyping(benchmark::State& state) { door_benchmark(state, true); }
BENCHMARK(BM_ReplicaDoorTyping)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
