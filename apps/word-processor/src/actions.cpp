#include "pelm/word_processor/actions.hpp"

#include <uriparser/Uri.h>

#include <limits>
#include <type_traits>

#include "pelm/base/text.hpp"

namespace pelm::word_processor {
namespace {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
concept Record = requires(T& t) {
  T::fields(t, [](std::string_view, auto&) {});
};

template <class T>
concept Variant = requires {
  std::variant_size<T>::value;
};

template <class T>
Json write(const T& value);
template <class T>
Result<void> read(const Json& json, T& out);

// One variant alternative: bare name for a unit, else {"Name": {fields}}.
template <class T>
Json write_alternative(const T& alt) {
  if constexpr (requires { T::kUnit; }) {
    return json::unit(T::kName);
  } else {
    Json fields = Json::object();
    T::fields(alt, [&](std::string_view key, const auto& field) { fields[key] = write(field); });
    return json::tagged(T::kName, std::move(fields));
  }
}

template <class T>
Json write(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return value;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return value;
  } else if constexpr (std::is_same_v<T, double>) {
    return value;
  } else if constexpr (std::is_integral_v<T>) {
    return value;
  } else if constexpr (std::is_same_v<T, Region>) {
    return std::string(name(value));
  } else if constexpr (std::is_same_v<T, MarkSpan>) {
    Json j = Json::object();
    j["start"] = value.start;
    j["end"] = value.end;
    j["name"] = value.name;
    j["value"] = to_json(value.value);
    return j;
  } else if constexpr (std::is_same_v<T, MarkValue>) {
    return to_json(value);
  } else if constexpr (std::is_same_v<T, AttrValue>) {
    return to_json(value);
  } else if constexpr (IsOptional<T>::value) {
    return value ? write(*value) : Json(nullptr);
  } else if constexpr (IsVector<T>::value) {
    Json arr = Json::array();
    for (const auto& item : value) arr.push_back(write(item));
    return arr;
  } else if constexpr (Variant<T>) {
    return std::visit([](const auto& alt) { return write_alternative(alt); }, value);
  } else {
    static_assert(Record<T>);
    Json j = Json::object();
    T::fields(value, [&](std::string_view key, const auto& field) { j[key] = write(field); });
    return j;
  }
}

Result<void> read_fields_into(const Json* fields, auto& out) {
  using T = std::remove_cvref_t<decltype(out)>;
  if (fields == nullptr || !fields->is_object()) return fail("expected an object of fields");
  Result<void> result;
  T::fields(out, [&](std::string_view key, auto& field) {
    if (!result) return;
    using F = std::remove_cvref_t<decltype(field)>;
    auto it = fields->find(key);
    if (it == fields->end()) {
      if constexpr (IsOptional<F>::value) {
        field.reset();
        return;
      } else {
        result = fail("missing member \"" + std::string(key) + "\"");
        return;
      }
    }
    auto r = read(*it, field);
    if (!r) result = std::unexpected(std::move(r).error().context(std::string(key)));
  });
  return result;
}

template <class V, std::size_t I = 0>
Result<void> read_alternative(const json::Tagged& tagged, V& out) {
  if constexpr (I == std::variant_size_v<V>) {
    return fail("unknown variant \"" + tagged.name + "\"");
  } else {
    using Alt = std::variant_alternative_t<I, V>;
    if (tagged.name != Alt::kName) return read_alternative<V, I + 1>(tagged, out);
    Alt alt{};
    if constexpr (requires { Alt::kUnit; }) {
      if (tagged.fields != nullptr) return fail(tagged.name + " takes no fields");
    } else {
      PELM_TRY_CTX(read_fields_into(tagged.fields, alt), tagged.name);
    }
    out = std::move(alt);
    return {};
  }
}

template <class T>
Result<void> read(const Json& j, T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return fail("expected a boolean");
    out = j.get<bool>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return fail("expected a string");
    out = j.get<std::string>();
  } else if constexpr (std::is_same_v<T, double>) {
    if (!j.is_number()) return fail("expected a number");
    out = j.get<double>();
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    bool in_range =
        (j.is_number_unsigned() && j.get<std::uint64_t>() <= 255) ||
        (j.is_number_integer() && j.get<std::int64_t>() >= 0 && j.get<std::int64_t>() <= 255);
    if (!in_range) return fail("expected a byte 0-255");
    out = static_cast<std::uint8_t>(j.get<std::int64_t>());
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    if (j.is_number_unsigned()) {
      out = j.get<std::uint64_t>();
    } else if (j.is_number_integer() && j.get<std::int64_t>() >= 0) {
      out = static_cast<std::uint64_t>(j.get<std::int64_t>());
    } else {
      return fail("expected an unsigned integer");
    }
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    if (j.is_number_unsigned()) {
      if (j.get<std::uint64_t>() >
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return fail("integer out of range");
      out = static_cast<std::int64_t>(j.get<std::uint64_t>());
    } else if (j.is_number_integer()) {
      out = j.get<std::int64_t>();
    } else {
      return fail("expected an integer");
    }
  } else if constexpr (std::is_same_v<T, Region>) {
    if (!j.is_string()) return fail("expected a region");
    const auto& s = j.get_ref<const std::string&>();
    if (s == "Body")
      out = Region::Body;
    else if (s == "Header")
      out = Region::Header;
    else if (s == "Footer")
      out = Region::Footer;
    else
      return fail("unknown region \"" + s + "\"");
  } else if constexpr (std::is_same_v<T, MarkValue> || std::is_same_v<T, AttrValue>) {
    PELM_ASSIGN(json::Tagged tagged, json::read_tagged(j));
    if (tagged.fields == nullptr) return fail("expected a value");
    const Json& v = *tagged.fields;
    if (tagged.name == "Bool") {
      bool b = false;
      PELM_TRY(read(v, b));
      out = b;
    } else if (tagged.name == "Int") {
      std::int64_t i = 0;
      PELM_TRY(read(v, i));
      out = i;
    } else if (tagged.name == "Str") {
      std::string s;
      PELM_TRY(read(v, s));
      out = std::move(s);
    } else if (std::is_same_v<T, AttrValue> && tagged.name == "Float") {
      double d = 0;
      PELM_TRY(read(v, d));
      if constexpr (std::is_same_v<T, AttrValue>) out = d;
    } else {
      return fail("unknown value variant \"" + tagged.name + "\"");
    }
  } else if constexpr (std::is_same_v<T, MarkSpan>) {
    if (!j.is_object()) return fail("expected a mark span");
    for (const char* key : {"start", "end", "name", "value"})
      if (!j.contains(key)) return fail(std::string("missing member \"") + key + "\"");
    PELM_TRY_CTX(read(j["start"], out.start), "start");
    PELM_TRY_CTX(read(j["end"], out.end), "end");
    PELM_TRY_CTX(read(j["name"], out.name), "name");
    PELM_TRY_CTX(read(j["value"], out.value), "value");
  } else if constexpr (IsOptional<T>::value) {
    if (j.is_null()) {
      out.reset();
    } else {
      typename T::value_type v{};
      PELM_TRY(read(j, v));
      out = std::move(v);
    }
  } else if constexpr (IsVector<T>::value) {
    if (!j.is_array()) return fail("expected an array");
    out.clear();
    out.reserve(j.size());
    for (std::size_t i = 0; i < j.size(); ++i) {
      typename T::value_type v{};
      PELM_TRY_CTX(read(j[i], v), "[" + std::to_string(i) + "]");
      out.push_back(std::move(v));
    }
  } else if constexpr (Variant<T>) {
    PELM_ASSIGN(json::Tagged tagged, json::read_tagged(j));
    return read_alternative(tagged, out);
  } else {
    static_assert(Record<T>);
    return read_fields_into(&j, out);
  }
  return {};
}

template <class T>
Result<T> read_whole(const Json& j) {
  T out{};
  try {
    PELM_TRY(read(j, out));
  } catch (const std::exception& e) {
    return fail(std::string("unreadable value: ") + e.what());
  }
  return out;
}

bool is_bookmark_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

std::string range_text(const UriTextRangeA& range) {
  if (range.first == nullptr || range.afterLast == nullptr) return {};
  return std::string(range.first, range.afterLast);
}

bool present(const UriTextRangeA& range) { return range.first != nullptr; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// What the hyperlink rule needs of a parsed URL.
struct ParsedUrl {
  std::string scheme;
  bool has_host = false;
  std::string user, password;
  std::string path;
};

std::optional<ParsedUrl> parse_url(const std::string& text) {
  UriUriA uri;
  const char* error_pos = nullptr;
  if (uriParseSingleUriA(&uri, text.c_str(), &error_pos) != URI_SUCCESS) return std::nullopt;
  ParsedUrl out;
  out.scheme = range_text(uri.scheme);
  out.has_host =
      present(uri.hostText) && (uri.hostText.afterLast != uri.hostText.first ||
                                uri.hostData.ip4 != nullptr || uri.hostData.ip6 != nullptr);
  if (present(uri.userInfo)) {
    std::string info = range_text(uri.userInfo);
    auto colon = info.find(':');
    out.user = info.substr(0, colon);
    if (colon != std::string::npos) out.password = info.substr(colon + 1);
  }
  bool first = true;
  for (const UriPathSegmentA* seg = uri.pathHead; seg != nullptr; seg = seg->next) {
    if (!first || uri.absolutePath) out.path += '/';
    out.path += range_text(seg->text);
    first = false;
  }
  uriFreeUriMembersA(&uri);
  return out;
}

actions::Encoded encoded_action(const WordProcessorAction& action) { return encode(action); }

}  // namespace

std::string_view name(Region region) {
  switch (region) {
    case Region::Body:
      return "Body";
    case Region::Header:
      return "Header";
    case Region::Footer:
      return "Footer";
  }
  return "Body";
}

Json to_json(const MarkValue& value) {
  return std::visit(
      [](const auto& v) -> Json {
        using V = std::remove_cvref_t<decltype(v)>;
        if constexpr (std::is_same_v<V, bool>)
          return json::tagged("Bool", v);
        else if constexpr (std::is_same_v<V, std::int64_t>)
          return json::tagged("Int", v);
        else
          return json::tagged("Str", v);
      },
      value);
}

Json to_json(const AttrValue& value) {
  return std::visit(
      [](const auto& v) -> Json {
        using V = std::remove_cvref_t<decltype(v)>;
        if constexpr (std::is_same_v<V, bool>)
          return json::tagged("Bool", v);
        else if constexpr (std::is_same_v<V, std::int64_t>)
          return json::tagged("Int", v);
        else if constexpr (std::is_same_v<V, double>)
          return json::tagged("Float", v);
        else
          return json::tagged("Str", v);
      },
      value);
}

Json to_json(const WordProcessorAction& action) { return write(action); }
Json to_json(const WordProcessorOperation& operation) { return write(operation); }
Json to_json(const TableEdit& edit) { return write(edit); }

Result<WordProcessorAction> action_from_json(const Json& value) {
  return read_whole<WordProcessorAction>(value);
}
Result<WordProcessorOperation> operation_from_json(const Json& value) {
  return read_whole<WordProcessorOperation>(value);
}

std::string_view name(const WordProcessorAction& action) {
  return std::visit([](const auto& a) { return std::remove_cvref_t<decltype(a)>::kName; }, action);
}

actions::EncodedAction encode(const WordProcessorAction& action) {
  return {std::string(kActionKind), to_json(action)};
}
actions::EncodedAction encode(const WordProcessorOperation& operation) {
  return {std::string(kOperationKind), to_json(operation)};
}

bool is_name(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  for (char c : text)
    if (!is_bookmark_char(c)) return false;
  return true;
}

bool is_safe_hyperlink(std::string_view target) {
  if (target.empty() || !text::is_valid_utf8(target)) return false;
  if (text::trim(target).size() != target.size()) return false;
  if (text::char_count(target) > 2048) return false;
  if (target.front() == '#') return is_name(target.substr(1));
  auto url = parse_url(std::string(target));
  if (!url) return false;
  if (equals_ignoring_case(url->scheme, "https"))
    return url->has_host && url->user.empty() && url->password.empty();
  if (equals_ignoring_case(url->scheme, "mailto")) {
    auto at = url->path.find('@');
    return at != std::string::npos && at != 0 && at + 1 != url->path.size();
  }
  return false;
}

namespace encoders {

using actions::ActionArgs;
using actions::ActionError;
using actions::Encoded;

Encoded add_comment(const std::string& block, std::uint64_t start, std::uint64_t end,
                    const ActionArgs& args) {
  std::string author(text::trim(args.text("author").value_or("")));
  std::string body = args.text("text").value_or("");
  if (author.empty() || text::char_count(body) > kTextLimit)
    return std::unexpected(
        ActionError::invalid_arguments("comment author is required and comment text is too long"));
  return encoded_action(action::AddComment{.block = block,
                                           .start = start,
                                           .end = end,
                                           .author = std::move(author),
                                           .date = args.text("date").value_or(""),
                                           .text = std::move(body)});
}

Encoded reply(const std::string& comment, const ActionArgs& args) {
  std::string author(text::trim(args.text("author").value_or("")));
  std::string body = args.text("text").value_or("");
  if (author.empty() || text::char_count(body) > kTextLimit)
    return std::unexpected(
        ActionError::invalid_arguments("reply author is required and reply text is too long"));
  return encoded_action(action::ReplyToComment{.comment = comment,
                                               .author = std::move(author),
                                               .date = args.text("date").value_or(""),
                                               .text = std::move(body)});
}

Encoded replace_selection(const Selection& selection, const ActionArgs& args) {
  auto replacement = args.text("text");
  if (!replacement)
    return std::unexpected(ActionError::invalid_arguments("replacement text is required"));
  return encoded_action(action::ReplaceSelection{.region = selection.region,
                                                 .start_block = selection.start_block,
                                                 .start = selection.start,
                                                 .end_block = selection.end_block,
                                                 .end = selection.end,
                                                 .ins = std::move(*replacement)});
}

Encoded set_hyperlink(Region region, const std::vector<Span>& spans, const ActionArgs& args) {
  std::string target(text::trim(args.text("target").value_or("")));
  if (!is_safe_hyperlink(target))
    return std::unexpected(
        ActionError::invalid_arguments("hyperlink target must use https:, mailto:, or #bookmark"));
  return encoded_action(action::SetMark{.region = region,
                                        .spans = spans,
                                        .name = "link",
                                        .value = MarkValue(std::move(target)),
                                        .also_clear = {}});
}

Encoded place_image(const std::string& block, std::uint64_t at, const ActionArgs& args,
                    const blobstore::Store* store) {
  std::string hash = args.text(actions::kTextInputParam).value_or("");
  auto bytes = store != nullptr ? store->get(hash) : blobstore::get(hash);
  if (!bytes)
    return std::unexpected(
        ActionError::invalid_arguments("content `" + hash + "` is not available on this machine"));
  auto sniffed = blobstore::sniff(*bytes);
  action::InsertImage image{
      .block = block, .at = at, .bytes = std::move(*bytes), .width = {}, .height = {}};
  if (sniffed.width && *sniffed.width != 0) image.width = *sniffed.width;
  if (sniffed.height && *sniffed.height != 0) image.height = *sniffed.height;
  return encoded_action(std::move(image));
}

}  // namespace encoders
}  // namespace pelm::word_processor
