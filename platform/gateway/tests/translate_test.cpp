#include "pelm/gateway/detail/translate.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace pelm::gateway::detail {
namespace {

using ::testing::HasSubstr;

std::string fixture(const std::string& name) {
  std::ifstream in(std::filesystem::path(PELM_GATEWAY_FIXTURES) / name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Compared without regard to member order.
nlohmann::json plain(const Json& value) { return nlohmann::json::parse(json::dump(value)); }
nlohmann::json plain(const std::string& text) { return nlohmann::json::parse(text); }

TEST(ChatCompletionTranslation, RequestMatchesTheRecordedFixture) {
  const Json request = Json::parse(fixture("messages_request.json"));
  auto translated = to_chat_completion(request, "qwen2.5-7b-instruct");
  ASSERT_TRUE(translated) << translated.error().message();
  EXPECT_EQ(plain(*translated), plain(fixture("chat_request.json")));
}

TEST(ChatCompletionTranslation, ResponsesMatchTheRecordedFixtures) {
  for (const auto& [chat, messages] : std::vector<std::pair<std::string, std::string>>{
           {"chat_response_tool_calls.json", "messages_response_tool_calls.json"},
           {"chat_response_refusal.json", "messages_response_refusal.json"},
           {"chat_response_text.json", "messages_response_text.json"}}) {
    auto translated = from_chat_completion(fixture(chat));
    ASSERT_TRUE(translated) << chat << ": " << translated.error().message();
    EXPECT_EQ(plain(*translated), plain(fixture(messages))) << chat;
  }
}

// Untrusted answers: what is unreadable says why, and odd members are carried over for the
// planner to judge rather than guessed at.
TEST(ChatCompletionTranslation, ReadsOddAnswersOrSaysWhyNot) {
  struct Refused {
    std::string body;
    std::string message;
  };
  const std::vector<Refused> refused = {
      {"<html>502 Bad Gateway</html>", "not JSON"},
      {"[1, 2]", "not a JSON object"},
      {R"({"choices": []})", "no \"choices\""},
      {R"({"choices": [{"message": "hi"}]})", "the first choice has no message"},
      {R"({"choices": [{"message": {"tool_calls": {}}}]})", "\"tool_calls\" is not an array"},
      {std::string("{\"choices\": [{\"message\": {\"content\": \"\xff\xfe\"}}]}"), "not JSON"},
  };
  for (const auto& r : refused) {
    auto translated = from_chat_completion(r.body);
    ASSERT_FALSE(translated) << r.body;
    EXPECT_THAT(translated.error().message(), HasSubstr(r.message)) << r.body;
  }

  auto odd = from_chat_completion(R"({"choices": [{"finish_reason": "eos_token",
      "message": {"content": [{"type": "text", "text": "a"}, {"type": "image"}],
                  "tool_calls": [{"type": "function", "function": {"name": "plan", "arguments": "[1]"}},
                                 {"id": "c2", "function": {"name": "plan", "arguments": "{not json"}},
                                 {"id": 7, "function": {"arguments": {"steps": []}}},
                                 "junk"]}}]})");
  ASSERT_TRUE(odd) << odd.error().message();
  const Json& content = (*odd)["content"];
  ASSERT_EQ(content.size(), 5u);
  EXPECT_EQ(content[0], (Json{{"type", "text"}, {"text", "a"}}));
  EXPECT_FALSE(content[1].contains("id"));             // no id: the planner refuses it
  EXPECT_EQ(content[1]["input"], Json::parse("[1]"));  // not an object: the planner counts {}
  EXPECT_EQ(content[2]["input"], "{not json");
  EXPECT_FALSE(content[3].contains("id"));
  EXPECT_FALSE(content[3].contains("name"));
  EXPECT_EQ(content[3]["input"], Json::parse(R"({"steps": []})"));
  EXPECT_EQ(content[4]["input"], Json::object());
  EXPECT_EQ((*odd)["stop_reason"], "eos_token");  // unknown stop reasons pass as they are
}

TEST(ServiceErrorMessage, FindsTheServicesExplanation) {
  EXPECT_EQ(
      service_error_message(
          R"({"type": "error", "error": {"type": "invalid_request_error", "message": "max_tokens: too large"}})"),
      "max_tokens: too large");
  EXPECT_EQ(service_error_message(R"({"error": "model not found"})"), "model not found");
  EXPECT_EQ(service_error_message(R"({"message": "line\none"})"), "line one");
  EXPECT_EQ(service_error_message("Bad Request"), std::nullopt);
  EXPECT_EQ(service_error_message(R"({"error": {"code": 400}})"), std::nullopt);
  const auto long_message =
      service_error_message(R"({"error": {"message": ")" + std::string(500, 'x') + "\"}}");
  ASSERT_TRUE(long_message);
  EXPECT_EQ(long_message->size(), 200u);
}

TEST(RetryAfter, SecondsOrAnHttpDate) {
  const auto now = std::chrono::system_clock::from_time_t(1'765'650'000);  // 2025-12-13T18:20:00Z
  EXPECT_EQ(parse_retry_after("3", now), std::chrono::seconds(3));
  EXPECT_EQ(parse_retry_after(" 0 ", now), std::chrono::seconds(0));
  EXPECT_EQ(parse_retry_after("Sat, 13 Dec 2025 18:20:05 GMT", now), std::chrono::seconds(5));
  EXPECT_EQ(parse_retry_after("Sat, 13 Dec 2025 18:00:00 GMT", now), std::chrono::seconds(0));
  EXPECT_EQ(parse_retry_after("99999999999999999999", now), std::chrono::hours(24));
  EXPECT_EQ(parse_retry_after("soon", now), std::nullopt);
  EXPECT_EQ(parse_retry_after("-1", now), std::nullopt);
  EXPECT_EQ(parse_retry_after("", now), std::nullopt);
}

}  // namespace
}  // namespace pelm::gateway::detail
