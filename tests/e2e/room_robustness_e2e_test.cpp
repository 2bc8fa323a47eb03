// The agent in a room that does not behave: two agents with one name, and a participant that
// floods the room with document requests. pelm-broker, pelm-peer and pelm-agent run as real
// processes; each test checks what every participant ends up holding and what the agent sent.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pelm/base/uuid.hpp"
#include "pelm/collab/codec.hpp"
#include "pelm/crdt/document.hpp"
#include "pelm/folio/model.hpp"
#include "pelm/history/runs.hpp"
#include "room.hpp"

namespace pelm::e2e {
namespace {

using namespace std::chrono_literals;

bool has(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

std::vector<std::string> body_texts(const crdt::Document& doc) {
  auto h = folio::model::open(doc);
  if (!h) throw std::runtime_error(h.error().display());
  auto blocks = folio::model::materialize_region(doc, *h, h->body);
  if (!blocks) throw std::runtime_error(blocks.error().display());
  std::vector<std::string> out;
  for (const auto& b : *blocks) out.push_back(b.text);
  return out;
}

// Processor time the process has used so far (user and system), from /proc.
std::chrono::milliseconds cpu_time(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name (which is in parentheses and may hold spaces).
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stol(field);  // utime, stime
  }
  return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

// A participant that says hello, joins, writes its frames and never reads what it is sent.
class SilentClient {
 public:
  explicit SilentClient(const std::string& socket) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("cannot connect to the broker");
  }
  ~SilentClient() { ::close(fd_); }
  SilentClient(const SilentClient&) = delete;
  SilentClient& operator=(const SilentClient&) = delete;

  void write(const std::vector<collab::ClientMessage>& messages) {
    std::vector<std::uint8_t> bytes;
    for (const auto& m : messages) {
      const auto frame = collab::encode(m);
      bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("the broker stopped taking frames");
      done += static_cast<std::size_t>(n);
    }
  }

 private:
  int fd_;
};

// Two agents with one name in one room (a restart while the old process still hangs on, or
// two launches) both answer the same instruction before either has seen the other's answer.
// The person's copy takes both answers, a person who joins afterwards types into a copy whose
// text reaches everyone, and a third who joins last gets the same document from the agents.
TEST(RoomRobustness, TwoAgentsWithOneNameAndPeopleJoiningAfterConverge) {
  Room room;
  auto first = room.start_agent({"--no-model", "--pace-ms", "50", "--await-document-ms", "0"});
  auto second = room.start_agent({"--no-model", "--pace-ms", "50", "--await-document-ms", "0"});
  ASSERT_TRUE(first->wait_for_err("joined the room; waiting for the document", 5s)) << first->err();
  ASSERT_TRUE(second->wait_for_err("joined the room; waiting for the document", 5s))
      << second->err();

  const auto doc = room.write_file("doc.md", "Intro\n\nClaude: book a flight to Lisbon\n");
  const auto alice_saved = (room.dir() / "alice.bin").string();
  auto alice = room.start_peer({"--name", "alice", "--markdown", doc, "--save", alice_saved,
                                "--quiet-ms", "5000", "--timeout-ms", "60000"});
  ASSERT_TRUE(first->wait_for_err("applied splice text", 15s)) << first->err();
  ASSERT_TRUE(second->wait_for_err("applied splice text", 15s)) << second->err();

  const auto bob_saved = (room.dir() / "bob.bin").string();
  auto bob = room.start_peer({"--name", "bob", "--save", bob_saved, "--type", "Bob was here",
                              "--type-interval-ms", "20", "--quiet-ms", "3000", "--timeout-ms",
                              "60000"});
  ASSERT_EQ(bob->wait(60s), 0) << bob->err();
  ASSERT_EQ(alice->wait(60s), 0) << alice->err();

  const auto at_alice = load_saved(alice_saved);
  const auto at_bob = load_saved(bob_saved);
  EXPECT_EQ(at_alice.heads(), at_bob.heads());
  const auto texts = body_texts(at_alice);
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Bob was here"), texts.end())
      << fmt::format("{}", fmt::join(texts, " | "));
  // Both agents' runs reached the person, each under its own actor.
  auto runs = history::runs::read_runs(at_alice);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 2u);
  EXPECT_NE((*runs)[0].actor, (*runs)[1].actor);
  for (const auto& run : *runs) EXPECT_EQ(run.instruction, "book a flight to lisbon");

  // The agents hold the same document: carol, joining last, takes it from them.
  const auto carol_saved = (room.dir() / "carol.bin").string();
  auto carol = room.start_peer(
      {"--name", "carol", "--save", carol_saved, "--quiet-ms", "1500", "--timeout-ms", "20000"});
  ASSERT_EQ(carol->wait(30s), 0) << carol->err();
  EXPECT_EQ(load_saved(carol_saved).heads(), at_alice.heads());
  EXPECT_FALSE(has(carol->err(), "would not merge")) << carol->err();
  for (auto* agent : {first.get(), second.get()}) {
    EXPECT_FALSE(has(agent->err(), "do not apply")) << agent->err();
    agent->terminate(SIGTERM);
  }
}

// A participant that asks for the document 20,000 times and never reads costs the agent one
// save and a few answers: repeated requests are answered from the saved copy, at most once per
// interval for the route they come from. The agent stays responsive to a person joining after.
TEST(RoomRobustness, AFloodOfDocumentRequestsGetsAFewAnswersFromOneSave) {
  Room room;
  std::string markdown = "# Notes\n\n";
  for (int i = 0; i < 400; ++i) markdown += "Paragraph " + std::to_string(i) + " of the notes.\n\n";
  const auto doc = room.write_file("doc.md", markdown);
  auto alice = room.start_peer({"--name", "alice", "--markdown", doc, "--timeout-ms", "60000"});
  ASSERT_TRUE(room.wait_for_join("alice", 5s)) << alice->err();
  auto agent = room.start_agent({"--no-model", "--await-document-ms", "0"});
  ASSERT_TRUE(agent->wait_for_err("received the document", 10s)) << agent->err();
  // Only the agent holds the document from now on.
  alice->terminate(SIGTERM);
  alice->wait(5s);

  constexpr int kRequests = 20000;
  const collab::Route route{"so.pelm.word-processor", *Uuid::parse(room.workspace()),
                            std::nullopt};
  SilentClient flood(room.socket());
  std::vector<collab::ClientMessage> frames = {
      collab::Hello{route, "flood", collab::ParticipantKind::App},
      collab::JoinRequest{route.room, std::nullopt, std::nullopt}};
  for (int i = 0; i < kRequests; ++i)
    frames.push_back(collab::RoomMessage{std::nullopt, collab::DocumentRequest{}});
  const auto cpu_before = cpu_time(agent->pid());
  const auto started = std::chrono::steady_clock::now();
  flood.write(frames);
  // The broker has taken every request in.
  for (const auto deadline = started + 60s;;) {
    const auto read = count_lines(room.transcript(), line_of("flood", "document_request"));
    if (read == kRequests) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << read << " requests read";
    std::this_thread::sleep_for(100ms);
  }

  // A person who joins after the flood gets the document.
  auto carol = room.start_peer({"--name", "carol", "--quiet-ms", "1000", "--timeout-ms", "20000"});
  ASSERT_EQ(carol->wait(30s), 0) << carol->err();
  EXPECT_TRUE(has(carol->out(), "Paragraph 399 of the notes")) << carol->out().substr(0, 200);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const auto cpu = cpu_time(agent->pid()) - cpu_before;

  const auto answers =
      count_lines(room.transcript(), line_of("Claude", "document_bytes", "snapshot"));
  // One answer at once, then at most one per 500 ms interval while requests keep coming.
  const auto intervals = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed) / 500ms;
  EXPECT_GE(answers, 1u);
  EXPECT_LE(answers, static_cast<std::size_t>(2 + intervals));
  std::cout << fmt::format("[ flood    ] {} requests: {} answers, agent cpu {} ms over {} ms\n",
                           kRequests, answers, cpu.count(),
                           std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  agent->terminate(SIGTERM);
}

}  // namespace
}  // namespace pelm::e2e
