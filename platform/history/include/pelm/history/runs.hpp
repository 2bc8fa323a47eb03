// Run history: the agent's finished runs written into a folio document, and the stable
// ids of history entries.
//
// A run is appended to the folio schema's "runs" list as a map:
//   "instruction", "actor" (hex), "request", "decision": strings; "assigner": string, only
//   when the run had one; "time_ms": wall-clock milliseconds; "steps": a list of maps
//   {"app", "record", "label": strings, "entry_id": 16 bytes}.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelm/base/error.hpp"
#include "pelm/crdt/document.hpp"

namespace pelm::history {

using EntryId = std::array<std::uint8_t, 16>;

// A stable 16-byte id of the history entry made by one change: the first 16 bytes of
// SHA-256 over a fixed domain label and the change hash. Equal hashes give equal ids on
// every machine.
EntryId entry_id_from_hash(const crdt::ChangeHash& hash);

// One performed step: where it acted (two texts, such as app id and record), its label
// and the history entry its change created.
struct RunStep {
  std::string app;
  std::string record;
  std::string label;
  EntryId entry_id{};
  friend bool operator==(const RunStep&, const RunStep&) = default;
};

struct RunRecord {
  std::string instruction, actor;
  std::optional<std::string> assigner;
  std::string request, decision;
  std::int64_t time_ms = 0;
  std::vector<RunStep> steps;
};

namespace runs {

// Appends the run to the document's run history (uncommitted; the caller commits with
// folio::history::commit_stamped). Errors when the document has no folio schema.
Result<void> record_run_with_details(crdt::Document& doc, std::string_view instruction,
                                     std::string_view actor_hex,
                                     std::optional<std::string_view> assigner,
                                     std::string_view request, std::string_view decision,
                                     const std::vector<RunStep>& steps);

// The recorded runs in list order; entries that do not have the run shape are skipped.
Result<std::vector<RunRecord>> read_runs(const crdt::Document& doc);

}  // namespace runs
}  // namespace pelm::history
