// The discovery tools as a model calls them: list_applications, list_operations and
// describe_operation, with whatever arguments it sends, over the catalogue of a room that holds
// a word-processor document, a chat (with non-ASCII names) and a photo library, plus
// broker-published entries with and without descriptions. An input that parses as JSON is one
// tool input, given to all three tools (and, when it names one in "name", to that tool with its
// "input"); any other valid UTF-8 input is a search of list_operations.
//
// Nothing may crash or throw, and every answer must be right, not only survive:
// - every answer is valid UTF-8;
// - every id a listing adds is the operation id of a catalogue entry;
// - list_operations lists exactly the first 60 entries that a plain reading of its filters
//   matches: the application, resource and kind equal, and every white-space separated word of
//   the lower-cased search inside the lower-cased "<id> <action label> <resource label>
//   <resource kind> <description>".
//
//   build-fuzz/fuzz/listing_tools_fuzz -max_total_time=600 /tmp/listing-corpus \
//     fuzz/corpus/listing_tools
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pelm/actions/door.hpp"
#include "pelm/agent/catalogue.hpp"
#include "pelm/agent/tools.hpp"
#include "pelm/base/json.hpp"
#include "pelm/base/text.hpp"
#include "pelm/chat/actions.hpp"
#include "pelm/chat/catalogue.hpp"
#include "pelm/crdt/document.hpp"
#include "pelm/folio/markdown.hpp"
#include "pelm/folio/model.hpp"
#include "pelm/permissions/permissions.hpp"
#include "pelm/photos/catalogue.hpp"
#include "pelm/photos/doc.hpp"
#include "pelm/word_processor/catalogue.hpp"

namespace {

using pelm::Json;
using pelm::agent::CatalogueEntry;
using pelm::agent::ListedIds;

void require(bool holds) {
  if (!holds) std::abort();
}

pelm::crdt::Document word_processor_document() {
  auto doc = pelm::folio::markdown::document_from(
      "# Quarterly Report\n\nFirst paragraph.\n\n- one\n- two\n\n| a | b |\n|---|---|\n| 1 | 2 |\n",
      "fuzz");
  require(doc.has_value());
  return std::move(*doc);
}

// Users alice and claude (the agent); in workspace "Studio", channels "general" and
// "Ärger-Büro" (voice) and a category "ΟΔΟΣ", so labels that lower-case outside ASCII are
// listed too.
pelm::crdt::Document chat_document() {
  using namespace pelm::chat;
  pelm::crdt::Document d("fuzz");
  require(d.put(pelm::crdt::kRoot, "seeded", true).has_value());
  auto users = d.put_object(pelm::crdt::kRoot, "users", pelm::crdt::ObjType::Map);
  require(users.has_value());
  for (const auto& [id, agent] : {std::pair{"alice", false}, std::pair{"claude", true}}) {
    auto u = d.put_object(*users, id, pelm::crdt::ObjType::Map);
    require(u && d.put(*u, "name", std::string(id)) && d.put(*u, "agent", agent));
  }
  auto workspaces = d.put_object(pelm::crdt::kRoot, "workspaces", pelm::crdt::ObjType::Map);
  require(workspaces.has_value());
  auto studio = d.put_object(*workspaces, "w1", pelm::crdt::ObjType::Map);
  require(studio && d.put(*studio, "name", std::string("Studio")));
  for (const ChatAction& a :
       std::vector<ChatAction>{action::CreateCategory{"w1", "c1", "ΟΔΟΣ"},
                               action::CreateChannel{"w1", "", "general", "general",
                                                     ChannelKind::Text},
                               action::CreateChannel{"w1", "c1", "aerger", "Ärger-Büro",
                                                     ChannelKind::Voice}}) {
    require(pelm::chat::apply(d, a).has_value());
  }
  d.commit();
  return d;
}

// Two photographs, one at a labelled place, in one album.
pelm::crdt::Document photo_library() {
  using namespace pelm::photos;
  pelm::crdt::Document d("fuzz");
  PhotoLibrary library;
  for (const char* hash : {"0000000000000000000000000000000000000000000000000000000000000001",
                           "0000000000000000000000000000000000000000000000000000000000000002"}) {
    LibraryPhoto p = new_photo(OpenImage{"/p.jpg", "p.jpg", 10, 10, std::string(hash)});
    p.tags = {"Meer"};
    p.people = {"Ånn"};
    library.photos.push_back(std::move(p));
  }
  library.photos[0].location = PhotoLocation{47.378, 8.540, "Zürich HB", {}};
  library.albums.push_back(Album{"photos.album:ferien", "Ferien 2024", {library.photos[0].id}});
  require(save(d, PhotoLibrary{}, library).has_value());
  require(open_in_editor(d, library.photos[0].image).has_value());
  d.commit();
  return d;
}

CatalogueEntry published(std::uint64_t number, std::string resource, std::string action,
                         std::string label, std::optional<std::string> description) {
  CatalogueEntry e;
  e.app = "photos";
  e.broker_number = number;
  e.descriptor.resource_id = std::move(resource);
  e.descriptor.resource_kind = "photos.album";
  e.descriptor.resource_label = "Album «Été»";
  e.descriptor.action_id = std::move(action);
  e.descriptor.action_label = std::move(label);
  e.descriptor.description = std::move(description);
  return e;
}

struct Room {
  std::vector<CatalogueEntry> catalogue;
  std::vector<std::string> open_apps;
};

const Room& room() {
  static const Room r = [] {
    static const pelm::crdt::Document wp = word_processor_document();
    static const pelm::crdt::Document chat = chat_document();
    static const pelm::crdt::Document photos = photo_library();
    auto h = pelm::folio::model::open(wp);
    require(h.has_value());
    auto ids = pelm::folio::model::blocks_in_order(wp, *h);
    require(ids && ids->size() > 1);
    pelm::actions::CatalogueContext context;
    context.target_blocks = {ids->at(1)};
    context.caret_block = ids->at(1);
    std::vector<pelm::agent::HeldResources> held = {
        {pelm::agent::kAppNames[0], pelm::word_processor::resources(context, wp), true},
        {pelm::agent::kAppNames[1], pelm::chat::resources(context, chat), false},
        {pelm::agent::kAppNames[2], pelm::photos::resources(context, photos, {}), false},
    };
    const pelm::permissions::Principal agent{pelm::permissions::PrincipalKind::Agent, "claude"};
    std::vector<pelm::permissions::Grant> grants;
    for (const char* app : {"so.pelm.word-processor", "so.pelm.chat", "so.pelm.photos"}) {
      grants.push_back({agent, "accepted", app, pelm::permissions::Scope::Application,
                        pelm::permissions::Level::Admin, {}, {}});
    }
    const auto permissions =
        pelm::permissions::PermissionContext::from_capabilities({agent}, std::move(grants));
    Room out;
    out.catalogue = {
        published(3, "photos.album:été", "export", "Export album",
                  "Writes every photograph of the album into a ZIP archive"),
        published(3, "photos.album:été", "share", "Share album", std::nullopt),
    };
    for (auto& e : pelm::agent::local_entries(held, permissions)) {
      out.catalogue.push_back(std::move(e));
    }
    out.open_apps = pelm::agent::open_applications(held);
    require(out.catalogue.size() > 60);  // so the more-not-listed line is reachable
    return out;
  }();
  return r;
}

bool is_operation_id(std::string_view id) {
  return id == pelm::agent::kNoneOperation ||
         pelm::agent::find_entry(room().catalogue, id) != nullptr;
}

// The ids `list_operations` must list for `filters`, read plainly from the catalogue.
std::set<std::string, std::less<>> expected_listing(const pelm::agent::OperationFilters& f) {
  std::vector<std::string> words;
  if (f.search) {
    const std::string lowered = pelm::text::to_lower(*f.search);
    for (auto w : pelm::text::split_whitespace(lowered)) words.emplace_back(w);
  }
  std::set<std::string, std::less<>> out;
  std::size_t written = 0;
  for (const auto& e : room().catalogue) {
    const auto& d = e.descriptor;
    if (f.application && e.app != *f.application) continue;
    if (f.resource && d.resource_id != *f.resource) continue;
    if (f.kind && d.resource_kind != *f.kind) continue;
    const std::string id = pelm::agent::operation_id(e);
    const std::string whole = pelm::text::to_lower(id + " " + d.action_label + " " +
                                                   d.resource_label + " " + d.resource_kind + " " +
                                                   d.description.value_or(""));
    const bool all = std::ranges::all_of(
        words, [&](const std::string& w) { return whole.find(w) != std::string::npos; });
    if (!all || ++written > pelm::agent::kListOperationsLimit) continue;
    out.insert(id);
  }
  return out;
}

void check_listing(const Json& input) {
  const auto filters = pelm::agent::OperationFilters::from_input(input);
  ListedIds listed;
  const std::string answer = pelm::agent::list_operations(room().catalogue, filters, listed);
  require(pelm::text::is_valid_utf8(answer));
  require(listed == expected_listing(filters));
  for (const auto& id : listed) require(answer.find(id) != std::string::npos);
}

void run_tool(std::string_view name, const Json& input, ListedIds& listed) {
  const std::string answer =
      pelm::agent::run_tool(name, input, room().catalogue, room().open_apps, listed);
  require(pelm::text::is_valid_utf8(answer));
  for (const auto& id : listed) require(is_operation_id(id));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto parsed = pelm::json::parse(bytes);
  if (!parsed) {
    if (pelm::text::is_valid_utf8(bytes)) check_listing(Json{{"search", std::string(bytes)}});
    return 0;
  }
  const Json& input = *parsed;
  check_listing(input);
  ListedIds listed = pelm::agent::fresh_listed_ids();
  for (const char* tool : {"list_applications", "list_operations", "describe_operation"}) {
    run_tool(tool, input, listed);
  }
  if (input.is_object()) {
    const auto name = input.find("name");
    const auto call_input = input.find("input");
    if (name != input.end() && name->is_string()) {
      run_tool(name->get<std::string>(),
               call_input != input.end() ? *call_input : Json::object(), listed);
    }
  }
  return 0;
}
