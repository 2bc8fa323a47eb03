#include "pelm/base/log.hpp"

#include <gtest/gtest.h>

namespace pelm::log {
namespace {

TEST(Log, LineHasLevelTargetMessageAndFields) {
  Capture capture("info");
  info("pelm_agent::session", "joined the room; waiting for the document",
       {{"transport", "typed-endpoint"}, {"record", std::optional<std::string>{}},
        {"bytes", 42}, {"live", false}, {"name", "two words"}});
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" info pelm_agent::session: joined the room; waiting for the document "
                          "transport=typed-endpoint record=none bytes=42 live=false "
                          "name=\"two words\""),
            std::string::npos)
      << lines[0];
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

}  // namespace
}  // namespace pelm::log
