// Task-run mode's 30 s limit for a brokered action, through pelm-broker's Task Center, with
// the agent's session in this process on a clock the test drives: the broker is a real
// process, the half minute is not waited for.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "pelm/agent/apply/app_table.hpp"
#include "pelm/agent/session/planner.hpp"
#include "pelm/agent/session/task_runs.hpp"
#include "room.hpp"

namespace pelm::e2e {
namespace {

using namespace std::chrono_literals;

// Time that passes only while the session sleeps, by the amount it asks for, while each
// sleep lasts at most a millisecond of real time: the broker's answers (real time) are
// waited for, the session's own deadlines (clock time) pass quickly.
class SteppedClock final : public Clock {
 public:
  Instant now() const override { return now_; }
  std::chrono::system_clock::time_point wall_now() const override {
    return std::chrono::system_clock::now();
  }
  void sleep_for(Duration d) override {
    now_ += d;
    std::this_thread::sleep_for(std::min<Duration>(d, 1ms));
  }

 private:
  Instant now_{std::chrono::hours(1)};
};

TEST(TaskModeDeadline, AnActionThatNeverEndsFailsTheTaskAfterThirtySecondsOfClockTime) {
  Room room;
  auto reply = room.control(Json{{"cmd", "set_catalogue"},
                                 {"items",
                                  {{{"application", "photos"},
                                    {"number", 1},
                                    {"actions",
                                     {{{"resource_id", "photos.album:holiday"},
                                       {"action_id", "export"},
                                       {"resource_kind", "photos.album"},
                                       {"action_label", "Export album"}}}}}}}});
  ASSERT_TRUE(reply && (*reply)["ok"].get<bool>());
  reply =
      room.control(Json{{"cmd", "set_action"}, {"operation", "*"}, {"running_polls", "forever"}});
  ASSERT_TRUE(reply && (*reply)["ok"].get<bool>());

  agent::AgentSettings settings;
  settings.room = *Uuid::parse(room.workspace());
  settings.endpoint = room.socket();
  settings.use_model = false;
  settings.task_runs = true;
  settings.permissions = agent::agent_permissions(settings.name, settings.app);
  const agent::AppTable apps = agent::standard_app_table();
  auto registry = apps.registry();
  ASSERT_TRUE(registry.has_value());
  SteppedClock clock;
  auto session = agent::DocumentSession::open(settings, clock, apps, *registry,
                                              agent::make_planning(settings));
  ASSERT_TRUE(session.has_value()) << session.error().display();
  ASSERT_TRUE(room.wait_for_join("Claude", 10s));

  reply = room.control(Json{{"cmd", "mint_lease"},
                            {"participant", "Claude"},
                            {"title", "export the holiday album"},
                            {"lease", "L-stuck"}});
  ASSERT_TRUE(reply && (*reply)["ok"].get<bool>());

  // The task runs inside the wait that takes its lease.
  const auto real_start = std::chrono::steady_clock::now();
  Clock::Instant requested{};
  const auto failed = [](const Json& l) {
    return l.value("kind", "") == "task_update" && l.value("state", "") == "failed";
  };
  for (int i = 0; i < 600 && !room.wait_for_transcript(failed, 0ms); ++i) {
    requested = clock.now();
    ASSERT_TRUE(agent::wait_for_work(**session, agent::kLoopSlice).has_value());
  }
  ASSERT_TRUE(room.wait_for_transcript(failed, 5s));
  const auto real = std::chrono::steady_clock::now() - real_start;

  std::vector<std::string> texts;
  std::size_t queries = 0;
  Json last_status;
  for (const auto& l : room.transcript()) {
    if (l.value("participant", Json()) != "Claude") continue;
    if (l["kind"] == "task_update" && l["text"].is_string()) texts.push_back(l["text"]);
    if (l["kind"] == "action_status_query") ++queries;
    if (l["kind"] == "presence" && l["state"].is_object() && l["state"].contains("action_status"))
      last_status = l["state"]["action_status"];
  }
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back(), "Task action did not reach a terminal state before its deadline");
  EXPECT_EQ(last_status["code"], "timeout");
  EXPECT_EQ(last_status["text"], "Task action did not reach a terminal state before its deadline");
  // Thirty seconds of clock time passed in the wait, with a status query at most every 50 ms.
  EXPECT_GE(clock.now() - requested, 30s);
  EXPECT_LT(clock.now() - requested, 32s);
  EXPECT_GE(queries, 100u);
  EXPECT_LE(queries, 600u);
  EXPECT_LT(real, 25s) << "the deadline must not be waited for in real time";
}

}  // namespace
}  // namespace pelm::e2e
