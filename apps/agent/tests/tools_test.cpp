/*
 * Checks the agent's tool layer by comparing whole output strings: tool definitions against a JSON
 * fixture, the opening user message built from document blocks, describe_operation texts, run_tool
 * dispatch, and read_plan's checks and trimming. The catalogue from described_catalogue feeds the
 * describe and dispatch tests. A ListedIds set links the two halves: listing operations adds ids
 * to it, and read_plan accepts a step only when its id is in that set or is "none". Because every
 * comparison is exact, any change to a wording in the tools must be made here too.
 */
#include "pelm/agent/tools.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "planning_fixtures.hpp"

namespace pelm::agent {
namespace {

using testing::entry;

// Reads the file in binary mode so its bytes reach json::parse unchanged. If the file cannot be
// opened, no characters are copied and the returned string is empty.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ToolDefinitions, SerialiseExactlyAsTheFixture) {
  const auto fixture = json::parse(read_file(PELM_AGENT_FIXTURES "/tool_definitions.json"));
  ASSERT_TRUE(fixture) << fixture.error().display();
  // The listed set mixes a plain id, "none" and a broker-prefixed id. The fixture therefore fixes
  // how each kind appears in the definitions.
  const ListedIds listed{"word-processor.document#save", "none",
                         "broker:7:photos.album:holiday#open"};
  // Byte for byte: member order, texts, the listed ids' order and the step limit.
  EXPECT_EQ(json::dump(tool_definitions(listed, kPlanStepLimit)), json::dump(*fixture));
}

// Trace: "  Title \n" is trimmed to "Title". A 200-character block is kept whole. The
// 201-character block (199 'y', then 'é', then 'z') is cut to 200 characters and ends in "…". This
// shows the cut counts characters, not bytes, since 'é' takes two bytes. The instruction is
// trimmed too, and the trailing newline in the expected text comes from the format.
TEST(FirstUserMessage, NumbersTrimsAndCutsBlocks) {
  std::vector<DocumentBlock> blocks;
  blocks.push_back({"heading", "  Title \n"});
  blocks.push_back({"paragraph", std::string(200, 'x')});
  blocks.push_back({"paragraph", std::string(199, 'y') + "éz"});  // 201 characters
  const auto message = first_user_message(blocks, "  Claude: shorten it\n");
  EXPECT_EQ(json::dump(message),
            json::dump(Json{{"role", "user"},
                            {"content",
                             "The shared document as it stands:\n\n"
                             "1. heading: Title\n"
                             "2. paragraph: " +
                                 std::string(200, 'x') +
                                 "\n"
                                 "3. paragraph: " +
                                 std::string(199, 'y') +
                                 "é…\n"
                                 "\nThe instruction asks for:\n\nClaude: shorten it\n"}}));
}

// With 61 blocks, only blocks 1 to 60 are numbered. The leading "\n" in the search pins "60." to
// the start of a line. With no blocks, the heading's blank line is followed directly by the
// instruction section.
TEST(FirstUserMessage, ShowsAtMostSixtyBlocksAndNoneInTaskRuns) {
  std::vector<DocumentBlock> blocks;
  for (int i = 1; i <= 61; ++i) blocks.push_back({"paragraph", "block " + std::to_string(i)});
  const auto content = first_user_message(blocks, "do it")["content"].get<std::string>();
  EXPECT_NE(content.find("\n60. paragraph: block 60\n"), std::string::npos);
  EXPECT_EQ(content.find("block 61"), std::string::npos);

  EXPECT_EQ(first_user_message({}, "tidy up")["content"],
            "The shared document as it stands:\n\n\nThe instruction asks for:\n\ntidy up\n");
}

// Builds three entries: a parameterless save, a hyperlink action and a consuming place-image
// entry. The expected texts show that the first two land on the resource word-processor.document.
std::vector<CatalogueEntry> described_catalogue() {
  using actions::ActionParam;
  std::vector<CatalogueEntry> c;
  c.push_back(entry({.action_id = "save", .action_label = "Save"}));
  auto link = entry({.action_id = "set-hyperlink",
                     .action_label = "Add or change hyperlink",
                     .params = {ActionParam::text("url", "Where the link goes").required(),
                                ActionParam::text("style", "How it looks")
                                    .with_choices({"plain", "underlined"})
                                    .with_schema(Json{{"type", "string"}, {"maxLength", 12}})},
                     .description = "Links the selection"});
  // The unavailability code and its reason, the quoted confirmation phrase and both facts all
  // reappear in the hyperlink case's expected text. The quotes in the phrase check escaping inside
  // the contract line.
  link.descriptor.unavailable = actions::Unavailability{"no_selection", "Select some text first"};
  link.descriptor.contract.confirmation = actions::Confirmation::with_phrase("link \"it\"");
  link.facts = {"The document has 3 paragraphs", "It is in English"};
  c.push_back(std::move(link));
  c.push_back(testing::consuming(entry({.resource_id = "word-processor.image-slot",
                                        .resource_kind = "word_processor.image",
                                        .resource_label = "Image slot",
                                        .action_id = "place-image",
                                        .action_label = "Place image"})));
  return c;
}

TEST(DescribeOperation, Texts) {
  const auto catalogue = described_catalogue();
  // This is the contract line of an entry that keeps the default contract. The hyperlink case
  // spells out its own line because its confirmation is a phrase.
  const std::string kContract =
      "  contract: permission=Write; risk=Low; confirmation=None; retry=AtMostOnce; "
      "reversible=false; execution=Immediate; result=None\n";
  struct Case {
    const char* name;
    Json input;
    std::string expected;
  } cases[] = {
      {"no operation member", Json::object(), "describe_operation needs an `operation`."},
      {"operation not a string", Json{{"operation", 3}},
       "describe_operation needs an `operation`."},
      {"input not an object", Json::array(), "describe_operation needs an `operation`."},
      {"unknown id", Json{{"operation", "word-processor.document#print"}},
       "Nothing matches the operation word-processor.document#print."},
      {"no parameters", Json{{"operation", "word-processor.document#save"}},
       "word-processor.document#save\n  does: Save\n  to: Document (word_processor.document)\n"
       "  in: word-processor\n  availability: available\n" +
           kContract + "  arguments: none. Pass {}.\n"},
      {"parameters, unavailable, phrase, facts",
       Json{{"operation", "word-processor.document#set-hyperlink"}},
       "word-processor.document#set-hyperlink\n  does: Add or change hyperlink\n"
       "  to: Document (word_processor.document)\n  in: word-processor\n"
       "  the application says: Links the selection\n"
       "  availability: unavailable (no_selection) — Select some text first\n"
       "  contract: permission=Write; risk=Low; confirmation=Phrase { phrase: \"link \\\"it\\\"\" "
       "}; "
       "retry=AtMostOnce; reversible=false; execution=Immediate; result=None\n"
       "  structured arguments:\n"
       "    url: text (required) — Where the link goes\n"
       "    style: text (optional) — How it looks; choices: plain, underlined; constraints: "
       "{\"type\":\"string\",\"maxLength\":12}\n"
       "  Pass one JSON object containing exactly the parameters above.\n"
       "  about Document: The document has 3 paragraphs\n"
       "  about Document: It is in English\n"},
      {"consumes produced content", Json{{"operation", "word-processor.image-slot#place-image"}},
       "word-processor.image-slot#place-image\n  does: Place image\n"
       "  to: Image slot (word_processor.image)\n  in: word-processor\n"
       "  availability: available\n" +
           kContract +
           "  structured arguments:\n    value: text (required) — Content produced before\n"
           "  arguments: produced content, not words. It must be bound from the prior step.\n"},
  };
  // The case name is streamed into the failure message so a failing row can be identified.
  for (const auto& c : cases) {
    EXPECT_EQ(describe_operation(c.input, catalogue), c.expected) << c.name;
  }
}

// An unknown tool name yields a sentence, not an error. describe_operation through run_tool
// returns the same text as a direct call and adds nothing to the listed set. list_operations found
// "save" from the search "SAVE" and added the shown id to the listed set.
TEST(RunTool, DispatchesAndNamesUnknownTools) {
  const auto catalogue = described_catalogue();
  ListedIds listed = fresh_listed_ids();
  EXPECT_EQ(run_tool("delete_everything", Json::object(), catalogue, {}, listed),
            "There is no tool called delete_everything.");
  EXPECT_EQ(run_tool("describe_operation", Json{{"operation", "word-processor.document#save"}},
                     catalogue, {}, listed),
            describe_operation(Json{{"operation", "word-processor.document#save"}}, catalogue));
  EXPECT_EQ(listed, fresh_listed_ids()) << "describing lists nothing";

  const auto ops =
      run_tool("list_operations", Json{{"search", "SAVE"}, {"kind", 4}}, catalogue, {}, listed);
  EXPECT_EQ(ops,
            "\nword-processor.document — Document (word_processor.document)\n"
            "  word-processor.document#save — Save\n");
  EXPECT_TRUE(listed.contains("word-processor.document#save"));

  const auto apps = run_tool("list_applications", Json::object(), catalogue, {}, listed);
  // The application listing starts with the chat application marked as not open.
  EXPECT_TRUE(apps.starts_with("the conversation (chat) — not open")) << apps;
}

// Arguments default to an empty object, which read_plan requires of every step.
Json step(Json operation, Json arguments = Json::object()) {
  return Json{{"operation", std::move(operation)}, {"arguments", std::move(arguments)}};
}

TEST(ReadPlan, Errors) {
  const ListedIds listed{"none", "word-processor.document#save"};
  Json nine = Json::array();
  // Nine valid steps, one more than kPlanStepLimit allows per the expected "8" message.
  for (int i = 0; i < 9; ++i) nine.push_back(step("word-processor.document#save"));
  struct Case {
    const char* name;
    Json input;
    std::string error;
  } cases[] = {
      {"no steps member", Json{{"why", "x"}}, "the plan named no steps"},
      {"steps not an array", Json{{"steps", Json::object()}}, "the plan named no steps"},
      {"input not an object", Json::array({1, 2}), "the plan named no steps"},
      {"step without operation",
       Json{{"steps", Json::array({Json{{"arguments", Json::object()}}})}},
       "a step named no operation"},
      {"step not an object", Json{{"steps", Json::array({"none"})}}, "a step named no operation"},
      {"operation not a string", Json{{"steps", Json::array({step(7)})}},
       "a step named no operation"},
      {"unlisted id", Json{{"steps", Json::array({step("word-processor.document#print")})}},
       "named \"word-processor.document#print\", which no listing in this conversation returned"},
      {"unlisted id with a quote", Json{{"steps", Json::array({step("say \"hi\"\n")})}},
       "named \"say \\\"hi\\\"\\n\", which no listing in this conversation returned"},
      {"arguments missing",
       Json{{"steps", Json::array({Json{{"operation", "word-processor.document#save"}}})}},
       "step \"word-processor.document#save\" supplied no argument object"},
      {"arguments not an object",
       Json{{"steps", Json::array({step("word-processor.document#save", "{}")})}},
       "step \"word-processor.document#save\" supplied no argument object"},
      {"arguments past the size bound",
       Json{{"steps", Json::array({step("word-processor.document#save",
                                        Json{{"text", std::string(kMaxStepArgumentBytes, 'x')}})})}},
       "step \"word-processor.document#save\" supplied 65547 bytes of arguments, more than the "
       "65536 one step may carry"},
      {"no steps", Json{{"steps", Json::array()}}, "the plan named nothing to do"},
      {"too many", Json{{"steps", nine}},
       "named 9 operations, more than the 8 one instruction may be read as asking for"},
      {"first bad step wins over the count",
       Json{{"steps",
             [&] {
               // Nine valid steps followed by an unlisted one. The expected error names the
               // unlisted step rather than the count of ten, so each step is checked before the
               // count is compared with the limit.
               Json s = nine;
               s.push_back(step("nope"));
               return s;
             }()}},
       "named \"nope\", which no listing in this conversation returned"},
  };
  for (const auto& c : cases) {
    // Every row must fail, and its error must match exactly. Worked size: kMaxStepArgumentBytes
    // 'x' plus the 11 bytes of {"text":""} makes 65536 + 11 = 65547 bytes. The unlisted id with a
    // quote is shown JSON-escaped.
    auto plan = read_plan(c.input, listed, kPlanStepLimit);
    ASSERT_FALSE(plan) << c.name;
    EXPECT_EQ(plan.error(), c.error) << c.name;
  }
}

// The bound is inclusive. 65536 − 11 'x' characters dump to exactly 65536 bytes and are kept
// unchanged.
TEST(ReadPlan, ArgumentsUpToTheSizeBoundAreKept) {
  const ListedIds listed{"word-processor.document#save"};
  // {"text":"…"} is 11 bytes around the text.
  const Json arguments{{"text", std::string(kMaxStepArgumentBytes - 11, 'x')}};
  auto plan = read_plan(Json{{"steps", Json::array({step("word-processor.document#save", arguments)})}},
                        listed, kPlanStepLimit);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->steps.at(0).arguments, arguments);
}

TEST(ReadPlan, ReadsStepsWhyAndThen) {
  const ListedIds listed{"none", "word-processor.document#save"};
  const Json steps =
      Json::array({step("none", Json{{"note", 1}}), step("word-processor.document#save")});

  // "none" passes without any listing having named it; the arguments are kept as given.
  auto plan = read_plan(Json{{"steps", steps}, {"why", std::string(300, 'w')}, {"then", "   "}},
                        fresh_listed_ids(), 8);
  // "none" passes in a fresh conversation, but "word-processor.document#save" has not been listed
  // there, so the whole plan fails.
  ASSERT_FALSE(plan) << "the second step was not listed in a fresh conversation";
  plan = read_plan(Json{{"steps", steps}, {"why", std::string(299, 'w') + "ééé"}, {"then", "   "}},
                   listed, 8);
  ASSERT_TRUE(plan) << plan.error();
  ASSERT_EQ(plan->steps.size(), 2u);
  EXPECT_EQ(plan->steps[0].operation, "none");
  EXPECT_EQ(plan->steps[0].arguments, (Json{{"note", 1}}));
  EXPECT_EQ(plan->steps[1].operation, "word-processor.document#save");
  // 299 'w' followed by "ééé" is 302 characters, cut to the first 200.
  EXPECT_EQ(plan->why, std::string(200, 'w')) << "cut to 200 characters";
  EXPECT_FALSE(plan->then) << "a then of only spaces is absent";

  struct ThenCase {
    Json then;
    std::optional<std::string> expected;
  } thens[] = {
      {Json(), std::nullopt},
      {Json(12), std::nullopt},
      {Json(""), std::nullopt},
      {Json("  then add a title \n"), "then add a title"},
      {Json(" " + std::string(239, 't') + "éé "), std::string(239, 't') + "é"},
  };
  // A null, numeric or empty then is absent. Otherwise then is trimmed and cut to 240 characters
  // with no ellipsis: 239 't' plus "éé" keeps one 'é'. A non-string why reads as an empty string,
  // while then becomes absent.
  for (const auto& t : thens) {
    auto p = read_plan(Json{{"steps", steps}, {"why", 5}, {"then", t.then}}, listed, 8);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->then, t.expected) << json::dump(t.then);
    EXPECT_EQ(p->why, "") << "a why that is not a string";
  }
  // Text that is not UTF-8 (the model's JSON was built without validation) reads as absent.
  auto p = read_plan(Json{{"steps", steps}, {"why", "a\xff"}, {"then", "b\xfe"}}, listed, 8);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->why, "");
  EXPECT_FALSE(p->then);
}

}  // namespace
}  // namespace pelm::agent
