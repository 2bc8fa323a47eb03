/*
 * Compiles the subset of JSON Schema used by parameters into a tree of CompiledSchema and checks
 * JSON values against it, returning the first violation as a sentence. Compilation walks the
 * schema object once: it validates each keyword it knows, recurses into items up to a depth limit
 * and leaves other keywords unread. find_violation tests a value keyword by keyword and descends
 * into array elements with a ValuePath, which is rendered only when a message is needed. Patterns
 * are compiled once by PCRE2 and run under match limits, so an expensive pattern ends in an error
 * rather than running unbounded.
 */
#include "schema.hpp"

// PCRE2 needs the code-unit width defined before pcre2.h is included. A width of 8 selects the
// byte API that the PCRE2_SPTR casts below use.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <fmt/format.h>
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <utility>

#include "pelm/base/text.hpp"

namespace pelm::actions::detail {

// A compiled PCRE2 pattern with the match limits every match runs under. Immutable after
// construction; pcre2_match may share the code and the match context across threads.
class Pattern {
 public:
  // Oversized sources are refused before any compile work. On success, the Pattern takes ownership
  // of the compiled code and the match context, and its destructor frees both.
  static Result<std::shared_ptr<const Pattern>> compile(const std::string& source) {
    if (source.size() > kMaxPatternBytes) {
      return fail(fmt::format("\"pattern\" is longer than {} bytes", kMaxPatternBytes));
    }
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    // UTF makes the subject UTF-8, so "." matches one character. DOLLAR_ENDONLY lets $ match only
    // at the very end, not before a final newline. NEVER_BACKSLASH_C forbids \C, which would match
    // a single byte.
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                                     PCRE2_UTF | PCRE2_DOLLAR_ENDONLY | PCRE2_NEVER_BACKSLASH_C,
                                     &error_code, &error_offset, nullptr);
    if (code == nullptr) {
      return fail(fmt::format("\"pattern\" {} does not compile at offset {}: {}",
                              json::dump(Json(source)), error_offset, error_text(error_code)));
    }
    // Match limits live in a match context rather than in the compiled code, and every search
    // passes this context.
    pcre2_match_context* context = pcre2_match_context_create(nullptr);
    if (context == nullptr) {
      // The code is already compiled, so it is freed here rather than leaked when creating the
      // context fails.
      pcre2_code_free(code);
      return fail("out of memory compiling \"pattern\"");
    }
    pcre2_set_match_limit(context, kPatternMatchLimit);
    pcre2_set_depth_limit(context, kPatternDepthLimit);
    // PCRE2 takes the heap limit in kibibytes, so 8 * 1024 allows 8 MiB.
    pcre2_set_heap_limit(context, kPatternHeapLimitKib);
    return std::shared_ptr<const Pattern>(new Pattern(source, code, context));
  }

  ~Pattern() {
    pcre2_match_context_free(context_);
    pcre2_code_free(code_);
  }
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  const std::string& source() const { return source_; }

  // true: a match somewhere in `subject`; false: none; an error: the match could not be
  // decided within the limits (or failed otherwise).
  Result<bool> search(std::string_view subject) const {
    // Match data is created for each call instead of being kept as a member, so concurrent
    // searches on one Pattern each use their own.
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(code_, nullptr);
    if (data == nullptr) return fail("out of memory");
    // Start offset 0 with no options: the search is unanchored unless the pattern itself uses ^ or
    // $.
    int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0,
                         data, context_);
    pcre2_match_data_free(data);
    if (rc >= 0) return true;
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    // Hitting any of the three limits gives one message, distinct from other PCRE2 errors.
    if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT ||
        rc == PCRE2_ERROR_HEAPLIMIT) {
      return fail("the pattern needs too much work on this value");
    }
    return fail(error_text(rc));
  }

 private:
  Pattern(std::string source, pcre2_code* code, pcre2_match_context* context)
      : source_(std::move(source)), code_(code), context_(context) {}

  static std::string error_text(int code) {
    std::array<PCRE2_UCHAR, 256> buffer{};
    int n = pcre2_get_error_message(code, buffer.data(), buffer.size());
    // A negative result means the code is unknown or its message did not fit the buffer, so the
    // number alone is shown.
    if (n < 0) return fmt::format("PCRE2 error {}", code);
    return std::string(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(n));
  }

  std::string source_;
  pcre2_code* code_;
  pcre2_match_context* context_;
};

namespace {

constexpr std::array<std::string_view, 7> kTypeNames = {"string", "number", "integer", "boolean",
                                                        "array",  "object", "null"};

Result<std::uint64_t> read_bound(const Json& schema, const char* keyword) {
  const Json& v = schema.at(keyword);
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (d >= 0 && d < 1.8e19 && std::floor(d) == d) return static_cast<std::uint64_t>(d);
  }
  return fail(fmt::format("\"{}\" must be a non-negative integer, not {}", keyword, json::dump(v)));
}

Result<std::shared_ptr<const CompiledSchema>> compile_at(const Json& schema, std::size_t depth) {
  // Depth starts at 0 and each items level adds 1, so 33 nested schemas compile and one more
  // fails.
  if (depth > kMaxSchemaDepth) {
    return fail(fmt::format("schemas nest deeper than {} levels", kMaxSchemaDepth));
  }
  if (!schema.is_object()) {
    return fail(fmt::format("a schema must be a JSON object, not {}", json::type_name(schema)));
  }
  auto out = std::make_shared<CompiledSchema>();
  // Accepts one name or a non-empty array of names. Every name must appear in kTypeNames, so a
  // misspelt type fails compilation instead of refusing every value later.
  if (schema.contains("type")) {
    const Json& t = schema.at("type");
    std::vector<std::string> types;
    if (t.is_string()) {
      types.push_back(t.get<std::string>());
    } else if (t.is_array() && !t.empty()) {
      for (const Json& e : t) {
        if (!e.is_string()) return fail("\"type\" must be a type name or an array of them");
        types.push_back(e.get<std::string>());
      }
    } else {
      return fail("\"type\" must be a type name or an array of them");
    }
    for (const std::string& name : types) {
      if (std::find(kTypeNames.begin(), kTypeNames.end(), name) == kTypeNames.end()) {
        return fail(fmt::format("\"type\" names an unknown type {}", json::dump(Json(name))));
      }
    }
    out->types = std::move(types);
  }
  // Each entry pairs a keyword with a pointer to the member it fills, so the four bounds share one
  // read_bound path. The tests show that a bad bound's message reaches the caller.
  for (auto [keyword, field] : {std::pair{"minItems", &CompiledSchema::min_items},
                                std::pair{"maxItems", &CompiledSchema::max_items},
                                std::pair{"minLength", &CompiledSchema::min_length},
                                std::pair{"maxLength", &CompiledSchema::max_length}}) {
    if (!schema.contains(keyword)) continue;
    PELM_ASSIGN((*out).*field, read_bound(schema, keyword));
  }
  if (schema.contains("uniqueItems")) {
    const Json& u = schema.at("uniqueItems");
    if (!u.is_boolean()) return fail("\"uniqueItems\" must be true or false");
    out->unique_items = u.get<bool>();
  }
  if (schema.contains("pattern")) {
    const Json& p = schema.at("pattern");
    if (!p.is_string()) return fail("\"pattern\" must be a string");
    PELM_ASSIGN(out->pattern, Pattern::compile(p.get<std::string>()));
  }
  if (schema.contains("items")) {
    auto items = compile_at(schema.at("items"), depth + 1);
    // The nested error is prefixed so the message shows where it arose, for example "in \"items\":
    // a schema must be a JSON object".
    if (!items) return std::unexpected(std::move(items).error().context("in \"items\""));
    out->items = std::move(*items);
  }
  return std::shared_ptr<const CompiledSchema>(std::move(out));
}

// A text that equal JSON values share (numbers compared by value, object members in any
// order), for "uniqueItems".
void append_canonical(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      std::vector<std::pair<std::string, const Json*>> members;
      // Members are sorted by key, so {"a":1,"b":2} and {"b":2,"a":1} produce the same text.
      for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(it.key(), &it.value());
      std::sort(members.begin(), members.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      out += '{';
      for (const auto& [key, value] : members) {
        out += json::dump(Json(key));
        out += ':';
        append_canonical(out, *value);
        out += ',';
      }
      out += '}';
      return;
    }
    case Json::value_t::array:
      out += '[';
      for (const Json& e : v) {
        append_canonical(out, e);
        out += ',';
      }
      out += ']';
      return;
    case Json::value_t::number_float: {
      double d = v.get<double>();
      // A whole double under 9.0e15, which is below 2^53, prints as an integer. So 1.0 gives "1",
      // the text integers get from json::dump in the default branch, and [1, 1.0] counts as a
      // repeat.
      if (std::floor(d) == d && std::fabs(d) < 9.0e15) {
        out += fmt::format("{}", static_cast<std::int64_t>(d));
      } else {
        out += fmt::format("{}", d);
      }
      return;
    }
    case Json::value_t::string: {
      const std::string& str = v.get_ref<const std::string&>();
      // The length prefix keeps strings apart from other values: the string "1" becomes s1:1,
      // while the number 1 stays 1.
      out += fmt::format("s{}:", str.size());
      out += str;
      return;
    }
    default:
      out += json::dump(v);
      return;
  }
}

std::string plural(std::uint64_t n, std::string_view word) {
  // For example, plural(1, "item") gives "1 item" and plural(0, "item") gives "0 items".
  return fmt::format("{} {}{}", n, word, n == 1 ? "" : "s");
}

}  // namespace

Result<std::shared_ptr<const CompiledSchema>> compile_schema(const Json& schema) {
  return compile_at(schema, 0);
}

bool has_schema_type(const Json& value, std::string_view type) {
  if (type == "string") return value.is_string();
  if (type == "number") return value.is_number();
  if (type == "integer") {
    if (value.is_number_integer() || value.is_number_unsigned()) return true;
    if (!value.is_number_float()) return false;
    double d = value.get<double>();
    // A whole double such as 2.0 counts as an integer. isfinite keeps infinity out, since its
    // floor equals itself.
    return std::isfinite(d) && std::floor(d) == d;
  }
  if (type == "boolean") return value.is_boolean();
  if (type == "array") return value.is_array();
  if (type == "object") return value.is_object();
  if (type == "null") return value.is_null();
  // Unknown names match nothing.
  return false;
}

std::string ValuePath::render() const {
  // The top of the path is the parameter name, and each deeper level appends its index. The second
  // element of v renders as v[1], and nested arrays give v[1][0].
  if (parent == nullptr) return std::string(name);
  return fmt::format("{}[{}]", parent->render(), index);
}

std::optional<std::string> find_violation(const CompiledSchema& schema, const Json& value,
                                          const ValuePath& at) {
  // The path string is built only on the branches that return a message.
  const auto path = [&at] { return at.render(); };
  if (schema.types) {
    bool ok = false;
    // The type list is a union: one matching name is enough.
    for (const std::string& type : *schema.types) ok = ok || has_schema_type(value, type);
    if (!ok) {
      std::string wanted;
      for (std::size_t i = 0; i < schema.types->size(); ++i) {
        // Joins the names with commas and a final "or": ["integer", "null"] gives "integer or
        // null", and three names give "a, b or c".
        if (i > 0) wanted += i + 1 == schema.types->size() ? " or " : ", ";
        wanted += (*schema.types)[i];
      }
      return fmt::format("argument `{}` must be of type {}, not {}", path(), wanted,
                         json::type_name(value));
    }
  }
  // Array keywords apply only to arrays and string keywords only to strings. minItems on a string,
  // or minLength on an array, is ignored.
  if (value.is_array()) {
    std::uint64_t n = value.size();
    if (schema.min_items && n < *schema.min_items) {
      return fmt::format("argument `{}` needs at least {}, and has {}", path(),
                         plural(*schema.min_items, "item"), n);
    }
    if (schema.max_items && n > *schema.max_items) {
      return fmt::format("argument `{}` takes at most {}, and has {}", path(),
                         plural(*schema.max_items, "item"), n);
    }
    // Each item's canonical text is a map key. The first repeat reports the stored index of the
    // earlier item and the current index, for example items 0 and 2 for ["a","b","a"].
    if (schema.unique_items) {
      std::unordered_map<std::string, std::size_t> seen;
      for (std::size_t i = 0; i < value.size(); ++i) {
        std::string key;
        append_canonical(key, value[i]);
        auto [it, inserted] = seen.emplace(std::move(key), i);
        if (!inserted) {
          return fmt::format("argument `{}` must not repeat an item: items {} and {} are equal",
                             path(), it->second, i);
        }
      }
    }
    if (schema.items) {
      for (std::size_t i = 0; i < value.size(); ++i) {
        // The child path points at the caller's path, which outlives the recursive call. The first
        // element that fails stops the scan.
        if (auto v = find_violation(*schema.items, value[i], ValuePath{&at, {}, i})) return v;
      }
    }
  }
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    // Invalid UTF-8 is refused before any length or pattern check runs.
    if (!text::is_valid_utf8(s)) return fmt::format("argument `{}` is not valid UTF-8", path());
    // Lengths are measured with char_count, not in bytes. The tests expect one four-byte sequence
    // to count as one character.
    std::uint64_t chars = text::char_count(s);
    if (schema.min_length && chars < *schema.min_length) {
      return fmt::format("argument `{}` needs at least {}, and has {}", path(),
                         plural(*schema.min_length, "character"), chars);
    }
    if (schema.max_length && chars > *schema.max_length) {
      return fmt::format("argument `{}` takes at most {}, and has {}", path(),
                         plural(*schema.max_length, "character"), chars);
    }
    if (schema.pattern) {
      auto found = schema.pattern->search(s);
      // A search that cannot finish, for example one that hits a limit, refuses the value and
      // gives the reason, rather than letting the value pass.
      if (!found) {
        return fmt::format("argument `{}` could not be checked against the pattern {}: {}", path(),
                           json::dump(Json(schema.pattern->source())), found.error().message());
      }
      if (!*found) {
        return fmt::format("argument `{}` does not match the pattern {}", path(),
                           json::dump(Json(schema.pattern->source())));
      }
    }
  }
  return std::nullopt;
}

}  // namespace pelm::actions::detail
