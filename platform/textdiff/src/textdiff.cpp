#include "pelm/textdiff/textdiff.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "pelm/base/text.hpp"

namespace pelm::textdiff {
namespace {

using Index = std::ptrdiff_t;

// Replace a[a_pos, a_pos + a_len) by b[b_pos, b_pos + b_len).
struct Hunk {
  std::size_t a_pos, a_len, b_pos, b_len;
};

// The shortest edit script between two character sequences, as hunks in ascending order.
// Linear-space Myers: find the middle snake of a shortest path by searching forwards from
// the start and backwards from the end until the two searches meet, split there, recurse
// on both halves. Every diagonal tried and every character compared takes one step of the
// budget; a search that runs out of budget replaces its whole range, and so does every
// search after it.
class Differ {
 public:
  Differ(std::u32string_view a, std::u32string_view b, std::size_t budget)
      : a_(a), b_(b), budget_(budget) {}

  std::vector<Hunk> run() && {
    diff_range(0, static_cast<Index>(a_.size()), 0, static_cast<Index>(b_.size()));
    return std::move(hunks_);
  }

 private:
  void replace(Index a0, Index a1, Index b0, Index b1) {
    if (a0 == a1 && b0 == b1) return;
    auto a_pos = static_cast<std::size_t>(a0), b_pos = static_cast<std::size_t>(b0);
    if (!hunks_.empty()) {
      Hunk& last = hunks_.back();
      if (last.a_pos + last.a_len == a_pos && last.b_pos + last.b_len == b_pos) {
        last.a_len += static_cast<std::size_t>(a1 - a0);
        last.b_len += static_cast<std::size_t>(b1 - b0);
        return;
      }
    }
    hunks_.push_back(
        {a_pos, static_cast<std::size_t>(a1 - a0), b_pos, static_cast<std::size_t>(b1 - b0)});
  }

  void diff_range(Index a0, Index a1, Index b0, Index b1) {
    while (a0 < a1 && b0 < b1 && a_[a0] == b_[b0]) ++a0, ++b0;
    while (a0 < a1 && b0 < b1 && a_[a1 - 1] == b_[b1 - 1]) --a1, --b1;
    if (a0 == a1 || b0 == b1) return replace(a0, a1, b0, b1);
    auto split = middle_snake(a0, a1, b0, b1);
    if (!split) return replace(a0, a1, b0, b1);
    diff_range(a0, a0 + split->first, b0, b0 + split->second);
    diff_range(a0 + split->first, a1, b0 + split->second, b1);
  }

  bool spend(std::size_t steps) {
    if (steps > budget_) {
      budget_ = 0;
      return false;
    }
    budget_ -= steps;
    return true;
  }

  // REQUIRES: both ranges non-empty, first and last characters differ. The point (x, y)
  // where a shortest path crosses its middle, relative to (a0, b0); none when the budget
  // ran out first.
  std::optional<std::pair<Index, Index>> middle_snake(Index a0, Index a1, Index b0, Index b1) {
    const Index n = a1 - a0, m = b1 - b0;
    const Index max_d = (n + m + 1) / 2;
    const Index offset = max_d + 1;
    const Index width = 2 * max_d + 3;
    forward_.assign(static_cast<std::size_t>(width), -1);
    backward_.assign(static_cast<std::size_t>(width), -1);
    Index* v1 = forward_.data();
    Index* v2 = backward_.data();
    v1[offset + 1] = 0;
    v2[offset + 1] = 0;
    const Index delta = n - m;
    // With an odd delta the forward search meets the backward one; with an even delta the
    // backward search meets the forward one.
    const bool front = (delta % 2) != 0;
    // Diagonals that ran off the grid are skipped from then on.
    Index k1start = 0, k1end = 0, k2start = 0, k2end = 0;
    auto same = [&](Index x, Index y) { return a_[a0 + x] == b_[b0 + y]; };
    auto same_from_end = [&](Index x, Index y) { return a_[a1 - 1 - x] == b_[b1 - 1 - y]; };

    for (Index d = 0; d < max_d; ++d) {
      if (!spend(static_cast<std::size_t>(2 * d + 2))) return std::nullopt;
      for (Index k1 = -d + k1start; k1 <= d - k1end; k1 += 2) {
        const Index k1_offset = offset + k1;
        Index x1 = (k1 == -d || (k1 != d && v1[k1_offset - 1] < v1[k1_offset + 1]))
                       ? v1[k1_offset + 1]
                       : v1[k1_offset - 1] + 1;
        Index y1 = x1 - k1;
        const Index start = x1;
        while (x1 < n && y1 < m && same(x1, y1)) ++x1, ++y1;
        if (!spend(static_cast<std::size_t>(x1 - start))) return std::nullopt;
        v1[k1_offset] = x1;
        if (x1 > n) {
          k1end += 2;
        } else if (y1 > m) {
          k1start += 2;
        } else if (front) {
          const Index k2_offset = offset + delta - k1;
          if (k2_offset >= 0 && k2_offset < width && v2[k2_offset] != -1) {
            const Index x2 = n - v2[k2_offset];
            if (x1 >= x2) return std::pair{x1, y1};
          }
        }
      }
      for (Index k2 = -d + k2start; k2 <= d - k2end; k2 += 2) {
        const Index k2_offset = offset + k2;
        Index x2 = (k2 == -d || (k2 != d && v2[k2_offset - 1] < v2[k2_offset + 1]))
                       ? v2[k2_offset + 1]
                       : v2[k2_offset - 1] + 1;
        Index y2 = x2 - k2;
        const Index start = x2;
        while (x2 < n && y2 < m && same_from_end(x2, y2)) ++x2, ++y2;
        if (!spend(static_cast<std::size_t>(x2 - start))) return std::nullopt;
        v2[k2_offset] = x2;
        if (x2 > n) {
          k2end += 2;
        } else if (y2 > m) {
          k2start += 2;
        } else if (!front) {
          const Index k1_offset = offset + delta - k2;
          if (k1_offset >= 0 && k1_offset < width && v1[k1_offset] != -1) {
            const Index x1 = v1[k1_offset];
            const Index y1 = offset + x1 - k1_offset;
            if (x1 >= n - x2) return std::pair{x1, y1};
          }
        }
      }
    }
    return std::nullopt;  // unreachable for non-empty ranges: the searches always meet
  }

  std::u32string_view a_, b_;
  std::size_t budget_;
  std::vector<Hunk> hunks_;
  std::vector<Index> forward_, backward_;
};

// Folds every stretch of shared characters between two hunks into them when it is no
// longer than the edits on either side (the rule of diff-match-patch's semantic cleanup):
// a word replaced by another that shares a few letters with it becomes one hunk. A fold can
// make the hunk on the left of the previous stretch large enough to fold that one too.
void fold_short_stretches(std::vector<Hunk>& hunks) {
  std::vector<Hunk> out;
  out.reserve(hunks.size());
  for (const Hunk& h : hunks) {
    out.push_back(h);
    while (out.size() >= 2) {
      Hunk& left = out[out.size() - 2];
      const Hunk& right = out.back();
      const std::size_t stretch = right.a_pos - (left.a_pos + left.a_len);
      if (stretch > std::max(left.a_len, left.b_len) ||
          stretch > std::max(right.a_len, right.b_len))
        break;
      left.a_len = right.a_pos + right.a_len - left.a_pos;
      left.b_len = right.b_pos + right.b_len - left.b_pos;
      out.pop_back();
    }
  }
  hunks = std::move(out);
}

Result<std::vector<Splice>> splices_between(std::string_view before, std::string_view after,
                                            std::size_t budget, bool fold) {
  if (!text::is_valid_utf8(before) || !text::is_valid_utf8(after))
    return fail("the text is not valid UTF-8");

  // The unchanged leading and trailing bytes, cut back to whole characters: the bytes are
  // the same in both texts, so a character boundary of one is a boundary of the other.
  const std::size_t limit = std::min(before.size(), after.size());
  std::size_t prefix = static_cast<std::size_t>(
      std::mismatch(before.begin(), before.begin() + limit, after.begin()).first - before.begin());
  prefix = text::floor_char_boundary(before, prefix);
  std::size_t suffix = 0;
  while (suffix < limit - prefix &&
         before[before.size() - 1 - suffix] == after[after.size() - 1 - suffix])
    ++suffix;
  std::size_t suffix_start = before.size() - suffix;
  if (std::size_t floor = text::floor_char_boundary(before, suffix_start); floor != suffix_start)
    suffix_start = floor + *text::byte_offset(before.substr(floor), 1);
  suffix = before.size() - suffix_start;

  auto a = text::decode_utf8(before.substr(prefix, before.size() - suffix - prefix));
  auto b = text::decode_utf8(after.substr(prefix, after.size() - suffix - prefix));
  if (!a || !b) return fail("the text is not valid UTF-8");  // unreachable: cut at boundaries
  const std::size_t prefix_chars = text::char_count(before.substr(0, prefix));

  std::vector<Hunk> hunks = Differ(*a, *b, budget).run();
  if (fold) fold_short_stretches(hunks);
  std::vector<Splice> splices;
  splices.reserve(hunks.size());
  std::size_t shift = 0;  // characters inserted minus deleted by the splices so far, mod 2^64
  for (const Hunk& h : hunks) {
    splices.push_back({prefix_chars + h.a_pos + shift, h.a_len,
                       text::encode_utf8(std::u32string_view(*b).substr(h.b_pos, h.b_len))});
    shift += h.b_len - h.a_len;
  }
  return splices;
}

}  // namespace

Result<std::vector<Splice>> shortest_diff(std::string_view before, std::string_view after,
                                          std::size_t budget) {
  return splices_between(before, after, budget, /*fold=*/false);
}

Result<std::vector<Splice>> diff(std::string_view before, std::string_view after,
                                 std::size_t budget) {
  return splices_between(before, after, budget, /*fold=*/true);
}

Result<std::vector<Splice>> splice_text_diffed(crdt::Document& doc, const crdt::ObjId& text,
                                               std::string_view new_text) {
  if (doc.object_type(text) != crdt::ObjType::Text)
    return fail("the object " + text.to_string() + " is not a text");
  PELM_ASSIGN(std::string current, doc.text(text));
  PELM_ASSIGN(std::vector<Splice> splices, diff(current, new_text));
  for (const Splice& s : splices) PELM_TRY(doc.splice_text(text, s.at, s.deleted, s.inserted));
  return splices;
}

}  // namespace pelm::textdiff
