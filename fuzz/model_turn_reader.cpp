// The planner's reading of one Messages-style answer, for model_response_fuzz when the planning
// loop is part of the build.
#include <string_view>

#include "pelm/agent/model/planner.hpp"

void fuzz_model_turn(std::string_view text) {
  if (auto turn = pelm::agent::read_model_turn(text)) {
    if (turn->plan) {
      const pelm::agent::ListedIds listed = pelm::agent::fresh_listed_ids();
      (void)pelm::agent::read_plan(turn->plan->input, listed, pelm::agent::kPlanStepLimit);
    }
  }
}
