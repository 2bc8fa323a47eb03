/*
 * Checks ActionRunner, which answers action requests according to behaviours set per operation.
 * Lookup falls back to the * wildcard, and invocations are kept per owner. An outcome, once
 * reached, stays, and ended invocations are trimmed to the latest kKeptEnded per owner.
 * behaviour_from_json is checked against the command fields it accepts and those it refuses.
 */
#include "pelm/broker/runner.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pelm::broker {
namespace {

// An exact operation match wins over *, and with neither one set behaviour_for returns a default
// Behaviour.
TEST(ActionRunner, BehavioursAreLookedUpByOperationThenTheWildcard) {
  ActionRunner runner;
  Behaviour fail_all;
  fail_all.outcome = Behaviour::Outcome::Fail;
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
  // Both helpers unwrap an answer that must hold an Invocation. std::get throws if the answer
  // holds an AnswerError, which fails the test.
  auto id_of = [](const RunnerAnswer& a) { return std::get<collab::Invocation>(*a).invocation_id; };
  auto state_of = [](const RunnerAnswer& a) { return std::get<collab::Invocation>(*a).state; };

  // The default behaviour completes at once, so start already reports completed, and a later
  // cancel leaves that state unchanged.
  auto done = runner.start(1, "a#done");
  ASSERT_EQ(state_of(done), collab::state::kCompleted);
  EXPECT_EQ(state_of(runner.cancel(1, id_of(done))), collab::state::kCompleted);
  EXPECT_EQ(state_of(runner.status(1, id_of(done))), collab::state::kCompleted);

  // A running_polls of nullopt keeps the invocation running through any number of polls.
  Behaviour forever;
  forever.running_polls = std::nullopt;
  runner.set_behaviour("a#slow", forever);
  auto slow = runner.start(1, "a#slow");
  auto other = runner.start(1, "a#slow");
  // Two starts of one operation get distinct ids, so cancelling one must leave the other running.
  EXPECT_NE(id_of(slow), id_of(other));
  EXPECT_EQ(state_of(runner.status(1, id_of(slow))), collab::state::kRunning);
  EXPECT_EQ(state_of(runner.cancel(1, id_of(slow))), collab::state::kCancelled);
  EXPECT_EQ(state_of(runner.status(1, id_of(slow))), collab::state::kCancelled);
  EXPECT_EQ(state_of(runner.status(1, id_of(other))), collab::state::kRunning);
  // Another owner does not see it.
  EXPECT_TRUE(std::holds_alternative<collab::AnswerError>(*runner.status(2, id_of(other))));
}

// Ended invocations are kept for their latest few per owner, so that answers repeat without
// every request being kept forever.
TEST(ActionRunner, KeepsOnlyTheLatestEndedInvocationsOfAnOwner) {
  ActionRunner runner;
  auto id_of = [](const RunnerAnswer& a) { return std::get<collab::Invocation>(*a).invocation_id; };
  std::vector<std::string> ids;
  // 2000 invocations of owner 1 that complete at once exceed kKeptEnded, so only the latest
  // survive. Owner 2's single invocation is kept apart from them, hence kKeptEnded + 1.
  for (int i = 0; i < 2000; ++i) ids.push_back(id_of(runner.start(1, "a#done")));
  auto other = runner.start(2, "a#done");
  EXPECT_EQ(runner.invocations(), ActionRunner::kKeptEnded + 1);
  EXPECT_TRUE(std::holds_alternative<collab::Invocation>(*runner.status(1, ids.back())));
  EXPECT_TRUE(std::holds_alternative<collab::AnswerError>(*runner.status(1, ids.front())));
  // Invocations that end by polls or cancellation are filed the same way.
  Behaviour slow;
  slow.running_polls = 1;
  runner.set_behaviour("a#slow", slow);
  // Each round ends one invocation on its second status poll (running_polls is 1) and one by
  // cancel. That is 400 more ends for owner 1, and the total must still sit at the cap.
  for (int i = 0; i < 200; ++i) {
    auto id = id_of(runner.start(1, "a#slow"));
    runner.status(1, id);
    runner.status(1, id);
    runner.cancel(1, id_of(runner.start(1, "a#slow")));
  }
  EXPECT_EQ(runner.invocations(), ActionRunner::kKeptEnded + 1);
  // forget drops all of owner 1's invocations and leaves owner 2's.
  runner.forget(1);
  EXPECT_EQ(runner.invocations(), 1u);
  EXPECT_TRUE(std::holds_alternative<collab::Invocation>(*runner.status(2, id_of(other))));
}

TEST(ActionRunner, ReadsBehavioursFromCommands) {
  struct Case {
    const char* json;
    std::optional<Behaviour> expected;  // nullopt: refused
  };
  Behaviour failing;
  failing.outcome = Behaviour::Outcome::Fail;
  failing.message = "m";
  failing.running_polls = 2;
  Behaviour forever;
  forever.running_polls = std::nullopt;
  Behaviour completing;
  completing.output = {{"r1"}, R"({"a":1})", "h"};
  // Refused: fail or error without a message, an unknown outcome, a negative running_polls, any
  // string for it other than forever, and an output member the reader does not know.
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
