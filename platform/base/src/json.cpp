/*
 * Wraps the Json type. parse refuses text nested too deeply or holding a NUL before the library
 * sees it, and turns library exceptions into errors. dump writes compact one-line text. A variant
 * is encoded either as a bare name string or as a one-member object mapping the name to its
 * fields. read_tagged reverses both forms and hands back a pointer to the fields inside the given
 * value.
 */
#include "pelm/base/json.hpp"

#include <fmt/format.h>

namespace pelm::json {
namespace {

// Depth of [ and { nesting outside strings; stops counting once past `limit`.
bool nesting_within(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  // Counts brackets without parsing. A stray closer only lowers the depth down to zero, and
  // malformed text is left for the parser to reject. With limit 1, "[[1]]" fails at the second
  // '['.
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > limit) return false;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

}  // namespace

Result<Json> parse(std::string_view text, std::size_t max_depth) {
  // The depth is checked before parsing, so over-deep input is refused without the library ever
  // walking it.
  if (!nesting_within(text, max_depth)) {
    return fail(fmt::format("JSON nested deeper than {} levels", max_depth));
  }
  // A raw NUL is never valid JSON (strings must escape control characters), and the
  // parser would take it for the end of the input.
  if (text.find('\0') != std::string_view::npos) return fail("invalid JSON: a NUL byte in the text");
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return fail(fmt::format("invalid JSON: {}", e.what()));
  }
}

std::string dump(const Json& value) {
  // -1 means no indentation, so the output is one line; replace substitutes invalid UTF-8 in
  // strings instead of throwing.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json unit(std::string_view name) { return Json(std::string(name)); }

Json tagged(std::string_view name, Json fields) {
  Json out = Json::object();
  out[std::string(name)] = std::move(fields);
  return out;
}

Result<Tagged> read_tagged(const Json& value) {
  if (value.is_string()) return Tagged{value.get<std::string>(), nullptr};
  if (value.is_object() && value.size() == 1) {
    const auto it = value.begin();
    // The pointer aims into `value`, so the Tagged is usable only while `value` lives and is
    // unchanged.
    return Tagged{it.key(), &it.value()};
  }
  return fail("expected a variant name or an object with exactly one member");
}

std::string_view type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::string:
      return "string";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer";
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::binary:
      return "binary";
    case Json::value_t::discarded:
      return "discarded";
  }
  return "unknown";
}

}  // namespace pelm::json
