// The planner document mode uses: how one instruction becomes planned steps. It offers the
// planning catalogue of what the agent holds (the broker's permitted entries first, then the
// local ones) and decides with the model when one is live, else with the keyword vocabulary.
#pragma once

#include <optional>

#include "pelm/agent/model/model_config.hpp"
#include "pelm/base/clock.hpp"
#include "pelm/gateway/gateway.hpp"
#include "pelm/agent/session/plan.hpp"
#include "pelm/agent/settings.hpp"

namespace pelm::agent {

// The planner for these settings, with what the start-up log says about it. `gateway` and
// `clock` are borrowed for the planner's life; `config` is the configured model, if any. A
// configured model that the gateway cannot use (its key file may be read by others, say) is
// logged here, once, with the reason (model_config.hpp `log_why_not_live`).
PlanningSetup make_planning(const AgentSettings& settings, gateway::ModelGateway& gateway,
                            Clock& clock, std::optional<ModelConfig> config);

// Keywords only: no model is asked (tests, benchmarks).
PlanningSetup make_planning(const AgentSettings& settings);

}  // namespace pelm::agent
