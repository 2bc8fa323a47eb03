/*
 * Tests bundle parsing, lookup with fallback and its error texts, refusal before init, and the
 * all-or-nothing rejection of malformed bundles and tags.
 */
#include "pelm/i18n/i18n.hpp"

#include <gtest/gtest.h>

namespace pelm::i18n {
namespace {

// Uses EXPECT rather than ASSERT because a helper that returns a value cannot use ASSERT; a failed
// setup is reported and the test goes on.
I18nManager english(std::string_view bundle) {
  I18nManager m;
  EXPECT_TRUE(m.init("en-US"));
  auto added = m.add_resource("en-US", bundle);
  EXPECT_TRUE(added) << added.error().display();
  return m;
}

TEST(I18nManager, LooksUpTextsAsWritten) {
  // Covers a comment, a CRLF line, an empty and a whitespace-only line, spaces kept after " = ",
  // an empty text, and a text that itself contains " = " (only the first one separates), with no
  // final newline.
  auto m = english(
      "# photos\n"
      "photos-open = Open\r\n"
      "\n"
      "   \n"
      "photos-crop-noop = Zoom in first — cropping would change nothing\n"
      "spaced =   two leading spaces kept, trailing too  \n"
      "empty = \n"
      "photos-tools = Photo tools = kit");
  EXPECT_EQ(*m.lookup("photos-open"), "Open");
  EXPECT_EQ(*m.lookup("photos-crop-noop"), "Zoom in first — cropping would change nothing");
  EXPECT_EQ(*m.lookup("spaced"), "  two leading spaces kept, trailing too  ");
  EXPECT_EQ(*m.lookup("empty"), "");
  EXPECT_EQ(*m.lookup("photos-tools"), "Photo tools = kit");
}

TEST(I18nManager, MissingKeyIsAnErrorNamingIt) {
  auto m = english("photos-open = Open\n");
  auto missing = m.lookup("photos-save");
  ASSERT_FALSE(missing);
  // The current locale is the fallback, so the message names only en-US.
  EXPECT_EQ(missing.error().message(), "no message for the key \"photos-save\" in en-US");
}

TEST(I18nManager, FallsBackToEnglishThenNamesBothLocales) {
  I18nManager m;
  ASSERT_TRUE(m.init("de-DE"));
  ASSERT_TRUE(m.add_resource("en-US", "photos-open = Open\nphotos-save = Save\n"));
  ASSERT_TRUE(m.add_resource("de-DE", "photos-open = Öffnen\n"));
  EXPECT_EQ(*m.lookup("photos-open"), "Öffnen");
  EXPECT_EQ(*m.lookup("photos-save"), "Save");
  auto missing = m.lookup("photos-share");
  ASSERT_FALSE(missing);
  // Naming both locales shows the key was searched in de-DE and then in en-US.
  EXPECT_EQ(missing.error().message(), "no message for the key \"photos-share\" in de-DE or en-US");
}

TEST(I18nManager, LookupBeforeInitIsRefused) {
  I18nManager m;
  ASSERT_TRUE(m.add_resource("en-US", "a = b\n"));
  // Resources can be added before any locale is set, but lookup refuses until init.
  EXPECT_FALSE(m.lookup("a"));
}

TEST(I18nManager, MalformedResourcesNameTheLineAndAddNothing) {
  struct Case {
    std::string_view bundle;
    std::string_view message;
  };
  // "a  = b" fails because the three characters after the key are "  ="; in "key with space" the
  // key ends at the first space, and the next three characters are " wi".
  const Case cases[] = {
      {"a = b\nno separator here\n", "line 2: expected \" = \" after the key"},
      {"a = b\n\n= text\n", "line 3: expected a key at the start of the line"},
      {"a=b\n", "line 1: expected \" = \" after the key"},
      {"a  = b\n", "line 1: expected \" = \" after the key"},
      {" a = b\n", "line 1: expected a key at the start of the line"},
      {"a = b\r\nc = d\r\na = e\r\n", "line 3: the key \"a\" is given twice"},
      {"key with space = x\n", "line 1: expected \" = \" after the key"},
  };
  for (const auto& c : cases) {
    I18nManager m;
    ASSERT_TRUE(m.init("en-US"));
    auto added = m.add_resource("en-US", c.bundle);
    ASSERT_FALSE(added) << c.bundle;
    EXPECT_EQ(added.error().message(), c.message) << c.bundle;
    // Most cases define "a" before the bad line, so a failed lookup shows that lines parsed before
    // the error were not kept.
    EXPECT_FALSE(m.lookup("a")) << "a refused resource must add nothing: " << c.bundle;
  }
}

TEST(I18nManager, SecondResourceCannotRedefineAKey) {
  auto m = english("a = first\n");
  auto again = m.add_resource("en-US", "b = x\na = second\n");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "line 2: the key \"a\" is given twice");
  EXPECT_EQ(*m.lookup("a"), "first");
  EXPECT_FALSE(m.lookup("b"));
}

TEST(I18nManager, RefusesMalformedLocalesAndBytes) {
  I18nManager m;
  for (std::string_view tag : {"", "e", "english", "en_US", "en-", "en-USA", "en-1"})
    EXPECT_FALSE(m.init(tag)) << tag;
  EXPECT_TRUE(m.init("es-419"));
  EXPECT_TRUE(m.init("fr"));
  EXPECT_FALSE(m.add_resource("en US", "a = b\n"));
  EXPECT_FALSE(m.add_resource("en-US", "a = \xff\n"));
}

}  // namespace
}  // namespace pelm::i18n
