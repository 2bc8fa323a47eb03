/*
 * Exercises HttpModelGateway against local scripted servers: how requests leave for each ApiKind,
 * where the key is sent, how chat answers come back translated, how busy answers are retried, what
 * each failure tells the user and how a key is found and checked. Each test builds a gateway from
 * a one-profile ProviderConfig whose key normally comes from an environment variable set in SetUp.
 * TearDown then scans every line logged during the test for the key and for a secret carried in a
 * URL query, so every test also checks that the log leaked neither.
 */
#include "pelm/gateway/gateway.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "pelm/base/log.hpp"
#include "scripted_model_server.hpp"

namespace pelm::gateway {
namespace {

using testing::closed_port;
using testing::Reply;
using testing::ResettingServer;
using testing::ScriptedServer;

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// This variable name appears verbatim in the expected user messages below, so renaming it means
// changing those strings too.
constexpr const char* kKeyVariable = "PELM_GATEWAY_TEST_KEY";
// A distinctive value so that any leak into logs or error text can be found by substring; its last
// characters are searched for separately.
constexpr const char* kKey = "sk-test-DO-NOT-LOG-7f3a9c";

// Builds one profile "p" offering one ready model "m". With an empty KeySource no key entry is
// written at all. The config path given here is the one that connection failures quote back.
ProviderConfig config_for(const std::string& url, ApiKind api, KeySource key = {}) {
  Json profile{{"id", "p"},
               {"api", std::string(api_kind_name(api))},
               {"endpoint", url},
               {"models", Json::array({Json{{"id", "m"}, {"ready", true}}})},
               {"selected_model", "m"},
               {"tool_discovery", true}};
  // When both are set, the file entry overwrites the environment entry.
  if (key.env) profile["key"] = Json{{"env", *key.env}};
  if (key.file) profile["key"] = Json{{"file", key.file->string()}};
  auto config = ProviderConfig::parse(json::dump(Json{{"profiles", Json::array({profile})}}),
                                      "/home/u/.config/pelm/providers.json");
  // EXPECT rather than ASSERT, because this helper returns a value; a bad config still reports its
  // message.
  EXPECT_TRUE(config) << config.error().message();
  return std::move(*config);
}

// Built once and shared; tests compare forwarded bodies against it, so it must stay unchanged.
const Json& planning_request() {
  static const Json request = Json::parse(R"({"model": "m", "max_tokens": 4096,
      "system": "Drive Pelm.", "tools": [], "messages": [{"role": "user", "content": "hi"}]})");
  return request;
}

class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv(kKeyVariable, kKey, 1); }
  void TearDown() override {
    ::unsetenv(kKeyVariable);
    // Whatever happened, no line logged during the test holds the key or a query.
    for (const auto& line : capture_.lines()) {
      // capture_ records at trace level, so this covers the most detailed log output.
      EXPECT_THAT(line, Not(HasSubstr(kKey)));
      EXPECT_THAT(line, Not(HasSubstr("q-secret")));
    }
  }

  // A gateway whose key is read from kKeyVariable.
  HttpModelGateway gateway(const std::string& url, ApiKind api = ApiKind::Messages,
                           HttpGatewayOptions options = {}) {
    return HttpModelGateway(config_for(url, api, KeySource{kKeyVariable, std::nullopt}), clock_,
                            options);
  }
  // Shortens the backoff and the least attempt time to 20 ms so retry cases finish quickly; the
  // busy test's 15 ms floor sits just under this.
  static HttpGatewayOptions fast() {
    HttpGatewayOptions options;
    options.first_backoff = 20ms;
    options.least_attempt = 20ms;
    return options;
  }

  // Lives for the whole test, so TearDown can read every line logged while it ran.
  log::Capture capture_{"trace"};
  SystemClock clock_;
};

TEST_F(GatewayTest, MessagesRequestGoesOutAsItIsWithTheKeyInItsHeader) {
  const std::string answer =
      R"({"content": [{"type": "text", "text": "hello"}], "stop_reason": "end_turn"})";
  // A Messages request is forwarded unchanged and the answer returned byte for byte; the key
  // travels only in x-api-key and never in Authorization.
  ScriptedServer server({{200, answer}});
  auto g = gateway(server.url("/v1/messages"));
  ASSERT_TRUE(g.available());
  auto response = g.plan("p", "m", planning_request(), 5s);
  ASSERT_TRUE(response) << response->data();
  EXPECT_EQ(*response, answer);
  const auto received = server.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(Json::parse(received[0].body), planning_request());
  EXPECT_EQ(received[0].headers.find("x-api-key")->second, kKey);
  EXPECT_EQ(received[0].headers.find("anthropic-version")->second, "2023-06-01");
  EXPECT_EQ(received[0].headers.count("Authorization"), 0u);
}

TEST_F(GatewayTest, ChatCompletionsAreTranslatedBothWays) {
  // The tool call's arguments are the string "{}", which must come back as an empty input object.
  ScriptedServer server({{200, R"({"choices": [{"message": {"content": null, "tool_calls": [
      {"id": "c1", "type": "function", "function": {"name": "list_applications", "arguments": "{}"}}]},
      "finish_reason": "tool_calls"}]})"}});
  auto g = gateway(server.url("/v1/chat/completions"), ApiKind::OpenAiChat);
  auto response = g.plan("p", "m", planning_request(), 5s);
  ASSERT_TRUE(response) << response.error().display();
  const Json read = Json::parse(*response);
  EXPECT_EQ(read["stop_reason"], "tool_use");
  EXPECT_EQ(read["content"][0], (Json{{"type", "tool_use"},
                                      {"id", "c1"},
                                      {"name", "list_applications"},
                                      {"input", Json::object()}}));
  const auto received = server.received();
  ASSERT_EQ(received.size(), 1u);
  const Json sent = Json::parse(received[0].body);
  // The system text becomes the first chat message, and the key goes as a Bearer token in
  // Authorization instead of x-api-key.
  EXPECT_EQ(sent["messages"][0], (Json{{"role", "system"}, {"content", "Drive Pelm."}}));
  EXPECT_EQ(received[0].headers.find("Authorization")->second, std::string("Bearer ") + kKey);
  EXPECT_EQ(received[0].headers.count("x-api-key"), 0u);
}

// Busy answers are asked again within the time left, as the service asks.
TEST_F(GatewayTest, BusyServiceIsAskedAgainAfterItsRetryAfter) {
  const std::string ok = R"({"content": [], "stop_reason": "end_turn"})";
  // An HTTP date counts whole seconds: three seconds ahead is at least two away.
  const auto in_three_seconds = [] {
    const std::time_t t =
        std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + 3s);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", std::gmtime(&t));
    return std::string(text);
  };
  struct Case {
    const char* name;
    Reply busy;
    std::chrono::milliseconds at_least;
  };
  // at_least is the least time before the second request: 900 ms for a one-second wait, 1900 ms
  // for a date three seconds out, since the date drops the fraction of a second, and 15 ms for the
  // 20 ms backoff of fast().
  const Case cases[] = {
      {"429 seconds", {429, "{}", {{"Retry-After", "1"}}}, 900ms},
      {"429 date", {429, "{}", {{"Retry-After", "date"}}}, 1900ms},
      {"529 backoff", {529, R"({"type": "error", "error": {"type": "overloaded_error"}})"}, 15ms},
      {"503 backoff", {503, "busy"}, 15ms},
  };
  // Each case is taken by copy, so its "date" placeholder can be replaced while cases stays const.
  for (Case c : cases) {
    if (c.busy.headers.size() == 1 && c.busy.headers[0].second == "date") {
      c.busy.headers[0].second = in_three_seconds();
    }
    // The server answers busy once and then ok, so exactly two requests must arrive.
    ScriptedServer server({c.busy, {200, ok}});
    auto g = gateway(server.url("/v1/messages"), ApiKind::Messages, fast());
    const auto start = std::chrono::steady_clock::now();
    auto response = g.plan("p", "m", planning_request(), 5s);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(response) << c.name << ": " << response.error().display();
    EXPECT_EQ(*response, ok) << c.name;
    EXPECT_EQ(server.received().size(), 2u) << c.name;
    EXPECT_GE(took, c.at_least) << c.name;
    EXPECT_TRUE(capture_.contains({"model service busy; asking again"})) << c.name;
  }
}

// Failures, each with the sentence the user sees; the time a failure takes stays within the
// time left plus a small margin.
TEST_F(GatewayTest, FailuresSayWhatHappenedWithinTheTimeLeft) {
  struct Case {
    const char* name;
    std::vector<Reply> script;
    std::chrono::milliseconds time_left;
    ClientError::Kind kind;
    std::string display;
    std::size_t requests;  // how many the server saw
    std::string summary;   // the kind, for texts that others read
  };
  // The 503 case must fail without asking again within its 700 ms. The 429 case asks for a 30 s
  // wait with only 2 s left, so the gateway stops after one request and quotes the wait in ms. The
  // three "400 quoting" cases carry the key whole, masked around its ends, or only its end.
  const std::vector<Case> cases = {
      {"slow answer past the deadline",
       {{200, "{}", {}, 3000ms}},
       600ms,
       ClientError::Kind::Timeout,
       "the model service did not answer within the 600 ms left for planning",
       1,
       "timeout"},
      {"busy past the deadline",
       {{503, "{}"}},
       700ms,
       ClientError::Kind::Busy,
       "the model service is busy (it answered 503) and could not be asked again within the 700 "
       "ms left for planning; try again later",
       0,
       "busy"},
      {"asks to wait longer than the time left",
       {{429, "{}", {{"Retry-After", "30"}}}},
       2000ms,
       ClientError::Kind::Busy,
       "the model service is busy (it answered 429 and asked for a wait of 30000 ms)",
       1,
       "busy"},
      {"401",
       {{401, R"({"error": {"message": "invalid x-api-key"}})"}},
       2000ms,
       ClientError::Kind::Http,
       "the model service answered 401: check the key in the environment variable "
       "PELM_GATEWAY_TEST_KEY",
       1,
       "HTTP 401"},
      {"400 with the service's reason",
       {{400, R"({"error": {"message": "max_tokens: too large"}})"}},
       2000ms,
       ClientError::Kind::Http,
       "the model service answered 400: max_tokens: too large",
       1,
       "HTTP 400"},
      {"400 quoting the key",
       {{400, std::string(R"({"error": {"message": "bad key )") + kKey + "\"}}"}},
       2000ms,
       ClientError::Kind::Http,
       "the model service answered 400",
       1,
       "HTTP 400"},
      {"404",
       {{404, "not found"}},
       2000ms,
       ClientError::Kind::Http,
       "the model service answered 404: check the endpoint http://127.0.0.1:",
       1,
       "HTTP 404"},
      {"400 quoting the key masked",
       {{400,
         R"({"error": {"message": "Incorrect API key provided: sk-tes****************3a9c"}})"}},
       2000ms,
       ClientError::Kind::Http,
       "the model service answered 400",
       1,
       "HTTP 400"},
      {"400 quoting the key's end",
       {{400, R"({"error": {"message": "no such key ...f3a9c"}})"}},
       2000ms,
       ClientError::Kind::Http,
       "the model service answered 400",
       1,
       "HTTP 400"},
      {"500",
       {{500, "oops"}},
       2000ms,
       ClientError::Kind::Http,
       "the model service answered 500; try again later",
       1,
       "HTTP 500"},
      {"huge body",
       {{200, std::string(8192, ' ')}},
       2000ms,
       ClientError::Kind::TooLarge,
       "the model service's answer was larger than 4096 bytes",
       1,
       "answer too large"},
  };
  for (const auto& c : cases) {
    ScriptedServer server(c.script);
    HttpGatewayOptions options = fast();
    // 4096 bytes is half the 8192-byte body of the "huge body" case, which must then fail as
    // TooLarge.
    options.max_response_bytes = 4096;
    // A query may carry a key of its own: no text shows it.
    auto g = gateway(server.url("/v1/messages?token=q-secret-1"), ApiKind::Messages, options);
    const auto start = std::chrono::steady_clock::now();
    auto response = g.plan("p", "m", planning_request(), c.time_left);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(response) << c.name;
    EXPECT_EQ(response.error().kind, c.kind) << c.name << ": " << response.error().display();
    EXPECT_THAT(response.error().display(), HasSubstr(c.display)) << c.name;
    EXPECT_THAT(response.error().display(), Not(HasSubstr(kKey))) << c.name;
    // The key's last characters are searched for too, since a masked or shortened quote keeps
    // them.
    EXPECT_THAT(response.error().display(), Not(HasSubstr("3a9c"))) << c.name;
    // The query secret is checked here in the user's text and in TearDown for the log.
    EXPECT_THAT(response.error().display(), Not(HasSubstr("q-secret"))) << c.name;
    EXPECT_EQ(response.error().summary(), c.summary) << c.name;
    if (std::string_view(c.name).starts_with("400 quoting")) {
      // The service's explanation is left out whole.
      EXPECT_EQ(response.error().display(), c.display) << c.name;
    }
    // The failure is logged once, with its kind and the whole account.
    EXPECT_TRUE(capture_.contains({"the model service failed", c.summary, c.display})) << c.name;
    // The 250 ms margin allows for overhead past the deadline; a gateway that sat out a 30 s
    // Retry-After would exceed it.
    EXPECT_LT(took, c.time_left + 250ms) << c.name;
    // A count of 0 means the case does not check how many requests arrived.
    if (c.requests > 0) {
      EXPECT_EQ(server.received().size(), c.requests) << c.name;
    }
  }
}

TEST_F(GatewayTest, ConnectionFailuresAreReportedAsSuch) {
  {
    // A server that drops the connection must give ConnectionLost, while a port nobody listens on
    // must give Connect with a message that also names the config file.
    ResettingServer server;
    auto g = gateway(server.url());
    auto response = g.plan("p", "m", planning_request(), 2s);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, ClientError::Kind::ConnectionLost)
        << response.error().display();
    EXPECT_THAT(response.error().display(),
                HasSubstr("the connection to the model service at 127.0.0.1 broke"));
  }
  {
    auto g = gateway("http://127.0.0.1:" + std::to_string(closed_port()) + "/v1/messages");
    auto response = g.plan("p", "m", planning_request(), 2s);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, ClientError::Kind::Connect);
    EXPECT_THAT(response.error().display(),
                HasSubstr("could not connect to the model service at 127.0.0.1"));
    EXPECT_THAT(response.error().display(), HasSubstr("/home/u/.config/pelm/providers.json"));
  }
}

TEST_F(GatewayTest, UnreadableChatCompletionIsAClientErrorAndMessagesPassThrough) {
  // The chat answer is not JSON, so translation fails as BadResponse; on the Messages path the
  // same body comes back untouched, since no translation happens there.
  ScriptedServer server({{200, "not json at all"}});
  auto chat = gateway(server.url("/v1/chat/completions"), ApiKind::OpenAiChat);
  auto response = chat.plan("p", "m", planning_request(), 2s);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, ClientError::Kind::BadResponse);
  EXPECT_THAT(response.error().display(),
              HasSubstr("the model service's answer was not a chat completion: not JSON"));
  // A Messages answer is the planner's to read.
  auto messages = gateway(server.url("/v1/messages"));
  auto passed = messages.plan("p", "m", planning_request(), 2s);
  ASSERT_TRUE(passed);
  EXPECT_EQ(*passed, "not json at all");
}

TEST_F(GatewayTest, AvailabilityFollowsTheProfileAndItsKeyWithoutAnyRequest) {
  ScriptedServer server({{200, "{}"}});
  const std::string url = server.url("/v1/messages");
  // An empty config has no profile and is unavailable; a profile with no key entry at all still
  // reports available.
  EXPECT_FALSE(HttpModelGateway(ProviderConfig(), clock_).available());
  EXPECT_TRUE(HttpModelGateway(config_for(url, ApiKind::OpenAiChat), clock_).available());

  HttpModelGateway by_env(config_for(url, ApiKind::Messages, {kKeyVariable, std::nullopt}), clock_);
  EXPECT_TRUE(by_env.available());
  ::unsetenv(kKeyVariable);
  EXPECT_FALSE(by_env.available());
  auto response = by_env.plan("p", "m", planning_request(), 2s);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, ClientError::Kind::NoKey);
  EXPECT_EQ(response.error().display(),
            "no key for the model service: set the environment variable PELM_GATEWAY_TEST_KEY");

  // A key that would end the header line is never sent.
  ::setenv(kKeyVariable, "sk-bad\r\nX-Injected: 1", 1);
  // The bad key is refused before sending; the request count checked below stays at one.
  auto injected = by_env.plan("p", "m", planning_request(), 2s);
  ASSERT_FALSE(injected);
  EXPECT_EQ(injected.error().display(),
            "the key in the environment variable PELM_GATEWAY_TEST_KEY must be one line of "
            "printable characters without spaces");
  ::unsetenv(kKeyVariable);

  char dir_pattern[] = "/tmp/pelm-gw-key-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(dir_pattern);
  const auto key_file = dir / "service.key";
  std::ofstream(key_file) << kKey << "\n";
  HttpModelGateway by_file(config_for(url, ApiKind::Messages, {std::nullopt, key_file}), clock_);
  ::chmod(key_file.c_str(), 0644);
  EXPECT_FALSE(by_file.available());
  auto refused = by_file.plan("p", "m", planning_request(), 2s);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().display(), HasSubstr("chmod 600 " + key_file.string()));
  ::chmod(key_file.c_str(), 0600);
  EXPECT_TRUE(by_file.available());
  auto sent = by_file.plan("p", "m", planning_request(), 2s);
  ASSERT_TRUE(sent) << sent.error().display();
  std::filesystem::remove_all(dir);

  // Only the key-file request reached the server.
  const auto received = server.received();
  // The failures with the environment key, including the line-breaking key, sent nothing.
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].headers.find("x-api-key")->second, kKey);

  // An unknown profile name gives NoProfile.
  auto unknown = by_file.plan("q", "m", planning_request(), 2s);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, ClientError::Kind::NoProfile);
}

TEST_F(GatewayTest, TlsPeersAreVerified) {
  // A plain HTTP server spoken to as https: the handshake fails and nothing is sent in clear.
  ScriptedServer server({{200, "{}"}});
  std::string url = server.url("/v1/messages");
  // Turns the leading "http" into "https" and keeps the host and port.
  url.replace(0, 4, "https");
  auto g = gateway(url);
  auto response = g.plan("p", "m", planning_request(), 2s);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, ClientError::Kind::Tls) << response.error().display();
  // After the failed handshake the server has received no request at all.
  EXPECT_TRUE(server.received().empty());
}

}  // namespace
}  // namespace pelm::gateway
