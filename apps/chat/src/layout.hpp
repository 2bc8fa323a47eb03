// Internal: the key names of the chat layout and the tolerant reads and minimal writes the
// model makes on it (see doc.hpp for the layout).
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pelm/base/error.hpp"
#include "pelm/crdt/document.hpp"

namespace pelm::chat::layout {

inline constexpr std::string_view kSeeded = "seeded";
inline constexpr std::string_view kUsers = "users";
inline constexpr std::string_view kWorkspaces = "workspaces";
inline constexpr std::string_view kCategories = "categories";
inline constexpr std::string_view kChannels = "channels";
inline constexpr std::string_view kMessages = "messages";
inline constexpr std::string_view kVoice = "voice";
inline constexpr std::string_view kRead = "read";
inline constexpr std::string_view kDrafts = "drafts";

// The winning value at a map key; none when absent or unreadable.
std::optional<crdt::Value> value_at(const crdt::Document& doc, const crdt::ObjId& map,
                                    std::string_view key);
// A string, an integer, a boolean at a key: "", 0, false when absent or of another type.
std::string str_at(const crdt::Document& doc, const crdt::ObjId& map, std::string_view key);
std::int64_t int_at(const crdt::Document& doc, const crdt::ObjId& map, std::string_view key);
bool bool_at(const crdt::Document& doc, const crdt::ObjId& map, std::string_view key);
// The object of that type at a key; none when absent or of another type.
std::optional<crdt::ObjId> object_at(const crdt::Document& doc, const crdt::ObjId& map,
                                     std::string_view key, crdt::ObjType type);
// Maps all the way down a path of keys from the root.
std::optional<crdt::ObjId> map_at_path(const crdt::Document& doc,
                                       std::initializer_list<std::string_view> path);
// A list at the end of a path of maps from the root.
std::optional<crdt::ObjId> list_at_path(const crdt::Document& doc,
                                        std::initializer_list<std::string_view> path);
// The entries of a map (or of the map at `key` of `parent`) whose values are maps, in key
// order.
std::vector<std::pair<std::string, crdt::ObjId>> map_entries(const crdt::Document& doc,
                                                             const crdt::ObjId& map);
std::vector<std::pair<std::string, crdt::ObjId>> map_entries(const crdt::Document& doc,
                                                             const crdt::ObjId& parent,
                                                             std::string_view key);
// The elements of a list (or of the list at `key` of `map`) that are maps, in order.
std::vector<crdt::ObjId> list_maps(const crdt::Document& doc, const crdt::ObjId& list);
std::vector<crdt::ObjId> list_maps(const crdt::Document& doc, const crdt::ObjId& map,
                                   std::string_view key);

// The object of that type at the key, or a new one put there (replacing whatever else the
// key held).
[[nodiscard]] Result<crdt::ObjId> get_or_create(crdt::Document& doc, const crdt::ObjId& map,
                                                std::string_view key, crdt::ObjType type);
// Puts the value unless the key already holds it, so a repeated write adds no operation.
[[nodiscard]] Result<void> set_if_different(crdt::Document& doc, const crdt::ObjId& map,
                                            std::string_view key, crdt::Scalar value);
// Removes the key when present.
[[nodiscard]] Result<void> remove_if_present(crdt::Document& doc, const crdt::ObjId& map,
                                             std::string_view key);

}  // namespace pelm::chat::layout
