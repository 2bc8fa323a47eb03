// The broker's action catalogue as a JSON document (the --catalogue file and the
// set_catalogue control command). docs/broker.md describes the format with examples.
//
// Enumerations use the project's externally tagged form: a bare name for a variant without
// fields ("Confirm"), an object with one member for a variant with fields
// ({"Phrase": {"phrase": "delete everything"}}). Absent members take the defaults of
// pelm::collab::Contract / PublishedAction.
#pragma once

#include <string_view>
#include <vector>

#include "pelm/base/error.hpp"
#include "pelm/base/json.hpp"
#include "pelm/collab/messages.hpp"

namespace pelm::broker {

using Catalogue = std::vector<collab::CatalogueItem>;

// Accepts {"items": [...]} or a bare array of items. Every error names the path of the
// offending member ("items[1].actions[0].contract.permission: ...").
[[nodiscard]] Result<Catalogue> catalogue_from_json(const Json& value);
[[nodiscard]] Result<Catalogue> catalogue_from_text(std::string_view text);
// Only a regular file of at most kMaxCatalogueFileBytes is read.
inline constexpr std::size_t kMaxCatalogueFileBytes = 4u << 20;
[[nodiscard]] Result<Catalogue> load_catalogue_file(const std::string& path);

// The same format back (status replies, tests); catalogue_from_json(catalogue_to_json(c)) == c.
Json catalogue_to_json(const Catalogue& catalogue);

}  // namespace pelm::broker
