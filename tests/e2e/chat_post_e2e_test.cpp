// A chat post asked for in the word-processor document, end to end: pelm-broker, a person's
// word processor (pelm-peer typing the instruction), a chat (pelm-peer hosting a seed) and
// pelm-agent as real processes. The chat ends up holding the quoted words as they were typed.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "pelm/base/json.hpp"
#include "room.hpp"

namespace pelm::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kChatSeed = R"({
  "seeded": true,
  "users": {"ann": {"name": "Ann", "initials": "A", "color_idx": 2, "agent": false},
            "claude": {"name": "Claude", "initials": "C", "color_idx": 0, "agent": true}},
  "workspaces": {"home": {"name": "Home", "glyph": "H", "color_idx": 1, "order": 0}},
  "channels": {"general": {"workspace": "home", "category": "", "name": "general",
                           "topic": "", "kind": "text", "order": 0, "archived": false}},
  "messages": {"general": []}})";

std::int64_t unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(ChatPost, QuotedWordsArePostedAsTypedWithTheTimeInSeconds) {
  Room room;
  const auto chat = room.write_file("chat.json", kChatSeed);
  const auto doc = room.write_file("doc.md", "# Notes\n\nFirst.\n");
  auto agent = room.start_agent({"--no-model", "--once", "--pace-ms", "50", "--settle-ms", "800",
                                 "--await-document-ms", "0"});
  ASSERT_TRUE(room.wait_for_join("Claude", 5s)) << agent->err();
  auto chatter = room.start_peer({"--name", "ann", "--app", "so.pelm.chat", "--seed", chat,
                                  "--quiet-ms", "2000", "--timeout-ms", "30000"});
  ASSERT_TRUE(agent->wait_for_err("a second application's document joined the room", 10s))
      << agent->err();

  const std::string quoted = "Hello Team, see you at 10:00 in Room B";
  const auto before = unix_seconds();
  auto writer = room.start_peer(
      {"--name", "alice", "--markdown", doc, "--type",
       "Claude: post message \"" + quoted + "\" in general", "--type-interval-ms", "10",
       "--quiet-ms", "2000", "--timeout-ms", "30000"});
  ASSERT_EQ(agent->wait(30s), 0) << agent->err();
  ASSERT_EQ(chatter->wait(10s), 0) << chatter->err();
  ASSERT_EQ(writer->wait(10s), 0) << writer->err();
  const auto after = unix_seconds();

  // The decision log keeps the lower-cased instruction; the chat holds the words as typed.
  EXPECT_NE(agent->err().find("hello team, see you at 10:00 in room b"), std::string::npos)
      << agent->err();
  auto shown = json::parse(chatter->out());
  ASSERT_TRUE(shown) << chatter->out();
  const Json& posted = (*shown)["messages"]["general"];
  ASSERT_TRUE(posted.is_array() && posted.size() == 1) << chatter->out();
  EXPECT_EQ(posted[0].value("text", ""), quoted);
  EXPECT_EQ(posted[0].value("author", ""), "claude");
  ASSERT_TRUE(posted[0]["ts"].is_number_integer()) << chatter->out();
  const auto ts = posted[0]["ts"].get<std::int64_t>();
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, after);
}

}  // namespace
}  // namespace pelm::e2e
