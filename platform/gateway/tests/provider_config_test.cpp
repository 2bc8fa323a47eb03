#include "pelm/gateway/provider_config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "pelm/base/log.hpp"

namespace pelm::gateway {
namespace {

using ::testing::HasSubstr;

// Sets (or unsets, with nullopt) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pelm-gw-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path write(const std::string& name, const std::string& text) const {
    const auto file = path_ / name;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
    return file;
  }

 private:
  std::filesystem::path path_;
};

constexpr const char* kHosted = R"({
  "version": 1,
  "active": "hosted",
  "profiles": [
    {
      "id": "local",
      "api": "openai-chat",
      "endpoint": "http://127.0.0.1:8080/v1/chat/completions",
      "models": [{"id": "qwen", "ready": true}],
      "selected_model": "qwen",
      "local": {"enabled": true, "runtime": "llama.cpp"}
    },
    {
      "id": "hosted",
      "label": "Hosted service",
      "api": "messages",
      "endpoint": "https://models.example.com/v1/messages",
      "key": {"env": "EXAMPLE_API_KEY"},
      "models": [
        {"id": "big", "label": "Big model", "ready": true, "revision": "r1"},
        {"id": "big", "label": "Second big", "ready": false}
      ],
      "selected_model": "big",
      "tool_discovery": true
    }
  ]
})";

TEST(ProviderConfig, ReadsProfilesAndPicksTheActiveOne) {
  auto config = ProviderConfig::parse(kHosted, "/etc/pelm/providers.json");
  ASSERT_TRUE(config) << config.error().message();
  ASSERT_EQ(config->profiles().size(), 2u);
  const ProviderProfile* active = config->active_profile();
  ASSERT_NE(active, nullptr);
  EXPECT_EQ(active->id, "hosted");
  EXPECT_EQ(active->api, ApiKind::Messages);
  EXPECT_EQ(active->key.env, "EXAMPLE_API_KEY");
  EXPECT_TRUE(active->tool_discovery);
  EXPECT_FALSE(active->local.hold());
  // Two descriptors share the selected id: the first one counts.
  ASSERT_NE(active->find_model("big"), nullptr);
  EXPECT_EQ(active->find_model("big")->label, "Big model");
  EXPECT_EQ(active->display_label(), "Hosted service (Big model)");

  const ProviderProfile* local = config->find_profile("local");
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(local->api, ApiKind::OpenAiChat);
  EXPECT_FALSE(local->key.needs_key());
  EXPECT_TRUE(local->local.hold());
  EXPECT_FALSE(local->tool_discovery);
  EXPECT_EQ(local->display_label(), "local (qwen)");
}

TEST(ProviderConfig, WithoutActiveTheFirstProfileIsActiveAndAnEmptyFileHasNone) {
  auto first = ProviderConfig::parse(
      R"({"profiles": [{"id": "a", "api": "messages", "endpoint": "https://a.example/v1"},
                       {"id": "b", "api": "messages", "endpoint": "https://b.example/v1"}]})",
      {});
  ASSERT_TRUE(first);
  ASSERT_NE(first->active_profile(), nullptr);
  EXPECT_EQ(first->active_profile()->id, "a");
  EXPECT_EQ(first->active_profile()->display_label(), "a");

  auto none = ProviderConfig::parse(R"({"version": 1})", {});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->active_profile(), nullptr);
  EXPECT_EQ(ProviderConfig().active_profile(), nullptr);
}

TEST(ProviderConfig, ImageAnalysisSelectionAndDescriptorFields) {
  auto config = ProviderConfig::parse(R"({"profiles": [{
      "id": "local", "api": "openai-chat", "endpoint": "http://[::1]:11434/v1/chat/completions",
      "models": [{"id": "vision", "ready": true,
                  "revision": " 0123456789abcdef0123456789abcdef01234567 "}],
      "image_analysis_model": "vision", "local": {"enabled": true}}]})",
                                      {});
  ASSERT_TRUE(config) << config.error().message();
  const ProviderProfile& profile = *config->active_profile();
  ASSERT_NE(profile.image_analysis(), nullptr);
  EXPECT_TRUE(profile.image_analysis()->ready);
  EXPECT_EQ(profile.image_analysis()->revision, " 0123456789abcdef0123456789abcdef01234567 ");
  EXPECT_FALSE(profile.selected_model.has_value());
  EXPECT_TRUE(parse_endpoint(profile.endpoint)->loopback());

  ProviderProfile unselected = profile;
  unselected.image_analysis_model = "missing";
  EXPECT_EQ(unselected.image_analysis(), nullptr);
}

TEST(ProviderConfig, KeyFilesResolveAgainstTheConfigurationFolder) {
  const std::string text = R"({"profiles": [{"id": "p", "api": "messages",
      "endpoint": "https://a.example/v1/messages", "key": {"file": "keys/service.key"}}]})";
  auto config = ProviderConfig::parse(text, "/home/u/.config/pelm/providers.json");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->active_profile()->key.file,
            std::filesystem::path("/home/u/.config/pelm/keys/service.key"));
  EXPECT_EQ(config->active_profile()->key.where(),
            "the file /home/u/.config/pelm/keys/service.key");
}

// Each malformed file is refused with a message that says where.
TEST(ProviderConfig, RefusesMalformedFilesSayingWhere) {
  const std::string ok_head = R"({"profiles": [{"id": "p", "api": "messages", )";
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"{\n  \"profiles\": [\n    {\"id\": }\n  ]\n}", "line 3, column 12"},
      {"[]", "top level: expected an object, found array"},
      {R"({"profile": []})",
       "top level: member 1 is not one this format knows (it knows version, active, profiles)"},
      {R"({"version": 2})", "version: only version 1"},
      {R"({"profiles": {}})", "profiles: expected an array, found object"},
      {R"({"profiles": [{"api": "messages", "endpoint": "https://a.example"}]})",
       "profiles[0].id: a non-empty string is required"},
      {ok_head + R"("endpoint": "ftp://a.example/x"}]})",
       "profiles[0].endpoint: expected an http or https URL"},
      {ok_head + R"("endpoint": "https://user:pw@a.example/x"}]})",
       "profiles[0].endpoint: a user name or password must not be written"},
      {R"({"profiles": [{"id": "p", "api": "grpc", "endpoint": "https://a.example"}]})",
       "profiles[0].api: expected \"messages\" or \"openai-chat\""},
      {ok_head + R"("endpoint": "https://a.example", "key": "sk-secret-123"}]})",
       "profiles[0].key: a key must not be written into this file"},
      {ok_head + R"("endpoint": "https://a.example", "key": {"env": "A", "file": "b"}}]})",
       "profiles[0].key: name exactly one"},
      {ok_head + R"("endpoint": "https://a.example", "key": {"env": "NOT A NAME"}}]})",
       "profiles[0].key.env: not an environment variable name"},
      {ok_head + R"("endpoint": "https://a.example", "models": [{"id": "m", "ready": "yes"}]}]})",
       "profiles[0].models[0].ready: expected true or false, found string"},
      {ok_head + R"("endpoint": "https://a.example", "tool_discovery": 1}]})",
       "profiles[0].tool_discovery: expected true or false, found integer"},
      {ok_head + R"("endpoint": "https://a.example", "selected-model": "m"}]})",
       "profiles[0]: member 4 is not one this format knows (it knows id, label, api, endpoint, "
       "key, models, selected_model, image_analysis_model, tool_discovery, local)"},
      {ok_head + R"("endpoint": "https://a.example"}, )" +
           R"({"id": "p", "api": "messages", "endpoint": "https://b.example"}]})",
       "profiles[1].id: another profile already has this id"},
      {ok_head + R"("endpoint": "https://a.example"}], "active": "q"})",
       "active: no profile has this id"},
  };
  for (const auto& c : cases) {
    auto config = ProviderConfig::parse(c.text, "/x/providers.json");
    ASSERT_FALSE(config) << c.text;
    EXPECT_THAT(config.error().message(), HasSubstr(c.message)) << c.text;
    // The text of a refused key is never repeated.
    EXPECT_THAT(config.error().message(), ::testing::Not(HasSubstr("sk-secret-123")));
  }
}

// A key pasted anywhere into the file, valid JSON or not, is never repeated: a syntax error is
// placed by line and column, a wrong member by its path and place.
TEST(ProviderConfig, NoMessageRepeatsTheFile) {
  const std::string leak = "sk-ant-LEAK-9f8e7d6c";
  const std::string head = R"({"profiles": [{"id": "p", "api": "messages", )";
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {head + "\"key\": " + leak + "}]}", "not JSON: a syntax error at line 1, column 53"},
      {"{\n  \"profiles\": [\n    {\"key\": \"" + leak + "\n\"}]}",
       "not JSON: a syntax error at line 3, column 34"},
      {"{\"active\": \"é" + leak + "\u0001\"}", "not JSON: a syntax error at line 1, column 34"},
      {"{\"" + leak + "\": 1}", "top level: member 1 is not one this format knows"},
      {head + "\"endpoint\": \"https://a.example\", \"" + leak + "\": true}]}",
       "profiles[0]: member 4 is not one this format knows"},
      {head + R"("endpoint": "https://a.example"}], "active": ")" + leak + "\"}",
       "active: no profile has this id"},
      {head + R"("endpoint": "ftp://a.example/?key=)" + leak + "\"}]}",
       "profiles[0].endpoint: expected an http or https URL with a host"},
      {head + R"("endpoint": "https://a.example", "models": [{"id": ")" + leak +
           R"(", "ready": ")" + leak + "\"}]}]}",
       "profiles[0].models[0].ready: expected true or false, found string"},
      {R"({"profiles": [{"id": ")" + leak +
           R"(", "api": "messages", "endpoint": "https://a.example"}, )" + R"({"id": ")" + leak +
           R"(", "api": "messages", "endpoint": "https://b.example"}]})",
       "profiles[1].id: another profile already has this id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto config = ProviderConfig::parse(c.text, "/x/providers.json");
    ASSERT_FALSE(config);
    EXPECT_THAT(config.error().message(), HasSubstr(c.message));
    EXPECT_THAT(config.error().message(), ::testing::Not(HasSubstr("LEAK")));
  }
  // Nor does the warning that loading such a file gives.
  TempDir dir;
  const auto file = dir.write("providers.json", cases[0].text);
  log::Capture capture;
  EXPECT_EQ(ProviderConfig::load_file(file, true).active_profile(), nullptr);
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_THAT(capture.lines()[0], HasSubstr("line 1, column 53"));
  EXPECT_THAT(capture.lines()[0], ::testing::Not(HasSubstr("LEAK")));
}

// A key goes over the network only encrypted: plain http is for services on this machine.
TEST(ProviderConfig, AKeyIsNeverSentOverPlainHttpToAnotherHost) {
  struct Case {
    std::string endpoint;
    std::string key;  // the profile's key member, or empty for none
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"http://models.example.com/v1/messages", R"({"env": "K"})", false},
      {"http://10.0.0.7:8080/v1/chat/completions", R"({"file": "/k"})", false},
      {"HTTP://models.example.com/v1", R"({"env": "K"})", false},
      {"https://models.example.com/v1/messages", R"({"env": "K"})", true},
      {"http://127.0.0.1:8080/v1/chat/completions", R"({"env": "K"})", true},
      {"http://localhost:11434/v1", R"({"file": "/k"})", true},
      {"http://[::1]:11434/v1", R"({"env": "K"})", true},
      {"http://models.example.com/v1", "", true},  // no key to show
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint + " " + c.key);
    std::string profile = R"({"id": "p", "api": "messages", "endpoint": ")" + c.endpoint + "\"";
    if (!c.key.empty()) profile += R"(, "key": )" + c.key;
    auto config = ProviderConfig::parse(R"({"profiles": [)" + profile + "}]}", "/x/p.json");
    EXPECT_EQ(config.has_value(), c.accepted);
    if (!config) {
      EXPECT_EQ(config.error().message(),
                "profiles[0].endpoint: a key is sent only over https, or over http to this "
                "machine (localhost, 127.x.y.z, [::1]); plain http to another host would show it "
                "to the network");
    }
  }
}

TEST(ProviderConfig, LoadingAMalformedFileLogsOneWarningAndGivesNoModel) {
  TempDir dir;
  const auto file = dir.write("providers.json", "{\n  \"profiles\": [,]\n}\n");
  log::Capture capture;
  const ProviderConfig config = ProviderConfig::load_file(file, false);
  EXPECT_EQ(config.active_profile(), nullptr);
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("warning"));
  EXPECT_THAT(lines[0], HasSubstr(file.string()));
  EXPECT_THAT(lines[0], HasSubstr("line 2, column 16"));
}

TEST(ProviderConfig, LoadingFindsTheFileFromTheEnvironment) {
  TempDir dir;
  const std::string config =
      R"({"profiles": [{"id": "xdg", "api": "messages", "endpoint": "https://a.example"}]})";
  dir.write("xdg/pelm/providers.json", config);
  const auto named = dir.write(
      "elsewhere.json",
      R"({"profiles": [{"id": "named", "api": "messages", "endpoint": "https://a.example"}]})");
  dir.write(
      "home/.config/pelm/providers.json",
      R"({"profiles": [{"id": "home", "api": "messages", "endpoint": "https://a.example"}]})");

  ScopedEnv home("HOME", (dir.path() / "home").string());
  {
    ScopedEnv named_env("PELM_PROVIDER_CONFIG", named.string());
    ScopedEnv xdg("XDG_CONFIG_HOME", (dir.path() / "xdg").string());
    EXPECT_EQ(ProviderConfig::load().active_profile()->id, "named");
  }
  {
    ScopedEnv named_env("PELM_PROVIDER_CONFIG", std::nullopt);
    ScopedEnv xdg("XDG_CONFIG_HOME", (dir.path() / "xdg").string());
    EXPECT_EQ(ProviderConfig::load().active_profile()->id, "xdg");
  }
  {
    // A relative XDG_CONFIG_HOME is ignored, as the base directory rules say.
    ScopedEnv named_env("PELM_PROVIDER_CONFIG", std::nullopt);
    ScopedEnv xdg("XDG_CONFIG_HOME", "relative/dir");
    EXPECT_EQ(ProviderConfig::load().active_profile()->id, "home");
  }
  {
    // No file at the default place: no model, and nothing worth a warning.
    ScopedEnv named_env("PELM_PROVIDER_CONFIG", std::nullopt);
    ScopedEnv xdg("XDG_CONFIG_HOME", (dir.path() / "empty").string());
    ScopedEnv no_home("HOME", (dir.path() / "nobody").string());
    log::Capture capture("warn");
    EXPECT_EQ(ProviderConfig::load().active_profile(), nullptr);
    EXPECT_TRUE(capture.lines().empty());
  }
  {
    // A named file that is missing is worth one.
    ScopedEnv named_env("PELM_PROVIDER_CONFIG", (dir.path() / "missing.json").string());
    log::Capture capture("warn");
    EXPECT_EQ(ProviderConfig::load().active_profile(), nullptr);
    EXPECT_TRUE(capture.contains({"warning", "missing.json"}));
  }
}

TEST(ProviderConfig, RefusesFilesThatAreTooLargeOrNotFiles) {
  TempDir dir;
  const auto big = dir.write("big.json", std::string(ProviderConfig::kMaxFileBytes + 1, ' '));
  log::Capture capture("warn");
  EXPECT_EQ(ProviderConfig::load_file(big, true).active_profile(), nullptr);
  EXPECT_EQ(ProviderConfig::load_file(dir.path(), true).active_profile(), nullptr);
  EXPECT_TRUE(capture.contains({"warning", "big.json", "larger than"}));
  EXPECT_TRUE(capture.contains({"warning", "not a regular file"}));
}

// The examples that the documentation ships must stay readable.
TEST(ProviderConfig, DocumentedExamplesRead) {
  const std::filesystem::path examples = std::filesystem::path(PELM_SOURCE_DIR) / "docs/examples";
  log::Capture capture("warn");
  const auto local = ProviderConfig::load_file(examples / "providers.local.json", true);
  const auto hosted = ProviderConfig::load_file(examples / "providers.hosted.json", true);
  EXPECT_TRUE(capture.lines().empty());
  ASSERT_NE(local.active_profile(), nullptr);
  EXPECT_EQ(local.active_profile()->api, ApiKind::OpenAiChat);
  ASSERT_NE(local.active_profile()->image_analysis(), nullptr);
  EXPECT_TRUE(local.active_profile()->local.hold());
  ASSERT_NE(hosted.active_profile(), nullptr);
  EXPECT_EQ(hosted.active_profile()->api, ApiKind::Messages);
  EXPECT_EQ(hosted.profiles().size(), 2u);
}

TEST(Endpoint, LoopbackHosts) {
  struct Case {
    const char* url;
    bool loopback;
  };
  const Case cases[] = {
      {"http://localhost:8080/v1", true},
      {"http://LOCALHOST/v1", true},
      {"http://127.0.0.1:8080/v1", true},
      {"https://127.10.20.30/v1", true},
      {"http://[::1]:11434/v1", true},
      {"http://128.0.0.1/v1", false},
      {"http://127.0.0.1.example.com/", false},
      {"http://localhost.example.com/", false},
      {"http://10.0.0.1/v1", false},
      {"https://api.example.com/v1", false},
  };
  for (const auto& c : cases) {
    const auto endpoint = parse_endpoint(c.url);
    ASSERT_TRUE(endpoint) << c.url;
    EXPECT_EQ(endpoint->loopback(), c.loopback) << c.url;
  }
  EXPECT_TRUE(parse_endpoint("http://u:p@localhost/")->has_user_info);
  EXPECT_FALSE(parse_endpoint("not a url").has_value());
}

// Wherever an endpoint is shown, its query (which may carry a key) and its fragment are not.
TEST(Endpoint, ShownWithoutItsQuery) {
  struct Case {
    const char* url;
    const char* shown;
  };
  const Case cases[] = {
      {"https://models.example.com/v1/messages", "https://models.example.com/v1/messages"},
      {"https://models.example.com/v1/chat?key=sk-secret&x=1",
       "https://models.example.com/v1/chat?…"},
      {"https://models.example.com:8443/v1?api-version=2024#frag-sk",
       "https://models.example.com:8443/v1?…"},
      {"http://[::1]:11434/v1/chat/completions#sk-secret",
       "http://[::1]:11434/v1/chat/completions"},
      {"https://models.example.com", "https://models.example.com/"},
      {"not a url ?key=sk-secret", "the endpoint"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown_endpoint(c.url), c.shown) << c.url;
  EXPECT_TRUE(parse_endpoint("https://a.example/?k=v")->has_query);
  EXPECT_FALSE(parse_endpoint("https://a.example/?")->has_query);
}

}  // namespace
}  // namespace pelm::gateway
