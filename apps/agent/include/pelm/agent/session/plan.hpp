// What the session asks of planning: one decision per instruction, as planned steps with
// the planner's account of how it decided; and for a task, the model's plan.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pelm/actions/catalogue_context.hpp"
#include "pelm/actions/contract.hpp"
#include "pelm/actions/door.hpp"
#include "pelm/agent/binding.hpp"
#include "pelm/agent/catalogue.hpp"
#include "pelm/agent/model/planner.hpp"
#include "pelm/agent/tools.hpp"
#include "pelm/base/error.hpp"
#include "pelm/base/json.hpp"
#include "pelm/collab/messages.hpp"
#include "pelm/folio/model.hpp"

namespace pelm::agent {

struct Replica;

// Everything a planner reads for one instruction. Borrowed for the call.
struct PlanningRequest {
  std::string_view block_id;
  std::string_view instruction;             // lower-cased: matched, logged and recorded
  std::string_view instruction_as_written;  // the same words in their written case
  const std::vector<folio::Block>& blocks;
  const std::vector<collab::CatalogueItem>& broker_catalogue;
  const Replica& document;
  std::span<const Replica* const> peers;  // other applications' documents held
  const actions::CatalogueContext& context;
};

struct InstructionDecision {
  std::vector<PlannedStep> steps;
  std::string note;       // the planner's account; its text is logged as the message
  bool by_model = false;  // "model" or "keywords" in the log
  bool live = false;      // whether the model was usable
  std::size_t offers = 0;
};

using Planner = std::function<InstructionDecision(const PlanningRequest&)>;

// Plans a task's title with the model against the task's offers (task-run mode), with no
// document blocks and the step limit of 8; a ModelError when no model gives a plan.
using TaskModelPlanner = std::function<Expected<Plan, ModelError>(
    std::string_view title, std::span<const CatalogueEntry> offers)>;

// How instructions and tasks are decided in this process: the planner, what the start-up log
// says about it (whether a model is live, and the configured model's display label), and the
// model planner of task runs (empty: no model is configured).
struct PlanningSetup {
  Planner planner;
  bool live = false;
  std::optional<std::string> model_label = {};
  TaskModelPlanner plan_task_with_model = {};
};

}  // namespace pelm::agent
