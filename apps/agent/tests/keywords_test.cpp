#include "pelm/agent/keywords.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pelm/base/text.hpp"
#include "pelm/folio/markdown.hpp"
#include "pelm/folio/model.hpp"
#include "pelm/word_processor/catalogue.hpp"
#include "planning_fixtures.hpp"

namespace pelm::agent {
namespace {

using actions::ActionParam;
using testing::entry;

TEST(SplitSequence, SeparatorsOutsideQuotes) {
  struct Case {
    std::string text;
    std::vector<std::string> parts;
  } cases[] = {
      {"bold it and then save", {"bold it", "save"}},
      {"bold it, and then save, then zoom in then print", {"bold it", "save", "zoom in", "print"}},
      {"bold it, and save and zoom", {"bold it", "save", "zoom"}},
      {"  only one part  ", {"only one part"}},
      {"and then and then x and ", {"and", "and", "x"}},
      {"", {}},
      {" and ", {}},
      {"write \"cats and then dogs\" and then save", {"write \"cats and then dogs\"", "save"}},
      {"write \u201Ccats, then dogs\u201D, then save",
       {"write \u201Ccats, then dogs\u201D", "save"}},
      // An unclosed straight quote keeps everything after it in one part.
      {"write \"cats and dogs and save", {"write \"cats and dogs and save"}},
      // A closing curly quote ends the quote even without an opening one.
      {"a \u201Db and c", {"a \u201Db", "c"}},
      {"Bold AND save", {"Bold AND save"}},
      {"é and ü", {"é", "ü"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_sequence(c.text), c.parts) << c.text;
}

TEST(Keywords, LettersAndDigitsLowerCasedWithoutStopWords) {
  struct Case {
    std::string text;
    std::vector<std::string> words;
  } cases[] = {
      {"Please make the TITLE bold, and the title's font 12pt!",
       {"title", "bold", "title", "font", "12pt"}},
      {"to do it as is", {}},
      {"a bc de", {}},
      // "İ" lowers to "i" and a combining dot, which is not a letter: it cuts the word.
      {"ÉTÉ straße İstanbul 2024", {"été", "straße", "stanbul", "2024"}},
      {"zoom-in, re_do; x1y", {"zoom", "x1y"}},
  };
  for (const auto& c : cases) EXPECT_EQ(keywords(c.text), c.words) << c.text;
  EXPECT_TRUE(keywords("bad \xff bytes").empty());
}

TEST(QuotedText, ExactlyOnePassage) {
  struct Case {
    std::string text;
    std::optional<std::string> quote;
  } cases[] = {
      {"rename to \" Q3 plan \"", "Q3 plan"},
      {"rename to \u201CQ3 plan\u201D", "Q3 plan"},
      {"rename \"a\" to \"b\"", std::nullopt},
      {"rename \"a\" to \u201Cb\u201D", std::nullopt},
      {"rename \"a\" and \"\"", "a"},
      {"rename \"a", std::nullopt},
      {"rename \"a\" \"b", std::nullopt},  // unbalanced: straight quotes ignored
      {"\u201Cunclosed", std::nullopt},
      {"\u201C  \u201D and \u201Cx\u201D", "x"},
      {"no quotes", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted_text(c.text), c.quote) << c.text;
}

std::vector<CatalogueEntry> synthetic() {
  std::vector<CatalogueEntry> c;
  for (const char* label :
       {"Toggle ruler", "Toggle outline", "Toggle history", "Toggle styles", "Toggle spellcheck"}) {
    c.push_back(entry({.action_id = label, .action_label = label}));
  }
  c.push_back(entry({.action_id = "rename",
                     .action_label = "Rename document",
                     .params = {ActionParam::text("title", "New title").required()}}));
  c.push_back(entry({.app = "files",
                     .resource_id = "files.entry:r",
                     .resource_kind = "files.entry",
                     .resource_label = "Report",
                     .action_id = "rename-file",
                     .action_label = "Rename file"}));
  c.push_back(entry({.action_id = "tag",
                     .action_label = "Tag document",
                     .params = {ActionParam::text("tag", ""), ActionParam::text("colour", "")}}));
  c.push_back(entry({.action_id = "count",
                     .action_label = "Count words",
                     .params = {ActionParam::number("limit", "")}}));
  c.push_back(testing::consuming(entry({.action_id = "paste", .action_label = "Paste words"})));
  return c;
}

std::string describe(const KeywordChoice& choice) {
  if (const auto* c = choice.chosen()) {
    return fmt::format("Chosen({}, {})", operation_id(c->entry), json::dump(c->arguments));
  }
  return display_text(choice);
}

TEST(MatchPart, ScoresTiesAndQuotes) {
  const auto c = synthetic();
  struct Case {
    std::string part;
    std::string choice;
  } cases[] = {
      {"the a is of", "Nothing"},
      {"fly away", "Nothing"},
      {"toggle",
       "Ambiguous([\"Toggle ruler\", \"Toggle outline\", \"Toggle history\", \"Toggle styles\"])"},
      {"toggle the ruler", "Chosen(word-processor.document#Toggle ruler, {})"},
      // Two ties, one takes words: a quote picks it, no quote picks the other.
      {"rename it \"Q3\"", "Chosen(word-processor.document#rename, {\"title\":\"Q3\"})"},
      {"rename", "Chosen(files.entry:r#rename-file, {})"},
      // One candidate taking words but no single quote.
      {"rename document", "NeedsText(\"Rename document\")"},
      {"rename document \"a\" \"b\"", "NeedsText(\"Rename document\")"},
      {"rename document \u201CQ4\u201D",
       "Chosen(word-processor.document#rename, {\"title\":\"Q4\"})"},
      // Two parameters, or a number parameter: words cannot be bound from a quote.
      {"tag \"red\"", "NeedsText(\"Tag document\")"},
      {"count \"10\"", "NeedsText(\"Count words\")"},
      // Produced content is not words: chosen with no arguments.
      {"paste", "Chosen(word-processor.document#paste, {})"},
      // Keywords match resource labels and kinds too; repeats count twice.
      {"document document toggle",
       "Ambiguous([\"Toggle ruler\", \"Toggle outline\", \"Toggle "
       "history\", \"Toggle styles\"])"},
  };
  for (const auto& k : cases) EXPECT_EQ(describe(match_part(k.part, c)), k.choice) << k.part;
  EXPECT_EQ(display_text(match_part("toggle", {})), "Nothing");
}

TEST(RefusalText, Forms) {
  EXPECT_EQ(refusal_text("blah blah", {KeywordChoice::Nothing{}}), "blah blah");
  EXPECT_EQ(refusal_text("toggle", {KeywordChoice::Ambiguous{{"Toggle Ruler", "ÉDIT"}}}),
            "toggle — that could mean toggle ruler or édit. Which one?");
  EXPECT_EQ(refusal_text("rename", {KeywordChoice::NeedsText{"Rename Document"}}),
            "rename — rename document needs the words to use, in quotes");
  EXPECT_EQ(display_text({KeywordChoice::Ambiguous{{"a \"b\"", "c"}}}),
            "Ambiguous([\"a \\\"b\\\"\", \"c\"])");
  EXPECT_EQ(display_text({KeywordChoice::NeedsText{"x\\y"}}), "NeedsText(\"x\\\\y\")");
}

TEST(PlanByKeywords, OneStepPerPart) {
  auto c = synthetic();
  c.push_back(
      testing::with_confirmation(entry({.action_id = "wipe", .action_label = "Wipe everything"}),
                                 actions::Confirmation::confirm()));
  const auto steps = plan_by_keywords(
      "toggle the ruler, then rename document \"x, then y\" and then wipe everything and fly and "
      "paste",
      c);
  ASSERT_EQ(steps.size(), 5u);
  EXPECT_EQ(steps[0], (PlannedStep{PlannedStep::Action{
                          "word-processor.document#Toggle ruler", Json::object(), {}, false}}));
  EXPECT_EQ(steps[1],
            (PlannedStep{PlannedStep::Action{
                "word-processor.document#rename", Json{{"title", "x, then y"}}, {}, false}}));
  // An operation that asks for confirmation is bound with its policy: the words are the
  // person's, and document mode checks them for the confirmation before anything runs.
  EXPECT_EQ(steps[2],
            (PlannedStep{PlannedStep::Action{"word-processor.document#wipe", Json::object(),
                                             actions::Confirmation::confirm(), false}}));
  EXPECT_EQ(steps[3], PlannedStep::refusal("fly"));
  ASSERT_TRUE(steps[4].action());
  EXPECT_TRUE(steps[4].consumes_content()) << "consumption is marked";
  EXPECT_TRUE(plan_by_keywords("  ", c).empty());
}

// Document mode matches the lower-cased instruction and takes quoted passages from the same
// words as written, so capitals (ASCII or not) reach the action as the person typed them.
TEST(PlanByKeywords, QuotesComeFromTheInstructionAsWritten) {
  auto in_general = [](std::string id, std::string label) {
    return entry({.app = "chat",
                  .resource_id = "chat.channel:general",
                  .resource_kind = "chat.channel",
                  .resource_label = "# general",
                  .action_id = std::move(id),
                  .action_label = std::move(label),
                  .params = {ActionParam::text("value", "Text")}});
  };
  const std::vector<CatalogueEntry> c = {in_general("post", "Post message"),
                                         in_general("rename", "Rename channel")};
  auto post = [](std::string text) {
    return PlannedStep{
        PlannedStep::Action{"chat.channel:general#post", Json{{"value", text}}, {}, false}};
  };
  auto rename = [](std::string text) {
    return PlannedStep{
        PlannedStep::Action{"chat.channel:general#rename", Json{{"value", text}}, {}, false}};
  };
  struct Case {
    std::string written;
    std::vector<PlannedStep> steps;
  };
  const std::vector<Case> cases = {
      {"post message \"Hello Team, see you at 10:00 in Room B\" in general",
       {post("Hello Team, see you at 10:00 in Room B")}},
      {"Post Message \"Ärger İm Büro, ÉTÉ\" In General", {post("Ärger İm Büro, ÉTÉ")}},
      {"post message \u201CSee You At Ten\u201D in general", {post("See You At Ten")}},
      // Separators in capitals split as they do lower-cased; inside quotes they never do.
      {"Post message \"Cats AND THEN Dogs\" in general AND THEN Rename Channel \"Q3 Plan\"",
       {post("Cats AND THEN Dogs"), rename("Q3 Plan")}},
      {"post message \u201CFirst, Then\u201D in general, then rename channel \"Ärger\"",
       {post("First, Then"), rename("Ärger")}},
      // Two passages are none; the refusal quotes the lower-cased part, as every reply does.
      {"post message \"A\" or \u201CB\u201D in General",
       {PlannedStep::refusal(
           "post message \"a\" or \u201Cb\u201D in general — post message needs the words to "
           "use, in quotes")}},
  };
  for (const auto& k : cases) {
    const std::string lowered = text::to_lower(k.written);
    EXPECT_EQ(plan_by_keywords(lowered, k.written, c), k.steps) << k.written;
    // The lower-cased text alone gives the same steps, with the quotes lower-cased.
    EXPECT_EQ(plan_by_keywords(lowered, c).size(), k.steps.size()) << k.written;
  }
}

// The word processor's own catalogue of a small document, as document mode plans against it.
std::vector<CatalogueEntry> word_processor_catalogue() {
  auto doc =
      folio::markdown::document_from("# Report\n\nFirst paragraph.\n\n- one\n- two\n", "alice");
  EXPECT_TRUE(doc);
  auto h = folio::model::open(*doc);
  auto ids = folio::model::blocks_in_order(*doc, *h);
  word_processor::CatalogueContext context;
  context.target_blocks = {ids->at(1)};
  context.caret_block = ids->at(1);
  const auto resources = word_processor::resources(context, *doc);
  std::vector<CatalogueEntry> out;
  for (auto& d : actions::door::survey(resources)) {
    out.push_back(CatalogueEntry{std::nullopt, "word-processor", std::move(d), {}});
  }
  return out;
}

TEST(PlanByKeywords, OnTheWordProcessorCatalogue) {
  const auto c = word_processor_catalogue();
  ASSERT_FALSE(c.empty());
  const auto steps = plan_by_keywords(
      "toggle, then insert a page break and then the of a it and open \"/tmp/report.md\"", c);
  ASSERT_EQ(steps.size(), 4u);
  ASSERT_TRUE(steps[0].refused());
  EXPECT_EQ(steps[0].refused()->text,
            "toggle — that could mean toggle spellcheck or toggle review markup or toggle styles "
            "panel or toggle ruler. Which one?");
  EXPECT_EQ(steps[1],
            (PlannedStep{PlannedStep::Action{
                "word-processor.document#insert-page-break", Json::object(), {}, false}}));
  EXPECT_EQ(steps[2], PlannedStep::refusal("the of a it")) << "only stop words: Nothing";
  // The quote is bound to the one text parameter of the only candidate that takes words.
  EXPECT_EQ(steps[3],
            (PlannedStep{PlannedStep::Action{
                "word-processor.document#open", Json{{"path", "/tmp/report.md"}}, {}, false}}));
}

}  // namespace
}  // namespace pelm::agent
