/*
 * Tests the agent's command-line parser, which returns either the agent settings or an exit
 * carrying a status and the text meant for stdout and stderr. A table drives the exit cases: each
 * names the status, which stream must hold a given fragment, and requires the other stream to stay
 * empty. Every status-2 error must also print the usage line on stderr. The remaining tests cover
 * the defaults, that every option reaches the settings, and the permission context built from the
 * agent's name.
 */
#include "pelm/agent/cli.hpp"

#include <gtest/gtest.h>

namespace pelm::agent {
namespace {

// A valid workspace UUID, so that in each case only the option under test can make parsing fail.
constexpr const char* kRoom = "67e55044-10b1-426f-9247-bb680e5fe0c8";
// The --version cases expect this string after "pelm-agent " and followed by a newline.
constexpr std::string_view kVersion = "1.2.3 (git 0123456789ab)";

// Fixes the version so each test passes only its argument list.
std::variant<AgentSettings, CliExit> parse(const std::vector<std::string>& args) {
  return parse_command_line(args, kVersion);
}

TEST(CommandLine, ExitsAndStreams) {
  struct Case {
    std::vector<std::string> args;
    int status;
    bool on_stdout;
    std::string must_contain;
  };
  // The value 18446744073709551616 is one past the unsigned 64-bit maximum and is rejected, while
  // the maximum itself is accepted elsewhere. "-v" and "-V" are errors, and --version succeeds
  // even after a workspace is given.
  const std::vector<Case> cases = {
      {{}, 2, false, "--workspace is required"},
      {{"--workspace", "not-a-uuid"}, 2, false, "not-a-uuid"},
      {{"--workspace", kRoom, "--pace-ms", "-1"}, 2, false, "-1"},
      {{"--workspace", kRoom, "--settle-ms", "1.5"}, 2, false, "1.5"},
      {{"--workspace", kRoom, "--model-timeout-ms", "+5"}, 2, false, "+5"},
      {{"--workspace", kRoom, "--await-document-ms", "18446744073709551616"},
       2,
       false,
       "milliseconds"},
      {{"--workspace", kRoom, "--bogus"}, 2, false, "--bogus"},
      {{"--workspace", kRoom, "stray"}, 2, false, "stray"},
      {{"--workspace", kRoom, "-v"}, 2, false, "-v"},
      {{"--workspace", kRoom, "-V"}, 2, false, "-V"},
      {{"--version"}, 0, true, "pelm-agent 1.2.3 (git 0123456789ab)\n"},
      {{"--workspace", kRoom, "--version"}, 0, true, "pelm-agent 1.2.3 (git 0123456789ab)\n"},
      {{"--workspace", kRoom, "--name", ""}, 2, false, "--name: the agent's name is empty"},
      {{"--workspace", kRoom, "--name", "Cla\xffude"},
       2,
       false,
       "--name: the agent's name is not UTF-8"},
      {{"-h"}, 0, true, "Short on purpose: an instruction must never wait on the network\n"},
      {{"--help"}, 0, true, "Bounds the retries too"},
      {{"--help"}, 0, true, "permission- filtered action catalogue"},
      {{"--help"}, 0, true, "A participant without a window: joins a word-processor document"},
      {{"--help"}, 0, true, "--model-timeout-ms MODEL_TIMEOUT_MS"},
      {{"-h"}, 0, true, "--await-document-ms AWAIT_DOCUMENT_MS"},
      {{"-h"}, 0, true, "--version"},
      {{"--help"}, 0, true, "--version"},
  };
  for (const auto& c : cases) {
    const auto result = parse(c.args);
    const std::string what = ::testing::PrintToString(c.args);
    // ASSERT returns from the whole test, so a case that yields settings skips every later case.
    ASSERT_TRUE(std::holds_alternative<CliExit>(result)) << what;
    const auto& exit = std::get<CliExit>(result);
    EXPECT_EQ(exit.status, c.status) << what;
    // Help and version output go to stdout with status 0; errors go to stderr with status 2.
    const auto& stream = c.on_stdout ? exit.out : exit.err;
    const auto& other = c.on_stdout ? exit.err : exit.out;
    EXPECT_NE(stream.find(c.must_contain), std::string::npos) << what << "\n" << stream;
    // The other stream must be empty, so a message never appears on both streams.
    EXPECT_TRUE(other.empty()) << what;
    if (c.status == 2) {
      EXPECT_NE(exit.err.find("Usage: pelm-agent"), std::string::npos) << what;
    }
  }
}

// "-h" and "--help" differ: only the long form includes the extended model-timeout text that the
// table finds under "--help".
TEST(CommandLine, ShortHelpOmitsTheLongTextOfTheModelTimeout) {
  const auto exit = std::get<CliExit>(parse({"-h"}));
  EXPECT_EQ(exit.out.find("Bounds the retries too"), std::string::npos);
}

// Record and endpoint test false here, so they are absent unless given.
TEST(CommandLine, DefaultsWithOnlyAWorkspace) {
  const auto s = std::get<AgentSettings>(parse({"--workspace", kRoom}));
  EXPECT_EQ(s.room.to_string(), kRoom);
  EXPECT_EQ(s.app, "so.pelm.word-processor");
  EXPECT_EQ(s.name, "Claude");
  EXPECT_FALSE(s.record);
  EXPECT_FALSE(s.endpoint);
  EXPECT_EQ(s.pace, std::chrono::milliseconds(250));
  EXPECT_EQ(s.model_timeout, std::chrono::seconds(9));
  EXPECT_EQ(s.await_document, std::chrono::seconds(60));
  EXPECT_EQ(s.settle, std::chrono::nanoseconds(0));
  EXPECT_TRUE(s.use_model);
  EXPECT_FALSE(s.once);
  EXPECT_FALSE(s.task_runs);
}

TEST(CommandLine, EveryOptionReachesTheSettings) {
  // This mixes the "--opt=value" and "--opt value" forms, keeps a record value containing a space
  // as one argument, and accepts zero durations.
  const auto s = std::get<AgentSettings>(parse(
      {"--workspace", kRoom, "--record", "file:/tmp/a b.docx", "--app", "so.pelm.chat", "--name",
       "Ada", "--endpoint", "/tmp/broker.sock", "--pace-ms", "1001", "--once", "--task-runs",
       "--no-model", "--model-timeout-ms=0", "--await-document-ms", "0", "--settle-ms",
       "18446744073709551615"}));
  EXPECT_EQ(s.record, "file:/tmp/a b.docx");
  EXPECT_EQ(s.app, "so.pelm.chat");
  EXPECT_EQ(s.name, "Ada");
  EXPECT_EQ(s.endpoint, std::filesystem::path("/tmp/broker.sock"));
  EXPECT_EQ(s.pace, std::chrono::milliseconds(1001));
  EXPECT_TRUE(s.once);
  EXPECT_TRUE(s.task_runs);
  EXPECT_FALSE(s.use_model);
  EXPECT_EQ(s.model_timeout, std::chrono::nanoseconds(0));
  EXPECT_EQ(s.await_document, std::chrono::nanoseconds(0));
  EXPECT_EQ(s.settle, std::chrono::nanoseconds::max());  // saturates instead of overflowing
}

// The --name value becomes the single Agent principal. It gets one invited, room-scoped Write
// grant on the word processor. The check passes a Write invoke on another app but refuses Invite
// level, so the grant tops out at Write.
TEST(CommandLine, PermissionContextGrantsTheAgentWriteInItsRoom) {
  using namespace permissions;
  const auto s = std::get<AgentSettings>(parse({"--workspace", kRoom, "--name", "Ada"}));
  ASSERT_EQ(s.permissions.principals().size(), 1u);
  EXPECT_EQ(s.permissions.principals()[0], (Principal{PrincipalKind::Agent, "Ada"}));
  ASSERT_EQ(s.permissions.grants().size(), 1u);
  const auto& g = s.permissions.grants()[0];
  EXPECT_EQ(g.state, "invited");
  EXPECT_EQ(g.app, "so.pelm.word-processor");
  EXPECT_EQ(g.scope, Scope::Room);
  EXPECT_EQ(g.level, Level::Write);
  EXPECT_TRUE(s.permissions.check({Invoke{"photos", "create-album"}, Level::Write}));
  EXPECT_FALSE(s.permissions.check({Invoke{"chat", "invite"}, Level::Invite}));
}

}  // namespace
}  // namespace pelm::agent
