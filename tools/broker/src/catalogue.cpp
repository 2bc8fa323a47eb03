/*
 * Converts a broker catalogue between JSON and the collab wire structs, in both directions.
 * Reading runs catalogue_from_json → read_item → read_action → read_param and read_contract. Each
 * level wraps its node in a JsonReader that carries a path such as items[0], so an error names the
 * node that failed. The first failure returns at once through PELM_TRY or PELM_ASSIGN and discards
 * everything read so far. Enum members are matched by their action-framework names and cast to the
 * wire enums. catalogue_to_json writes the same shape back, with labels, defaults and empty lists
 * written out explicitly.
 */
#include "pelm/broker/catalogue.hpp"

#include <fmt/format.h>

#include <array>
#include <fstream>
#include <sstream>

#include "json_read.hpp"
#include "pelm/actions/contract.hpp"
#include "pelm/actions/params.hpp"
#include "pelm/base/file.hpp"
#include "pelm/base/overloaded.hpp"

namespace pelm::broker {
namespace {

using collab::Contract;
using detail::JsonReader;

// The value of `values` whose action-framework name is the JSON string `value`.
template <typename Enum, std::size_t N>
Result<Enum> value_of(const std::array<Enum, N>& values, const Json& value,
                      const std::string& path) {
  // A non-string value skips the search and goes straight to the error, which lists every allowed
  // name.
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    for (Enum v : values)
      if (actions::name(v) == s) return v;
  }
  // Builds a quoted, comma-separated list such as "A", "B", "C". The separator is left off only
  // while the list is still empty, which is before the first name.
  std::string allowed;
  for (Enum v : values)
    allowed += fmt::format("{}\"{}\"", allowed.empty() ? "" : ", ", actions::name(v));
  return fail(fmt::format("{}: expected one of {}", path, allowed));
}

// The wire enums mirror the action framework's, value for value; the names are the action
// framework's.
template <typename WireEnum, typename Enum, std::size_t N>
Result<WireEnum> wire_enum_of(const std::array<Enum, N>& values, const Json& value,
                              const std::string& path) {
  // A lookup failure is returned unchanged. The cast depends on the numeric equality of the two
  // enums, checked by the static_assert below.
  PELM_ASSIGN(Enum v, value_of(values, value, path));
  return static_cast<WireEnum>(v);
}
// Compares one member of each wire/framework enum pair at compile time, so if either side is
// renumbered there the build breaks instead of the casts silently changing meaning.
static_assert(
    static_cast<int>(collab::Permission::Admin) == static_cast<int>(actions::Permission::Admin) &&
    static_cast<int>(collab::Risk::Sensitive) == static_cast<int>(actions::Risk::Sensitive) &&
    static_cast<int>(collab::Retry::AtMostOnce) == static_cast<int>(actions::Retry::AtMostOnce));

// Expects the caller to have checked that the node is an object. Members that are absent keep
// whatever Contract default-constructs to. Unknown members are rejected.
Result<Contract> read_contract(const JsonReader& r) {
  Contract c;
  // A misspelled member fails here rather than being ignored.
  PELM_TRY(r.only({"permission", "risk", "confirmation", "retry", "reversible", "execution",
                   "result", "tags"}));
  if (const Json* v = r.find("permission")) {
    PELM_ASSIGN(c.permission,
                wire_enum_of<collab::Permission>(actions::kPermissions, *v, r.path("permission")));
  }
  if (const Json* v = r.find("risk")) {
    PELM_ASSIGN(c.risk, wire_enum_of<collab::Risk>(actions::kRisks, *v, r.path("risk")));
  }
  if (const Json* v = r.find("retry")) {
    PELM_ASSIGN(c.retry, wire_enum_of<collab::Retry>(actions::kRetries, *v, r.path("retry")));
  }
  // reversible reads as false when the member is absent.
  PELM_ASSIGN(c.reversible, r.boolean("reversible", false));
  if (const Json* v = r.find("confirmation")) {
    // Unit variants must come without fields and payload variants with them. A unit name given
    // with fields, or a payload name given without them, reaches the error branch.
    PELM_ASSIGN(auto t, r.tagged("confirmation"));
    if (t.name == "None" && !t.fields) {
      c.confirmation = Contract::NoConfirmation{};
    } else if (t.name == "Confirm" && !t.fields) {
      c.confirmation = Contract::Confirm{};
    } else if (t.name == "Phrase" && t.fields) {
      JsonReader f(*t.fields, r.path("confirmation.Phrase"));
      PELM_TRY(f.object());
      PELM_ASSIGN(auto phrase, f.string("phrase"));
      c.confirmation = Contract::Phrase{phrase};
    } else {
      return fail(r.path("confirmation") +
                  ": expected \"None\", \"Confirm\" or {\"Phrase\": {\"phrase\": ...}}");
    }
    (void)v;
  }
  if (r.find("execution")) {
    PELM_ASSIGN(auto t, r.tagged("execution"));
    if (t.name == "Immediate" && !t.fields) {
      c.execution = Contract::Immediate{};
    } else if (t.name == "Background" && t.fields) {
      JsonReader f(*t.fields, r.path("execution.Background"));
      PELM_TRY(f.object());
      PELM_ASSIGN(auto cancellable, f.boolean("cancellable", false));
      c.execution = Contract::Background{cancellable};
    } else if (t.name == "Streaming" && t.fields) {
      JsonReader f(*t.fields, r.path("execution.Streaming"));
      PELM_TRY(f.object());
      // An absent item_schema is stored as the text "{}". Present schemas are kept as JSON text
      // rather than as parsed values.
      PELM_ASSIGN(auto schema, f.json_text("item_schema"));
      PELM_ASSIGN(auto cancellable, f.boolean("cancellable", false));
      c.execution = Contract::Streaming{schema.value_or("{}"), cancellable};
    } else {
      return fail(r.path("execution") +
                  ": expected \"Immediate\", {\"Background\": {...}} or {\"Streaming\": {...}}");
    }
  }
  if (r.find("result")) {
    PELM_ASSIGN(auto t, r.tagged("result"));
    if (t.name == "None" && !t.fields) {
      c.result = Contract::NoResult{};
    } else if (t.name == "Job" && !t.fields) {
      c.result = Contract::JobResult{};
    } else if (t.name == "Resource" && t.fields) {
      JsonReader f(*t.fields, r.path("result.Resource"));
      PELM_TRY(f.object());
      PELM_ASSIGN(auto kind, f.string("kind"));
      c.result = Contract::ResourceResult{kind};
    } else if (t.name == "Json" && t.fields) {
      JsonReader f(*t.fields, r.path("result.Json"));
      PELM_TRY(f.object());
      PELM_ASSIGN(auto schema, f.json_text("schema"));
      // An absent schema becomes "{}", the same as item_schema for Streaming.
      c.result = Contract::JsonResult{schema.value_or("{}")};
    } else {
      return fail(r.path("result") +
                  ": expected \"None\", \"Job\", {\"Resource\": {...}} or {\"Json\": {...}}");
    }
  }
  // An absent tags member presumably leaves an empty list, the same as choices in read_param.
  PELM_ASSIGN(c.tags, r.strings("tags"));
  return c;
}

Result<collab::Param> read_param(const JsonReader& r) {
  // Checks for an object here because callers pass raw array elements.
  PELM_TRY(r.object());
  PELM_TRY(r.only({"name", "description", "type", "required", "choices", "schema"}));
  collab::Param p;
  PELM_ASSIGN(p.name, r.string("name"));
  PELM_ASSIGN(auto description, r.optional_string("description"));
  p.description = description.value_or("");
  if (const Json* t = r.find("type")) {
    // type accepts two spellings: a raw numeric code below the number of value kinds, stored as
    // is, or a kind name converted with type_code. For example, with five kinds, 3 is stored
    // directly. The number 7 falls to value_of, which fails because it is not a string.
    if (t->is_number_unsigned() && t->get<std::uint64_t>() < actions::kValueKinds.size()) {
      p.type_code = static_cast<std::uint8_t>(t->get<std::uint64_t>());
    } else {
      PELM_ASSIGN(auto kind, value_of(actions::kValueKinds, *t, r.path("type")));
      p.type_code = actions::type_code(kind);
    }
  }
  PELM_ASSIGN(p.required, r.boolean("required", false));
  PELM_ASSIGN(p.choices, r.strings("choices"));
  PELM_ASSIGN(p.schema_json, r.json_text("schema"));
  return p;
}

Result<collab::PublishedAction> read_action(const JsonReader& r) {
  PELM_TRY(r.object());
  PELM_TRY(r.only({"resource_id", "action_id", "resource_kind", "resource_label", "action_label",
                   "unavailable", "contract", "params", "description", "input"}));
  collab::PublishedAction a;
  PELM_ASSIGN(a.resource_id, r.string("resource_id"));
  PELM_ASSIGN(a.action_id, r.string("action_id"));
  PELM_ASSIGN(a.resource_kind, r.string("resource_kind"));
  PELM_ASSIGN(auto resource_label, r.optional_string("resource_label"));
  // A missing label falls back to the matching id, so the written JSON always carries both labels.
  a.resource_label = resource_label.value_or(a.resource_id);
  PELM_ASSIGN(auto action_label, r.optional_string("action_label"));
  a.action_label = action_label.value_or(a.action_id);
  // An explicit null is treated the same as an absent member.
  if (const Json* u = r.find("unavailable"); u && !u->is_null()) {
    JsonReader f(*u, r.path("unavailable"));
    PELM_TRY(f.object());
    PELM_TRY(f.only({"code", "message"}));
    collab::Unavailable un;
    PELM_ASSIGN(un.code, f.string("code"));
    PELM_ASSIGN(un.message, f.string("message"));
    a.unavailable = std::move(un);
  }
  if (const Json* c = r.find("contract")) {
    JsonReader f(*c, r.path("contract"));
    PELM_TRY(f.object());
    PELM_ASSIGN(a.contract, read_contract(f));
  }
  if (const Json* ps = r.find("params")) {
    // Element paths read params[i]. A single bad parameter fails the whole action, and through it
    // the whole catalogue.
    if (!ps->is_array()) return fail(r.path("params") + ": expected an array");
    for (std::size_t i = 0; i < ps->size(); ++i) {
      PELM_ASSIGN(auto p, read_param(JsonReader((*ps)[i], r.path(fmt::format("params[{}]", i)))));
      a.params.push_back(std::move(p));
    }
  }
  // A missing description stays empty (nullopt), and catalogue_to_json then omits it.
  PELM_ASSIGN(a.description, r.optional_string("description"));
  // A null input counts as absent, as unavailable does above. kind stays optional, while
  // from_content defaults to false.
  if (const Json* in = r.find("input"); in && !in->is_null()) {
    JsonReader f(*in, r.path("input"));
    PELM_TRY(f.object());
    PELM_TRY(f.only({"type", "kind", "from_content"}));
    collab::ActionInput input;
    PELM_ASSIGN(input.type, f.string("type"));
    PELM_ASSIGN(input.kind, f.optional_string("kind"));
    PELM_ASSIGN(input.from_content, f.boolean("from_content", false));
    a.input = std::move(input);
  }
  return a;
}

Result<collab::CatalogueItem> read_item(const JsonReader& r) {
  PELM_TRY(r.object());
  PELM_TRY(r.only({"application", "number", "admitted", "actions"}));
  collab::CatalogueItem item;
  PELM_ASSIGN(item.application, r.string("application"));
  PELM_ASSIGN(item.number, r.u64("number"));
  // admitted defaults to true, unlike every other boolean here, which defaults to false.
  PELM_ASSIGN(item.admitted, r.boolean("admitted", true));
  const Json* actions = r.find("actions");
  // A missing actions member is allowed and yields an item with no actions; a present non-array is
  // an error.
  if (actions && !actions->is_array()) return fail(r.path("actions") + ": expected an array");
  if (actions) {
    for (std::size_t i = 0; i < actions->size(); ++i) {
      PELM_ASSIGN(auto a,
                  read_action(JsonReader((*actions)[i], r.path(fmt::format("actions[{}]", i)))));
      item.actions.push_back(std::move(a));
    }
  }
  return item;
}

// Stored schema text that parses is written as a JSON value, and any other text is written as a
// JSON string. Either way it survives the trip back through json_text.
Json json_or_text(const std::string& text) {
  auto parsed = json::parse(text);
  return parsed ? std::move(*parsed) : Json(text);
}

Json contract_to_json(const Contract& c) {
  Json j = Json::object();
  // Casts back to the framework enums through the same numeric equality that the read side relies
  // on.
  j["permission"] = actions::name(static_cast<actions::Permission>(c.permission));
  j["risk"] = actions::name(static_cast<actions::Risk>(c.risk));
  // Each alternative is written in the same tag form that read_contract accepts, either a bare
  // unit name or a {name: fields} object.
  j["confirmation"] = std::visit(
      Overloaded{[](const Contract::NoConfirmation&) { return json::unit("None"); },
                 [](const Contract::Confirm&) { return json::unit("Confirm"); },
                 [](const Contract::Phrase& p) {
                   return json::tagged("Phrase", Json{{"phrase", p.phrase}});
                 }},
      c.confirmation);
  j["retry"] = actions::name(static_cast<actions::Retry>(c.retry));
  j["reversible"] = c.reversible;
  j["execution"] = std::visit(
      Overloaded{[](const Contract::Immediate&) { return json::unit("Immediate"); },
                 [](const Contract::Background& b) {
                   return json::tagged("Background", Json{{"cancellable", b.cancellable}});
                 },
                 [](const Contract::Streaming& s) {
                   return json::tagged("Streaming",
                                       Json{{"item_schema", json_or_text(s.item_schema_json)},
                                            {"cancellable", s.cancellable}});
                 }},
      c.execution);
  j["result"] = std::visit(
      Overloaded{[](const Contract::NoResult&) { return json::unit("None"); },
                 [](const Contract::JobResult&) { return json::unit("Job"); },
                 [](const Contract::ResourceResult& r) {
                   return json::tagged("Resource", Json{{"kind", r.kind}});
                 },
                 [](const Contract::JsonResult& r) {
                   return json::tagged("Json", Json{{"schema", json_or_text(r.schema_json)}});
                 }},
      c.result);
  j["tags"] = c.tags;
  return j;
}

}  // namespace

// Accepts a bare array of items, or an object whose only member is "items". base is "items" in
// both cases, so error paths read items[i] either way.
Result<Catalogue> catalogue_from_json(const Json& value) {
  const Json* items = &value;
  std::string base = "items";
  if (value.is_object()) {
    JsonReader r(value, "");
    PELM_TRY(r.only({"items"}));
    items = r.find("items");
    // An object without "items" is rejected rather than read as an empty catalogue.
    if (!items) return fail("the catalogue has no \"items\" member");
  }
  // This check applies in both forms: a top-level scalar, or a non-array "items" member.
  if (!items->is_array()) return fail("items: expected an array of catalogue items");
  Catalogue catalogue;
  for (std::size_t i = 0; i < items->size(); ++i) {
    PELM_ASSIGN(auto item, read_item(JsonReader((*items)[i], fmt::format("{}[{}]", base, i))));
    catalogue.push_back(std::move(item));
  }
  return catalogue;
}

Result<Catalogue> catalogue_from_text(std::string_view text) {
  PELM_ASSIGN(auto value, json::parse(text));
  return catalogue_from_json(value);
}

Result<Catalogue> load_catalogue_file(const std::string& path) {
  // The read is capped at kMaxCatalogueFileBytes. A read error gets generic context, while a parse
  // error also gets the file path.
  auto text = read_regular_file(path, {.max_bytes = kMaxCatalogueFileBytes});
  if (!text) return std::unexpected(std::move(text).error().context("read the catalogue file"));
  auto catalogue = catalogue_from_text(*text);
  if (!catalogue) return std::unexpected(std::move(catalogue).error().context(
                      fmt::format("read the catalogue file {}", path)));
  return catalogue;
}

Json catalogue_to_json(const Catalogue& catalogue) {
  Json items = Json::array();
  for (const auto& item : catalogue) {
    Json actions = Json::array();
    for (const auto& a : item.actions) {
      Json j = Json::object();
      j["resource_id"] = a.resource_id;
      j["action_id"] = a.action_id;
      j["resource_kind"] = a.resource_kind;
      j["resource_label"] = a.resource_label;
      j["action_label"] = a.action_label;
      if (a.unavailable)
        j["unavailable"] = Json{{"code", a.unavailable->code}, {"message", a.unavailable->message}};
      j["contract"] = contract_to_json(a.contract);
      Json params = Json::array();
      for (const auto& p : a.params) {
        Json pj = Json::object();
        pj["name"] = p.name;
        pj["description"] = p.description;
        // A code that matches no known kind is written back as a bare number instead of a name.
        if (auto kind = actions::value_kind_from_code(p.type_code)) {
          pj["type"] = actions::name(*kind);
        } else {
          pj["type"] = p.type_code;
        }
        pj["required"] = p.required;
        pj["choices"] = p.choices;
        // schema is written only when present; the other parameter members are always written.
        if (p.schema_json) pj["schema"] = json_or_text(*p.schema_json);
        params.push_back(std::move(pj));
      }
      j["params"] = std::move(params);
      // description and input appear only when set, mirroring read_action, which accepts them as
      // absent.
      if (a.description) j["description"] = *a.description;
      if (a.input) {
        Json in = Json::object();
        in["type"] = a.input->type;
        if (a.input->kind) in["kind"] = *a.input->kind;
        in["from_content"] = a.input->from_content;
        j["input"] = std::move(in);
      }
      actions.push_back(std::move(j));
    }
    items.push_back(Json{{"application", item.application},
                         {"number", item.number},
                         {"admitted", item.admitted},
                         {"actions", std::move(actions)}});
  }
  // Always produces the object form {"items": [...]}, which catalogue_from_json reads back.
  return Json{{"items", std::move(items)}};
}

}  // namespace pelm::broker
