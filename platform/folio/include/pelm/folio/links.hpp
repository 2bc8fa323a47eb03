// The hyperlink rule that every "link" mark obeys, whoever writes it (an action, a paste,
// a Markdown import).
//
// A target is accepted when it is not empty, has no leading or trailing white space, has at
// most 2,048 characters, and is one of:
//   "#" and a bookmark name: 1-128 bytes of ASCII letters, digits, "-" and "_";
//   an https URL with a host and no user information, read as a browser reads it: a host
//     with non-ASCII letters is converted to its ASCII (IDNA) form, non-ASCII characters
//     and the characters RFC 3986 does not allow unescaped (space, " < > \ ^ ` { | }) are
//     percent-encoded as UTF-8, and a port, when given, is 0-65535;
//   a mailto URL whose address holds an "@" that is neither its first nor its last
//     character (non-ASCII characters percent-encoded likewise).
// Control characters and any other scheme (javascript:, data:, http:, file: ...) are
// refused. The accepted form is what is stored: the https and mailto schemes in lower
// case, the host in ASCII, the rest percent-encoded.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelm::folio {

inline constexpr std::size_t kLinkTargetMaxChars = 2048;

// The form to store for `target`, or nullopt when the rule refuses it.
std::optional<std::string> canonical_link_target(std::string_view target);

inline bool is_safe_link_target(std::string_view target) {
  return canonical_link_target(target).has_value();
}

}  // namespace pelm::folio
