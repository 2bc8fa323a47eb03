// The model gateway: one planning request to the model service of a provider profile.
//
// The planner speaks the Messages style: a request object with "model", "max_tokens",
// "system", "tools" and "messages", and a response object with "content" blocks ("text",
// "tool_use") and a "stop_reason". A profile of api "messages" gets the request as it is and
// its answer is returned as it is; a profile of api "openai-chat" gets the request translated
// into a chat completion request, and its answer is translated back into the Messages style, so
// the planner never sees the difference.
//
// Time: `plan` never takes longer than the time left it is given (plus the few milliseconds
// libcurl needs to notice). A busy service (429, 503, 529) is asked again after a pause, honouring
// its Retry-After (seconds or an HTTP date), and only when the pause and a further attempt fit
// in the time left; otherwise the busy answer is reported at once. Other failures are not
// retried.
//
// Keys: read from the profile's key source only while a request is being made, sent only in the
// request's header (never over plain http to another host: the configuration refuses that), and
// wiped from our memory afterwards. No log line and no error text holds a key or any part of one:
// a service's own explanation that quotes some of it, masked or not, is left out, and endpoints
// are shown without their query. TLS peers are always verified; answers larger than the body cap
// are refused.
//
// Failures: `display()` is for the person at this machine (the log) and may name the endpoint
// and the configuration file; `summary()` names only the kind of failure, for texts that others
// read.
//
// Threading: a gateway may be called from one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "pelm/base/clock.hpp"
#include "pelm/base/error.hpp"
#include "pelm/base/json.hpp"
#include "pelm/gateway/provider_config.hpp"

namespace pelm::gateway {

// Why a request produced no answer. `display()` is a sentence that says what happened and,
// where the user can do something about it, what to do.
struct ClientError {
  enum class Kind {
    NoProfile,       // no profile with the id asked for
    NoKey,           // the profile's key is missing or its file may not be read
    Timeout,         // the time left ran out (before or during a request, or while busy)
    Connect,         // the service could not be reached
    ConnectionLost,  // the connection broke before the whole answer arrived
    Tls,             // the service's certificate did not verify, or TLS failed
    Busy,            // 429, 503 or 529 and no time left to ask again
    Http,            // any other status that is not 2xx
    TooLarge,        // the answer exceeded the body cap
    BadResponse,     // the answer could not be read (chat completions) or was not text
  };
  Kind kind;
  int status = 0;  // the HTTP status when the service answered, else 0
  std::string message;

  const std::string& display() const { return message; }
  // The kind in a few words, naming no endpoint, path or text of the service: "timeout",
  // "unreachable", "HTTP 401", ...
  std::string summary() const;
};

class ModelGateway {
 public:
  virtual ~ModelGateway() = default;
  // Whether a request can be made now: there is an active profile, and its key (when it needs
  // one) is present. Makes no network call.
  virtual bool available() const = 0;
  // Why `available` answers false, as a sentence that says what to do; nullopt when it is
  // available or the gateway cannot tell.
  virtual std::optional<std::string> unavailable_reason() const { return std::nullopt; }
  // Sends `request` (Messages style) to the model `model` of the profile `profile` and returns
  // the answer's text (Messages style), within `time_left`.
  virtual Expected<std::string, ClientError> plan(std::string_view profile, std::string_view model,
                                                  const Json& request,
                                                  std::chrono::nanoseconds time_left) = 0;
};

struct HttpGatewayOptions {
  std::size_t max_response_bytes = 4 << 20;
  std::chrono::milliseconds first_backoff{500};  // doubled after each busy answer
  std::chrono::milliseconds max_backoff{4000};
  // The least time an attempt is worth making with; a retry that would leave less is not made.
  std::chrono::milliseconds least_attempt{100};
  int max_attempts = 6;
  std::string messages_api_version = "2023-06-01";  // the "anthropic-version" header
};

// The gateway over HTTP(S) with libcurl. `clock` measures the time left and sleeps between
// attempts; both references must outlive the gateway.
class HttpModelGateway final : public ModelGateway {
 public:
  HttpModelGateway(ProviderConfig config, Clock& clock, HttpGatewayOptions options = {});
  ~HttpModelGateway() override;
  HttpModelGateway(const HttpModelGateway&) = delete;
  HttpModelGateway& operator=(const HttpModelGateway&) = delete;

  bool available() const override;
  std::optional<std::string> unavailable_reason() const override;
  // A failure is also logged, once, at WARN with its display text.
  Expected<std::string, ClientError> plan(std::string_view profile, std::string_view model,
                                          const Json& request,
                                          std::chrono::nanoseconds time_left) override;

  const ProviderConfig& config() const { return config_; }

 private:
  Expected<std::string, ClientError> send(std::string_view profile, std::string_view model,
                                          const Json& request, std::chrono::nanoseconds time_left);

  ProviderConfig config_;
  Clock& clock_;
  HttpGatewayOptions options_;
};

}  // namespace pelm::gateway
