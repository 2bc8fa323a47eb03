// Value types shared by the folio model and its Markdown codec.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace pelm::folio {

// The value of a mark at a character: a flag, a number or a text (a link target, an author,
// a comment id).
using MarkValue = std::variant<bool, std::int64_t, std::string>;

// A mark over the characters [start, end) of one block's text.
struct MarkSpan {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string name;
  MarkValue value;
  friend bool operator==(const MarkSpan&, const MarkSpan&) = default;
};

// A scalar attribute of a block, style or record.
using AttrValue = std::variant<bool, std::int64_t, double, std::string>;
using Attrs = std::map<std::string, AttrValue>;

// What a block holds, without its identity.
struct BlockContent {
  std::string kind;
  std::string text;
  Attrs attrs;
  std::vector<MarkSpan> marks;  // sorted by (start, end, name), adjacent equal spans joined
  friend bool operator==(const BlockContent&, const BlockContent&) = default;
};

// Sorts marks and joins overlapping or touching spans of one name and value.
void normalize_marks(std::vector<MarkSpan>& marks);

}  // namespace pelm::folio
