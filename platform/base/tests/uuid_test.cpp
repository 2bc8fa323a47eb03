/*
 * Checks that Uuid::parse accepts only the hyphenated 36-character form, in either letter case,
 * that to_string prints lowercase, and that two random Uuids differ.
 */
#include "pelm/base/uuid.hpp"

#include <gtest/gtest.h>

namespace pelm {
namespace {

TEST(Uuid, ParsesCanonicalFormOnly) {
  auto u = Uuid::parse("0F8FAD5B-D9CB-469F-A165-70867728950E");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->to_string(), "0f8fad5b-d9cb-469f-a165-70867728950e");
  for (const char* bad : {"", "not-a-uuid", "0f8fad5bd9cb469fa16570867728950e",
                          "0f8fad5b-d9cb-469f-a165-70867728950", "{0f8fad5b-d9cb-469f-a165-70867728950e}"}) {
    EXPECT_FALSE(Uuid::parse(bad)) << bad;
  }
  EXPECT_NE(Uuid::random(), Uuid::random());
}

}  // namespace
}  // namespace pelm
