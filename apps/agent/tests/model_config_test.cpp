#include "pelm/agent/model/model_config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pelm/base/log.hpp"

namespace pelm::agent {
namespace {

using namespace std::chrono_literals;

class FixedGateway final : public gateway::ModelGateway {
 public:
  explicit FixedGateway(bool available) : available_(available) {}
  bool available() const override { return available_; }
  Expected<std::string, gateway::ClientError> plan(std::string_view, std::string_view, const Json&,
                                                   std::chrono::nanoseconds) override {
    ADD_FAILURE() << "no request is made here";
    return std::unexpected(gateway::ClientError{gateway::ClientError::Kind::Http, 0, "unused"});
  }

 private:
  bool available_;
};

gateway::ProviderConfig providers(const std::string& profile_members) {
  auto config = gateway::ProviderConfig::parse(
      R"({"profiles": [{"id": "hosted", "label": "Hosted", "api": "messages",
          "endpoint": "https://models.example.com/v1/messages", )" +
          profile_members + "}]}",
      {});
  EXPECT_TRUE(config) << config.error().message();
  return config ? *config : gateway::ProviderConfig();
}

TEST(LoadModelConfig, TakesTheActiveProfilesSelectedModelOrNothing) {
  const std::string models =
      R"("models": [{"id": "a", "label": "Model A", "ready": true, "revision": "r1"},
                    {"id": "a", "label": "Second A"}, {"id": "b"}])";
  struct Case {
    const char* name;
    gateway::ProviderConfig config;
    bool configured;
  };
  const std::vector<Case> cases = {
      {"no profile", gateway::ProviderConfig(), false},
      {"no selected model", providers(models), false},
      {"selected id without descriptor", providers(models + R"(, "selected_model": "c")"), false},
      {"complete", providers(models + R"(, "selected_model": "a", "tool_discovery": true)"), true},
  };
  for (const auto& c : cases) {
    const auto config = load_model_config(c.config);
    ASSERT_EQ(config.has_value(), c.configured) << c.name;
    if (!config) continue;
    EXPECT_EQ(config->profile, "hosted");
    EXPECT_EQ(config->label, "Hosted (Model A)");
    // Two descriptors carry the selected id: the first in the list is used.
    EXPECT_EQ(config->model, (gateway::ModelDescriptor{"a", "Model A", true, std::string("r1")}));
    EXPECT_TRUE(config->tool_discovery);
  }
}

TEST(Live, NeedsTheFlagAConfigurationAndAnAvailableGateway) {
  const ModelConfig config{"hosted", "Hosted (a)", {"a", "", true, std::nullopt}, true};
  struct Case {
    bool use_model;
    bool configured;
    bool available;
    bool live;
  };
  const Case cases[] = {
      {true, true, true, true},
      {false, true, true, false},  // --no-model with a complete configuration
      {true, false, true, false},
      {true, true, false, false},
  };
  for (const auto& c : cases) {
    ModelSettings settings;
    settings.use_model = c.use_model;
    if (c.configured) settings.config = config;
    EXPECT_EQ(live(settings, FixedGateway(c.available)), c.live)
        << c.use_model << c.configured << c.available;
  }
}

TEST(ActionChoice, StartUpLineSaysWhoChooses) {
  ModelSettings settings;
  settings.timeout = 9000ms;
  settings.config = ModelConfig{"hosted", "Hosted (Model A)", {"a", "", true, std::nullopt}, true};
  log::Capture capture("info");
  log_action_choice(action_choice(settings, FixedGateway(true)), "pelm_agent::session");
  settings.config.reset();
  settings.timeout = 2500ms;
  log_action_choice(action_choice(settings, FixedGateway(true)), "pelm_agent::session");
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0],
              ::testing::HasSubstr(
                  "pelm_agent::session: action choice: a model chooses from the app's "
                  "exported actions live=true model=\"Hosted (Model A)\" timeout_ms=9000"));
  EXPECT_THAT(lines[1], ::testing::HasSubstr(
                            "action choice: no model available; the keyword vocabulary chooses "
                            "live=false model=none timeout_ms=2500"));
}

}  // namespace
}  // namespace pelm::agent
