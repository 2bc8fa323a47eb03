// JSON: nlohmann::ordered_json, so object members keep insertion order (tool definitions
// and every record's JSON form rely on it).
//
// Enums travel externally tagged: a unit variant is its bare name ("Bold"), a variant with
// fields is {"Name": {fields...}}. `tagged`/`read_tagged` are the one helper for that form.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

#include "pelm/base/error.hpp"

namespace pelm {

using Json = nlohmann::ordered_json;

namespace json {

// Nesting deeper than this is refused before parsing.
inline constexpr std::size_t kDefaultMaxDepth = 256;

// Parses untrusted text: never throws, refuses nesting deeper than `max_depth`, invalid
// UTF-8 in strings and trailing content. The error message says where it went wrong.
[[nodiscard]] Result<Json> parse(std::string_view text, std::size_t max_depth = kDefaultMaxDepth);

// Compact serialisation that never throws: invalid UTF-8 in strings is replaced by U+FFFD.
std::string dump(const Json& value);

// The externally tagged form of an enum variant.
Json unit(std::string_view name);
Json tagged(std::string_view name, Json fields);

// A read variant: its name and its fields (null for a unit variant).
struct Tagged {
  std::string name;
  const Json* fields;  // points into the value read; nullptr for a unit variant
};
// Reads either form; an object must have exactly one member.
[[nodiscard]] Result<Tagged> read_tagged(const Json& value);

// A short display of a JSON type ("string", "number", "object", ...), for messages.
std::string_view type_name(const Json& value);

}  // namespace json
}  // namespace pelm
