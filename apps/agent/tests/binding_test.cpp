/*
 * Tests how an operation id and JSON arguments chosen by the model are bound against a catalogue.
 * bind_step resolves the id, checks the arguments and the confirmation policy, and strips
 * confirmation metadata. check_task_step and make_task_step add the stricter rules for unattended
 * tasks. bind_content feeds the single content produced by a previous action into a
 * content-consuming step. confirmation_matches compares two policies, while person_confirms reads
 * only what a person wrote.
 */
#include "pelm/agent/binding.hpp"

#include <gtest/gtest.h>

#include "planning_fixtures.hpp"

namespace pelm::agent {
namespace {

using actions::ActionParam;
using actions::Confirmation;
using testing::entry;
using testing::with_confirmation;

// Four local entries under the fixture's default word-processor document, then three files entries
// with broker number 4, whose ids take the form "broker:4:files.entry:a#…". The order matters:
// c[0] is rename, and MakeTaskStep uses it as the local entry.
std::vector<CatalogueEntry> catalogue() {
  return {
      entry({.action_id = "rename",
             .action_label = "Rename document",
             .params = {ActionParam::text("title", "The new title").required()}}),
      with_confirmation(entry({.action_id = "clear", .action_label = "Clear document"}),
                        Confirmation::confirm()),
      with_confirmation(entry({.action_id = "delete", .action_label = "Delete document"}),
                        Confirmation::with_phrase("Delete It")),
      testing::consuming(entry({.action_id = "paste", .action_label = "Paste"})),
      entry({.app = "files",
             .resource_id = "files.entry:a",
             .resource_kind = "files.entry",
             .resource_label = "A",
             .action_id = "copy",
             .action_label = "Copy file",
             .params = {ActionParam::number("times", "How often")},
             .broker_number = 4}),
      with_confirmation(entry({.app = "files",
                               .resource_id = "files.entry:a",
                               .resource_kind = "files.entry",
                               .resource_label = "A",
                               .action_id = "shred",
                               .action_label = "Shred file",
                               .broker_number = 4}),
                        Confirmation::confirm()),
      testing::consuming(entry({.app = "files",
                                .resource_id = "files.entry:a",
                                .resource_kind = "files.entry",
                                .resource_label = "A",
                                .action_id = "write",
                                .action_label = "Write file",
                                .broker_number = 4})),
  };
}

// The text is the kind's name with the text quoted inside it, and quotes, backslashes and newlines
// escaped. For example `say "x"\` followed by a newline becomes "say \"x\"\\\n".
TEST(BindError, TextForm) {
  EXPECT_EQ((BindError{BindError::Kind::NotExported, "a#b"}).display_text(),
            "NotExported(\"a#b\")");
  EXPECT_EQ((BindError{BindError::Kind::Unusable, "say \"x\"\\\n"}).display_text(),
            "Unusable(\"say \\\"x\\\"\\\\\\n\")");
}

TEST(BindStep, ResolvesConfirmsAndStripsMetadata) {
  const auto c = catalogue();
  // Every expected Action ends in false, including the one for the consuming paste entry.
  struct Case {
    const char* name;
    const char* operation;
    Json arguments;
    PlannedStep expected;
  } cases[] = {
      {"none is a refusal carrying the text", "none", Json{{"x", 1}},
       PlannedStep::refusal("the step's text")},
      {"plain arguments",
       "word-processor.document#rename",
       Json{{"title", "Q3"}},
       {PlannedStep::Action{"word-processor.document#rename", Json{{"title", "Q3"}}, {}, false}}},
      {"metadata without a policy is dropped",
       "word-processor.document#rename",
       Json{{"confirm", true}, {"title", "Q3"}, {"confirmation_phrase", "x"}},
       {PlannedStep::Action{"word-processor.document#rename", Json{{"title", "Q3"}}, {}, false}}},
      {"confirm",
       "word-processor.document#clear",
       Json{{"confirm", true}},
       {PlannedStep::Action{"word-processor.document#clear", Json::object(),
                            Confirmation::confirm(), false}}},
      {"phrase",
       "word-processor.document#delete",
       Json{{"confirmation_phrase", "Delete It"}},
       {PlannedStep::Action{"word-processor.document#delete", Json::object(),
                            Confirmation::with_phrase("Delete It"), false}}},
      {"content-consuming arguments are not checked",
       "word-processor.document#paste",
       Json{{"value", 12}, {"junk", true}},
       {PlannedStep::Action{
           "word-processor.document#paste", Json{{"value", 12}, {"junk", true}}, {}, false}}},
      {"broker id",
       "broker:4:files.entry:a#copy",
       Json{{"times", 2}},
       {PlannedStep::Action{"broker:4:files.entry:a#copy", Json{{"times", 2}}, {}, false}}},
  };
  // All cases share one step text. The "none" case shows that a refusal carries that text and
  // drops its arguments ({"x":1}).
  for (const auto& k : cases) {
    // ASSERT stops the loop at the first case that fails to bind and prints the case name with the
    // BindError text.
    auto step = bind_step(k.operation, "the step's text", k.arguments, c);
    ASSERT_TRUE(step) << k.name << ": " << step.error().display_text();
    EXPECT_EQ(*step, k.expected) << k.name;
  }
}

// Bare "files.entry:a#copy" is NotExported because brokered entries are found only by their
// "broker:N:" form. Confirm must be the boolean true: the string "true", false and absence all
// draw one message built from the action label. The phrase is compared exactly, so "delete it"
// fails and confirm:true does not stand in for it.
TEST(BindStep, Refusals) {
  const auto c = catalogue();
  struct Case {
    const char* operation;
    Json arguments;
    BindError expected;
  } cases[] = {
      {"word-processor.document#print",
       Json::object(),
       {BindError::Kind::NotExported, "word-processor.document#print"}},
      {"files.entry:a#copy", Json::object(), {BindError::Kind::NotExported, "files.entry:a#copy"}},
      {"word-processor.document#clear",
       Json{{"confirm", "true"}},
       {BindError::Kind::Unusable, "Clear document requires `confirm: true`"}},
      {"word-processor.document#clear",
       Json{{"confirm", false}},
       {BindError::Kind::Unusable, "Clear document requires `confirm: true`"}},
      {"word-processor.document#clear",
       Json::object(),
       {BindError::Kind::Unusable, "Clear document requires `confirm: true`"}},
      {"word-processor.document#delete",
       Json{{"confirmation_phrase", "delete it"}},
       {BindError::Kind::Unusable, "Delete document requires the exact confirmation phrase"}},
      {"word-processor.document#delete",
       Json{{"confirm", true}},
       {BindError::Kind::Unusable, "Delete document requires the exact confirmation phrase"}},
      {"word-processor.document#rename",
       Json::object(),
       {BindError::Kind::Unusable, ""}},  // the ArgError display text
      {"word-processor.document#rename",
       Json{{"title", 5}},
       {BindError::Kind::Unusable, ""}},  // the ArgError display text
      {"word-processor.document#rename",
       Json::array(),
       {BindError::Kind::Unusable, ""}},  // the ArgError display text
  };
  for (const auto& k : cases) {
    // An empty expected text means the refusal must carry whatever ActionArgs::bind_json reports
    // for the same parameters and arguments. The three cases are a missing required title, a
    // numeric title and an array instead of an object.
    auto step = bind_step(k.operation, "", k.arguments, c);
    ASSERT_FALSE(step) << k.operation << " " << json::dump(k.arguments);
    // ArgError texts are the action framework's; the kind and the own messages are ours.
    EXPECT_EQ(step.error().kind, k.expected.kind) << k.operation;
    if (!k.expected.text.empty()) {
      EXPECT_EQ(step.error(), k.expected);
    } else {
      // find_entry must find the operation here, because its result is dereferenced without a
      // check.
      auto direct = actions::ActionArgs::bind_json(find_entry(c, k.operation)->descriptor.params,
                                                   k.arguments);
      ASSERT_FALSE(direct);
      EXPECT_EQ(step.error().text, direct.error().display_text());
    }
  }
}

// consumes_content becomes true only for an Action step whose entry in the given catalogue
// consumes content. A refusal never consumes, and against an empty catalogue even paste does not.
TEST(MarkConsumption, OnlyActionStepsOfConsumingEntries) {
  const auto c = catalogue();
  auto paste = bind_step("word-processor.document#paste", "", Json::object(), c);
  auto rename = bind_step("word-processor.document#rename", "", Json{{"title", "x"}}, c);
  ASSERT_TRUE(paste && rename);
  EXPECT_TRUE(mark_consumption(*paste, c).consumes_content());
  EXPECT_FALSE(mark_consumption(*rename, c).consumes_content());
  EXPECT_FALSE(mark_consumption(PlannedStep::refusal("no"), c).consumes_content());
  EXPECT_FALSE(mark_consumption(*paste, {}).consumes_content()) << "no longer in the catalogue";
}

// The order of the checks shows in the messages. An unknown id is wrapped with the BindError
// display text. "none" is refused outright. shred with confirm:true binds and is then refused for
// needing confirmation. Without confirm, binding fails first, so the Unusable text appears
// instead. A valid local entry is refused last.
TEST(CheckTaskStep, TaskRulesInOrder) {
  const auto c = catalogue();
  struct Case {
    const char* name;
    const char* operation;
    Json arguments;
    std::string error;
  } cases[] = {
      {"unknown", "broker:4:files.entry:a#fly", Json::object(),
       "Model selected an unavailable action: NotExported(\"broker:4:files.entry:a#fly\")"},
      {"none", "none", Json::object(), "Model task plans must name broker-published actions"},
      {"confirmed confirm", "broker:4:files.entry:a#shred", Json{{"confirm", true}},
       "An unattended task cannot satisfy an interactive confirmation"},
      {"unconfirmed confirm", "broker:4:files.entry:a#shred", Json::object(),
       "Model selected an unavailable action: Unusable(\"Shred file requires `confirm: true`\")"},
      {"local", "word-processor.document#rename", Json{{"title", "x"}},
       "Tasks cannot invoke a local-only action"},
  };
  for (const auto& k : cases) {
    auto step = check_task_step(k.operation, k.arguments, c);
    ASSERT_FALSE(step) << k.name;
    EXPECT_EQ(step.error(), k.error) << k.name;
  }

  // A successful task step carries the broker entry's app, resource id, kind and label, the action
  // id, the checked arguments, the action label, broker number 4 and false.
  auto ok = check_task_step("broker:4:files.entry:a#copy", Json{{"times", 3}}, c);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, (TaskStep{"files", "files.entry:a", "files.entry", "A", "copy", Json{{"times", 3}},
                           "Copy file", 4, false}));
  // A consuming entry's arguments are not checked, so {"value":"anything"} passes and
  // consumes_content is set.
  auto write = check_task_step("broker:4:files.entry:a#write", Json{{"value", "anything"}}, c);
  ASSERT_TRUE(write);
  EXPECT_TRUE(write->consumes_content);
}

// make_task_step starts from the entry itself rather than an id. Its refusal for a confirmation
// policy differs in wording from check_task_step's. An empty object passes because times is
// optional.
TEST(MakeTaskStep, RefusesLocalConfirmedAndBadArguments) {
  const auto c = catalogue();
  const auto& copy = *find_entry(c, "broker:4:files.entry:a#copy");
  const auto& shred = *find_entry(c, "broker:4:files.entry:a#shred");
  EXPECT_EQ(make_task_step(c[0], Json{{"title", "x"}}).error(),
            "Tasks cannot invoke a local-only action");
  EXPECT_EQ(make_task_step(shred, Json{{"confirm", true}}).error(),
            "Tasks cannot invoke an action requiring human confirmation");
  const auto bad = make_task_step(copy, Json{{"times", "two"}});
  ASSERT_FALSE(bad);
  // Only the prefix and the argument name are fixed; the rest of the text comes from the argument
  // binder.
  EXPECT_TRUE(bad.error().starts_with("The planned action arguments are invalid: argument `times`"))
      << bad.error();
  EXPECT_TRUE(make_task_step(copy, Json::object()));
}

// A non-consuming step returns its arguments unchanged whatever precedes it. A consuming one needs
// a previous result. The result's single resource must start with "pelm.content:", and its
// remainder replaces "value" (for example "pelm.content:abc" gives "abc", and the hash is
// ignored). With no resources the hash is used. Other members such as "keep" survive every
// success.
TEST(BindContent, TakesTheSingleProducedContent) {
  const Json args{{"value", "from the plan"}, {"keep", 1}};
  // Builds a PreviousResult from its resource ids, an empty Json and an optional hash.
  auto result = [](std::vector<std::string> resources, std::optional<std::string> hash) {
    return PreviousResult{{std::move(resources), Json()}, std::move(hash)};
  };
  struct Case {
    const char* name;
    bool consumes;
    std::optional<PreviousResult> previous;
    Expected<Json, std::string> expected;
  } cases[] = {
      {"not consuming: unchanged", false, std::nullopt, args},
      {"first in the run", true, std::nullopt,
       std::unexpected("a content-consuming action has no preceding action result")},
      {"one content resource", true, result({"pelm.content:abc"}, "ignored"),
       Json{{"value", "abc"}, {"keep", 1}}},
      {"one other resource", true, result({"photos.photo:1"}, "abc"),
       std::unexpected("the previous action produced a resource that is not pelm.content")},
      {"no resources, a named hash", true, result({}, "def"), Json{{"value", "def"}, {"keep", 1}}},
      {"no resources, no hash", true, result({}, std::nullopt),
       std::unexpected("the previous action produced no content resource")},
      {"two resources", true, result({"pelm.content:a", "pelm.content:b"}, std::nullopt),
       std::unexpected("the previous action must produce exactly one content resource")},
  };
  for (const auto& k : cases) {
    // nullptr stands for no previous result.
    auto bound = bind_content(k.consumes, args, k.previous ? &*k.previous : nullptr);
    EXPECT_EQ(bound, k.expected) << k.name;
  }
}

// Policies match only when they have the same kind and, for phrases, the same phrase with case
// counted: "a" and "A" differ.
TEST(ConfirmationMatches, SameKindAndPhrase) {
  const auto none = Confirmation::none();
  const auto confirm = Confirmation::confirm();
  const auto a = Confirmation::with_phrase("a");
  const auto b = Confirmation::with_phrase("A");
  EXPECT_TRUE(confirmation_matches(none, none));
  EXPECT_TRUE(confirmation_matches(confirm, confirm));
  EXPECT_TRUE(confirmation_matches(a, Confirmation::with_phrase("a")));
  EXPECT_FALSE(confirmation_matches(a, b));
  EXPECT_FALSE(confirmation_matches(none, confirm));
  EXPECT_FALSE(confirmation_matches(confirm, a));
  EXPECT_FALSE(confirmation_matches(a, none));
}

// Whether the words a person wrote confirm an operation: "confirm" as a word of its own and not
// negated for Confirm, the exact phrase for Phrase. What the model may have put into the
// arguments never enters.
TEST(PersonConfirms, OwnWordsOnly) {
  const auto none = Confirmation::none();
  const auto confirm = Confirmation::confirm();
  const auto phrase = Confirmation::with_phrase("empty the trash");
  struct Case {
    std::string words;
    Confirmation policy;
    bool confirms;
  };
  // Case is ignored for the confirm word, and "confirmed" counts while "confirms", "reconfirm" and
  // "confirmation" do not. A preceding "not", "don't", "never", "can't" or "no" cancels it. A
  // phrase must appear verbatim with the same case and single spaces, and the word "confirm" does
  // not replace it. The none policy always confirms, and empty words confirm nothing else.
  const std::vector<Case> cases = {
      {"insert a table", none, true},
      {"delete every photo, confirm", confirm, true},
      {"Delete every photo. CONFIRMED.", confirm, true},
      {"yes (confirm)", confirm, true},
      {"delete every photo", confirm, false},
      {"the confirmation phrase is below", confirm, false},
      {"reconfirm, unconfirmed, confirms", confirm, false},
      {"do not confirm", confirm, false},
      {"I don't confirm this", confirm, false},
      {"never confirmed, so no confirm", confirm, false},
      {"I can't confirm", confirm, false},
      {"please empty the trash", phrase, true},
      {"Empty the trash", phrase, false},
      {"empty  the trash", phrase, false},
      {"confirm", phrase, false},
      {"", confirm, false},
      {"", phrase, false},
      // An empty phrase asks no less than Confirm.
      {"go ahead", Confirmation::with_phrase(""), false},
      {"go ahead, confirm", Confirmation::with_phrase(""), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(person_confirms(c.words, c.policy), c.confirms)
        << "\"" << c.words << "\" " << actions::display_text(c.policy);
  }
  // The hint names the quoted word for Confirm and the quoted phrase for Phrase.
  EXPECT_EQ(how_to_confirm(confirm), "\"confirm\"");
  EXPECT_EQ(how_to_confirm(phrase), "the words \"empty the trash\"");
}

}  // namespace
}  // namespace pelm::agent
