// Internal: the JSON form of the chat model's enums, for the field-listing reader and
// writer. Include before the first json::write_value / read_value of a chat record.
#pragma once

#include <string>

#include "pelm/base/json_record.hpp"
#include "pelm/chat/doc.hpp"

namespace pelm::json {

namespace chat_detail {
// Enums written as fixed names.
template <class E, std::size_t N>
Json write_named(const std::pair<E, const char*> (&names)[N], E value) {
  // Linear scan of the table; a value with no entry is written as JSON null.
  for (const auto& [v, name] : names)
    if (v == value) return name;
  return nullptr;
}
// Accepts only a JSON string exactly equal to a table name (case-sensitive). A non-string or
// unknown name fails with "expected " plus the description, and out is left unchanged.
template <class E, std::size_t N>
Result<void> read_named(const std::pair<E, const char*> (&names)[N], const Json& j, E& out,
                        const char* expected) {
  if (j.is_string())
    for (const auto& [v, name] : names)
      if (j.get_ref<const std::string&>() == name) {
        out = v;
        return {};
      }
  return fail(std::string("expected ") + expected);
}
// These names are the stored form, so renaming one makes existing records unreadable.
inline constexpr std::pair<chat::SpanUnit, const char*> kSpanUnits[] = {
    {chat::SpanUnit::Chars, "Chars"}, {chat::SpanUnit::Bytes, "Bytes"}};
inline constexpr std::pair<chat::ReasoningRoute, const char*> kRoutes[] = {
    {chat::ReasoningRoute::Model, "model"}, {chat::ReasoningRoute::Floor, "floor"}};
// Capitalised here for JSON records; the channel maps in the document store kind as lowercase
// "voice", which is read separately.
inline constexpr std::pair<chat::ChannelKind, const char*> kChannelKinds[] = {
    {chat::ChannelKind::Text, "Text"}, {chat::ChannelKind::Voice, "Voice"}};
}  // namespace chat_detail

// Each specialisation routes one enum through the shared name tables for write_value and
// read_value.
template <>
struct Codec<chat::SpanUnit> {
  static Json write(chat::SpanUnit v) {
    return chat_detail::write_named(chat_detail::kSpanUnits, v);
  }
  static Result<void> read(const Json& j, chat::SpanUnit& out) {
    return chat_detail::read_named(chat_detail::kSpanUnits, j, out, "\"Chars\" or \"Bytes\"");
  }
};

template <>
struct Codec<chat::ReasoningRoute> {
  static Json write(chat::ReasoningRoute v) {
    return chat_detail::write_named(chat_detail::kRoutes, v);
  }
  static Result<void> read(const Json& j, chat::ReasoningRoute& out) {
    return chat_detail::read_named(chat_detail::kRoutes, j, out, "\"model\" or \"floor\"");
  }
};

template <>
struct Codec<chat::ChannelKind> {
  static Json write(chat::ChannelKind v) {
    return chat_detail::write_named(chat_detail::kChannelKinds, v);
  }
  static Result<void> read(const Json& j, chat::ChannelKind& out) {
    return chat_detail::read_named(chat_detail::kChannelKinds, j, out, "\"Text\" or \"Voice\"");
  }
};

}  // namespace pelm::json
