// The localisation service: message bundles by locale, looked up by key.
//
// Bundle text format (UTF-8), one entry per line, lines ending in "\n" or "\r\n":
//   key = text
// The key is one or more of A-Z a-z 0-9 "-" "_" "."; it starts the line and is followed by
// exactly " = " and the text, which runs to the end of the line (kept as written, may be
// empty). Blank lines (white space only) and lines whose first non-blank character is "#"
// are skipped. Anything else is malformed and refuses the whole resource with
// "line N: <why>" (N counted from 1), as does a key given twice in one locale; a refused
// resource adds nothing.
//
// Locales are tags of the form "ll" or "ll-RR" (two or three letters, then optionally a
// region of two letters or three digits), compared exactly as given. The fallback locale
// is "en-US": a key missing from the current locale is looked up there. A key found in
// neither is an error that names it; lookup never answers an empty string for a missing key.
//
// A manager is built by its user and passed down; there is no process-wide instance.
// Not thread-safe while resources are added; lookups on a const manager may run in parallel.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "pelm/base/error.hpp"

namespace pelm::i18n {

inline constexpr std::string_view kFallbackLocale = "en-US";

class I18nManager {
 public:
  I18nManager() = default;

  // Sets the current locale. Refuses a malformed tag and leaves the manager as it was.
  [[nodiscard]] Result<void> init(std::string_view locale);
  const std::string& locale() const { return locale_; }

  // Parses `bundle` (format above) and adds its entries under `locale`. A key that another
  // resource of the same locale already holds is refused like a duplicate.
  [[nodiscard]] Result<void> add_resource(std::string_view locale, std::string_view bundle);

  // The text of `key` in the current locale, else in the fallback locale; an error naming
  // the key when neither has it (or when `init` was never called).
  [[nodiscard]] Result<std::string> lookup(std::string_view key) const;

 private:
  const std::string* find(const std::string& locale, std::string_view key) const;

  std::string locale_;
  std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>> bundles_;
};

}  // namespace pelm::i18n
