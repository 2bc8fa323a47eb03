// Task-run mode end to end: pelm-broker's Task Center mints leases for pelm-agent
// (--task-runs), its action runner performs what the agent asks for, and the transcript shows
// every update, request and action status the agent sent. A scripted model service on
// loopback plays the model where a task needs a plan of several actions.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "room.hpp"
#include "scripted_model_server.hpp"

namespace pelm::e2e {
namespace {

using namespace std::chrono_literals;
using gateway::testing::Reply;
using gateway::testing::ScriptedServer;

// True when `part` occurs anywhere in `text`; an empty `part` is always found, because `find` of
// an empty string returns 0.
bool has(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// One application with three actions the model can name, and a keyword match for "export the
// holiday album" (the first).
const char* const kExport = "broker:1:photos.album:holiday#export";
// Operations as the model names them: the 1 is the catalogue's application number, and the part
// between it and '#' is a resource id from photos_catalogue, so each constant names one of its
// three actions.
const char* const kShare = "broker:1:ui:share-sheet#share";
const char* const kArchive = "broker:1:file:/tmp/holiday.zip#archive";

// One catalogue action with the contract's confirmation given as JSON. The default "None" lets the
// planner offer it; ACatalogueOfOnlyConfirmationActionsOffersNothing passes "Confirm" and a Phrase
// object instead, and then nothing is offered.
Json action(std::string resource, std::string id, std::string kind, std::string label,
            Json confirmation = "None") {
  return Json{{"resource_id", std::move(resource)},
              {"action_id", std::move(id)},
              {"resource_kind", std::move(kind)},
              {"resource_label", "Holiday"},
              {"action_label", std::move(label)},
              {"contract", {{"confirmation", std::move(confirmation)}}}};
}

// An admitted application numbered 1 with three actions, in the same order as kExport, kShare and
// kArchive. The keyword planner matches the title "export the holiday album" to the first of them.
Json photos_catalogue() {
  return Json{{"cmd", "set_catalogue"},
              {"items",
               {{{"application", "photos"},
                 {"number", 1},
                 {"admitted", true},
                 {"actions",
                  {action("photos.album:holiday", "export", "photos.album", "Export album"),
                   action("ui:share-sheet", "share", "ui.panel", "Share album"),
                   action("file:/tmp/holiday.zip", "archive", "file", "Archive export")}}}}}};
}

// A room whose broker serves `catalogue`; throws when the broker refuses it.
void serve(const Room& room, const Json& catalogue) {
  // `control` gives no value when the broker does not reply, and a reply whose "ok" is false means
  // refusal; both throw.
  auto reply = room.control(catalogue);
  if (!reply || !(*reply)["ok"].get<bool>()) throw std::runtime_error("set_catalogue refused");
}

// Fills in the command name and makes "Claude" the default participant, the name the agent joins
// under. The reply is returned so callers can read the broker's "run_id". The broker mints
// malformed leases too; their refusal comes later, from the agent.
Json mint(const Room& room, Json command) {
  command["cmd"] = "mint_lease";
  if (!command.contains("participant")) command["participant"] = "Claude";
  auto reply = room.control(command);
  if (!reply) throw std::runtime_error("no reply to mint_lease");
  // The whole reply goes into the exception so a failing test shows what the broker said.
  if (!(*reply)["ok"].get<bool>()) throw std::runtime_error(json::dump(*reply));
  return *reply;
}

// Like `serve`, but the exception carries the command sent rather than the reply, which tells
// set_action and cancel_task calls apart.
void control_ok(const Room& room, const Json& command) {
  auto reply = room.control(command);
  if (!reply || !(*reply)["ok"].get<bool>()) throw std::runtime_error(json::dump(command));
}

// The agent's transcript lines of `kind` about the task with lease text `lease`.
std::vector<Json> task_lines(const Room& room, const std::string& lease, const std::string& kind) {
  // Reads the transcript afresh on each call. `value` with defaults makes a line that lacks "kind"
  // or "lease" simply not match.
  std::vector<Json> out;
  for (const auto& line : room.transcript()) {
    if (line.value("kind", "") == kind && line.value("lease", "") == lease) out.push_back(line);
  }
  return out;
}

// The task's updates as "state" or "state: text", in order.
std::vector<std::string> updates(const Room& room, const std::string& lease) {
  // For example, a running update with text "Running 1/2 · Export album" becomes "running: Running
  // 1/2 · Export album", and an update with no string text is just "accepted".
  std::vector<std::string> out;
  for (const auto& line : task_lines(room, lease, "task_update")) {
    std::string u = line["state"].get<std::string>();
    if (line["text"].is_string()) u += ": " + line["text"].get<std::string>();
    out.push_back(std::move(u));
  }
  return out;
}

// Waits until the task has an update in `state` (completed, failed or cancelled end it).
bool wait_for_update(const Room& room, const std::string& lease, const std::string& state,
                     std::chrono::milliseconds timeout = 20s) {
  // Polls the transcript through Room until a matching line appears or `timeout` passes; the
  // result says which.
  return room.wait_for_transcript(
      [&](const Json& line) {
        return line.value("kind", "") == "task_update" && line.value("lease", "") == lease &&
               line.value("state", "") == state;
      },
      timeout);
}

// The action-status records the agent published, in order.
std::vector<Json> action_statuses(const Room& room) {
  // Only presence lines from "Claude" whose state object carries "action_status" count, in the
  // order they appear in the transcript.
  std::vector<Json> out;
  for (const auto& line : room.transcript()) {
    if (line.value("kind", "") != "presence" || line.value("participant", Json()) != "Claude") {
      continue;
    }
    if (line["state"].is_object() && line["state"].contains("action_status")) {
      out.push_back(line["state"]["action_status"]);
    }
  }
  return out;
}

// A loopback model service and a provider configuration that names it, for the agent's
// environment (PELM_PROVIDER_CONFIG). The service answers the first request with a listing
// of every operation and each later one with `plan`.
class ScriptedModel {
 public:
  // The server gets two replies in order: the first is the list_operations tool call, the second
  // is the plan.
  explicit ScriptedModel(const std::vector<std::string>& operations)
      : server_({Reply(200, listing_reply()), Reply(200, plan_reply(operations))}) {
    // The pid keeps parallel test processes apart, and the counter keeps several instances in one
    // process apart, so each configuration gets its own file.
    static int counter = 0;
    path_ = std::filesystem::temp_directory_path() /
            ("pelm-e2e-providers-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) +
             ".json");
    // One profile whose endpoint is the loopback server. Tool discovery being on is why the first
    // answer lists operations before the plan comes.
    Json config = {{"version", 1},
                   {"profiles",
                    {{{"id", "scripted"},
                      {"label", "Scripted model"},
                      {"api", "messages"},
                      {"endpoint", server_.url("/v1/messages")},
                      {"models", {{{"id", "scripted-1"}, {"ready", true}}}},
                      {"selected_model", "scripted-1"},
                      {"tool_discovery", true}}}}};
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before any agent reads it.
    std::ofstream(path_) << json::dump(config);
  }
  // The error_code overload keeps a missing file from throwing in the destructor.
  ~ScriptedModel() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  // Meant for Room::Options, so the agent process started in that room finds this configuration.
  std::map<std::string, std::string> env() const {
    return {{"PELM_PROVIDER_CONFIG", path_.string()}};
  }
  // Counts what the server received; the tests use it to show that the model was asked, or was
  // never asked.
  std::size_t requests() const { return server_.received().size(); }

 private:
  static std::string listing_reply() {
    return json::dump(Json{{"stop_reason", "tool_use"},
                           {"content",
                            {{{"type", "tool_use"},
                              {"id", "t1"},
                              {"name", "list_operations"},
                              {"input", Json::object()}}}}});
  }
  // One step per operation, each with empty arguments, kept in the given order: {kExport,
  // kArchive} becomes the two steps that the agent reports as "Running 1/2" and "Running 2/2".
  static std::string plan_reply(const std::vector<std::string>& operations) {
    Json steps = Json::array();
    for (const auto& op : operations) {
      steps.push_back({{"operation", op}, {"arguments", Json::object()}});
    }
    return json::dump(Json{{"stop_reason", "tool_use"},
                           {"content",
                            {{{"type", "tool_use"},
                              {"id", "t2"},
                              {"name", "plan"},
                              {"input", {{"steps", steps}, {"why", "scripted"}}}}}}});
  }

  ScriptedServer server_;
  std::filesystem::path path_;
};

// Each malformed lease is accepted by the broker but refused by the agent with its own text. A
// well-formed lease minted after all of them still completes, so the agent keeps taking work.
TEST(TaskMode, MalformedLeasesAreRefusedWithTheirTextAndTheNextLeaseIsTaken) {
  // The failure texts, one for each check the cases fall under.
  const std::string envelope = "The task envelope has an unsupported version or empty run id";
  const std::string limits = "The task envelope has an invalid id, title, or lease";
  const std::string context = "The task has an invalid action context";
  const std::string unbound = "The task action context does not bind this task title and id";
  const std::string title = "export the holiday album";
  // A context that names a task group. Each unbound case below changes one thing away from the
  // task: the group id, the kind ("project" instead of "task") or the purpose.
  auto bound_context = [&](std::string id, std::string label, std::string kind,
                           std::string purpose) {
    return Json{{"action_label", title},
                {"purpose", std::move(purpose)},
                {"group", {{"id", std::move(id)}, {"label", std::move(label)}, {"kind", kind}}}};
  };
  struct Case {
    std::string name;
    Json lease;  // mint_lease members besides the title and the lease text
    std::string lease_text;
    std::string expected;
  };
  // The limits are tested on both sides: an id of 257 bytes and a lease text of 129 bytes fail
  // here, while 256 and 128 bytes pass below.
  const std::vector<Case> cases = {
      {"version 2", {{"version", 2}}, "L-version", envelope},
      {"run id 0", {{"run_id", 0}}, "L-run-id", envelope},
      {"id of spaces", {{"id", "   "}}, "L-blank-id", limits},
      {"id of 257 bytes", {{"id", std::string(257, 'i')}}, "L-long-id", limits},
      {"empty lease text", Json::object(), "", limits},
      {"lease text of 129 bytes", Json::object(), std::string(129, 'l'), limits},
      {"title of spaces", {{"title", "  "}}, "L-blank-title", limits},
      {"context that is not JSON", {{"action_context", "{not json"}}, "L-json", context},
      {"context with a group that is not an object",
       {{"action_context", {{"group", "task"}}}},
       "L-group-type",
       context},
      {"group naming another task",
       {{"id", "T-1"}, {"action_context", bound_context("T-2", title, "task", title)}},
       "L-other-task",
       unbound},
      {"group of another kind",
       {{"id", "T-1"}, {"action_context", bound_context("T-1", title, "project", title)}},
       "L-kind",
       unbound},
      {"purpose that differs from the title",
       {{"id", "T-1"}, {"action_context", bound_context("T-1", title, "task", "something else")}},
       "L-purpose",
       unbound},
      {"no group at all", {{"action_context", {{"purpose", title}}}}, "L-no-group", unbound},
  };

  Room room;
  serve(room, photos_catalogue());
  auto agent = room.start_agent({"--task-runs", "--no-model"});
  ASSERT_TRUE(room.wait_for_join("Claude", 10s)) << agent->err();

  // Kept in case order, so run_ids[i] belongs to cases[i] when the agent's log is checked.
  std::vector<std::uint64_t> run_ids;
  for (const auto& c : cases) {
    Json command = c.lease;
    // Cases that test the title supply their own; every other case gets the valid one.
    if (!command.contains("title")) command["title"] = title;
    command["lease"] = c.lease_text;
    run_ids.push_back(mint(room, command)["run_id"].get<std::uint64_t>());
  }
  // A lease at the limits (an id of 256 bytes, a lease text of 128 bytes) passes.
  const std::string good_lease(128, 'g');
  // The checks after this one read the transcript without waiting, so they rely on the earlier
  // leases having been answered by the time this one completes.
  mint(room, {{"title", title}, {"id", std::string(256, 'd')}, {"lease", good_lease}});
  ASSERT_TRUE(wait_for_update(room, good_lease, "completed")) << agent->err();
  EXPECT_EQ(updates(room, good_lease),
            (std::vector<std::string>{"accepted",
                                      "running: Reviewing the permission-filtered action catalogue",
                                      "running: Running 1/1 · Export album",
                                      "completed: Completed 1 broker-approved action(s)"}));

  // For each malformed lease: exactly one update, the failure; no action request; and no
  // cancellation query.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(updates(room, c.lease_text), std::vector<std::string>{"failed: " + c.expected});
    EXPECT_TRUE(task_lines(room, c.lease_text, "task_action_request").empty());
    EXPECT_TRUE(task_lines(room, c.lease_text, "task_cancellation_query").empty());
    EXPECT_TRUE(
        has(agent->err(), "refused malformed task run run_id=" + std::to_string(run_ids[i])))
        << agent->err();
  }
  // With 0 ms, `wait` gives no exit status while the process still runs, so an empty result means
  // the agent is alive.
  EXPECT_FALSE(agent->wait(0ms).has_value()) << "the agent must keep waiting for work";
}

// The model plans three actions. The share action stays running forever, and the broker cancels
// the task once it has seen two action requests, so the cancellation arrives while the share runs.
TEST(TaskMode, ACancelDuringTheSecondOfThreeActionsStopsItAndTheThirdIsNeverRequested) {
  ScriptedModel model({kExport, kShare, kArchive});
  Room room(Room::Options{{}, model.env()});
  serve(room, photos_catalogue());
  // Without polls that never end, the share could finish before the cancellation and the task
  // would reach the archive.
  control_ok(
      room,
      {{"cmd", "set_action"}, {"operation", "ui:share-sheet#share"}, {"running_polls", "forever"}});
  auto agent = room.start_agent({"--task-runs"});
  ASSERT_TRUE(room.wait_for_join("Claude", 10s)) << agent->err();
  // `model_allowed` lets the scripted model plan; without it only keywords plan (see
  // ALeaseThatDoesNotAllowTheModel…).
  mint(room, {{"title", "export, share and archive the holiday album"},
              {"lease", "L-3"},
              {"model_allowed", true},
              {"cancel_after_action_requests", 2}});
  ASSERT_TRUE(wait_for_update(room, "L-3", "cancelled")) << agent->err();

  EXPECT_EQ(updates(room, "L-3"),
            (std::vector<std::string>{
                "accepted", "running: Reviewing the permission-filtered action catalogue",
                "running: Running 1/3 · Export album", "running: Running 2/3 · Share album",
                "cancelled: Cancelled while an action was running"}));
  const auto requests = task_lines(room, "L-3", "task_action_request");
  // Exactly two requests: export and share. The archive is never requested.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["resource_id"], "photos.album:holiday");
  EXPECT_EQ(requests[1]["resource_id"], "ui:share-sheet");
  EXPECT_EQ(requests[1]["broker_number"], 1);

  // The running action was cancelled at the broker and shown cancelled, on its element.
  const auto transcript = room.transcript();
  EXPECT_EQ(count_lines(transcript, line_of("Claude", "action_cancel_request")), 1u);
  const auto statuses = action_statuses(room);
  ASSERT_FALSE(statuses.empty());
  const Json& last = statuses.back();
  EXPECT_EQ(last["state"], 5);
  EXPECT_EQ(last["text"], "Cancelled from Task Center");
  // The target shown for the share is its resource id without the "ui:" part, while a file action
  // keeps its whole id as target.
  EXPECT_EQ(last["target"], "share-sheet");
  EXPECT_EQ(last["action_context"]["group"]["kind"], "task");
  EXPECT_EQ(last["action_context"]["purpose"], "export, share and archive the holiday album");
  EXPECT_FALSE(agent->wait(0ms).has_value());
}

TEST(TaskMode, TwoCompletedActionsEndWithTheCompletedUpdateAndTheirStatuses) {
  ScriptedModel model({kExport, kArchive});
  Room room(Room::Options{{}, model.env()});
  serve(room, photos_catalogue());
  // The archive answers running for two status queries and then completes with this output, giving
  // the three running states in the sequence below.
  control_ok(room, {{"cmd", "set_action"},
                    {"operation", "file:/tmp/holiday.zip#archive"},
                    {"running_polls", 2},
                    {"output", {{"value", {{"bytes", 1024}}}}}});
  auto agent = room.start_agent({"--task-runs"});
  ASSERT_TRUE(room.wait_for_join("Claude", 10s)) << agent->err();
  mint(room, {{"title", "export and archive the holiday album"},
              {"lease", "L-2"},
              {"model_allowed", true}});
  ASSERT_TRUE(wait_for_update(room, "L-2", "completed")) << agent->err();

  EXPECT_EQ(updates(room, "L-2"),
            (std::vector<std::string>{
                "accepted", "running: Reviewing the permission-filtered action catalogue",
                "running: Running 1/2 · Export album", "running: Running 2/2 · Archive export",
                "completed: Completed 2 broker-approved action(s)"}));
  // At least the listing request and the plan request reached the model.
  EXPECT_GE(model.requests(), 2u);
  EXPECT_FALSE(has(agent->err(), "model unavailable")) << agent->err();

  // Each state learned is published: the export completed at once (no target for an album);
  // the archive was answered running, ran through its two status queries and completed on the
  // third (its target is the file).
  std::vector<std::pair<int, Json>> seen;
  for (const auto& s : action_statuses(room)) seen.emplace_back(s["state"].get<int>(), s["target"]);
  const Json file = "file:/tmp/holiday.zip";
  EXPECT_EQ(seen, (std::vector<std::pair<int, Json>>{
                      {6, nullptr}, {3, file}, {3, file}, {3, file}, {6, file}}));
}

// The broker never answers the cancellation query. The agent then exits with status 1 and an
// error, and no action is requested, because the query comes before any action.
TEST(TaskMode, ABrokerThatNeverAnswersTheCancellationQueryEndsTheProcessAfterFiveSeconds) {
  Room room;
  serve(room, photos_catalogue());
  auto agent = room.start_agent({"--task-runs", "--no-model"});
  ASSERT_TRUE(room.wait_for_join("Claude", 10s)) << agent->err();
  mint(room,
       {{"title", "export the holiday album"}, {"lease", "L-silent"}, {"cancellation", "silent"}});
  ASSERT_TRUE(room.wait_for_transcript(line_of("Claude", "task_cancellation_query"), 10s))
      << agent->err();
  // Timed from when the query line is seen, which is after it was sent; hence the 4.5 s lower
  // bound.
  const auto asked = std::chrono::steady_clock::now();
  const auto status = agent->wait(20s);
  const auto waited = std::chrono::steady_clock::now() - asked;
  ASSERT_EQ(status, 1) << agent->err();
  EXPECT_TRUE(has(agent->err(), "Error: the broker did not answer task cancellation status"))
      << agent->err();
  // About 5 s after the query (the transcript line is seen a little after it was sent).
  EXPECT_GE(waited, 4500ms);
  // Room for process exit and scheduling on a slow machine.
  EXPECT_LE(waited, 9s);
  EXPECT_TRUE(task_lines(room, "L-silent", "task_action_request").empty());
}

// A model is configured and the agent says at startup that a model chooses, yet a lease without
// `model_allowed` is planned by keywords alone. No catalogue action matches a flight, so the task
// fails and the model gets no request.
TEST(TaskMode, ALeaseThatDoesNotAllowTheModelIsPlannedByKeywordsAloneWithNoModelAsked) {
  ScriptedModel model({kExport});
  Room room(Room::Options{{}, model.env()});
  serve(room, photos_catalogue());
  auto agent = room.start_agent({"--task-runs"});
  ASSERT_TRUE(room.wait_for_join("Claude", 10s)) << agent->err();
  ASSERT_TRUE(agent->wait_for_err("action choice: a model chooses", 5s)) << agent->err();
  mint(room, {{"title", "book a flight to Lisbon"}, {"lease", "L-rules"}});
  ASSERT_TRUE(wait_for_update(room, "L-rules", "failed")) << agent->err();
  EXPECT_EQ(updates(room, "L-rules").back(),
            "failed: Rules-only planner could not choose an action: Nothing");
  EXPECT_EQ(model.requests(), 0u);
  EXPECT_FALSE(has(agent->err(), "model unavailable")) << agent->err();
  EXPECT_TRUE(task_lines(room, "L-rules", "task_action_request").empty());
}

// With --no-model, a lease that allows the model logs the reason the model is unavailable, and
// keyword planning still picks the export for this title.
TEST(TaskMode, ALeaseThatAllowsTheSwitchedOffModelSaysSoAndTheKeywordsPlan) {
  Room room;
  serve(room, photos_catalogue());
  auto agent = room.start_agent({"--task-runs", "--no-model"});
  ASSERT_TRUE(room.wait_for_join("Claude", 10s)) << agent->err();
  mint(room, {{"title", "export the holiday album"}, {"lease", "L-off"}, {"model_allowed", true}});
  ASSERT_TRUE(wait_for_update(room, "L-off", "completed")) << agent->err();
  EXPECT_TRUE(has(agent->err(),
                  "model unavailable; using rules-only task planning reason=\"switched off\""))
      << agent->err();
  const auto requests = task_lines(room, "L-off", "task_action_request");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["action_id"], "export");
}

// Both actions need confirmation (plain, or a phrase to type), so even a title that names the
// export leaves the planner nothing to choose.
TEST(TaskMode, ACatalogueOfOnlyConfirmationActionsOffersNothing) {
  Room room;
  serve(
      room,
      Json{{"cmd", "set_catalogue"},
           {"items",
            {{{"application", "photos"},
              {"number", 4},
              {"actions",
               {action("photos.album:holiday", "export", "photos.album", "Export album", "Confirm"),
                action("photos.album:holiday", "delete", "photos.album", "Delete album",
                       {{"Phrase", {{"phrase", "delete the holiday album"}}}})}}}}}});
  auto agent = room.start_agent({"--task-runs", "--no-model"});
  ASSERT_TRUE(room.wait_for_join("Claude", 10s)) << agent->err();
  mint(room, {{"title", "export the holiday album"}, {"lease", "L-confirm"}});
  ASSERT_TRUE(wait_for_update(room, "L-confirm", "failed")) << agent->err();
  EXPECT_EQ(updates(room, "L-confirm").back(),
            "failed: Rules-only planner could not choose an action: Nothing");
  EXPECT_TRUE(task_lines(room, "L-confirm", "task_action_request").empty());
}

// The export never ends, so the task is still running when an editor and a chat peer join. The
// agent takes both documents during that wait, and the task stays on its running update until
// cancel_task ends it.
TEST(TaskMode, DocumentsArrivingWhileAnActionRunsAreTakenAndTheTaskCarriesOn) {
  Room room;
  serve(room, photos_catalogue());
  control_ok(room, {{"cmd", "set_action"},
                    {"operation", "photos.album:holiday#export"},
                    {"running_polls", "forever"}});
  auto agent = room.start_agent({"--task-runs", "--no-model"});
  ASSERT_TRUE(room.wait_for_join("Claude", 10s)) << agent->err();
  mint(room, {{"title", "export the holiday album"}, {"lease", "L-docs"}});
  ASSERT_TRUE(room.wait_for_transcript(
      [](const Json& l) {
        return l.value("kind", "") == "task_update" &&
               l.value("text", Json()) == "Running 1/1 · Export album";
      },
      10s))
      << agent->err();

  // A person opens the agent's document and a chat while the action runs: each sends its
  // state when it joins, and the agent takes both while it waits for the broker.
  const auto doc = room.write_file("doc.md", "# Notes\n\nFirst.\n");
  // A minimal seeded chat state: one user, one workspace and one empty channel, enough for the
  // chat peer to join with a document.
  const auto chat = room.write_file("chat.json", R"({
    "seeded": true,
    "users": {"ann": {"name": "Ann", "initials": "A", "color_idx": 2, "agent": false}},
    "workspaces": {"home": {"name": "Home", "glyph": "H", "color_idx": 1, "order": 0}},
    "channels": {"general": {"workspace": "home", "category": "", "name": "general",
                             "topic": "", "kind": "text", "order": 0, "archived": false}},
    "messages": {"general": []}})");
  auto writer = room.start_peer({"--name", "alice", "--markdown", doc, "--timeout-ms", "20000"});
  auto chatter = room.start_peer(
      {"--name", "bob", "--app", "so.pelm.chat", "--seed", chat, "--timeout-ms", "20000"});
  EXPECT_TRUE(agent->wait_for_err("received the document", 10s)) << agent->err();
  EXPECT_TRUE(agent->wait_for_err("a second application's document joined the room", 10s))
      << agent->err();
  // The document arrivals add no task update; the last one is still the running export.
  EXPECT_TRUE(updates(room, "L-docs").back() == "running: Running 1/1 · Export album");

  // A cancellation from the control side. The broker answers the agent's cancellation query with
  // it, and the task ends cancelled while its action runs.
  control_ok(room, {{"cmd", "cancel_task"}, {"lease", "L-docs"}});
  ASSERT_TRUE(wait_for_update(room, "L-docs", "cancelled")) << agent->err();
  EXPECT_EQ(updates(room, "L-docs").back(), "cancelled: Cancelled while an action was running");
}

}  // namespace
}  // namespace pelm::e2e
