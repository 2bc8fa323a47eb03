// Planning over a large catalogue: the keyword planner on a three-part instruction, and the
// list_operations tool with a search filter, each over 2,000 entries (50 resources of 40
// actions, labels drawn from a word-processor-like vocabulary).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <array>
#include <string_view>
#include <vector>

#include "pelm/agent/catalogue.hpp"
#include "pelm/agent/keywords.hpp"

namespace {

using pelm::agent::CatalogueEntry;

// Forty action labels; each resource in the catalogue gets all of them, and index 24 ("Replace
// text") is the one later given a parameter.
constexpr std::array<std::string_view, 40> kActions = {"Make bold",
                                                       "Make italic",
                                                       "Underline",
                                                       "Strike through",
                                                       "Align left",
                                                       "Align centre",
                                                       "Align right",
                                                       "Justify",
                                                       "Insert table",
                                                       "Insert image",
                                                       "Insert page break",
                                                       "Insert footnote",
                                                       "Add comment",
                                                       "Resolve comment",
                                                       "Reply to comment",
                                                       "Accept change",
                                                       "Reject change",
                                                       "Toggle ruler",
                                                       "Toggle outline",
                                                       "Toggle history",
                                                       "Zoom in",
                                                       "Zoom out",
                                                       "Reset zoom",
                                                       "Find in document",
                                                       "Replace text",
                                                       "Set heading",
                                                       "Set paragraph",
                                                       "Make bulleted list",
                                                       "Make numbered list",
                                                       "Indent",
                                                       "Outdent",
                                                       "Copy block",
                                                       "Move block up",
                                                       "Move block down",
                                                       "Delete block",
                                                       "Duplicate block",
                                                       "Set hyperlink",
                                                       "Remove hyperlink",
                                                       "Set font size",
                                                       "Set colour"};

// Builds 50 resources × 40 actions = 2,000 entries, resource-major: entries 0–39 belong to
// resource b0, 40–79 to b1, and so on, so each resource's id, kind and label repeat across its 40
// entries.
std::vector<CatalogueEntry> catalogue() {
  std::vector<CatalogueEntry> out;
  // 2,000 is exactly 50 × 40, so the vector never reallocates while it fills.
  out.reserve(2000);
  for (int r = 0; r < 50; ++r) {
    for (std::size_t a = 0; a < kActions.size(); ++a) {
      CatalogueEntry e;
      // Resources 0, 5, 10, …, 45 (ten of the 50, so 400 entries) are listed under the chat app
      // and the other 40 under the word processor, which gives the catalogue entries from more
      // than one app.
      e.app = r % 5 == 0 ? "chat" : "word-processor";
      auto& d = e.descriptor;
      d.resource_id = fmt::format("word-processor.block:b{}", r);
      // Only resource 0 has the heading kind, so just its 40 entries carry that kind.
      d.resource_kind = r == 0 ? "word_processor.heading" : "word_processor.block";
      d.resource_label = fmt::format("Paragraph {}: Quarterly report section", r);
      // Action ids run action-0 to action-39 and repeat in every resource, so only the resource id
      // and action id together tell entries apart.
      d.action_id = fmt::format("action-{}", a);
      d.action_label = std::string(kActions[a]);
      d.description = fmt::format("{} on paragraph {} of the document", kActions[a], r);
      // Only the 50 "Replace text" entries, one per resource, take a parameter: a required text
      // field, which the instruction's third part supplies with a quoted value.
      if (a == 24) d.params = {pelm::actions::ActionParam::text("text", "Replacement").required()};
      out.push_back(std::move(e));
    }
  }
  return out;
}

void BM_PlanByKeywords(benchmark::State& state) {
  // The catalogue is built once before the loop, so only planning is timed.
  const auto entries = catalogue();
  // Three requests joined by "then", each naming an action label from the vocabulary above.
  constexpr std::string_view kInstruction =
      "make the heading bold, then insert a table under it and then replace text with \"Q3\"";
  for (auto _ : state) {
    auto steps = pelm::agent::plan_by_keywords(kInstruction, entries);
    benchmark::DoNotOptimize(steps);
  }
}
BENCHMARK(BM_PlanByKeywords)->Unit(benchmark::kMicrosecond);

void BM_ListOperationsSearch(benchmark::State& state) {
  const auto entries = catalogue();
  // The filter is built once outside the loop, so each iteration times only the listing.
  const pelm::agent::OperationFilters filters{.search = "Insert TABLE paragraph"};
  for (auto _ : state) {
    // A new value is taken on every iteration and handed to list_operations, so no call starts
    // from what an earlier call left in it.
    auto listed = pelm::agent::fresh_listed_ids();
    auto text = pelm::agent::list_operations(entries, filters, listed);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_ListOperationsSearch)->Unit(benchmark::kMicrosecond);

}  // namespace

// Supplies main, which runs both registered benchmarks.
BENCHMARK_MAIN();
