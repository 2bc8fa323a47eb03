/*
 * Implements the UTF-8 helpers. decode_one is the strict decoder behind validation, checked
 * counting, decoding, trimming and splitting. char_count, byte_offset and floor_char_boundary only
 * skip continuation bytes and rely on valid input. The ASCII fast paths test 8 or 32 bytes at once
 * against the high bit. Character classes, case mapping and IDNA go to ICU; on an ICU failure,
 * to_lower returns its input unchanged.
 */
#include "pelm/base/text.hpp"

#include <unicode/uchar.h>
#include <unicode/uidna.h>
#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

namespace pelm::text {
namespace {

// Decodes one scalar value at `i`; returns its length in bytes, or 0 when malformed.
std::size_t decode_one(std::string_view s, std::size_t i, char32_t& out) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t len;
  char32_t c;
  char32_t min;
  // Lead bytes C0, C1 and F5-F7 pass these masks but fail the range check below. C0 80 decodes to
  // 0, which is under min 0x80, and F5 gives a value past U+10FFFF.
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as malformed.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  out = c;
  return len;
}

inline bool is_continuation(char b) { return (static_cast<unsigned char>(b) & 0xC0) == 0x80; }

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // ASCII eight bytes at a time.
    if (bytes.size() - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, 8);
      // No byte has its high bit set, so all eight are ASCII.
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t c;
    const auto n = decode_one(bytes, i, c);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  // Counts one per lead byte: "é!" is C3 A9 21, which has two non-continuation bytes, so the count
  // is 2.
  for (char b : text) n += !is_continuation(b);
  return n;
}

std::optional<std::size_t> checked_char_count(std::string_view bytes) {
  const char* p = bytes.data();
  const std::size_t size = bytes.size();
  std::size_t i = 0, n = 0;
  while (i < size) {
    if (size - i >= 32) {
      std::uint64_t w[4];
      std::memcpy(w, p + i, 32);
      if (((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ull) == 0) {
        i += 32;
        n += 32;
        continue;
      }
    }
    // Up to the next block: byte by byte, a character at a time.
    for (const std::size_t stop = std::min(size, i + 32); i < stop;) {
      if (static_cast<unsigned char>(p[i]) < 0x80) {
        ++i;
      } else {
        char32_t c;
        const auto len = decode_one(bytes, i, c);
        if (len == 0) return std::nullopt;
        i += len;
      }
      ++n;
    }
  }
  return n;
}

std::optional<std::size_t> byte_offset(std::string_view text, std::size_t chars) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_continuation(text[i])) continue;
    // For "é!" and chars 1: byte 0 is counted, byte 1 is skipped as a continuation, and byte 2
    // matches, giving 2.
    if (seen == chars) return i;
    ++seen;
  }
  if (seen == chars) return text.size();
  return std::nullopt;
}

std::size_t char_offset(std::string_view text, std::size_t bytes) {
  return char_count(text.substr(0, bytes));
}

std::size_t floor_char_boundary(std::string_view text, std::size_t bytes) {
  if (bytes >= text.size()) return text.size();
  while (bytes > 0 && is_continuation(text[bytes])) --bytes;
  return bytes;
}

std::string_view substr_chars(std::string_view text, std::size_t start, std::size_t count) {
  // A start past the end gives an empty view at the end, not an error.
  const auto b = byte_offset(text, start).value_or(text.size());
  if (count == std::string_view::npos) return text.substr(b);
  const auto rest = text.substr(b);
  // count is measured within the rest, and a count that is too large takes all of it.
  const auto e = byte_offset(rest, count).value_or(rest.size());
  return rest.substr(0, e);
}

std::string_view prefix_bytes(std::string_view text, std::size_t max_bytes) {
  return text.substr(0, floor_char_boundary(text, max_bytes));
}

std::optional<std::u32string> decode_utf8(std::string_view bytes) {
  std::u32string out;
  // Reserves one scalar per byte, the most that valid UTF-8 can hold.
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    char32_t c;
    const auto n = decode_one(bytes, i, c);
    if (n == 0) return std::nullopt;
    out.push_back(c);
    i += n;
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  // The byte count is picked by range: U+00E9 is under 0x800, so it becomes C3 A9.
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string encode_utf8(std::u32string_view chars) {
  std::string out;
  out.reserve(chars.size());
  for (char32_t c : chars) append_utf8(out, c);
  return out;
}

bool is_alphanumeric(char32_t c) { return u_isalnum(static_cast<UChar32>(c)); }

bool is_whitespace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

bool is_display_control(char32_t c) {
  // The C0 controls, DEL, the C1 controls and the two separators are matched by range; the bidi
  // controls come from ICU's Bidi_Control property.
  if (c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0x2028 || c == 0x2029) return true;
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_BIDI_CONTROL);
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t c;
    const auto n = decode_one(text, begin, c);
    // A malformed byte stops the trim there, so that byte and everything after it are kept.
    if (n == 0 || !is_whitespace(c)) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && is_continuation(text[start])) --start;
    char32_t c;
    const auto n = decode_one(text, start, c);
    if (n == 0 || !is_whitespace(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::optional<std::string> host_to_ascii(std::string_view host) {
  // An empty name, one over 1024 bytes or invalid UTF-8 is refused before ICU sees it.
  if (host.empty() || host.size() > 1024 || !is_valid_utf8(host)) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UIDNA, decltype(&uidna_close)> idna(
      uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ,
                      &status),
      &uidna_close);
  if (U_FAILURE(status)) return std::nullopt;
  // Leaves room for four bytes per input byte plus 64. A longer result makes ICU report a failure,
  // which gives nullopt.
  std::string out(host.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t length =
      uidna_nameToASCII_UTF8(idna.get(), host.data(), static_cast<int32_t>(host.size()),
                             out.data(), static_cast<int32_t>(out.size()), &info, &status);
  // info.errors holds label problems that ICU reports without setting status, so both are checked.
  if (U_FAILURE(status) || info.errors != 0 || length <= 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(length));
  return out;
}

std::string to_lower(std::string_view text) {
  // ASCII lowers the same under full case mapping; skip ICU's case map for it (listings
  // lower-case thousands of short labels per call).
  if (std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status),
                                                           &ucasemap_close);
  if (U_FAILURE(status)) return std::string(text);
  // A first guess of the input size plus 8. Lowering can lengthen text: "İ" (2 bytes) becomes i
  // plus U+0307 (3 bytes).
  std::string out(text.size() + 8, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    const int32_t n =
        ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                             static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow, ICU reports the needed length in n, and the second attempt uses exactly that
      // size.
      out.assign(static_cast<std::size_t>(n), '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::string(text);
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  // Reached only if the second attempt also overflows; the input is then returned unlowered.
  return std::string(text);
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < text.size()) {
    char32_t c;
    auto n = decode_one(text, i, c);
    // A malformed byte is taken as one non-space character, so it joins the current piece instead
    // of ending it.
    if (n == 0) n = 1, c = 0xFFFD;
    if (is_whitespace(c)) {
      if (start != std::string_view::npos) out.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  // A piece that runs to the end of the text has no closing space to flush it.
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

}  // namespace pelm::text
