/*
 * Tests read_regular_file against a table of cases built in a per-process temporary folder: plain
 * files, a size cap met exactly and exceeded, a symbolic link followed or refused, and paths that
 * are not regular files. Each case runs under its own name and either matches the bytes read or
 * finds a fragment in the error's display string.
 */
#include "pelm/base/file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace pelm {
namespace {

namespace fs = std::filesystem;

TEST(ReadRegularFile, ReadsRegularFilesAndRefusesEverythingElseWithoutWaiting) {
  // The process id keeps test runs that happen at the same time from sharing one folder.
  const fs::path dir = fs::temp_directory_path() / ("pelm-file-test-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "small") << "hello";
  std::ofstream(dir / "big") << std::string(5000, 'x');
  // Nothing ever writes to this FIFO, so a reader that opened it with a blocking open would wait
  // forever; the case expects a prompt refusal instead.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir / "small", dir / "link");

  struct Case {
    std::string name;
    fs::path path;
    ReadFileOptions options;
    std::string expected;  // the bytes, or "error:" and a part of the error
  };
  const std::vector<Case> cases = {
      {"a regular file", dir / "small", {}, "hello"},
      {"a file of exactly the cap", dir / "small", {.max_bytes = 5}, "hello"},
      {"a symbolic link, followed", dir / "link", {}, "hello"},
      {"a symbolic link, refused", dir / "link", {.follow_symlinks = false}, "error:cannot open"},
      {"a file over the cap", dir / "big", {.max_bytes = 4096}, "error:more than the 4096"},
      {"a folder", dir, {}, "error:is not a regular file"},
      {"a FIFO", dir / "fifo", {}, "error:is not a regular file"},
      {"an endless device", "/dev/zero", {}, "error:is not a regular file"},
      {"nothing there", dir / "missing", {}, "error:cannot open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read_regular_file(c.path.string(), c.options);
    // substr(6) drops the "error:" marker, which leaves the fragment to look for in the display
    // string.
    if (c.expected.starts_with("error:")) {
      ASSERT_FALSE(got.has_value());
      EXPECT_THAT(got.error().display(), ::testing::HasSubstr(c.expected.substr(6)));
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().display();
      EXPECT_EQ(*got, c.expected);
    }
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace pelm
