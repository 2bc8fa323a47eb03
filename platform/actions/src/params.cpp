/*
 * Describes action parameters and binds a JSON argument object against them. Each ActionParam
 * checks a value against, in order, the usability of its schema, its value kind, its allowed
 * choices and its compiled schema, and stops at the first failure. ActionArgs::bind_json refuses
 * unknown members first, then checks the parameters in declaration order and keeps the values that
 * pass. The typed accessors read those values back, giving none for an absent value or one of
 * another JSON type.
 */
#include "pelm/actions/params.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "schema.hpp"

namespace pelm::actions {
namespace {

// The order must match the ValueKind values, since value_kind_from_code and name() both index this
// table by the enum's numeric value.
constexpr std::array<std::string_view, kValueKinds.size()> kKindNames = {
    "text", "integer", "number", "boolean", "object", "array", "resource", "datetime", "secret"};

// What a value of the kind is, for "must be <...>" messages.
std::string_view expectation(ValueKind kind) {
  switch (kind) {
    case ValueKind::Text:
      return "a string";
    case ValueKind::Integer:
      return "a 64-bit integer";
    case ValueKind::Number:
      return "a number";
    case ValueKind::Boolean:
      return "true or false";
    case ValueKind::Object:
      return "a JSON object";
    case ValueKind::Array:
      return "a JSON array";
    case ValueKind::Resource:
      return "a resource id string";
    case ValueKind::Datetime:
      return "a date-time string";
    case ValueKind::Secret:
      return "a string";
  }
  return "a value";
}

bool fits_kind(ValueKind kind, const Json& value) {
  // Resource, Datetime and Secret need only a string here; the form of an id or date-time is not
  // checked by kind.
  switch (kind) {
    case ValueKind::Text:
    case ValueKind::Resource:
    case ValueKind::Datetime:
    case ValueKind::Secret:
      return value.is_string();
    case ValueKind::Integer:
      // Integral and within the signed 64-bit range `ActionArgs::integer` gives.
      // (is_number_integer holds for unsigned values too, so test those first.)
      if (value.is_number_unsigned()) {
        // E.g. 9223372036854775807 fits, while 9223372036854775808, which parses as unsigned, does
        // not.
        return value.get<std::uint64_t>() <=
               static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      }
      if (value.is_number_integer()) return true;
      // A float counts when whole and within ±9.2e18, just inside the int64 limit of about
      // 9.22e18, so 3.0 fits while 3.5 or 1e19 do not.
      if (value.is_number_float()) {
        double d = value.get<double>();
        return std::isfinite(d) && std::floor(d) == d && d >= -9.2e18 && d <= 9.2e18;
      }
      return false;
    case ValueKind::Number:
      return value.is_number();
    case ValueKind::Boolean:
      return value.is_boolean();
    case ValueKind::Object:
      return value.is_object();
    case ValueKind::Array:
      return value.is_array();
  }
  return false;
}

std::string join_quoted(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ", ";
    // Each choice is JSON-encoded, so the list reads "a", "b" with JSON escapes inside the quotes.
    out += json::dump(Json(item));
  }
  return out;
}

}  // namespace

std::optional<ValueKind> value_kind_from_code(int code) {
  // Codes 0 through 8 map by position in kKindNames; any other code, negatives included, gives
  // none.
  if (code < 0 || code >= static_cast<int>(kKindNames.size())) return std::nullopt;
  return static_cast<ValueKind>(code);
}

std::string_view name(ValueKind kind) { return kKindNames.at(static_cast<std::size_t>(kind)); }

ActionParam::ActionParam(std::string name, std::string description, ValueKind kind, bool required)
    : name_(std::move(name)),
      description_(std::move(description)),
      kind_(kind),
      required_(required),
      schema_(nullptr) {}

ActionParam ActionParam::text(std::string name, std::string description) {
  return ActionParam(std::move(name), std::move(description), ValueKind::Text, false);
}
ActionParam ActionParam::number(std::string name, std::string description) {
  return ActionParam(std::move(name), std::move(description), ValueKind::Number, false);
}
ActionParam ActionParam::boolean(std::string name, std::string description) {
  return ActionParam(std::move(name), std::move(description), ValueKind::Boolean, false);
}
ActionParam ActionParam::array(std::string name, std::string description) {
  return ActionParam(std::move(name), std::move(description), ValueKind::Array, false);
}

ActionParam ActionParam::required(bool required) const {
  // Builders return a modified copy and leave the original as it was, so one base parameter can
  // yield several variants.
  ActionParam out = *this;
  out.required_ = required;
  return out;
}

ActionParam ActionParam::with_choices(std::vector<std::string> choices) const {
  ActionParam out = *this;
  out.choices_ = std::move(choices);
  return out;
}

ActionParam ActionParam::with_schema(Json schema) const {
  ActionParam out = *this;
  // The schema is compiled once here. A schema that fails to compile is still stored, together
  // with its problem, and every later check of this parameter reports UnusableSchema.
  auto compiled = detail::compile_schema(schema);
  out.schema_ = std::move(schema);
  if (compiled) {
    out.compiled_ = std::move(*compiled);
    out.schema_problem_.reset();
  } else {
    out.compiled_.reset();
    out.schema_problem_ = compiled.error().display();
  }
  return out;
}

std::optional<ArgError> ActionParam::check(const Json& value) const {
  // Order matters: an unusable schema refuses every value before its type is examined.
  if (schema_problem_) {
    return ArgError{
        ArgError::Kind::UnusableSchema, name_,
        fmt::format("the parameter `{}` has an unusable schema: {}", name_, *schema_problem_)};
  }
  if (!fits_kind(kind_, value)) {
    return ArgError{ArgError::Kind::WrongType, name_,
                    fmt::format("argument `{}` must be {}, not {}", name_, expectation(kind_),
                                json::type_name(value))};
  }
  // Choices constrain only string values; a non-string value that fits the kind passes this step
  // untouched.
  if (!choices_.empty() && value.is_string() &&
      std::find(choices_.begin(), choices_.end(), value.get_ref<const std::string&>()) ==
          choices_.end()) {
    return ArgError{ArgError::Kind::WrongType, name_,
                    fmt::format("argument `{}` must be one of {}, not {}", name_,
                                join_quoted(choices_), json::dump(value))};
  }
  if (compiled_) {
    if (auto violation =
            detail::find_violation(*compiled_, value, detail::ValuePath{nullptr, name_, 0})) {
      return ArgError{ArgError::Kind::SchemaViolation, name_, std::move(*violation)};
    }
  }
  return std::nullopt;
}

Expected<ActionArgs, ArgError> ActionArgs::bind_json(std::span<const ActionParam> params,
                                                     const Json& arguments) {
  if (!arguments.is_object()) {
    return std::unexpected(ArgError{
        ArgError::Kind::NotAnObject, "",
        fmt::format("the arguments must be a JSON object, not {}", json::type_name(arguments))});
  }
  // Unknown members are reported before any parameter is checked, so one shows even when a
  // required argument is also missing. The message lists the accepted names, e.g. unknown argument
  // `x`: the parameters are `a`, `b`.
  for (auto it = arguments.begin(); it != arguments.end(); ++it) {
    const std::string& member = it.key();
    bool known = std::any_of(params.begin(), params.end(),
                             [&](const ActionParam& p) { return p.name() == member; });
    if (known) continue;
    std::string message;
    if (params.empty()) {
      message = fmt::format("unknown argument `{}`: this operation takes no arguments", member);
    } else {
      std::string names;
      for (const ActionParam& p : params) {
        if (!names.empty()) names += ", ";
        names += fmt::format("`{}`", p.name());
      }
      message = fmt::format("unknown argument `{}`: the parameters are {}", member, names);
    }
    return std::unexpected(ArgError{ArgError::Kind::Unknown, member, std::move(message)});
  }
  ActionArgs args;
  for (const ActionParam& param : params) {
    auto found = arguments.find(param.name());
    // An explicit null counts as absent: an optional parameter skips it, and a required one
    // reports Missing, with its description added in parentheses when it has one.
    if (found == arguments.end() || found->is_null()) {
      if (param.is_required()) {
        std::string message = fmt::format("missing required argument `{}`", param.name());
        if (!param.description().empty()) message += fmt::format(" ({})", param.description());
        return std::unexpected(ArgError{ArgError::Kind::Missing, param.name(), std::move(message)});
      }
      continue;
    }
    // The first failing parameter in declaration order ends binding; later parameters go
    // unchecked.
    if (auto error = param.check(*found)) return std::unexpected(std::move(*error));
    if (!args.values_.contains(param.name())) args.values_[param.name()] = *found;
  }
  return args;
}

const Json* ActionArgs::value(std::string_view name) const {
  auto it = values_.find(name);
  // Null when the parameter was absent, null in the input, or never bound.
  return it == values_.end() ? nullptr : &*it;
}

std::optional<std::string> ActionArgs::text(std::string_view name) const {
  // This accessor and those below give none both for an absent value and for one of another JSON
  // type.
  const Json* v = value(name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<double> ActionArgs::number(std::string_view name) const {
  const Json* v = value(name);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::optional<std::int64_t> ActionArgs::integer(std::string_view name) const {
  // Accepts any JSON number that is whole and in range, as fits_kind does for Integer: 5.0 gives
  // 5, while 5.5 or an unsigned 2^63 gives none.
  const Json* v = value(name);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  double d = v->get<double>();
  // These bounds match fits_kind, so a bound Integer argument always converts, and 9.2e18 is below
  // the int64 maximum, so the cast stays in range.
  if (!std::isfinite(d) || std::floor(d) != d || d < -9.2e18 || d > 9.2e18) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

std::optional<bool> ActionArgs::boolean(std::string_view name) const {
  const Json* v = value(name);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<std::vector<Json>> ActionArgs::array(std::string_view name) const {
  const Json* v = value(name);
  if (v == nullptr || !v->is_array()) return std::nullopt;
  // Copies the elements out of the stored array.
  return std::vector<Json>(v->begin(), v->end());
}

ActionArgs& ActionArgs::set(std::string name, Json value) {
  // Overwrites any value already bound under that name, with no kind, choice or schema check.
  values_[std::move(name)] = std::move(value);
  return *this;
}

}  // namespace pelm::actions
