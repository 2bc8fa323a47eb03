// Reading members of untrusted JSON objects with errors that name the member's path.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelm/base/error.hpp"
#include "pelm/base/json.hpp"

namespace pelm::broker::detail {

// Borrows a JSON value and a dotted path prefix, and reads members from it. Each accessor checks
// one member's type and fails with "path.member: problem". `value_` is a reference, so the reader
// must not outlive the Json it was built on.
class JsonReader {
 public:
  JsonReader(const Json& value, std::string path) : value_(value), path_(std::move(path)) {}

  // An empty prefix means the top level, where the member name stands alone. For example, prefix
  // "output" and member "value" give "output.value".
  std::string path(std::string_view member) const {
    return path_.empty() ? std::string(member) : fmt::format("{}.{}", path_, member);
  }

  Result<void> object() const {
    // At the top level the path is empty, so the message says "value" instead.
    if (!value_.is_object())
      return fail(fmt::format("{}: expected an object", path_.empty() ? "value" : path_));
    return {};
  }

  // Refuses members outside `allowed`, so that a misspelt member is not silently ignored.
  Result<void> only(std::initializer_list<std::string_view> allowed) const {
    PELM_TRY(object());
    // Each key is checked against every allowed name, and the first unknown key ends the scan.
    for (const auto& [key, v] : value_.items()) {
      bool known = false;
      for (auto a : allowed) known = known || a == key;
      if (!known) return fail(fmt::format("{}: unknown member", path(key)));
    }
    return {};
  }

  // Gives null both for an absent member and for a value that is not an object. Member accessors
  // on a non-object therefore report "missing" or return their fallback, not a type error.
  const Json* find(std::string_view member) const {
    if (!value_.is_object()) return nullptr;
    auto it = value_.find(member);
    return it == value_.end() ? nullptr : &*it;
  }

  Result<std::string> string(std::string_view member) const {
    const Json* v = find(member);
    if (!v) return fail(fmt::format("{}: missing", path(member)));
    if (!v->is_string()) return fail(fmt::format("{}: expected a string", path(member)));
    return v->get<std::string>();
  }

  Result<std::optional<std::string>> optional_string(std::string_view member) const {
    const Json* v = find(member);
    // An absent member and an explicit null both give an empty optional; an empty string is still
    // a present value.
    if (!v || v->is_null()) return std::optional<std::string>{};
    if (!v->is_string()) return fail(fmt::format("{}: expected a string", path(member)));
    return std::optional<std::string>(v->get<std::string>());
  }

  Result<bool> boolean(std::string_view member, bool fallback) const {
    const Json* v = find(member);
    // Only absence picks the fallback; a null member is refused as not a boolean.
    if (!v) return fallback;
    if (!v->is_boolean()) return fail(fmt::format("{}: expected true or false", path(member)));
    return v->get<bool>();
  }

  Result<std::uint64_t> u64(std::string_view member) const {
    const Json* v = find(member);
    if (!v) return fail(fmt::format("{}: missing", path(member)));
    return u64_of(*v, path(member));
  }

  // Static, so a value found by other means can be checked, as behaviour_from_json does. Unsigned
  // numbers pass as they are and signed ones only when non-negative; fractions and strings fail.
  static Result<std::uint64_t> u64_of(const Json& v, const std::string& where) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
      return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return fail(fmt::format("{}: expected a whole number >= 0", where));
  }

  Result<std::vector<std::string>> strings(std::string_view member) const {
    std::vector<std::string> out;
    const Json* v = find(member);
    // Absent or null gives an empty list. One non-string element rejects the whole array, with the
    // same message as a non-array.
    if (!v || v->is_null()) return out;
    if (!v->is_array()) return fail(fmt::format("{}: expected an array of strings", path(member)));
    for (const auto& s : *v) {
      if (!s.is_string()) return fail(fmt::format("{}: expected an array of strings", path(member)));
      out.push_back(s.get<std::string>());
    }
    return out;
  }

  // Any JSON value, kept as its compact text; absent or null gives nullopt.
  Result<std::optional<std::string>> json_text(std::string_view member) const {
    const Json* v = find(member);
    if (!v || v->is_null()) return std::optional<std::string>{};
    return std::optional<std::string>(json::dump(*v));
  }

  Result<json::Tagged> tagged(std::string_view member) const {
    const Json* v = find(member);
    if (!v) return fail(fmt::format("{}: missing", path(member)));
    auto t = json::read_tagged(*v);
    // `read_tagged`'s own message follows the member's path.
    if (!t) return fail(fmt::format("{}: {}", path(member), t.error().message()));
    return t;
  }

 private:
  const Json& value_;
  std::string path_;
};

}  // namespace pelm::broker::detail
