// The broker's logic without sockets: control commands, scripts and protocol checks.
#include "pelm/broker/broker.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pelm/base/log.hpp"
#include "pelm/broker/server.hpp"

namespace pelm::broker {
namespace {

// Fixed room id shared by the routes and join requests below; a join request naming any other id
// is refused.
const Uuid kRoom = *Uuid::parse("6f1c1c1e-8a3b-4bde-9a50-0c3f3a0b8d11");

// Each refused command must reply ok false with an error holding the expected substring, and
// afterwards the broker must still hold only the one task minted here, untouched, with an empty
// catalogue and no deliveries.
TEST(BrokerControl, RefusedCommandsSayWhyAndChangeNothing) {
  ManualClock clock;
  Broker broker(clock);
  // Lease "L" is minted first, so the duplicate mint is refused with "exists" and the cancellation
  // cases have a real lease to aim at or miss.
  ASSERT_TRUE(broker.control(R"({"cmd":"mint_lease","participant":"Claude","title":"t","lease":"L"})")
                  ["ok"].get<bool>());
  // Pairs of a control line and a substring its error must contain; they cover parse, shape,
  // member, file and value failures.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{", "parse"},
      {R"([1])", "expected an object"},
      {R"({"command":"status"})", "cmd: missing"},
      {R"({"cmd":"reboot"})", "\"reboot\" is not one of"},
      {R"({"cmd":"status","verbose":true})", "verbose: unknown member"},
      {R"({"cmd":"set_catalogue"})", "items: missing"},
      {R"({"cmd":"set_catalogue","items":[{"application":"a"}]})", "items[0].number: missing"},
      {R"({"cmd":"load_catalogue","path":"/nonexistent/catalogue.json"})", "cannot open"},
      // Neither an endless device nor a folder is read as a catalogue.
      {R"({"cmd":"load_catalogue","path":"/dev/zero"})", "is not a regular file"},
      {R"({"cmd":"load_catalogue","path":"/"})", "is not a regular file"},
      {R"({"cmd":"set_action","operation":"no-hash"})", "operation: expected"},
      {R"({"cmd":"set_action","operation":"a#b","outcome":"fail"})", "needs a message"},
      {R"({"cmd":"mint_lease","participant":"Claude","title":"t","lease":"L"})", "exists"},
      {R"({"cmd":"mint_lease","participant":"Claude"})", "title: missing"},
      {R"({"cmd":"mint_lease","participant":"Claude","title":"t","version":70000})", "version"},
      {R"({"cmd":"mint_lease","participant":"Claude","title":"t","room":"nope"})", "room"},
      {R"({"cmd":"mint_lease","participant":"Claude","title":"t","cancellation":"maybe"})",
       "cancellation"},
      {R"({"cmd":"cancel_task","lease":"other"})", "no task has lease"},
      {R"({"cmd":"set_cancellation","lease":"L","cancellation":{"error":3}})", "cancellation"},
  };
  for (const auto& [line, expected] : cases) {
    Json reply = broker.control(line);
    // Streaming the line names the failing command in the test output.
    EXPECT_FALSE(reply["ok"].get<bool>()) << line;
    EXPECT_THAT(reply.value("error", ""), ::testing::HasSubstr(expected)) << line;
  }
  // A refused command must leave state as it was: one task, still answering cancellations, not
  // cancelled.
  ASSERT_EQ(broker.tasks().size(), 1u);
  EXPECT_EQ(broker.tasks()[0].cancellation.mode, CancellationAnswering::Mode::Answer);
  EXPECT_FALSE(broker.tasks()[0].cancelled);
  EXPECT_TRUE(broker.catalogue().empty());
  EXPECT_TRUE(broker.take_deliveries().empty());
}

// A script runs line by line, skipping comments and blank lines, and keeps going after a bad line;
// errors are gathered with their line numbers counted from 1.
TEST(BrokerControl, ScriptsReportEveryBadLineByNumber) {
  ManualClock clock;
  Broker broker(clock);
  const char* script =
      "# a comment\n"
      "{\"cmd\":\"mint_lease\",\"participant\":\"Claude\",\"title\":\"one\"}\n"
      "\n"
      "{\"cmd\":\"mint_lease\",\"participant\":\"Claude\"}\n"
      "not json\r\n"
      "{\"cmd\":\"mint_lease\",\"participant\":\"Claude\",\"title\":\"two\"}";
  auto result = run_script(broker, script);
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error().display(), ::testing::HasSubstr("line 4: title: missing"));
  EXPECT_THAT(result.error().display(), ::testing::HasSubstr("line 5: "));
  EXPECT_THAT(result.error().display(), ::testing::Not(::testing::HasSubstr("line 2")));
  ASSERT_EQ(broker.tasks().size(), 2u);
  EXPECT_EQ(broker.tasks()[1].lease.title, "two");
  // Run ids count up from 1 unless given.
  EXPECT_EQ(broker.tasks()[0].lease.run_id, 1u);
  EXPECT_EQ(broker.tasks()[1].lease.run_id, 2u);
  // An empty script has nothing to fail and succeeds.
  EXPECT_TRUE(run_script(broker, "").has_value());
}

// Each case feeds frames on a fresh connection and checks only the result of the last frame.
TEST(BrokerProtocol, ClientsMustSayHelloThenJoinTheirOwnRoom) {
  ManualClock clock;
  Broker broker(clock);
  const collab::Route r{"so.pelm.chat", kRoom, std::nullopt};
  const collab::ClientMessage hello = collab::Hello{r, "peer", collab::ParticipantKind::App};
  const collab::ClientMessage join = collab::JoinRequest{kRoom, std::nullopt, std::nullopt};
  const collab::ClientMessage request = collab::RoomMessage{std::nullopt, collab::DocumentRequest{}};
  struct Case {
    std::vector<collab::ClientMessage> frames;
    // An empty error means the last frame must be accepted.
    std::string error;  // of the last frame; empty: all accepted
  };
  const std::vector<Case> cases = {
      {{hello, join, request}, ""},
      {{hello, join, join, request}, ""},
      {{request}, "the first frame must be a hello"},
      {{join}, "the first frame must be a hello"},
      {{hello, hello}, "a second hello"},
      {{hello, request}, "a room message before joining the room"},
      {{collab::Hello{r, "", collab::ParticipantKind::App}}, "no participant id"},
      {{collab::Hello{{"", kRoom, std::nullopt}, "x", collab::ParticipantKind::App}}, "no app"},
      {{hello, collab::JoinRequest{Uuid::random(), std::nullopt, std::nullopt}},
       "the join request names room"},
  };
  // A new client id per case keeps the hello and join state of one case out of the next.
  ClientId id = 0;
  for (const auto& c : cases) {
    ++id;
    broker.connect(id);
    Result<void> last;
    // Results of earlier frames are overwritten; only the last one is judged.
    for (const auto& f : c.frames) last = broker.receive(id, f);
    if (c.error.empty()) {
      EXPECT_TRUE(last.has_value()) << id << ": " << last.error().display();
    } else {
      ASSERT_FALSE(last.has_value()) << id;
      EXPECT_THAT(last.error().display(), ::testing::HasSubstr(c.error));
    }
    // Disconnecting ends the case so its participant does not linger.
    broker.disconnect(id, "done");
  }
}

// Default run ids never wrap to 0 (a malformed lease); they stay unique past the largest one.
TEST(BrokerControl, DefaultRunIdsAreNeverZero) {
  ManualClock clock;
  Broker broker(clock);
  // Appends extra members to a mint_lease command and returns the run id from the reply, or 0 if
  // the reply has none.
  auto mint = [&](std::string extra) {
    Json reply =
        broker.control(R"({"cmd":"mint_lease","participant":"Claude","title":"t")" + extra + "}");
    EXPECT_TRUE(reply["ok"].get<bool>()) << json::dump(reply);
    return reply.value("run_id", std::uint64_t{0});
  };
  EXPECT_EQ(mint(R"(,"run_id":2)"), 2u);
  EXPECT_EQ(mint(R"(,"run_id":18446744073709551615)"), 18446744073709551615u);
  // With 2 and the largest 64-bit value taken, the default does not wrap past the maximum to 0; it
  // starts at 1.
  EXPECT_EQ(mint(""), 1u);
  // 2 is taken, so the next default skips to 3.
  EXPECT_EQ(mint(""), 3u);
  EXPECT_EQ(mint(R"(,"run_id":5)"), 5u);
  // After 5 is taken explicitly, defaults go 4 and then 6, skipping every id already used.
  EXPECT_EQ(mint(""), 4u);
  EXPECT_EQ(mint(""), 6u);
}

// What participants send is kept, logged and reported in bounded amounts: task updates,
// invocations (forgotten when their participant leaves) and the status reply.
TEST(BrokerLimits, TaskUpdatesAndInvocationsAreBounded) {
  ManualClock clock;
  Broker broker(clock);
  const collab::Route r{"so.pelm.chat", kRoom, std::nullopt};
  ASSERT_TRUE(
      broker
          .control(
              R"({"cmd":"mint_lease","participant":"Claude","title":"t","lease":"L","run_id":7})")
              ["ok"]
          .get<bool>());
  // Every operation stays running without end, so invocations stay counted against the running cap
  // checked below.
  ASSERT_TRUE(
      broker.control(R"({"cmd":"set_action","operation":"*","running_polls":"forever"})")["ok"]
          .get<bool>());
  // Publishes one open entry, for application "applications", number 1; "photos" below has none.
  ASSERT_TRUE(
      broker
          .control(
              R"({"cmd":"set_catalogue","items":[{"application":"applications","number":1,"actions":[{"resource_id":"applications.app","action_id":"open","resource_kind":"app"}]}]})")
              ["ok"]
          .get<bool>());
  broker.connect(1);
  ASSERT_TRUE(broker.receive(1, collab::Hello{r, "Claude", collab::ParticipantKind::Agent}));
  ASSERT_TRUE(broker.receive(1, collab::JoinRequest{kRoom, std::nullopt, std::nullopt}));

  // Captures info-level log lines to check that no logged line grows with the size of an update.
  log::Capture capture("info");
  // 1 MiB of text per update, 100 updates: about 100 MiB sent in total.
  const std::string big(1u << 20, 'x');
  for (int i = 0; i < 100; ++i)
    ASSERT_TRUE(broker.receive(
        1, collab::RoomMessage{std::nullopt, collab::TaskUpdate{collab::TaskState::Running,
                                                                std::to_string(i) + big, "L", 7}}));
  // Only the newest kKeptUpdates survive; the rest are counted as forgotten.
  const auto& updates = broker.tasks()[0].updates;
  ASSERT_EQ(updates.size(), kKeptUpdates);
  EXPECT_EQ(broker.tasks()[0].updates_forgotten, 100 - kKeptUpdates);
  EXPECT_TRUE(updates.back().text->starts_with("99xxx"));
  EXPECT_LT(updates.back().text->size(), kKeptUpdateBytes + 64);
  EXPECT_THAT(*updates.back().text, ::testing::EndsWith(fmt::format(
                                        "({} more bytes cut)", big.size() + 2 - kKeptUpdateBytes)));
  for (const auto& line : capture.lines()) EXPECT_LT(line.size(), 1024u);
  EXPECT_TRUE(capture.contains({"task update", "more bytes cut"}));
  Json status = broker.control(R"({"cmd":"status"})");
  // The status reply stays under 64 KiB even though about 100 MiB of updates were sent.
  EXPECT_LT(json::dump(status).size(), 64u * 1024);
  EXPECT_EQ(status["tasks"][0]["updates_forgotten"], 100 - kKeptUpdates);

  // Open-application requests name a published open entry; running invocations are capped.
  auto open = [&](std::uint64_t number, std::string application) {
    EXPECT_TRUE(broker.receive(
        1, collab::RoomMessage{std::nullopt,
                               collab::OpenApplicationRequest{
                                   number, {application, 1, "applications.app", "open"}, "{}"}}));
    auto deliveries = broker.take_deliveries();
    EXPECT_EQ(deliveries.size(), 1u);
    return deliveries.empty() ? collab::BrokerAnswer{}
                              : std::get<collab::BrokerAnswer>(deliveries.back().event);
  };
  // Drains earlier deliveries so each open call sees only its own answer.
  broker.take_deliveries();
  auto refused = open(1, "photos");
  ASSERT_TRUE(std::holds_alternative<collab::AnswerError>(refused.result));
  EXPECT_THAT(std::get<collab::AnswerError>(refused.result).message,
              ::testing::HasSubstr("no admitted open entry"));
  // Numbers 0 up to kMaxRunning - 1 each start an invocation that keeps running.
  for (std::size_t i = 0; i < ActionRunner::kMaxRunning; ++i)
    ASSERT_TRUE(std::holds_alternative<collab::Invocation>(open(i, "applications").result));
  // One request past the cap is refused.
  auto over = open(0, "applications");
  ASSERT_TRUE(std::holds_alternative<collab::AnswerError>(over.result));
  EXPECT_THAT(std::get<collab::AnswerError>(over.result).message,
              ::testing::HasSubstr("running already"));
  EXPECT_EQ(broker.control(R"({"cmd":"status"})")["invocations"], ActionRunner::kMaxRunning);
  // A participant that leaves takes its invocations along.
  broker.disconnect(1, "disconnected");
  EXPECT_EQ(broker.control(R"({"cmd":"status"})")["invocations"], 0u);
}

TEST(BrokerTranscript, NeverWritesAnInvitationToken) {
  // The description records only whether a token was present, as a boolean; the token text never
  // appears in the dump.
  auto with_token = describe_message(collab::JoinRequest{kRoom, "s3cret-token", "Ann"});
  EXPECT_EQ(with_token["token"], true);
  EXPECT_EQ(json::dump(with_token).find("s3cret"), std::string::npos);
  EXPECT_EQ(describe_message(collab::JoinRequest{kRoom, std::nullopt, std::nullopt})["token"], false);
}

}  // namespace
}  // namespace pelm::broker
