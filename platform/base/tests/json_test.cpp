/*
 * Tests the Json type and the json helpers. It covers member order on write and parse, and the
 * tagged-variant shape in its unit and field forms. It also covers UTF-8 repair on dump, a nesting
 * limit checked before parsing, and the shared JSON test suite. The last tests use read_record and
 * write_value on a record that lists its required members and its members omitted when empty.
 */
#include "pelm/base/json.hpp"
#include "pelm/base/json_record.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace pelm {
namespace {

TEST(Json, KeepsMemberOrder) {
  Json j = Json::object();
  j["zeta"] = 1;
  j["alpha"] = 2;
  // Members come out in insertion order, not sorted, both for objects built in code and for parsed
  // text.
  EXPECT_EQ(json::dump(j), R"({"zeta":1,"alpha":2})");
  EXPECT_EQ(json::dump(*json::parse(R"({"b":1,"a":2})")), R"({"b":1,"a":2})");
}

TEST(Json, TaggedVariants) {
  EXPECT_EQ(json::dump(json::unit("Bold")), R"("Bold")");
  EXPECT_EQ(json::dump(json::tagged("Heading", {{"level", 2}})), R"({"Heading":{"level":2}})");
  auto unit = json::read_tagged(Json("Bold"));
  ASSERT_TRUE(unit);
  EXPECT_EQ(unit->name, "Bold");
  // A bare string is a unit variant, so it has no fields to read.
  EXPECT_EQ(unit->fields, nullptr);
  const Json v = *json::parse(R"({"Heading":{"level":2}})");
  auto t = json::read_tagged(v);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->name, "Heading");
  EXPECT_EQ((*t->fields)["level"], 2);
  // A tagged value has exactly one member; an object with two members, or a number, is not a
  // variant.
  EXPECT_FALSE(json::read_tagged(*json::parse(R"({"a":1,"b":2})")));
  EXPECT_FALSE(json::read_tagged(Json(3)));
}

TEST(Json, DumpReplacesInvalidUtf8InsteadOfThrowing) {
  Json j = std::string("a\xFF");
  // The invalid byte 0xFF becomes U+FFFD, whose UTF-8 encoding is EF BF BD.
  EXPECT_EQ(json::dump(j), "\"a\xEF\xBF\xBD\"");
}

TEST(Json, RefusesDeepNestingBeforeParsing) {
  EXPECT_FALSE(json::parse(std::string(100000, '[')));
  EXPECT_TRUE(json::parse(std::string(10, '[') + std::string(10, ']')));
  // The second argument caps the depth: three nested arrays go past a limit of 2.
  EXPECT_FALSE(json::parse("[[[1]]]", 2));
  // Brackets inside strings do not count.
  EXPECT_TRUE(json::parse("\"" + std::string(1000, '[') + "\""));
}

// JSONTestSuite: y_ must parse, n_ must be refused. i_ files are ours to decide: we accept
// what nlohmann accepts there (huge numbers become doubles or infinities are refused) and
// refuse invalid UTF-8 and lone surrogates; the only requirement we hold them to is no crash.
TEST(Json, SurvivesTheJsonTestSuite) {
  const std::filesystem::path dir = PELM_SHARED_DATA "/json-test-suite/test_parsing";
  if (!std::filesystem::exists(dir)) GTEST_SKIP() << "shared data not present: " << dir;
  int checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    const auto name = entry.path().filename().string();
    const auto parsed = json::parse(buf.str());
    if (name.starts_with("y_")) EXPECT_TRUE(parsed.has_value()) << name;
    if (name.starts_with("n_")) EXPECT_FALSE(parsed.has_value()) << name;
    // Whatever parses must also dump without throwing.
    if (parsed) (void)json::dump(*parsed);
    ++checked;
  }
  // Requiring many files keeps an empty or wrong folder from passing without notice.
  EXPECT_GT(checked, 300);
}


// A record that relaxes its form: only "id" is required, "note" is left out when empty.
struct Relaxed {
  std::string id;
  std::string source = "user";
  std::optional<std::string> note;
  std::optional<std::string> extra;
  static constexpr std::array<std::string_view, 1> kRequiredMembers{"id"};
  static constexpr std::array<std::string_view, 1> kOmittedWhenEmpty{"note"};
  template <class S, class V>
  static void fields(S& s, V&& v) {
    // The comma operator calls v once per member, in this order, and that order fixes the order of
    // the written members.
    v("id", s.id), v("source", s.source), v("note", s.note), v("extra", s.extra);
  }
};

TEST(JsonRecord, RequiredMembersAndDefaultsOfARelaxedRecord) {
  // Only id is present, so source keeps its initializer and note stays empty.
  auto defaulted = json::read_record<Relaxed>(Json::parse(R"({"id": "a"})"));
  ASSERT_TRUE(defaulted) << defaulted.error().display();
  EXPECT_EQ(defaulted->source, "user");
  EXPECT_FALSE(defaulted->note);
  auto missing = json::read_record<Relaxed>(Json::parse(R"({"source": "map"})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "missing member \"id\"");
  auto wrong = json::read_record<Relaxed>(Json::parse(R"({"id": "a", "source": 3})"));
  ASSERT_FALSE(wrong);
  // A type mismatch names the member before the reason.
  EXPECT_EQ(wrong.error().display(), "source: expected a string");
}

TEST(JsonRecord, OmitsOnlyTheListedEmptyMembers) {
  EXPECT_EQ(json::dump(json::write_value(Relaxed{"a", "user", std::nullopt, std::nullopt})),
            R"({"id":"a","source":"user","extra":null})");
  EXPECT_EQ(json::dump(json::write_value(Relaxed{"a", "user", "n", std::nullopt})),
            R"({"id":"a","source":"user","note":"n","extra":null})");
}

}  // namespace
}  // namespace pelm
