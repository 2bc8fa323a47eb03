/*
 * Reads and writes an ActionContext as JSON, and derives a one-line change message from its label
 * and purpose. from_json type-checks each member and stops at the first problem. Errors inside
 * nested objects get context such as "in \"app\"" or "in facet 2". Absent optional members keep
 * their default-constructed values. to_json always writes action_label, app, resource and facets,
 * and writes purpose and group only when set. from_json_text parses the text and hands the result
 * to from_json, and with_facet returns a copy with one more facet appended.
 */
#include "pelm/actions/context.hpp"

#include <fmt/format.h>

#include <utility>

#include "pelm/base/text.hpp"

namespace pelm::actions {
namespace {

// Reads `member` of `object` as a string into `out`; absent leaves `out` as it is.
Result<void> read_string(const Json& object, const char* member, std::string& out, bool required) {
  auto it = object.find(member);
  if (it == object.end()) {
    if (required) return fail(fmt::format("\"{}\" is missing", member));
    return {};
  }
  // A present member of the wrong type fails whether or not it is required, so optional members
  // are still type-checked.
  if (!it->is_string()) {
    return fail(fmt::format("\"{}\" must be a string, not {}", member, json::type_name(*it)));
  }
  out = it->get<std::string>();
  return {};
}

Result<void> check_object(const Json& value, const char* member) {
  if (!value.is_object()) {
    return fail(fmt::format("\"{}\" must be an object, not {}", member, json::type_name(value)));
  }
  return {};
}

}  // namespace

Result<ActionContext> ActionContext::from_json(const Json& value) {
  if (!value.is_object()) {
    return fail(
        fmt::format("an action context must be a JSON object, not {}", json::type_name(value)));
  }
  ActionContext out;
  // action_label is optional; when absent it keeps its default-constructed value.
  PELM_TRY(read_string(value, "action_label", out.action_label, false));
  // app and resource may be absent, but once present every one of their fields is required, and
  // the context names which object held the bad field.
  if (auto it = value.find("app"); it != value.end()) {
    PELM_TRY(check_object(*it, "app"));
    PELM_TRY_CTX(read_string(*it, "id", out.app.id, true), "in \"app\"");
    PELM_TRY_CTX(read_string(*it, "label", out.app.label, true), "in \"app\"");
  }
  if (auto it = value.find("resource"); it != value.end()) {
    PELM_TRY(check_object(*it, "resource"));
    PELM_TRY_CTX(read_string(*it, "id", out.resource.id, true), "in \"resource\"");
    PELM_TRY_CTX(read_string(*it, "kind", out.resource.kind, true), "in \"resource\"");
    PELM_TRY_CTX(read_string(*it, "label", out.resource.label, true), "in \"resource\"");
  }
  // purpose and group treat an explicit null like absence, unlike app and resource, where a null
  // value fails check_object.
  if (auto it = value.find("purpose"); it != value.end() && !it->is_null()) {
    std::string purpose;
    // Reads again through read_string to reuse its type check and message; required is true
    // because presence was just established.
    PELM_TRY(read_string(value, "purpose", purpose, true));
    out.purpose = std::move(purpose);
  }
  if (auto it = value.find("group"); it != value.end() && !it->is_null()) {
    PELM_TRY(check_object(*it, "group"));
    ActionGroup group;
    PELM_TRY_CTX(read_string(*it, "id", group.id, true), "in \"group\"");
    PELM_TRY_CTX(read_string(*it, "label", group.label, true), "in \"group\"");
    PELM_TRY_CTX(read_string(*it, "kind", group.kind, true), "in \"group\"");
    out.group = std::move(group);
  }
  if (auto it = value.find("facets"); it != value.end()) {
    if (!it->is_array()) {
      return fail(fmt::format("\"facets\" must be an array, not {}", json::type_name(*it)));
    }
    // Facets are checked in array order and the first bad one stops parsing; its index goes into
    // the context, e.g. "in facet 2" for the third element.
    for (std::size_t i = 0; i < it->size(); ++i) {
      const Json& facet = (*it)[i];
      std::string where = fmt::format("in facet {}", i);
      if (!facet.is_object()) {
        // The non-object case is built directly so that it carries the same facet context as the
        // member errors below.
        return std::unexpected(
            Error(fmt::format("a facet must be an object, not {}", json::type_name(facet)))
                .context(where));
      }
      ActionFacet f;
      PELM_TRY_CTX(read_string(facet, "key", f.key, true), where);
      PELM_TRY_CTX(read_string(facet, "value", f.value, true), where);
      out.facets.push_back(std::move(f));
    }
  }
  return out;
}

Result<ActionContext> ActionContext::from_json_text(std::string_view text) {
  auto parsed = json::parse(text);
  // Parse failures are returned as the parser's error, with no added context.
  if (!parsed) return std::unexpected(std::move(parsed).error());
  return from_json(*parsed);
}

Json ActionContext::to_json() const {
  Json out = Json::object();
  // app and resource are written even when they were absent on input, and facets is always an
  // array, possibly empty, so a from_json then to_json round trip can add members.
  out["action_label"] = action_label;
  out["app"] = Json{{"id", app.id}, {"label", app.label}};
  out["resource"] = Json{{"id", resource.id}, {"kind", resource.kind}, {"label", resource.label}};
  if (purpose) out["purpose"] = *purpose;
  if (group) out["group"] = Json{{"id", group->id}, {"label", group->label}, {"kind", group->kind}};
  Json facet_list = Json::array();
  for (const ActionFacet& f : facets)
    facet_list.push_back(Json{{"key", f.key}, {"value", f.value}});
  out["facets"] = std::move(facet_list);
  return out;
}

// Both parts are trimmed: label "  Rename " with purpose "tidy" gives "Rename: tidy", the label
// alone gives "Rename", and two blank parts give no message.
std::optional<std::string> ActionContext::change_message() const {
  std::string_view label = text::trim(action_label);
  std::string_view why = purpose ? text::trim(*purpose) : std::string_view{};
  if (!label.empty() && !why.empty()) return fmt::format("{}: {}", label, why);
  if (!label.empty()) return std::string(label);
  if (!why.empty()) return std::string(why);
  return std::nullopt;
}

// Leaves this context unchanged; a repeated key is appended as another facet, not merged.
ActionContext ActionContext::with_facet(std::string key, std::string value) const {
  ActionContext out = *this;
  out.facets.push_back(ActionFacet{std::move(key), std::move(value)});
  return out;
}

namespace context {
// Only the empty string maps to none; whitespace-only text is kept as given.
std::optional<std::string> nonempty(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return std::string(text);
}
}  // namespace context

}  // namespace pelm::actions
