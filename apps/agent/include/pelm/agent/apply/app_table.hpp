// The application table: the applications whose documents the agent can hold, one row each,
// in a fixed order. `main` builds the table once and hands it down; replicas point at their
// row, so the table outlives every replica (rows never move once the table is built).
//
// Claiming: a document is offered to the rows that are not fallbacks first, in table order,
// then to the fallback rows; the first row that claims it wins.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pelm/actions/catalogue_context.hpp"
#include "pelm/actions/door.hpp"
#include "pelm/actions/resource.hpp"
#include "pelm/base/error.hpp"
#include "pelm/crdt/document.hpp"
#include "pelm/folio/blobstore.hpp"

namespace pelm::agent {

// One application the agent speaks to.
struct AppEntry {
  std::string package_id;  // "so.pelm.word-processor"
  std::string noun;        // "the word processor"
  std::string short_name;  // "word-processor": peer replica actors, log fields
  bool fallback = false;   // asked only when no other row claims a document

  // Whether the document is this application's.
  std::function<bool(const crdt::Document&)> claims;
  // The application's resource tree for the document (its catalogue).
  std::function<std::vector<actions::Resource>(const actions::CatalogueContext&,
                                               const crdt::Document&)>
      resources;
  // Adds the application's appliers to a registry under its operation kind.
  std::function<Result<void>(actions::ActionRegistry&)> register_actions;
  // The content the document stands for in the room, if any.
  std::function<std::optional<std::string>(const actions::CatalogueContext&, const crdt::Document&)>
      denoted_content;
  // Whether `denoted_content` gives any, answered without producing the content.
  std::function<bool(const actions::CatalogueContext&, const crdt::Document&)> has_denoted_content;
};

class AppTable {
 public:
  // REQUIRES: every row has all its operations.
  explicit AppTable(std::vector<AppEntry> rows) : rows_(std::move(rows)) {}
  AppTable(AppTable&&) noexcept = default;
  AppTable& operator=(AppTable&&) noexcept = default;
  AppTable(const AppTable&) = delete;  // replicas point into the rows
  AppTable& operator=(const AppTable&) = delete;

  std::span<const AppEntry> rows() const { return rows_; }
  // The row with this short name or package id; null when there is none.
  const AppEntry* find(std::string_view short_name) const;
  const AppEntry* find_package(std::string_view package_id) const;
  // The row that claims the document (non-fallback rows first); null when none does.
  const AppEntry* claiming(const crdt::Document& doc) const;
  // A new registry holding every row's appliers, registered in table order.
  [[nodiscard]] Result<actions::ActionRegistry> registry() const;

 private:
  std::vector<AppEntry> rows_;
};

// The word processor's row: claims a document that opens as a folio document; a fallback.
// `store`: the blob store its catalogue and applier use (the user's default when null);
// borrowed for the row's life.
AppEntry word_processor_entry(const folio::blobstore::Store* store = nullptr);

// The chat row: claims a chat document (root "seeded" true); its catalogue is the chat
// catalogue, its applier that of "chat.action"; a chat document denotes no content.
AppEntry chat_entry();

// The photos row: claims a document whose root holds the photo editor's edits (a map under
// "photos_edits", or an older single "edits" value); asked before the fallback rows. Its
// catalogue reads the user's provider configuration for local image analysis; it denotes no
// content.
AppEntry photos_entry();

// The table the program runs with, rows in their fixed order: word processor, chat, photos.
AppTable standard_app_table(const folio::blobstore::Store* store = nullptr);

}  // namespace pelm::agent
