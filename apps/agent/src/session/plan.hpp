// What the session asks of planning: one decision per instruction, as planned steps with
// the planner's account of how it decided.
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
#include "pelm/base/json.hpp"
#include "pelm/collab/messages.hpp"
#include "pelm/folio/model.hpp"

namespace pelm::agent {

struct Replica;

// One step of a plan: an operation to perform, or a refusal answered with a reply.
struct PlannedStep {
  struct Action {
    std::string operation;  // the operation id
    Json arguments;         // without "confirm" and "confirmation_phrase"
    actions::Confirmation confirmation;
    bool consumes_content = false;
    friend bool operator==(const Action&, const Action&) = default;
  };
  struct Refusal {
    std::string text;
    friend bool operator==(const Refusal&, const Refusal&) = default;
  };
  std::variant<Action, Refusal> step;

  static PlannedStep refusal(std::string text) { return {Refusal{std::move(text)}}; }
  const Action* action() const { return std::get_if<Action>(&step); }
  const Refusal* refused() const { return std::get_if<Refusal>(&step); }
  friend bool operator==(const PlannedStep&, const PlannedStep&) = default;
};

// What the last step that succeeded in a run returned.
struct PreviousResult {
  actions::ActionOutput output;
  std::optional<std::string> content_hash;  // named by the result besides its resources
};

// Everything a planner reads for one instruction. Borrowed for the call.
struct PlanningRequest {
  std::string_view block_id;
  std::string_view instruction;
  const std::vector<folio::Block>& blocks;
  const std::vector<collab::CatalogueItem>& broker_catalogue;
  const Replica& document;
  std::span<const Replica* const> peers;  // other applications' documents held
  const actions::CatalogueContext& context;
};

struct Decision {
  std::vector<PlannedStep> steps;
  std::string note;       // the planner's account; its text is logged as the message
  bool by_model = false;  // "model" or "keywords" in the log
  bool live = false;      // whether the model was usable
  std::size_t offers = 0;
};

using Planner = std::function<Decision(const PlanningRequest&)>;

// How instructions are decided in this process: the planner, and what the start-up log says
// about it (whether a model is live, and the configured model's display label).
struct PlanningSetup {
  Planner planner;
  bool live = false;
  std::optional<std::string> model_label;
};

}  // namespace pelm::agent
