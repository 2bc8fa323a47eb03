// Text differencing: turning one CRDT text into another with the fewest character edits, so
// that every character the two versions share keeps its identity in the document. A peer's
// concurrent edit next to a kept character therefore survives the rewrite instead of being
// swallowed by a delete-all-and-reinsert.
//
// The difference is computed over characters (Unicode scalar values), never bytes, so no
// splice cuts a UTF-8 sequence. The unchanged leading and trailing text is never touched.
// Between them the edit script is a shortest one (Myers' O((N+M)D) algorithm in linear
// space), found within a search budget: a stretch whose shortest script is not found within
// `kSearchBudget` steps is replaced whole. The budget covers an edit distance of about 1,200
// characters between two unrelated stretches and bounds a call on messages of 10,000
// characters to a few milliseconds.
// `diff` then folds every stretch of shared characters that lies between two edits and is
// no longer than either of them into those edits, so a replaced word is one splice rather
// than a splice for each letter it happens to share with its replacement; longer unchanged
// stretches keep their characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "pelm/base/error.hpp"
#include "pelm/crdt/document.hpp"

namespace pelm::textdiff {

// Deletes `deleted` characters at character `at`, then inserts `inserted` there.
struct Splice {
  std::size_t at = 0;
  std::size_t deleted = 0;
  std::string inserted;
  friend bool operator==(const Splice&, const Splice&) = default;
};

// Steps of the difference search (diagonals tried plus characters compared).
inline constexpr std::size_t kSearchBudget = 400'000;

// The splices that turn `before` into `after`, in ascending order of position; each `at`
// counts characters in the text as the splices before it have left it, so applying them in
// order gives `after`. Empty when the texts are equal. An error when either text is not
// valid UTF-8. `diff` folds short shared stretches (above); `shortest_diff` does not, so its
// splices delete and insert the fewest characters the budget lets it find.
[[nodiscard]] Result<std::vector<Splice>> diff(std::string_view before, std::string_view after,
                                               std::size_t budget = kSearchBudget);
[[nodiscard]] Result<std::vector<Splice>> shortest_diff(std::string_view before,
                                                        std::string_view after,
                                                        std::size_t budget = kSearchBudget);

// Makes the text object `text` of `doc` equal to `new_text` with the splices of `diff`,
// inside the document's open transaction, and returns them (none when the text already
// equals `new_text`). `text` not being a text object of the document, or `new_text` not
// being valid UTF-8, is an error found before anything is changed.
[[nodiscard]] Result<std::vector<Splice>> splice_text_diffed(crdt::Document& doc,
                                                             const crdt::ObjId& text,
                                                             std::string_view new_text);

}  // namespace pelm::textdiff
