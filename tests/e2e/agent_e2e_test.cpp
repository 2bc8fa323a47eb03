// pelm-agent in a real room with pelm-peer.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "room.hpp"

namespace pelm::e2e {
namespace {

using namespace std::chrono_literals;

TEST(Agent, APeerOnTheAgentsRouteAnswersItsDocumentRequest) {
  Room room;
  const auto notes = room.write_file("notes.md", "# Notes\n\nFirst paragraph\n");
  auto host = room.start_peer({"--name", "host", "--markdown", notes, "--timeout-ms", "8000"});
  ASSERT_TRUE(room.wait_for_transcript(line_of("host", "document_bytes", "snapshot"), 5s))
      << host->err();
  auto agent = room.start_agent({"--no-model", "--await-document-ms", "0"});

  // The agent asks on its default route; the peer's default route is the same, so the peer
  // answers with a second snapshot.
  ASSERT_TRUE(room.wait_for_transcript(line_of("Claude", "document_request"), 5s)) << agent->err();
  EXPECT_TRUE(room.wait_for_transcript(
      [&](const Json&) {
        return count_lines(room.transcript(), line_of("host", "document_bytes", "snapshot")) >= 2;
      },
      5s))
      << host->err();
  agent->terminate(SIGTERM);
  host->terminate(SIGTERM);
  EXPECT_TRUE(agent->wait(3s));
  EXPECT_EQ(host->wait(3s), 128 + SIGTERM);
}

}  // namespace
}  // namespace pelm::e2e
