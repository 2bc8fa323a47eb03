/*
 * Tests the word processor's JSON codecs for actions and operations, its hyperlink target check,
 * and its argument encoders. Actions go out through to_json and json::dump and come back through
 * parse and action_from_json. They are compared both as values and as re-dumped text, so the wire
 * form must stay stable. Encoders take an ActionArgs map built by args_of. They return either an
 * Encoded value of kind word-processor.action whose payload decodes back into an action, or a
 * pelm.invalid_arguments error with an exact message.
 */
#include "pelm/word_processor/actions.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace pelm::word_processor {
namespace {

using actions::ActionArgs;

// Fails the current test and prints the input when the text is not valid JSON, but still returns a
// default Json so the caller's own assertion reports the mismatch.
Json parse(std::string_view text) {
  auto j = json::parse(text);
  EXPECT_TRUE(j) << text;
  return j ? *j : Json();
}

// One value of every variant, with optional fields both given and left out somewhere.
std::vector<WordProcessorAction> every_variant() {
  using namespace action;
  // The order must follow the declaration order of WordProcessorAction's alternatives, because the
  // round-trip test checks each element's index against its position. A new alternative needs a
  // sample inserted at the matching place.
  return {
      SpliceText{Region::Header, "b1", 3, 2, "héllo"},
      ReplaceSelection{Region::Body, "b1", 1, "b2", 4, "x"},
      SetMark{Region::Footer, {{"b1", 0, 2}, {"b2", 1, 3}}, "bold", MarkValue(true), {"italic"}},
      SetParagraphStyle{Region::Body, {"b1"}, "heading", 2, std::nullopt},
      ApplyNamedStyle{Region::Body, {"b1", "b2"}, "quote", "paragraph", std::nullopt, false},
      SetBlockAttr{Region::Body, {"b1"}, "indent", AttrValue(12.5)},
      SetPageMargins{4, 10.25, 72, 10000},
      SetStyleProperty{"body", "size", AttrValue(std::int64_t{-3})},
      DeleteStyle{"fancy", {"b1"}},
      SetImageCrop{"img", 1, 2, 3, 4},
      SetImageSize{"img", 16, 100000},
      SetImagePlacement{"img", "page", "none", -5, 7, 2},
      InsertTable{"b1", 3, 4},
      EditTable{"t1", table_edit::InsertColumn{2}},
      InsertImage{"b1", 2, {0, 127, 255}, 640, std::nullopt},
      InsertPageBreak{Region::Footer, "f1", 0},
      SplitBlock{Region::Body, "b1", 5, "list_item", true},
      InsertField{Region::Header, "h1", 1, "page-number"},
      GenerateToc{{{"h1", 1, "Intro", 3}, {"h2", 2, "Details", std::nullopt}}},
      PasteFragment{
          Region::Body,
          "b1",
          1,
          "b1",
          3,
          {ClipBlock{
               "paragraph", "ab", {MarkSpan{0, 1, "link", std::string("#x")}}, 1, true, "center"},
           ClipBlock{"heading", "", {}, std::nullopt, std::nullopt, std::nullopt}},
          true},
      InsertParagraph{"b1", "new"},
      RemoveBlocks{{"b1", "b2"}},
      ReplaceBody{"# Title\n\ntext"},
      AcceptChanges{std::nullopt},
      RejectChanges{"c1"},
      ResolveComment{"k1"},
      AddComment{"b1", 0, 4, "Ann", "2024-01-01", "note"},
      ReplyToComment{"k1", "Bob", "", "ok"},
  };
}

TEST(ActionJson, EveryVariantRoundTripsThroughText) {
  auto actions = every_variant();
  // Ensures the list covers the whole variant, so an alternative added without a sample fails this
  // count first.
  ASSERT_EQ(actions.size(), std::variant_size_v<WordProcessorAction>);
  for (std::size_t i = 0; i < actions.size(); ++i) {
    // Every alternative appears once, in declaration order.
    EXPECT_EQ(actions[i].index(), i);
    Json j = to_json(actions[i]);
    auto text = json::dump(j);
    // Goes through text rather than only the Json value, so escaping of non-ASCII text and
    // formatting of numbers such as 10.25 or 100000 are exercised.
    auto back = action_from_json(parse(text));
    ASSERT_TRUE(back) << text << ": " << back.error().display();
    EXPECT_EQ(*back, actions[i]) << text;
    // Re-encoding the decoded value must give the same text byte for byte, which pins member order
    // and number formatting.
    EXPECT_EQ(json::dump(to_json(*back)), text);
  }
}

// Pins the exact wire form. Members appear in declaration order, and absent optionals are written
// as null rather than left out. Mark and attribute values are wrapped in a one-member object
// naming their kind, and a table edit without fields is a bare string.
TEST(ActionJson, ExactShapes) {
  struct Case {
    WordProcessorAction action;
    std::string json;
  };
  std::vector<Case> cases = {
      {action::SpliceText{Region::Body, "b", 1, 0, "x"},
       R"({"SpliceText":{"region":"Body","block":"b","at":1,"del":0,"ins":"x"}})"},
      {action::SetMark{Region::Body, {{"b", 0, 1}}, "link", MarkValue(std::string("#a")), {}},
       R"({"SetMark":{"region":"Body","spans":[{"block":"b","start":0,"end":1}],"name":"link",)"
       R"("value":{"Str":"#a"},"also_clear":[]}})"},
      {action::SetMark{Region::Header, {}, "bold", std::nullopt, {"x"}},
       R"({"SetMark":{"region":"Header","spans":[],"name":"bold","value":null,"also_clear":["x"]}})"},
      {action::EditTable{"t", table_edit::Delete{}},
       R"({"EditTable":{"table":"t","edit":"Delete"}})"},
      {action::EditTable{"t", table_edit::DeleteRow{2}},
       R"({"EditTable":{"table":"t","edit":{"DeleteRow":{"row":2}}}})"},
      {action::InsertImage{"b", 0, {1, 255}, std::nullopt, 9},
       R"({"InsertImage":{"block":"b","at":0,"bytes":[1,255],"width":null,"height":9}})"},
      {action::SetBlockAttr{Region::Body, {"b"}, "indent", AttrValue(2.5)},
       R"({"SetBlockAttr":{"region":"Body","blocks":["b"],"key":"indent","value":{"Float":2.5}}})"},
      {action::AcceptChanges{}, R"({"AcceptChanges":{"id":null}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::dump(to_json(c.action)), c.json);
}

// Reading is looser than writing: a missing optional member reads as nullopt, even though to_json
// writes such members as null.
TEST(ActionJson, OptionalFieldsMayBeLeftOutWhenRead) {
  auto a = action_from_json(
      parse(R"({"SplitBlock":{"region":"Body","block":"b","at":1,"kind":"paragraph"}})"));
  ASSERT_TRUE(a) << a.error().display();
  EXPECT_EQ(std::get<action::SplitBlock>(*a).ordered, std::nullopt);
  auto c = action_from_json(parse(R"({"AcceptChanges":{}})"));
  ASSERT_TRUE(c);
  EXPECT_EQ(std::get<action::AcceptChanges>(*c).id, std::nullopt);
}

// Each refusal names the member path that failed and what was wrong with it.
TEST(ActionJson, MalformedValuesAreRefused) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Shared by inputs that are neither a bare name string nor a single-member object, such as an
  // object with two members or an array.
  const std::string kNotAVariant = "expected a variant name or an object with exactly one member";
  // Covers missing members, unknown region names, and negative or fractional counts. It also
  // covers bytes outside 0-255 with the failing index in the path, and an integer one past the
  // signed 64-bit maximum. The rest are a value kind that marks do not accept, fields given to a
  // fieldless edit, and unknown or malformed variant wrappers.
  for (const Case& c : std::vector<Case>{
           {R"({"SpliceText":{"region":"Body","block":"b","at":1,"del":0}})",
            R"(SpliceText: missing member "ins")"},
           {R"({"SpliceText":{"region":"Side","block":"b","at":1,"del":0,"ins":""}})",
            R"(SpliceText: region: unknown region "Side")"},
           {R"({"SpliceText":{"region":"Body","block":"b","at":-1,"del":0,"ins":""}})",
            "SpliceText: at: expected an unsigned integer"},
           {R"({"SpliceText":{"region":"Body","block":"b","at":1.5,"del":0,"ins":""}})",
            "SpliceText: at: expected an unsigned integer"},
           {R"({"InsertImage":{"block":"b","at":0,"bytes":[256]}})",
            "InsertImage: bytes: [0]: expected a byte 0-255"},
           {R"({"InsertImage":{"block":"b","at":0,"bytes":[7,-1]}})",
            "InsertImage: bytes: [1]: expected a byte 0-255"},
           {R"({"SetImageSize":{"block":"b","width":9223372036854775808,"height":1}})",
            "SetImageSize: width: integer out of range"},
           {R"({"SetMark":{"region":"Body","spans":[],"name":"x","value":{"Float":1.0},"also_clear":[]}})",
            R"(SetMark: value: unknown value variant "Float")"},
           {R"({"EditTable":{"table":"t","edit":{"Delete":{}}}})",
            "EditTable: edit: Delete takes no fields"},
           {R"({"Explode":{}})", R"(unknown variant "Explode")"},
           {R"({"SpliceText":{},"ReplaceBody":{}})", kNotAVariant.c_str()},
           {R"("SpliceText")", "SpliceText: expected an object of fields"},
           {R"([1,2])", kNotAVariant.c_str()},
       }) {
    auto read = action_from_json(parse(c.text));
    ASSERT_FALSE(read) << c.text;
    // Compares the whole rendered message, so the path prefix order of variant, then member, then
    // index is part of what is tested.
    EXPECT_EQ(read.error().display(), c.error) << c.text;
  }
}

// Fieldless operations encode as a bare name string. Operations with fields, even all-optional
// ones like Open, encode as an object.
TEST(OperationJson, UnitVariantsAreBareNames) {
  EXPECT_EQ(json::dump(to_json(WordProcessorOperation(operation::ZoomIn{}))), R"("ZoomIn")");
  EXPECT_EQ(json::dump(to_json(WordProcessorOperation(operation::Open{}))),
            R"({"Open":{"path":null}})");
  EXPECT_EQ(json::dump(to_json(WordProcessorOperation(operation::NavigateTo{"b", 1, 2}))),
            R"({"NavigateTo":{"block":"b","start":1,"end":2}})");
  std::vector<WordProcessorOperation> ops = {
      operation::Open{"/tmp/a"},  operation::Save{},
      operation::SaveAs{"x"},     operation::Find{},
      operation::ZoomIn{},        operation::ZoomOut{},
      operation::ZoomReset{},     operation::ToggleSpellcheck{},
      operation::ToggleMarkup{},  operation::ToggleStyles{},
      operation::ToggleRuler{},   operation::ToggleOutline{},
      operation::ToggleHistory{}, operation::NavigateTo{"b", 0, 3},
      operation::ShowRevision{7}};
  // As with actions, this count makes an operation added without a sample here fail the test.
  ASSERT_EQ(ops.size(), std::variant_size_v<WordProcessorOperation>);
  for (const auto& op : ops) {
    auto back = operation_from_json(parse(json::dump(to_json(op))));
    ASSERT_TRUE(back) << json::dump(to_json(op));
    EXPECT_EQ(*back, op);
  }
  // A fieldless variant written as an object is refused rather than read as the bare name.
  EXPECT_FALSE(operation_from_json(parse(R"({"ZoomIn":{}})")));
}

// The cases expect https only when it has a host and no user info, even percent-encoded. Mailto
// needs text on both sides of a literal @, and a # bookmark needs one or more ASCII letters,
// digits, hyphens or underscores. Scheme letters may be upper case, and leading or trailing spaces
// are not trimmed by this check.
TEST(Hyperlink, AcceptedAndRefusedTargets) {
  std::string letters128(128, 'a');
  struct Case {
    std::string target;
    bool safe;
  };
  // The bookmark limit is 128 characters after the #. The overall limit is 2048: the https prefix
  // used in the last cases is 20 characters, so 2028 more gives 2048 and is accepted, while 2029
  // more gives 2049 and is refused.
  std::vector<Case> cases = {
      {"https://example.com", true},
      {"https://example.com/a/b?q=1#frag", true},
      {"HTTPS://Example.COM/", true},
      {"https://[2001:db8::1]/x", true},
      {"https://[::1]:8443", true},
      {"https://192.168.0.1/", true},
      {"https://example.com/a%20b", true},
      {"https://example.com/%zz", false},
      {"https://exa mple.com", false},
      {"#intro", true},
      {"#a-b_C9", true},
      {"#" + letters128, true},
      {"#" + letters128 + "a", false},
      {"#", false},
      {"#two words", false},
      {"#caf\xc3\xa9", false},
      {"http://example.com", false},
      {"ftp://example.com", false},
      {"javascript:alert(1)", false},
      {"https://user@example.com", false},
      {"https://user:@example.com", false},
      {"https://user:pw@example.com", false},
      {"https://:pw@example.com", false},
      {"https://%75ser@example.com", false},
      {"https:///path-only", false},
      {"https:", false},
      {"mailto:ann@example.com", true},
      {"MAILTO:ann@example.com?subject=hi", true},
      {"mailto:annexample.com", false},
      {"mailto:@example.com", false},
      {"mailto:ann@", false},
      {"mailto:ann%40example.com", false},
      {"", false},
      {" https://example.com", false},
      {"https://example.com ", false},
      {"https://example.com/" + std::string(2048 - 20, 'a'), true},
      {"https://example.com/" + std::string(2048 - 19, 'a'), false},
      {"example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_safe_hyperlink(c.target), c.safe) << c.target;
}

// One encoder call. The name picks which encoder the loop runs, args becomes its ActionArgs, and
// refusal holds the exact expected error message.
struct EncoderCase {
  std::string name;
  Json args;
  std::optional<std::string> refusal;  // none: accepted
};

// Copies each member of a JSON object into ActionArgs under the same key, so cases can be written
// as JSON literals.
ActionArgs args_of(const Json& j) {
  ActionArgs a;
  for (const auto& [k, v] : j.items()) a.set(k, v);
  return a;
}

TEST(Encoders, RefusalsAndAcceptances) {
  // kTextLimit characters is the largest text accepted, so million passes and million plus one
  // character is refused.
  const std::string million(kTextLimit, 'x');
  // Each of these messages names both rules at once, so a blank author and an overlong text yield
  // the same message.
  const std::string comment_msg = "comment author is required and comment text is too long";
  const std::string reply_msg = "reply author is required and reply text is too long";
  const std::string link_msg = "hyperlink target must use https:, mailto:, or #bookmark";
  // An author of only spaces counts as missing, while empty or absent comment text is accepted.
  // Replace-selection needs a text member but accepts it empty. Set-hyperlink trims the target
  // before checking it and refuses a missing target with the link message.
  std::vector<EncoderCase> cases = {
      {"add-comment", {{"author", "Ann"}, {"text", "hi"}}, std::nullopt},
      {"add-comment", {{"author", "Ann"}}, std::nullopt},  // empty text is fine
      {"add-comment", {{"author", "  "}, {"text", "hi"}}, comment_msg},
      {"add-comment", {{"text", "hi"}}, comment_msg},
      {"add-comment", {{"author", "Ann"}, {"text", million}}, std::nullopt},
      {"add-comment", {{"author", "Ann"}, {"text", million + "x"}}, comment_msg},
      {"reply", {{"author", "   "}, {"text", "short"}}, reply_msg},
      {"reply", {{"author", "Bob"}, {"text", million + "x"}}, reply_msg},
      {"reply", {{"author", "Bob"}, {"text", ""}}, std::nullopt},
      {"replace-selection", Json::object(), "replacement text is required"},
      {"replace-selection", {{"text", ""}}, std::nullopt},
      {"set-hyperlink", {{"target", "  https://example.com  "}}, std::nullopt},
      {"set-hyperlink", {{"target", "http://example.com"}}, link_msg},
      {"set-hyperlink", Json::object(), link_msg},
  };
  Selection sel{Region::Body, "b1", 1, "b1", 3};
  for (const auto& c : cases) {
    auto args = args_of(c.args);
    actions::Encoded out;
    // Any name other than the first three falls through to set_hyperlink, so a misspelled name
    // would quietly test that encoder instead.
    if (c.name == "add-comment")
      out = encoders::add_comment("b1", 1, 3, args);
    else if (c.name == "reply")
      out = encoders::reply("k1", args);
    else if (c.name == "replace-selection")
      out = encoders::replace_selection(sel, args);
    else
      out = encoders::set_hyperlink(Region::Body, {{"b1", 1, 3}}, args);
    if (c.refusal) {
      // Truncates the printed arguments to 80 characters, since some cases carry texts of
      // kTextLimit characters.
      ASSERT_FALSE(out) << c.name << " " << c.args.dump().substr(0, 80);
      EXPECT_EQ(out.error().kind, "pelm.invalid_arguments");
      EXPECT_EQ(out.error().message, *c.refusal);
    } else {
      ASSERT_TRUE(out) << c.name << ": " << out.error().message;
      EXPECT_EQ(out->kind, "word-processor.action");
    }
  }
}

// Author and hyperlink target are trimmed, but comment text keeps its spaces, and the date passes
// through unchanged. An empty replacement still yields a ReplaceSelection with the selection's
// blocks and offsets copied as given.
TEST(Encoders, CarryTrimmedValuesAndTargets) {
  auto comment = encoders::add_comment(
      "b1", 1, 3, args_of({{"author", " Ann "}, {"text", " t "}, {"date", "2024"}}));
  ASSERT_TRUE(comment);
  EXPECT_EQ(comment->payload, to_json(action::AddComment{"b1", 1, 3, "Ann", "2024", " t "}));
  auto link =
      encoders::set_hyperlink(Region::Body, {{"b1", 1, 3}}, args_of({{"target", " #top "}}));
  ASSERT_TRUE(link);
  // The hyperlink encoder emits a SetMark named link whose value is the trimmed target string.
  auto mark = std::get<action::SetMark>(*action_from_json(link->payload));
  EXPECT_EQ(mark.value, MarkValue(std::string("#top")));
  EXPECT_EQ(mark.name, "link");
  auto cleared =
      encoders::replace_selection({Region::Body, "a", 2, "b", 1}, args_of({{"text", ""}}));
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->payload, to_json(action::ReplaceSelection{Region::Body, "a", 2, "b", 1, ""}));
}

// place_image takes a content hash under value, reads the bytes from the store, and fills width
// and height from the bytes themselves. The test expects width 3 and height 2 from this data.
TEST(Encoders, PlaceImageReadsTheStoreAndSniffsTheSize) {
  auto dir = std::filesystem::temp_directory_path() / "wp-place-image-test";
  // Clears leftovers from an earlier run so the store starts empty.
  std::filesystem::remove_all(dir);
  folio::blobstore::Store store(dir);
  // A 1x1 GIF.
  std::vector<std::uint8_t> gif = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x03, 0x00, 0x02, 0x00, 0x80,
                                   0x00, 0x00, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x21, 0xf9, 0x04,
                                   0x00, 0x00, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00, 0x00, 0x00, 0x03,
                                   0x00, 0x02, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3b};
  // put returns the content hash that place_image looks up.
  auto hash = store.put(gif);
  ASSERT_TRUE(hash);
  auto placed = encoders::place_image("b1", 2, args_of({{"value", *hash}}), &store);
  ASSERT_TRUE(placed) << placed.error().message;
  auto image = std::get<action::InsertImage>(*action_from_json(placed->payload));
  EXPECT_EQ(image.bytes, gif);
  EXPECT_EQ(image.at, 2u);
  EXPECT_EQ(image.width, 3);
  EXPECT_EQ(image.height, 2);

  // A 64-character hash that was never stored must be refused with a message quoting it in
  // backticks.
  std::string missing(64, 'a');
  auto refused = encoders::place_image("b1", 0, args_of({{"value", missing}}), &store);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "content `" + missing + "` is not available on this machine");
  // Reached only when no earlier ASSERT stopped the test; the remove_all at the start covers that
  // case on the next run.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pelm::word_processor
