// The Markdown codec of folio documents.
//
// Parsing (md4c, CommonMark with pipe tables and strikethrough) turns Markdown into a flat
// list of blocks:
//   "paragraph"; "heading" (attr "level" 1-6); "list_item" (attr "level", 0 for a top-level
//   item, and "ordered"); "quote" (attr "level", 0 for a single ">"); "code" (attr
//   "language" when the fence names one); "html" (a raw HTML block); "rule" (a thematic
//   break, no text); "cell" (attrs "table", "row", "col"; zero-based, header row 0).
// Every paragraph of a list item is its own "list_item" block; a list item that opens with
// something other than text (a nested list, a heading, code) first gets an empty
// "list_item". Soft line breaks become spaces, hard breaks "\n". Inline marks: "italic",
// "bold", "strike", "code" (true), "link" and "image" (the target as text; an image's text is
// its alternative text). Character references are decoded; raw inline HTML is kept as text.
//
// Rendering writes blocks back as Markdown that parses to the same kinds, attributes, text
// and marks (tables of consecutive "cell" blocks, one table per "table" value). Kinds that
// Markdown cannot express are shown as paragraphs ("image" blocks as an image of their
// "blob"); marks other than the ones above are left out; emphasis that starts or ends
// inside a word where it overlaps other emphasis may read back differently.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pelm/base/error.hpp"
#include "pelm/crdt/document.hpp"
#include "pelm/folio/model.hpp"
#include "pelm/folio/types.hpp"

namespace pelm::folio::markdown {

// In a parsed "cell", attr "table" is a per-parse ordinal ("1", "2", ...) that the document
// import replaces with a minted table id.
Result<std::vector<BlockContent>> parse(std::string_view markdown);

// The largest table written: rows × columns.
inline constexpr std::int64_t kMaxTableCells = std::int64_t{1} << 22;

// Errors: a table that cannot be written whole (a cell outside the grid or on another cell's
// place, or more than kMaxTableCells); nothing of a table is ever left out.
Result<std::string> render(std::span<const BlockContent> blocks);

// The document side: Markdown into a folio body and a body back out.

// Parses `text` and appends its blocks to the end of the body; returns their ids.
Result<std::vector<std::string>> import(std::string_view text, DocMut& mut);
// The body as Markdown.
Result<std::string> export_body(const crdt::Document& doc, const Handle& h);
// A new document: the genesis, then the imported Markdown (replacing the empty paragraph)
// as a second change.
Result<crdt::Document> document_from(std::string_view text, std::string actor);

}  // namespace pelm::folio::markdown
