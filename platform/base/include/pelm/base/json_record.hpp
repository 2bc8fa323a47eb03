// The JSON form of records and variants that list their fields once.
//
// A record is a struct with a static member template `fields(s, v)` that calls `v(name,
// member)` for each member in declaration order; a variant is a `std::variant` of records
// that each carry `static constexpr std::string_view kName` (and `kUnit` when the
// alternative has no fields). Written forms:
//   record            {"member": value, ...} in declaration order
//   variant           externally tagged: "Name" for a unit alternative, {"Name": {fields}};
//                     tagged by a field instead when its alternatives declare
//                     `static constexpr std::string_view kTagKey`: {"<kTagKey>": "Name",
//                     fields...} (every alternative of such a variant declares the same key)
//   std::optional<T>  null when empty; a missing member reads as empty
//   std::vector<T>    an array
//   bool, strings, integers, doubles as themselves; integers are range-checked when read
// Unknown members are ignored when read. A record may relax and trim its form:
//   static constexpr std::array<std::string_view, N> kRequiredMembers{...}
//     only these members must be present; any other missing member keeps the value the
//     record's default constructor gave it (readers always read into a fresh record)
//   static constexpr std::array<std::string_view, N> kOmittedWhenEmpty{...}
//     these std::optional members are left out, not written as null, when empty
// Any other type takes part through a
// specialisation of `json::Codec<T>` with
//   static Json write(const T&);  static Result<void> read(const Json&, T&);
// declared before the first `write_value`/`read_value` of that type.
//
// Reading never throws: `read_record` catches what the JSON library throws and reports it.
// Errors name the member path that failed ("fields: [2]: start: expected an integer").
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "pelm/base/error.hpp"
#include "pelm/base/json.hpp"

namespace pelm::json {

template <class T>
struct Codec;  // specialise for leaf types of a model's own

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
concept HasCodec = requires(const T& value, const Json& j, T& out) {
  { Codec<T>::write(value) } -> std::convertible_to<Json>;
  { Codec<T>::read(j, out) } -> std::same_as<Result<void>>;
};

template <class T>
concept Record = requires(T& t) { T::fields(t, [](std::string_view, auto&) {}); };

template <class T>
concept Variant = requires { std::variant_size<T>::value; };

template <class T>
concept FieldTaggedVariant =
    Variant<T> && requires { std::variant_alternative_t<0, T>::kTagKey; };
}  // namespace detail

template <class T>
Json write_value(const T& value);
template <class T>
[[nodiscard]] Result<void> read_value(const Json& j, T& out);

namespace detail {

// True when member `key` is among the members record T requires.
template <class T>
bool member_required(std::string_view key) {
  return std::find(T::kRequiredMembers.begin(), T::kRequiredMembers.end(), key) !=
         T::kRequiredMembers.end();
}

// True when member `key` of record T holding `field` is left out of the written form.
template <class T, class F>
bool member_omitted(std::string_view key, const F& field) {
  if constexpr (requires { T::kOmittedWhenEmpty; } && IsOptional<F>::value) {
    return !field.has_value() && std::find(T::kOmittedWhenEmpty.begin(),
                                           T::kOmittedWhenEmpty.end(),
                                           key) != T::kOmittedWhenEmpty.end();
  } else {
    return false;
  }
}

template <class T>
Json write_fields(const T& value) {
  Json fields = Json::object();
  T::fields(value, [&](std::string_view key, const auto& field) {
    if (!member_omitted<T>(key, field)) fields[std::string(key)] = write_value(field);
  });
  return fields;
}

template <class T>
Json write_alternative(const T& alt) {
  if constexpr (requires { T::kUnit; }) {
    return unit(T::kName);
  } else {
    return tagged(T::kName, write_fields(alt));
  }
}

template <class T>
Result<void> read_fields_into(const Json* fields, T& out) {
  if (fields == nullptr || !fields->is_object()) return fail("expected an object of fields");
  Result<void> result;
  T::fields(out, [&](std::string_view key, auto& field) {
    if (!result) return;
    using F = std::remove_cvref_t<decltype(field)>;
    auto it = fields->find(key);
    if (it == fields->end()) {
      if constexpr (requires { T::kRequiredMembers; }) {
        if (member_required<T>(key)) result = fail("missing member \"" + std::string(key) + "\"");
      } else if constexpr (IsOptional<F>::value) {
        field.reset();
      } else {
        result = fail("missing member \"" + std::string(key) + "\"");
      }
      return;
    }
    auto r = read_value(*it, field);
    if (!r) result = std::unexpected(std::move(r).error().context(std::string(key)));
  });
  return result;
}

template <class V, std::size_t I = 0>
Result<void> read_alternative(const Tagged& tag, V& out) {
  if constexpr (I == std::variant_size_v<V>) {
    return fail("unknown variant \"" + tag.name + "\"");
  } else {
    using Alt = std::variant_alternative_t<I, V>;
    if (tag.name != Alt::kName) return read_alternative<V, I + 1>(tag, out);
    Alt alt{};
    if constexpr (requires { Alt::kUnit; }) {
      if (tag.fields != nullptr) return fail(tag.name + " takes no fields");
    } else {
      PELM_TRY_CTX(read_fields_into(tag.fields, alt), tag.name);
    }
    out = std::move(alt);
    return {};
  }
}

template <class V, std::size_t I = 0>
Result<void> read_field_tagged(const Json& j, V& out) {
  constexpr std::string_view kKey = std::variant_alternative_t<0, V>::kTagKey;
  if constexpr (I == 0) {
    if (!j.is_object()) return fail("expected an object");
    auto it = j.find(kKey);
    if (it == j.end()) return fail("missing member \"" + std::string(kKey) + "\"");
    if (!it->is_string()) return fail(std::string(kKey) + ": expected a string");
  }
  const auto& name = j.find(kKey)->template get_ref<const std::string&>();
  if constexpr (I == std::variant_size_v<V>) {
    return fail("unknown " + std::string(kKey) + " \"" + name + "\"");
  } else {
    using Alt = std::variant_alternative_t<I, V>;
    static_assert(Alt::kTagKey == kKey, "every alternative is tagged by the same member");
    if (name != Alt::kName) return read_field_tagged<V, I + 1>(j, out);
    Alt alt{};
    PELM_TRY_CTX(read_fields_into(&j, alt), name);
    out = std::move(alt);
    return {};
  }
}

}  // namespace detail

template <class T>
Json write_value(const T& value) {
  if constexpr (detail::HasCodec<T>) {
    return Codec<T>::write(value);
  } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string> ||
                       std::is_same_v<T, double> || std::is_integral_v<T>) {
    return value;
  } else if constexpr (detail::IsOptional<T>::value) {
    return value ? write_value(*value) : Json(nullptr);
  } else if constexpr (detail::IsVector<T>::value) {
    Json arr = Json::array();
    for (const auto& item : value) arr.push_back(write_value(item));
    return arr;
  } else if constexpr (detail::FieldTaggedVariant<T>) {
    return std::visit(
        [](const auto& alt) {
          using Alt = std::remove_cvref_t<decltype(alt)>;
          Json j = Json::object();
          j[std::string(Alt::kTagKey)] = std::string(Alt::kName);
          Alt::fields(alt, [&](std::string_view key, const auto& field) {
            j[std::string(key)] = write_value(field);
          });
          return j;
        },
        value);
  } else if constexpr (detail::Variant<T>) {
    return std::visit([](const auto& alt) { return detail::write_alternative(alt); }, value);
  } else {
    static_assert(detail::Record<T>, "no JSON form for this type");
    return detail::write_fields(value);
  }
}

template <class T>
Result<void> read_value(const Json& j, T& out) {
  if constexpr (detail::HasCodec<T>) {
    return Codec<T>::read(j, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return fail("expected a boolean");
    out = j.get<bool>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return fail("expected a string");
    out = j.get<std::string>();
  } else if constexpr (std::is_same_v<T, double>) {
    if (!j.is_number()) return fail("expected a number");
    out = j.get<double>();
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    std::uint64_t v = 0;
    if (j.is_number_unsigned()) {
      v = j.get<std::uint64_t>();
    } else if (j.is_number_integer() && j.get<std::int64_t>() >= 0) {
      v = static_cast<std::uint64_t>(j.get<std::int64_t>());
    } else {
      return fail(sizeof(T) == 1 ? "expected a byte 0-255" : "expected an unsigned integer");
    }
    if (v > std::numeric_limits<T>::max())
      return fail(sizeof(T) == 1 ? "expected a byte 0-255" : "integer out of range");
    out = static_cast<T>(v);
  } else if constexpr (std::is_integral_v<T>) {
    std::int64_t v = 0;
    if (j.is_number_unsigned()) {
      if (j.get<std::uint64_t>() >
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return fail("integer out of range");
      v = static_cast<std::int64_t>(j.get<std::uint64_t>());
    } else if (j.is_number_integer()) {
      v = j.get<std::int64_t>();
    } else {
      return fail("expected an integer");
    }
    if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max())
      return fail("integer out of range");
    out = static_cast<T>(v);
  } else if constexpr (detail::IsOptional<T>::value) {
    if (j.is_null()) {
      out.reset();
    } else {
      typename T::value_type v{};
      PELM_TRY(read_value(j, v));
      out = std::move(v);
    }
  } else if constexpr (detail::IsVector<T>::value) {
    if (!j.is_array()) return fail("expected an array");
    out.clear();
    out.reserve(j.size());
    for (std::size_t i = 0; i < j.size(); ++i) {
      typename T::value_type v{};
      PELM_TRY_CTX(read_value(j[i], v), "[" + std::to_string(i) + "]");
      out.push_back(std::move(v));
    }
  } else if constexpr (detail::FieldTaggedVariant<T>) {
    return detail::read_field_tagged(j, out);
  } else if constexpr (detail::Variant<T>) {
    PELM_ASSIGN(Tagged tag, read_tagged(j));
    return detail::read_alternative(tag, out);
  } else {
    static_assert(detail::Record<T>, "no JSON form for this type");
    return detail::read_fields_into(&j, out);
  }
  return {};
}

// Reads a whole value from untrusted JSON; never throws.
template <class T>
[[nodiscard]] Result<T> read_record(const Json& j) {
  T out{};
  try {
    PELM_TRY(read_value(j, out));
  } catch (const std::exception& e) {
    return fail(std::string("unreadable value: ") + e.what());
  }
  return out;
}

}  // namespace pelm::json
