// Document mode end to end: pelm-broker, pelm-peer (a person's word processor) and pelm-agent
// as real processes in a room on a temporary socket. Each test checks what the person's
// document ends up holding, what the broker's transcript shows and what the agent logged.
#include <gtest/gtest.h>

#include <cctype>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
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

// Any participant can send a snapshot on the agent's route. The agent keeps the room's
// document, the one it took in answer to its request: it neither acts on another document
// that holds an instruction nor serves that one to a newcomer.
TEST(DocumentMode, ASecondDocumentOnTheRouteDoesNotReplaceTheRoomsDocument) {
  Room room;
  const auto plain = room.write_file("plain.md", "Plain notes\n");
  const auto asked = room.write_file("asked.md", "Claude: insert a table\n");
  auto first = room.start_peer({"--name", "bob", "--markdown", plain, "--timeout-ms", "8000"});
  ASSERT_TRUE(room.wait_for_transcript(line_of("bob", "document_bytes", "snapshot"), 5s))
      << first->err();
  std::string room_document;
  for (const auto& line : room.transcript()) {
    if (line_of("bob", "document_bytes", "snapshot")(line)) room_document = line.value("hash", "");
  }
  ASSERT_FALSE(room_document.empty());
  auto agent = room.start_agent({"--no-model", "--pace-ms", "50"});
  ASSERT_TRUE(agent->wait_for_err("received the document", 5s)) << agent->err();
  auto second = room.start_peer({"--name", "carol", "--markdown", asked, "--timeout-ms", "6000"});
  ASSERT_TRUE(agent->wait_for_err("kept the room's document", 5s)) << agent->err();

  // A newcomer asks for the document: the agent answers with the room's.
  auto newcomer = room.start_peer({"--name", "dave", "--timeout-ms", "2000"});
  ASSERT_TRUE(room.wait_for_transcript(line_of("Claude", "document_bytes", "snapshot"), 5s))
      << agent->err();
  for (const auto& line : room.transcript()) {
    if (line_of("Claude", "document_bytes")(line)) {
      EXPECT_EQ(line.value("mutation", ""), "snapshot");
      EXPECT_EQ(line.value("hash", ""), room_document);
    }
  }
  // Carol's instruction was never acted on: her document saw no change from anyone.
  EXPECT_EQ(second->wait(10s), 3);
  EXPECT_TRUE(has(unescaped(second->out()), "Claude: insert a table")) << second->out();
  EXPECT_FALSE(has(agent->err(), "asked=")) << agent->err();
  EXPECT_FALSE(has(agent->err(), "took a different document")) << agent->err();
  agent->terminate(SIGTERM);
  first->terminate(SIGTERM);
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

// Without --once the agent looks again for an instruction after each run: a document that
// holds two gets both carried out, in document order, each once, with nothing else arriving.
TEST(DocumentMode, TwoInstructionsInOneDocumentAreCarriedOutInOrderEachOnce) {
  Room room;
  const auto doc =
      room.write_file("doc.md", "# Notes\n\nClaude: insert a table\n\nClaude: add row\n");
  const auto saved = (room.dir() / "after.bin").string();
  auto peer = room.start_peer({"--name", "alice", "--markdown", doc, "--save", saved,
                               "--quiet-ms", "5000", "--timeout-ms", "40000"});
  ASSERT_TRUE(room.wait_for_join("alice", 5s)) << peer->err();
  auto agent = room.start_agent({"--no-model", "--pace-ms", "50"});
  ASSERT_EQ(peer->wait(40s), 0) << peer->err() << agent->err();
  agent->terminate(SIGTERM);
  agent->wait(5s);

  const std::string log = agent->err();
  const auto table = log.find("asked=\"insert a table\"");
  const auto row = log.find("asked=\"add row\"");
  ASSERT_NE(table, std::string::npos) << log;
  ASSERT_NE(row, std::string::npos) << log;
  EXPECT_LT(table, row);
  EXPECT_EQ(log.find("asked=\"insert a table\"", table + 1), std::string::npos) << log;
  EXPECT_EQ(log.find("asked=\"add row\"", row + 1), std::string::npos) << log;
  auto after = load_saved(saved);
  std::size_t cells = 0;
  for (const auto& b : body(after)) {
    cells += b.kind == "cell";
    EXPECT_FALSE(has(b.text, "Claude")) << b.text;
  }
  EXPECT_EQ(cells, 6u);  // a 2 x 2 table and the added row
  auto runs = history::runs::read_runs(after);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 2u);
  EXPECT_EQ((*runs)[0].instruction, "insert a table");
  EXPECT_EQ((*runs)[1].instruction, "add row");
}

// A chat whose messages the agent can post, with the agent as one of its users.
std::string chat_seed() {
  return R"({
    "seeded": true,
    "users": {"ann": {"name": "Ann", "initials": "A", "color_idx": 2, "agent": false},
              "claude": {"name": "Claude", "initials": "C", "color_idx": 1, "agent": true}},
    "workspaces": {"home": {"name": "Home", "glyph": "H", "color_idx": 1, "order": 0}},
    "channels": {"general": {"workspace": "home", "category": "", "name": "general",
                             "topic": "", "kind": "text", "order": 0, "archived": false}},
    "messages": {"general": []}})";
}

// The texts of a channel's messages in the JSON a chat peer prints.
std::vector<std::string> chat_messages(const std::string& printed, const std::string& channel) {
  std::vector<std::string> out;
  auto shown = json::parse(printed);
  if (!shown) return out;
  const Json messages = shown->value("messages", Json::object()).value(channel, Json::array());
  for (const auto& m : messages) out.push_back(m.value("text", ""));
  return out;
}

// The chat is known to the agent whichever joined the room first, and two instructions that
// each post a message post both, in document order.
TEST(DocumentMode, ChatPostsAreMadeInOrderWhicheverJoinedFirst) {
  for (const bool chat_first : {true, false}) {
    SCOPED_TRACE(chat_first ? "the chat joined first" : "the agent joined first");
    Room room;
    const auto seed = room.write_file("chat.json", chat_seed());
    const auto doc = room.write_file("doc.md",
                                     "# Notes\n\nClaude: post message \"first\" in general\n\n"
                                     "Claude: post message \"second\" in general\n");
    const std::vector<std::string> chat_args = {"--name", "bob", "--app", "so.pelm.chat",
                                                "--seed", seed, "--quiet-ms", "5000",
                                                "--timeout-ms", "40000"};
    std::unique_ptr<Process> chat, agent;
    if (chat_first) {
      chat = room.start_peer(chat_args);
      ASSERT_TRUE(room.wait_for_join("bob", 5s)) << chat->err();
      agent = room.start_agent({"--no-model", "--pace-ms", "50", "--await-document-ms", "0"});
    } else {
      agent = room.start_agent({"--no-model", "--pace-ms", "50", "--await-document-ms", "0"});
      ASSERT_TRUE(room.wait_for_join("Claude", 5s)) << agent->err();
      chat = room.start_peer(chat_args);
    }
    ASSERT_TRUE(agent->wait_for_err("a second application's document joined the room", 5s))
        << agent->err();
    auto writer = room.start_peer({"--name", "alice", "--markdown", doc, "--timeout-ms", "40000"});
    ASSERT_EQ(chat->wait(40s), 0) << chat->err() << agent->err();
    EXPECT_EQ(chat_messages(chat->out(), "general"),
              (std::vector<std::string>{"first", "second"}))
        << chat->out();
    EXPECT_FALSE(has(agent->err(), "I can't")) << agent->err();
    agent->terminate(SIGTERM);
    writer->terminate(SIGTERM);
  }
}

// A photo library opened before the agent joined is known to it as well: its peer sends its
// state again when the agent announces itself.
TEST(DocumentMode, APhotoLibraryOpenedBeforeTheAgentJoinedIsKnownToIt) {
  Room room;
  const auto seed = room.write_file("photos.json", R"({
    "photos_edits": {"crop": "{\"x\":0,\"y\":0,\"w\":1,\"h\":1}", "rotate_quarters": "0"},
    "photos_library": {"photos": {}, "photo_core": {}, "albums": {},
                       "photo_order": [], "album_order": []}})");
  auto photos = room.start_peer(
      {"--name", "carol", "--app", "so.pelm.photos", "--seed", seed, "--timeout-ms", "20000"});
  ASSERT_TRUE(room.wait_for_transcript(line_of("carol", "document_bytes", "snapshot"), 5s))
      << photos->err();
  auto agent = room.start_agent({"--no-model", "--await-document-ms", "0"});
  EXPECT_TRUE(agent->wait_for_err("a second application's document joined the room", 5s))
      << agent->err();
  EXPECT_TRUE(has(agent->err(), "app=photos")) << agent->err();
  agent->terminate(SIGTERM);
  photos->terminate(SIGTERM);
}

// What a person types into the instruction paragraph while the run goes on stays in the
// document: the agent takes away only the instruction it carried out.
TEST(DocumentMode, TextTypedIntoTheInstructionDuringTheRunIsKept) {
  Room room;
  const auto doc = room.write_file("doc.md", "# Notes\n\nFirst.\n\nClaude: insert a table\n");
  const auto saved = (room.dir() / "after.bin").string();
  auto host = room.start_peer({"--name", "alice", "--markdown", doc, "--save", saved,
                               "--quiet-ms", "4000", "--timeout-ms", "40000"});
  ASSERT_TRUE(room.wait_for_join("alice", 5s)) << host->err();
  // A long pace after the table, so that Bob types while the run is under way.
  auto agent = room.start_agent({"--no-model", "--once", "--pace-ms", "3000"});
  ASSERT_TRUE(agent->wait_for_err("performed a discovered operation", 15s)) << agent->err();
  const std::string typed = " and a chart below it";
  auto typist = room.start_peer({"--name", "bob", "--type", typed, "--type-into",
                                 "Claude: insert", "--type-interval-ms", "20", "--quiet-ms",
                                 "4000", "--timeout-ms", "40000"});
  ASSERT_EQ(agent->wait(30s), 0) << agent->err();
  ASSERT_EQ(typist->wait(30s), 0) << typist->err();
  ASSERT_EQ(host->wait(30s), 0) << host->err();
  EXPECT_TRUE(has(typist->err(), "typed the paragraph")) << typist->err();
  EXPECT_TRUE(has(agent->err(), "kept what was written into the instruction paragraph"))
      << agent->err();

  std::vector<std::string> paragraphs;
  std::size_t cells = 0;
  for (const auto& b : body(load_saved(saved))) {
    if (b.kind == "paragraph") paragraphs.push_back(b.text);
    cells += b.kind == "cell";
  }
  EXPECT_EQ(cells, 4u);
  EXPECT_NE(std::find(paragraphs.begin(), paragraphs.end(), typed), paragraphs.end())
      << unescaped(host->out());
  for (const auto& p : paragraphs) EXPECT_FALSE(has(p, "Claude")) << p;
}

// With --settle-ms 0 an instruction typed live is taken up at its first character after the
// colon, never at the colon; the reply takes the place of what was there, and every character
// typed after it is still in the paragraph.
TEST(DocumentMode, AnInstructionTypedLiveIsNeverTakenEmptyAndNothingTypedIsLost) {
  Room room;
  const auto doc = room.write_file("doc.md", "# Notes\n\nFirst.\n");
  const auto saved = (room.dir() / "after.bin").string();
  auto agent = room.start_agent({"--no-model", "--once", "--pace-ms", "50",
                                 "--await-document-ms", "0"});
  ASSERT_TRUE(room.wait_for_join("Claude", 5s)) << agent->err();
  // No word of three letters before "insert": whatever prefix the agent reads, the keyword
  // vocabulary finds nothing in it.
  const std::string typed = "Claude: zz zz zz zz insert a table";
  auto peer = room.start_peer({"--name", "alice", "--markdown", doc, "--save", saved, "--type",
                               typed, "--type-interval-ms", "40", "--quiet-ms", "2000",
                               "--timeout-ms", "30000"});
  ASSERT_EQ(agent->wait(20s), 0) << agent->err();
  ASSERT_EQ(peer->wait(20s), 0) << peer->err();
  EXPECT_FALSE(has(agent->err(), "asked=\"\"")) << agent->err();
  EXPECT_TRUE(has(peer->err(), "typed the paragraph")) << peer->err();

  // The field is quoted when it holds a space.
  const std::string log = agent->err();
  auto at = log.find("asked=");
  ASSERT_NE(at, std::string::npos) << log;
  at += 6;
  const bool quoted = log[at] == '"';
  at += quoted ? 1 : 0;
  const std::string asked = log.substr(at, log.find(quoted ? '"' : ' ', at) - at);
  ASSERT_FALSE(asked.empty()) << log;
  const std::string reply = "Claude: I can't \"" + asked + "\", so I haven't done any of it.";
  const auto blocks = body(load_saved(saved));
  ASSERT_EQ(blocks.size(), 3u);
  const std::string& paragraph = blocks[2].text;
  ASSERT_TRUE(paragraph.starts_with(reply)) << paragraph;
  // The rest is the end of what was typed, and what the agent replied to is the beginning.
  const std::string rest = paragraph.substr(reply.size());
  ASSERT_TRUE(typed.ends_with(rest)) << paragraph;
  const std::string read = typed.substr(0, typed.size() - rest.size());
  EXPECT_TRUE(read == "Claude: " + asked || read == "Claude: " + asked + " ") << read;
}

}  // namespace
}  // namespace pelm::e2e
