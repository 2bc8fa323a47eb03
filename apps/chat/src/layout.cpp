/*
 * Gives the chat model tolerant reads and minimal writes over a crdt::Document. Every read funnels
 * through value_at: the typed getters fall back to "", 0 or false, and object_at returns none
 * unless the key holds an object of exactly the requested type. walk chains object_at from the
 * root for the path helpers, and the listing helpers keep only the map-valued entries or elements.
 * The writers first read the key with the same helpers and call put_object, put or remove only
 * when the document would change, so repeating a write adds no operation.
 */
#include "layout.hpp"

namespace pelm::chat::layout {

using crdt::ObjId;
using crdt::ObjType;

std::optional<crdt::Value> value_at(const crdt::Document& doc, const ObjId& map,
                                    std::string_view key) {
  // The test reads doc.get through ->has_value(), so it yields a result wrapping an optional
  // value. A failed read becomes none here, and a successful read passes its own optional through,
  // which is empty when the key is absent.
  auto value = doc.get(map, key);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::string str_at(const crdt::Document& doc, const ObjId& map, std::string_view key) {
  auto value = value_at(doc, map, key);
  // The string is copied out because the Value it came from is local to this call.
  auto s = value ? value->as_string() : std::nullopt;
  return s ? std::string(*s) : std::string();
}

std::int64_t int_at(const crdt::Document& doc, const ObjId& map, std::string_view key) {
  auto value = value_at(doc, map, key);
  // Absence and a non-integer value both read as 0, so callers cannot tell a stored 0 from a
  // missing key.
  return value ? value->as_int().value_or(0) : 0;
}

bool bool_at(const crdt::Document& doc, const ObjId& map, std::string_view key) {
  auto value = value_at(doc, map, key);
  return value && value->as_bool().value_or(false);
}

std::optional<ObjId> object_at(const crdt::Document& doc, const ObjId& map, std::string_view key,
                               ObjType type) {
  auto value = value_at(doc, map, key);
  // The type must match exactly, so a list where a map is asked for reads as absent.
  if (!value || !value->is_object() || value->object_type() != type) return std::nullopt;
  return value->object_id();
}

namespace {
std::optional<ObjId> walk(const crdt::Document& doc, std::initializer_list<std::string_view> path,
                          ObjType last) {
  ObjId at = crdt::kRoot;
  std::size_t i = 0;
  for (std::string_view key : path) {
    // Only the final key is checked against `last`, and every earlier step must be a map. For
    // example, {"messages", "general"} with List needs "messages" to be a map and "general" to be
    // a list. An empty path skips the loop and returns the root whatever `last` is.
    auto next = object_at(doc, at, key, ++i == path.size() ? last : ObjType::Map);
    if (!next) return std::nullopt;
    at = std::move(*next);
  }
  return at;
}
}  // namespace

std::optional<ObjId> map_at_path(const crdt::Document& doc,
                                 std::initializer_list<std::string_view> path) {
  return walk(doc, path, ObjType::Map);
}

std::optional<ObjId> list_at_path(const crdt::Document& doc,
                                  std::initializer_list<std::string_view> path) {
  return walk(doc, path, ObjType::List);
}

std::vector<std::pair<std::string, ObjId>> map_entries(const crdt::Document& doc,
                                                       const ObjId& map) {
  std::vector<std::pair<std::string, ObjId>> out;
  auto entries = doc.entries(map);
  // A map that cannot be enumerated yields the same empty vector as a map with no map-valued
  // entries.
  if (!entries) return out;
  for (auto& [key, value] : *entries)
    if (value.is_object() && value.object_type() == ObjType::Map)
      out.emplace_back(std::move(key), value.object_id());
  return out;
}

std::vector<std::pair<std::string, ObjId>> map_entries(const crdt::Document& doc,
                                                       const ObjId& parent, std::string_view key) {
  auto map = object_at(doc, parent, key, ObjType::Map);
  if (!map) return {};
  return map_entries(doc, *map);
}

std::vector<ObjId> list_maps(const crdt::Document& doc, const ObjId& list) {
  std::vector<ObjId> out;
  auto values = doc.values(list);
  if (!values) return out;
  for (const auto& value : *values)
    if (value.is_object() && value.object_type() == ObjType::Map) out.push_back(value.object_id());
  return out;
}

std::vector<ObjId> list_maps(const crdt::Document& doc, const ObjId& map, std::string_view key) {
  auto list = object_at(doc, map, key, ObjType::List);
  if (!list) return {};
  return list_maps(doc, *list);
}

Result<ObjId> get_or_create(crdt::Document& doc, const ObjId& map, std::string_view key,
                            ObjType type) {
  // An existing object of the right type is reused and adds no operation. A value of any other
  // kind at the key is replaced by the new object.
  if (auto existing = object_at(doc, map, key, type)) return *existing;
  return doc.put_object(map, key, type);
}

Result<void> set_if_different(crdt::Document& doc, const ObjId& map, std::string_view key,
                              crdt::Scalar value) {
  auto current = value_at(doc, map, key);
  // Only a scalar can match. An object at the key is always overwritten by put, and an equal
  // scalar returns success with no operation.
  if (current && current->is_scalar() && current->scalar() == value) return {};
  return doc.put(map, key, std::move(value));
}

Result<void> remove_if_present(crdt::Document& doc, const ObjId& map, std::string_view key) {
  // An absent key returns success without adding an operation.
  if (!value_at(doc, map, key)) return {};
  return doc.remove(map, key);
}

}  // namespace pelm::chat::layout
