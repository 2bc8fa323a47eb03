/*
 * Builds the planner the session calls once per instruction, together with what the start-up log
 * reports about it. Both make_planning overloads fill a ModelSettings and pass it to
 * planning_with, which records whether the model is live and its label. It then captures the
 * gateway, clock and settings in two closures: one that plans a task title with the model, and the
 * instruction planner. The instruction planner gathers the session's document and peers, surveys
 * their catalogues, and hands the offers, open applications and blocks to decide_instruction. The
 * gateway and clock are captured by reference, so they must outlive the returned setup.
 */
#include "pelm/agent/session/planner.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pelm/agent/apply/replica.hpp"
#include "pelm/agent/held_catalogue.hpp"
#include "pelm/agent/model/planner.hpp"
#include "pelm/agent/tools.hpp"

namespace pelm::agent {
namespace {

// A gateway with no model behind it: never available, so planning goes to the keywords.
class NoModelGateway final : public gateway::ModelGateway {
 public:
  // Reporting unavailable is what makes live() false for this gateway, so decisions fall back to
  // keyword matching.
  bool available() const override { return false; }
  Expected<std::string, gateway::ClientError> plan(std::string_view, std::string_view, const Json&,
                                                   std::chrono::nanoseconds) override {
    // If plan is called anyway, it returns an error instead of text, so no caller can get a plan
    // from this gateway.
    return std::unexpected(
        gateway::ClientError{gateway::ClientError::Kind::NoProfile, 0, "no model is configured"});
  }
};

PlanningSetup planning_with(const AgentSettings& settings, gateway::ModelGateway& gateway,
                            Clock& clock, ModelSettings model) {
  PlanningSetup setup;
  // Liveness is computed once, here; every decision reports this same value rather than asking the
  // gateway again.
  setup.live = live(model, gateway);
  if (model.config) setup.model_label = model.config->label;
  const bool is_live = setup.live;
  // Task runs plan from a title and the offers alone: the other inputs are passed empty, and the
  // step count is capped at kPlanStepLimit.
  setup.plan_task_with_model = [&gateway, &clock, model](std::string_view title,
                                                         std::span<const CatalogueEntry> offers) {
    return plan_with_model(model, gateway, clock, title, {}, offers, {}, kPlanStepLimit);
  };
  // model is moved into this closure only after the task closure above copied it, so these two
  // assignments must stay in this order.
  setup.planner = [&gateway, &clock, model = std::move(model),
                   permissions = settings.permissions, is_live](const PlanningRequest& request) {
    // The session's own document goes first, then each peer in the order given.
    std::vector<const Replica*> held;
    held.push_back(&request.document);
    for (const Replica* peer : request.peers) held.push_back(peer);
    // Each held application's catalogue is surveyed once, for the offers and the open apps.
    const std::vector<HeldResources> resources = held_resources(held, request.context);
    // Offers are filtered by the permissions captured from the settings when the planner was
    // built.
    std::vector<CatalogueEntry> catalogue =
        planning_catalogue(request.broker_catalogue, resources, permissions);
    std::vector<std::string> open_apps = open_applications(resources);
    std::vector<DocumentBlock> blocks;
    blocks.reserve(request.blocks.size());
    // Only each block's kind and text reach the planner.
    for (const auto& b : request.blocks) blocks.push_back(DocumentBlock{b.kind, b.text});
    Decision decided =
        decide_instruction(model, gateway, clock, request.instruction,
                           request.instruction_as_written, blocks, catalogue, open_apps);
    InstructionDecision decision;
    decision.steps = std::move(decided.steps);
    decision.note = note_text(decided.note);
    decision.by_model = decided.by_model;
    decision.live = is_live;
    // Counts the catalogue entries left after permission filtering, which is what the planner was
    // offered.
    decision.offers = catalogue.size();
    return decision;
  };
  return setup;
}

}  // namespace

PlanningSetup make_planning(const AgentSettings& settings, gateway::ModelGateway& gateway,
                            Clock& clock, std::optional<ModelConfig> config) {
  ModelSettings model;
  model.config = std::move(config);
  model.timeout = settings.model_timeout;
  model.use_model = settings.use_model;
  // The reason the model is not live is logged once, at start-up, not per decision.
  log_why_not_live(model, gateway, "pelm_agent::session");
  return planning_with(settings, gateway, clock, std::move(model));
}

PlanningSetup make_planning(const AgentSettings& settings) {
  // One gateway and clock for every keyword-only planner: neither holds state.
  static NoModelGateway no_model;
  static SystemClock clock;
  ModelSettings model;
  // With use_model false and no config, setup.live is false and model_label stays empty.
  model.use_model = false;
  model.timeout = settings.model_timeout;
  return planning_with(settings, no_model, clock, std::move(model));
}

}  // namespace pelm::agent
