// What a model service sends back, for either API kind: a chat completion translated into the
// Messages style (and the translated request built back from it), the service's error
// explanation, a Retry-After value, and (with the planning loop in the build) the planner's reading
// of a Messages-style answer and its plan. Nothing may crash, hang or throw.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pelm/base/json.hpp"
#include "pelm/gateway/detail/translate.hpp"

#ifdef PELM_FUZZ_MODEL_TURN
void fuzz_model_turn(std::string_view text);  // model_turn_reader.cpp
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace detail = pelm::gateway::detail;

  // Chat completions: translate to Messages style; feed the result back as the assistant's
  // turn of a request and translate that too (tool_use blocks become tool calls again).
  if (auto messages = detail::from_chat_completion(text)) {
    (void)pelm::json::dump(*messages);
    pelm::Json request{
        {"model", "m"},
        {"max_tokens", 16},
        {"system", "s"},
        {"messages", pelm::Json::array({pelm::Json{{"role", "user"}, {"content", "u"}},
                                        pelm::Json{{"role", "assistant"},
                                                   {"content", (*messages)["content"]}}})}};
    if (auto back = detail::to_chat_completion(request, "m")) (void)pelm::json::dump(*back);
  }
  // A Messages-style request or answer read as a request (conversation content is echoed back
  // to the service in the next turn).
  if (auto parsed = pelm::json::parse(text)) {
    if (auto chat = detail::to_chat_completion(*parsed, "m")) (void)pelm::json::dump(*chat);
  }
#ifdef PELM_FUZZ_MODEL_TURN
  // A Messages-style answer as the planner reads it (either kind arrives at the planner so).
  fuzz_model_turn(text);
  if (auto messages = detail::from_chat_completion(text)) {
    fuzz_model_turn(pelm::json::dump(*messages));
  }
#endif
  (void)detail::service_error_message(text);
  (void)detail::parse_retry_after(text, std::chrono::system_clock::time_point{});
  return 0;
}
