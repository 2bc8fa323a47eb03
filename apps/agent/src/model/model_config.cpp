/*
 * Derives the agent's model configuration from the provider configuration, and decides and logs
 * whether a model or the keyword vocabulary chooses actions. live and action_choice apply one
 * rule: a model is used only when it is wanted, configured, and the gateway reports itself
 * available.
 */
#include "pelm/agent/model/model_config.hpp"

#include "pelm/base/log.hpp"

namespace pelm::agent {

// Yields nothing when there is no active profile or selected model, or when the selected id is not
// among the profile's models.
std::optional<ModelConfig> load_model_config(const gateway::ProviderConfig& providers) {
  const gateway::ProviderProfile* profile = providers.active_profile();
  if (profile == nullptr || !profile->selected_model) return std::nullopt;
  const gateway::ModelDescriptor* model = profile->find_model(*profile->selected_model);
  if (model == nullptr) return std::nullopt;
  return ModelConfig{profile->id, profile->display_label(), *model, profile->tool_discovery};
}

std::optional<ModelConfig> load_model_config() {
  return load_model_config(gateway::ProviderConfig::load());
}

bool live(const ModelSettings& settings, const gateway::ModelGateway& gateway) {
  return settings.use_model && settings.config.has_value() && gateway.available();
}

void log_why_not_live(const ModelSettings& settings, const gateway::ModelGateway& gateway,
                      std::string_view target) {
  // Warns only when the model is wanted and configured but the gateway is unavailable; the other
  // reasons for not being live are logged nowhere here.
  if (!settings.use_model || !settings.config || gateway.available()) return;
  log::warn(
      target, "the configured model is off; the keyword vocabulary chooses",
      {{"model", settings.config->label},
       {"reason", gateway.unavailable_reason().value_or("the model service is unavailable")}});
}

std::string ActionChoice::message() const {
  return live ? "action choice: a model chooses from the app's exported actions"
              : "action choice: no model available; the keyword vocabulary chooses";
}

ActionChoice action_choice(const ModelSettings& settings, const gateway::ModelGateway& gateway) {
  ActionChoice choice;
  choice.live = live(settings, gateway);
  if (settings.config) choice.model = settings.config->label;
  // Truncated to whole milliseconds for the log field.
  choice.timeout_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(settings.timeout).count();
  return choice;
}

void log_action_choice(const ActionChoice& choice, std::string_view target) {
  log::info(target, choice.message(),
            {{"live", choice.live}, {"model", choice.model}, {"timeout_ms", choice.timeout_ms}});
}

}  // namespace pelm::agent
