/*
 * Tests how ActionArgs::bind_json binds a JSON object of arguments to a list of ActionParam, and
 * how parameter schemas are compiled and enforced. bind_one wraps one parameter and one value, so
 * most cases read as a single input. The tests cover the wire codes and names of value kinds, type
 * acceptance for each kind, required, optional, null and unknown members, typed accessors,
 * choices, every schema keyword at its bounds, pattern behaviour, match limits, and schemas that
 * cannot be used. Messages are compared exactly wherever a case fixes them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pelm/actions/params.hpp"

namespace pelm::actions {
namespace {

Expected<ActionArgs, ArgError> bind_one(const ActionParam& param, Json value) {
  // The argument object holds one member named after the parameter, so a case needs only a
  // parameter and a value.
  std::vector<ActionParam> params = {param};
  return ActionArgs::bind_json(params, Json{{param.name(), std::move(value)}});
}

// The codes and names travel on the wire and in catalogues: each kind keeps its own.
TEST(BindingTest, EveryValueKindHasItsWireCodeAndName) {
  struct Case {
    ValueKind kind;
    std::uint8_t code;
    std::string_view name;
  };
  const Case cases[] = {
      {ValueKind::Text, 0, "text"},         {ValueKind::Integer, 1, "integer"},
      {ValueKind::Number, 2, "number"},     {ValueKind::Boolean, 3, "boolean"},
      {ValueKind::Object, 4, "object"},     {ValueKind::Array, 5, "array"},
      {ValueKind::Resource, 6, "resource"}, {ValueKind::Datetime, 7, "datetime"},
      {ValueKind::Secret, 8, "secret"},
  };
  // Checking the count first makes a kind added to kValueKinds without a case here fail the test.
  ASSERT_EQ(std::size(cases), kValueKinds.size());
  for (const Case& c : cases) {
    EXPECT_EQ(type_code(c.kind), c.code) << c.name;
    EXPECT_EQ(value_kind_from_code(c.code), c.kind) << c.name;
    EXPECT_EQ(kValueKinds.at(c.code), c.kind) << c.name;
    EXPECT_EQ(name(c.kind), c.name);
  }
  // Codes outside 0 to 8, including negative ones, map to no kind.
  for (int code : {-1, 9, 255}) EXPECT_FALSE(value_kind_from_code(code).has_value()) << code;
}

TEST(BindingTest, EachTypeCodeAcceptsItsJsonTypeOnly) {
  struct Case {
    int code;
    Json good;
    Json bad;
  };
  // Each code gets one accepted and one refused value. For integers, 3.0 is whole and binds, while
  // "3" does not. A 64-bit value beyond the 2^53 exactness of doubles binds, while 1e300, though
  // whole, is refused. The largest signed 64-bit value binds, and the next one up, which only an
  // unsigned type holds, is refused. A datetime must be text, so a bare number is refused.
  const std::vector<Case> cases = {
      {0, "words", 5},
      {1, 42, 4.5},
      {1, 3.0, "3"},
      {1, -9007199254740993LL, 1e300},
      {1, 9223372036854775807ULL, 9223372036854775808ULL},
      {2, 0.25, "0.25"},
      {2, -7, true},
      {3, false, "false"},
      {4, Json{{"a", 1}}, Json::array({1})},
      {5, Json::array({1, "two"}), Json{{"a", 1}}},
      {6, "photos.album:holiday", Json::array()},
      {7, "2024-05-01T10:00:00Z", 1714557600},
      {8, "hunter2", Json::object()},
  };
  for (const Case& c : cases) {
    auto kind = value_kind_from_code(c.code);
    ASSERT_TRUE(kind.has_value());
    EXPECT_EQ(type_code(*kind), c.code);
    ActionParam param("v", "a value", *kind, true);
    auto good = bind_one(param, c.good);
    ASSERT_TRUE(good.has_value()) << name(*kind) << ": " << good.error().display_text();
    // An accepted value must read back equal to the value supplied.
    EXPECT_EQ(*good->value("v"), c.good);
    auto bad = bind_one(param, c.bad);
    ASSERT_FALSE(bad.has_value()) << name(*kind) << " accepted " << c.bad.dump();
    EXPECT_EQ(bad.error().kind, ArgError::Kind::WrongType);
    EXPECT_EQ(bad.error().param, "v");
    // Every wrong-type message starts with the same phrase naming the parameter.
    EXPECT_NE(bad.error().display_text().find("argument `v` must be"), std::string::npos)
        << bad.error().display_text();
  }
  EXPECT_FALSE(value_kind_from_code(9).has_value());
  EXPECT_FALSE(value_kind_from_code(-1).has_value());
}

TEST(BindingTest, RequiredOptionalNullAndUnknownMembers) {
  const std::vector<ActionParam> params = {
      ActionParam::text("text", "Replacement text").required(),
      ActionParam::text("date", "ISO-8601 date"),
  };
  struct Case {
    Json arguments;
    std::optional<ArgError::Kind> error;
    std::string param;
    std::string message;
  };
  // A null optional member counts as absent. An empty string still satisfies a required text
  // parameter, so required checks presence, not content. A null required member is Missing, just
  // like an omitted one. An unknown member's message lists the declared parameters in order.
  // Arguments that are not an object are NotAnObject, with param left empty.
  const std::vector<Case> cases = {
      {Json{{"text", "hi"}}, std::nullopt, "", ""},
      {Json{{"text", "hi"}, {"date", nullptr}}, std::nullopt, "", ""},
      {Json{{"text", ""}, {"date", "2024-01-01"}}, std::nullopt, "", ""},
      {Json::object(), ArgError::Kind::Missing, "text",
       "missing required argument `text` (Replacement text)"},
      {Json{{"text", nullptr}}, ArgError::Kind::Missing, "text",
       "missing required argument `text` (Replacement text)"},
      {Json{{"text", "hi"}, {"txet", "x"}}, ArgError::Kind::Unknown, "txet",
       "unknown argument `txet`: the parameters are `text`, `date`"},
      {Json::array({"hi"}), ArgError::Kind::NotAnObject, "",
       "the arguments must be a JSON object, not array"},
      {Json(nullptr), ArgError::Kind::NotAnObject, "",
       "the arguments must be a JSON object, not null"},
  };
  for (const Case& c : cases) {
    auto bound = ActionArgs::bind_json(params, c.arguments);
    if (!c.error) {
      ASSERT_TRUE(bound.has_value()) << c.arguments.dump() << ": " << bound.error().message;
      continue;
    }
    ASSERT_FALSE(bound.has_value()) << c.arguments.dump();
    EXPECT_EQ(bound.error().kind, *c.error) << c.arguments.dump();
    EXPECT_EQ(bound.error().param, c.param);
    EXPECT_EQ(bound.error().display_text(), c.message);
  }

  // With no parameters, the message says the operation takes none instead of listing an empty set.
  auto none = ActionArgs::bind_json({}, Json{{"confirm", true}});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().display_text(),
            "unknown argument `confirm`: this operation takes no arguments");
  // An empty object binds when there are no parameters.
  EXPECT_TRUE(ActionArgs::bind_json({}, Json::object()).has_value());
}

TEST(BindingTest, AccessorsGiveValuesOfTheirOwnTypeOnly) {
  const std::vector<ActionParam> params = {
      ActionParam::text("name", "n"),
      ActionParam::number("latitude", "lat"),
      ActionParam("count", "c", ValueKind::Integer, false),
      ActionParam::boolean("favorite", "f"),
      ActionParam::array("photo_ids", "ids"),
      ActionParam::text("absent", "a"),
  };
  auto args = ActionArgs::bind_json(
      params, Json{{"name", "Holiday"},
                   {"latitude", -33.5},
                   {"count", 7.0},
                   {"favorite", false},
                   {"photo_ids", Json::array({"photos.photo:a", "photos.photo:b"})},
                   {"absent", nullptr}});
  ASSERT_TRUE(args.has_value()) << args.error().message;
  EXPECT_EQ(args->text("name"), "Holiday");
  EXPECT_EQ(args->number("latitude"), -33.5);
  // The Integer parameter accepted 7.0, and the integer accessor returns it as 7.
  EXPECT_EQ(args->integer("count"), 7);
  EXPECT_EQ(args->boolean("favorite"), false);
  ASSERT_TRUE(args->array("photo_ids").has_value());
  EXPECT_EQ(args->array("photo_ids")->size(), 2u);
  // A null optional value is not stored, so has() is false and every accessor gives nullopt.
  EXPECT_FALSE(args->has("absent"));
  EXPECT_EQ(args->text("absent"), std::nullopt);
  // Each accessor gives nullopt for a value of another type and for a name never bound.
  EXPECT_EQ(args->text("latitude"), std::nullopt);
  EXPECT_EQ(args->number("name"), std::nullopt);
  EXPECT_EQ(args->boolean("count"), std::nullopt);
  EXPECT_EQ(args->array("name"), std::nullopt);
  EXPECT_EQ(args->integer("latitude"), std::nullopt);
  EXPECT_EQ(args->text("nope"), std::nullopt);
  // A number too large for 64 signed bits is a number, not an integer.
  ActionArgs big;
  big.set("n", 9223372036854775808ULL);
  EXPECT_EQ(big.integer("n"), std::nullopt);
  EXPECT_EQ(big.number("n"), 9223372036854775808.0);
  // Bound values keep parameter order.
  EXPECT_EQ(args->as_json().begin().key(), "name");
}

TEST(BindingTest, ChoicesRestrictTextValues) {
  ActionParam mode = ActionParam::text("people_mode", "set, add, remove, or clear")
                         .with_choices({"set", "add", "remove", "clear"});
  // Choices compare exactly, so "Remove" with a capital letter is refused, and the message quotes
  // every choice in order.
  EXPECT_TRUE(bind_one(mode, "remove").has_value());
  auto bad = bind_one(mode, "Remove");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().display_text(),
            "argument `people_mode` must be one of \"set\", \"add\", \"remove\", \"clear\", not "
            "\"Remove\"");
}

// Each schema keyword just inside and just outside its bound.
TEST(BindingTest, SchemaKeywordsAtTheirBounds) {
  struct Case {
    Json schema;
    Json value;
    bool ok;
    std::string message;  // expected display text when refused (empty: not checked)
  };
  const Json photo_ids = {{"type", "array"},
                          {"minItems", 1},
                          {"maxItems", 3},
                          {"uniqueItems", true},
                          {"items", {{"type", "string"}, {"minLength", 1}, {"maxLength", 4}}}};
  // Array cases come first: a count bounded by 1 and 3, a repeat reported by the indexes of both
  // items, and per-item lengths reported at paths such as v[1]. Strings are counted in characters:
  // two four-byte sequences meet a minLength of 2, and one fits a maxLength of 1. uniqueItems
  // compares values, so 1 and 1.0, or objects with members in another order, repeat, while 1, "1",
  // true and null stay distinct. A type list joins its names with "or", and items of type integer
  // accept 2.0 but report 2.5 as a number.
  const std::vector<Case> cases = {
      {photo_ids, Json::array({"a"}), true, ""},
      {photo_ids, Json::array(), false, "argument `v` needs at least 1 item, and has 0"},
      {photo_ids, Json::array({"a", "b", "c"}), true, ""},
      {photo_ids, Json::array({"a", "b", "c", "d"}), false,
       "argument `v` takes at most 3 items, and has 4"},
      {photo_ids, Json::array({"a", "b", "a"}), false,
       "argument `v` must not repeat an item: items 0 and 2 are equal"},
      {photo_ids, Json::array({"a", ""}), false,
       "argument `v[1]` needs at least 1 character, and has 0"},
      // Lengths count characters: four two-byte characters fit a maxLength of 4.
      {photo_ids, Json::array({"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"}), true, ""},
      {photo_ids, Json::array({"abcde"}), false,
       "argument `v[0]` takes at most 4 characters, and has 5"},
      {photo_ids, Json::array({"a", 5}), false,
       "argument `v[1]` must be of type string, not integer"},
      {Json{{"type", "array"}, {"minItems", 0}}, Json::array(), true, ""},
      {Json{{"type", "string"}, {"minLength", 2}}, "\xF0\x9F\x98\x80\xF0\x9F\x98\x80", true, ""},
      {Json{{"type", "string"}, {"minLength", 2}}, "\xF0\x9F\x98\x80", false,
       "argument `v` needs at least 2 characters, and has 1"},
      {Json{{"type", "string"}, {"maxLength", 1}}, "\xF0\x9F\x98\x80", true, ""},
      // Equal JSON values repeat whatever their spelling.
      {Json{{"uniqueItems", true}}, Json::array({1, 1.0}), false, ""},
      {Json{{"uniqueItems", true}},
       Json::array({Json{{"a", 1}, {"b", 2}}, Json{{"b", 2}, {"a", 1}}}), false, ""},
      {Json{{"uniqueItems", true}}, Json::array({1, "1", true, nullptr}), true, ""},
      {Json{{"uniqueItems", false}}, Json::array({1, 1}), true, ""},
      {Json{{"type", Json::array({"integer", "null"})}}, Json::array({1}), false,
       "argument `v` must be of type integer or null, not array"},
      {Json{{"type", "integer"}}, Json::array({1}), false, ""},
      {Json{{"items", {{"type", "integer"}}}}, Json::array({1, 2.0, 3}), true, ""},
      {Json{{"items", {{"type", "integer"}}}}, Json::array({1, 2.5}), false,
       "argument `v[1]` must be of type integer, not number"},
  };
  for (const Case& c : cases) {
    ActionParam param = ActionParam::array("v", "values").with_schema(c.schema);
    // The parameter's kind follows the value: strings get a text parameter and everything else an
    // array parameter, so the schema does the refusing.
    if (c.value.is_string()) param = ActionParam::text("v", "text").with_schema(c.schema);
    ASSERT_FALSE(param.schema_problem().has_value()) << *param.schema_problem();
    auto bound = bind_one(param, c.value);
    EXPECT_EQ(bound.has_value(), c.ok) << c.schema.dump() << " / " << c.value.dump();
    // The second test keeps error() from being read when a case binds by mistake; the EXPECT above
    // already reports that.
    if (!c.ok && bound.has_value() == false) {
      EXPECT_EQ(bound.error().kind, ArgError::Kind::SchemaViolation);
      if (!c.message.empty()) {
        EXPECT_EQ(bound.error().display_text(), c.message);
      }
    }
  }
}

TEST(BindingTest, PhotoIdsSchemaAtItsFullSize) {
  ActionParam ids =
      ActionParam::array("photo_ids", "JSON array of stable photo ids")
          .required()
          .with_schema({{"type", "array"},
                        {"minItems", 0},
                        {"maxItems", 256},
                        {"uniqueItems", true},
                        {"items", {{"type", "string"}, {"minLength", 1}, {"maxLength", 4096}}}});
  Json many = Json::array();
  for (int i = 0; i < 256; ++i) many.push_back("photos.photo:" + std::to_string(i));
  // 256 distinct ids meet maxItems exactly, and one more id exceeds it.
  EXPECT_TRUE(bind_one(ids, many).has_value());
  many.push_back("photos.photo:256");
  EXPECT_FALSE(bind_one(ids, many).has_value());
  // 4096 one-byte characters meet maxLength exactly, and 4097 exceed it.
  EXPECT_TRUE(bind_one(ids, Json::array({std::string(4096, 'x')})).has_value());
  EXPECT_FALSE(bind_one(ids, Json::array({std::string(4097, 'x')})).has_value());
}

TEST(BindingTest, PatternsUsePosixClassesAndExplicitAnchors) {
  const std::string region =
      "^[[:space:]]*(0(\\.[0-9]+)?|1(\\.0+)?)[[:space:]]*,[[:space:]]*(0(\\.[0-9]+)?|1(\\.0+)?)"
      "[[:space:]]*,[[:space:]]*(0(\\.[0-9]+)?|1(\\.0+)?)[[:space:]]*,[[:space:]]*(0(\\.[0-9]+)?|"
      "1(\\.0+)?)[[:space:]]*$";
  struct Case {
    std::string pattern;
    std::string value;
    bool ok;
  };
  // The region pattern requires four comma-separated values from 0 to 1, each with optional
  // whitespace around it. So three or five values, 1.5, a leading letter and trailing text all
  // fail. "abc\n" fails because $ matches only at the very end, and "." consumes a whole two-byte
  // character in UTF mode.
  const std::vector<Case> cases = {
      {region, "0.25,0.25,0.5,0.5", true},
      {region, " 0 ,\t0 , 1.0 , 1 ", true},
      {region, "0,0,1,1", true},
      {region, "0.25,0.25,0.5", false},
      {region, "1.5,0,0,0", false},
      {region, "0.25,0.25,0.5,0.5,0.1", false},
      {region, "x0.25,0.25,0.5,0.5", false},
      {region, "0.25, 0.25, 0.5, 0.5 trailing", false},
      // Classes are ASCII: a no-break space is not [[:space:]].
      {region,
       "0.25,\xC2\xA0"
       "0.25,0.5,0.5",
       false},
      {"^[[:alpha:]]+[[:digit:]]{2}$", "ab12", true},
      {"^[[:alpha:]]+[[:digit:]]{2}$", "ab1", false},
      // Unanchored patterns match anywhere, like JSON Schema's.
      {"[[:digit:]]", "room 4", true},
      {"[[:digit:]]", "room four", false},
      // $ is the very end, not the end before a final newline.
      {"^abc$", "abc\n", false},
      {"^abc$", "abc", true},
      // UTF mode: one "." is one character, not one byte.
      {"^.$", "\xC3\xA9", true},
  };
  for (const Case& c : cases) {
    ActionParam param = ActionParam::text("region", "normalized x,y,width,height values")
                            .with_schema({{"type", "string"}, {"pattern", c.pattern}});
    ASSERT_FALSE(param.schema_problem().has_value()) << *param.schema_problem();
    auto bound = bind_one(param, c.value);
    EXPECT_EQ(bound.has_value(), c.ok) << c.pattern << " / " << Json(c.value).dump();
    if (!bound.has_value()) {
      EXPECT_EQ(bound.error().display_text(),
                "argument `region` does not match the pattern " + Json(c.pattern).dump());
    }
  }
}

TEST(BindingTest, PathologicalPatternIsRefusedWithinItsLimits) {
  ActionParam param = ActionParam::text("v", "text").with_schema({{"pattern", "^(a|aa|a?)+$"}});
  ASSERT_FALSE(param.schema_problem().has_value());
  // Sixty-four a's followed by "!" can never match, so the engine tries the many ways the nested
  // alternation can split the run. The match limit stops it, and binding reports a SchemaViolation
  // saying the value could not be checked.
  auto bound = bind_one(param, std::string(64, 'a') + "!");
  ASSERT_FALSE(bound.has_value());
  EXPECT_EQ(bound.error().kind, ArgError::Kind::SchemaViolation);
  EXPECT_NE(bound.error().display_text().find("could not be checked against the pattern"),
            std::string::npos)
      << bound.error().display_text();
}

TEST(BindingTest, UnusableSchemasAreReportedNotIgnored) {
  struct Case {
    Json schema;
    std::string problem_part;
  };
  // Each case breaks one rule of schema compilation: a pattern that does not compile, a pattern
  // that is not a string or is too long, a negative or fractional bound, an unknown or empty type,
  // a non-boolean uniqueItems, a bad items schema reported with its "in \"items\"" prefix, and a
  // schema that is not an object.
  const std::vector<Case> cases = {
      {Json{{"pattern", "^(unclosed$"}}, "does not compile at offset"},
      {Json{{"pattern", 5}}, "\"pattern\" must be a string"},
      {Json{{"pattern", std::string(5000, 'a')}}, "longer than 4096 bytes"},
      {Json{{"minItems", -1}}, "\"minItems\" must be a non-negative integer"},
      {Json{{"maxLength", 1.5}}, "\"maxLength\" must be a non-negative integer"},
      {Json{{"type", "strng"}}, "unknown type \"strng\""},
      {Json{{"type", Json::array()}}, "\"type\" must be a type name"},
      {Json{{"uniqueItems", "yes"}}, "\"uniqueItems\" must be true or false"},
      {Json{{"items", 3}}, "in \"items\": a schema must be a JSON object"},
      {Json{{"items", {{"pattern", "("}}}}, "in \"items\": \"pattern\""},
      {Json::array(), "a schema must be a JSON object"},
  };
  for (const Case& c : cases) {
    ActionParam param = ActionParam::text("v", "text").with_schema(c.schema);
    ASSERT_TRUE(param.schema_problem().has_value()) << c.schema.dump();
    EXPECT_NE(param.schema_problem()->find(c.problem_part), std::string::npos)
        << *param.schema_problem();
    auto bound = bind_one(param, "anything");
    ASSERT_FALSE(bound.has_value());
    EXPECT_EQ(bound.error().kind, ArgError::Kind::UnusableSchema);
    // A parameter with an unusable schema refuses every value, and the message carries the compile
    // problem unchanged after the parameter name.
    EXPECT_EQ(bound.error().display_text(),
              "the parameter `v` has an unusable schema: " + *param.schema_problem());
  }
  // Annotations outside the subset are ignored.
  ActionParam annotated =
      ActionParam::text("v", "t").with_schema({{"description", "x"}, {"format", "uri"}});
  EXPECT_FALSE(annotated.schema_problem().has_value());
  EXPECT_TRUE(bind_one(annotated, "anything").has_value());
  // Deep nesting is bounded.
  Json deep = Json::object();
  // Forty nested items levels exceed the depth limit of 32, so the problem is found when the
  // schema is compiled.
  for (int i = 0; i < 40; ++i) deep = Json{{"items", deep}};
  EXPECT_TRUE(ActionParam::array("v", "t").with_schema(deep).schema_problem().has_value());
}

}  // namespace
}  // namespace pelm::actions
