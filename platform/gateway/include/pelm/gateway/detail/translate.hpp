// The gateway's readers and writers of what crosses the wire, apart from the transfer itself:
// the translation between the Messages style and OpenAI-compatible chat completions, the
// error message in a service's refusal, and the Retry-After header. Internal to the gateway;
// included only by its own sources, its tests and the fuzz targets.
//
// Everything here reads untrusted text: nothing throws, and a failure is an error text.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "pelm/base/error.hpp"
#include "pelm/base/json.hpp"

namespace pelm::gateway::detail {

// A Messages-style request as a chat completion request for `model`:
//   "system" (a string or text blocks)        -> a first message of role "system"
//   "tools" [{name, description, input_schema}] -> [{"type": "function", "function":
//                                                   {name, description, parameters}}]
//   an assistant message's "tool_use" blocks  -> its "tool_calls" (input as JSON text)
//   a user message's "tool_result" blocks     -> one message of role "tool" each, in order,
//                                                before the message's text (if any)
//   "max_tokens"                              -> "max_tokens"
[[nodiscard]] Result<Json> to_chat_completion(const Json& messages_request, std::string_view model);

// A chat completion answer as a Messages-style response: the first choice's text and refusal
// become "text" blocks, its tool calls "tool_use" blocks (arguments read as JSON; text that is
// not JSON is kept as a string input, which the planner counts as no input), and its
// finish_reason the "stop_reason": stop -> end_turn, length -> max_tokens, tool_calls and
// function_call -> tool_use, content_filter -> refusal, any other text as it is. A non-empty
// refusal makes the stop reason "refusal". The error says what made the answer unreadable.
[[nodiscard]] Result<Json> from_chat_completion(std::string_view body);

// The service's own explanation in an error answer of either kind ({"error": {"message": ...}},
// {"error": "..."} or {"message": "..."}), cut to 200 characters with control characters
// replaced by spaces; nullopt when the body holds none.
std::optional<std::string> service_error_message(std::string_view body);

// How long a Retry-After value asks to wait: whole seconds, or an HTTP date measured against
// `now` (a date in the past asks for no wait); nullopt when it is neither.
std::optional<std::chrono::nanoseconds> parse_retry_after(
    std::string_view value, std::chrono::system_clock::time_point now);

}  // namespace pelm::gateway::detail
