/*
 * Turns a link target into a canonical form, or refuses it. Three forms pass. A "#" bookmark name
 * is kept as written. An https URL is rebuilt from its parts with a lowercase scheme, an ASCII
 * host, a checked port and a percent-encoded rest. A mailto address is percent-encoded and must
 * hold an "@" with text on both sides. Both URL forms are parsed again with uriparser after
 * rebuilding, and any other scheme gives nullopt.
 */
#include "pelm/folio/links.hpp"

#include <uriparser/Uri.h>

#include <cstdint>

#include "pelm/base/text.hpp"

namespace pelm::folio {
namespace {

// A bookmark name is 1 to 128 ASCII letters, digits, hyphens or underscores. Anything else is
// refused, including an empty name after "#".
bool is_bookmark_name(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Bytes of 0x80 and above do not count as control characters here, so UTF-8 sequences reach the
// escaping below.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Percent-encodes what a browser encodes before the URL goes on the wire: every byte of a
// non-ASCII character and the ASCII characters RFC 3986 never allows unescaped. nullopt for
// control characters and for a "%" that does not start an escape (re-encoding it would
// change the target, keeping it would leave an invalid URL).
std::optional<std::string> percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (is_control(c)) return std::nullopt;
    bool escape = c >= 0x80 || c == ' ' || c == '"' || c == '<' || c == '>' || c == '\\' ||
                  c == '^' || c == '`' || c == '{' || c == '|' || c == '}';
    // A "%" must already start an escape with two hex digits, and that escape is copied as it is
    // rather than encoded again. "%2F" stays, while "%zz" or a trailing "%" refuses the whole
    // text.
    if (c == '%' && !(i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])))
      return std::nullopt;
    // Each escaped byte becomes "%" and two uppercase hex digits, so the two UTF-8 bytes of "é"
    // give "%C3%A9".
    if (escape) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

struct ParsedUrl {
  bool has_host = false;
  bool has_user_info = false;
  std::string path;
};

std::optional<ParsedUrl> parse_url(const std::string& text) {
  UriUriA uri;
  const char* error_pos = nullptr;
  if (uriParseSingleUriA(&uri, text.c_str(), &error_pos) != URI_SUCCESS) return std::nullopt;
  auto present = [](const UriTextRangeA& r) { return r.first != nullptr; };
  ParsedUrl out;
  out.has_host = present(uri.hostText) && (uri.hostText.afterLast != uri.hostText.first ||
                                           uri.hostData.ip4 != nullptr ||
                                           uri.hostData.ip6 != nullptr);
  out.has_user_info = present(uri.userInfo);
  bool first = true;
  for (const UriPathSegmentA* seg = uri.pathHead; seg != nullptr; seg = seg->next) {
    // Segments are joined with "/", with a leading one only for an absolute path. A mailto path
    // such as "a@b" therefore has no leading slash, and canonical_mailto's check on the position
    // of "@" relies on that.
    if (!first || uri.absolutePath) out.path += '/';
    out.path.append(seg->text.first, seg->text.afterLast);
    first = false;
  }
  // uriparser allocates inside `uri`. That memory is freed here, after the needed parts have been
  // copied into `out`.
  uriFreeUriMembersA(&uri);
  return out;
}

// "https:" already matched; `rest` is what follows it.
std::optional<std::string> canonical_https(std::string_view rest) {
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  // The authority ends at the first "/", "?" or "#": in "//h:8080/p?q" it is "h:8080" and the tail
  // is "/p?q".
  std::size_t authority_end = rest.find_first_of("/?#");
  if (authority_end == std::string_view::npos) authority_end = rest.size();
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view tail = rest.substr(authority_end);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;  // user information

  std::string_view host = authority;
  std::optional<std::string_view> port;
  if (authority.starts_with("[")) {  // IPv6 literal, checked by the URL parser below
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      // After the closing "]" only a ":port" may follow.
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  if (port) {
    // A port has at most five digits and a value up to 65535. The five-digit limit also keeps
    // `value` from overflowing.
    if (port->size() > 5) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : *port) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (value > 65535) return std::nullopt;
  }

  std::string ascii_host;
  bool ascii = true;
  // Any byte at or above 0x80 sends the host through text::host_to_ascii, and a host it cannot
  // convert is refused.
  for (char c : host) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    ascii_host = std::string(host);
  } else {
    auto converted = text::host_to_ascii(host);
    if (!converted) return std::nullopt;
    ascii_host = std::move(*converted);
  }
  auto encoded_tail = percent_encode(tail);
  if (!encoded_tail) return std::nullopt;

  std::string out = "https://" + ascii_host;
  if (port) out += ":" + std::string(*port);
  out += *encoded_tail;
  auto url = parse_url(out);
  // The rebuilt text is parsed as a final check, and the host and user-information tests are
  // repeated on the parser's reading.
  if (!url || !url->has_host || url->has_user_info) return std::nullopt;
  return out;
}

// "mailto:" already matched; `rest` is the address and what follows it.
std::optional<std::string> canonical_mailto(std::string_view rest) {
  // Everything after "mailto:" is percent-encoded together, the address and any query alike.
  auto encoded = percent_encode(rest);
  if (!encoded) return std::nullopt;
  std::string out = "mailto:" + *encoded;
  auto url = parse_url(out);
  if (!url) return std::nullopt;
  auto at = url->path.find('@');
  // The "@" must have text on both sides: "mailto:@b" and "mailto:a@" are refused.
  if (at == std::string::npos || at == 0 || at + 1 == url->path.size()) return std::nullopt;
  return out;
}

bool scheme_is(std::string_view target, std::string_view scheme) {
  // The scheme argument is lowercase and the target's letters are lowered, so "MailTo:" matches
  // "mailto". A colon must follow right after the scheme.
  if (target.size() <= scheme.size() || target[scheme.size()] != ':') return false;
  for (std::size_t i = 0; i < scheme.size(); ++i)
    if (lower_ascii(target[i]) != scheme[i]) return false;
  return true;
}

}  // namespace

std::optional<std::string> canonical_link_target(std::string_view target) {
  if (target.empty() || !text::is_valid_utf8(target)) return std::nullopt;
  // A target that text::trim would shorten is refused rather than trimmed.
  if (text::trim(target).size() != target.size()) return std::nullopt;
  if (text::char_count(target) > kLinkTargetMaxChars) return std::nullopt;
  if (target.front() == '#') {
    if (!is_bookmark_name(target.substr(1))) return std::nullopt;
    return std::string(target);
  }
  // substr(6) and substr(7) drop "https:" and "mailto:" whatever their case, leaving the rest for
  // the scheme's own check.
  if (scheme_is(target, "https")) return canonical_https(target.substr(6));
  if (scheme_is(target, "mailto")) return canonical_mailto(target.substr(7));
  return std::nullopt;
}

}  // namespace pelm::folio
