// The context record of a run: which action, application and resource it is about, why,
// which group of runs it belongs to, and free facets. It travels as JSON (a task lease
// carries it) and labels the commits made while it is set.
//
// JSON form, members in this order:
//   "action_label" string
//   "app"          {"id", "label"}
//   "resource"     {"id", "kind", "label"}
//   "purpose"      string            (written only when present)
//   "group"        {"id", "label", "kind"}   (written only when present)
//   "facets"       [{"key", "value"}, ...]
// Reading: every member is optional and takes its empty default (empty strings, no purpose,
// no group, no facets) when absent; "purpose" and "group" also read null as absent. Members
// with other names are ignored, in the record and in its subrecords. A subrecord's members
// are all required strings. Anything else — a member of the wrong type, a subrecord missing
// a member — rejects the whole record.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelm/base/error.hpp"
#include "pelm/base/json.hpp"

namespace pelm::actions {

struct ActionApp {
  std::string id;
  std::string label;
  friend bool operator==(const ActionApp&, const ActionApp&) = default;
};

struct ActionResource {
  std::string id;
  std::string kind;
  std::string label;
  friend bool operator==(const ActionResource&, const ActionResource&) = default;
};

struct ActionGroup {
  std::string id;
  std::string label;
  std::string kind;
  friend bool operator==(const ActionGroup&, const ActionGroup&) = default;
};

struct ActionFacet {
  std::string key;
  std::string value;
  friend bool operator==(const ActionFacet&, const ActionFacet&) = default;
};

struct ActionContext {
  std::string action_label;
  ActionApp app;
  ActionResource resource;
  std::optional<std::string> purpose;
  std::optional<ActionGroup> group;
  std::vector<ActionFacet> facets;

  [[nodiscard]] static Result<ActionContext> from_json(const Json& value);
  // Parses the text first (untrusted input: depth-limited, never throws).
  [[nodiscard]] static Result<ActionContext> from_json_text(std::string_view text);
  Json to_json() const;

  // The commit message the context proposes, built from the action label and the purpose
  // (each trimmed): "<action label>: <purpose>" when both are non-empty, else whichever is
  // non-empty; none when both are empty. The label says what kind of run made the commit,
  // the purpose what it was for; ids, group and facets stay out of history messages.
  std::optional<std::string> change_message() const;

  // A copy with one more facet appended.
  ActionContext with_facet(std::string key, std::string value) const;

  friend bool operator==(const ActionContext&, const ActionContext&) = default;
};

namespace context {
// None for the empty string, else the string (not trimmed).
std::optional<std::string> nonempty(std::string_view text);
}  // namespace context

}  // namespace pelm::actions
