/*
 * Tests permission decisions as a table of contexts and requests, the empty-grant case, and the
 * short name derivation.
 */
#include "pelm/permissions/permissions.hpp"

#include <gtest/gtest.h>

namespace pelm::permissions {
namespace {

// Builds a context with one acting principal and one grant on the word-processor package. Changing
// the grantee or the state makes the grant not apply, and kind sets the kind of both the principal
// and the grantee.
PermissionContext agent_context(Scope scope, Level level, std::string state = "invited",
                                std::string grantee = "Claude",
                                PrincipalKind kind = PrincipalKind::Agent) {
  const Principal me{kind, "Claude"};
  return PermissionContext::from_capabilities(
      {me}, {Grant{Principal{kind, std::move(grantee)}, std::move(state), "so.pelm.word-processor",
                   scope, level, std::nullopt, std::nullopt}});
}

// Codes of a newer capability record that this build does not know.
constexpr auto kUnknownScope = static_cast<Scope>(7);
// These values have no enumerator and are reached only by a cast; each must make check return
// false.
constexpr auto kUnknownLevel = static_cast<Level>(9);
constexpr auto kUnknownKind = static_cast<PrincipalKind>(5);

TEST(Permissions, DecisionTable) {
  struct Case {
    const char* what;
    PermissionContext ctx;
    PermissionRequest request;
    bool allowed;
  };
  // The agent's own grant: room scope, write level.
  const auto room_write = agent_context(Scope::Room, Level::Write);
  // The same grant with Application scope, so only requests naming "word-processor" match the
  // grant's "so.pelm.word-processor".
  const auto app_write = agent_context(Scope::Application, Level::Write);
  // Each case holds its own context; the room-scope write grant allows Read, Comment and Write in
  // any application and refuses Invite and Admin.
  const Case cases[] = {
      {"launch", room_write, {Launch{"photos"}, Level::Read}, true},
      {"read", room_write, {Invoke{"chat", "list"}, Level::Read}, true},
      {"comment", room_write, {Invoke{"word-processor", "add-comment"}, Level::Comment}, true},
      {"write", room_write, {Invoke{"photos", "create-album"}, Level::Write}, true},
      {"invite refused", room_write, {Invoke{"chat", "invite"}, Level::Invite}, false},
      {"admin refused", room_write, {Invoke{"chat", "admin"}, Level::Admin}, false},
      // Application scope covers only the named application.
      {"app scope, same app", app_write, {Invoke{"word-processor", "x"}, Level::Write}, true},
      {"app scope, other app", app_write, {Invoke{"photos", "x"}, Level::Read}, false},
      // Grants that do not apply.
      {"revoked",
       agent_context(Scope::Room, Level::Write, "revoked"),
       {Launch{"photos"}, Level::Read},
       false},
      {"someone else's grant",
       agent_context(Scope::Room, Level::Admin, "invited", "Mallory"),
       {Launch{"chat"}, Level::Read},
       false},
      {"unknown scope",
       agent_context(kUnknownScope, Level::Write),
       {Launch{"chat"}, Level::Read},
       false},
      {"unknown level",
       agent_context(Scope::Room, kUnknownLevel),
       {Launch{"chat"}, Level::Read},
       false},
      {"unknown principal kind",
       agent_context(Scope::Room, Level::Admin, "invited", "Claude", kUnknownKind),
       {Launch{"chat"}, Level::Read},
       false},
  };
  // The case name is streamed into the failure message to tell the rows apart.
  for (const auto& c : cases) EXPECT_EQ(c.ctx.check(c.request), c.allowed) << c.what;
}

TEST(Permissions, NoGrantsAllowsNothing) {
  const auto ctx =
      PermissionContext::from_capabilities({Principal{PrincipalKind::Agent, "Claude"}}, {});
  // With no grants, any_of over an empty list is false, even for the lowest request.
  EXPECT_FALSE(ctx.check({Launch{"photos"}, Level::Read}));
}

TEST(Permissions, ShortAppName) {
  EXPECT_EQ(short_app_name("so.pelm.word-processor"), "word-processor");
  // The bare prefix is kept whole rather than shortened to an empty name.
  EXPECT_EQ(short_app_name("so.pelm."), "so.pelm.");
  EXPECT_EQ(short_app_name("com.example.app"), "com.example.app");
}

}  // namespace
}  // namespace pelm::permissions
