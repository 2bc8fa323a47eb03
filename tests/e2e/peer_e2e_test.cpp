// pelm-peer in a real room: peers as processes through pelm-broker.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "room.hpp"

namespace pelm::e2e {
namespace {

using namespace std::chrono_literals;

// Markdown that the export writes back exactly as it is (it escapes ASCII punctuation).
constexpr const char* kNotes = "# Notes\n\nFirst paragraph\n";

// True when `text` finishes with `tail`; checking the sizes first keeps the subtraction from
// wrapping, so text "ab" with tail "abc" gives false without calling compare.
bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The index of the first transcript line that matches, or the transcript's size.
std::size_t first_index(const std::vector<Json>& transcript,
                        const std::function<bool(const Json&)>& match, std::size_t from = 0) {
  // Starting at `from` lets a caller search only after an earlier match, as the late-peer test
  // does to find a snapshot sent after the request.
  for (std::size_t i = from; i < transcript.size(); ++i) {
    if (match(transcript[i])) return i;
  }
  // Returning the size rather than an optional lets callers test for no match by comparing against
  // transcript.size().
  return transcript.size();
}

TEST(Peer, OnePeerTypesAndTheOtherEndsWithTheTypedParagraph) {
  Room room;
  const auto notes = room.write_file("notes.md", kNotes);
  // The reader brings no document; the test expects it to exit 0 after 600 ms of quiet, with 8000
  // ms as its outer bound.
  auto reader = room.start_peer({"--name", "reader", "--quiet-ms", "600", "--timeout-ms", "8000"});
  // Starting the typist only after the reader's join is in the transcript means the reader is in
  // the room for every change the typist sends.
  ASSERT_TRUE(room.wait_for_join("reader", 5s)) << reader->err();
  auto typist = room.start_peer({"--name", "typist", "--markdown", notes, "--type", "Hello room",
                                 "--type-interval-ms", "10", "--timeout-ms", "2500"});

  ASSERT_EQ(reader->wait(8s), 0) << reader->err();
  // The typist has no quiet limit, so it runs to its 2500 ms timeout, and a timeout exits with 3.
  ASSERT_EQ(typist->wait(5s), 3) << typist->err();
  // The typed text becomes a new paragraph after the markdown: the notes, a blank line, then
  // "Hello room".
  EXPECT_EQ(reader->out(), std::string(kNotes) + "\nHello room\n");
  EXPECT_EQ(reader->out(), typist->out());
  // One character per change, each sent as incremental changes.
  const auto transcript = room.transcript();
  // "Hello room" is ten characters including the space, so ten incremental document_bytes lines.
  EXPECT_EQ(count_lines(transcript, line_of("typist", "document_bytes", "incremental")), 10u);
  // The reader only receives, so it sends no document bytes of any mutation.
  EXPECT_EQ(count_lines(transcript, line_of("reader", "document_bytes")), 0u);
}

TEST(Peer, TimeoutExits3AndPrintsWhatItHolds) {
  Room room;
  const auto notes = room.write_file("notes.md", kNotes);
  // Different records: the two never see each other's documents.
  auto host = room.start_peer(
      {"--name", "host", "--record", "a", "--markdown", notes, "--timeout-ms", "400"});
  // 1200 ms leaves room for the request at join and the repeat 750 ms later, which the last check
  // counts.
  auto asker = room.start_peer({"--name", "asker", "--record", "b", "--timeout-ms", "1200"});

  // Reaching the timeout exits with 3 even for a peer that holds a document, and it still prints
  // that document.
  ASSERT_EQ(host->wait(5s), 3) << host->err();
  EXPECT_EQ(host->out(), kNotes);
  ASSERT_EQ(asker->wait(5s), 3) << asker->err();
  // With no answer the asker holds no document and prints nothing.
  EXPECT_EQ(asker->out(), "");
  // Nobody answered, so it asked at join and again 750 ms later.
  EXPECT_GE(count_lines(room.transcript(), line_of("asker", "document_request")), 2u);
}

TEST(Peer, BadArgumentsExit2WithAMessage) {
  Room room;
  const auto notes = room.write_file("notes.md", kNotes);
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Each message is a substring expected on standard error; every case must fail at argument
  // parsing, before saying hello to the broker.
  const std::vector<Case> cases = {
      {{}, "--socket is required"},
      {{"--socket", room.socket(), "--workspace", "room-1"}, "expected a UUID"},
      {{"--socket", room.socket(), "--workspace", room.workspace(), "--markdown", notes, "--seed",
        notes},
       "excludes"},
      {{"--socket", room.socket(), "--workspace", room.workspace(), "--quiet-ms", "soon"},
       "expected a whole number of milliseconds"},
      {{"--socket", room.socket(), "--workspace", room.workspace(), "--app", "so.pelm.chat",
        "--type", "hi"},
       "--type appends a paragraph"},
  };
  for (const auto& c : cases) {
    // room.start instead of start_peer, so each case supplies only its own flags; the first case
    // has no --socket at all.
    auto peer = room.start(Programs::kPeer, c.args);
    EXPECT_EQ(peer->wait(5s), 2) << c.message;
    EXPECT_NE(peer->err().find(c.message), std::string::npos) << peer->err();
    // Every usage error also points the user to --help.
    EXPECT_NE(peer->err().find("For more information, try '--help'."), std::string::npos);
    EXPECT_EQ(peer->out(), "") << c.message;
  }
  // Nobody said hello to the room.
  EXPECT_EQ(
      count_lines(room.transcript(), [](const Json& line) { return line["kind"] == "hello"; }), 0u);
}

TEST(Peer, ErrorsExit1WithTheirChain) {
  Room room;
  const auto bad_seed = room.write_file("bad.json", R"({"a": {"$text": 5}})");
  const auto garbage = room.write_file("garbage.bin", "not a document");
  const auto chat = room.write_file("chat.json", R"({"seeded": true})");
  const auto chat_saved = (room.dir() / "chat.bin").string();
  {
    // A valid chat document, saved after a 1 ms timeout, later loaded without --app to hit the
    // missing folio schema.
    auto saver = room.start_peer(
        {"--app", "so.pelm.chat", "--seed", chat, "--timeout-ms", "1", "--save", chat_saved});
    // The block ends the saver's process before the cases start.
    ASSERT_EQ(saver->wait(5s), 3) << saver->err();
  }
  // A path in the room's folder that nothing listens on, so connecting fails with "No such file or
  // directory".
  const std::string missing_socket = (room.dir() / "nobody.sock").string();
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Each message is an error chain, outer step first and each cause after a colon; the last two
  // end at a colon so the innermost cause is left unchecked.
  const std::vector<Case> cases = {
      {{"--socket", missing_socket, "--workspace", room.workspace()},
       "Error: connect to the broker at " + missing_socket + ": No such file or directory"},
      {{"--socket", room.socket(), "--workspace", room.workspace(), "--app", "so.pelm.chat",
        "--seed", bad_seed},
       "Error: build a document from the JSON seed " + bad_seed +
           ": at /a: \"$text\" takes a string; got integer"},
      {{"--socket", room.socket(), "--workspace", room.workspace(), "--document", garbage},
       "Error: load the saved document " + garbage + ": decode changes: "},
      {{"--socket", room.socket(), "--workspace", room.workspace(), "--document", chat_saved},
       "Error: load the saved document " + chat_saved + ": the document has no folio schema: "},
  };
  for (const auto& c : cases) {
    auto peer = room.start(Programs::kPeer, c.args);
    // Failures after the arguments were accepted exit with 1, unlike the 2 of bad arguments.
    EXPECT_EQ(peer->wait(5s), 1) << c.message;
    EXPECT_NE(peer->err().find(c.message), std::string::npos) << peer->err();
    EXPECT_EQ(peer->out(), "");
  }
}

TEST(Peer, APeerJoiningLateAsksAndTheHostAnswers) {
  Room room;
  const auto notes = room.write_file("notes.md", kNotes);
  auto host = room.start_peer({"--name", "host", "--markdown", notes, "--timeout-ms", "8000"});
  // The host has announced its document before the late peer exists, so only an answer to
  // the late peer's request can bring it the document.
  ASSERT_TRUE(room.wait_for_transcript(line_of("host", "document_bytes", "snapshot"), 5s))
      << host->err();
  // The late peer has no document; the test expects it to exit 0 after 300 ms of quiet, well
  // before its 5000 ms timeout.
  auto late = room.start_peer({"--name", "late", "--quiet-ms", "300", "--timeout-ms", "5000"});

  ASSERT_EQ(late->wait(6s), 0) << late->err();
  EXPECT_EQ(late->out(), kNotes);
  // The host would otherwise run to its 8000 ms timeout; the test expects a SIGTERM exit of 128 +
  // SIGTERM and its document still printed.
  host->terminate(SIGTERM);
  ASSERT_EQ(host->wait(3s), 128 + SIGTERM) << host->err();
  EXPECT_EQ(host->out(), kNotes);

  const auto transcript = room.transcript();
  // The request's position lets the next search look only at snapshots the host sent after it.
  const auto request = first_index(transcript, line_of("late", "document_request"));
  ASSERT_LT(request, transcript.size());
  EXPECT_LT(first_index(transcript, line_of("host", "document_bytes", "snapshot"), request),
            transcript.size());
  // Two snapshots from the host: the announcement at start and the answer to the late peer's
  // request.
  EXPECT_EQ(count_lines(transcript, line_of("host", "document_bytes", "snapshot")), 2u);
}

TEST(Peer, SavedBytesHostAgainAsTheSameDocument) {
  Room room;
  struct Case {
    std::vector<std::string> source;  // the first peer's app and document
    std::string shown_tail;           // how the printed document ends
  };
  const std::vector<Case> cases = {
      {{"--markdown", room.write_file("notes.md", kNotes), "--type", "abc", "--type-interval-ms",
        "0"},
       "First paragraph\n\nabc\n"},
      {{"--app", "so.pelm.chat", "--seed",
        room.write_file(
            "chat.json",
            R"({"seeded": true, "messages": {"general": [)"
            R"({"id": "m1", "author": "ann", "ts": 7, "text": {"$text": "hello"}}]}})")},
       "}\n"},
  };
  // `n` numbers the save files so each case writes its own.
  int n = 0;
  for (const auto& c : cases) {
    const auto saved = (room.dir() / ("saved-" + std::to_string(n++))).string();
    std::vector<std::string> first_args = c.source;
    // The first peer ends at its 600 ms timeout with exit 3, writing its bytes to `saved`.
    first_args.insert(first_args.end(), {"--timeout-ms", "600", "--save", saved});
    auto first = room.start_peer(first_args);
    ASSERT_EQ(first->wait(5s), 3) << first->err();
    EXPECT_TRUE(ends_with(first->out(), c.shown_tail)) << first->out();

    std::vector<std::string> second_args{"--document", saved, "--timeout-ms", "300"};
    // A chat source starts with "--app", and its app is passed on so the saved bytes load as that
    // app's document; a markdown source needs no --app.
    if (c.source[0] == "--app") second_args.insert(second_args.end(), {"--app", c.source[1]});
    auto second = room.start_peer(second_args);
    ASSERT_EQ(second->wait(5s), 3) << second->err();
    // The reloaded document must print exactly what the first peer printed, typed paragraph
    // included.
    EXPECT_EQ(second->out(), first->out());
  }
}

TEST(Peer, AChatSeedIsShownAsJson) {
  Room room;
  const auto seed = room.write_file(
      "chat.json", R"({"seeded": true, "channels": {"general": {"name": "General", "order": 1}},)"
                   R"( "messages": {"general": [{"id": "m1", "text": {"$text": "hello"}}]}})");
  auto host = room.start_peer(
      {"--name", "host", "--app", "so.pelm.chat", "--seed", seed, "--timeout-ms", "5000"});
  // As in the late-peer test, the late peer can only get the document by asking after this
  // snapshot.
  ASSERT_TRUE(room.wait_for_transcript(line_of("host", "document_bytes", "snapshot"), 5s));
  auto late = room.start_peer(
      {"--name", "late", "--app", "so.pelm.chat", "--quiet-ms", "300", "--timeout-ms", "5000"});
  ASSERT_EQ(late->wait(6s), 0) << late->err();
  // Parsing and dumping again makes the comparison independent of spacing; the expected text has
  // sorted keys and the {"$text": "hello"} object shown as the plain string "hello".
  auto shown = json::parse(late->out());
  ASSERT_TRUE(shown) << late->out();
  EXPECT_EQ(json::dump(*shown),
            R"({"channels":{"general":{"name":"General","order":1}},)"
            R"("messages":{"general":[{"id":"m1","text":"hello"}]},"seeded":true})");
}

}  // namespace
}  // namespace pelm::e2e
