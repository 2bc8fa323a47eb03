// UTF-8 text helpers. Every offset, length and count of text that the system talks
// about is in characters (Unicode scalar values); this module is the one place that
// converts between characters and bytes, so nobody else walks UTF-8 by hand.
//
// REQUIRES for every function taking text: valid UTF-8, unless the function says it
// validates. Untrusted bytes go through `is_valid_utf8` or `decode_utf8` first.
#pragma once

#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace pelm::text {

// A std::string that dies at the end of the full expression that names it. The functions here
// that return views into their argument refuse one at compile time, since every view they
// returned would outlive the bytes it points into: `trim(to_lower(x))` does not compile; keep
// the string in a variable and pass that.
template <class S>
concept TemporaryString =
    std::same_as<std::remove_cvref_t<S>, std::string> && !std::is_lvalue_reference_v<S>;

// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates, <= U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Number of characters.
std::size_t char_count(std::string_view text);

// The number of characters of `bytes` when they are well-formed UTF-8 (as is_valid_utf8
// says), else nullopt: both in one pass, ASCII a block of 32 bytes at a time.
std::optional<std::size_t> checked_char_count(std::string_view bytes);

// Byte offset of character `chars`; the text's byte length when chars == char_count;
// nullopt past the end.
std::optional<std::size_t> byte_offset(std::string_view text, std::size_t chars);

// Character index of the character that starts at `bytes` (or of the end).
// REQUIRES: bytes <= text.size() and on a character boundary.
std::size_t char_offset(std::string_view text, std::size_t bytes);

// The greatest character boundary at or before byte `bytes` (clamped to the text's size):
// where a byte-wise comparison that stopped inside a character may cut the text.
std::size_t floor_char_boundary(std::string_view text, std::size_t bytes);

// The characters [start, start + count), clamped to the text.
std::string_view substr_chars(std::string_view text, std::size_t start,
                              std::size_t count = std::string_view::npos);
template <TemporaryString S>
std::string_view substr_chars(S&&, std::size_t, std::size_t = 0) = delete;

// The longest prefix of at most `max_bytes` bytes that does not end inside a character.
std::string_view prefix_bytes(std::string_view text, std::size_t max_bytes);
template <TemporaryString S>
std::string_view prefix_bytes(S&&, std::size_t) = delete;

// Decoding and encoding of scalar values.
std::optional<std::u32string> decode_utf8(std::string_view bytes);
std::string encode_utf8(std::u32string_view chars);
void append_utf8(std::string& out, char32_t c);

// The scalar that starts at `p` in valid UTF-8; `p` moves past it. No checks: for text
// already validated, in loops over every character.
inline char32_t next_scalar(const char*& p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  if (u[0] < 0x80) {
    ++p;
    return u[0];
  }
  if (u[0] < 0xe0) {
    p += 2;
    return char32_t(u[0] & 0x1f) << 6 | (u[1] & 0x3f);
  }
  if (u[0] < 0xf0) {
    p += 3;
    return char32_t(u[0] & 0x0f) << 12 | char32_t(u[1] & 0x3f) << 6 | (u[2] & 0x3f);
  }
  p += 4;
  return char32_t(u[0] & 0x07) << 18 | char32_t(u[1] & 0x3f) << 12 | char32_t(u[2] & 0x3f) << 6 |
         (u[3] & 0x3f);
}

// The scalar that starts at `p` in untrusted bytes [p, end), in its shortest form; `p` moves
// past it. nullopt (and `p` unmoved) for a truncated, overlong or stray sequence, a surrogate
// or a value past U+10FFFF.
inline std::optional<char32_t> next_scalar_checked(const char*& p, const char* end) {
  if (p >= end) return std::nullopt;
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  char32_t c = u[0];
  if (c < 0x80) {
    ++p;
    return c;
  }
  std::ptrdiff_t extra;
  char32_t min;
  if (c >= 0xc2 && c < 0xe0) {
    extra = 1, c &= 0x1f, min = 0x80;
  } else if (c >= 0xe0 && c < 0xf0) {
    extra = 2, c &= 0x0f, min = 0x800;
  } else if (c >= 0xf0 && c < 0xf5) {
    extra = 3, c &= 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (end - p <= extra) return std::nullopt;
  for (std::ptrdiff_t k = 1; k <= extra; ++k) {
    if ((u[k] & 0xc0) != 0x80) return std::nullopt;
    c = c << 6 | (u[k] & 0x3f);
  }
  if (c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return std::nullopt;
  p += extra + 1;
  return c;
}

// Trims Unicode white space at both ends.
std::string_view trim(std::string_view text);
template <TemporaryString S>
std::string_view trim(S&&) = delete;

// Full Unicode lower-casing (ICU, root locale): "İ" lowers to two characters.
std::string to_lower(std::string_view text);

// A host name in its ASCII form for the DNS (IDNA, UTS #46 non-transitional, as browsers
// do): "bücher.example" -> "xn--bcher-kva.example". Validates its input; nullopt when the
// name is not valid UTF-8 or not a valid internationalised domain name.
std::optional<std::string> host_to_ascii(std::string_view host);

bool is_alphanumeric(char32_t c);
bool is_whitespace(char32_t c);
// Characters that change how the text around them is shown without showing themselves, which a
// one-line display (a log line) writes escaped: the C0 and C1 controls and DEL, the
// bidirectional controls (U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069) and the line
// and paragraph separators (U+2028, U+2029).
bool is_display_control(char32_t c);

// Splits on runs of white space, dropping empty pieces.
std::vector<std::string_view> split_whitespace(std::string_view text);
template <TemporaryString S>
std::vector<std::string_view> split_whitespace(S&&) = delete;

}  // namespace pelm::text
