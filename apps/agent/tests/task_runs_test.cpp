// Task-run mode without processes: the lease checks, planning a task's title, the targets of
// action-status records, and whole tasks over a fake broker and a manual clock, including
// brokers that answer with the wrong number, the wrong kind of answer or an unknown state.
#include "pelm/agent/session/task_runs.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "fake_broker.hpp"
#include "pelm/agent/session/planner.hpp"
#include "pelm/base/log.hpp"

namespace pelm::agent {
namespace {

using namespace std::chrono_literals;
using collab::testing::FakeBroker;

// The same text serves as the lease title, the context's purpose and its group label. The binding
// check requires all three to match.
const std::string kTitle = "export the holiday album";

// A lease that check_lease accepts. Each case below changes one part of it: version 1 and a
// nonzero run id pass the envelope check. The context binds group id T-1, the title and kind
// "task". The action_label it also carries is not required, since contexts built without one are
// accepted.
collab::TaskLease good_lease() {
  collab::TaskLease lease;
  lease.id = "T-1";
  lease.title = kTitle;
  lease.lease = "L-1";
  lease.run_id = 7;
  lease.version = 1;
  lease.action_context_json =
      R"({"action_label":"Export","purpose":"export the holiday album",)"
      R"("group":{"id":"T-1","label":"export the holiday album","kind":"task"}})";
  return lease;
}

// The checks run in a fixed order: envelope, then id/title/lease limits, then context parsing,
// then binding to the task. Each malformed lease must be refused with the exact text of the first
// check it fails.
TEST(CheckLease, RefusesEachMalformedFieldWithTheTextOfTheFirstFailingCheck) {
  const std::string envelope = "The task envelope has an unsupported version or empty run id";
  const std::string limits = "The task envelope has an invalid id, title, or lease";
  const std::string context = "The task has an invalid action context";
  const std::string unbound = "The task action context does not bind this task title and id";
  // Replaces only the context JSON, so only the context checks can fail.
  auto with_context = [](std::string json) {
    auto l = good_lease();
    l.action_context_json = std::move(json);
    return l;
  };
  // Builds a context of purpose and group alone, with no action_label, to vary each bound field
  // separately.
  auto bound = [](std::string id, std::string label, std::string kind, std::string purpose) {
    return Json{{"purpose", purpose}, {"group", {{"id", id}, {"label", label}, {"kind", kind}}}}
        .dump();
  };
  struct Case {
    std::string name;
    collab::TaskLease lease;
    std::optional<std::string> refusal;  // none: accepted
  };
  // Applies one mutation to a fresh good lease, so no case leaks into the next.
  auto changed = [](auto change) {
    auto l = good_lease();
    change(l);
    return l;
  };
  // The limits are 256 bytes for the id, 4096 for the title and 128 for the lease text. An id made
  // only of whitespace counts as empty. A context that is not UTF-8 is a context error, not a
  // limits error. A group without its kind fails parsing, while a missing group or purpose fails
  // binding.
  const std::vector<Case> cases = {
      {"well formed", good_lease(), std::nullopt},
      {"version 2", changed([](auto& l) { l.version = 2; }), envelope},
      {"version 0", changed([](auto& l) { l.version = 0; }), envelope},
      {"run id 0", changed([](auto& l) { l.run_id = 0; }), envelope},
      // The envelope is checked first, whatever else is wrong.
      {"run id 0 and an empty lease", changed([](auto& l) {
         // Two faults at once, from different checks: the envelope text must win.
         l.run_id = 0;
         l.lease.clear();
       }),
       envelope},
      {"id of spaces", changed([](auto& l) { l.id = " \t "; }), limits},
      {"id of 257 bytes", changed([](auto& l) { l.id = std::string(257, 'i'); }), limits},
      {"title empty", changed([](auto& l) { l.title.clear(); }), limits},
      {"title of 4097 bytes", changed([](auto& l) { l.title = std::string(4097, 't'); }), limits},
      {"empty lease text", changed([](auto& l) { l.lease.clear(); }), limits},
      {"lease text of 129 bytes", changed([](auto& l) { l.lease = std::string(129, 'l'); }),
       limits},
      {"id not UTF-8", changed([](auto& l) { l.id = "T-\xff"; }), limits},
      {"title not UTF-8", changed([](auto& l) { l.title = "export \xc3("; }), limits},
      {"lease text not UTF-8", changed([](auto& l) { l.lease = "L-\xed\xa0\x80"; }), limits},
      {"context not UTF-8",
       with_context(R"({"action_label":"Export","purpose":"export the holiday album",)"
                    R"("group":{"id":"T-1","label":"export the holiday album","kind":"task"},)"
                    "\"x\":\"\xfe\"}"),
       context},
      {"context with a stray byte outside its strings", with_context("{\x80}"), context},
      {"context not JSON", with_context("{\"group\":"), context},
      {"context not an object", with_context("[1,2]"), context},
      {"group missing its kind", with_context(R"({"group":{"id":"T-1","label":"x"}})"), context},
      {"no group", with_context(R"({"purpose":"export the holiday album"})"), unbound},
      {"group naming another task", with_context(bound("T-2", kTitle, "task", kTitle)), unbound},
      {"group labelled otherwise", with_context(bound("T-1", "export", "task", kTitle)), unbound},
      {"group of another kind", with_context(bound("T-1", kTitle, "agent-run", kTitle)), unbound},
      {"purpose differs", with_context(bound("T-1", kTitle, "task", "export")), unbound},
      {"no purpose",
       with_context(R"({"group":{"id":"T-1","label":"export the holiday album","kind":"task"}})"),
       unbound},
  };
  for (const auto& c : cases) {
    // Names the failing case in the gtest output, since all cases share one test.
    SCOPED_TRACE(c.name);
    auto checked = check_lease(c.lease);
    if (c.refusal) {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error(), *c.refusal);
    } else {
      ASSERT_TRUE(checked.has_value()) << checked.error();
      // An accepted lease comes back with its parsed group.
      EXPECT_EQ(checked->group->id, "T-1");
    }
  }
}

TEST(CheckLease, LimitsCountBytesAsReceivedAndTrimOnlyForEmptiness) {
  struct Case {
    std::string id;
    std::string title;
    std::string lease;
    bool accepted;
  };
  // The boundaries are met exactly: an id of 256 bytes, a lease of 128 bytes and a title of 4096
  // bytes are all accepted.
  const std::vector<Case> cases = {
      {std::string(256, 'i'), kTitle, std::string(128, 'l'), true},
      {std::string(1, 'i'), std::string(4096, 't'), "l", true},
      // 128 characters of two bytes each are 256 bytes.
      {"T", kTitle,
       [] {
         std::string s;
         // 64 copies of a two-byte character make exactly 128 bytes, the lease limit, so this is
         // accepted.
         for (int i = 0; i < 64; ++i) s += "é";
         return s;
       }(),
       true},
      {"T", kTitle,
       [] {
         std::string s;
         // 65 copies make 130 bytes. This is refused although the lease has only 65 characters.
         for (int i = 0; i < 65; ++i) s += "é";
         return s;
       }(),
       false},
      // Padding counts towards the limit and is compared as it is.
      {" T ", kTitle, "L", true},
      {"\u3000", kTitle, "L", false},
  };
  for (const auto& c : cases) {
    auto lease = good_lease();
    lease.id = c.id;
    lease.title = c.title;
    lease.lease = c.lease;
    // The context is built from the case's own id and title so that binding always holds and only
    // the limits decide.
    lease.action_context_json =
        Json{{"purpose", c.title}, {"group", {{"id", c.id}, {"label", c.title}, {"kind", "task"}}}}
            .dump();
    // On failure, prints the byte sizes of the id and lease.
    EXPECT_EQ(check_lease(lease).has_value(), c.accepted) << c.id.size() << " " << c.lease.size();
  }
}

// action_target decides by kind as well as by prefix. For kind ui.panel and a "ui:" id it yields
// the rest of the id, even an empty rest. Kinds entry and file yield the whole id. Any other kind
// yields none, even when the id looks like an entry. The "ui:" prefix is matched case-sensitively.
TEST(ActionTarget, NamesUiElementsEntriesAndFilesOnly) {
  struct Case {
    std::string resource_id;
    std::string kind;
    std::optional<std::string> target;
  };
  const std::vector<Case> cases = {
      {"ui:share-sheet", "ui.panel", "share-sheet"},
      {"ui:", "ui.panel", ""},
      {"files.entry:a", "entry", "files.entry:a"},
      {"file:/tmp/a.zip", "file", "file:/tmp/a.zip"},
      {"photos.album:holiday", "photos.album", std::nullopt},
      {"files.entry:a", "files.entry", std::nullopt},
      {"UI:upper", "ui.panel", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(action_target(c.resource_id, c.kind), c.target) << c.resource_id;
  }
}

// Every published action sits on the same album resource. The confirmation defaults to an empty
// contract, which the offers treat as asking for none.
collab::PublishedAction published(std::string resource, std::string action, std::string label,
                                  decltype(collab::Contract::confirmation) confirmation = {}) {
  collab::PublishedAction a;
  a.resource_id = std::move(resource);
  a.action_id = std::move(action);
  a.resource_kind = "photos.album";
  a.resource_label = "Holiday";
  a.action_label = std::move(label);
  a.contract.confirmation = std::move(confirmation);
  return a;
}

// Two catalogue items: photos (number 3, true) with export, delete (Confirm), purge (a phrase) and
// share; chat (number 4, false) with one export. The chat item's action never shows up among the
// offers.
std::vector<collab::CatalogueItem> photos_items() {
  return {collab::CatalogueItem{"photos",
                                3,
                                true,
                                {published("photos.album:holiday", "export", "Export album"),
                                 published("photos.album:holiday", "delete", "Delete album",
                                           collab::Contract::Confirm{}),
                                 published("photos.album:holiday", "purge", "Purge album",
                                           collab::Contract::Phrase{"purge it"}),
                                 published("photos.album:holiday", "share", "Share album")}},
          collab::CatalogueItem{
              "chat", 4, false, {published("chat.room:main", "export", "Export chat")}}};
}

TEST(TaskOffers, KeepAdmittedBrokerEntriesThatAskForNoConfirmationInOrder) {
  // Operation ids take the form "broker:<number>:<resource>#<action>". Delete and purge ask for
  // confirmation and are dropped, chat is absent, and the catalogue order is kept.
  const auto offers = task_offers(photos_items());
  std::vector<std::string> ids;
  for (const auto& o : offers) ids.push_back(operation_id(o));
  EXPECT_EQ(ids, (std::vector<std::string>{"broker:3:photos.album:holiday#export",
                                           "broker:3:photos.album:holiday#share"}));
}

TEST(PlanTask, ModelFirstWhenAllowedKeywordsOtherwiseWithTheirFailureTexts) {
  const auto offers = task_offers(photos_items());
  const std::string exp = "broker:3:photos.album:holiday#export";
  const std::string share = "broker:3:photos.album:holiday#share";
  // Builds a model plan whose steps carry empty-object arguments.
  auto plan_of = [](std::vector<std::string> ops) {
    Plan plan;
    for (auto& op : ops) plan.steps.push_back(PlanStep{std::move(op), Json::object()});
    return plan;
  };
  using ModelAnswer = Expected<Plan, ModelError>;
  // A switched-off model carries empty text; the fallback log reports it as "switched off".
  const ModelAnswer switched_off = std::unexpected(ModelError{ModelError::Kind::SwitchedOff, ""});
  const ModelAnswer failed =
      std::unexpected(ModelError{ModelError::Kind::Failed, "the call timed out"});
  struct Case {
    std::string name;
    std::string title;
    bool model_allowed;
    std::optional<ModelAnswer> model;  // none: no model planner at all
    std::vector<std::string> actions = {};  // the planned steps' action ids, or
    std::string failure = {};               // the message that fails the task
    std::string fallback_reason = {};       // the logged reason, when the keywords stand in
  };
  // With the kTitle text, the keywords match only "Export album". "album" alone matches both
  // labels and is ambiguous. A failed model changes the failure prefix to "Model fallback". A plan
  // naming a step that is not offered is refused whole, even when its other steps are valid.
  const std::vector<Case> cases = {
      {"the model's plan", "export and share", true, plan_of({exp, share}), {"export", "share"}},
      {"keywords when the model may not be asked", kTitle, false, plan_of({share}), {"export"}},
      {"keywords cannot match",
       "book a flight",
       false,
       plan_of({exp}),
       {},
       "Rules-only planner could not choose an action: Nothing"},
      {"keywords find two",
       "album",
       false,
       std::nullopt,
       {},
       "Rules-only planner could not choose an action: Ambiguous([\"Export album\", \"Share "
       "album\"])"},
      {"a switched-off model falls back",
       kTitle,
       true,
       switched_off,
       {"export"},
       "",
       "switched off"},
      {"no model planner falls back", kTitle, true, std::nullopt, {"export"}, "", "no api key"},
      {"a failed model falls back and keywords cannot match",
       "book a flight",
       true,
       failed,
       {},
       "Model fallback could not choose an action: Nothing",
       "the call failed: the call timed out"},
      {"a plan step of none",
       kTitle,
       true,
       plan_of({"none"}),
       {},
       "Model task plans must name broker-published actions"},
      {"a plan naming what is not offered",
       kTitle,
       true,
       plan_of({exp, "broker:3:photos.album:holiday#delete"}),
       {},
       "Model selected an unavailable action: "
       "NotExported(\"broker:3:photos.album:holiday#delete\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Captures info-level log lines so that the fallback line can be checked.
    log::Capture capture("info");
    int asked = 0;
    // Left empty, the planner stands for "no model planner at all".
    TaskModelPlanner model;
    if (c.model) {
      // The model sees the task title and only the two offers left after filtering.
      model = [&](std::string_view title, std::span<const CatalogueEntry> seen) {
        ++asked;
        EXPECT_EQ(title, c.title);
        EXPECT_EQ(seen.size(), 2u);
        return *c.model;
      };
    }
    auto steps = plan_task(c.title, offers, c.model_allowed, model);
    // The model is asked exactly once when it is allowed and present. Otherwise it is never asked:
    // keywords run even when a plan is ready.
    EXPECT_EQ(asked, c.model_allowed && c.model ? 1 : 0);
    if (c.failure.empty()) {
      ASSERT_TRUE(steps.has_value()) << steps.error();
      std::vector<std::string> actions;
      for (const auto& s : *steps) {
        actions.push_back(s.action_id);
        // Every planned step must come from broker 3, the photos item.
        EXPECT_EQ(s.broker_number, 3u);
      }
      EXPECT_EQ(actions, c.actions);
    } else {
      ASSERT_FALSE(steps.has_value());
      EXPECT_EQ(steps.error(), c.failure);
    }
    if (c.fallback_reason.empty()) {
      // The fallback line is logged only when keywords stand in for an allowed model.
      EXPECT_FALSE(capture.contains({"model unavailable"}));
    } else {
      EXPECT_TRUE(capture.contains({"model unavailable; using rules-only task planning",
                                    "reason=\"" + c.fallback_reason + "\""}));
    }
  }
}

// A session in task-run mode over a fake broker, on a manual clock: the test scripts every
// answer the broker gives and reads every message the agent sends.
struct TaskRig {
  // Scripts the broker's answers and reads everything the agent sends.
  FakeBroker broker;
  AppTable apps = standard_app_table();
  // A copy of the registry from the standard app table, kept alive alongside the session.
  actions::ActionRegistry registry = *apps.registry();
  ManualClock clock;
  // Non-owning: the manager is owned by the connection inside the session. It is taken before the
  // move so that deliver and work can reach it.
  collab::CollaborationManager* manager = nullptr;
  std::unique_ptr<DocumentSession> session;
  // Every message read so far. sent_of adds to it and filters all of it, so later calls still see
  // earlier messages.
  std::vector<collab::ClientMessage> sent;

  // Opens a session on the fake broker's transport. The manager carries the settings' route and an
  // agent participant, and is wrapped in a typed-transport connection on the manual clock. Any
  // failure throws, so the test stops at once.
  TaskRig() {
    AgentSettings settings;
    settings.room = *Uuid::parse("3d5c8a7e-1f2b-4c3d-8e9f-a0b1c2d3e4f5");
    // Permissions are derived from the default agent name and app.
    settings.permissions = agent_permissions(settings.name, settings.app);
    auto m = collab::CollaborationManager::for_route_from(
        broker.transport(), settings.app, settings.room, std::nullopt, settings.name, std::nullopt,
        collab::ParticipantKind::Agent);
    if (!m) throw std::runtime_error(m.error().display());
    manager = m->get();
    BrokerConnection connection(std::move(*m), std::string(BrokerConnection::kTypedTransport),
                                clock);
    auto s = DocumentSession::open_on(std::move(settings), clock, apps, registry,
                                      make_planning(AgentSettings{}), std::move(connection));
    if (!s) throw std::runtime_error(s.error().display());
    session = std::move(*s);
  }

  // Sends the events and waits (real time) until the runtime holds them all.
  void deliver(const std::vector<collab::BrokerEvent>& events) {
    // Fails the test if the broker cannot hand the events to the manager.
    ASSERT_TRUE(broker.deliver(*manager, events));
  }

  // Waits for work until every delivered event has been taken; the first error.
  Result<void> work() {
    // Runs until both the manager's incoming backlog and the connection's queue are empty. Each
    // slice goes through wait_for_work, and PELM_TRY returns the first error.
    while (manager->incoming_backlog() > 0 || session->connection().queued() > 0) {
      PELM_TRY(wait_for_work(*session, kLoopSlice));
    }
    return {};
  }

  template <typename T>
  std::vector<T> sent_of() {
    while (auto m = broker.read(200ms)) sent.push_back(std::move(*m));
    std::vector<T> out;
    for (const auto& m : sent) {
      if (const auto* r = std::get_if<collab::RoomMessage>(&m)) {
        if (const auto* t = std::get_if<T>(&r->message)) out.push_back(*t);
      }
    }
    return out;
  }
  // The updates sent, as "state" or "state: text".
  std::vector<std::string> updates() {
    // Indexed by each update's numeric state, so this table's order must follow
    // collab::TaskState's.
    static const char* const names[] = {"accepted", "running", "completed", "failed", "cancelled"};
    std::vector<std::string> out;
    for (const auto& u : sent_of<collab::TaskUpdate>()) {
      std::string s = names[static_cast<int>(u.state)];
      if (u.text) s += ": " + *u.text;
      out.push_back(std::move(s));
    }
    return out;
  }
};

// Answers cancellation query n with "not cancelled".
collab::BrokerEvent not_cancelled(std::uint64_t n) {
  return collab::TaskCancellationAnswer{n, collab::TaskCancellationAnswer::NotCancelled{}};
}
// Answers task action request n with invocation inv-1, the given state and message, and an output.
collab::BrokerEvent task_answer(std::uint64_t n, std::uint8_t state,
                                std::optional<std::string> message = std::nullopt) {
  return collab::TaskActionAnswer{
      n, collab::Invocation{"inv-1", state, std::move(message), collab::ActionOutput{{}, "1", {}}}};
}
// Answers a status query n with a plain broker answer for inv-1, with no message or output.
collab::BrokerEvent status_answer(std::uint64_t n, std::uint8_t state) {
  return collab::BrokerAnswer{n, collab::Invocation{"inv-1", state, std::nullopt, std::nullopt}};
}

// Requests are numbered from 1: the cancellation queries before planning (1) and before the
// action (2), the task action request (3), then per status round a cancellation query and a
// status query (4 and 5, ...).
TEST(TaskRun, ABrokerThatAnswersAmissNeverGetsASuccessReport) {
  using namespace collab::state;
  // The final update of a successful run of one action.
  const std::string done = "completed: Completed 1 broker-approved action(s)";
  struct Case {
    std::string name;
    std::vector<collab::BrokerEvent> answers;
    std::string last_update = {};  // or
    std::string error = {};        // the error that ends task-run mode
  };
  // A wrong request number, a wrong answer kind or an unknown state only fails the task. The mode
  // goes on, and success is never reported. A bad answer to a cancellation query instead ends
  // task-run mode with an error, and the task gets no final update.
  const std::vector<Case> cases = {
      {"well behaved", {not_cancelled(1), not_cancelled(2), task_answer(3, kCompleted)}, done},
      {"well behaved after polling",
       {not_cancelled(1), not_cancelled(2), task_answer(3, kRunning), not_cancelled(4),
        status_answer(5, kCompleted)},
       done},
      {"the action answer carries another number",
       {not_cancelled(1), not_cancelled(2), task_answer(4, kCompleted)},
       "failed: the broker did not answer the task action request"},
      {"the action is answered with the wrong kind of answer",
       {not_cancelled(1), not_cancelled(2), status_answer(3, kCompleted)},
       "failed: the broker did not answer the task action request"},
      {"the action answer has an unknown state",
       {not_cancelled(1), not_cancelled(2), task_answer(3, 42)},
       "failed: the broker returned an invalid nonterminal result"},
      {"the action answer has the unknown state 0",
       {not_cancelled(1), not_cancelled(2), task_answer(3, kUnknown)},
       "failed: the broker returned an invalid nonterminal result"},
      {"a status query is answered with the wrong kind of answer",
       {not_cancelled(1), not_cancelled(2), task_answer(3, kRunning), not_cancelled(4),
        task_answer(5, kCompleted)},
       "failed: the broker did not answer the action request"},
      {"a status answer has an unknown state",
       {not_cancelled(1), not_cancelled(2), task_answer(3, kRunning), not_cancelled(4),
        status_answer(5, 9)},
       "failed: the broker returned an invalid nonterminal result"},
      {"a status query is refused",
       {not_cancelled(1), not_cancelled(2), task_answer(3, kRunning), not_cancelled(4),
        collab::BrokerAnswer{5, collab::AnswerError{"unknown invocation inv-1"}}},
       "failed: unknown invocation inv-1"},
      {"the action is refused",
       {not_cancelled(1), not_cancelled(2),
        collab::TaskActionAnswer{3, collab::AnswerError{"unknown task lease"}}},
       "failed: unknown task lease"},
      {"the action fails",
       {not_cancelled(1), not_cancelled(2), task_answer(3, kFailed, "disk full")},
       "failed: disk full"},
      {"the action is cancelled at the broker",
       {not_cancelled(1), not_cancelled(2), task_answer(3, kCancelled, "stopped")},
       "cancelled: Cancelled while an action was running"},
      {"cancelled before planning",
       {collab::TaskCancellationAnswer{1, collab::TaskCancellationAnswer::Cancelled{}}},
       "cancelled: Cancelled before planning"},
      {"cancelled before the action",
       {not_cancelled(1),
        collab::TaskCancellationAnswer{2, collab::TaskCancellationAnswer::Cancelled{}}},
       "cancelled: Cancelled before the next action"},
      {"the cancellation answer carries another number",
       {not_cancelled(2)},
       "",
       "the broker did not answer task cancellation status"},
      {"the cancellation query is answered with the wrong kind of answer",
       {task_answer(1, kCompleted)},
       "",
       "the broker did not answer task cancellation status"},
      {"the cancellation query is refused",
       {collab::TaskCancellationAnswer{1, collab::AnswerError{"Task Center is unavailable"}}},
       "",
       "Task Center is unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TaskRig rig;
    // Every case begins with the catalogue and the good lease, followed by the scripted answers.
    std::vector<collab::BrokerEvent> events = {collab::CatalogueEvent{photos_items()},
                                               good_lease()};
    events.insert(events.end(), c.answers.begin(), c.answers.end());
    rig.deliver(events);
    auto worked = rig.work();
    if (!c.error.empty()) {
      ASSERT_FALSE(worked.has_value());
      EXPECT_EQ(worked.error().display(), c.error);
      // When the mode ends with an error, only the first two updates were sent and no final one.
      EXPECT_EQ(rig.updates(),
                (std::vector<std::string>{
                    "accepted", "running: Reviewing the permission-filtered action catalogue"}));
      continue;
    }
    ASSERT_TRUE(worked.has_value()) << worked.error().display();
    const auto updates = rig.updates();
    ASSERT_FALSE(updates.empty());
    EXPECT_EQ(updates.back(), c.last_update);
    // The success text must appear exactly once in successful runs and never in the others.
    EXPECT_EQ(std::count(updates.begin(), updates.end(), done), c.last_update == done ? 1 : 0);
    // Every update must carry the lease text and run id of the lease it answers.
    for (const auto& u : rig.sent_of<collab::TaskUpdate>()) {
      EXPECT_EQ(u.lease, "L-1");
      EXPECT_EQ(u.run_id, 7u);
    }
  }
}

TEST(TaskRun, AStuckActionFailsAfterThirtySecondsPolledNoFasterThanEvery50Ms) {
  TaskRig rig;
  std::vector<collab::BrokerEvent> events = {collab::CatalogueEvent{photos_items()}, good_lease(),
                                             not_cancelled(1), not_cancelled(2),
                                             task_answer(3, collab::state::kRunning)};
  // Scripts 700 rounds, numbered 4 to 1403, for an action that stays running. That is more rounds
  // than the deadline allows.
  for (std::uint64_t n = 4; n < 4 + 2 * 700; n += 2) {
    events.push_back(not_cancelled(n));
    events.push_back(status_answer(n + 1, collab::state::kRunning));
  }
  rig.deliver(events);
  const auto start = rig.clock.now();
  ASSERT_TRUE(rig.work().has_value());
  EXPECT_EQ(rig.updates().back(),
            "failed: Task action did not reach a terminal state before its deadline");
  // The manual clock must have moved past the 30 s deadline.
  EXPECT_GE(rig.clock.now() - start, 30s);
  const auto queries = rig.sent_of<collab::ActionStatusQuery>();
  // At one query per 50 ms or more, 30 s allow at most 600 queries. The lower bound of 500 keeps
  // the polling from being much slower than that.
  EXPECT_LE(queries.size(), 600u);
  EXPECT_GE(queries.size(), 500u);
  const auto statuses = rig.sent_of<collab::Presence>();
  ASSERT_FALSE(statuses.empty());
  // The last presence must be an action status with the timeout code and the deadline text.
  const auto& last = std::get<collab::ActionStatus>(statuses.back().state);
  EXPECT_EQ(last.code, "timeout");
  EXPECT_EQ(last.text, "Task action did not reach a terminal state before its deadline");
}

// A lease whose texts are not UTF-8 is a malformed lease like any other: refused with its
// text, and the agent goes on to the next one. One whose lease text itself is not UTF-8 cannot
// be answered (the update carries that text), so it is refused in the log alone.
TEST(TaskRun, ALeaseThatIsNotUtf8IsRefusedAndTheNextOneIsTaken) {
  TaskRig rig;
  log::Capture capture("info");
  auto bad_context = good_lease();
  // Distinct run ids make each refusal identifiable in the log.
  bad_context.run_id = 11;
  // Only the context is malformed, so the refusal update can go to lease L-1.
  bad_context.action_context_json = "{\"purpose\":\"\xff\xfe\"}";
  auto bad_lease_text = good_lease();
  bad_lease_text.run_id = 12;
  // The lease text itself is malformed, so no update can name it; the refusal is logged only.
  bad_lease_text.lease = "L-\xc0";
  auto next = good_lease();
  // A lease text of its own marks the lease that is finally run.
  next.lease = "L-3";
  rig.deliver({collab::CatalogueEvent{photos_items()}, bad_context, bad_lease_text, next,
               not_cancelled(1), not_cancelled(2), task_answer(3, collab::state::kCompleted)});
  auto worked = rig.work();
  ASSERT_TRUE(worked.has_value()) << worked.error().display();
  std::vector<std::pair<std::string, std::string>> ends;  // lease, "state: text"
  for (const auto& u : rig.sent_of<collab::TaskUpdate>()) {
    if (u.state == collab::TaskState::Failed)
      ends.emplace_back(u.lease, "failed: " + u.text.value_or(""));
    if (u.state == collab::TaskState::Completed)
      ends.emplace_back(u.lease, "completed: " + u.text.value_or(""));
  }
  // Exactly two final updates: the context refusal and the completed run. Nothing was sent for the
  // malformed lease text.
  EXPECT_EQ(ends, (std::vector<std::pair<std::string, std::string>>{
                      {"L-1", "failed: The task has an invalid action context"},
                      {"L-3", "completed: Completed 1 broker-approved action(s)"}}));
  EXPECT_TRUE(capture.contains({"refused malformed task run", "run_id=11"}));
  EXPECT_TRUE(capture.contains(
      {"refused malformed task run", "run_id=12",
       "message=\"The task envelope has an invalid id, title, or lease\""}));
}

TEST(TaskRun, ALeaseArrivingDuringATaskWaitsForItAndEventsKeepTheirOrder) {
  TaskRig rig;
  auto second = good_lease();
  second.lease = "L-2";
  second.run_id = 8;
  // The second lease and a catalogue update arrive while the first task waits on the broker.
  auto updated = photos_items();
  // Drops the last photos action, "Share album".
  updated[0].actions.pop_back();  // "Share album" withdrawn
  // The second lease and the new catalogue arrive after answer 1 but before answer 2, so both come
  // in while the first task waits on the broker.
  rig.deliver({collab::CatalogueEvent{photos_items()}, good_lease(), not_cancelled(1), second,
               collab::CatalogueEvent{updated}, not_cancelled(2),
               task_answer(3, collab::state::kCompleted)});
  // The first call takes only the catalogue; the second runs the whole first task, consuming
  // answers 1 to 3.
  ASSERT_TRUE(wait_for_work(*rig.session, kLoopSlice).has_value());  // the catalogue
  ASSERT_TRUE(wait_for_work(*rig.session, kLoopSlice).has_value());  // the first task
  // The second lease went back on the queue; the broker answers its requests as they come.
  ASSERT_EQ(rig.session->connection().queued(), 1u);
  // The catalogue update that came during the task is already in effect. Only the lease was held
  // back.
  EXPECT_EQ(rig.session->broker_catalogue(), updated);
  // The second task's requests continue the count at 4, 5 and 6.
  rig.deliver({not_cancelled(4), not_cancelled(5), task_answer(6, collab::state::kCompleted)});
  auto worked = rig.work();
  ASSERT_TRUE(worked.has_value()) << worked.error().display();
  std::vector<std::string> leases;
  for (const auto& u : rig.sent_of<collab::TaskUpdate>()) {
    if (u.state == collab::TaskState::Completed) leases.push_back(u.lease);
  }
  // Both leases complete, in the order they arrived.
  EXPECT_EQ(leases, (std::vector<std::string>{"L-1", "L-2"}));
}

}  // namespace
}  // namespace pelm::agent
