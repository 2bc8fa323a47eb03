// The Markdown codec's document side: import into a body, export of a body.
#include <map>

#include "pelm/folio/markdown.hpp"
#include "pelm/folio/model.hpp"

namespace pelm::folio::markdown {

// Parses the text, then inserts each parsed block in parse order after the body's current last
// block, and returns the new ids in that order. An empty body puts the first block at the front. A
// failure partway leaves the earlier blocks inserted; document_from rolls all of them back.
Result<std::vector<std::string>> import(std::string_view text, DocMut& mut) {
  PELM_ASSIGN(std::vector<BlockContent> parsed, parse(text));
  PELM_ASSIGN(std::vector<std::string> existing, model::blocks_in_order(mut.doc(), mut.handle()));
  std::optional<std::string> after;
  if (!existing.empty()) after = existing.back();
  std::map<std::string, std::string> table_ids;  // parse ordinal -> minted id
  std::vector<std::string> ids;
  ids.reserve(parsed.size());
  for (auto& block : parsed) {
    // A cell names its table by parse ordinal; the document by an id minted right after the
    // id of the table's first cell.
    std::string* unminted = nullptr;
    if (auto it = block.attrs.find("table"); block.kind == "cell" && it != block.attrs.end()) {
      const auto* ordinal = std::get_if<std::string>(&it->second);
      // All cells with the same parse ordinal share one table_ids entry. A new entry is an empty
      // string, so only the first cell of each table finds it unminted.
      std::string& table = table_ids[ordinal ? *ordinal : ""];
      if (table.empty()) {
        unminted = &table;
        block.attrs.erase(it);
      } else {
        it->second = table;
      }
    }
    PELM_ASSIGN(std::string id, mut.insert_block_with(after, block));
    if (unminted) {
      *unminted = mut.ids().mint();
      PELM_TRY(mut.set_attr(id, "table", *unminted));
    }
    after = id;
    ids.push_back(std::move(id));
  }
  return ids;
}

// Reads the body with marks, slices each Block down to its BlockContent part (dropping the id) and
// renders that list.
Result<std::string> export_body(const crdt::Document& doc, const Handle& h) {
  PELM_ASSIGN(std::vector<Block> blocks, model::materialize_region(doc, h, h.body));
  std::vector<BlockContent> content;
  content.reserve(blocks.size());
  for (auto& b : blocks) content.push_back(std::move(static_cast<BlockContent&>(b)));
  return render(content);
}

// Builds a fresh schema document and seeds an id generator from it. It imports the text and
// commits everything as one change named "import Markdown". Any import error rolls back the
// pending operations.
Result<crdt::Document> document_from(std::string_view text, std::string actor) {
  PELM_ASSIGN(crdt::Document doc, model::new_document(std::move(actor)));
  PELM_ASSIGN(Handle h, model::open(doc));
  PELM_ASSIGN(IdGen ids, model::seeded_id_gen(doc, h));
  DocMut mut(doc, h, ids);
  auto imported = import(text, mut);
  if (!imported) {
    doc.rollback();
    return std::unexpected(std::move(imported).error().context("import the Markdown text"));
  }
  history::commit_stamped_with_message(doc, "import Markdown");
  return doc;
}

}  // namespace pelm::folio::markdown
