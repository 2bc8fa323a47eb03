// Parameters of an action, the JSON Schema fragments that constrain them, and the binding
// of a JSON argument object to them (`ActionArgs::bind_json`).
//
// Binding rules:
// - The arguments must be a JSON object. Members are matched to parameters by name.
// - A member whose value is null counts as absent (models write null for "not given").
// - A required parameter must be present; an optional one may be left out.
// - A present value must have the JSON type of the parameter's value kind (below), be one of
//   its choices when it has any, and satisfy its schema.
// - Unknown members are REFUSED, not ignored. The arguments come from planners (a model, a
//   keyword match) that can misspell a parameter; ignoring "tag" where "tags" was meant
//   would perform a different edit from the one asked for and report success. A refusal
//   names the member and the parameters there are, which a planner can act on. Invocation
//   metadata ("confirm", "confirmation_phrase") is taken out by the caller before binding.
//
// Schema subset (`ActionParam::with_schema`), checked against the bound value:
//   "type"        a type name or an array of them: "string", "number", "integer", "boolean",
//                 "array", "object", "null"
//   "items"       a schema every element of an array must satisfy (nested schemas use the
//                 same subset)
//   "minItems", "maxItems"   bounds on an array's element count
//   "uniqueItems" true: no two elements of the array are equal JSON values
//   "minLength", "maxLength" bounds on a string's length in characters (Unicode scalar
//                 values), not bytes
//   "pattern"     a regular expression the string must contain a match of. Like JSON Schema,
//                 the pattern is not anchored implicitly: write ^ and $ to match the whole
//                 string. Patterns run on PCRE2 in UTF mode, so POSIX classes such as
//                 [[:space:]] and [[:digit:]] work; classes are ASCII-only (no Unicode
//                 properties), and $ matches only at the very end (not before a final
//                 newline). Matching is bounded (match, depth and heap limits); a value that
//                 needs more work than that is refused, never matched slowly.
// Other keywords are annotations and are ignored. A keyword of the subset with a value of
// the wrong shape, or a pattern that does not compile, makes the schema unusable:
// `schema_problem()` says why and every binding of that parameter fails with that text,
// so a broken catalogue is reported instead of accepting anything.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pelm/base/error.hpp"
#include "pelm/base/json.hpp"

namespace pelm::actions {

// The value kinds of parameters, with their type codes.
enum class ValueKind : std::uint8_t {
  Text = 0,
  Integer = 1,
  Number = 2,
  Boolean = 3,
  Object = 4,
  Array = 5,
  Resource = 6,  // a resource id, as a string
  Datetime = 7,  // a date or time, as a string
  Secret = 8,    // text that must not be shown or logged
};

// Every kind, in type-code order.
inline constexpr std::array kValueKinds = {
    ValueKind::Text,     ValueKind::Integer,  ValueKind::Number,
    ValueKind::Boolean,  ValueKind::Object,   ValueKind::Array,
    ValueKind::Resource, ValueKind::Datetime, ValueKind::Secret};

// The kind's type code, as parameters carry it on the wire.
constexpr std::uint8_t type_code(ValueKind kind) { return static_cast<std::uint8_t>(kind); }
std::optional<ValueKind> value_kind_from_code(int code);
// "text", "integer", "number", "boolean", "object", "array", "resource", "datetime", "secret".
std::string_view name(ValueKind kind);

// Why arguments could not be bound. `display_text` names the parameter (or member) and
// what is wrong, in a sentence a person or a planner can act on.
struct ArgError {
  enum class Kind : std::uint8_t {
    NotAnObject,      // the arguments are not a JSON object
    Missing,          // a required parameter is absent (or null)
    WrongType,        // a value of the wrong JSON type, or not one of the choices
    SchemaViolation,  // a value that breaks its parameter's schema
    Unknown,          // a member that names no parameter
    UnusableSchema,   // the parameter's own schema cannot be used
  };
  Kind kind;
  std::string param;  // the parameter or member concerned; empty for NotAnObject
  std::string message;

  const std::string& display_text() const { return message; }
  friend bool operator==(const ArgError&, const ArgError&) = default;
};

namespace detail {
struct CompiledSchema;
}

class ActionParam {
 public:
  ActionParam(std::string name, std::string description, ValueKind kind, bool required);

  // Optional parameters of each common kind; chain `.required()` to require them.
  static ActionParam text(std::string name, std::string description);
  static ActionParam number(std::string name, std::string description);
  static ActionParam boolean(std::string name, std::string description);
  static ActionParam array(std::string name, std::string description);

  ActionParam required(bool required = true) const;
  ActionParam with_choices(std::vector<std::string> choices) const;
  // Attaches a JSON Schema object (subset above). See the header comment for what an
  // unusable schema does.
  ActionParam with_schema(Json schema) const;

  const std::string& name() const { return name_; }
  const std::string& description() const { return description_; }
  ValueKind kind() const { return kind_; }
  bool is_required() const { return required_; }
  const std::vector<std::string>& choices() const { return choices_; }
  // The schema as given; null when none was attached.
  const Json& schema() const { return schema_; }
  // Why the attached schema cannot be used; nullopt when it can (or there is none).
  const std::optional<std::string>& schema_problem() const { return schema_problem_; }

  // Checks one present, non-null value against kind, choices and schema; the message of
  // the first violation (naming the parameter, or "name[i]" for an array element).
  std::optional<ArgError> check(const Json& value) const;

 private:
  std::string name_;
  std::string description_;
  ValueKind kind_;
  bool required_;
  std::vector<std::string> choices_;
  Json schema_;
  std::shared_ptr<const detail::CompiledSchema> compiled_;
  std::optional<std::string> schema_problem_;
};

// Bound arguments: the present values, by parameter name. The accessors give none when the
// value is absent or not of the asked JSON type.
class ActionArgs {
 public:
  ActionArgs() = default;

  static Expected<ActionArgs, ArgError> bind_json(std::span<const ActionParam> params,
                                                  const Json& arguments);

  std::optional<std::string> text(std::string_view name) const;
  std::optional<double> number(std::string_view name) const;
  // A number with an integral value that fits in 64 bits.
  std::optional<std::int64_t> integer(std::string_view name) const;
  std::optional<bool> boolean(std::string_view name) const;
  std::optional<std::vector<Json>> array(std::string_view name) const;
  // The raw value, or nullptr.
  const Json* value(std::string_view name) const;
  bool has(std::string_view name) const { return value(name) != nullptr; }

  // Sets a value directly, without checks (fixed arguments, tests).
  ActionArgs& set(std::string name, Json value);
  // The bound values as one JSON object, in parameter order.
  const Json& as_json() const { return values_; }

 private:
  Json values_ = Json::object();
};

}  // namespace pelm::actions
