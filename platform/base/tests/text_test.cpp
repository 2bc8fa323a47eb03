#include "pelm/base/text.hpp"

#include <gtest/gtest.h>

namespace pelm::text {
namespace {

TEST(Text, CountsAndOffsetsAreInCharacters) {
  const std::string s = "aé😀b";  // 1 + 2 + 4 + 1 bytes
  EXPECT_EQ(char_count(s), 4u);
  EXPECT_EQ(byte_offset(s, 0), 0u);
  EXPECT_EQ(byte_offset(s, 2), 3u);
  EXPECT_EQ(byte_offset(s, 3), 7u);
  EXPECT_EQ(byte_offset(s, 4), 8u);
  EXPECT_EQ(byte_offset(s, 5), std::nullopt);
  EXPECT_EQ(char_offset(s, 7), 3u);
  EXPECT_EQ(substr_chars(s, 1, 2), "é😀");
  EXPECT_EQ(substr_chars(s, 3), "b");
  EXPECT_EQ(substr_chars(s, 9), "");
  // A byte budget never splits a character.
  EXPECT_EQ(prefix_bytes(s, 0), "");
  EXPECT_EQ(prefix_bytes(s, 2), "a");
  EXPECT_EQ(prefix_bytes(s, 3), "aé");
  EXPECT_EQ(prefix_bytes(s, 6), "aé");
  EXPECT_EQ(prefix_bytes(s, 7), "aé😀");
  EXPECT_EQ(prefix_bytes(s, 100), s);
  // A cut inside "😀" (bytes 3-6) moves back to its first byte; the ends stay put.
  for (std::size_t inside : {4u, 5u, 6u}) EXPECT_EQ(floor_char_boundary(s, inside), 3u);
  EXPECT_EQ(floor_char_boundary(s, 7), 7u);
  EXPECT_EQ(floor_char_boundary(s, 0), 0u);
  EXPECT_EQ(floor_char_boundary(s, 99), 8u);
}

TEST(Text, Utf8ValidationRejectsMalformedInput) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"plain", true},
      {"\xC3\xA9", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xC3", false},
      {"\xC0\xAF", false},          // overlong '/'
      {"\xED\xA0\x80", false},      // surrogate U+D800
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\x80", false},
      {"a\xFF"
       "b",
       false},
      {"\xE0\x80\xAF", false},                 // overlong in three bytes
      {"\xF0\x9F\x98", false},                 // cut short
      {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF", true},  // U+FFFF, U+10FFFF
      // Past eight bytes of ASCII, which are checked a word at a time.
      {"abcdefghijklmnop\xC3\xA9qrstuvwxyz0123", true},
      {"abcdefghijklmnopq\xFFrstuvwxyz", false},
      {"abcdefgh\xE2\x82\xACijklmnop\xED\xA0\x80", false},
      {"abcdefghijklmnop\xF0\x9F\x98", false},
      // Around blocks of 32 bytes of ASCII, which the character count skips whole: a bad
      // byte as the last of a block, the first after one, a character across two blocks.
      {std::string(31, 'a') + "\xFF" + std::string(40, 'b'), false},
      {std::string(64, 'a') + "\x80", false},
      {std::string(30, 'a') + "\xF0\x9F\x98\x80" + std::string(33, 'b') + "\xC3\xA9", true},
      {std::string(96, 'a') + "\xED\xA0\x80" + std::string(32, 'b'), false},
      {std::string(33, 'a') + "\xE2\x82\xAC" + std::string(29, 'b') + "\xE2\x82", false},
  };
  // Scalar by scalar: the checked decoder stops where the input goes bad, the unchecked one
  // reads valid input exactly as decode_utf8 does.
  auto scalars = [](const std::string& bytes) -> std::optional<std::u32string> {
    std::u32string out;
    for (const char *p = bytes.data(), *end = p + bytes.size(); p != end;) {
      const char* before = p;
      auto c = next_scalar_checked(p, end);
      if (!c) {
        EXPECT_EQ(p, before);
        return std::nullopt;
      }
      out.push_back(*c);
    }
    return out;
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
    EXPECT_EQ(decode_utf8(c.bytes).has_value(), c.valid) << c.bytes;
    const auto decoded = decode_utf8(c.bytes);
    EXPECT_EQ(checked_char_count(c.bytes),
              decoded ? std::optional<std::size_t>(decoded->size()) : std::nullopt)
        << c.bytes;
    EXPECT_EQ(scalars(c.bytes), decode_utf8(c.bytes)) << c.bytes;
    if (!c.valid) continue;
    std::u32string fast;
    for (const char *p = c.bytes.data(), *end = p + c.bytes.size(); p < end;)
      fast.push_back(next_scalar(p));
    EXPECT_EQ(fast, decode_utf8(c.bytes)) << c.bytes;
  }
  EXPECT_EQ(encode_utf8(*decode_utf8("aé😀")), "aé😀");
}

TEST(Text, TrimLowerAndClasses) {
  EXPECT_EQ(trim("\u00A0 \t Claude: hi \n\u3000"), "Claude: hi");
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(to_lower("CLAUDE: Turn"), "claude: turn");
  EXPECT_EQ(to_lower("İ"), "i\u0307");  // full case mapping grows the text
  EXPECT_EQ(to_lower("ΣΑΣ"), "σας");    // final sigma
  EXPECT_TRUE(is_alphanumeric(U'é'));
  EXPECT_TRUE(is_alphanumeric(U'٣'));
  EXPECT_FALSE(is_alphanumeric(U'-'));
  EXPECT_TRUE(is_whitespace(U'\u2003'));
  EXPECT_FALSE(is_whitespace(U'x'));
  for (char32_t c : {U'\0', U'\n', U'\x7F', U'\x85', U'\x9F', U'\u061C', U'\u200E', U'\u200F',
                     U'\u202A', U'\u202E', U'\u2066', U'\u2069', U'\u2028', U'\u2029'}) {
    EXPECT_TRUE(is_display_control(c)) << static_cast<unsigned>(c);
  }
  for (char32_t c : {U' ', U'a', U'\xA0', U'\u05D0', U'\u200B', U'\u202F', U'\u206A', U'\U0001F600'}) {
    EXPECT_FALSE(is_display_control(c)) << static_cast<unsigned>(c);
  }
  const auto words = split_whitespace("  turn the\u00A0bullets\n");
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[2], "bullets");
}

}  // namespace
}  // namespace pelm::text
