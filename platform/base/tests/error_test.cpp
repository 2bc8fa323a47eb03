/*
 * Tests Result, Expected and the error macros. Small helpers build failing and succeeding results.
 * The tests check how context layers onto an Error's display string, how PELM_ASSIGN and
 * PELM_TRY_CTX pass errors upward, conversion to and from std::expected, and that Expected
 * compares with plain values.
 */
#include "pelm/base/error.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace pelm {
namespace {

Result<int> parse_positive(int v) {
  if (v <= 0) return fail("not positive");
  return v;
}

Result<int> doubled(int v) {
  // PELM_ASSIGN returns early with parse_positive's error, so doubled(-1) displays just "not
  // positive"; doubled(4) binds x to 4 and returns 8.
  PELM_ASSIGN(int x, parse_positive(v));
  return x * 2;
}

Result<> checked(int v) {
  // On failure the context is put in front, giving "check the value: not positive" for 0; on
  // success control falls through to the empty Result.
  PELM_TRY_CTX(parse_positive(v), "check the value");
  return {};
}

TEST(Error, ContextChainReadsOutermostFirst) {
  auto e = Error("connection refused");
  // Each context call wraps the previous display, so the last one added is printed first, while
  // message() keeps only the original text.
  e.context("connect to typed endpoint at /tmp/x").context("open the session");
  EXPECT_EQ(e.display(), "open the session: connect to typed endpoint at /tmp/x: connection refused");
  EXPECT_EQ(e.message(), "connection refused");
}

TEST(Error, MacrosPropagateAndAddContext) {
  EXPECT_EQ(doubled(4).value(), 8);
  EXPECT_EQ(doubled(-1).error().display(), "not positive");
  EXPECT_TRUE(checked(3).has_value());
  EXPECT_EQ(checked(0).error().display(), "check the value: not positive");
}

TEST(Error, ResultConvertsToAndFromStdExpected) {
  const std::expected<int, Error> failed = std::unexpected(Error("disk full"));
  const Result<int> from_failed = failed;
  ASSERT_FALSE(from_failed.has_value());
  EXPECT_EQ(from_failed.error().message(), "disk full");

  const Result<int> from_value = std::expected<int, Error>(7);
  EXPECT_EQ(from_value.value(), 7);

  const std::expected<int, Error> back = doubled(-1);
  EXPECT_EQ(back.error().display(), "not positive");
  // Converting back to Result must compare equal to a separately made failure, so two Errors with
  // the same text compare equal.
  EXPECT_EQ(Result<int>(back), doubled(-1));
}

// A registry of callables returning an Expected: walking it compares iterators whose
// argument-dependent lookup reaches Expected's comparisons, which must not take part.
struct Output {
  int n;
  friend bool operator==(const Output&, const Output&) = default;
};

TEST(Error, ExpectedComparesWithValuesAndStaysOutOfUnrelatedComparisons) {
  using Handler = std::function<Expected<Output, std::string>(int)>;
  const std::vector<std::pair<std::string, Handler>> handlers = {
      {"double", [](int n) -> Expected<Output, std::string> { return Output{2 * n}; }},
      {"refuse", [](int) -> Expected<Output, std::string> { return std::unexpected("no"); }}};
  std::vector<std::string> names;
  for (const auto& [name, handler] : handlers) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"double", "refuse"}));

  EXPECT_EQ(handlers[0].second(4), Output{8});
  // Comparing with a value is false, not an error, both when the held value differs and when the
  // Expected holds an error.
  EXPECT_FALSE(handlers[0].second(4) == Output{9});
  EXPECT_FALSE(handlers[1].second(4) == Output{8});
  EXPECT_EQ(handlers[1].second(4).error(), "no");
}

}  // namespace
}  // namespace pelm
