#include "pelm/word_processor/actions.hpp"

#include <uriparser/Uri.h>

#include <limits>
#include <type_traits>

#include "pelm/base/json_record.hpp"
#include "pelm/base/text.hpp"

namespace pelm::json {

template <>
struct Codec<word_processor::Region> {
  static Json write(word_processor::Region value) { return std::string(actions::name(value)); }
  static Result<void> read(const Json& j, word_processor::Region& out) {
    if (!j.is_string()) return fail("expected a region");
    const auto& s = j.get_ref<const std::string&>();
    if (s == "Body")
      out = word_processor::Region::Body;
    else if (s == "Header")
      out = word_processor::Region::Header;
    else if (s == "Footer")
      out = word_processor::Region::Footer;
    else
      return fail("unknown region \"" + s + "\"");
    return {};
  }
};

// {"Bool": b}, {"Int": i}, {"Float": f} (attributes only), {"Str": s}.
template <class V>
Result<void> read_scalar_variant(const Json& j, V& out) {
  PELM_ASSIGN(Tagged tag, read_tagged(j));
  if (tag.fields == nullptr) return fail("expected a value");
  const Json& v = *tag.fields;
  if (tag.name == "Bool") {
    bool b = false;
    PELM_TRY(read_value(v, b));
    out = b;
  } else if (tag.name == "Int") {
    std::int64_t i = 0;
    PELM_TRY(read_value(v, i));
    out = i;
  } else if (tag.name == "Str") {
    std::string s;
    PELM_TRY(read_value(v, s));
    out = std::move(s);
  } else if (std::is_same_v<V, folio::AttrValue> && tag.name == "Float") {
    double d = 0;
    PELM_TRY(read_value(v, d));
    if constexpr (std::is_same_v<V, folio::AttrValue>) out = d;
  } else {
    return fail("unknown value variant \"" + tag.name + "\"");
  }
  return {};
}

template <>
struct Codec<folio::MarkValue> {
  static Json write(const folio::MarkValue& value) { return word_processor::to_json(value); }
  static Result<void> read(const Json& j, folio::MarkValue& out) {
    return read_scalar_variant(j, out);
  }
};

template <>
struct Codec<folio::AttrValue> {
  static Json write(const folio::AttrValue& value) { return word_processor::to_json(value); }
  static Result<void> read(const Json& j, folio::AttrValue& out) {
    return read_scalar_variant(j, out);
  }
};

template <>
struct Codec<folio::MarkSpan> {
  static Json write(const folio::MarkSpan& value) {
    Json j = Json::object();
    j["start"] = value.start;
    j["end"] = value.end;
    j["name"] = value.name;
    j["value"] = word_processor::to_json(value.value);
    return j;
  }
  static Result<void> read(const Json& j, folio::MarkSpan& out) {
    if (!j.is_object()) return fail("expected a mark span");
    for (const char* key : {"start", "end", "name", "value"})
      if (!j.contains(key)) return fail(std::string("missing member \"") + key + "\"");
    PELM_TRY_CTX(read_value(j["start"], out.start), "start");
    PELM_TRY_CTX(read_value(j["end"], out.end), "end");
    PELM_TRY_CTX(read_value(j["name"], out.name), "name");
    PELM_TRY_CTX(read_value(j["value"], out.value), "value");
    return {};
  }
};

}  // namespace pelm::json

namespace pelm::word_processor {
namespace {

using json::read_value;
using json::write_value;

template <class T>
Result<T> read_whole(const Json& j) {
  return json::read_record<T>(j);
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

Json to_json(const WordProcessorAction& action) { return write_value(action); }
Json to_json(const WordProcessorOperation& operation) { return write_value(operation); }
Json to_json(const TableEdit& edit) { return write_value(edit); }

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
