/*
 * Builds the list of operations the agent may plan with and renders it as text for the model.
 * Entries come from broker-published actions, converted from the collab wire types, and from
 * resources surveyed in held apps, plus a synthetic open entry for each known app that is not
 * open. planning_catalogue puts permitted broker entries first and drops local entries whose
 * resource and action they already cover. operation_id and find_entry give each entry a textual
 * id, which list_applications and list_operations print and record in listed.
 */
#include "pelm/agent/catalogue.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "pelm/agent/lowered_text.hpp"
#include "pelm/base/text.hpp"

namespace pelm::agent {

using actions::ActionDescriptor;

// A linear search of kAppNames; returns nullopt for names it does not know.
std::optional<std::string_view> app_noun(std::string_view short_name) {
  for (const auto& app : kAppNames) {
    if (app.short_name == short_name) return app.noun;
  }
  return std::nullopt;
}

// For example, broker number 3 with resource "doc.main" and action "save" gives
// "broker:3:doc.main#save". Without a broker number the same entry gives "doc.main#save".
std::string operation_id(const CatalogueEntry& entry) {
  const auto& d = entry.descriptor;
  if (entry.broker_number) {
    return fmt::format("broker:{}:{}#{}", *entry.broker_number, d.resource_id, d.action_id);
  }
  return fmt::format("{}#{}", d.resource_id, d.action_id);
}

namespace {

// Whether `id` is the operation id of `entry`, without building the id.
bool has_operation_id(const CatalogueEntry& entry, std::string_view id) {
  const auto& d = entry.descriptor;
  // A brokered entry's id must carry its own broker prefix. A bare "res#act" therefore never
  // matches a brokered entry.
  if (entry.broker_number) {
    const std::string prefix = fmt::format("broker:{}:", *entry.broker_number);
    if (!id.starts_with(prefix)) return false;
    id.remove_prefix(prefix.size());
  }
  // The length check pins the '#' position, so the prefix and suffix tests cannot overlap or leave
  // a gap. For "doc.main#save" the length is 8 + 1 + 4 = 13.
  return id.size() == d.resource_id.size() + 1 + d.action_id.size() &&
         id.starts_with(d.resource_id) && id[d.resource_id.size()] == '#' &&
         id.ends_with(d.action_id);
}

}  // namespace

const CatalogueEntry* find_entry(std::span<const CatalogueEntry> catalogue,
                                 std::string_view operation_id) {
  // Catalogue order decides, and the first match wins.
  for (const auto& entry : catalogue) {
    if (has_operation_id(entry, operation_id)) return &entry;
  }
  return nullptr;
}

// Recognises "open" actions on an app resource written either as "app.<name>" or as "<name>.app".
// Both "app." alone and "a.b.app" give nullopt.
std::optional<std::string> opened_application(const ActionDescriptor& descriptor) {
  if (descriptor.action_id != "open") return std::nullopt;
  std::string_view id = descriptor.resource_id;
  if (id.starts_with("app.") && id.size() > 4) return std::string(id.substr(4));
  if (id.ends_with(".app")) {
    const std::string_view name = id.substr(0, id.size() - 4);
    if (name.find('.') == std::string_view::npos) return std::string(name);
  }
  return std::nullopt;
}

// The entry has no broker_number, so its id is "<short>.app#open". opened_application maps it back
// to the short name when that name holds no dot.
CatalogueEntry open_entry(const AppName& app, bool onto_content) {
  CatalogueEntry entry;
  entry.app = std::string(app.short_name);
  auto& d = entry.descriptor;
  d.resource_id = fmt::format("{}.app", app.short_name);
  d.resource_kind = std::string(kApplicationKind);
  d.resource_label = std::string(app.noun);
  d.action_id = "open";
  d.action_label = fmt::format("open {}", app.noun);
  d.contract = actions::ActionContract::for_presentation();
  d.description = fmt::format(
      "{} is not open in this room, so none of what it can do is here to be named yet. Opening "
      "it is what puts its own operations on this list.",
      app.noun);
  // With content denoted, the opener takes one required text argument that is marked as filled
  // from content.
  if (onto_content) {
    d.params.push_back(actions::ActionParam(std::string(actions::kTextInputParam),
                                            "The content to open it onto", actions::ValueKind::Text,
                                            true));
    d.input_kind = "text";
    d.input_from_content = true;
  }
  return entry;
}

bool permitted(const permissions::PermissionContext& permissions,
               const ActionDescriptor& descriptor) {
  using permissions::Level;
  // The contract's permission becomes a numeric level, which is cast to permissions::Level.
  const auto level = static_cast<Level>(actions::permission_level(descriptor.contract.permission));
  permissions::PermissionRequest request;
  request.level = level;
  // Opening an app is requested as a Launch of that app. Anything else invokes the action on the
  // part of the resource id before its first '.', so "doc.main" gives "doc" and an id with no dot
  // is used whole.
  if (auto app = opened_application(descriptor)) {
    request.what = permissions::Launch{std::move(*app)};
  } else {
    const std::string_view id = descriptor.resource_id;
    request.what =
        permissions::Invoke{std::string(id.substr(0, id.find('.'))), descriptor.action_id};
  }
  return permissions.check(request);
}

// ---------------------------------------------------------------------------------------
// Local entries

namespace {

// The facts of the first resource with this id, in pre-order (the survey's order).
const std::vector<std::string>* facts_of(std::span<const actions::Resource> resources,
                                         std::string_view id) {
  // Searches depth-first, each parent before its children, and stops at the first hit.
  for (const auto& r : resources) {
    if (r.id() == id) return &r.facts();
    if (const auto* f = facts_of(r.children(), id)) return f;
  }
  return nullptr;
}

}  // namespace

std::vector<CatalogueEntry> local_entries(std::span<const HeldResources> held,
                                          const permissions::PermissionContext& permissions) {
  std::vector<CatalogueEntry> out;
  // The flag accumulates across held sets: any one that denotes content makes every opener
  // appended below open onto content.
  bool denoted = false;
  for (const auto& h : held) {
    denoted = denoted || h.denotes_content;
    for (auto& d : actions::door::survey(h.resources)) {
      if (!permitted(permissions, d)) continue;
      CatalogueEntry entry;
      entry.app = std::string(h.app.short_name);
      // Facts come only from this held set's resources, taking the first resource with the
      // descriptor's id.
      if (const auto* facts = facts_of(h.resources, d.resource_id)) entry.facts = *facts;
      entry.descriptor = std::move(d);
      out.push_back(std::move(entry));
    }
  }
  // Adds openers for known apps that hold no resources. These are appended without a permitted
  // check.
  const auto open = open_applications(held);
  for (const auto& app : kAppNames) {
    if (std::ranges::find(open, app.short_name) == open.end()) {
      out.push_back(open_entry(app, denoted));
    }
  }
  return out;
}

std::vector<std::string> open_applications(std::span<const HeldResources> held) {
  std::vector<std::string> out;
  for (const auto& h : held) {
    // A held set with no resources does not count its app as open; duplicates keep the first
    // position.
    if (h.resources.empty()) continue;
    if (std::ranges::find(out, h.app.short_name) == out.end()) out.emplace_back(h.app.short_name);
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Broker-published entries

namespace {

// A schema that travelled as text: its JSON value, or the text itself as a JSON string when
// it does not parse.
Json schema_value(const std::string& text) {
  auto parsed = json::parse(text);
  if (parsed) return std::move(*parsed);
  // Schema text that does not parse is kept as a JSON string rather than dropped.
  return Json(text);
}

actions::ActionContract contract_from(const collab::Contract& c) {
  using actions::ActionContract;
  ActionContract out;
  out.tags = c.tags;
  // Enum values are cast across directly, so the collab and actions enums must share their
  // numbering.
  out.permission = static_cast<actions::Permission>(c.permission);
  out.risk = static_cast<actions::Risk>(c.risk);
  out.retry = static_cast<actions::Retry>(c.retry);
  out.reversible = c.reversible;
  // Any alternative other than Confirm or Phrase becomes no confirmation. The visits below
  // likewise default to immediate execution and no result.
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, collab::Contract::Confirm>) {
          out.confirmation = actions::Confirmation::confirm();
        } else if constexpr (std::is_same_v<T, collab::Contract::Phrase>) {
          out.confirmation = actions::Confirmation::with_phrase(v.phrase);
        } else {
          out.confirmation = actions::Confirmation::none();
        }
      },
      c.confirmation);
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, collab::Contract::Background>) {
          out.execution = actions::Execution::background(v.cancellable);
        } else if constexpr (std::is_same_v<T, collab::Contract::Streaming>) {
          out.execution =
              actions::Execution::streaming(schema_value(v.item_schema_json), v.cancellable);
        } else {
          out.execution = actions::Execution::immediate();
        }
      },
      c.execution);
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, collab::Contract::ResourceResult>) {
          out.result = actions::ContractResult::resource(v.kind);
        } else if constexpr (std::is_same_v<T, collab::Contract::JobResult>) {
          out.result = actions::ContractResult::job();
        } else if constexpr (std::is_same_v<T, collab::Contract::JsonResult>) {
          out.result = actions::ContractResult::json(schema_value(v.schema_json));
        } else {
          out.result = actions::ContractResult::none();
        }
      },
      c.result);
  return out;
}

std::optional<actions::ActionParam> param_from(const collab::Param& p) {
  auto kind = actions::value_kind_from_code(p.type_code);
  // A type code that value_kind_from_code does not recognise yields nullopt.
  if (!kind) return std::nullopt;
  actions::ActionParam param(p.name, p.description, *kind, p.required);
  if (!p.choices.empty()) param = param.with_choices(p.choices);
  if (p.schema_json) param = param.with_schema(schema_value(*p.schema_json));
  return param;
}

}  // namespace

std::optional<CatalogueEntry> broker_entry(const collab::CatalogueItem& item,
                                           const collab::PublishedAction& a) {
  CatalogueEntry entry;
  entry.broker_number = item.number;
  entry.app = item.application;
  auto& d = entry.descriptor;
  d.resource_id = a.resource_id;
  d.action_id = a.action_id;
  d.resource_kind = a.resource_kind;
  d.resource_label = a.resource_label;
  d.action_label = a.action_label;
  if (a.unavailable)
    d.unavailable = actions::Unavailability{a.unavailable->code, a.unavailable->message};
  d.contract = contract_from(a.contract);
  for (const auto& p : a.params) {
    auto param = param_from(p);
    // One unrecognised parameter drops the whole action from the catalogue.
    if (!param) return std::nullopt;
    d.params.push_back(std::move(*param));
  }
  d.description = a.description;
  // Only text input is recorded, and its kind defaults to "text" when absent.
  if (a.input && a.input->type == "text") {
    d.input_kind = a.input->kind.value_or("text");
    d.input_from_content = a.input->from_content;
  }
  return entry;
}

std::vector<CatalogueEntry> broker_entries(std::span<const collab::CatalogueItem> items) {
  std::vector<CatalogueEntry> out;
  for (const auto& item : items) {
    // Items that are not admitted contribute no entries.
    if (!item.admitted) continue;
    for (const auto& action : item.actions) {
      if (auto entry = broker_entry(item, action)) out.push_back(std::move(*entry));
    }
  }
  return out;
}

std::vector<CatalogueEntry> planning_catalogue(std::span<const collab::CatalogueItem> broker,
                                               std::span<const HeldResources> held,
                                               const permissions::PermissionContext& permissions) {
  std::vector<CatalogueEntry> out;
  for (auto& e : broker_entries(broker)) {
    if (permitted(permissions, e.descriptor)) out.push_back(std::move(e));
  }
  // Keyed on resource and action ids, ignoring broker numbers, so a local entry for an action a
  // broker already publishes is left out.
  std::set<std::pair<std::string, std::string>, std::less<>> stands_for;
  for (const auto& e : out) stands_for.emplace(e.descriptor.resource_id, e.descriptor.action_id);
  for (auto& e : local_entries(held, permissions)) {
    if (!stands_for.contains(std::pair(e.descriptor.resource_id, e.descriptor.action_id))) {
      out.push_back(std::move(e));
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// list_applications

namespace {

bool is_application_kind(const CatalogueEntry& e) {
  return e.descriptor.resource_kind == kApplicationKind;
}

}  // namespace

std::string list_applications(std::span<const CatalogueEntry> catalogue,
                              std::span<const std::string> open_apps, ListedIds& listed) {
  // A sorted, deduplicated union of catalogue apps, held-open apps and every known app, so the
  // listing is alphabetical by short name.
  std::set<std::string, std::less<>> names;
  for (const auto& e : catalogue) names.insert(e.app);
  for (const auto& name : open_apps) names.insert(name);
  for (const auto& app : kAppNames) names.emplace(app.short_name);

  std::string out;
  for (const auto& name : names) {
    std::size_t exported = 0;
    const CatalogueEntry* opener = nullptr;
    std::optional<std::string> opened_name;
    for (const auto& e : catalogue) {
      // Application-kind entries, such as openers, are not counted as exported operations.
      if (e.app == name && !is_application_kind(e)) ++exported;
      // Takes the first entry in catalogue order that opens this name. It matches on the resource
      // id, not on e.app.
      if (opener == nullptr) {
        auto opened = opened_application(e.descriptor);
        if (opened && *opened == name) opener = &e;
      }
    }
    const bool held_open = std::ranges::find(open_apps, name) != open_apps.end();
    // An app counts as open if it is held with resources or exports any operation.
    const bool open = held_open || exported > 0;

    const auto noun = app_noun(name);
    // An app without a known noun shows its short name twice, so "foo" appears as "foo (foo)".
    out += fmt::format("{} ({})", noun ? *noun : std::string_view(name), name);
    out += open ? " — open" : " — not open";
    out += fmt::format(", exporting {} operation{}", exported, exported == 1 ? "" : "s");
    if (exported > 0) {
      out += fmt::format("; ask `list_operations` with application=\"{}\" for them", name);
    }
    if (opener != nullptr) {
      const std::string id = operation_id(*opener);
      out += open ? ". Nothing is open in it, so none of what it can do is here to be named yet"
                  : ". None of what it can do is here to be named yet";
      out += fmt::format(" — opening it is what puts its operations on the list: `{}`", id);
      if (opener->consumes_content()) {
        out +=
            ", which opens onto the content this room already denotes. Leave its argument null: "
            "that content is filled in from what is here";
      }
      // Only the opener's id enters listed here; exported operations are recorded when
      // list_operations prints them.
      listed.insert(id);
    } else if (!open) {
      // An app that is open but has no opener gets nothing more.
      out += ", and there is no opening it from here";
    }
    out += ".\n";
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// list_operations

OperationFilters OperationFilters::from_input(const Json& input) {
  OperationFilters f;
  // Input that is not an object yields no filters, and members that are not strings are ignored.
  if (!input.is_object()) return f;
  auto take = [&](const char* name, std::optional<std::string>& into) {
    auto it = input.find(name);
    if (it != input.end() && it->is_string()) into = it->get<std::string>();
  };
  take("application", f.application);
  take("resource", f.resource);
  take("kind", f.kind);
  take("search", f.search);
  return f;
}

namespace {

std::string filters_text(const OperationFilters& f) {
  std::vector<std::string> parts;
  if (f.application) parts.push_back("application=" + *f.application);
  if (f.resource) parts.push_back("resource=" + *f.resource);
  if (f.kind) parts.push_back("kind=" + *f.kind);
  if (f.search) parts.push_back("search=" + *f.search);
  // With no filters every entry passes, so this text appears only when the catalogue is empty.
  if (parts.empty()) return "anything — this room exports nothing the agent may perform";
  return fmt::format("{}", fmt::join(parts, ", "));
}

// Every word occurs in the lower-cased "<operation id> <action label> <resource label>
// <resource kind> <description>". A word holds no white space, so it never spans two of
// these texts, and each text lowers alone as it would inside the whole.
bool matches_search(const CatalogueEntry& e, std::span<const std::string> words) {
  // An empty search matches every entry.
  if (words.empty()) return true;
  const auto& d = e.descriptor;
  const std::string id = operation_id(e);
  const std::array<LoweredText, 5> texts = {
      LoweredText(id), LoweredText(d.action_label), LoweredText(d.resource_label),
      LoweredText(d.resource_kind),
      LoweredText(d.description ? std::string_view(*d.description) : std::string_view())};
  // Each word needs to occur in only one of the texts, and different words may match different
  // texts.
  return std::ranges::all_of(words, [&](const std::string& w) {
    return std::ranges::any_of(texts, [&](const LoweredText& t) { return t.contains(w); });
  });
}

}  // namespace

std::string list_operations(std::span<const CatalogueEntry> catalogue,
                            const OperationFilters& filters, ListedIds& listed) {
  std::vector<std::string> words;
  if (filters.search) {
    // The search is lowered once and split on white space. The other filters compare exactly and
    // case-sensitively.
    const std::string lowered = text::to_lower(*filters.search);
    for (auto w : text::split_whitespace(lowered)) words.emplace_back(w);
  }
  std::string out;
  std::size_t matched = 0;
  const std::string* previous_resource = nullptr;
  for (const auto& e : catalogue) {
    const auto& d = e.descriptor;
    if (filters.application && e.app != *filters.application) continue;
    if (filters.resource && d.resource_id != *filters.resource) continue;
    if (filters.kind && d.resource_kind != *filters.kind) continue;
    if (!matches_search(e, words)) continue;
    // Counting continues past the limit so the overflow can be reported. Entries beyond the limit
    // are neither printed nor added to listed.
    if (++matched > kListOperationsLimit) continue;

    // A header is printed whenever the resource id differs from the previous printed entry's. A
    // resource whose entries are not adjacent in the catalogue gets a header for each run.
    if (previous_resource == nullptr || *previous_resource != d.resource_id) {
      out += fmt::format("\n{} — {} ({})\n", d.resource_id, d.resource_label, d.resource_kind);
      // Points into the catalogue, which outlives the loop.
      previous_resource = &d.resource_id;
    }
    std::string id = operation_id(e);
    out += fmt::format("  {} — {}", id, d.action_label);
    listed.insert(std::move(id));
    if (d.unavailable) out += fmt::format("; currently unavailable: {}", d.unavailable->message);
    // Content-consuming entries describe their input as an earlier result instead of counting
    // parameters.
    if (e.consumes_content()) {
      out += "; takes what an earlier step produced, not words";
    } else if (!d.params.empty()) {
      out +=
          fmt::format("; takes {} structured argument{} (ask `describe_operation` for the schema)",
                      d.params.size(), d.params.size() == 1 ? "" : "s");
    }
    out += "\n";
  }
  if (matched == 0) return fmt::format("Nothing matches {}.", filters_text(filters));
  // If the limit were 10, then 12 matches would print ten entries followed by "… and 2 more not
  // listed".
  if (matched > kListOperationsLimit) {
    out += fmt::format(
        "\n… and {} more not listed. Ask again with a narrower application=, kind=, resource= or "
        "search= to reach them — they are not out of reach, only out of this reply.\n",
        matched - kListOperationsLimit);
  }
  return out;
}

}  // namespace pelm::agent
