// The planner document mode uses: how one instruction becomes planned steps.
#pragma once

#include "session/plan.hpp"

namespace pelm::agent {

Planner make_planner();

}  // namespace pelm::agent
