// The contract of an action: what performing it asks of the caller (permission,
// confirmation) and what the caller may expect (risk, retry, reversibility, execution,
// result). Planners show it, the door enforces its confirmation, permission checks read
// its level.
//
// Text form (`contract_text`), one line of "name=value" fields joined by "; ":
//   permission=Write; risk=Low; confirmation=None; retry=AtMostOnce; reversible=false;
//   execution=Immediate; result=None
// A variant that carries data writes its name, a space and its fields in braces, as
// "name: value" pairs joined by ", " with a space inside each brace:
//   Phrase { phrase: "delete it" }            Background { cancellable: true }
//   Streaming { item_schema: {"type":"string"}, cancellable: false }
//   Resource { resource_kind: "pelm.content" } Json { schema: {"type":"object"} }
// Strings are written by `escape_quoted`; JSON values (schemas) as compact JSON.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelm/base/json.hpp"

namespace pelm::actions {

// Ordered from least to most: permission checks compare levels (None and Read are 0,
// Comment 1, Write 2, Invite 3, Admin 4; see `permission_level`).
enum class Permission : std::uint8_t { None, Read, Comment, Write, Invite, Admin };
enum class Risk : std::uint8_t { None, Low, Destructive, Privileged, Sensitive };
enum class Retry : std::uint8_t { Idempotent, RetryWithInvocationId, AtMostOnce };

// What the action reaches on the device that performs it, outside the shared document.
// Not part of the text form: listings do not show it. File and folder operations that go
// through the system's pickers say `Filesystem`, so a host can route them to a portal.
enum class HostAccess : std::uint8_t { None, Filesystem };

int permission_level(Permission permission);

// How a caller must confirm before the action runs. `phrase` is set only for Phrase.
struct Confirmation {
  enum class Kind : std::uint8_t { None, Confirm, Phrase };
  Kind kind = Kind::None;
  std::string phrase;

  static Confirmation none() { return {}; }
  static Confirmation confirm() { return {Kind::Confirm, {}}; }
  static Confirmation with_phrase(std::string phrase) { return {Kind::Phrase, std::move(phrase)}; }
  bool required() const { return kind != Kind::None; }
  friend bool operator==(const Confirmation&, const Confirmation&) = default;
};

// How the action runs. `cancellable` is meaningful for Background and Streaming,
// `item_schema` (the JSON Schema of one streamed item) for Streaming only.
struct Execution {
  enum class Kind : std::uint8_t { Immediate, Background, Streaming };
  Kind kind = Kind::Immediate;
  bool cancellable = false;
  Json item_schema;

  static Execution immediate() { return {}; }
  static Execution background(bool cancellable) { return {Kind::Background, cancellable, {}}; }
  static Execution streaming(Json item_schema, bool cancellable) {
    return {Kind::Streaming, cancellable, std::move(item_schema)};
  }
  friend bool operator==(const Execution&, const Execution&) = default;
};

// What the action gives back. `resource_kind` for Resource, `schema` for Json.
struct ContractResult {
  enum class Kind : std::uint8_t { None, Resource, Job, Json };
  Kind kind = Kind::None;
  std::string resource_kind;
  pelm::Json schema;

  static ContractResult none() { return {}; }
  static ContractResult resource(std::string resource_kind) {
    return {Kind::Resource, std::move(resource_kind), {}};
  }
  static ContractResult job() { return {Kind::Job, {}, {}}; }
  static ContractResult json(pelm::Json schema) { return {Kind::Json, {}, std::move(schema)}; }
  friend bool operator==(const ContractResult&, const ContractResult&) = default;
};

struct ActionContract {
  std::vector<std::string> tags;
  Permission permission = Permission::Write;
  Risk risk = Risk::Low;
  Confirmation confirmation;
  Retry retry = Retry::AtMostOnce;
  bool reversible = false;
  Execution execution;
  ContractResult result;
  HostAccess host_access = HostAccess::None;

  // The contract of a new ActionSpec that changes the document: Write, Low, AtMostOnce, no
  // confirmation, not reversible, Immediate, no result.
  static ActionContract for_change() { return {}; }
  // The contract of a new presentation request (an action that asks the application's
  // window to show or do something and leaves the document alone): Read, None, Idempotent,
  // otherwise as `for_change`.
  static ActionContract for_presentation();

  friend bool operator==(const ActionContract&, const ActionContract&) = default;
};

// Every value of each enum, in order. The names ("None", "Read", ..., "AtMostOnce") are the
// ones the text form, catalogues and JSON descriptions of actions use; this module owns them.
inline constexpr std::array kPermissions = {Permission::None,    Permission::Read,
                                            Permission::Comment, Permission::Write,
                                            Permission::Invite,  Permission::Admin};
inline constexpr std::array kRisks = {Risk::None, Risk::Low, Risk::Destructive, Risk::Privileged,
                                      Risk::Sensitive};
inline constexpr std::array kRetries = {Retry::Idempotent, Retry::RetryWithInvocationId,
                                        Retry::AtMostOnce};

std::string_view name(Permission permission);
std::string_view name(Risk risk);
std::string_view name(Retry retry);
std::optional<Permission> permission_from_name(std::string_view name);
std::optional<Risk> risk_from_name(std::string_view name);
std::optional<Retry> retry_from_name(std::string_view name);

// "None", "Confirm", `Phrase { phrase: "..." }`.
std::string display_text(const Confirmation& confirmation);
// "Immediate", `Background { cancellable: true }`, `Streaming { item_schema: ..., ... }`.
std::string display_text(const Execution& execution);
// "None", "Job", `Resource { resource_kind: "..." }`, `Json { schema: ... }`.
std::string display_text(const ContractResult& result);
// The whole contract as one line (format at the top of this header); tags and host access
// are not shown.
std::string contract_text(const ActionContract& contract);

// `text` in double quotes with backslash escapes: \" \\ \n \r \t, and \u{XX} (lowercase
// hex, no padding) for any other control character (below U+0020, U+007F to U+009F). Other
// characters are written as they are; a byte that is not part of valid UTF-8 (the whole
// text is then taken byte by byte) is written \x{XX}. Also the text form of labels and
// messages quoted in other displays (binding errors, keyword refusals).
std::string escape_quoted(std::string_view text);

}  // namespace pelm::actions
