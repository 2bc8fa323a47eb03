/*
 * Tests that turn a parsed provider configuration into model settings and decide whether the model
 * is live. `load_model_config` takes the selected model of the one profile. `live` needs three
 * things together: the `use_model` flag, a loaded configuration and an available gateway. The
 * start-up line names who chooses actions, and key-file problems are warned about once, without
 * the key. `FixedGateway` fixes availability and fails the test if any request is made. The
 * key-file test builds real files in a temporary directory and parses a profile that points at
 * each one. It then checks the log line, the `live` result and the decision note together.
 */
#include "pelm/agent/model/model_config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "pelm/agent/model/planner.hpp"
#include "pelm/base/log.hpp"

namespace pelm::agent {
namespace {

using namespace std::chrono_literals;

// Stands in for a gateway whose availability is fixed at construction. Its `plan` records a test
// failure, because none of these tests should get as far as a model request. It returns an Http
// error only so that the signature is met.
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

// Builds a one-profile configuration with id "hosted" and label "Hosted", then appends the
// caller's members after the endpoint. The raw string already ends with a comma, so
// `profile_members` must start with a member, not a comma. If parsing fails, the expectation
// records it and an empty `ProviderConfig` is returned so the loop can still run.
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
  // Id "a" appears twice with different labels, and "b" has no label, so the complete case shows
  // which duplicate is taken.
  const std::string models =
      R"("models": [{"id": "a", "label": "Model A", "ready": true, "revision": "r1"},
                    {"id": "a", "label": "Second A"}, {"id": "b"}])";
  struct Case {
    const char* name;
    gateway::ProviderConfig config;
    bool configured;
  };
  // Cases are: an empty configuration, a profile with models but no selection, a selection of "c"
  // that no descriptor carries, and a complete profile with tool discovery on.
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
    // The label is the profile label followed by the model label in parentheses. When the model
    // has no label, the key-file test below shows the id is used instead, giving "Hosted (a)".
    EXPECT_EQ(config->label, "Hosted (Model A)");
    // Two descriptors carry the selected id: the first in the list is used.
    EXPECT_EQ(config->model, (gateway::ModelDescriptor{"a", "Model A", true, std::string("r1")}));
    EXPECT_TRUE(config->tool_discovery);
  }
}

TEST(Live, NeedsTheFlagAConfigurationAndAnAvailableGateway) {
  // One complete configuration is shared by every row; only whether it is put into the settings
  // varies.
  const ModelConfig config{"hosted", "Hosted (a)", {"a", "", true, std::nullopt}, true};
  struct Case {
    bool use_model;
    bool configured;
    bool available;
    bool live;
  };
  // Only the all-true row is live, and each other row clears exactly one condition, so any one
  // missing condition must turn the model off.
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
    // The three flags are streamed so a failing row can be told apart, since the rows have no
    // names.
    EXPECT_EQ(live(settings, FixedGateway(c.available)), c.live)
        << c.use_model << c.configured << c.available;
  }
}

TEST(ActionChoice, StartUpLineSaysWhoChooses) {
  ModelSettings settings;
  settings.timeout = 9000ms;
  settings.config = ModelConfig{"hosted", "Hosted (Model A)", {"a", "", true, std::nullopt}, true};
  // The capture collects every line logged at info level or above while it exists, so both
  // start-up lines land in it in order.
  log::Capture capture("info");
  log_action_choice(action_choice(settings, FixedGateway(true)), "pelm_agent::session");
  // The second line comes from settings without a configuration. The timeout is changed to show
  // that it is printed in milliseconds whether or not a model is chosen: 2500ms appears as
  // timeout_ms=2500.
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

// A key file the gateway may not read turns the model off, and the decision notes say only
// "no api key"; so the reason, with what to do about it, is logged once when planning is set
// up. None of the files is ever opened: a named pipe does not hold the agent up.
TEST(KeyFileProblems, TurnTheModelOffAndAreSaidOnceAtStartUp) {
  // `mkdtemp` rewrites the XXXXXX in place, so the pattern must be a writable array rather than a
  // string literal.
  char pattern[] = "/tmp/pelm-agent-key-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(pattern);
  // Each key file holds a fake key carrying the marker "DO-NOT-LOG", which the log check below
  // searches for. The mode is set with `chmod` after writing, so the file keeps exactly the mode
  // asked for.
  auto key_file = [&](const std::string& name, mode_t mode) {
    const auto path = dir / name;
    std::ofstream(path) << "sk-agent-key-DO-NOT-LOG-5e1\n";
    ::chmod(path.c_str(), mode);
    return path;
  };
  struct Case {
    std::string name;
    std::filesystem::path file;
    std::string reason;  // empty: the key file is fine and the model is live
  };
  std::vector<Case> cases;
  const auto good = key_file("good.key", 0600);
  cases.push_back({"mode 600", good, ""});
  const auto shared = key_file("shared.key", 0644);
  cases.push_back({"mode 644", shared,
                   "the key file " + shared.string() +
                       " may be read by other users or belongs to someone else: make it yours "
                       "and readable only by you (chmod 600 " +
                       shared.string() + ")"});
  // Handing a file to another owner needs root, so this case exists only when the effective uid is
  // 0. Its expected reason is checked only by the chmod advice at its end.
  if (::geteuid() == 0) {
    const auto theirs = key_file("theirs.key", 0600);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    cases.push_back({"another owner", theirs, "(chmod 600 " + theirs.string() + ")"});
  }
  // A named pipe, a directory and a dangling symlink are each placed where a key file is expected,
  // so the gateway's checks must work from the path alone.
  const auto fifo = dir / "fifo.key";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  cases.push_back({"a named pipe", fifo, "the key file " + fifo.string() + " is a named pipe"});
  const auto folder = dir / "folder.key";
  std::filesystem::create_directory(folder);
  cases.push_back({"a directory", folder, "the key file " + folder.string() + " is a directory"});
  const auto dangling = dir / "dangling.key";
  std::filesystem::create_symlink(dir / "gone.key", dangling);
  cases.push_back(
      {"a dangling link", dangling,
       "the key file " + dangling.string() + " is a link to a file that does not exist"});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The profile is built as Json and dumped, so the temporary path is escaped correctly. The key
    // is named by file, and model "a" has no label.
    auto parsed = gateway::ProviderConfig::parse(
        json::dump(Json{
            {"profiles", Json::array({Json{{"id", "hosted"},
                                           {"label", "Hosted"},
                                           {"api", "messages"},
                                           {"endpoint", "https://models.example.com/v1/messages"},
                                           {"key", {{"file", c.file.string()}}},
                                           {"models", Json::array({Json{{"id", "a"}}})},
                                           {"selected_model", "a"},
                                           {"tool_discovery", true}}})}}),
        "/home/u/.config/pelm/providers.json");
    ASSERT_TRUE(parsed) << parsed.error().message();
    ManualClock clock;
    // The gateway is built from the same parsed configuration, so its availability reflects the
    // key file's state.
    gateway::HttpModelGateway gateway(*parsed, clock);
    ModelSettings settings;
    // Loading the configuration does not look at the key at all, so it succeeds for every case,
    // good file or bad.
    settings.config = load_model_config(*parsed);
    ASSERT_TRUE(settings.config);

    log::Capture capture("info");
    // The capture spans both `log_why_not_live` and `live`. A good file must therefore produce no
    // line from either, and a bad one exactly one line in all.
    log_why_not_live(settings, gateway, "pelm_agent::session");
    EXPECT_EQ(live(settings, gateway), c.reason.empty());
    const auto lines = capture.lines();
    if (c.reason.empty()) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], ::testing::HasSubstr("warning"));
    EXPECT_THAT(lines[0], ::testing::HasSubstr(
                              "pelm_agent::session: the configured model is off; the keyword "
                              "vocabulary chooses model=\"Hosted (a)\""));
    EXPECT_THAT(lines[0], ::testing::HasSubstr(c.reason));
    // The fake key's marker must never reach the log, whatever the file problem is.
    EXPECT_THAT(lines[0], ::testing::Not(::testing::HasSubstr("DO-NOT-LOG")));
    // The decision itself says no more than that.
    auto planned =
        plan_with_model(settings, gateway, clock, "insert a table", {}, {}, {}, kPlanStepLimit);
    ASSERT_FALSE(planned);
    // Whatever the file's problem, the note kept with the decision holds only "no api key"; the
    // detail appears only in the start-up warning.
    EXPECT_EQ(note_text(DecisionNote::from(planned.error())), "no api key");
  }
  // Deletes the whole temporary directory, including the pipe, the link and any file whose owner
  // was changed.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pelm::agent
