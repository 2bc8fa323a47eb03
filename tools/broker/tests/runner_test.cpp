#include "pelm/broker/runner.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pelm::broker {
namespace {

TEST(ActionRunner, BehavioursAreLookedUpByOperationThenTheWildcard) {
  ActionRunner runner;
  Behaviour fail_all;
  fail_all.outcome = Behaviour::Outcome::fail;
  fail_all.message = "no";
  Behaviour slow;
  slow.running_polls = 3;
  EXPECT_EQ(runner.behaviour_for("a#b"), Behaviour{});
  runner.set_behaviour("*", fail_all);
  runner.set_behaviour("a#b", slow);
  EXPECT_EQ(runner.behaviour_for("a#b"), slow);
  EXPECT_EQ(runner.behaviour_for("a#c"), fail_all);
}

TEST(ActionRunner, AnOutcomeReachedStaysAndCancelTakesOnlyWhatStillRuns) {
  ActionRunner runner;
  auto id_of = [](const RunnerAnswer& a) { return std::get<collab::Invocation>(*a).invocation_id; };
  auto state_of = [](const RunnerAnswer& a) { return std::get<collab::Invocation>(*a).state; };

  auto done = runner.start(1, "a#done");
  ASSERT_EQ(state_of(done), collab::state::kCompleted);
  EXPECT_EQ(state_of(runner.cancel(1, id_of(done))), collab::state::kCompleted);
  EXPECT_EQ(state_of(runner.status(1, id_of(done))), collab::state::kCompleted);

  Behaviour forever;
  forever.running_polls = std::nullopt;
  runner.set_behaviour("a#slow", forever);
  auto slow = runner.start(1, "a#slow");
  auto other = runner.start(1, "a#slow");
  EXPECT_NE(id_of(slow), id_of(other));
  EXPECT_EQ(state_of(runner.status(1, id_of(slow))), collab::state::kRunning);
  EXPECT_EQ(state_of(runner.cancel(1, id_of(slow))), collab::state::kCancelled);
  EXPECT_EQ(state_of(runner.status(1, id_of(slow))), collab::state::kCancelled);
  EXPECT_EQ(state_of(runner.status(1, id_of(other))), collab::state::kRunning);
  // Another owner does not see it.
  EXPECT_TRUE(std::holds_alternative<collab::AnswerError>(*runner.status(2, id_of(other))));
}

TEST(ActionRunner, ReadsBehavioursFromCommands) {
  struct Case {
    const char* json;
    std::optional<Behaviour> expected;  // nullopt: refused
  };
  Behaviour failing;
  failing.outcome = Behaviour::Outcome::fail;
  failing.message = "m";
  failing.running_polls = 2;
  Behaviour forever;
  forever.running_polls = std::nullopt;
  Behaviour completing;
  completing.output = {{"r1"}, R"({"a":1})", "h"};
  const std::vector<Case> cases = {
      {R"({})", Behaviour{}},
      {R"({"outcome": "fail", "message": "m", "running_polls": 2})", failing},
      {R"({"running_polls": "forever"})", forever},
      {R"({"output": {"resources": ["r1"], "value": {"a": 1}, "content_hash": "h"}})", completing},
      {R"({"outcome": "fail"})", std::nullopt},
      {R"({"outcome": "error"})", std::nullopt},
      {R"({"outcome": "explode"})", std::nullopt},
      {R"({"running_polls": -1})", std::nullopt},
      {R"({"running_polls": "later"})", std::nullopt},
      {R"({"output": {"value": 1, "extra": 2}})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto b = behaviour_from_json(json::parse(c.json).value());
    EXPECT_EQ(b.has_value(), c.expected.has_value()) << c.json;
    if (b && c.expected) {
      EXPECT_EQ(*b, *c.expected) << c.json;
    }
  }
}

}  // namespace
}  // namespace pelm::broker
