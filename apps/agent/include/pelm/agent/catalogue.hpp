// The catalogue of operations as planners see it: one flat, ordered list of entries, each an
// action descriptor with the application that publishes it and where it comes from (surveyed
// from a replica the agent holds, or published by the broker). An operation id is the only
// name planners, the model and plans use:
//   local entry            "<resource id>#<action id>"
//   broker-published entry "broker:<number>:<resource id>#<action id>"
// Lookups by operation id take the first entry with that id.
//
// The two listing tools' texts (`list_applications`, `list_operations`) are built here too;
// both add every operation id they write to the conversation's listed ids, which is the only
// set of ids a submitted plan may name.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pelm/actions/door.hpp"
#include "pelm/base/json.hpp"
#include "pelm/collab/messages.hpp"
#include "pelm/permissions/permissions.hpp"

namespace pelm::agent {

// The short name and noun of each application the agent speaks to, in the order of the
// application table.
struct AppName {
  std::string_view short_name;
  std::string_view noun;
};
inline constexpr std::array<AppName, 3> kAppNames = {{
    {"word-processor", "the word processor"},
    {"chat", "the conversation"},
    {"photos", "the photo editor"},
}};
// The table row's noun for a short name; none for a name the table does not hold.
std::optional<std::string_view> app_noun(std::string_view short_name);

// The resource kind of every application's open operation.
inline constexpr std::string_view kApplicationKind = "applications.app";
// The operation id a plan step names when its operation cannot be named yet.
inline constexpr std::string_view kNoneOperation = "none";

struct CatalogueEntry {
  // Set for a broker-published entry: the number the broker attached. None for a local one.
  std::optional<std::uint64_t> broker_number;
  std::string app;  // the publishing application's short name
  actions::ActionDescriptor descriptor;
  // What the publishing resource states about itself (local entries only).
  std::vector<std::string> facts;

  bool brokered() const { return broker_number.has_value(); }
  bool consumes_content() const { return descriptor.consumes_content(); }
};

std::string operation_id(const CatalogueEntry& entry);
// The first entry with that operation id; nullptr when none has it.
const CatalogueEntry* find_entry(std::span<const CatalogueEntry> catalogue,
                                 std::string_view operation_id);

// The application an open operation opens: its action id is "open" and its resource id is
// "app.<name>" (name non-empty) or "<name>.app" (name without "."). None for any other
// operation.
std::optional<std::string> opened_application(const actions::ActionDescriptor& descriptor);

// The open entry of an application that has nothing open. With `onto_content` the entry
// takes one parameter bound from produced content ("The content to open it onto").
CatalogueEntry open_entry(const AppName& app, bool onto_content);

// Whether the permission context allows the operation: an open operation is a launch of the
// application it opens; any other is an invocation of (the resource id up to its first ".",
// the action id) at the level of the contract's permission.
bool permitted(const permissions::PermissionContext& permissions,
               const actions::ActionDescriptor& descriptor);

// What the local catalogue needs of one held replica: its application, the resources its
// application publishes for the document (under the catalogue context), and whether the
// document denotes content for the room.
struct HeldResources {
  AppName app;
  std::vector<actions::Resource> resources;
  bool denotes_content = false;
};

// The local entries: each held replica's surveyed actions that are `permitted`, with the
// facts of their resources; then, in table order, the open entry of each application that is
// not open (no held replica of it with resources), taking produced content when some held
// replica denotes content.
std::vector<CatalogueEntry> local_entries(std::span<const HeldResources> held,
                                          const permissions::PermissionContext& permissions);
// The applications held with a non-empty resource list, in held order, without repeats.
std::vector<std::string> open_applications(std::span<const HeldResources> held);

// The broker-published entries: the actions of each admitted item, in order, with the item's
// number and application. A published input counts only when its type is "text" (its
// content kind is the published kind, "text" when it names none). An action whose parameter
// has an unknown type code cannot be described or bound, and is left out; schemas that do
// not parse are kept as text, so binding against them fails instead of accepting anything.
std::vector<CatalogueEntry> broker_entries(std::span<const collab::CatalogueItem> items);
// One published action of an item as an entry, whether or not the item is admitted; none
// when a parameter has an unknown type code.
std::optional<CatalogueEntry> broker_entry(const collab::CatalogueItem& item,
                                           const collab::PublishedAction& action);

// The catalogue document mode plans against: the broker-published entries that are
// `permitted`, then the local entries (`local_entries`), except a local entry whose resource
// id and action id both equal those of such a broker-published entry (which stands for it).
std::vector<CatalogueEntry> planning_catalogue(std::span<const collab::CatalogueItem> broker,
                                               std::span<const HeldResources> held,
                                               const permissions::PermissionContext& permissions);

// Operation ids in byte order; a conversation's starts as {"none"}.
using ListedIds = std::set<std::string, std::less<>>;
inline ListedIds fresh_listed_ids() { return ListedIds{std::string(kNoneOperation)}; }

// One line per application (entries' applications, `open_apps` and the table's, in byte
// order): its noun and name, whether it is open, how many operations it exports and, when it
// has an open operation, that operation's id (added to `listed`).
std::string list_applications(std::span<const CatalogueEntry> catalogue,
                              std::span<const std::string> open_apps, ListedIds& listed);

// The filters of `list_operations`; each absent one matches everything.
struct OperationFilters {
  std::optional<std::string> application = {};  // equals the entry's app
  std::optional<std::string> resource = {};     // equals the resource id
  std::optional<std::string> kind = {};         // equals the resource kind
  // Every white-space separated word, lower-cased, occurs in the lower-cased
  // "<operation id> <action label> <resource label> <resource kind> <description>".
  std::optional<std::string> search = {};

  // The string members of a tool input of those names; other members and types are ignored.
  static OperationFilters from_input(const Json& input);
};

// At most this many operations are written by one `list_operations` answer.
inline constexpr std::size_t kListOperationsLimit = 60;

// The matching entries in catalogue order, at most 60, grouped under a header line whenever
// the resource changes; ids written are added to `listed`.
std::string list_operations(std::span<const CatalogueEntry> catalogue,
                            const OperationFilters& filters, ListedIds& listed);

}  // namespace pelm::agent
