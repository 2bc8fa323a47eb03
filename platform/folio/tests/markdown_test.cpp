/*
 * Tests the Markdown import and export: parse turns Markdown into BlockContent blocks (kind,
 * attributes, text and marks over character offsets), and render writes such blocks back as
 * Markdown. describe flattens blocks into one comparable string, and expect_stable parses, renders
 * and parses again to check that nothing changes. Fixed tables pin down parsing, escaping and
 * refusals. The CommonMark example and reference files under PELM_SHARED_DATA go through the same
 * round trip when they are present.
 */
#include "pelm/folio/markdown.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <fstream>
#include <sstream>

#include "pelm/base/json.hpp"

namespace pelm::folio::markdown {
namespace {

// Writes one line per block, as kind{key=value;...} [text] followed by name@start-end for each
// mark. Expectations in the tests are written in this form, so attributes and marks appear in the
// order their containers hold them.
std::string describe(const std::vector<BlockContent>& blocks) {
  std::ostringstream out;
  for (const auto& b : blocks) {
    out << b.kind << "{";
    for (const auto& [k, v] : b.attrs) {
      out << k << "=";
      // Attribute values are a variant, and each alternative is streamed as is: booleans print as
      // 0 or 1 (ordered=0), and strings print without quotes.
      std::visit([&](const auto& x) { out << x; }, v);
      out << ";";
    }
    out << "} [" << b.text << "]";
    for (const auto& m : b.marks) {
      out << " " << m.name << "@" << m.start << "-" << m.end;
      // A mark whose value is not a string, such as bold set to true, prints with no =value part.
      if (const auto* s = std::get_if<std::string>(&m.value)) out << "=" << *s;
    }
    out << "\n";
  }
  return out.str();
}

// Reads the whole file in binary mode. A file that cannot be opened gives an empty string, which
// callers catch with their own size assertions.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Rows show several parse rules. Nested list and quote depth goes into a level attribute counted
// from 0, and ordered lists keep no start number. Known entities are decoded while an unknown one
// stays as typed. A hard break keeps its newline while a soft break becomes a space. Table cells
// carry table, row and col attributes. Mark offsets count characters: the link over süß is 0-3
// although its UTF-8 is longer.
TEST(MarkdownParse, BlocksAttributesAndMarks) {
  struct Case {
    const char* markdown;
    const char* blocks;
  };
  const Case cases[] = {
      {"Hello *there* **you**", "paragraph{} [Hello there you] italic@6-11 bold@12-15\n"},
      {"## Title `x`", "heading{level=2;} [Title x] code@6-7\n"},
      {"- a\n  - b\n- c",
       "list_item{level=0;ordered=0;} [a]\nlist_item{level=1;ordered=0;} [b]\n"
       "list_item{level=0;ordered=0;} [c]\n"},
      {"3. one\n4. two", "list_item{level=0;ordered=1;} [one]\nlist_item{level=0;ordered=1;} [two]\n"},
      {"- - deep", "list_item{level=0;ordered=0;} []\nlist_item{level=1;ordered=0;} [deep]\n"},
      {"> quoted\n>> twice", "quote{level=0;} [quoted]\nquote{level=1;} [twice]\n"},
      {"```cpp\nint x;\n```", "code{language=cpp;} [int x;]\n"},
      {"[süß](https://x.org/a) &amp; &#x263A; &bogus;",
       "paragraph{} [süß & ☺ &bogus;] link@0-3=https://x.org/a\n"},
      {"a  \nb\nc", "paragraph{} [a\nb c]\n"},
      {"![alt *t*](img.png)", "paragraph{} [alt t] image@0-5=img.png italic@4-5\n"},
      {"| h1 | h2 |\n|----|----|\n| a | **b** |",
       "cell{col=0;row=0;table=1;} [h1]\ncell{col=1;row=0;table=1;} [h2]\n"
       "cell{col=0;row=1;table=1;} [a]\ncell{col=1;row=1;table=1;} [b] bold@0-1\n"},
      {"~~gone~~\n\n***", "paragraph{} [gone] strike@0-4\nrule{} []\n"},
  };
  for (const auto& c : cases) {
    auto blocks = parse(c.markdown);
    // A failed parse ends the test here, before describe would dereference a missing result.
    ASSERT_TRUE(blocks) << c.markdown;
    EXPECT_EQ(describe(*blocks), c.blocks) << c.markdown;
  }
}

TEST(MarkdownParse, RefusesInvalidUtf8) {
  auto r = parse("ok \xff\xfe");
  ASSERT_FALSE(r);
  // Besides failing, the error must name UTF-8 in its message, so the caller can tell the user why
  // the import was refused.
  EXPECT_NE(r.error().message().find("UTF-8"), std::string::npos);
}

// Inputs on which md4c 0.4 reads past the end of its buffer (found by fuzzing): the import
// must stay within the text it was given and never report more text than it holds.
TEST(MarkdownParse, MalformedEntitiesAtTheEndStayInsideTheInput) {
  for (std::string markdown : {std::string("$*alpha.\n\n*\xc6\xa3*br[foo](/f&alo"),
                               std::string("[foo](/f&alo"), std::string("x &am")}) {
    auto blocks = parse(markdown);
    // Only the sizes are bounded: block text and string mark values may not be longer than the
    // whole input.
    if (!blocks) continue;  // an error is fine; wrong text is not
    for (const auto& b : *blocks) {
      EXPECT_LE(b.text.size(), markdown.size()) << markdown;
      for (const auto& m : b.marks) {
        if (const auto* target = std::get_if<std::string>(&m.value)) {
          EXPECT_LE(target->size(), markdown.size()) << markdown;
        }
      }
    }
  }
}

// Export then import gives back the same blocks: kinds, attributes, text and marks.
void expect_stable(const std::string& markdown, const std::string& label) {
  // Compares the describe strings of the two parses rather than the Markdown itself, so render may
  // choose any spelling that reads back alike. The failure message shows both the source and the
  // rendered text.
  auto first = parse(markdown);
  ASSERT_TRUE(first) << label;
  auto rendered_or = render(*first);
  // render returns a result that may hold an error; its display text goes into the failure
  // message.
  ASSERT_TRUE(rendered_or) << label << ": " << rendered_or.error().display();
  const std::string& rendered = *rendered_or;
  auto second = parse(rendered);
  ASSERT_TRUE(second) << label;
  EXPECT_EQ(describe(*second), describe(*first))
      << label << "\n--- source:\n" << markdown << "\n--- rendered:\n" << rendered;
}

// Each source needs care when rendered: emphasis runs against words, escaped punctuation, a loose
// list with a nested ordered list, code spans holding backticks, a bracketed destination with a
// title, a hard break in a quote, a fence holding a shorter fence, an escaped pipe in a cell, and
// a setext heading.
TEST(MarkdownRoundTrip, RenderedTextReadsBackTheSame) {
  const char* cases[] = {
      "*a*b **c**d e*f*",
      "text with \\*stars\\* and \\[brackets\\] and 1. not a list",
      "- a\n\n  second paragraph\n\n  1. nested\n- b",
      "`` a`b `` and ` `` `",
      "[**bold link**](</a b> \"title\")",
      "> quote with  \n> hard break",
      "````\n```\ninner fence\n```\n````",
      "| a | b |\n|---|---|\n| \\| | x |",
      "# Heading\n\nSetext\n======",
  };
  for (const char* c : cases) expect_stable(c, c);
}

// Marks made by editing rather than by Markdown: overlapping, touching white space.
TEST(MarkdownRoundTrip, EditedMarksRenderToEquivalentMarkdown) {
  // A block built directly, not parsed, and the marks expected after rendering and parsing it
  // again. These can differ from the marks given when Markdown can only express them another way.
  struct Case {
    const char* name;
    BlockContent block;
    std::vector<MarkSpan> expected;
  };
  const std::string url = "https://x.org/a b";
  // In the first row the italic run 4-13 comes back as 4-7 and 8-13: it is split where bold ends,
  // and the space at offset 7 is left unmarked. The third row drops the trailing space from bold
  // (0-5 becomes 0-4), and the fourth loses its author mark entirely.
  const std::vector<Case> cases = {
      {"overlapping bold and italic",
       {"paragraph", "one two three", {}, {{0, 7, "bold", true}, {4, 13, "italic", true}}},
       {{0, 7, "bold", true}, {4, 7, "italic", true}, {8, 13, "italic", true}}},
      {"code inside a link",
       {"paragraph", "see the code", {}, {{4, 12, "link", url}, {8, 12, "code", true}}},
       // The import stores the link in its canonical (percent-encoded) form.
       {{4, 12, "link", std::string("https://x.org/a%20b")}, {8, 12, "code", true}}},
      {"bold with a trailing space keeps the space outside",
       {"paragraph", "bold next", {}, {{0, 5, "bold", true}}},
       {{0, 4, "bold", true}}},
      {"unknown marks are not written",
       {"paragraph", "by someone", {}, {{0, 10, "author", std::string("Ann")}}},
       {}},
  };
  for (const auto& c : cases) {
    // A single block is passed as a span of length one, and .value() expects render to succeed.
    std::string md = render(std::span(&c.block, 1)).value();
    auto back = parse(md);
    ASSERT_TRUE(back) << c.name;
    // Exactly one block must come back; the rendered Markdown is printed on failure to show how
    // the marks were spelled.
    ASSERT_EQ(back->size(), 1u) << c.name << "\n" << md;
    EXPECT_EQ((*back)[0].text, c.block.text) << c.name << "\n" << md;
    EXPECT_EQ((*back)[0].marks, c.expected) << c.name << "\n" << md;
  }
}

// Paragraph text is written as it reads, with a backslash only where Markdown would otherwise
// see syntax, and every case reads back as the same single paragraph.
TEST(MarkdownRender, EscapesOnlyWhatMarkdownWouldReadAsSyntax) {
  struct Case {
    std::string text;
    std::string rendered;  // the paragraph's line(s), without the final newline
  };
  // Escapes go only where a character would start syntax. At a line start that means a hash, a
  // greater-than sign, a dash or plus, a number followed by a period or parenthesis, and a line of
  // three dashes. The same characters elsewhere, as in 12 - 3, stay plain. A newline in the text
  // is written as a backslash hard break, so the next line cannot start a list or a setext
  // underline.
  const std::vector<Case> cases = {
      {"The team meets on Monday.", "The team meets on Monday."},
      {"Claude: I can't \"book a flight\", so (sorry) - no!",
       "Claude: I can't \"book a flight\", so (sorry) - no!"},
      {"e-mail me at a@b.org, 3.5% off; 1+1=2 > 1", "e-mail me at a@b.org, 3.5% off; 1+1=2 > 1"},
      {"*a* _b_ `c` [d] <e> &amp; f|g ~~h~~ C# \\",
       "\\*a\\* \\_b\\_ \\`c\\` \\[d\\] \\<e> \\&amp; f\\|g \\~\\~h\\~\\~ C\\# \\\\"},
      {"# not a heading", "\\# not a heading"},
      {"- not a list", "\\- not a list"},
      {"+ not a list", "\\+ not a list"},
      {"> not a quote", "\\> not a quote"},
      {"1986. A good year", "1986\\. A good year"},
      {"2) not a list", "2\\) not a list"},
      {"12 - 3", "12 - 3"},
      {"---", "\\---"},
      {"line\n- after a break\n===", "line\\\n\\- after a break\\\n\\==="},
  };
  // Each paragraph is rendered alone and must equal the expected lines plus the one trailing
  // newline that render adds. It is then parsed again and must still be a single paragraph with
  // the same text.
  for (const auto& c : cases) {
    const BlockContent block{"paragraph", c.text, {}, {}};
    const std::string md = render(std::span(&block, 1)).value();
    EXPECT_EQ(md, c.rendered + "\n") << c.text;
    auto back = parse(md);
    ASSERT_TRUE(back) << c.text;
    ASSERT_EQ(back->size(), 1u) << c.text << "\n" << md;
    EXPECT_EQ((*back)[0].kind, "paragraph") << c.text << "\n" << md;
    EXPECT_EQ((*back)[0].text, c.text) << c.text << "\n" << md;
  }
  // A list marker split from its text by a mark boundary is still escaped.
  const BlockContent marked{"paragraph", "1. x", {}, {{3, 4, "bold", true}}};
  // The escape still follows the 1 even though the bold run starts two characters later, at offset
  // 3.
  const std::string md = render(std::span(&marked, 1)).value();
  EXPECT_EQ(md, "1\\. **x**\n");
  // A link target is written inside angle brackets with its ampersand escaped, so that Markdown
  // does not read it as an entity.
  const BlockContent linked{
      "paragraph", "see", {}, {{0, 3, "link", std::string("https://x.org/a?b=1&c")}}};
  EXPECT_EQ(render(std::span(&linked, 1)).value(), "[see](<https://x.org/a?b=1\\&c>)\n");
}

// An image block has no text: render writes its blob attribute as the destination of an image with
// empty alt text. An empty paragraph must read back as one empty paragraph rather than vanish.
TEST(MarkdownRender, KindsMarkdownCannotExpress) {
  const BlockContent image{"image", "", {{"blob", std::string("ab12")}}, {}};
  EXPECT_EQ(render(std::span(&image, 1)).value(), "![](<ab12>)\n");
  const BlockContent empty{"paragraph", "", {}, {}};
  auto back = parse(render(std::span(&empty, 1)).value());
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0].kind, "paragraph");
  EXPECT_EQ((*back)[0].text, "");
}

// Tables are written whole, however large; one that cannot be (a cell out of any grid, two
// cells in one place, a grid too large to write) is refused, never written in part.
TEST(MarkdownRender, TablesAreWrittenWholeOrRefused) {
  // Builds a cell block that the table, row and col attributes place; every cell here shares the
  // table id t.
  auto cell = [](std::int64_t row, std::int64_t col, std::string text) {
    return BlockContent{
        "cell", std::move(text), {{"table", std::string("t")}, {"row", row}, {"col", col}}, {}};
  };
  {
    // More rows and columns than a small table has, every one of them read back.
    std::vector<BlockContent> table;
    // 10,050 rows of 3 columns, each cell's text naming its own position. The last block read back
    // must be 10049.2, which shows both that every row survived and that order was kept.
    constexpr std::int64_t kRows = 10'050, kCols = 3;
    for (std::int64_t r = 0; r < kRows; ++r)
      for (std::int64_t k = 0; k < kCols; ++k)
        table.push_back(cell(r, k, fmt::format("{}.{}", r, k)));
    auto md = render(table);
    ASSERT_TRUE(md) << md.error().display();
    auto back = parse(*md);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), table.size());
    EXPECT_EQ(back->back().text, fmt::format("{}.{}", kRows - 1, kCols - 1));
    std::vector<BlockContent> wide;
    // A single row of 1,200 cells checks a wide table the same way.
    for (std::int64_t k = 0; k < 1'200; ++k) wide.push_back(cell(0, k, std::to_string(k)));
    auto wide_md = render(wide);
    ASSERT_TRUE(wide_md);
    auto wide_back = parse(*wide_md);
    ASSERT_TRUE(wide_back);
    EXPECT_EQ(wide_back->size(), wide.size());
  }
  struct Case {
    std::string name;
    std::vector<BlockContent> cells;
    std::string error;
  };
  // Each refused grid pairs with text its error must contain: a negative row, a repeated position,
  // and a row index of three million, whose grid is too large.
  const std::vector<Case> refused = {
      {"a negative row", {cell(0, 0, "a"), cell(-1, 0, "b")}, "outside any table"},
      {"two cells in one place",
       {cell(0, 0, "a"), cell(0, 0, "b")},
       "two cells at row 0, column 0"},
      {"a grid too large", {cell(0, 0, "a"), cell(3'000'000, 1, "b")}, "larger than the"},
  };
  for (const auto& c : refused) {
    // Refusal must come as an error, never as partial Markdown; the error's display text is
    // searched for the expected phrase.
    auto md = render(c.cells);
    ASSERT_FALSE(md) << c.name;
    EXPECT_NE(md.error().display().find(c.error), std::string::npos)
        << c.name << ": " << md.error().display();
  }
}

// Skips the calling test when the shared data beside the repository is absent.
#define SKIP_WITHOUT_SHARED_FILE(path) \
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "shared data not present: " << (path)

// Runs every CommonMark example from the JSON file through expect_stable, labelled by its example
// number. At least 601 examples are required, so a truncated file fails instead of passing on a
// few cases.
TEST(MarkdownRoundTrip, CommonMarkExamples) {
  const std::string path = std::string(PELM_SHARED_DATA) + "/commonmark/examples.json";
  SKIP_WITHOUT_SHARED_FILE(path);
  auto text = read_file(path);
  ASSERT_FALSE(text.empty());
  auto examples = json::parse(text);
  ASSERT_TRUE(examples) << examples.error().display();
  ASSERT_GT(examples->size(), 600u);
  for (const auto& ex : *examples) {
    std::string md = ex["markdown"].get<std::string>();
    expect_stable(md, "example " + std::to_string(ex["example"].get<int>()));
  }
}

// The reference document must exceed 100,000 bytes and parse into more than 1,000 blocks before
// the round trip, so a short or wrong file fails instead of passing trivially.
TEST(MarkdownRoundTrip, CommonMarkReferenceDocument) {
  const std::string path = std::string(PELM_SHARED_DATA) + "/commonmark/commonmark-0.31.2.md";
  SKIP_WITHOUT_SHARED_FILE(path);
  auto md = read_file(path);
  ASSERT_GT(md.size(), 100000u);
  auto blocks = parse(md);
  ASSERT_TRUE(blocks);
  EXPECT_GT(blocks->size(), 1000u);
  expect_stable(md, "commonmark-0.31.2.md");
}

}  // namespace
}  // namespace pelm::folio::markdown
