#include "session/planner.hpp"

namespace pelm::agent {

// Without a catalogue planner in this build every instruction is answered with a refusal
// that quotes it, so the person who wrote it sees the agent could not act.
PlanningSetup make_planning(const AgentSettings&) {
  PlanningSetup setup;
  setup.planner = [](const PlanningRequest& request) {
    Decision decision;
    decision.note = "decision unavailable";
    decision.steps.push_back(PlannedStep::refusal(std::string(request.instruction)));
    return decision;
  };
  return setup;
}

}  // namespace pelm::agent
