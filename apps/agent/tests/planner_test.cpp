/*
 * Tests the model-driven planner: a tool-calling conversation in which the model lists and
 * describes the app's operations before submitting one plan. `ScriptedGateway` replays canned
 * answer bodies, records each request and the time left, and advances a manual clock on every
 * call. `messages_body` and `chat_body` write one `Turn` in either API's response form. The tests
 * cover the order of checks before any call, how the conversation grows, unusable answers and
 * their messages, the turn limit, the single deadline and the size bounds. They also cover
 * decision-note texts and falling back to the keyword planner. `PlannerOverHttp` runs the same
 * flows through `HttpModelGateway` against a loopback scripted server for both API kinds, reading
 * the key from an environment variable.
 */
#include "pelm/agent/model/planner.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "pelm/agent/keywords.hpp"
#include "pelm/base/log.hpp"
#include "planning_fixtures.hpp"
#include "scripted_model_server.hpp"

namespace pelm::agent {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// The environment variable that the HTTP profile names for its key, set up and torn down around
// each parameterised test.
constexpr const char* kKeyVariable = "PELM_PLANNER_TEST_KEY";
// Fake key with a marker, so any leak into an error message or a log line is caught by a plain
// substring check.
constexpr const char* kKey = "sk-planner-DO-NOT-LOG-41d2";

// Operation ids are a resource id and an action id joined by '#'. `kBold` binds as written;
// `kRename` needs confirmation, so a plan naming it without `confirm: true` fails to bind.
const std::string kBold = "word-processor.block:b1#set-bold";
const std::string kRename = "word-processor.document#rename";

// Two entries: a bold action on block b1 with no parameters, and a rename with one text parameter
// that is wrapped to require confirmation.
std::vector<CatalogueEntry> catalogue() {
  using agent::testing::entry;
  return {
      entry({.resource_id = "word-processor.block:b1",
             .resource_kind = "word_processor.block",
             .resource_label = "Title",
             .action_id = "set-bold",
             .action_label = "Make bold"}),
      agent::testing::with_confirmation(
          entry({.action_id = "rename",
                 .action_label = "Rename the document",
                 .params = {actions::ActionParam::text("title", "The new title")}}),
          actions::Confirmation::confirm()),
  };
}

// Profile "p" and model id "configured-model" are the values `ScriptedGateway::plan` expects. Tool
// discovery is on, and the timeout defaults to 9 s.
ModelSettings settings(std::chrono::nanoseconds timeout = 9s) {
  ModelSettings s;
  s.config = ModelConfig{"p", "P (m)", {"configured-model", "", true, std::nullopt}, true};
  s.timeout = timeout;
  return s;
}

// A tool call in an answer; `input` may be anything, as a model may send anything.
struct Call {
  std::string id;
  std::string name;
  Json input;
};
// One answer of the model, written in either API's form.
struct Turn {
  std::vector<std::string> texts;
  std::vector<Call> calls;
  bool refusal = false;
};

// Text blocks come first, then one tool_use block per call. The stop reason is "refusal" when
// refusal is set, otherwise "end_turn" with no calls and "tool_use" with calls.
std::string messages_body(const Turn& turn) {
  Json content = Json::array();
  for (const auto& text : turn.texts) content.push_back(Json{{"type", "text"}, {"text", text}});
  for (const auto& call : turn.calls) {
    content.push_back(
        Json{{"type", "tool_use"}, {"id", call.id}, {"name", call.name}, {"input", call.input}});
  }
  const char* stop = turn.refusal ? "refusal" : turn.calls.empty() ? "end_turn" : "tool_use";
  return json::dump(Json{{"type", "message"}, {"content", content}, {"stop_reason", stop}});
}

// All texts are joined into one content string, or null when there are none. Call arguments are
// dumped to a JSON string, and a refusal goes in its own member. The finish reason depends only on
// whether there are calls.
std::string chat_body(const Turn& turn) {
  Json message{{"role", "assistant"}};
  std::string text;
  for (const auto& t : turn.texts) text += t;
  message["content"] = text.empty() ? Json(nullptr) : Json(text);
  if (turn.refusal) message["refusal"] = "I won't do that.";
  Json calls = Json::array();
  for (const auto& call : turn.calls) {
    calls.push_back(
        Json{{"id", call.id},
             {"type", "function"},
             {"function", {{"name", call.name}, {"arguments", json::dump(call.input)}}}});
  }
  if (!calls.empty()) message["tool_calls"] = calls;
  const char* finish = turn.calls.empty() ? "stop" : "tool_calls";
  return json::dump(
      Json{{"choices", Json::array({Json{{"message", message}, {"finish_reason", finish}}})}});
}

// Builds a "plan" call with one step and a fixed "why". `then` defaults to null, which adds no
// refused step; a string adds one, as the decide test shows.
Call plan_call(const std::string& id, const std::string& operation, Json arguments = Json::object(),
               Json then = nullptr) {
  return {id, "plan",
          Json{{"steps", Json::array({Json{{"operation", operation}, {"arguments", arguments}}})},
               {"why", "the title should stand out"},
               {"then", then}}};
}

// A gateway that answers from a script and lets each call take time on a manual clock.
class ScriptedGateway final : public gateway::ModelGateway {
 public:
  using Answer = Expected<std::string, gateway::ClientError>;
  ScriptedGateway(ManualClock& clock, std::vector<Answer> answers,
                  std::chrono::nanoseconds per_call = 0ns)
      : clock_(clock), answers_(answers.begin(), answers.end()), per_call_(per_call) {}

  bool available() const override { return available_; }
  // Checks the profile and model on every call, then records the request and the time left. It
  // advances the manual clock by the per-call duration before answering, so the planner sees that
  // time as spent.
  Answer plan(std::string_view profile, std::string_view model, const Json& request,
              std::chrono::nanoseconds time_left) override {
    EXPECT_EQ(profile, "p");
    EXPECT_EQ(model, "configured-model");
    requests.push_back(request);
    time_left_seen.push_back(time_left);
    clock_.advance(per_call_);
    Answer answer = answers_.front();
    // The last answer is never popped, so it repeats for every later call. The turn-limit,
    // deadline and bound tests rely on one repeating answer.
    if (answers_.size() > 1) answers_.pop_front();
    return answer;
  }

  // Public so tests can flip availability after construction and inspect what was sent.
  bool available_ = true;
  std::vector<Json> requests;
  std::vector<std::chrono::nanoseconds> time_left_seen;

 private:
  ManualClock& clock_;
  std::deque<Answer> answers_;
  std::chrono::nanoseconds per_call_;
};

// Plans one fixed instruction with two document blocks, the test catalogue, one open app and the
// standard step limit.
Expected<Plan, ModelError> plan_once(const ModelSettings& s, gateway::ModelGateway& g,
                                     Clock& clock) {
  const auto entries = catalogue();
  const std::vector<DocumentBlock> blocks = {{"heading", "Title"}, {"paragraph", "claude: bold"}};
  const std::vector<std::string> open = {"word-processor"};
  return plan_with_model(s, g, clock, "make the title bold", blocks, entries, open, kPlanStepLimit);
}

// Each case fails one check, and the expected error shows which check wins. Switched off comes
// before a missing configuration or an unavailable gateway. Those two both give NoModel, and a
// profile without tool discovery then fails with a message. No case reaches the gateway.
TEST(PlanWithModel, ChecksComeInOrderBeforeAnyCall) {
  ManualClock clock;
  struct Case {
    const char* name;
    ModelSettings settings;
    bool available;
    ModelError error;
  };
  ModelSettings off = settings();
  off.use_model = false;
  ModelSettings none = settings();
  none.config.reset();
  ModelSettings undiscovered = settings();
  undiscovered.config->tool_discovery = false;
  const std::vector<Case> cases = {
      {"switched off beats everything", off, false, {ModelError::Kind::SwitchedOff, ""}},
      {"no configuration", none, true, {ModelError::Kind::NoModel, ""}},
      {"gateway unavailable", settings(), false, {ModelError::Kind::NoModel, ""}},
      {"no tool discovery",
       undiscovered,
       true,
       {ModelError::Kind::Failed,
        "OpenAI-compatible action discovery has not been negotiated for this provider"}},
  };
  for (const auto& c : cases) {
    ScriptedGateway g(clock, {std::string("{}")});
    g.available_ = c.available;
    auto plan = plan_once(c.settings, g, clock);
    ASSERT_FALSE(plan) << c.name;
    EXPECT_EQ(plan.error(), c.error) << c.name;
    EXPECT_TRUE(g.requests.empty()) << c.name;
  }
}

TEST(PlanWithModel, DiscoveryTurnsGrowTheConversationUntilThePlan) {
  ManualClock clock;
  // Three turns: a listing; then a describe together with an unknown tool; then the plan with some
  // text.
  ScriptedGateway g(clock,
                    {messages_body({{"Looking."}, {{"c1", "list_operations", Json::object()}}}),
                     messages_body({{},
                                    {{"c2", "describe_operation", {{"operation", kBold}}},
                                     {"c3", "no_such_tool", Json::array()}}}),
                     messages_body({{"Done."}, {plan_call("c4", kBold)}})});
  auto plan = plan_once(settings(), g, clock);
  ASSERT_TRUE(plan) << plan.error().message;
  ASSERT_EQ(plan->steps.size(), 1u);
  EXPECT_EQ(plan->steps[0].operation, kBold);
  EXPECT_EQ(plan->why, "the title should stand out");

  ASSERT_EQ(g.requests.size(), 3u);
  const Json& first = g.requests[0];
  EXPECT_EQ(first["model"], "configured-model");
  // The request must carry exactly these members in this order, with a fixed token cap and the
  // planner's system prompt.
  EXPECT_EQ(first["max_tokens"], 4096);
  EXPECT_EQ(first["system"], std::string(kSystemPrompt));
  std::vector<std::string> members;
  for (const auto& [name, value] : first.items()) members.push_back(name);
  EXPECT_EQ(members,
            (std::vector<std::string>{"model", "max_tokens", "system", "tools", "messages"}));
  EXPECT_EQ(first["messages"].size(), 1u);
  // Before any listing a plan may name only "none"; after it, the listed ids too.
  EXPECT_EQ(first["tools"][3]["input_schema"]["properties"]["steps"]["items"]["properties"]
                 ["operation"]["enum"],
            Json::array({"none"}));
  const Json& second_enum = g.requests[1]["tools"][3]["input_schema"]["properties"]["steps"]
                                      ["items"]["properties"]["operation"]["enum"];
  EXPECT_NE(std::find(second_enum.begin(), second_enum.end(), Json(kBold)), second_enum.end());

  const Json& third = g.requests[2]["messages"];
  // Five messages by the third request: the user's instruction, then the listing turn and its
  // results, then the describe turn and its results, alternating assistant and user.
  ASSERT_EQ(third.size(), 5u);
  EXPECT_EQ(third[1]["role"], "assistant");
  EXPECT_EQ(third[1]["content"],
            Json::parse(messages_body(
                {{"Looking."}, {{"c1", "list_operations", Json::object()}}}))["content"]);
  EXPECT_EQ(third[2]["role"], "user");
  ASSERT_EQ(third[4]["content"].size(), 2u);  // one result per call, in call order
  EXPECT_EQ(third[4]["content"][0]["type"], "tool_result");
  EXPECT_EQ(third[4]["content"][0]["tool_use_id"], "c2");
  EXPECT_THAT(third[4]["content"][0]["content"].get<std::string>(), HasSubstr("does: Make bold"));
  EXPECT_EQ(third[4]["content"][1]["tool_use_id"], "c3");
  // An unknown tool gets a result text saying so, rather than failing the plan, so the
  // conversation can go on.
  EXPECT_EQ(third[4]["content"][1]["content"], "There is no tool called no_such_tool.");
}

TEST(PlanWithModel, AnswersThatCannotBeUsedFailWithTheirMessage) {
  struct Case {
    const char* name;
    std::string answer;
    std::string message;
  };
  // Each case gives a single answer that must fail the plan after exactly one request, with a
  // Failed error containing the listed message.
  const std::vector<Case> cases = {
      {"not JSON", "plan: bold", "unreadable action response: invalid JSON"},
      {"not UTF-8", "{\"content\": [{\"type\": \"text\", \"text\": \"\xc3\x28\"}]}",
       "unreadable action response: invalid JSON"},
      {"an array", "[]", "unreadable action response: expected a JSON object, found array"},
      {"refusal", messages_body({{"No."}, {}, true}), "the model declined the action request"},
      {"no content", R"({"stop_reason": "end_turn"})", "action response had no content blocks"},
      {"content not an array", R"({"content": {}})", "action response had no content blocks"},
      {"call without id", R"({"content": [{"type": "tool_use", "name": "plan", "input": {}}]})",
       "tool call had no id"},
      {"call without name", R"({"content": [{"type": "tool_use", "id": "x", "input": {}}]})",
       "tool call had no name"},
      {"plan with a discovery call",
       messages_body(
           {{}, {{"c1", "describe_operation", {{"operation", kBold}}}, plan_call("c2", kBold)}}),
       "plan must be the only tool call in its turn"},
      {"discovery call after the plan",
       messages_body({{}, {plan_call("c1", kBold), {"c2", "list_operations", Json::object()}}}),
       "plan must be the only tool call in its turn"},
      {"two plans", messages_body({{}, {plan_call("c1", "none"), plan_call("c2", "none")}}),
       "plan must be the only tool call in its turn"},
      {"only text", messages_body({{"I would make it bold."}, {}}),
       "the model neither discovered actions nor submitted a plan"},
      {"plan input not an object", messages_body({{}, {{"c1", "plan", Json::array({1})}}}),
       "the plan named no steps"},
      {"plan naming an unlisted id", messages_body({{}, {plan_call("c1", kBold)}}),
       "named \"word-processor.block:b1#set-bold\", which no listing in this conversation "
       "returned"},
  };
  for (const auto& c : cases) {
    ManualClock clock;
    ScriptedGateway g(clock, {c.answer});
    auto plan = plan_once(settings(), g, clock);
    ASSERT_FALSE(plan) << c.name;
    EXPECT_EQ(plan.error().kind, ModelError::Kind::Failed) << c.name;
    EXPECT_THAT(plan.error().message, HasSubstr(c.message)) << c.name;
    EXPECT_EQ(g.requests.size(), 1u) << c.name;
  }
  // A text block beside the plan call is fine, and "none" needs no listing.
  ManualClock clock;
  ScriptedGateway g(clock, {messages_body({{"Here it is."}, {plan_call("c1", "none")}})});
  auto plan = plan_once(settings(), g, clock);
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_EQ(plan->steps[0].operation, "none");
}

TEST(PlanWithModel, TwelveDiscoveryTurnsExhaustTheLimit) {
  ManualClock clock;
  // One listing answer repeats forever, so only the limit stops the conversation: twelve requests
  // are sent and a thirteenth is not.
  ScriptedGateway g(clock, {messages_body({{}, {{"c", "list_operations", Json::object()}}})});
  auto plan = plan_once(settings(), g, clock);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().message, "the model exhausted the action-discovery turn limit");
  EXPECT_EQ(g.requests.size(), 12u);
}

TEST(PlanWithModel, OneDeadlineCoversEveryTurn) {
  ManualClock clock;
  // Each call takes 4 s of a 9 s timeout: the third turn finds 12 s gone and makes no call.
  ScriptedGateway g(clock, {messages_body({{}, {{"c", "list_operations", Json::object()}}})}, 4s);
  auto plan = plan_once(settings(9s), g, clock);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().message, "the call timed out");
  EXPECT_EQ(g.requests.size(), 3u);
  // The time left is the single deadline minus the elapsed time: 9 s, then 9−4=5 s, then 5−4=1 s.
  // After the third call 12 s have passed, beyond the 9 s, so no fourth request is sent.
  EXPECT_EQ(g.time_left_seen, (std::vector<std::chrono::nanoseconds>{9s, 5s, 1s}));

  ManualClock other;
  // A Timeout error from the gateway keeps its message. Its kind is carried as the third field,
  // "timeout", which a decision note can name.
  ScriptedGateway failing(other, {std::unexpected(gateway::ClientError{
                                     gateway::ClientError::Kind::Timeout, 0,
                                     "the model service did not answer within the 9000 ms left "
                                     "for planning"})});
  auto failed = plan_once(settings(), failing, other);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            (ModelError{ModelError::Kind::Failed,
                        "the model service did not answer within the 9000 ms left for planning",
                        "timeout"}));
}

// An answer that would make the conversation grow without bound fails the plan with a message
// that says which bound, before the agent runs the tools or sends the request past it.
TEST(PlanWithModel, ConversationsAreBounded) {
  // A thousand listing calls, sliced below into the sixteen allowed in a turn and the seventeen
  // just past it.
  std::vector<Call> flood;
  for (int i = 0; i < 1'000; ++i) {
    flood.push_back({"c" + std::to_string(i), "list_operations", Json::object()});
  }
  const std::vector<Call> sixteen(flood.begin(), flood.begin() + 16);
  const std::vector<Call> seventeen(flood.begin(), flood.begin() + 17);
  const std::vector<Call> sixteen_describes(
      16, Call{"d", "describe_operation", {{"operation", kBold}}});
  // An operation whose description alone is past the size of a tool result, and one whose
  // description fits but fills the conversation when asked about sixteen times a turn.
  auto huge = catalogue();
  huge[0].descriptor.description = std::string(100'000, 'x');
  auto large = catalogue();
  large[0].descriptor.description = std::string(40'000, 'x');
  // 1.2 million characters of the model's own text, which is too large for the conversation on its
  // own.
  const std::string chatter(1'200'000, 'y');
  struct Case {
    const char* name;
    std::vector<ScriptedGateway::Answer> answers;
    const std::vector<CatalogueEntry>& entries;
    std::string failure;  // empty: the plan names kBold
    std::size_t requests;
  };
  // Only the 16-call case succeeds, after two requests. The last case lists once and then asks for
  // sixteen 40,000-character descriptions. That answer repeats, so the third request is still sent
  // before the conversation passes its bound.
  const std::vector<Case> cases = {
      {"1,000 calls in one answer",
       {messages_body({{}, flood})},
       huge,
       "the model made 1000 tool calls in one turn, more than the 16 a turn may make",
       1},
      {"17 calls",
       {messages_body({{}, seventeen})},
       huge,
       "the model made 17 tool calls in one turn",
       1},
      {"16 calls are within the bound",
       {messages_body({{}, sixteen}), messages_body({{}, {plan_call("p", kBold)}})},
       huge,
       "",
       2},
      {"a tool result past its bound",
       {messages_body({{}, {{"c1", "describe_operation", {{"operation", kBold}}}}})},
       huge,
       "a tool result came to 100",
       1},
      {"the model's own words past the conversation's bound",
       {messages_body({{chatter}, {{"c1", "list_operations", Json::object()}}})},
       huge,
       "the conversation came to ",
       1},
      {"tool results past the conversation's bound",
       {messages_body({{}, {{"c1", "list_operations", Json::object()}}}),
        messages_body({{}, sixteen_describes})},
       large,
       "the conversation came to ",
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    ScriptedGateway g(clock, c.answers);
    const std::vector<std::string> open = {"word-processor"};
    auto plan = plan_with_model(settings(), g, clock, "make the title bold", {}, c.entries, open,
                                kPlanStepLimit);
    EXPECT_EQ(g.requests.size(), c.requests);
    // Every request that was actually sent, including those in failing cases, stays within
    // `kMaxRequestBytes`, because the bounds are checked before sending.
    for (const auto& request : g.requests) {
      EXPECT_LE(json::dump(request).size(), kMaxRequestBytes);
    }
    if (c.failure.empty()) {
      ASSERT_TRUE(plan) << plan.error().message;
      EXPECT_EQ(plan->steps.at(0).operation, kBold);
      continue;
    }
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().kind, ModelError::Kind::Failed);
    EXPECT_THAT(plan.error().message, HasSubstr(c.failure));
    // Bound failures come from the planner, not from the model service, so they carry no
    // service-failure label.
    EXPECT_TRUE(plan.error().service_failure.empty());
  }
}

TEST(DecisionNotes, Texts) {
  using K = DecisionNote::Kind;
  // A decided note puts the model name before the reason; the other kinds have fixed texts.
  EXPECT_EQ(note_text({K::Decided, "the title should stand out", "my-local-model"}),
            "my-local-model: the title should stand out");
  EXPECT_EQ(note_text({K::NoModel, "", ""}), "no api key");
  EXPECT_EQ(note_text({K::SwitchedOff, "", ""}), "switched off");
  EXPECT_EQ(note_text({K::CallFailed, "the call timed out", ""}),
            "the call failed: the call timed out");
  // An unexported answer is quoted with its quotes and backslashes escaped, so the quoted text
  // cannot close the quotation early.
  EXPECT_EQ(note_text({K::AnsweredUnexported, R"x(NotExported("a\b"))x", ""}),
            R"x(answered "NotExported(\"a\\b\")", which the app does not export)x");
  EXPECT_EQ(DecisionNote::from({ModelError::Kind::Failed, "x"}),
            (DecisionNote{K::CallFailed, "x", ""}));
  // A failure of the model service is named by its kind alone: the note goes into the
  // document's run history, which everybody in the room reads.
  const ModelError service{ModelError::Kind::Failed,
                           "the model service answered 404: check the endpoint "
                           "https://models.example/v1?… and the model id \"m\" of profile "
                           "\"p\" in /home/u/.config/pelm/providers.json",
                           "HTTP 404"};
  // The note keeps only the service-failure label and drops the message that names the endpoint,
  // model and configuration path.
  EXPECT_EQ(DecisionNote::from(service), (DecisionNote{K::ServiceFailed, "HTTP 404", ""}));
  EXPECT_EQ(note_text(DecisionNote::from(service)), "the model service failed: HTTP 404");
  EXPECT_EQ(DecisionNote::from({ModelError::Kind::NoModel, ""}).kind, K::NoModel);
  EXPECT_EQ(DecisionNote::from({ModelError::Kind::SwitchedOff, ""}).kind, K::SwitchedOff);
}

TEST(DecideInstruction, ModelPlanKeywordFallbackAndNotes) {
  const auto entries = catalogue();
  const std::string instruction = "make the title bold";
  const auto keyword_steps = plan_by_keywords(instruction, entries);
  const std::string listing = messages_body({{}, {{"c1", "list_operations", Json::object()}}});
  const std::vector<std::string> open = {"word-processor"};
  // Each decision gets a fresh clock and gateway. The same instruction is passed as both the
  // lowered and the written form, so only the next test tells the two apart.
  auto decide = [&](ModelSettings s, std::vector<ScriptedGateway::Answer> answers) {
    ManualClock clock;
    ScriptedGateway g(clock, std::move(answers));
    return decide_instruction(s, g, clock, instruction, instruction, {}, entries, open);
  };

  // The plan binds: its steps, a refusal carrying "then", and the configured model in the note.
  auto decided = decide(
      settings(),
      {listing,
       messages_body({{}, {plan_call("c2", kBold, Json::object(), "and email it to Bob")}})});
  EXPECT_TRUE(decided.by_model);
  EXPECT_EQ(decided.decided_by(), "model");
  // The plan gives the bold action, and its "then" text becomes a second, refused step.
  ASSERT_EQ(decided.steps.size(), 2u);
  ASSERT_NE(decided.steps[0].action(), nullptr);
  EXPECT_EQ(decided.steps[0].action()->operation, kBold);
  ASSERT_NE(decided.steps[1].refused(), nullptr);
  EXPECT_EQ(decided.steps[1].refused()->text, "and email it to Bob");
  EXPECT_EQ(note_text(decided.note), "configured-model: the title should stand out");

  auto without_then = decide(settings(), {listing, messages_body({{}, {plan_call("c2", kBold)}})});
  EXPECT_EQ(without_then.steps.size(), 1u);

  // A step that does not bind: the keywords decide and the note quotes the binding error.
  auto unbound = decide(settings(), {listing, messages_body({{}, {plan_call("c2", kRename)}})});
  EXPECT_FALSE(unbound.by_model);
  // On fallback the steps are exactly what the keyword planner makes of the same instruction and
  // catalogue.
  EXPECT_EQ(unbound.steps, keyword_steps);
  EXPECT_EQ(unbound.note.kind, DecisionNote::Kind::AnsweredUnexported);
  EXPECT_EQ(note_text(unbound.note),
            "answered \"Unusable(\\\"Rename the document requires `confirm: true`\\\")\", "
            "which the app does not export");

  // No model: the keywords decide.
  ModelSettings off = settings();
  off.use_model = false;
  auto switched_off = decide(off, {listing});
  EXPECT_EQ(switched_off.steps, keyword_steps);
  EXPECT_EQ(note_text(switched_off.note), "switched off");
  EXPECT_EQ(switched_off.decided_by(), "keywords");
  ModelSettings none = settings();
  none.config.reset();
  EXPECT_EQ(note_text(decide(none, {listing}).note), "no api key");
  // An unreadable answer becomes a CallFailed note carrying the parse message, and the keywords
  // decide.
  auto failed = decide(settings(), {std::string("not json")});
  EXPECT_EQ(failed.steps, keyword_steps);
  EXPECT_THAT(note_text(failed.note),
              ::testing::StartsWith("the call failed: unreadable action response"));
}

TEST(DecideInstruction, TheModelReadsTheInstructionAsWrittenAndKeywordsQuoteIt) {
  const std::vector<CatalogueEntry> entries = {agent::testing::entry(
      {.app = "chat",
       .resource_id = "chat.channel:general",
       .resource_kind = "chat.channel",
       .resource_label = "# general",
       .action_id = "post",
       .action_label = "Post message",
       .params = {actions::ActionParam::text("value", "Message")}})};
  // The written form keeps its case; the lowered form is what the keyword planner matches on.
  const std::string written = "Post message \"Hello Team, see you at 10:00 in Room B\" in General";
  const std::string lowered = "post message \"hello team, see you at 10:00 in room b\" in general";
  ManualClock clock;
  // One listing turn, then an answer that does not read: the keywords decide.
  ScriptedGateway g(clock, {messages_body({{}, {{"c1", "list_operations", Json::object()}}}),
                            std::string("not json")});
  // The model receives the written instruction, as the end of the first user message shows. The
  // keyword planner matches the lowered form but quotes the message value with its original case,
  // as the expected step shows.
  const auto decided = decide_instruction(settings(), g, clock, lowered, written, {}, entries, {});
  ASSERT_FALSE(g.requests.empty());
  const Json& first = g.requests[0]["messages"][0];
  ASSERT_TRUE(first["content"].is_string());
  EXPECT_THAT(first["content"].get<std::string>(),
              ::testing::EndsWith("The instruction asks for:\n\n" + written + "\n"));
  EXPECT_FALSE(decided.by_model);
  const PlannedStep post{PlannedStep::Action{
      "chat.channel:general#post", Json{{"value", "Hello Team, see you at 10:00 in Room B"}}, {},
      false}};
  EXPECT_EQ(decided.steps, std::vector<PlannedStep>{post});
}

// The whole road over HTTP: the planner, the gateway and a scripted model service on loopback,
// in both API kinds. No log line of any case holds the key.
class PlannerOverHttp : public ::testing::TestWithParam<gateway::ApiKind> {
 protected:
  // Sets the key under the profile's variable for each parameter run and removes it afterwards.
  void SetUp() override { ::setenv(kKeyVariable, kKey, 1); }
  void TearDown() override {
    ::unsetenv(kKeyVariable);
    // Every line captured at trace level during the whole test is checked for the key.
    for (const auto& line : capture_.lines()) EXPECT_THAT(line, Not(HasSubstr(kKey)));
  }
  std::string body(const Turn& turn) const {
    return GetParam() == gateway::ApiKind::Messages ? messages_body(turn) : chat_body(turn);
  }
  // The profile takes its API kind from the test parameter and its key from the environment
  // variable, with discovery on and the model the scripted gateway expects.
  gateway::ProviderConfig config(const std::string& url) const {
    Json profile{{"id", "p"},
                 {"api", std::string(gateway::api_kind_name(GetParam()))},
                 {"endpoint", url},
                 {"key", {{"env", kKeyVariable}}},
                 {"models", Json::array({Json{{"id", "configured-model"}}})},
                 {"selected_model", "configured-model"},
                 {"tool_discovery", true}};
    auto parsed =
        gateway::ProviderConfig::parse(json::dump(Json{{"profiles", Json::array({profile})}}),
                                       "/home/u/.config/pelm/providers.json");
    EXPECT_TRUE(parsed);
    return *parsed;
  }
  // Lives as long as the fixture, so `TearDown` sees every line the test logged.
  log::Capture capture_{"trace"};
};

TEST_P(PlannerOverHttp, ConversationsAndFailures) {
  using gateway::testing::Reply;
  const Turn listing{{}, {{"c1", "list_operations", Json::object()}}};
  const Turn describe{{}, {{"c2", "describe_operation", {{"operation", kBold}}}}};
  const Turn plan{{"Done."}, {plan_call("c3", kBold)}};
  struct Case {
    const char* name;
    std::vector<Reply> script;
    std::chrono::milliseconds timeout;
    std::string failure;  // empty: the plan names kBold
    std::size_t requests;
  };
  // A malformed body fails differently in chat form, where the gateway rejects it before the
  // planner reads it.
  const bool chat = GetParam() == gateway::ApiKind::OpenAiChat;
  const std::vector<Case> cases = {
      {"plan after discovery turns",
       {{200, body(listing)}, {200, body(describe)}, {200, body(plan)}},
       5000ms,
       "",
       3},
      {"twelve discovery turns",
       {{200, body(listing)}},
       5000ms,
       "the model exhausted the action-discovery turn limit",
       12},
      {"plan with other calls",
       {{200, body(listing)},
        {200, body({{}, {{"c2", "list_applications", Json::object()}, plan_call("c3", kBold)}})}},
       5000ms,
       "plan must be the only tool call in its turn",
       2},
      {"only text",
       {{200, body({{"I think bold."}, {}})}},
       5000ms,
       "the model neither discovered actions nor submitted a plan",
       1},
      {"refusal",
       {{200, body({{}, {}, true})}},
       5000ms,
       "the model declined the action request",
       1},
      {"malformed JSON",
       {{200, "{\"content\": [tool_use"}},
       5000ms,
       chat ? "the model service's answer was not a chat completion: not JSON"
            : "unreadable action response: invalid JSON",
       1},
      {"tool input not an object",
       {{200, body({{}, {{"c1", "plan", "steps"}}})}},
       5000ms,
       "the plan named no steps",
       1},
      {"429 with Retry-After, then a plan",
       {{429, "{}", {{"Retry-After", "1"}}}, {200, body(listing)}, {200, body(plan)}},
       5000ms,
       "",
       3},
      {"529, then a plan", {{529, "{}"}, {200, body(listing)}, {200, body(plan)}}, 5000ms, "", 3},
      {"slow answer past the deadline",
       {{200, body(plan), {}, 4000ms}},
       800ms,
       "the model service did not answer within the",
       1},
      {"401",
       {{401, R"({"error": {"message": "bad key"}})"}},
       5000ms,
       "the model service answered 401: check the key in the environment variable "
       "PELM_PLANNER_TEST_KEY",
       1},
  };
  // Each case gets its own server and gateway, so scripts and received requests never mix between
  // cases.
  for (const auto& c : cases) {
    gateway::testing::ScriptedServer server(c.script);
    SystemClock clock;
    gateway::HttpModelGateway g(config(server.url("/v1/any")), clock);
    const auto start = std::chrono::steady_clock::now();
    auto result = plan_once(settings(c.timeout), g, clock);
    const auto took = std::chrono::steady_clock::now() - start;
    // Wall time must stay under the case's timeout plus 300 ms, so retries and slow answers stay
    // within the one deadline. The 429 and 529 cases are retried and then planned within 5 s, and
    // the 4 s answer is cut off at 800 ms.
    EXPECT_LT(took, c.timeout + 300ms) << c.name;
    // The server counts the requests it received. For the retried cases this includes the rejected
    // one, giving three.
    EXPECT_EQ(server.received().size(), c.requests) << c.name;
    if (c.failure.empty()) {
      ASSERT_TRUE(result) << c.name << ": " << result.error().message;
      EXPECT_EQ(result->steps.at(0).operation, kBold) << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_THAT(result.error().message, HasSubstr(c.failure)) << c.name;
      // Error messages must not carry the key either; the 401 case names only the variable.
      EXPECT_THAT(result.error().message, Not(HasSubstr(kKey))) << c.name;
    }
  }
  {
    // A server that breaks the connection before answering must produce its own message within the
    // 2 s budget.
    gateway::testing::ResettingServer server;
    SystemClock clock;
    gateway::HttpModelGateway g(config(server.url()), clock);
    auto result = plan_once(settings(2s), g, clock);
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().message, HasSubstr("broke before it answered"));
  }
}

// Runs every `PlannerOverHttp` case once per API kind, naming each run "Messages" or
// "ChatCompletions".
INSTANTIATE_TEST_SUITE_P(BothApiKinds, PlannerOverHttp,
                         ::testing::Values(gateway::ApiKind::Messages,
                                           gateway::ApiKind::OpenAiChat),
                         [](const auto& info) {
                           return info.param == gateway::ApiKind::Messages ? "Messages"
                                                                           : "ChatCompletions";
                         });

}  // namespace
}  // namespace pelm::agent
