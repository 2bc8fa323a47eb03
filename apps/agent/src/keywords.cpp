#include "pelm/agent/keywords.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "pelm/agent/lowered_text.hpp"
#include "pelm/actions/contract.hpp"
#include "pelm/actions/params.hpp"
#include "pelm/base/text.hpp"

namespace pelm::agent {

namespace {

constexpr std::size_t kMinKeywordChars = 3;
constexpr std::size_t kAmbiguousLabels = 4;
constexpr std::string_view kLeftCurly = "\u201C";
constexpr std::string_view kRightCurly = "\u201D";

bool is_stop_word(std::string_view word) {
  return std::ranges::find(kStopWords, word) != kStopWords.end();
}

// An entry takes words when it has parameters and its input is not produced content.
bool takes_words(const CatalogueEntry& entry) {
  return !entry.descriptor.params.empty() && !entry.consumes_content();
}

// The action label, resource label and resource kind of each entry, ready for lower-cased
// matching; made once for all the parts of a request. Borrows the catalogue's texts.
using LoweredEntry = std::array<LoweredText, 3>;
std::vector<LoweredEntry> lowered(std::span<const CatalogueEntry> catalogue) {
  std::vector<LoweredEntry> out;
  out.reserve(catalogue.size());
  for (const auto& e : catalogue) {
    const auto& d = e.descriptor;
    out.push_back(
        {LoweredText(d.action_label), LoweredText(d.resource_label), LoweredText(d.resource_kind)});
  }
  return out;
}

// The arguments bound from the quote: only for an entry with exactly one text or secret
// parameter, and only when the part quotes one passage.
std::optional<Json> bind_quote(const CatalogueEntry& entry,
                               const std::optional<std::string>& quote) {
  const auto& params = entry.descriptor.params;
  if (!quote || params.size() != 1) return std::nullopt;
  const auto kind = params.front().kind();
  if (kind != actions::ValueKind::Text && kind != actions::ValueKind::Secret) return std::nullopt;
  return Json{{params.front().name(), *quote}};
}

// `quote_source` is the part as written, where its quoted passage is taken from.
KeywordChoice match(std::string_view part, std::string_view quote_source,
                    std::span<const CatalogueEntry> catalogue,
                    std::span<const LoweredEntry> lowered_entries) {
  const auto words = keywords(part);
  if (catalogue.empty() || words.empty()) return {KeywordChoice::Nothing{}};

  std::size_t best = 0;
  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < catalogue.size(); ++i) {
    const auto& texts = lowered_entries[i];
    std::size_t score = 0;
    for (const auto& w : words) {
      if (std::ranges::any_of(texts, [&](const LoweredText& t) { return t.contains(w); })) {
        ++score;
      }
    }
    if (score == 0 || score < best) continue;
    if (score > best) {
      best = score;
      candidates.clear();
    }
    candidates.push_back(i);
  }
  if (candidates.empty()) return {KeywordChoice::Nothing{}};

  const auto quote = quoted_text(quote_source);
  if (candidates.size() > 1) {
    std::vector<std::size_t> kept;
    for (auto i : candidates) {
      if (takes_words(catalogue[i]) == quote.has_value()) kept.push_back(i);
    }
    if (!kept.empty()) candidates = std::move(kept);
    if (candidates.size() > 1) {
      KeywordChoice::Ambiguous ambiguous;
      for (std::size_t k = 0; k < candidates.size() && k < kAmbiguousLabels; ++k) {
        ambiguous.labels.push_back(catalogue[candidates[k]].descriptor.action_label);
      }
      return {std::move(ambiguous)};
    }
  }
  const CatalogueEntry& entry = catalogue[candidates.front()];
  if (!takes_words(entry)) return {KeywordChoice::Chosen{entry, Json::object()}};
  auto arguments = bind_quote(entry, quote);
  if (!arguments) return {KeywordChoice::NeedsText{entry.descriptor.action_label}};
  return {KeywordChoice::Chosen{entry, std::move(*arguments)}};
}

}  // namespace

std::string display_text(const KeywordChoice& choice) {
  return std::visit(
      [](const auto& c) -> std::string {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, KeywordChoice::Chosen>) {
          return "Chosen";
        } else if constexpr (std::is_same_v<T, KeywordChoice::Nothing>) {
          return "Nothing";
        } else if constexpr (std::is_same_v<T, KeywordChoice::Ambiguous>) {
          std::vector<std::string> quoted;
          for (const auto& l : c.labels) quoted.push_back(actions::escape_quoted(l));
          return fmt::format("Ambiguous([{}])", fmt::join(quoted, ", "));
        } else {
          return fmt::format("NeedsText({})", actions::escape_quoted(c.label));
        }
      },
      choice.choice);
}

namespace {

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view lowered_prefix) {
  return text.size() >= lowered_prefix.size() &&
         std::ranges::equal(text.substr(0, lowered_prefix.size()), lowered_prefix,
                            [](char a, char b) { return lower_ascii(a) == b; });
}

// The separators are lower-case ASCII; `ascii_case` also takes their upper-case letters.
std::vector<std::string> split_parts(std::string_view text, bool ascii_case) {
  std::vector<std::string> parts;
  auto store = [&](std::string_view part) {
    part = text::trim(part);
    if (!part.empty()) parts.emplace_back(part);
  };
  bool straight = false;
  bool curly = false;
  std::size_t start = 0;
  std::size_t i = 0;
  // Separators and quote marks begin with ASCII bytes or are whole UTF-8 sequences, so a
  // byte walk finds them only at character boundaries.
  while (i < text.size()) {
    const std::string_view rest = text.substr(i);
    if (rest.front() == '"') {
      straight = !straight;
    } else if (rest.starts_with(kLeftCurly)) {
      curly = true;
    } else if (rest.starts_with(kRightCurly)) {
      curly = false;
    } else if (!straight && !curly) {
      auto sep = std::ranges::find_if(kSequenceSeparators, [&](std::string_view s) {
        return ascii_case ? starts_with_ignoring_ascii_case(rest, s) : rest.starts_with(s);
      });
      if (sep != kSequenceSeparators.end()) {
        store(text.substr(start, i - start));
        i += sep->size();
        start = i;
        continue;
      }
    }
    ++i;
  }
  store(text.substr(start));
  return parts;
}

}  // namespace

std::vector<std::string> split_sequence(std::string_view text) { return split_parts(text, false); }

std::vector<std::string> keywords(std::string_view text) {
  std::vector<std::string> out;
  for (auto& word : lowered_words(text)) {
    if (text::char_count(word) >= kMinKeywordChars && !is_stop_word(word)) {
      out.push_back(std::move(word));
    }
  }
  return out;
}

std::optional<std::string> quoted_text(std::string_view text) {
  std::vector<std::string_view> passages;
  std::vector<std::string_view> pieces;
  std::size_t from = 0;
  while (true) {
    const auto quote = text.find('"', from);
    pieces.push_back(text.substr(from, quote == std::string_view::npos ? quote : quote - from));
    if (quote == std::string_view::npos) break;
    from = quote + 1;
  }
  if (pieces.size() % 2 == 1) {
    for (std::size_t k = 1; k < pieces.size(); k += 2) {
      const auto p = text::trim(pieces[k]);
      if (!p.empty()) passages.push_back(p);
    }
  }
  std::size_t at = 0;
  while (true) {
    const auto left = text.find(kLeftCurly, at);
    if (left == std::string_view::npos) break;
    const auto inner = left + kLeftCurly.size();
    const auto right = text.find(kRightCurly, inner);
    if (right == std::string_view::npos) break;
    const auto p = text::trim(text.substr(inner, right - inner));
    if (!p.empty()) passages.push_back(p);
    at = right + kRightCurly.size();
  }
  if (passages.size() != 1) return std::nullopt;
  return std::string(passages.front());
}

KeywordChoice match_part(std::string_view part, std::span<const CatalogueEntry> catalogue) {
  const auto lowered_entries = lowered(catalogue);
  return match(part, part, catalogue, lowered_entries);
}

std::string refusal_text(std::string_view part, const KeywordChoice& choice) {
  if (const auto* a = std::get_if<KeywordChoice::Ambiguous>(&choice.choice)) {
    std::vector<std::string> labels;
    for (const auto& l : a->labels) labels.push_back(text::to_lower(l));
    return fmt::format("{} — that could mean {}. Which one?", part, fmt::join(labels, " or "));
  }
  if (const auto* n = std::get_if<KeywordChoice::NeedsText>(&choice.choice)) {
    return fmt::format("{} — {} needs the words to use, in quotes", part, text::to_lower(n->label));
  }
  return std::string(part);
}

std::vector<PlannedStep> plan_by_keywords(std::string_view instruction,
                                          std::span<const CatalogueEntry> catalogue) {
  return plan_by_keywords(instruction, instruction, catalogue);
}

std::vector<PlannedStep> plan_by_keywords(std::string_view instruction,
                                          std::string_view as_written,
                                          std::span<const CatalogueEntry> catalogue) {
  std::vector<PlannedStep> steps;
  const auto parts = split_sequence(instruction);
  if (parts.empty()) return steps;
  // Lower-casing moves no quote mark and makes or unmakes no separator (no other character
  // lowers to one of their ASCII letters), so both texts split into the same parts. Should
  // they ever not, the quotes come from the parts that are matched.
  auto written_parts = split_parts(as_written, true);
  if (written_parts.size() != parts.size()) written_parts = parts;
  const auto lowered_entries = lowered(catalogue);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    auto choice = match(part, written_parts[i], catalogue, lowered_entries);
    auto* chosen = std::get_if<KeywordChoice::Chosen>(&choice.choice);
    if (chosen == nullptr) {
      steps.push_back(PlannedStep::refusal(refusal_text(part, choice)));
      continue;
    }
    // The words are the person's own; whether they confirm an operation that asks for it is
    // checked against the instruction paragraph before anything runs, so the step carries the
    // operation's policy as it stands.
    const auto& policy = chosen->entry.descriptor.contract.confirmation;
    if (policy.kind == actions::Confirmation::Kind::Confirm) chosen->arguments["confirm"] = true;
    if (policy.kind == actions::Confirmation::Kind::Phrase) {
      chosen->arguments["confirmation_phrase"] = policy.phrase;
    }
    auto bound =
        bind_step(operation_id(chosen->entry), part, std::move(chosen->arguments), catalogue);
    steps.push_back(bound ? mark_consumption(std::move(*bound), catalogue)
                          : PlannedStep::refusal(bound.error().display_text()));
  }
  return steps;
}

}  // namespace pelm::agent
