// Document mode end to end: pelm-broker, pelm-peer (a person's word processor) and pelm-agent
// as real processes in a room on a temporary socket. Each test checks what the person's
// document ends up holding, what the broker's transcript shows and what the agent logged.
#include <gtest/gtest.h>

#include <cctype>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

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

// A peer's printed Markdown with its backslash escapes of ASCII punctuation taken out, so a
// check reads the text a person sees ("First." where the export writes "First\\.").
std::string unescaped(const std::string& markdown) {
  std::string out;
  out.reserve(markdown.size());
  for (std::size_t i = 0; i < markdown.size(); ++i) {
    const char next = i + 1 < markdown.size() ? markdown[i + 1] : '\0';
    if (markdown[i] == '\\' && std::ispunct(static_cast<unsigned char>(next))) continue;
    out += markdown[i];
  }
  return out;
}

std::vector<folio::Block> body(const crdt::Document& doc) {
  auto h = folio::model::open(doc);
  if (!h) throw std::runtime_error(h.error().display());
  return *folio::model::materialize_region(doc, *h, h->body);
}

TEST(DocumentMode, AnInstructionIsCarriedOutRemovedAndRecorded) {
  Room room;
  const auto doc = room.write_file("doc.md", "# Notes\n\nFirst.\n\nClaude: insert a table\n");
  const auto saved = (room.dir() / "after.bin").string();
  auto peer = room.start_peer(
      {"--name", "alice", "--markdown", doc, "--save", saved, "--timeout-ms", "20000"});
  ASSERT_TRUE(room.wait_for_join("alice", 5s)) << peer->err();
  auto agent = room.start_agent({"--no-model", "--once", "--pace-ms", "50"});
  ASSERT_EQ(agent->wait(20s), 0) << agent->err();
  ASSERT_EQ(peer->wait(10s), 0) << peer->err();

  EXPECT_FALSE(has(unescaped(peer->out()), "Claude:")) << peer->out();
  EXPECT_TRUE(has(unescaped(peer->out()), "First.")) << peer->out();
  EXPECT_TRUE(has(agent->err(),
                  "action choice: no model available; the keyword vocabulary "
                  "chooses"))
      << agent->err();
  EXPECT_TRUE(has(agent->err(), "asked=\"insert a table\"")) << agent->err();
  EXPECT_TRUE(has(agent->err(), "applied remove 1 block(s)")) << agent->err();

  auto after = load_saved(saved);
  std::size_t cells = 0;
  for (const auto& b : body(after)) cells += b.kind == "cell";
  EXPECT_EQ(cells, 4u);
  auto runs = history::runs::read_runs(after);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_EQ((*runs)[0].instruction, "insert a table");
  EXPECT_EQ((*runs)[0].steps.size(), 2u);
}

TEST(DocumentMode, ARefusalIsRepliedInTheDocumentWithTheAgentsAuthorMarks) {
  Room room;
  const auto doc = room.write_file("doc.md", "Intro\n\nClaude: book a flight to Lisbon\n");
  const auto saved = (room.dir() / "after.bin").string();
  auto peer = room.start_peer(
      {"--name", "alice", "--markdown", doc, "--save", saved, "--timeout-ms", "20000"});
  ASSERT_TRUE(room.wait_for_join("alice", 5s)) << peer->err();
  auto agent = room.start_agent({"--no-model", "--once", "--pace-ms", "50"});
  ASSERT_EQ(agent->wait(20s), 0) << agent->err();
  ASSERT_EQ(peer->wait(10s), 0) << peer->err();

  const std::string reply =
      "Claude: I can't \"book a flight to lisbon\", so I haven't done any of it.";
  EXPECT_TRUE(has(unescaped(peer->out()), reply)) << peer->out();
  auto blocks = body(load_saved(saved));
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[1].text, reply);
  bool marked = false;
  for (const auto& m : blocks[1].marks) {
    marked |= m.name == "author" && m.value == folio::MarkValue(std::string("Claude"));
  }
  EXPECT_TRUE(marked);
  // The agent showed its caret and the action's status on the paragraph.
  EXPECT_TRUE(room.wait_for_transcript(line_of("Claude", "presence"), 1s));
}

TEST(DocumentMode, AnInstructionTypedLastIsActedOnOnceSettledAndWhole) {
  Room room;
  const auto doc = room.write_file("doc.md", "# Notes\n\nFirst.\n");
  auto agent = room.start_agent({"--no-model", "--once", "--pace-ms", "50", "--settle-ms", "800",
                                 "--await-document-ms", "0"});
  ASSERT_TRUE(room.wait_for_join("Claude", 5s)) << agent->err();
  auto peer =
      room.start_peer({"--name", "alice", "--markdown", doc, "--type", "Claude: insert a table",
                       "--type-interval-ms", "30", "--timeout-ms", "20000"});
  ASSERT_EQ(agent->wait(20s), 0) << agent->err();
  ASSERT_EQ(peer->wait(10s), 0) << peer->err();
  // Typing never paused for the settle time, so the agent read the instruction whole, and
  // with nothing typed after it the agent still took it up.
  EXPECT_TRUE(has(agent->err(), "asked=\"insert a table\"")) << agent->err();
  EXPECT_FALSE(has(unescaped(peer->out()), "Claude:")) << peer->out();
}

TEST(DocumentMode, EditsArrivingElsewhereDoNotHoldBackASettledInstruction) {
  Room room;
  const auto doc = room.write_file("doc.md", "# Notes\n\nClaude: insert a table\n");
  auto host = room.start_peer({"--name", "alice", "--markdown", doc, "--timeout-ms", "30000"});
  ASSERT_TRUE(room.wait_for_join("alice", 5s)) << host->err();
  // Bob keeps typing a long paragraph, a character every 100 ms, for about 8 s.
  auto typist = room.start_peer({"--name", "bob", "--type", std::string(80, 'z'),
                                 "--type-interval-ms", "100", "--timeout-ms", "30000"});
  ASSERT_TRUE(room.wait_for_join("bob", 5s)) << typist->err();
  const auto started = std::chrono::steady_clock::now();
  auto agent = room.start_agent({"--no-model", "--once", "--pace-ms", "50", "--settle-ms", "1500"});
  ASSERT_EQ(agent->wait(20s), 0) << agent->err();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 7s);  // before bob stopped typing
  EXPECT_TRUE(has(agent->err(), "asked=\"insert a table\"")) << agent->err();
  host->terminate(SIGTERM);
  typist->terminate(SIGTERM);
}

TEST(DocumentMode, OfTwoDocumentsTheAgentWorksOnTheOneAddressedToIt) {
  Room room;
  const auto plain = room.write_file("plain.md", "Plain notes\n");
  const auto asked = room.write_file("asked.md", "Claude: insert a table\n");
  auto first = room.start_peer({"--name", "bob", "--markdown", plain, "--timeout-ms", "6000"});
  ASSERT_TRUE(room.wait_for_join("bob", 5s)) << first->err();
  auto agent = room.start_agent({"--no-model", "--once", "--pace-ms", "50"});
  ASSERT_TRUE(room.wait_for_transcript(line_of("Claude", "document_request"), 5s));
  ASSERT_TRUE(agent->wait_for_err("received the document", 5s)) << agent->err();
  auto second = room.start_peer({"--name", "carol", "--markdown", asked, "--timeout-ms", "20000"});
  ASSERT_EQ(agent->wait(20s), 0) << agent->err();
  ASSERT_EQ(second->wait(10s), 0) << second->err();
  EXPECT_TRUE(has(agent->err(), "took a different document: this is the one addressed to Claude"))
      << agent->err();
  EXPECT_FALSE(has(unescaped(second->out()), "Claude:")) << second->out();
  // Bob's document was never touched: his peer saw no change from anyone and timed out.
  EXPECT_EQ(first->wait(10s), 3);
  EXPECT_TRUE(has(unescaped(first->out()), "Plain notes"));
}

TEST(DocumentMode, APeerAskingBeforeTheAgentHasItsDocumentGetsNothing) {
  Room room;
  auto agent = room.start_agent({"--no-model", "--await-document-ms", "0"});
  ASSERT_TRUE(room.wait_for_join("Claude", 5s)) << agent->err();
  auto peer = room.start_peer({"--name", "alice", "--timeout-ms", "2000"});
  EXPECT_EQ(peer->wait(10s), 3) << peer->err();  // nobody answered it
  EXPECT_EQ(count_lines(room.transcript(), line_of("Claude", "document_bytes")), 0u);
  agent->terminate(SIGTERM);
}

TEST(DocumentMode, ABrokeredActionThatNeverFinishesIsRepliedAfterThirtySeconds) {
  // The broker's catalogue and script are written before the room (and its broker) starts.
  char folder[] = "/tmp/pelm-e2e-broker.XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  struct Remove {
    std::string path;
    ~Remove() { std::filesystem::remove_all(path); }
  } remove{folder};
  auto write = [&](const std::string& name, const std::string& content) {
    const auto path = std::string(folder) + "/" + name;
    std::ofstream(path) << content;
    return path;
  };
  Room::Options options;
  const auto catalogue = write("catalogue.json", R"({"items": [
    {"application": "word-processor", "number": 1, "admitted": true, "actions": [
      {"resource_id": "word-processor.document", "action_id": "archive",
       "resource_kind": "word_processor.document", "resource_label": "Document",
       "action_label": "Archive document", "contract": {"permission": "Write"}}]}]})");
  const auto script = write(
      "script.jsonl",
      R"({"cmd":"set_action","operation":"word-processor.document#archive","running_polls":"forever"})"
      "\n");
  options.broker_args = {"--catalogue", catalogue, "--script", script};
  Room room(options);
  const auto doc = room.write_file("doc.md", "Claude: archive it\n");
  auto peer = room.start_peer({"--name", "alice", "--markdown", doc, "--timeout-ms", "60000"});
  ASSERT_TRUE(room.wait_for_join("alice", 5s)) << peer->err();
  auto agent = room.start_agent({"--no-model", "--once", "--pace-ms", "50"});
  ASSERT_EQ(agent->wait(45s), 0) << agent->err();
  ASSERT_EQ(peer->wait(10s), 0) << peer->err();
  EXPECT_TRUE(has(unescaped(peer->out()),
                  "Claude: action broker:1:word-processor.document#archive was "
                  "admitted but did not reach a terminal state in time"))
      << peer->out();
  EXPECT_GE(count_lines(room.transcript(), line_of("Claude", "action_status_query")), 100u);
}

TEST(DocumentMode, AnAgentKilledMidRunAndRestartedLeavesTheDocumentWhole) {
  Room room;
  const auto doc = room.write_file("doc.md", "# Notes\n\nFirst.\n\nClaude: insert a table\n");
  const auto saved = (room.dir() / "after.bin").string();
  auto peer = room.start_peer({"--name", "alice", "--markdown", doc, "--save", saved, "--quiet-ms",
                               "3000", "--timeout-ms", "40000"});
  ASSERT_TRUE(room.wait_for_join("alice", 5s)) << peer->err();
  {
    // A long pace: the agent is killed after its first edit and before it removes the
    // instruction.
    auto agent = room.start_agent({"--no-model", "--once", "--pace-ms", "5000"});
    ASSERT_TRUE(agent->wait_for_err("performed a discovered operation", 15s)) << agent->err();
    agent->terminate(SIGKILL);
    agent->wait(5s);
  }
  auto again = room.start_agent({"--no-model", "--once", "--pace-ms", "50"});
  ASSERT_EQ(again->wait(20s), 0) << again->err();
  ASSERT_EQ(peer->wait(20s), 0) << peer->err();
  auto after = load_saved(saved);
  auto blocks = body(after);
  ASSERT_FALSE(blocks.empty());
  EXPECT_EQ(blocks[0].text, "Notes");
  EXPECT_EQ(blocks[1].text, "First.");
  // The restarted agent sees the instruction again with the first agent's table already there;
  // it either carries it out again or answers it, but never leaves it unanswered.
  for (const auto& b : blocks) EXPECT_NE(b.text, "Claude: insert a table") << b.text;
  std::size_t cells = 0;
  for (const auto& b : blocks) cells += b.kind == "cell";
  EXPECT_GE(cells, 4u);
}

}  // namespace
}  // namespace pelm::e2e
