// The provider configuration: which model services this user has set up, and which one the
// agent may ask.
//
// One JSON file, read once per process (docs/provider-config.md has the format and examples):
//   $PELM_PROVIDER_CONFIG when set, else $XDG_CONFIG_HOME/pelm/providers.json (an absolute
//   XDG_CONFIG_HOME only), else $HOME/.config/pelm/providers.json.
// A missing file is no configuration. A malformed one is no configuration too, and `load` logs
// one WARN line naming the file and what is wrong (line and column for a syntax error, the
// member's place for a wrong value). No message repeats text of the file: a key pasted into it
// by mistake stays there. Loading never throws and never aborts.
//
// The file never holds a key: a profile names where its key comes from (an environment
// variable, or a file that only its owner may read). The key is read only when a request is
// about to be sent (see gateway.hpp), never by loading.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelm/base/error.hpp"

namespace pelm::gateway {

// How a service is spoken to.
enum class ApiKind {
  Messages,    // "messages": a Messages API; the planner's request goes out as it is
  OpenAiChat,  // "openai-chat": an OpenAI-compatible chat completions endpoint (local servers)
};
std::string_view api_kind_name(ApiKind kind);

// Where a profile's key comes from. Neither: the service needs no key (a local server).
struct KeySource {
  std::optional<std::string> env;             // an environment variable's name
  std::optional<std::filesystem::path> file;  // a file of mode 0600 (or stricter), owned by us

  bool needs_key() const { return env.has_value() || file.has_value(); }
  // "the environment variable NAME" / "the file PATH" / "no key": for messages.
  std::string where() const;
};

// One model a profile can name.
struct ModelDescriptor {
  std::string id;                       // the service's model id, sent as the request's "model"
  std::string label;                    // for people; empty: the id is shown
  bool ready = false;                   // installed and verified (local models), or usable
  std::optional<std::string> revision;  // the weights' revision (a commit or content hash)

  friend bool operator==(const ModelDescriptor&, const ModelDescriptor&) = default;
};

// Settings of a profile whose models run on this machine.
struct LocalModelSettings {
  bool enabled = false;  // the user has turned local models on for this profile
  std::string runtime;   // what serves them ("llama.cpp", "ollama", ...); informative

  // Whether the settings allow local models to be used at all.
  bool hold() const { return enabled; }
};

// The parts of an endpoint URL that callers check.
struct Endpoint {
  std::string scheme;  // lower case: "http" or "https"
  std::string host;    // without brackets for IPv6
  bool has_user_info = false;
  bool has_query = false;
  // The URL as it may be shown in messages and logs: scheme, host, port and path; a query
  // (which may carry a key) is shown as "?…", a fragment not at all.
  std::string shown;

  // "localhost", an IPv4 address whose first byte is 127, or ::1.
  bool loopback() const;
};
// Parses an absolute URL; nullopt when it is not one.
std::optional<Endpoint> parse_endpoint(std::string_view url);
// `Endpoint::shown` of the URL, or "the endpoint" when it does not parse. Every message that
// names an endpoint names it this way.
std::string shown_endpoint(std::string_view url);

struct ProviderProfile {
  std::string id;
  std::string label;  // empty: the id is shown
  ApiKind api = ApiKind::Messages;
  // Absolute http(s) URL of the request, no user name or password; http only to a loopback
  // host when the profile names a key. Shown only through `shown_endpoint`.
  std::string endpoint;
  KeySource key;
  std::vector<ModelDescriptor> models;
  std::optional<std::string> selected_model;        // id of the model that plans
  std::optional<std::string> image_analysis_model;  // id of the model that analyses images
  bool tool_discovery = false;  // the service has been checked to handle tool calls
  LocalModelSettings local;

  // "<label> (<selected model's label or id>)", or the label alone without a selected model.
  std::string display_label() const;
  // The first descriptor with this id, or nullptr.
  const ModelDescriptor* find_model(std::string_view model_id) const;
  // The descriptor of the selected image-analysis model, or nullptr when none is selected or
  // no descriptor carries its id.
  const ModelDescriptor* image_analysis() const;
};

class ProviderConfig {
 public:
  // The size above which a configuration file is refused.
  static constexpr std::size_t kMaxFileBytes = 1 << 20;

  ProviderConfig() = default;

  // Reads the file at `default_path()`; see the file comment for what a failure gives.
  static ProviderConfig load();
  // The same for one file; `explicitly_named` makes a missing file worth a WARN line.
  static ProviderConfig load_file(const std::filesystem::path& path, bool explicitly_named);
  // Reads the text of a configuration; `origin` is the file it came from (relative key files
  // are resolved against its folder). The error says what is wrong and where.
  [[nodiscard]] static Result<ProviderConfig> parse(std::string_view text,
                                                    const std::filesystem::path& origin);
  // Where `load` looks, from the environment; nullopt when neither PELM_PROVIDER_CONFIG,
  // XDG_CONFIG_HOME nor HOME gives a place.
  static std::optional<std::filesystem::path> default_path();

  // The profile named by "active", else the first profile; nullptr when there is none.
  const ProviderProfile* active_profile() const;
  const ProviderProfile* find_profile(std::string_view id) const;
  const std::vector<ProviderProfile>& profiles() const { return profiles_; }
  // The file this configuration was read from (empty for none).
  const std::filesystem::path& source() const { return source_; }

 private:
  std::vector<ProviderProfile> profiles_;
  std::optional<std::string> active_;
  std::filesystem::path source_;
};

}  // namespace pelm::gateway
