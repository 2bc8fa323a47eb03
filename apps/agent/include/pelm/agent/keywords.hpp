// The keyword vocabulary: deciding what an instruction asks for without a model, so that the
// decision is reproducible and needs no network. The instruction is cut into sequential parts
// ("do this, and then that"); each part is matched against the words the catalogue publishes
// (action labels, resource labels, resource kinds) and resolves to exactly one operation,
// with its argument taken from the one quoted passage of the part, or to a refusal that says
// why not. Chosen operations are bound like a model's plan (binding.hpp).
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pelm/agent/binding.hpp"
#include "pelm/agent/catalogue.hpp"
#include "pelm/base/json.hpp"

namespace pelm::agent {

// Words too common to choose an operation by.
inline constexpr std::array<std::string_view, 38> kStopWords = {
    "the", "this", "that", "a",      "an",   "and",  "or",    "to",    "of", "in",
    "on",  "for",  "with", "please", "can",  "you",  "could", "would", "it", "its",
    "my",  "our",  "me",   "us",     "into", "from", "at",    "by",    "as", "is",
    "are", "be",   "do",   "does",   "make", "made", "up",    "out"};

// Separators between sequential parts, tried in this order at each position.
inline constexpr std::array<std::string_view, 6> kSequenceSeparators = {
    ", and then ", " and then ", ", then ", " then ", ", and ", " and "};

// The outcome of matching one part.
struct KeywordChoice {
  struct Chosen {
    CatalogueEntry entry;
    Json arguments;  // an object: empty, or the one text parameter bound from the quote
  };
  // No entry shares a keyword with the part.
  struct Nothing {};
  // The action labels (as published) of the first at most 4 tied entries.
  struct Ambiguous {
    std::vector<std::string> labels;
  };
  // The one chosen entry needs words that the part does not quote.
  struct NeedsText {
    std::string label;
  };
  std::variant<Chosen, Nothing, Ambiguous, NeedsText> choice;

  const Chosen* chosen() const { return std::get_if<Chosen>(&choice); }
};

// The fixed text form of a choice, where task runs report why keyword planning chose
// nothing: `Nothing`, `Ambiguous(["a", "b"])`, `NeedsText("a")` (labels escaped as by
// `actions::escape_quoted`); `Chosen` for a choice.
std::string display_text(const KeywordChoice& choice);

// The parts of a request, trimmed, empty ones dropped. A separator inside straight double
// quotes or between curly quotes does not split.
std::vector<std::string> split_sequence(std::string_view text);

// The keywords of a text: the lower-cased text cut at every character that is not a letter or
// a digit; pieces of at least 3 characters that are not stop words, repeats kept.
std::vector<std::string> keywords(std::string_view text);

// The single quoted passage of the text (balanced straight double quotes, or curly quotes),
// trimmed; none when there is no passage or more than one.
std::optional<std::string> quoted_text(std::string_view text);

// The entry with the most keywords of the part in its lower-cased action label, resource
// label or resource kind; ties are broken by whether a passage is quoted.
KeywordChoice match_part(std::string_view part, std::span<const CatalogueEntry> catalogue);

// The message shown for a refusal (any choice but Chosen).
std::string refusal_text(std::string_view part, const KeywordChoice& choice);

// One step per part, in order: the chosen operation bound (a binding error becomes a refusal
// with the error's text form) or a refusal carrying `refusal_text`; consumption marked. A chosen
// operation that asks for confirmation is bound with its own policy: the words are the
// person's, and document mode checks them for the confirmation before it performs anything.
std::vector<PlannedStep> plan_by_keywords(std::string_view instruction,
                                          std::span<const CatalogueEntry> catalogue);
// The same for an instruction read lower-cased: `instruction` is what is matched and what
// refusals and steps quote, `as_written` the same words in the case they were written in, from
// which each part's quoted passage is taken, so a quoted "Hello Team" keeps its capitals. Its
// separators count in either case, as they do once lower-cased.
std::vector<PlannedStep> plan_by_keywords(std::string_view instruction,
                                          std::string_view as_written,
                                          std::span<const CatalogueEntry> catalogue);

}  // namespace pelm::agent
