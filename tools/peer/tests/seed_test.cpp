// JSON seeds: what each JSON value becomes in the document, and the refusals with the place
// they name.
#include "pelm/peer/seed.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelm::peer {
namespace {

// Returns an empty Document after recording the failure, so later checks fail rather than crash.
crdt::Document seeded(std::string_view text) {
  auto doc = document_from_seed_text(text, "seed-test");
  EXPECT_TRUE(doc) << doc.error().display();
  return doc ? std::move(*doc) : crdt::Document();
}

// A missing key or empty value records a failure and gives a null scalar, so the caller's own
// expectations also fail.
crdt::Value value_at(const crdt::Document& doc, const crdt::ObjId& map, std::string_view key) {
  auto value = doc.get(map, key);
  if (!value || !*value) {
    ADD_FAILURE() << "no value at " << key;
    return crdt::Value(crdt::Scalar(crdt::Null{}));
  }
  return **value;
}

TEST(Seed, ValuesBecomeMapsListsTextsAndScalars) {
  auto doc = seeded(R"({
    "seeded": true,
    "users": {"ann": {"name": "Ann", "color_idx": -2, "agent": false}},
    "messages": {"general": [
      {"id": "m1", "ts": 17, "text": {"$text": "héllo"}, "reactions": []}
    ]},
    "ratio": 0.5,
    "big": 18446744073709551615,
    "none": null,
    "blob": {"$bytes": "00ff10"},
    "likes": {"$counter": 3},
    "escaped": {"$map": {"$text": "a key, not a directive"}}
  })");

  EXPECT_EQ(value_at(doc, crdt::kRoot, "seeded").as_bool(), true);
  auto users = doc.get_object(crdt::kRoot, "users");
  ASSERT_TRUE(users);
  EXPECT_EQ(doc.object_type(*users), crdt::ObjType::Map);
  auto ann = doc.get_object(*users, "ann");
  ASSERT_TRUE(ann);
  EXPECT_EQ(value_at(doc, *ann, "name").as_string(), "Ann");
  EXPECT_EQ(value_at(doc, *ann, "color_idx").as_int(), -2);
  // A negative JSON integer is stored as a signed int.
  EXPECT_TRUE(std::holds_alternative<std::int64_t>(value_at(doc, *ann, "color_idx").scalar()));

  auto general = doc.object_at(crdt::kRoot, {std::string("messages"), std::string("general")});
  ASSERT_TRUE(general);
  EXPECT_EQ(doc.object_type(*general), crdt::ObjType::List);
  EXPECT_EQ(*doc.length(*general), 1u);
  auto message = doc.get_object(*general, std::size_t{0});
  ASSERT_TRUE(message);
  // A positive integer is a signed int, as the chat layout stores its ints.
  EXPECT_TRUE(std::holds_alternative<std::int64_t>(value_at(doc, *message, "ts").scalar()));
  auto text = doc.get_object(*message, "text");
  ASSERT_TRUE(text);
  EXPECT_EQ(doc.object_type(*text), crdt::ObjType::Text);
  EXPECT_EQ(*doc.text(*text), "héllo");
  // Length counts characters: "héllo" is five although "é" takes two UTF-8 bytes.
  EXPECT_EQ(*doc.length(*text), 5u);
  // A plain string stays a scalar.
  EXPECT_FALSE(doc.get_object(*message, "id"));
  EXPECT_EQ(doc.object_type(*doc.get_object(*message, "reactions")), crdt::ObjType::List);

  EXPECT_EQ(value_at(doc, crdt::kRoot, "ratio").as_f64(), 0.5);
  // 18446744073709551615 is above the signed 64-bit maximum, so it is stored unsigned.
  EXPECT_TRUE(std::holds_alternative<std::uint64_t>(value_at(doc, crdt::kRoot, "big").scalar()));
  EXPECT_TRUE(value_at(doc, crdt::kRoot, "none").is_null());
  // "00ff10" is read as hex pairs into the three bytes 0x00, 0xff, 0x10.
  EXPECT_EQ(*value_at(doc, crdt::kRoot, "blob").as_bytes(), (crdt::Bytes{0x00, 0xff, 0x10}));
  EXPECT_EQ(value_at(doc, crdt::kRoot, "likes").as_counter(), 3);
  auto escaped = doc.get_object(crdt::kRoot, "escaped");
  ASSERT_TRUE(escaped);
  // "$map" makes its object a plain map, so a key such as "$text" inside it is kept as a key and
  // not read as a directive.
  EXPECT_EQ(value_at(doc, *escaped, "$text").as_string(), "a key, not a directive");

  // One change, with the message "seed".
  const auto versions = doc.versions();
  // The whole seed is written as one committed change, with a timestamp above zero.
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0].message, "seed");
  EXPECT_GT(versions[0].time_ms, 0);
}

TEST(Seed, ListOrderIsKept) {
  auto doc = seeded(R"({"order": ["c", "a", "b", {"$text": "t"}, [1, 2]]})");
  // Elements keep their JSON order, and a nested "$text" or list survives in place.
  EXPECT_EQ(json::dump(doc.to_json()), R"({"order":["c","a","b","t",[1,2]]})");
}

TEST(Seed, RefusalsNameThePlace) {
  struct Case {
    std::string seed;
    std::string message;
  };
  // Places are JSON Pointers, with "/" written as "~1" and "~" as "~0"; 9223372036854775808 is one
  // past the signed 64-bit maximum.
  const std::vector<Case> cases = {
      {"[1, 2]", "a seed is a JSON object (the document's root map); got array"},
      {"{}", "a seed needs at least one member"},
      {R"({"a": [{"b": {"$text": 5}}]})", "at /a/0/b: \"$text\" takes a string; got integer"},
      {R"({"a": {"$bytes": "abc"}})", "at /a: \"$bytes\" takes a string of hexadecimal"},
      {R"({"a": {"$bytes": "zz"}})", "at /a: \"$bytes\" takes a string of hexadecimal"},
      {R"({"a": {"$counter": 1.5}})", "at /a: \"$counter\" takes a signed 64-bit integer"},
      {R"({"a": {"$counter": 9223372036854775808}})", "\"$counter\" takes a signed 64-bit"},
      {R"({"a": {"$map": [1]}})", "at /a: \"$map\" takes an object; got array"},
      {R"({"a/b": {"c~d": {"$txt": "x"}}})", "at /a~1b/c~0d: unknown directive \"$txt\""},
      {R"({"a": 1,})", ""},
      {std::string(300, '[') + std::string(300, ']'), ""},
  };
  for (const auto& c : cases) {
    auto doc = document_from_seed_text(c.seed, "seed-test");
    ASSERT_FALSE(doc) << c.seed;
    // The check only needs the expected text to appear within the displayed error.
    EXPECT_NE(doc.error().display().find(c.message), std::string::npos) << doc.error().display();
  }
}

}  // namespace
}  // namespace pelm::peer
