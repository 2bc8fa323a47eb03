// Whether a language model may be asked, and which: the model configuration taken once from the
// provider configuration's active profile, held with the model timeout and the use-model flag as
// the ModelSettings that every planning call receives.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "pelm/gateway/gateway.hpp"
#include "pelm/gateway/provider_config.hpp"

namespace pelm::agent {

struct ModelConfig {
  std::string profile;             // the active profile's id; passed to the gateway with every call
  std::string label;               // the profile's display label; the start-up line shows it
  gateway::ModelDescriptor model;  // the selected model; its id is the request's "model"
  bool tool_discovery = false;     // action discovery through tools negotiated for the provider
};

struct ModelSettings {
  std::optional<ModelConfig> config;  // absent when no usable model is configured
  std::chrono::nanoseconds timeout{std::chrono::milliseconds(9000)};  // --model-timeout-ms
  bool use_model = true;                                              // false with --no-model
};

// The active profile's selected model: none without an active profile, without a selected
// model id, or when no descriptor carries that id (the first descriptor with it counts).
std::optional<ModelConfig> load_model_config(const gateway::ProviderConfig& providers);
// The same for the provider configuration that `ProviderConfig::load` reads. Each call reads
// the file again (and warns again about a bad one): a process that also builds a gateway loads
// the provider configuration once and hands it to both.
std::optional<ModelConfig> load_model_config();

// The model may be asked: use_model, a configuration, and the gateway answers available.
bool live(const ModelSettings& settings, const gateway::ModelGateway& gateway);

// Says why a configured model is not live although it is not switched off: one WARN line on
// `target`, "the configured model is off; the keyword vocabulary chooses", with the gateway's
// reason (a key file others may read: "... (chmod 600 <file>)") as the field reason. Nothing
// when the model is live, switched off or not configured. Called once, at start-up: the
// decision notes only ever say "no api key".
void log_why_not_live(const ModelSettings& settings, const gateway::ModelGateway& gateway,
                      std::string_view target);

// The session's start-up account of who chooses actions:
//   INFO "action choice: <text>" live=<bool> model=<label or none> timeout_ms=<n>
struct ActionChoice {
  bool live = false;
  std::optional<std::string> model;  // the configured model's display label
  long long timeout_ms = 0;

  // "action choice: a model chooses from the app's exported actions" when live, else
  // "action choice: no model available; the keyword vocabulary chooses".
  std::string message() const;
};
ActionChoice action_choice(const ModelSettings& settings, const gateway::ModelGateway& gateway);
// Logs the action choice on `target` (the session's).
void log_action_choice(const ActionChoice& choice, std::string_view target);

}  // namespace pelm::agent
