/*
 * Tests ActionContext as a JSON record and as the source of a change message. to_json writes
 * members in a fixed order and drops an unset purpose or group, and from_json must rebuild an
 * equal value. Reading accepts absent members, unknown members and a null group. A member of the
 * wrong shape, or text that is not one complete JSON object, fails the whole record.
 */
#include "pelm/actions/context.hpp"

#include <gtest/gtest.h>

namespace pelm::actions {
namespace {

// Sets every member, including the optional purpose and group and one facet, so a round trip
// covers every member the writer and reader handle.
ActionContext full_context() {
  ActionContext c;
  c.action_label = "Agent task";
  c.app = {"so.pelm.word-processor", "Agent"};
  c.resource = {"notes.md", "document", "notes.md"};
  c.purpose = "turn the bullets into a table";
  c.group = ActionGroup{"run-7", "turn the bullets into a table", "agent-run"};
  c.facets = {{"assigned-by", "ana"}};
  return c;
}

TEST(ActionContextTest, RoundTripKeepsDeclaredMemberOrder) {
  ActionContext c = full_context();
  EXPECT_EQ(json::dump(c.to_json()),
            R"({"action_label":"Agent task","app":{"id":"so.pelm.word-processor","label":"Agent"},)"
            R"("resource":{"id":"notes.md","kind":"document","label":"notes.md"},)"
            R"("purpose":"turn the bullets into a table",)"
            R"("group":{"id":"run-7","label":"turn the bullets into a table","kind":"agent-run"},)"
            R"("facets":[{"key":"assigned-by","value":"ana"}]})");
  // Reads back from the Json value rather than from text, so this checks the structural reader
  // apart from the text parser used below.
  auto back = ActionContext::from_json(c.to_json());
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(*back, c);

  // Absent optional members are left out, and read back as absent.
  ActionContext empty;
  // An unset purpose and group produce no keys at all, while app and resource are still written as
  // objects of empty strings and facets as an empty array.
  EXPECT_EQ(json::dump(empty.to_json()),
            R"({"action_label":"","app":{"id":"","label":""},)"
            R"("resource":{"id":"","kind":"","label":""},"facets":[]})");
  auto empty_back = ActionContext::from_json(empty.to_json());
  ASSERT_TRUE(empty_back.has_value());
  EXPECT_EQ(*empty_back, empty);
}

TEST(ActionContextTest, MissingMembersTakeEmptyDefaultsAndUnknownOnesAreIgnored) {
  auto c = ActionContext::from_json_text(
      R"({"purpose":"tidy up","extra":{"deep":[1,2]},"app":{"id":"a","label":"A","icon":"x"},)"
      R"("group":null})");
  ASSERT_TRUE(c.has_value()) << c.error().display();
  EXPECT_EQ(c->action_label, "");
  EXPECT_EQ(c->app, (ActionApp{"a", "A"}));
  EXPECT_EQ(c->resource, ActionResource{});
  EXPECT_EQ(c->purpose, "tidy up");
  EXPECT_EQ(c->group, std::nullopt);
  EXPECT_TRUE(c->facets.empty());

  auto bare = ActionContext::from_json_text("{}");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(*bare, ActionContext{});
}

TEST(ActionContextTest, MalformedRecordsAreRefusedWhole) {
  // Each case must fail as a whole: a root that is not an object, a member of the wrong JSON type,
  // an app or group missing a field, a facet that is not a full key/value pair of strings,
  // unterminated text, or characters after the object.
  const std::vector<std::string> cases = {
      R"([])",
      R"("context")",
      R"({"action_label":3})",
      R"({"app":"word-processor"})",
      R"({"app":{"id":"a"}})",
      R"({"resource":{"id":"r","kind":"k","label":7}})",
      R"({"purpose":false})",
      R"({"group":{"id":"g","label":"l"}})",
      R"({"group":[]})",
      R"({"facets":{"key":"k","value":"v"}})",
      R"({"facets":[{"key":"k"}]})",
      R"({"facets":[{"key":"k","value":"v"},"loose"]})",
      R"({"facets":[{"key":"k","value":null}]})",
      R"({"action_label":"x")",
      R"({"action_label":"x"} trailing)",
  };
  for (const std::string& text : cases) {
    EXPECT_FALSE(ActionContext::from_json_text(text).has_value()) << text;
  }
}

TEST(ActionContextTest, ChangeMessageFromLabelAndPurpose) {
  struct Case {
    std::string label;
    std::optional<std::string> purpose;
    std::optional<std::string> expected;
  };
  // Label and purpose are trimmed first, so "  Agent task " and "\ttidy\n" give "Agent task:
  // tidy". A blank purpose leaves just the label, a blank label leaves just the purpose, and when
  // both are blank there is no message.
  const std::vector<Case> cases = {
      {"Agent task", "turn the bullets into a table", "Agent task: turn the bullets into a table"},
      {"  Agent task ", "\ttidy\n", "Agent task: tidy"},
      {"Agent task", std::nullopt, "Agent task"},
      {"Agent task", "   ", "Agent task"},
      {"", "tidy", "tidy"},
      {" ", std::nullopt, std::nullopt},
      {"", "", std::nullopt},
  };
  for (const Case& c : cases) {
    ActionContext context;
    context.action_label = c.label;
    context.purpose = c.purpose;
    EXPECT_EQ(context.change_message(), c.expected) << c.label;
  }
}

TEST(ActionContextTest, WithFacetAppendsToACopy) {
  ActionContext base = full_context();
  // with_facet appends to the end of a new context and leaves base with its one facet.
  ActionContext more = base.with_facet("source", "keywords");
  ASSERT_EQ(more.facets.size(), 2u);
  EXPECT_EQ(more.facets[1], (ActionFacet{"source", "keywords"}));
  EXPECT_EQ(base.facets.size(), 1u);

  // nonempty rejects only the empty string and keeps a lone space, so unlike change_message it
  // does not trim.
  EXPECT_EQ(context::nonempty(""), std::nullopt);
  EXPECT_EQ(context::nonempty(" "), " ");
  EXPECT_EQ(context::nonempty("ana"), "ana");
}

}  // namespace
}  // namespace pelm::actions
