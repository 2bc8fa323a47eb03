/*
 * Converts word-processor actions and operations to and from JSON and builds actions from the
 * arguments a catalogue entry receives. The json Codec specialisations teach the shared record
 * reader and writer the Region enum, the tagged scalar values and mark spans, so read_record and
 * write_value can handle whole WordProcessorAction and WordProcessorOperation values. encode pairs
 * that JSON with kActionKind or kOperationKind. The encoders check the caller's arguments before
 * wrapping them in an action, and give an invalid_arguments error instead when they do not pass.
 */
#include "pelm/word_processor/actions.hpp"

#include <limits>
#include <type_traits>

#include "pelm/base/json_record.hpp"
#include "pelm/folio/links.hpp"
#include "pelm/base/text.hpp"

namespace pelm::json {

template <>
struct Codec<word_processor::Region> {
  // Writes the name actions::name gives the value. read accepts only the exact, case-sensitive
  // strings Body, Header and Footer, so anything else, "body" included, fails with the
  // unknown-region message.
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
  // The value is a single-key object naming its variant: {"Int": 3} gives tag name Int with fields
  // pointing at 3. A tag without fields is refused.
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
  // Both directions use the tagged form shared with AttrValue, so what to_json writes is the form
  // read_scalar_variant reads.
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
    // All four members must be present before any is read, so a missing one is reported by name.
    // Each read error is tagged with its member name through PELM_TRY_CTX.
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

// Wraps the kind-and-JSON pair from encode as the success value of an Encoded result, for the
// encoders below.
actions::Encoded encoded_action(const WordProcessorAction& action) { return encode(action); }

}  // namespace

// Each alternative becomes a tagged object: true gives {"Bool": true}, 7 gives {"Int": 7}, and any
// other alternative is written under Str.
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

// Uses the same tags as the MarkValue form, plus Float for doubles. read_scalar_variant accepts
// Float only for AttrValue.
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
  // Each alternative type carries its own kName, so the visit returns the name of whichever action
  // the variant holds.
  return std::visit([](const auto& a) { return std::remove_cvref_t<decltype(a)>::kName; }, action);
}

// The kind selects the registry entry that reads the payload: kActionKind for edits,
// kOperationKind for the operations below.
actions::EncodedAction encode(const WordProcessorAction& action) {
  return {std::string(kActionKind), to_json(action)};
}
actions::EncodedAction encode(const WordProcessorOperation& operation) {
  return {std::string(kOperationKind), to_json(operation)};
}

// Accepts 1 to 128 ASCII letters, digits, hyphens and underscores. "Heading_1" passes, "Heading 1"
// fails on the space, and any byte outside ASCII fails.
bool is_name(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool is_safe_hyperlink(std::string_view target) { return folio::is_safe_link_target(target); }

namespace encoders {

using actions::ActionArgs;
using actions::ActionError;
using actions::Encoded;

// The author is trimmed and must not end up empty. The body may be empty but must not exceed
// kTextLimit characters, counted with text::char_count rather than in bytes. The date is passed
// through unchecked, or empty when not given. Either failure gives the one combined message.
Encoded add_comment(const std::string& block, std::uint64_t start, std::uint64_t end,
                    const ActionArgs& args) {
  const std::string given_author = args.text("author").value_or("");
  std::string author(text::trim(given_author));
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

// Applies the same checks as add_comment to a reply aimed at the comment id captured when the
// catalogue was built.
Encoded reply(const std::string& comment, const ActionArgs& args) {
  const std::string given_author = args.text("author").value_or("");
  std::string author(text::trim(given_author));
  std::string body = args.text("text").value_or("");
  if (author.empty() || text::char_count(body) > kTextLimit)
    return std::unexpected(
        ActionError::invalid_arguments("reply author is required and reply text is too long"));
  return encoded_action(action::ReplyToComment{.comment = comment,
                                               .author = std::move(author),
                                               .date = args.text("date").value_or(""),
                                               .text = std::move(body)});
}

// Only the presence of text is checked, so an empty string is a valid replacement. The bounds come
// from the captured selection, never from the arguments.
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

// Folio canonicalises the trimmed target, and a target it refuses gives the error. The result is
// written as a link mark over every span given, with nothing else cleared.
Encoded set_hyperlink(Region region, const std::vector<Span>& spans, const ActionArgs& args) {
  const std::string given_target = args.text("target").value_or("");
  auto target = folio::canonical_link_target(text::trim(given_target));
  if (!target)
    return std::unexpected(
        ActionError::invalid_arguments("hyperlink target must use https:, mailto:, or #bookmark"));
  return encoded_action(action::SetMark{.region = region,
                                        .spans = spans,
                                        .name = "link",
                                        .value = MarkValue(std::move(*target)),
                                        .also_clear = {}});
}

// The content hash comes from the content-input parameter and is looked up in store, or in the
// default store when store is null. Width and height come from sniffing the bytes. An unknown or
// zero dimension leaves that field unset rather than zero.
Encoded place_image(const std::string& block, std::uint64_t at, const ActionArgs& args,
                    const folio::blobstore::Store* store) {
  std::string hash = args.text(actions::kTextInputParam).value_or("");
  auto bytes = store != nullptr ? store->get(hash) : folio::blobstore::get(hash);
  if (!bytes)
    return std::unexpected(
        ActionError::invalid_arguments("content `" + hash + "` is not available on this machine"));
  auto sniffed = folio::blobstore::sniff(*bytes);
  action::InsertImage image{
      .block = block, .at = at, .bytes = std::move(*bytes), .width = {}, .height = {}};
  if (sniffed.width && *sniffed.width != 0) image.width = *sniffed.width;
  if (sniffed.height && *sniffed.height != 0) image.height = *sniffed.height;
  return encoded_action(std::move(image));
}

}  // namespace encoders
}  // namespace pelm::word_processor
