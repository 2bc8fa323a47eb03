#include "pelm/base/log.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace pelm::log {
namespace {

TEST(Log, LineHasLevelTargetMessageAndFields) {
  Capture capture("info");
  info("pelm_agent::session", "joined the room; waiting for the document",
       {{"transport", "typed-endpoint"},
        {"record", std::optional<std::string>{}},
        {"bytes", 42},
        {"live", false},
        {"name", "two words"}});
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" info pelm_agent::session: joined the room; waiting for the document "
                          "transport=typed-endpoint record=none bytes=42 live=false "
                          "name=\"two words\""),
            std::string::npos)
      << lines[0];
}

// Whatever a value holds (a participant's name is anybody's text), the line stays one line
// of plain text: no control character and no byte that is not UTF-8 reaches the output raw.
TEST(Log, FieldValuesAreEscaped) {
  struct Case {
    std::string value;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"so.x\x1b[31m", R"("so.x\u001B[31m")"},
      {"bell\a nul" + std::string(1, '\0') + "del\x7f", R"("bell\u0007 nul\u0000del\u007F")"},
      {"c1 \xc2\x9b csi", R"("c1 \u009B csi")"},
      {"line\nbreak\r\ttab", R"("line\nbreak\r\ttab")"},
      {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"bad \xff\xc3 utf8", R"("bad \xFF\xC3 utf8")"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"", R"("")"},
      // Bidirectional controls and line separators reorder or break what a reader sees.
      {"invoice\u202Etxt.exe", R"("invoice\u202Etxt.exe")"},
      {"a\u202Ab\u202Bc\u202Cd\u202De", R"("a\u202Ab\u202Bc\u202Cd\u202De")"},
      {"\u2066x\u2067y\u2068z\u2069", R"("\u2066x\u2067y\u2068z\u2069")"},
      {"\u200Eltr\u200Frtl\u061Calm", R"("\u200Eltr\u200Frtl\u061Calm")"},
      {"one\u2028two\u2029three", R"("one\u2028two\u2029three")"},
      {"\u05E9\u05DC\u05D5\u05DD", "\u05E9\u05DC\u05D5\u05DD"},  // Hebrew letters stay
  };
  for (const auto& c : cases) {
    Capture capture("info");
    info("pelm_test", "event", {{"v", c.value}});
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" v=" + c.written), std::string::npos) << lines[0];
    for (unsigned char ch : lines[0]) EXPECT_TRUE(ch >= 0x20 && ch != 0x7F) << lines[0];
  }
}

// A text of any length (a 1 MB instruction, a peer's error) costs a bounded line: values are
// cut at kMaxFieldBytes and messages at kMaxMessageBytes, on a character boundary, and say
// how much was cut. A message is escaped like a value but keeps its quotes.
TEST(Log, LongTextsAreCutAndMessagesEscaped) {
  struct Case {
    std::string message;
    std::string value;
    std::string written_message;
    std::string written_value;
  };
  const std::string fill(kMaxFieldBytes - 1, 'x');
  const std::vector<Case> cases = {
      {"short", std::string(kMaxFieldBytes, 'a'), "short", std::string(kMaxFieldBytes, 'a')},
      {"short", std::string(1 << 20, 'a'), "short",
       "\"" + std::string(kMaxFieldBytes, 'a') + "\u2026 (" +
           std::to_string((1 << 20) - kMaxFieldBytes) + " bytes cut)\""},
      // A two-byte character across the limit is left out whole.
      {"short", fill + "\xc3\xa9" + "tail", "short",
       "\"" + fill + "\u2026 (6 bytes cut)\""},
      {std::string(kMaxMessageBytes + 10, 'm'), "v",
       std::string(kMaxMessageBytes, 'm') + "\u2026 (10 bytes cut)", "v"},
      {"refused: \"it\" broke\nforged line\u202E", "v",
       R"(refused: "it" broke\nforged line\u202E)", "v"},
  };
  for (const auto& c : cases) {
    Capture capture("info");
    info("pelm_test", c.message, {{"v", c.value}});
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(": " + c.written_message + " v=" + c.written_value), std::string::npos)
        << lines[0].substr(0, 200);
    EXPECT_LT(lines[0].size(), kMaxMessageBytes + 6 * kMaxFieldBytes + 200);
  }
}

TEST(Log, FilterHidesDebugByDefaultAndHonoursTargets) {
  {
    Capture capture("info");
    debug("pelm_agent::session", "asked the room for the document again");
    EXPECT_TRUE(capture.lines().empty());
  }
  {
    Capture capture("info,pelm_agent::session=debug");
    debug("pelm_agent::session", "shown");
    debug("pelm_agent::apply", "hidden");
    EXPECT_TRUE(capture.contains({"shown"}));
    EXPECT_FALSE(capture.contains({"hidden"}));
  }
}

TEST(Log, ParseFilter) {
  EXPECT_TRUE(parse_filter("debug"));
  EXPECT_TRUE(parse_filter("info, pelm_agent=trace"));
  EXPECT_FALSE(parse_filter("loud"));
  EXPECT_FALSE(parse_filter(""));
  EXPECT_FALSE(parse_filter("=debug"));
  // An invalid filter falls back to "info".
  Capture capture("nonsense");
  debug("t", "hidden");
  info("t", "shown");
  EXPECT_FALSE(capture.contains({"hidden"}));
  EXPECT_TRUE(capture.contains({"shown"}));
}

// A server thread keeps logging while a test swaps captures in and out and reads them, as the
// broker's tests do: no event may reach a logger or a capture that is gone.
TEST(Log, CapturesComeAndGoWhileAnotherThreadLogs) {
  std::atomic<bool> stop{false};
  std::thread server([&] {
    for (int i = 0; !stop.load(); ++i)
      info(i % 2 ? "pelm_broker" : "pelm_broker::server", "relayed", {{"n", i}});
  });
  bool seen = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (int round = 0; (round < 2000 || !seen) && std::chrono::steady_clock::now() < deadline;
       ++round) {
    Capture capture("info");
    seen = seen || capture.contains({"relayed"});
    (void)capture.lines();
  }
  stop = true;
  server.join();
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace pelm::log
