// The command line of pelm-peer: defaults, sources, and every refusal with its message.
#include "pelm/peer/options.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace pelm::peer {
namespace {

// Fixed workspace id used by base(); a truncated form of it is refused in the failure cases.
constexpr const char* kRoom = "67e55044-10b1-426f-9247-bb680e5fe0c8";

std::variant<PeerOptions, CliExit> parse(const std::vector<std::string>& args) {
  // VersionExitsZeroOnStandardOutput expects this string to follow "pelm-peer " exactly.
  return parse_command_line(args, "1.2.3 (git 0123456789ab)");
}

class Options : public ::testing::Test {
 protected:
  // Each test gets a fresh folder holding a small Markdown file, so options that require a
  // readable file pass; TearDown removes the folder.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("pelm-peer-options-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    std::ofstream(file()) << "# Notes\n";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string file() const { return (dir_ / "notes.md").string(); }
  // Provides the two required options; extra arguments are appended after them.
  std::vector<std::string> base(std::vector<std::string> more = {}) const {
    std::vector<std::string> args{"--socket", "/tmp/room.sock", "--workspace", kRoom};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  std::filesystem::path dir_;
};

// With only the required options, no source, typing, save or watch is set, and the timing defaults
// are 40, 1500 and 30000 ms.
TEST_F(Options, DefaultsFollowTheAgentsRoute) {
  auto parsed = parse(base());
  ASSERT_TRUE(std::holds_alternative<PeerOptions>(parsed)) << std::get<CliExit>(parsed).err;
  const auto& o = std::get<PeerOptions>(parsed);
  EXPECT_EQ(o.socket, "/tmp/room.sock");
  EXPECT_EQ(o.room.to_string(), kRoom);
  EXPECT_EQ(o.app, "so.pelm.word-processor");
  EXPECT_FALSE(o.record);
  EXPECT_EQ(o.name, "peer");
  EXPECT_EQ(o.source, SourceKind::None);
  EXPECT_FALSE(o.type_text);
  EXPECT_FALSE(o.type_into);
  EXPECT_EQ(o.type_interval, std::chrono::milliseconds(40));
  EXPECT_EQ(o.quiet, std::chrono::milliseconds(1500));
  EXPECT_EQ(o.timeout, std::chrono::milliseconds(30000));
  EXPECT_FALSE(o.save);
  EXPECT_FALSE(o.watch);
}

// A --timeout-ms of 0 is accepted; Peer::run treats a zero timeout as none.
TEST_F(Options, EveryOptionIsTaken) {
  auto parsed = parse(
      base({"--app", "so.pelm.word-processor", "--record", "file:/tmp/brief.docx", "--name", "ann",
            "--markdown", file(), "--type", "Claude: hi", "--type-into", "Claude:",
            "--type-interval-ms", "0", "--quiet-ms",
            "250", "--timeout-ms", "0", "--save", (dir_ / "out.bin").string(), "--watch"}));
  ASSERT_TRUE(std::holds_alternative<PeerOptions>(parsed)) << std::get<CliExit>(parsed).err;
  const auto& o = std::get<PeerOptions>(parsed);
  EXPECT_EQ(o.record, "file:/tmp/brief.docx");
  EXPECT_EQ(o.name, "ann");
  EXPECT_EQ(o.source, SourceKind::Markdown);
  EXPECT_EQ(o.source_path, file());
  EXPECT_EQ(o.type_text, "Claude: hi");
  EXPECT_EQ(o.type_into, "Claude:");
  EXPECT_EQ(o.type_interval, std::chrono::milliseconds(0));
  EXPECT_EQ(o.quiet, std::chrono::milliseconds(250));
  EXPECT_EQ(o.timeout, std::chrono::milliseconds(0));
  EXPECT_EQ(o.save, dir_ / "out.bin");
  EXPECT_TRUE(o.watch);
}

// --seed requires a non-word-processor --app, while --document works under any app.
TEST_F(Options, EachSourceNamesItsKind) {
  const std::vector<std::pair<std::vector<std::string>, SourceKind>> cases = {
      {{"--markdown", file()}, SourceKind::Markdown},
      {{"--app", "so.pelm.chat", "--seed", file()}, SourceKind::Seed},
      {{"--document", file()}, SourceKind::Document},
      {{"--app", "so.pelm.photos", "--document", file()}, SourceKind::Document},
  };
  for (const auto& [args, kind] : cases) {
    auto parsed = parse(base(args));
    ASSERT_TRUE(std::holds_alternative<PeerOptions>(parsed)) << std::get<CliExit>(parsed).err;
    EXPECT_EQ(std::get<PeerOptions>(parsed).source, kind) << args[0];
    EXPECT_EQ(std::get<PeerOptions>(parsed).source_path, file());
  }
}

TEST_F(Options, HelpExitsZeroOnStandardOutput) {
  // Help needs none of the required options and writes nothing to standard error.
  for (const char* flag : {"-h", "--help"}) {
    auto parsed = parse({flag});
    ASSERT_TRUE(std::holds_alternative<CliExit>(parsed));
    const auto& exit = std::get<CliExit>(parsed);
    EXPECT_EQ(exit.status, 0);
    EXPECT_NE(exit.out.find("--type-interval-ms"), std::string::npos) << exit.out;
    EXPECT_NE(exit.out.find("--version"), std::string::npos) << exit.out;
    EXPECT_EQ(exit.err, "");
  }
}

// --version needs none of the required options, as help does.
TEST_F(Options, VersionExitsZeroOnStandardOutput) {
  // Checked both alone and alongside the required options, with identical output.
  for (const auto& args : {std::vector<std::string>{"--version"}, base({"--version"})}) {
    auto parsed = parse(args);
    ASSERT_TRUE(std::holds_alternative<CliExit>(parsed));
    const auto& exit = std::get<CliExit>(parsed);
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(exit.out, "pelm-peer 1.2.3 (git 0123456789ab)\n");
    EXPECT_EQ(exit.err, "");
  }
}

TEST_F(Options, BadArgumentsExitTwoWithAClearMessage) {
  // The parent folder does not exist, so --save is refused while parsing.
  const std::string missing_folder = (dir_ / "no-such-folder" / "out.bin").string();
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Covers sign prefixes, fractions and values above 1000000000000 for the millisecond options,
  // options that exclude each other, options that clash with --app, and lone bytes that are not
  // UTF-8.
  const std::vector<Case> cases = {
      {{"--workspace", kRoom}, "--socket is required"},
      {{"--socket", "/tmp/room.sock"}, "--workspace is required"},
      {base({"--bogus"}), "The following argument was not expected: --bogus"},
      {{"--socket", "/tmp/room.sock", "--workspace", "67e55044"}, "expected a UUID"},
      {base({"--markdown", file(), "--document", file()}), "excludes"},
      {base({"--app", "so.pelm.chat", "--seed", file(), "--document", file()}), "excludes"},
      {base({"--markdown", (dir_ / "absent.md").string()}), "is not a readable file"},
      {base({"--document", dir_.string()}), "is not a readable file"},
      {base({"--type-interval-ms", "-5"}), "expected a whole number of milliseconds"},
      {base({"--quiet-ms", "1.5"}), "expected a whole number of milliseconds"},
      {base({"--timeout-ms", "+10"}), "expected a whole number of milliseconds"},
      {base({"--timeout-ms", "1000000000001"}), "from 0 to 1000000000000"},
      {base({"--app", "so.pelm.chat", "--markdown", file()}),
       "--markdown builds a word-processor document, but --app is so.pelm.chat"},
      {base({"--seed", file()}), "--seed builds a JSON document for another app"},
      {base({"--app", "so.pelm.photos", "--type", "x"}), "--type appends a paragraph"},
      {base({"--type", ""}), "--type needs at least one character"},
      {base({"--type", "\xff"}), "--type must be valid UTF-8"},
      {base({"--type-into", "Claude:"}), "--type-into says where --type types; give --type too"},
      {base({"--type", "x", "--type-into", "\xff"}), "--type-into must be valid UTF-8"},
      {base({"--name", ""}), "--name must not be empty"},
      {base({"--app", ""}), "--app must not be empty"},
      {base({"--save", missing_folder}), "the folder of '" + missing_folder + "' does not exist"},
  };
  // Each refusal exits with status 2, leaves standard output empty, and puts its message on
  // standard error together with the usage text.
  for (const auto& c : cases) {
    auto parsed = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<CliExit>(parsed)) << c.message;
    const auto& exit = std::get<CliExit>(parsed);
    EXPECT_EQ(exit.status, 2) << c.message;
    EXPECT_EQ(exit.out, "");
    EXPECT_NE(exit.err.find(c.message), std::string::npos) << exit.err;
    EXPECT_NE(exit.err.find("Usage: pelm-peer"), std::string::npos) << exit.err;
  }
}

}  // namespace
}  // namespace pelm::peer
