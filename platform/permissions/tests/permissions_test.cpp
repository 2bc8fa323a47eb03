#include "pelm/permissions/permissions.hpp"

#include <gtest/gtest.h>

namespace pelm::permissions {
namespace {

PermissionContext agent_context(std::uint8_t scope, std::uint8_t level, std::string state = "invited",
                                std::string grantee = "Claude") {
  const Principal me{2, "Claude"};
  return PermissionContext::from_capabilities(
      {me}, {Grant{Principal{2, std::move(grantee)}, std::move(state), "so.pelm.word-processor",
                   scope, level, std::nullopt, std::nullopt}});
}

TEST(Permissions, DecisionTable) {
  struct Case {
    const char* what;
    PermissionContext ctx;
    PermissionRequest request;
    bool allowed;
  };
  const Case cases[] = {
      // The agent's own grant: room scope, write level.
      {"launch", agent_context(0, 2), {Launch{"photos"}, Level::kRead}, true},
      {"read", agent_context(0, 2), {Invoke{"chat", "list"}, Level::kRead}, true},
      {"comment", agent_context(0, 2), {Invoke{"word-processor", "add-comment"}, Level::kComment}, true},
      {"write", agent_context(0, 2), {Invoke{"photos", "create-album"}, Level::kWrite}, true},
      {"invite refused", agent_context(0, 2), {Invoke{"chat", "invite"}, Level::kInvite}, false},
      {"admin refused", agent_context(0, 2), {Invoke{"chat", "admin"}, Level::kAdmin}, false},
      // Application scope covers only the named application.
      {"app scope, same app", agent_context(1, 2), {Invoke{"word-processor", "x"}, Level::kWrite}, true},
      {"app scope, other app", agent_context(1, 2), {Invoke{"photos", "x"}, Level::kRead}, false},
      // Grants that do not apply.
      {"revoked", agent_context(0, 2, "revoked"), {Launch{"photos"}, Level::kRead}, false},
      {"someone else's grant", agent_context(0, 4, "invited", "Mallory"), {Launch{"chat"}, Level::kRead}, false},
      {"unknown scope", agent_context(7, 2), {Launch{"chat"}, Level::kRead}, false},
      {"unknown level", agent_context(0, 9), {Launch{"chat"}, Level::kRead}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.ctx.check(c.request), c.allowed) << c.what;
}

TEST(Permissions, NoGrantsAllowsNothing) {
  const auto ctx = PermissionContext::from_capabilities({Principal{2, "Claude"}}, {});
  EXPECT_FALSE(ctx.check({Launch{"photos"}, Level::kRead}));
}

TEST(Permissions, ShortAppName) {
  EXPECT_EQ(short_app_name("so.pelm.word-processor"), "word-processor");
  EXPECT_EQ(short_app_name("so.pelm."), "so.pelm.");
  EXPECT_EQ(short_app_name("com.example.app"), "com.example.app");
}

}  // namespace
}  // namespace pelm::permissions
