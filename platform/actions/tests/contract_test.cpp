/*
 * Tests ActionContract through its one-line text form, contract_text. These tests cover the
 * defaults a new ActionSpec picks, the builder calls that edit single fields, and the escaping
 * used for quoted text. In these cases a spec whose action kind is an .action kind gets the change
 * defaults (Write, Low risk, AtMostOnce). One whose kind is an .operation kind gets the
 * presentation defaults (Read, no risk, Idempotent). The last test checks that enum names parse
 * back and how permissions map to numeric levels.
 */
#include "pelm/actions/contract.hpp"

#include <gtest/gtest.h>

#include "pelm/actions/resource.hpp"

namespace pelm::actions {
namespace {

// A fixed change with an .action kind and an empty payload, so specs built from it start from the
// change defaults.
EncodedAction change() { return {"test.action", Json::object()}; }

TEST(ContractTest, NewSpecsGetTheChangeOrPresentationDefaults) {
  ActionContract change_contract = ActionSpec::fixed("a", "A", change()).contract();
  EXPECT_EQ(contract_text(change_contract),
            "permission=Write; risk=Low; confirmation=None; retry=AtMostOnce; reversible=false; "
            "execution=Immediate; result=None");
  EXPECT_TRUE(change_contract.tags.empty());

  // Declared with the kind test.operation, this spec reads as a presentation request: Read
  // permission, no risk and idempotent retry.
  ActionSpec presentation =
      ActionSpec::encoded("zoom", "Zoom", "test.operation", [](const ActionArgs&) -> Encoded {
        return EncodedAction{"test.operation", "Zoom"};
      });
  EXPECT_EQ(contract_text(presentation.contract()),
            "permission=Read; risk=None; confirmation=None; retry=Idempotent; reversible=false; "
            "execution=Immediate; result=None");
}

TEST(ContractTest, BuildersChangeOnlyTheirFields) {
  // Destructive first, reversible after: the later call wins, as the photos catalogue needs.
  ActionSpec spec = ActionSpec::fixed("remove", "Remove", change()).reversible(true).destructive();
  EXPECT_EQ(spec.contract().risk, Risk::Destructive);
  EXPECT_FALSE(spec.contract().reversible);
  EXPECT_EQ(spec.contract().confirmation, Confirmation::none());
  EXPECT_TRUE(
      ActionSpec::fixed("r", "R", change()).destructive().reversible(true).contract().reversible);

  // execution and returns change only their own fields; the expected text still opens with the
  // five change defaults.
  ActionSpec exported = ActionSpec::fixed("export", "Export", change())
                            .execution(Execution::background(true))
                            .returns(ContractResult::resource("pelm.content"));
  EXPECT_EQ(contract_text(exported.contract()),
            "permission=Write; risk=Low; confirmation=None; retry=AtMostOnce; reversible=false; "
            "execution=Background { cancellable: true }; result=Resource { resource_kind: "
            "\"pelm.content\" }");

  ActionContract replaced;
  replaced.tags = {"device-local", "presentation"};
  replaced.permission = Permission::Admin;
  // with_contract replaces the whole contract, tags included, so the risk set by destructive()
  // does not survive it.
  ActionSpec with = ActionSpec::fixed("x", "X", change()).destructive().with_contract(replaced);
  EXPECT_EQ(with.contract(), replaced);
}

TEST(ContractTest, TextFormOfEachVariantWithData) {
  struct Case {
    ActionContract contract;
    std::string expected_suffix;  // from "confirmation=" on
  };
  // Starts from a default contract and applies one edit. Each case therefore differs from the
  // defaults only where its lambda says, which is why the loop can check a shared
  // "permission=Write; risk=Low; " prefix.
  auto make = [](auto edit) {
    ActionContract c;
    edit(c);
    return c;
  };
  const std::vector<Case> cases = {
      {make([](ActionContract& c) { c.confirmation = Confirmation::confirm(); }),
       "confirmation=Confirm; retry=AtMostOnce; reversible=false; execution=Immediate; "
       "result=None"},
      {make([](ActionContract& c) {
         // The phrase is shown quoted: its quotes and the newline become backslash escapes inside
         // the Phrase text.
         c.confirmation = Confirmation::with_phrase("delete \"all\"\n");
         c.retry = Retry::RetryWithInvocationId;
         c.reversible = true;
       }),
       "confirmation=Phrase { phrase: \"delete \\\"all\\\"\\n\" }; retry=RetryWithInvocationId; "
       "reversible=true; execution=Immediate; result=None"},
      {make([](ActionContract& c) {
         // Schemas appear as compact JSON inside the text form, with no spaces after separators.
         c.execution = Execution::streaming(Json{{"type", "string"}}, false);
         c.result = ContractResult::job();
       }),
       "confirmation=None; retry=AtMostOnce; reversible=false; execution=Streaming { "
       "item_schema: {\"type\":\"string\"}, cancellable: false }; result=Job"},
      {make([](ActionContract& c) {
         c.execution = Execution::background(false);
         c.result = ContractResult::json(Json{{"type", "object"}, {"required", {"id"}}});
       }),
       "confirmation=None; retry=AtMostOnce; reversible=false; execution=Background { "
       "cancellable: false }; result=Json { schema: {\"type\":\"object\",\"required\":[\"id\"]} "
       "}"},
  };
  for (const Case& c : cases) {
    std::string text = contract_text(c.contract);
    EXPECT_EQ(text, "permission=Write; risk=Low; " + c.expected_suffix);
  }
}

TEST(ContractTest, QuotedEscapesQuotesBackslashesAndControls) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "\"plain\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\b", "\"a\\\\b\""},
      {"l1\nl2\r\t", "\"l1\\nl2\\r\\t\""},
      {std::string("nul\0x", 5), "\"nul\\u{0}x\""},
      {"\x1b[0m\x7f", "\"\\u{1b}[0m\\u{7f}\""},
      {"next\xC2\x85line", "\"next\\u{85}line\""},  // U+0085 is a C1 control
      {"caf\xC3\xA9 \xE2\x80\x94 ok", "\"caf\xC3\xA9 \xE2\x80\x94 ok\""},
      {"bad\xFF", "\"bad\\x{ff}\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(escape_quoted(in), out) << in;
}

TEST(ContractTest, NamesAndLevels) {
  // Each name must parse back to the same enum value through its *_from_name function.
  for (Permission p : {Permission::None, Permission::Read, Permission::Comment, Permission::Write,
                       Permission::Invite, Permission::Admin}) {
    EXPECT_EQ(permission_from_name(name(p)), p);
  }
  for (Risk r : {Risk::None, Risk::Low, Risk::Destructive, Risk::Privileged, Risk::Sensitive}) {
    EXPECT_EQ(risk_from_name(name(r)), r);
  }
  EXPECT_EQ(retry_from_name("RetryWithInvocationId"), Retry::RetryWithInvocationId);
  // Parsing matches names exactly: lowercase "write" is not accepted.
  EXPECT_EQ(permission_from_name("write"), std::nullopt);
  // None and Read share level 0, so a level comparison cannot tell them apart. Each later
  // permission is one level above the one before.
  const std::vector<std::pair<Permission, int>> levels = {
      {Permission::None, 0},  {Permission::Read, 0},   {Permission::Comment, 1},
      {Permission::Write, 2}, {Permission::Invite, 3}, {Permission::Admin, 4}};
  for (const auto& [p, level] : levels) EXPECT_EQ(permission_level(p), level) << name(p);
}

}  // namespace
}  // namespace pelm::actions
