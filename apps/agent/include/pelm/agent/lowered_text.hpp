// Case-insensitive word search over catalogue texts, as planners match them: whether a
// lower-cased word occurs in the full Unicode lower-casing of a text. ASCII texts (nearly all
// labels, kinds and ids) are compared in place, without building their lower-cased copy;
// other texts are lower-cased once, when the LoweredText is made. And the lower-cased words of
// a text, which keywords and a person's confirmation are read from.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pelm/base/text.hpp"

namespace pelm::agent {

class LoweredText {
 public:
  // Borrows `text` when it is ASCII: it must outlive this object. A temporary std::string
  // (such as `description.value_or("")`) dies before the first `contains`, so it is refused.
  explicit LoweredText(std::string_view text);
  template <text::TemporaryString S>
  explicit LoweredText(S&&) = delete;

  // REQUIRES: `lowered_word` is already lower-cased (text::to_lower).
  bool contains(std::string_view lowered_word) const;

 private:
  std::string_view ascii_;  // the original text, when it is ASCII
  std::string lowered_;     // the lower-cased text otherwise
  bool is_ascii_;
};

// The words of a text, lower-cased (full Unicode case mapping): its runs of letters and digits,
// in order, repeats kept. Text that is not UTF-8 has none.
std::vector<std::string> lowered_words(std::string_view text);

}  // namespace pelm::agent
