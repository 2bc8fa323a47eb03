// JSON seeds: a CRDT document written from one JSON object, for applications whose document
// is not a folio document (chat, photos). docs/peer.md has the format; in short:
//   object -> map, array -> list, string -> string scalar, integer -> int (uint above the
//   signed 64-bit range), other number -> f64, true/false -> bool, null -> null;
//   {"$text": "..."} -> a text object, {"$bytes": "<hex>"} -> bytes,
//   {"$counter": n} -> a counter, {"$map": {...}} -> a map of exactly those members (for a
//   map whose only key starts with "$").
// The root must be an object. Errors name the place, e.g.
//   at /messages/general/0/text: "$text" takes a string; got integer
// and leave nothing behind (the document is only returned whole).
#pragma once

#include <string>
#include <string_view>

#include "pelm/base/error.hpp"
#include "pelm/base/json.hpp"
#include "pelm/crdt/document.hpp"

namespace pelm::peer {

// Writes `seed` into a new document with the given actor as one committed change (message
// "seed", stamped with the wall clock).
[[nodiscard]] Result<crdt::Document> document_from_seed(const Json& seed, std::string actor);

// The same from JSON text (parsed with the project's bounded parser).
[[nodiscard]] Result<crdt::Document> document_from_seed_text(std::string_view text,
                                                             std::string actor);

}  // namespace pelm::peer
