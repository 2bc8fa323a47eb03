/*
 * Builds a CRDT document from a JSON seed. Each member of the top-level object becomes a key of
 * the root map: nested objects become maps, arrays become lists, and scalars become values. A
 * one-key object whose key starts with "$" is a directive instead. classify decides what each JSON
 * value becomes, write_at creates it under a map key or list index, and fill recurses into each
 * new object. Both carry a JSON Pointer path so every error names its location. All writes happen
 * in one transaction committed as "seed" with the current time in milliseconds.
 */
#include "pelm/peer/seed.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <variant>

namespace pelm::peer {
namespace {

// A JSON Pointer step (RFC 6901 escaping).
std::string pointer_step(std::string_view key) {
  // Each character is escaped on its own, so "a/b~" becomes "/a~1b~0" with no double escaping.
  std::string out = "/";
  for (char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

std::unexpected<Error> fail_at(const std::string& where, std::string message) {
  // An empty path is the root and is shown as "/".
  return fail(fmt::format("at {}: {}", where.empty() ? "/" : where, message));
}

std::optional<crdt::Bytes> from_hex(std::string_view hex) {
  // Digits come in pairs, so an odd length can never be valid; either case is accepted, and "0aFF"
  // gives the bytes 0x0A and 0xFF.
  if (hex.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  crdt::Bytes out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

// What one JSON value becomes: a scalar, or an object to create and then fill.
struct MapOf {
  // Points into the caller's parsed JSON, which must outlive the fill that reads it.
  const Json* members;
};
struct ListOf {
  const Json* elements;
};
struct TextOf {
  // Also borrowed from the seed, for the same reason.
  const std::string* text;
};
using Written = std::variant<crdt::Scalar, MapOf, ListOf, TextOf>;

Result<Written> classify(const Json& value, const std::string& where) {
  switch (value.type()) {
    case Json::value_t::null:
      return Written(crdt::Scalar(crdt::Null{}));
    case Json::value_t::boolean:
      return Written(crdt::Scalar(value.get<bool>()));
    case Json::value_t::number_integer:
      return Written(crdt::Scalar(value.get<std::int64_t>()));
    // Unsigned values that fit in int64 are stored signed, so 5 read as unsigned matches a signed
    // 5; only values above INT64_MAX, such as 18446744073709551615, stay unsigned.
    case Json::value_t::number_unsigned: {
      const auto u = value.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return Written(crdt::Scalar(static_cast<std::int64_t>(u)));
      }
      return Written(crdt::Scalar(u));
    }
    case Json::value_t::number_float:
      return Written(crdt::Scalar(value.get<double>()));
    case Json::value_t::string:
      return Written(crdt::Scalar(value.get<std::string>()));
    case Json::value_t::array:
      return Written(ListOf{&value});
    case Json::value_t::object:
      break;
    // Refuses the remaining JSON kinds, such as binary.
    default:
      return fail_at(where, fmt::format("a seed cannot hold a JSON {}", json::type_name(value)));
  }
  // An object with no keys, several keys, or a single key not starting with "$" is a plain map; {}
  // therefore becomes an empty map.
  if (value.size() != 1 || value.begin().key().empty() || value.begin().key().front() != '$') {
    return Written(MapOf{&value});
  }
  const std::string& directive = value.begin().key();
  const Json& arg = value.begin().value();
  if (directive == "$text") {
    if (!arg.is_string()) {
      return fail_at(where, fmt::format("\"$text\" takes a string; got {}", json::type_name(arg)));
    }
    return Written(TextOf{arg.get_ptr<const std::string*>()});
  }
  if (directive == "$bytes") {
    auto bytes = arg.is_string() ? from_hex(arg.get<std::string>()) : std::nullopt;
    if (!bytes) return fail_at(where, "\"$bytes\" takes a string of hexadecimal digit pairs");
    return Written(crdt::Scalar(std::move(*bytes)));
  }
  if (directive == "$counter") {
    // Unsigned JSON numbers also count as integers, so values above INT64_MAX, such as
    // 9223372036854775808, are refused here.
    if (!arg.is_number_integer() ||
        (arg.is_number_unsigned() &&
         arg.get<std::uint64_t>() >
             static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
      return fail_at(where, "\"$counter\" takes a signed 64-bit integer");
    }
    return Written(crdt::Scalar(crdt::Counter{arg.get<std::int64_t>()}));
  }
  if (directive == "$map") {
    if (!arg.is_object()) {
      return fail_at(where, fmt::format("\"$map\" takes an object; got {}", json::type_name(arg)));
    }
    // Lets a seed hold a map whose only key starts with "$": {"$map": {"$text": "x"}} yields a map
    // whose key "$text" holds the string "x".
    return Written(MapOf{&arg});
  }
  return fail_at(where, fmt::format("unknown directive \"{}\" (known: \"$text\", \"$bytes\", "
                                    "\"$counter\", \"$map\"; write a map whose only key starts "
                                    "with \"$\" as {{\"$map\": {{...}}}})",
                                    directive));
}

// Declared ahead because write_at and fill call each other for nested objects.
Result<void> fill(crdt::Document& doc, const crdt::ObjId& obj, const Written& what,
                  const std::string& where);

// Puts `value` at a map key (a string) or list index (a size_t).
template <typename Key>
Result<void> write_at(crdt::Document& doc, const crdt::ObjId& parent, Key key, const Json& value,
                      const std::string& where) {
  // A classification error already carries the path, so it is passed up unchanged.
  PELM_ASSIGN(Written what, classify(value, where));
  auto object_type = [&]() -> std::optional<crdt::ObjType> {
    if (std::holds_alternative<MapOf>(what)) return crdt::ObjType::Map;
    if (std::holds_alternative<ListOf>(what)) return crdt::ObjType::List;
    if (std::holds_alternative<TextOf>(what)) return crdt::ObjType::Text;
    return std::nullopt;
  }();
  // Scalars are inserted at a list index or put at a map key, chosen at compile time from the
  // key's type.
  if (!object_type) {
    const auto& scalar = std::get<crdt::Scalar>(what);
    Result<void> put;
    if constexpr (std::is_same_v<Key, std::size_t>) {
      put = doc.insert(parent, key, scalar);
    } else {
      put = doc.put(parent, key, scalar);
    }
    if (!put) return fail_at(where, put.error().display());
    return {};
  }
  // An object is created empty first and then filled, so every child is written under the new
  // object's id.
  Result<crdt::ObjId> made;
  if constexpr (std::is_same_v<Key, std::size_t>) {
    made = doc.insert_object(parent, key, *object_type);
  } else {
    made = doc.put_object(parent, key, *object_type);
  }
  if (!made) return fail_at(where, made.error().display());
  return fill(doc, *made, what, where);
}

Result<void> fill(crdt::Document& doc, const crdt::ObjId& obj, const Written& what,
                  const std::string& where) {
  if (const auto* map = std::get_if<MapOf>(&what)) {
    for (const auto& [key, value] : map->members->items()) {
      PELM_TRY(write_at(doc, obj, std::string_view(key), value, where + pointer_step(key)));
    }
  } else if (const auto* list = std::get_if<ListOf>(&what)) {
    // Indices count up from 0 in element order, so each element goes in right after the one before
    // it.
    std::size_t index = 0;
    for (const auto& value : *list->elements) {
      PELM_TRY(write_at(doc, obj, index, value, fmt::format("{}/{}", where, index)));
      ++index;
    }
  } else if (const auto* text = std::get_if<TextOf>(&what)) {
    // The whole string is spliced at position 0 of the new, empty text object.
    auto spliced = doc.splice_text(obj, 0, 0, *text->text);
    if (!spliced) return fail_at(where, spliced.error().display());
  }
  return {};
}

}  // namespace

Result<crdt::Document> document_from_seed(const Json& seed, std::string actor) {
  // The root of a document is a map, so only an object seed can fill it.
  if (!seed.is_object()) {
    return fail(fmt::format("a seed is a JSON object (the document's root map); got {}",
                            json::type_name(seed)));
  }
  if (seed.empty()) return fail("a seed needs at least one member");
  if (actor.empty()) return fail("a document needs a non-empty actor id");
  crdt::Document doc(std::move(actor));
  auto tx = doc.transaction();
  // Writes happen inside the open transaction; the empty path marks errors at the root.
  PELM_TRY(fill(doc, crdt::kRoot, MapOf{&seed}, ""));
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  (void)tx.commit("seed", now.count());
  return doc;
}

Result<crdt::Document> document_from_seed_text(std::string_view text, std::string actor) {
  // A JSON syntax error is returned before any document is made.
  PELM_ASSIGN(Json seed, json::parse(text));
  return document_from_seed(seed, std::move(actor));
}

}  // namespace pelm::peer
