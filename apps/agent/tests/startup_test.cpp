// The agent as a process: start-up errors, the inherited connection, the repeated document
// request and giving up when nobody answers.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <variant>

#include "fake_broker.hpp"
#include "pelm/testing/process.hpp"

namespace pelm::agent {
namespace {

using namespace std::chrono_literals;
using collab::testing::FakeBroker;
using testing::Process;

// Room id passed as --workspace; the tests compare it verbatim with the route the agent announces
// and with its log text.
constexpr const char* kRoom = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// Looks inside a client message: yields the inner message only when m is a RoomMessage carrying a
// T. Any other client message, or a room message of another kind, gives nullptr. The pointer
// points into m and lives only as long as m.
template <typename T>
const T* room_message(const collab::ClientMessage& m) {
  const auto* room = std::get_if<collab::RoomMessage>(&m);
  return room ? std::get_if<T>(&room->message) : nullptr;
}

// Nothing listens at this path, so the connect fails before any broker traffic. The process must
// exit with 1, and its error must start with the endpoint's context; the OS reason after the colon
// is not pinned.
TEST(StartUp, MissingEndpointFailsWithItsContext) {
  Process agent(PELM_AGENT_EXE, {"--workspace", kRoom, "--endpoint", "/nonexistent/broker.sock"});
  ASSERT_EQ(agent.wait(10s), 1);
  EXPECT_NE(agent.err().find("Error: connect to typed endpoint at /nonexistent/broker.sock: "),
            std::string::npos)
      << agent.err();
}

// The agent inherits one end of the fake broker's connection, joins, repeats its document request
// while nobody sends a document, and then exits with 1.
TEST(StartUp, InheritedConnectionJoinsAsksAgainAndGivesUp) {
  FakeBroker broker;
  // The descriptor leaves the broker's transport so the child can take it over. The agent finds
  // its number in PELM_SVC_COLLAB_FD, and keep_fds keeps it open across the spawn. Debug logging
  // is needed because the "asked again" line is a debug event.
  const int fd = broker.transport().release();
  Process agent(PELM_AGENT_EXE, {"--workspace", kRoom, "--await-document-ms", "1600"},
                {.env = {{"PELM_SVC_COLLAB_FD", std::to_string(fd)}, {"SPDLOG_LEVEL", "debug"}},
                 .keep_fds = {fd}});
  ::close(fd);

  // Hello on the agent's route, the join, the first document request, presence "joined".
  auto hello = broker.read();
  // The Hello is the first message the agent sends on the inherited connection.
  ASSERT_TRUE(hello);
  const auto* h = std::get_if<collab::Hello>(&*hello);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->route.app, "so.pelm.word-processor");
  EXPECT_EQ(h->route.room.to_string(), kRoom);
  // No --record was given, so the announced route carries no record.
  EXPECT_FALSE(h->route.record);
  // Neither the name nor the participant kind is set on the command line, so these are the agent's
  // defaults.
  EXPECT_EQ(h->participant_id, "Claude");
  EXPECT_EQ(h->participant_kind, collab::ParticipantKind::Agent);

  int document_requests = 0;
  bool joined = false, presence = false;
  // Request times are measured from just after the Hello, in real time.
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::chrono::steady_clock::duration> request_times;
  // The loop ends once nothing arrives for 5 s, which covers the agent's 1.6 s wait and its exit.
  while (auto m = broker.read(5s)) {
    if (std::holds_alternative<collab::JoinRequest>(*m)) joined = true;
    if (room_message<collab::DocumentRequest>(*m)) {
      ++document_requests;
      request_times.push_back(std::chrono::steady_clock::now() - started);
    }
    if (const auto* p = room_message<collab::Presence>(*m)) {
      // Each Presence overwrites the flag, so only the last one decides, and every Presence must
      // target this room.
      presence = std::holds_alternative<collab::Presence::Joined>(p->state);
      EXPECT_EQ(std::get<collab::Presence::RoomTarget>(p->target).room, kRoom);
    }
  }
  // Exit code 1 is the give-up path: no participant answered with a document.
  ASSERT_EQ(agent.wait(10s), 1) << agent.err();
  EXPECT_TRUE(joined);
  EXPECT_TRUE(presence);
  // Asked at once, then about every 750 ms (rounded up to the next 100 ms step) for 1.6 s.
  EXPECT_GE(document_requests, 2);
  EXPECT_LE(document_requests, 4);
  ASSERT_GE(request_times.size(), 2u);
  // The first two requests must be at least 700 ms apart, a margin under the 750 ms step.
  EXPECT_GE(request_times[1] - request_times[0], 700ms);

  // The give-up text shows whole seconds, so 1600 ms reads as "1s" here and 200 ms as "0s" in the
  // next test.
  const auto err = agent.err();
  EXPECT_NE(err.find("joined the room; waiting for the document transport=PELM_SVC_COLLAB_FD "
                     "app=so.pelm.word-processor room=67e55044-10b1-426f-9247-bb680e5fe0c8 "
                     "record=none name=Claude"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("asked the room for the document again"), std::string::npos);
  EXPECT_NE(err.find("Error: no participant answered with a document in 1s. Announced "
                     "app=\"so.pelm.word-processor\" room=67e55044-10b1-426f-9247-bb680e5fe0c8 "
                     "and no record (an untitled document). The broker matches all three"),
            std::string::npos)
      << err;
}

// With --record and --app set, the give-up text quotes both the app and the record instead of "no
// record".
TEST(StartUp, GiveUpTextNamesTheRecord) {
  FakeBroker broker;
  const int fd = broker.transport().release();
  Process agent(PELM_AGENT_EXE,
                {"--workspace", kRoom, "--await-document-ms", "200", "--record",
                 "file:/var/workspace/Demo/brief.docx", "--app", "so.pelm.chat"},
                {.env = {{"PELM_SVC_COLLAB_FD", std::to_string(fd)}}, .keep_fds = {fd}});
  ::close(fd);
  ASSERT_EQ(agent.wait(10s), 1);
  // A 200 ms wait is shown as "in 0s".
  EXPECT_NE(agent.err().find("in 0s. Announced app=\"so.pelm.chat\" room=" + std::string(kRoom) +
                             " and record \"file:/var/workspace/Demo/brief.docx\"."),
            std::string::npos)
      << agent.err();
  // Debug events are hidden by default.
  EXPECT_EQ(agent.err().find("asked the room for the document again"), std::string::npos);
}

// The broker hangs up after the agent has started waiting. The agent must then end with exit code
// 1 and an error rather than keep waiting.
TEST(StartUp, ABrokerThatHangsUpEndsTheProcessWithAnError) {
  FakeBroker broker;
  const int fd = broker.transport().release();
  Process agent(PELM_AGENT_EXE, {"--workspace", kRoom, "--await-document-ms", "0"},
                {.env = {{"PELM_SVC_COLLAB_FD", std::to_string(fd)}}, .keep_fds = {fd}});
  ::close(fd);
  // Closing too early could end the agent on another path, so the test first waits until the agent
  // logs that it is waiting for the document.
  ASSERT_TRUE(agent.wait_for_err("waiting for the document", 10s));
  broker.close();
  ASSERT_EQ(agent.wait(10s), 1);
  // Only the error prefix is checked, since the hang-up's wording is not pinned.
  EXPECT_NE(agent.err().find("Error: "), std::string::npos);
}

}  // namespace
}  // namespace pelm::agent
