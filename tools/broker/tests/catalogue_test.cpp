/*
 * Checks the catalogue reader and writer. Text or JSON is parsed into items that hold actions with
 * contracts and parameters. The result is written back with catalogue_to_json and read again, and
 * the two must compare equal. The cases cover every field, the defaults used when members are
 * absent, the wire values for contract names and parameter type codes, and refusals. Each refusal
 * must name the path of the offending member, such as items[0].actions[0].params[0].type.
 */
#include "pelm/broker/catalogue.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pelm/actions/params.hpp"

namespace pelm::broker {
namespace {

using collab::Contract;

// The first action sets every member the reader knows. The second gives only the three required
// ids, a bare Confirm and two object-form variants, so one catalogue checks both full parsing and
// the defaults.
TEST(Catalogue, ReadsEveryFieldAndWritesTheSameBack) {
  // The top level is an object with an items array. The second parameter gives its type as the
  // number 1 rather than a name, and each schema is a nested JSON object that the reader must keep
  // as text.
  const char* text = R"({"items": [
    {"application": "photos", "number": 7, "admitted": false, "actions": [
      {"resource_id": "photos.album:a", "action_id": "delete-album", "resource_kind": "photos.album",
       "resource_label": "Holiday", "action_label": "delete the album",
       "unavailable": {"code": "busy", "message": "Syncing"},
       "contract": {"permission": "Admin", "risk": "Destructive",
                    "confirmation": {"Phrase": {"phrase": "delete Holiday"}},
                    "retry": "RetryWithInvocationId", "reversible": true,
                    "execution": {"Streaming": {"item_schema": {"type": "string"}, "cancellable": true}},
                    "result": {"Json": {"schema": {"type": "object"}}}, "tags": ["x", "y"]},
       "params": [{"name": "keep", "description": "keep the photos", "type": "boolean",
                   "required": true, "choices": ["a"], "schema": {"type": "boolean"}},
                  {"name": "n", "type": 1}],
       "description": "Deletes it",
       "input": {"type": "text", "kind": "markdown", "from_content": true}},
      {"resource_id": "photos.library:main", "action_id": "export", "resource_kind": "photos.library",
       "contract": {"confirmation": "Confirm", "execution": {"Background": {"cancellable": true}},
                    "result": {"Resource": {"kind": "file"}}}}
    ]}]})";
  auto catalogue = catalogue_from_text(text);
  // The error is only displayed when parsing failed, so a broken reader reports its path message
  // instead of a bare false assertion.
  ASSERT_TRUE(catalogue.has_value()) << catalogue.error().display();
  ASSERT_EQ(catalogue->size(), 1u);
  const auto& item = (*catalogue)[0];
  EXPECT_EQ(item.application, "photos");
  EXPECT_EQ(item.number, 7u);
  EXPECT_FALSE(item.admitted);
  ASSERT_EQ(item.actions.size(), 2u);
  const auto& a = item.actions[0];
  EXPECT_EQ(a.resource_label, "Holiday");
  // An unavailable object is read as a code and a message, in that order.
  EXPECT_EQ(a.unavailable, (collab::Unavailable{"busy", "Syncing"}));
  EXPECT_EQ(a.contract.permission, collab::Permission::Admin);
  EXPECT_EQ(a.contract.risk, collab::Risk::Destructive);
  // Variant members are compared by building the whole variant through decltype, so the check also
  // pins which alternative was chosen (Phrase here), not just its payload.
  EXPECT_EQ(a.contract.confirmation, (decltype(a.contract.confirmation){Contract::Phrase{"delete Holiday"}}));
  EXPECT_EQ(a.contract.retry, collab::Retry::RetryWithInvocationId);
  EXPECT_TRUE(a.contract.reversible);
  // The item_schema object is expected back as the compact string {"type":"string"}. Embedded
  // schemas are held as serialised JSON, so the input's spacing is not kept.
  EXPECT_EQ(a.contract.execution,
            (decltype(a.contract.execution){Contract::Streaming{R"({"type":"string"})", true}}));
  EXPECT_EQ(a.contract.result, (decltype(a.contract.result){Contract::JsonResult{R"({"type":"object"})"}}));
  EXPECT_EQ(a.contract.tags, (std::vector<std::string>{"x", "y"}));
  ASSERT_EQ(a.params.size(), 2u);
  // Param fields in order: name, description, type code, required flag, choices, schema text. The
  // type name boolean becomes the framework's Boolean code.
  EXPECT_EQ(a.params[0], (collab::Param{"keep",
                                        "keep the photos",
                                        actions::type_code(actions::ValueKind::Boolean),
                                        true,
                                        {"a"},
                                        R"({"type":"boolean"})"}));
  // The numeric type 1 is taken as it stands and equals the Integer code, so the reader accepts
  // either spelling of a type.
  EXPECT_EQ(a.params[1].type_code, actions::type_code(actions::ValueKind::Integer));
  EXPECT_EQ(a.description, "Deletes it");
  // The input object maps to a type, a kind and the from_content flag, in that order.
  EXPECT_EQ(a.input, (collab::ActionInput{"text", "markdown", true}));
  // Defaults: labels from the ids, the contract's defaults where nothing is said.
  const auto& b = item.actions[1];
  // With no action_label the label falls back to the action id, and with no resource_label it
  // falls back to the resource id.
  EXPECT_EQ(b.action_label, "export");
  EXPECT_EQ(b.resource_label, "photos.library:main");
  // An absent permission keeps the value of a default-constructed Contract, so this check holds
  // whatever that default is.
  EXPECT_EQ(b.contract.permission, Contract{}.permission);
  // The Resource result variant carries only its kind.
  EXPECT_EQ(b.contract.result, (decltype(b.contract.result){Contract::ResourceResult{"file"}}));

  // Round trip: writing and reading again must give an equal catalogue. This checks that the
  // writer emits every field the reader filled, including defaults and the integer type code.
  auto again = catalogue_from_json(catalogue_to_json(*catalogue));
  ASSERT_TRUE(again.has_value()) << again.error().display();
  EXPECT_EQ(*again, *catalogue);
  // A bare array of items is the same catalogue.
  auto bare = catalogue_from_json(catalogue_to_json(*catalogue)["items"]);
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(*bare, *catalogue);
}

// The contract's permission, risk and retry names are the action framework's; each reads as
// the wire value of that name and is written back unchanged.
TEST(Catalogue, ContractNamesReadAsTheirWireValuesAndWriteBack) {
  // Builds a one-item catalogue whose single action sets only the given contract member to the
  // given name. Application, number and the three ids are the least the reader needs.
  auto contract_of = [](std::string_view member, std::string_view name) {
    Json action = {{"resource_id", "r"},
                   {"action_id", "x"},
                   {"resource_kind", "k"},
                   {"contract", {{std::string(member), std::string(name)}}}};
    return catalogue_from_json(
        Json::array({{{"application", "a"}, {"number", 1}, {"actions", {action}}}}));
  };
  // Each case sets one member and gives the expected value of all three fields. Fields not under
  // test keep their Contract{} defaults, so each case also checks that setting one member leaves
  // the other two alone.
  struct Case {
    std::string_view member, name;
    collab::Permission permission = Contract{}.permission;
    collab::Risk risk = Contract{}.risk;
    collab::Retry retry = Contract{}.retry;
  };
  using collab::Permission, collab::Risk, collab::Retry;
  // Every name of the three enumerations is listed. An unknown name such as Root is refused in the
  // malformed-input test.
  const Case cases[] = {
      {.member = "permission", .name = "None", .permission = Permission::None},
      {.member = "permission", .name = "Read", .permission = Permission::Read},
      {.member = "permission", .name = "Comment", .permission = Permission::Comment},
      {.member = "permission", .name = "Write", .permission = Permission::Write},
      {.member = "permission", .name = "Invite", .permission = Permission::Invite},
      {.member = "permission", .name = "Admin", .permission = Permission::Admin},
      {.member = "risk", .name = "None", .risk = Risk::None},
      {.member = "risk", .name = "Low", .risk = Risk::Low},
      {.member = "risk", .name = "Destructive", .risk = Risk::Destructive},
      {.member = "risk", .name = "Privileged", .risk = Risk::Privileged},
      {.member = "risk", .name = "Sensitive", .risk = Risk::Sensitive},
      {.member = "retry", .name = "Idempotent", .retry = Retry::Idempotent},
      {.member = "retry", .name = "RetryWithInvocationId", .retry = Retry::RetryWithInvocationId},
      {.member = "retry", .name = "AtMostOnce", .retry = Retry::AtMostOnce},
  };
  for (const Case& c : cases) {
    auto catalogue = contract_of(c.member, c.name);
    ASSERT_TRUE(catalogue.has_value()) << c.name << ": " << catalogue.error().display();
    // at() rather than operator[] turns a missing item or action into a thrown failure instead of
    // undefined access.
    const Contract& contract = catalogue->at(0).actions.at(0).contract;
    EXPECT_EQ(contract.permission, c.permission) << c.name;
    EXPECT_EQ(contract.risk, c.risk) << c.name;
    EXPECT_EQ(contract.retry, c.retry) << c.name;
    // The writer must emit the member under the same key with the same string, so a name read is
    // the name written.
    const Json written = catalogue_to_json(*catalogue)["items"][0]["actions"][0]["contract"];
    EXPECT_EQ(written[std::string(c.member)].get<std::string>(), c.name) << c.name;
  }
}

// A parameter's type is the action framework's value kind: its name or its code reads as
// that code on the wire, and is written back as the name.
TEST(Catalogue, ParameterTypeNamesAndCodesReadAsTheWireCode) {
  // Builds a one-action catalogue whose only parameter has the given type, which may be a JSON
  // string or a JSON number.
  auto param_of = [](const Json& type) {
    Json action = {{"resource_id", "r"},
                   {"action_id", "x"},
                   {"resource_kind", "k"},
                   {"params", Json::array({{{"name", "p"}, {"type", type}}})}};
    return catalogue_from_json(
        Json::array({{{"application", "a"}, {"number", 1}, {"actions", {action}}}}));
  };
  struct Case {
    std::string_view name;
    std::uint8_t code;
  };
  // Names and codes of the framework's value kinds, 0 to 8. A name and its code must both read as
  // that code.
  const Case cases[] = {{"text", 0},     {"integer", 1},  {"number", 2},
                        {"boolean", 3},  {"object", 4},   {"array", 5},
                        {"resource", 6}, {"datetime", 7}, {"secret", 8}};
  for (const Case& c : cases) {
    // Each kind is tried twice, once as its name string and once as its integer code. Both forms
    // must be written back as the name.
    for (const Json& type : {Json(std::string(c.name)), Json(c.code)}) {
      auto catalogue = param_of(type);
      ASSERT_TRUE(catalogue.has_value()) << type.dump() << ": " << catalogue.error().display();
      const collab::Param& param = catalogue->at(0).actions.at(0).params.at(0);
      EXPECT_EQ(param.type_code, c.code) << type.dump();
      const Json written = catalogue_to_json(*catalogue)["items"][0]["actions"][0]["params"][0];
      EXPECT_EQ(written["type"], c.name) << type.dump();
    }
  }
  // Refused types: string, which is not among the names; 9, one past the last code; and -1. The
  // error lists the allowed names, starting with text.
  for (const Json& type : {Json("string"), Json(9), Json(-1)}) {
    auto catalogue = param_of(type);
    ASSERT_FALSE(catalogue.has_value()) << type.dump();
    EXPECT_THAT(catalogue.error().display(),
                testing::HasSubstr("items[0].actions[0].params[0].type: expected one of \"text\""));
  }
}

TEST(Catalogue, RefusesMalformedInputNamingThePlace) {
  // Each pair is an input text and a substring the error must contain. The part before the colon
  // is the dotted and indexed path to the bad value; the part after it says what was wrong.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not json", "parse"},
      {R"({"things": []})", "things: unknown member"},
      {R"({"items": {}})", "items: expected an array"},
      {R"([{"number": 1}])", "items[0].application: missing"},
      {R"([{"application": "a", "number": -1}])", "items[0].number: expected a whole number"},
      {R"([{"application": "a", "number": 1, "actions": [{"action_id": "x"}]}])",
       "items[0].actions[0].resource_id: missing"},
      {R"([{"application": "a", "number": 1, "actions": [{"resource_id": "r", "action_id": "x",
          "resource_kind": "k", "contract": {"permission": "Root"}}]}])",
       "items[0].actions[0].contract.permission: expected one of \"None\", \"Read\", "
       "\"Comment\", \"Write\", \"Invite\", \"Admin\""},
      {R"([{"application": "a", "number": 1, "actions": [{"resource_id": "r", "action_id": "x",
          "resource_kind": "k", "contract": {"confirmation": {"Phrase": {}}}}]}])",
       "items[0].actions[0].contract.confirmation.Phrase.phrase: missing"},
      {R"([{"application": "a", "number": 1, "actions": [{"resource_id": "r", "action_id": "x",
          "resource_kind": "k", "params": [{"name": "p", "type": "colour"}]}]}])",
       "items[0].actions[0].params[0].type: expected one of"},
      {R"([{"application": "a", "number": 1, "actions": [{"resource_id": "r", "action_id": "x",
          "resource_kind": "k", "labl": "typo"}]}])",
       "items[0].actions[0].labl: unknown member"},
  };
  for (const auto& [text, expected] : cases) {
    // catalogue_from_text takes raw text, so the first case checks that a JSON syntax error is
    // reported as a parse failure rather than as a missing member.
    auto c = catalogue_from_text(text);
    ASSERT_FALSE(c.has_value()) << text;
    EXPECT_THAT(c.error().display(), ::testing::HasSubstr(expected)) << text;
  }
}

}  // namespace
}  // namespace pelm::broker
