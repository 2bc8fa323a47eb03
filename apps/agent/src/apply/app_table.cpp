/*
 * Builds the table of applications the agent can work in, one row per application with its package
 * id, noun, short name and the callbacks that claim a document, list its resources, register its
 * actions and read its denoted content. Lookups scan the rows in table order and return the first
 * match. `claiming` checks the non-fallback rows before the fallback ones, so the word processor
 * is picked only when no other row claims the document. `registry` registers every row's actions
 * into one registry and stops at the first failure.
 */
#include "pelm/agent/apply/app_table.hpp"

#include "pelm/chat/catalogue.hpp"
#include "pelm/folio/model.hpp"
#include "pelm/photos/actions.hpp"
#include "pelm/photos/catalogue.hpp"
#include "pelm/photos/doc.hpp"
#include "pelm/word_processor/catalogue.hpp"

namespace pelm::agent {

// Returns the first row in table order with this short name, or nullptr when none has it.
const AppEntry* AppTable::find(std::string_view short_name) const {
  for (const auto& row : rows_)
    if (row.short_name == short_name) return &row;
  return nullptr;
}

const AppEntry* AppTable::find_package(std::string_view package_id) const {
  for (const auto& row : rows_)
    if (row.package_id == package_id) return &row;
  return nullptr;
}

// Two passes, non-fallback rows first. A document that both chat and the word processor would
// claim goes to chat, because the word processor row is only tried in the second pass.
const AppEntry* AppTable::claiming(const crdt::Document& doc) const {
  for (bool fallback : {false, true})
    for (const auto& row : rows_)
      if (row.fallback == fallback && row.claims(doc)) return &row;
  return nullptr;
}

// PELM_TRY_CTX returns the first failing registration, e.g. with the context "register the actions
// of the photo editor". Rows after it are not registered.
Result<actions::ActionRegistry> AppTable::registry() const {
  actions::ActionRegistry registry;
  for (const auto& row : rows_)
    PELM_TRY_CTX(row.register_actions(registry), "register the actions of " + row.noun);
  return registry;
}

// The store pointer is captured by value in the resource and action callbacks, so the store must
// outlive the row. Null is passed through unchanged to the word processor functions.
AppEntry word_processor_entry(const folio::blobstore::Store* store) {
  AppEntry row;
  row.package_id = std::string(word_processor::kPackageId);
  row.noun = "the word processor";
  row.short_name = "word-processor";
  row.fallback = true;
  // Claims any document that folio::model::open accepts. Because the row is the fallback, this
  // wide test only decides documents no other row claimed.
  row.claims = [](const crdt::Document& doc) { return folio::model::open(doc).has_value(); };
  row.resources = [store](const actions::CatalogueContext& context, const crdt::Document& doc) {
    return word_processor::resources(context, doc, store);
  };
  row.register_actions = [store](actions::ActionRegistry& registry) {
    return word_processor::register_actions(registry, store);
  };
  row.denoted_content = [](const actions::CatalogueContext& context, const crdt::Document& doc) {
    return word_processor::denoted_content(context, doc);
  };
  row.has_denoted_content = [](const actions::CatalogueContext& context,
                               const crdt::Document& doc) {
    return word_processor::has_denoted_content(context, doc);
  };
  return row;
}

AppEntry chat_entry() {
  AppEntry row;
  row.package_id = std::string(chat::kPackageId);
  row.noun = "the conversation";
  row.short_name = "chat";
  row.fallback = false;
  row.claims = [](const crdt::Document& doc) { return chat::claims(doc); };
  row.resources = [](const actions::CatalogueContext& context, const crdt::Document& doc) {
    return chat::resources(context, doc);
  };
  row.register_actions = [](actions::ActionRegistry& registry) {
    return chat::register_actions(registry);
  };
  // The conversation has no denoted content, so both content callbacks answer "none" for every
  // document.
  row.denoted_content = [](const actions::CatalogueContext&,
                           const crdt::Document&) -> std::optional<std::string> {
    return std::nullopt;
  };
  row.has_denoted_content = [](const actions::CatalogueContext&, const crdt::Document&) {
    return false;
  };
  return row;
}

AppEntry photos_entry() {
  AppEntry row;
  row.package_id = std::string(photos::kPackageId);
  row.noun = "the photo editor";
  row.short_name = "photos";
  row.fallback = false;
  row.claims = [](const crdt::Document& doc) { return photos::claims(doc); };
  row.resources = [](const actions::CatalogueContext& context, const crdt::Document& doc) {
    return photos::resources(context, doc);
  };
  row.register_actions = [](actions::ActionRegistry& registry) {
    return photos::register_actions(registry);
  };
  row.denoted_content = [](const actions::CatalogueContext& context, const crdt::Document& doc) {
    return photos::denoted_content(context, doc);
  };
  row.has_denoted_content = [](const actions::CatalogueContext& context,
                               const crdt::Document& doc) {
    // Answers by computing the whole denoted content and checking that there is one.
    return photos::denoted_content(context, doc).has_value();
  };
  return row;
}

// Row order matters: `find`, `find_package` and each pass of `claiming` return the earliest
// matching row.
AppTable standard_app_table(const folio::blobstore::Store* store) {
  std::vector<AppEntry> rows;
  rows.push_back(word_processor_entry(store));
  rows.push_back(chat_entry());
  rows.push_back(photos_entry());
  return AppTable(std::move(rows));
}

}  // namespace pelm::agent
