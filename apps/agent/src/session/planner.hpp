// The planner document mode uses: how one instruction becomes planned steps.
#pragma once

#include "session/plan.hpp"
#include "settings.hpp"

namespace pelm::agent {

// The planner for these settings, with what the start-up log says about it.
PlanningSetup make_planning(const AgentSettings& settings);

}  // namespace pelm::agent
