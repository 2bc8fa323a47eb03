// Compiled JSON Schema fragments of parameters (the subset documented in params.hpp).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pelm/base/error.hpp"
#include "pelm/base/json.hpp"

namespace pelm::actions::detail {

// Bounds on what a schema may ask of the matcher. Schemas can come from outside the process
// (a broker's catalogue), so they are limited like any other input.
inline constexpr std::size_t kMaxSchemaDepth = 32;
inline constexpr std::size_t kMaxPatternBytes = 4096;
inline constexpr std::uint32_t kPatternMatchLimit = 200'000;
inline constexpr std::uint32_t kPatternDepthLimit = 10'000;
inline constexpr std::uint32_t kPatternHeapLimitKib = 8 * 1024;

class Pattern;

struct CompiledSchema {
  std::optional<std::vector<std::string>> types;
  std::optional<std::uint64_t> min_items;
  std::optional<std::uint64_t> max_items;
  bool unique_items = false;
  std::optional<std::uint64_t> min_length;
  std::optional<std::uint64_t> max_length;
  std::shared_ptr<const Pattern> pattern;
  std::shared_ptr<const CompiledSchema> items;
};

// The compiled schema, or why it cannot be used.
[[nodiscard]] Result<std::shared_ptr<const CompiledSchema>> compile_schema(const Json& schema);

// Where a value sits inside an argument: the parameter's name, then array indexes. Shown
// only in messages, so it is rendered only when there is something to report.
struct ValuePath {
  const ValuePath* parent = nullptr;
  std::string_view name;  // the parameter, at the top
  std::size_t index = 0;  // below the top
  std::string render() const;
};

// The first violation of `schema` by `value`, as a sentence about "argument `<path>`".
std::optional<std::string> find_violation(const CompiledSchema& schema, const Json& value,
                                          const ValuePath& path);

// True when the JSON value is of the named JSON Schema type.
bool has_schema_type(const Json& value, std::string_view type);

}  // namespace pelm::actions::detail
