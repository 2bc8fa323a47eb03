/*
 * Holds message bundles per locale and answers lookups from the current locale, then from the
 * fallback. add_resource parses a whole bundle into a staging list first and merges it into
 * bundles_ only when every line has passed, so a refused bundle changes nothing. init only
 * validates and stores the tag, and lookup refuses until it has been called.
 */
#include "pelm/i18n/i18n.hpp"

#include <cctype>
#include <vector>

#include "pelm/base/text.hpp"

namespace pelm::i18n {
namespace {

// The cast keeps bytes above 0x7F from reaching isalnum as negative values.
bool is_key_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_' || c == '.';
}

bool all_of(std::string_view s, int (*pred)(int)) {
  for (char c : s)
    if (pred(static_cast<unsigned char>(c)) == 0) return false;
  return true;
}

bool is_locale_tag(std::string_view tag) {
  // Only the first dash splits the tag; with none, substr(0, npos) takes the whole tag as the
  // language. For example, "es-419" passes with a digit region, and "en-" fails on its empty
  // region.
  auto dash = tag.find('-');
  std::string_view language = tag.substr(0, dash);
  if (language.size() < 2 || language.size() > 3 || !all_of(language, std::isalpha)) return false;
  if (dash == std::string_view::npos) return true;
  std::string_view region = tag.substr(dash + 1);
  return (region.size() == 2 && all_of(region, std::isalpha)) ||
         (region.size() == 3 && all_of(region, std::isdigit));
}

std::string line_error(std::size_t line, std::string_view why) {
  return "line " + std::to_string(line) + ": " + std::string(why);
}

}  // namespace

Result<void> I18nManager::init(std::string_view locale) {
  if (!is_locale_tag(locale)) return fail("not a locale tag: \"" + std::string(locale) + "\"");
  locale_ = std::string(locale);
  return {};
}

Result<void> I18nManager::add_resource(std::string_view locale, std::string_view bundle) {
  if (!is_locale_tag(locale)) return fail("not a locale tag: \"" + std::string(locale) + "\"");
  if (!text::is_valid_utf8(bundle)) return fail("the bundle is not valid UTF-8");
  // Looked up once; nothing is inserted into bundles_ until parsing succeeds, so the iterator
  // stays valid through the loop.
  auto existing = bundles_.find(locale);
  std::vector<std::pair<std::string, std::string>> entries;
  std::size_t line_no = 0;
  std::size_t pos = 0;
  while (pos < bundle.size()) {
    ++line_no;
    std::size_t end = bundle.find('\n', pos);
    std::string_view line =
        bundle.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? bundle.size() : end + 1;
    // Drops the carriage return of a CRLF ending so it never becomes part of the text.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view trimmed = text::trim(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    std::size_t key_end = 0;
    while (key_end < line.size() && is_key_char(line[key_end])) ++key_end;
    if (key_end == 0) return fail(line_error(line_no, "expected a key at the start of the line"));
    if (line.substr(key_end, 3) != " = ")
      return fail(line_error(line_no, "expected \" = \" after the key"));
    std::string key(line.substr(0, key_end));
    bool duplicate = existing != bundles_.end() && existing->second.contains(key);
    // A key is a duplicate if the locale already holds it or if it appears earlier in this bundle.
    for (const auto& e : entries) duplicate = duplicate || e.first == key;
    if (duplicate) return fail(line_error(line_no, "the key \"" + key + "\" is given twice"));
    entries.emplace_back(std::move(key), std::string(line.substr(key_end + 3)));
  }
  auto& target = bundles_[std::string(locale)];
  for (auto& [key, value] : entries) target.emplace(std::move(key), std::move(value));
  return {};
}

const std::string* I18nManager::find(const std::string& locale, std::string_view key) const {
  auto bundle = bundles_.find(locale);
  if (bundle == bundles_.end()) return nullptr;
  auto it = bundle->second.find(key);
  return it == bundle->second.end() ? nullptr : &it->second;
}

Result<std::string> I18nManager::lookup(std::string_view key) const {
  if (locale_.empty()) return fail("the localisation service was not initialised");
  if (const auto* text = find(locale_, key)) return *text;
  if (const auto* text = find(std::string(kFallbackLocale), key)) return *text;
  return fail("no message for the key \"" + std::string(key) + "\" in " + locale_ +
              (locale_ == kFallbackLocale ? "" : " or " + std::string(kFallbackLocale)));
}

}  // namespace pelm::i18n
