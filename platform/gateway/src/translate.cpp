/*
 * Converts requests and answers between the Messages shape and the chat-completions shape, and
 * reads error bodies and Retry-After values from the model service. to_chat_completion walks a
 * request's system text, each message and its tools. It hands assistant turns to
 * translate_assistant and every other role to translate_user, which append one or more chat
 * messages to a shared array. from_chat_completion reads only the first choice of an answer and
 * rebuilds content blocks and a stop reason from it. All lookups go through member and
 * string_member, which return null on a missing or mistyped field, so malformed input either drops
 * a part or fails the Result.
 */
#include "pelm/gateway/detail/translate.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include "pelm/base/text.hpp"

namespace pelm::gateway::detail {
namespace {

// Returns null for a non-object as well as for a missing name, so callers can probe any JSON
// value, such as array elements of unknown shape, without checking its type first.
const Json* member(const Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// The pointer points into object itself, so it is valid only while object lives unchanged; a
// present but non-string value counts as absent.
const std::string* string_member(const Json& object, const char* name) {
  const Json* value = member(object, name);
  return value != nullptr && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

// The text of a "text" block list or a plain string; other blocks are left out.
std::string text_of(const Json& content) {
  // A plain string comes back whole; anything that is neither a string nor an array, such as null,
  // gives empty text.
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (!content.is_array()) return out;
  for (const auto& block : content) {
    const std::string* type = string_member(block, "type");
    const std::string* text = string_member(block, "text");
    if (type == nullptr || text == nullptr || *type != "text") continue;
    // Blocks are joined with a newline, so [text "a", image, text "b"] gives "a\nb"; a skipped
    // block adds no separator.
    if (!out.empty()) out += "\n";
    out += *text;
  }
  return out;
}

// A tool without input_schema gets empty parameters, and a missing name or description is left out
// rather than failing the request.
Json translate_tool(const Json& tool) {
  Json function = Json::object();
  if (const Json* name = member(tool, "name")) function["name"] = *name;
  if (const Json* description = member(tool, "description")) function["description"] = *description;
  const Json* schema = member(tool, "input_schema");
  function["parameters"] = schema != nullptr ? *schema : Json::object();
  return Json{{"type", "function"}, {"function", std::move(function)}};
}

void translate_assistant(const Json& content, Json& out) {
  Json message{{"role", "assistant"}};
  // String content passes through as it is; otherwise the text blocks become content and each
  // tool_use block becomes a tool call.
  if (content.is_string()) {
    message["content"] = content;
    out.push_back(std::move(message));
    return;
  }
  const std::string text = text_of(content);
  // A turn holding only tool_use blocks gets content null rather than an empty string.
  message["content"] = text.empty() ? Json(nullptr) : Json(text);
  Json calls = Json::array();
  if (content.is_array()) {
    for (const auto& block : content) {
      const std::string* type = string_member(block, "type");
      if (type == nullptr || *type != "tool_use") continue;
      const Json* input = member(block, "input");
      // Arguments go out as JSON text, and an input that is missing or not an object is sent as
      // "{}"; a missing id or name becomes an empty string.
      Json function{{"name", block.value("name", Json(""))},
                    {"arguments",
                     json::dump(input != nullptr && input->is_object() ? *input : Json::object())}};
      calls.push_back(Json{{"id", block.value("id", Json(""))},
                           {"type", "function"},
                           {"function", std::move(function)}});
    }
  }
  // tool_calls is set only when at least one tool_use block was found.
  if (!calls.empty()) message["tool_calls"] = std::move(calls);
  out.push_back(std::move(message));
}

void translate_user(const Json& content, Json& out) {
  // A non-array content becomes one user message; a value that is neither string nor array is sent
  // as empty text.
  if (!content.is_array()) {
    out.push_back(Json{{"role", "user"}, {"content", content.is_string() ? content : Json("")}});
    return;
  }
  // Each tool_result block becomes its own tool message ahead of the user text, so a turn with two
  // results and some text yields two tool messages and then one user message. Only the text blocks
  // of a result's content survive, through text_of.
  for (const auto& block : content) {
    const std::string* type = string_member(block, "type");
    if (type == nullptr || *type != "tool_result") continue;
    const Json* result = member(block, "content");
    out.push_back(Json{{"role", "tool"},
                       {"tool_call_id", block.value("tool_use_id", Json(""))},
                       {"content", result != nullptr ? text_of(*result) : std::string()}});
  }
  // A turn made only of tool results adds no empty user message.
  if (const std::string text = text_of(content); !text.empty()) {
    out.push_back(Json{{"role", "user"}, {"content", text}});
  }
}

// Unknown finish reasons pass through unchanged, so "foo" stays "foo".
std::string stop_reason_of(const std::string& finish_reason) {
  if (finish_reason == "stop") return "end_turn";
  if (finish_reason == "length") return "max_tokens";
  if (finish_reason == "tool_calls" || finish_reason == "function_call") return "tool_use";
  if (finish_reason == "content_filter") return "refusal";
  return finish_reason;
}

}  // namespace

// The model argument replaces whatever model the request named, and any failure returns before a
// partial body is built.
Result<Json> to_chat_completion(const Json& request, std::string_view model) {
  if (!request.is_object()) return fail("the request is not a JSON object");
  Json out = Json::object();
  out["model"] = std::string(model);
  if (const Json* max_tokens = member(request, "max_tokens")) out["max_tokens"] = *max_tokens;
  Json messages = Json::array();
  // A system prompt given as a string or as text blocks becomes the first message; empty text adds
  // none.
  if (const Json* system = member(request, "system")) {
    if (const std::string text = text_of(*system); !text.empty()) {
      messages.push_back(Json{{"role", "system"}, {"content", text}});
    }
  }
  const Json* conversation = member(request, "messages");
  if (conversation == nullptr || !conversation->is_array()) {
    return fail("the request has no \"messages\" array");
  }
  for (const auto& message : *conversation) {
    const std::string* role = string_member(message, "role");
    const Json* content = member(message, "content");
    // One malformed message fails the whole request instead of being dropped.
    if (role == nullptr || content == nullptr) {
      return fail("a message of the request has no role or no content");
    }
    // Any role other than "assistant" is translated as a user turn.
    if (*role == "assistant") {
      translate_assistant(*content, messages);
    } else {
      translate_user(*content, messages);
    }
  }
  out["messages"] = std::move(messages);
  if (const Json* tools = member(request, "tools"); tools != nullptr && tools->is_array()) {
    Json functions = Json::array();
    for (const auto& tool : *tools) functions.push_back(translate_tool(tool));
    // An empty tools array leaves "tools" out of the request altogether.
    if (!functions.empty()) out["tools"] = std::move(functions);
  }
  return out;
}

Result<Json> from_chat_completion(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) return fail(fmt::format("not JSON ({})", parsed.error().message()));
  const Json& root = *parsed;
  if (!root.is_object()) return fail("not a JSON object");
  // Only the first choice is read; a missing, non-array or empty choices fails.
  const Json* choices = member(root, "choices");
  if (choices == nullptr || !choices->is_array() || choices->empty()) {
    return fail("no \"choices\"");
  }
  const Json& choice = (*choices)[0];
  const Json* message = member(choice, "message");
  if (message == nullptr || !message->is_object()) return fail("the first choice has no message");

  Json content = Json::array();
  // Content may be null, a string or text parts; null reads as empty text and adds no block.
  if (const Json* text = member(*message, "content"); text != nullptr) {
    if (const std::string joined = text_of(*text); !joined.empty()) {
      content.push_back(Json{{"type", "text"}, {"text", joined}});
    }
  }
  // stop_reason stays JSON null when the choice has no string finish_reason.
  Json stop_reason = nullptr;
  if (const std::string* finish = string_member(choice, "finish_reason")) {
    stop_reason = stop_reason_of(*finish);
  }
  // A non-empty refusal is appended as text and overrides finish_reason, so stop_reason becomes
  // "refusal" even when finish_reason said "stop".
  if (const std::string* refusal = string_member(*message, "refusal");
      refusal && !refusal->empty()) {
    content.push_back(Json{{"type", "text"}, {"text", *refusal}});
    stop_reason = "refusal";
  }
  if (const Json* calls = member(*message, "tool_calls"); calls != nullptr) {
    if (!calls->is_array()) return fail("\"tool_calls\" is not an array");
    for (const auto& call : *calls) {
      Json block{{"type", "tool_use"}};
      if (const Json* id = member(call, "id"); id != nullptr && id->is_string()) block["id"] = *id;
      const Json* function = member(call, "function");
      if (const std::string* name = function ? string_member(*function, "name") : nullptr) {
        block["name"] = *name;
      }
      Json input = Json::object();
      // String arguments are parsed as JSON: "{}" gives an empty object, and text that does not
      // parse is kept as the raw string. Non-string arguments are used as they are, and null or
      // missing ones give an empty object.
      if (const Json* arguments = function ? member(*function, "arguments") : nullptr) {
        if (arguments->is_string()) {
          auto read = json::parse(arguments->get<std::string>());
          input = read ? std::move(*read) : *arguments;
        } else if (!arguments->is_null()) {
          input = *arguments;
        }
      }
      block["input"] = std::move(input);
      content.push_back(std::move(block));
    }
  }
  // id and model are copied only when they are strings.
  Json out{{"type", "message"}, {"role", "assistant"}};
  if (const Json* id = member(root, "id"); id != nullptr && id->is_string()) out["id"] = *id;
  if (const Json* model = member(root, "model"); model != nullptr && model->is_string()) {
    out["model"] = *model;
  }
  out["content"] = std::move(content);
  out["stop_reason"] = std::move(stop_reason);
  return out;
}

// Looks for the explanation in "error", either a string or an object's "message", and then in a
// top-level "message". Anything else, including a body that is not a JSON object, gives nullopt.
std::optional<std::string> service_error_message(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const std::string* found = nullptr;
  if (const Json* error = member(*parsed, "error")) {
    found = error->is_string() ? error->get_ptr<const std::string*>()
                               : string_member(*error, "message");
  }
  if (found == nullptr) found = string_member(*parsed, "message");
  if (found == nullptr) return std::nullopt;
  std::string cleaned;
  // Only what text::substr_chars returns for the first 200 is kept. Bytes below 0x20 and DEL
  // become spaces so the message stays on one line, while bytes at or above 0x80 are kept.
  for (char c : text::substr_chars(*found, 0, 200)) {
    cleaned.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c);
  }
  const std::string_view trimmed = text::trim(cleaned);
  // A message made only of control characters and spaces counts as no message.
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Reads Retry-After as whole seconds or an HTTP date and gives the wait counted from now.
std::optional<std::chrono::nanoseconds> parse_retry_after(
    std::string_view value, std::chrono::system_clock::time_point now) {
  const std::string_view trimmed = text::trim(value);
  // Checked first, because the digit loop below would accept an empty string as a number.
  if (trimmed.empty()) return std::nullopt;
  bool digits = true;
  for (char c : trimmed) digits = digits && c >= '0' && c <= '9';
  if (digits) {
    // More than a day is as good as forever for a planning deadline.
    if (trimmed.size() > 6) return std::chrono::hours(24);
    // At most six digits reach here, so the sum cannot overflow: "120" gives 120 s.
    long long seconds = 0;
    for (char c : trimmed) seconds = seconds * 10 + (c - '0');
    return std::chrono::seconds(seconds);
  }
  const std::string date(trimmed);
  // c_str would cut the text at an embedded NUL, so such a value is refused instead of being
  // parsed in part.
  if (date.find('\0') != std::string::npos) return std::nullopt;
  const time_t when = curl_getdate(date.c_str(), nullptr);
  if (when == -1) return std::nullopt;
  const auto at = std::chrono::system_clock::from_time_t(when);
  // A date already past means asking again at once.
  if (at <= now) return std::chrono::nanoseconds(0);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at - now);
}

}  // namespace pelm::gateway::detail
