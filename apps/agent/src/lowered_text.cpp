/*
 * Supports case-insensitive substring matching of catalogue labels and splitting text into
 * lower-cased words. LoweredText decides once, at construction, whether its text is pure ASCII. An
 * ASCII text is kept as given and lowered byte by byte during each search; any other text is
 * lowered once with text::to_lower. Either way, contains expects its argument already lowered.
 */
#include "pelm/agent/lowered_text.hpp"

#include <algorithm>

#include "pelm/base/text.hpp"

namespace pelm::agent {

namespace {

bool ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

LoweredText::LoweredText(std::string_view text) : is_ascii_(ascii(text)) {
  if (is_ascii_) {
    ascii_ = text;
  } else {
    lowered_ = text::to_lower(text);
  }
}

bool LoweredText::contains(std::string_view lowered_word) const {
  if (!is_ascii_) return lowered_.find(lowered_word) != std::string::npos;
  // An empty word matches anywhere, including in an empty text.
  if (lowered_word.empty()) return true;
  if (lowered_word.size() > ascii_.size()) return false;
  // A lower-cased word with a byte outside ASCII never occurs in an ASCII text; the byte
  // comparison below fails on it by itself.
  const std::size_t last = ascii_.size() - lowered_word.size();
  for (std::size_t i = 0; i <= last; ++i) {
    if (lower_ascii(ascii_[i]) != lowered_word[0]) continue;
    std::size_t k = 1;
    while (k < lowered_word.size() && lower_ascii(ascii_[i + k]) == lowered_word[k]) ++k;
    if (k == lowered_word.size()) return true;
  }
  return false;
}

// Lowers the whole text, then cuts it at every code point that is not alphanumeric: "Turn the
// Bullets!" gives turn, the, bullets. Text that is not valid UTF-8 yields no words.
std::vector<std::string> lowered_words(std::string_view text) {
  std::vector<std::string> words;
  const auto chars = text::decode_utf8(text::to_lower(text));
  if (!chars) return words;
  std::size_t i = 0;
  while (i < chars->size()) {
    while (i < chars->size() && !text::is_alphanumeric((*chars)[i])) ++i;
    const std::size_t begin = i;
    while (i < chars->size() && text::is_alphanumeric((*chars)[i])) ++i;
    if (i > begin) {
      words.push_back(text::encode_utf8(std::u32string_view(*chars).substr(begin, i - begin)));
    }
  }
  return words;
}

}  // namespace pelm::agent
