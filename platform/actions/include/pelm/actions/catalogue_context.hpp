// Where the user's attention is when an application's catalogue is built: the record every
// application's `resources` receives. One definition for every application model and for the
// agent that hands it to them; each catalogue reads the members that mean something to it and
// ignores the rest.
//
// Document mode names the instruction paragraph as caret block and only target block, at
// offset 0, in the body, with no selection, no selection spans and no search matches, and
// leaves the acting user empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelm::actions {

// Which of a rich-text document's regions a block id refers to.
enum class Region : std::uint8_t { Body, Header, Footer };
// "Body", "Header", "Footer".
std::string_view name(Region region);

// Characters [start, end) of one block's text.
struct Span {
  std::string block;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("block", s.block), v("start", s.start), v("end", s.end);
  }
  friend bool operator==(const Span&, const Span&) = default;
};

// A selection from (start block, start offset) to (end block, end offset), in characters.
struct Selection {
  Region region = Region::Body;
  std::string start_block;
  std::uint64_t start = 0;
  std::string end_block;
  std::uint64_t end = 0;
  friend bool operator==(const Selection&, const Selection&) = default;
};

struct SearchMatch {
  std::string block;
  std::uint64_t start = 0, end = 0;
  friend bool operator==(const SearchMatch&, const SearchMatch&) = default;
};

struct CatalogueContext {
  std::vector<std::string> target_blocks;
  std::optional<std::string> caret_block;
  std::uint64_t caret_offset = 0;
  Region region = Region::Body;  // of the caret and the selection
  std::optional<Selection> selection;
  std::vector<Span> selection_spans;
  std::vector<SearchMatch> search_matches;
  // The user id of the person on whose behalf the catalogue's actions act, in documents
  // that name their users (chat: the author of a posted message, the reader who marks a
  // channel read, the participant of a call). Empty: the catalogue picks one from the
  // document itself (see that application's `resources`).
  std::optional<std::string> acting_user;
};

}  // namespace pelm::actions
