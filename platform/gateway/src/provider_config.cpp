/*
 * Reads the model service configuration, a JSON object with an optional version, an optional
 * active profile id and an array of profiles. Each profile has an API kind, an endpoint, a key
 * source, models and local settings. ProviderConfig::load finds the file through default_path,
 * load_file checks its type and size and reads it, and parse validates the tree with the read_*
 * helpers. Each helper stops at the first problem with a message naming the member path, such as
 * profiles[1].models[0].id. Unknown members, syntax errors and string keys are reported without
 * repeating the file's text. Endpoints are parsed with curl's URL API, which also provides the
 * form shown in messages and the loopback test that decides whether a key may travel over plain
 * http.
 */
#include "pelm/gateway/provider_config.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <system_error>

#include "pelm/base/json.hpp"
#include "pelm/base/log.hpp"
#include "pelm/base/text.hpp"

namespace pelm::gateway {
namespace {

constexpr std::string_view kLog = "pelm::gateway";

// The member path of a value inside the file, for messages: profiles[1].models[0].id
std::string member(std::string_view parent, std::string_view name) {
  // At top level there is no parent, so the name stands alone: member("", "active") is "active",
  // and member("profiles[0]", "id") is "profiles[0].id".
  return parent.empty() ? std::string(name) : fmt::format("{}.{}", parent, name);
}
std::string element(std::string_view parent, std::size_t index) {
  return fmt::format("{}[{}]", parent, index);
}

// A member this format does not know is named by its place among the object's members, never
// by its name: whatever the file holds (a key pasted into the wrong place) is not repeated.
Result<void> only_members(const Json& object, std::string_view where,
                          std::initializer_list<std::string_view> allowed) {
  // place counts from 1 in the object's iteration order, so an unknown third member is reported as
  // member 3.
  std::size_t place = 0;
  for (const auto& [name, value] : object.items()) {
    ++place;
    bool known = false;
    for (auto a : allowed) known = known || a == name;
    if (!known) {
      std::string names;
      // The list shows the allowed names, which come from the code, not the file.
      for (auto a : allowed) names += fmt::format("{}{}", names.empty() ? "" : ", ", a);
      return fail(fmt::format("{}: member {} is not one this format knows (it knows {})",
                              where.empty() ? "top level" : where, place, names));
    }
  }
  return {};
}

Result<std::optional<std::string>> optional_string(const Json& object, std::string_view name,
                                                   std::string_view where) {
  const auto it = object.find(std::string(name));
  // Absent and null both mean no value. Any other non-string type fails, naming the type found.
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) {
    return fail(
        fmt::format("{}: expected a string, found {}", member(where, name), json::type_name(*it)));
  }
  return std::optional<std::string>(it->get<std::string>());
}

Result<std::string> required_string(const Json& object, std::string_view name,
                                    std::string_view where) {
  PELM_ASSIGN(auto value, optional_string(object, name, where));
  // A value that is only whitespace counts as missing, but a non-blank value is returned
  // untrimmed.
  if (!value || text::trim(*value).empty()) {
    return fail(fmt::format("{}: a non-empty string is required", member(where, name)));
  }
  return *value;
}

Result<bool> optional_bool(const Json& object, std::string_view name, std::string_view where) {
  const auto it = object.find(std::string(name));
  // Absent or null reads as false.
  if (it == object.end() || it->is_null()) return false;
  if (!it->is_boolean()) {
    return fail(fmt::format("{}: expected true or false, found {}", member(where, name),
                            json::type_name(*it)));
  }
  return it->get<bool>();
}

std::filesystem::path expand_path(const std::string& text, const std::filesystem::path& origin) {
  // Only "~" and "~/..." are expanded, using HOME. "~name", or a tilde while HOME is unset or
  // empty, falls through as an ordinary relative path.
  if (text == "~" || text.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') {
      // With HOME=/home/u, "~/keys/k" gives /home/u/keys/k. "~" alone takes substr(1), an empty
      // tail, which gives HOME itself.
      return std::filesystem::path(home) / std::string_view(text).substr(text.size() > 1 ? 2 : 1);
    }
  }
  std::filesystem::path path(text);
  // A relative path is resolved against the configuration file's directory, so "keys/k" in
  // /etc/pelm/providers.json becomes /etc/pelm/keys/k. With no origin it stays relative to the
  // working directory.
  if (path.is_relative() && !origin.empty()) return origin.parent_path() / path;
  return path;
}

bool valid_env_name(std::string_view name) {
  // Allows ASCII letters, digits and underscore, not starting with a digit: "API_KEY" passes,
  // while "1KEY" and "MY-KEY" fail.
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<KeySource> read_key_source(const Json& profile, std::string_view where,
                                  const std::filesystem::path& origin) {
  const std::string at = member(where, "key");
  const auto it = profile.find("key");
  // A missing key member gives a KeySource with neither env nor file.
  if (it == profile.end() || it->is_null()) return KeySource{};
  if (it->is_string()) {
    // The text is not echoed: it may well be the key itself.
    return fail(fmt::format(
        "{}: a key must not be written into this file; name an environment variable "
        "({{\"env\": \"NAME\"}}) or a file readable only by you ({{\"file\": \"PATH\"}})",
        at));
  }
  if (!it->is_object()) {
    return fail(fmt::format("{}: expected an object, found {}", at, json::type_name(*it)));
  }
  PELM_TRY(only_members(*it, at, {"env", "file"}));
  PELM_ASSIGN(auto env, optional_string(*it, "env", at));
  PELM_ASSIGN(auto file, optional_string(*it, "file", at));
  // Fails when both are present, as in {"env": "A", "file": "/k"}, or neither is, as in {}. A null
  // member counts as absent.
  if (env.has_value() == file.has_value()) {
    return fail(fmt::format("{}: name exactly one of \"env\" and \"file\"", at));
  }
  KeySource source;
  if (env) {
    if (!valid_env_name(*env)) {
      return fail(fmt::format("{}: not an environment variable name", member(at, "env")));
    }
    source.env = *env;
  } else {
    // An empty string is refused before expansion, which would otherwise resolve it to the
    // configuration's own directory.
    if (file->empty()) return fail(fmt::format("{}: an empty path", member(at, "file")));
    source.file = expand_path(*file, origin);
  }
  return source;
}

Result<ApiKind> read_api(const Json& profile, std::string_view where) {
  // The value must match exactly; differences in case or surrounding spaces are not accepted.
  PELM_ASSIGN(auto api, required_string(profile, "api", where));
  if (api == "messages") return ApiKind::Messages;
  if (api == "openai-chat") return ApiKind::OpenAiChat;
  return fail(fmt::format("{}: expected \"messages\" or \"openai-chat\"", member(where, "api")));
}

Result<ModelDescriptor> read_model(const Json& value, std::string_view where) {
  if (!value.is_object()) {
    return fail(fmt::format("{}: expected an object, found {}", where, json::type_name(value)));
  }
  PELM_TRY(only_members(value, where, {"id", "label", "ready", "revision"}));
  ModelDescriptor model;
  PELM_ASSIGN(model.id, required_string(value, "id", where));
  PELM_ASSIGN(auto label, optional_string(value, "label", where));
  model.label = label.value_or("");
  // ready defaults to false when absent.
  PELM_ASSIGN(model.ready, optional_bool(value, "ready", where));
  PELM_ASSIGN(model.revision, optional_string(value, "revision", where));
  return model;
}

Result<LocalModelSettings> read_local(const Json& profile, std::string_view where) {
  const std::string at = member(where, "local");
  const auto it = profile.find("local");
  // An absent or null local member gives default LocalModelSettings.
  if (it == profile.end() || it->is_null()) return LocalModelSettings{};
  if (!it->is_object()) {
    return fail(fmt::format("{}: expected an object, found {}", at, json::type_name(*it)));
  }
  PELM_TRY(only_members(*it, at, {"enabled", "runtime"}));
  LocalModelSettings local;
  PELM_ASSIGN(local.enabled, optional_bool(*it, "enabled", at));
  PELM_ASSIGN(auto runtime, optional_string(*it, "runtime", at));
  local.runtime = runtime.value_or("");
  return local;
}

Result<ProviderProfile> read_profile(const Json& value, std::string_view where,
                                     const std::filesystem::path& origin) {
  if (!value.is_object()) {
    return fail(fmt::format("{}: expected an object, found {}", where, json::type_name(value)));
  }
  PELM_TRY(only_members(value, where,
                        {"id", "label", "api", "endpoint", "key", "models", "selected_model",
                         "image_analysis_model", "tool_discovery", "local"}));
  ProviderProfile profile;
  PELM_ASSIGN(profile.id, required_string(value, "id", where));
  PELM_ASSIGN(auto label, optional_string(value, "label", where));
  profile.label = label.value_or("");
  PELM_ASSIGN(profile.api, read_api(value, where));
  PELM_ASSIGN(profile.endpoint, required_string(value, "endpoint", where));
  // The endpoint is parsed here, so the checks below use curl's reading of the URL rather than the
  // raw text.
  const auto endpoint = parse_endpoint(profile.endpoint);
  if (!endpoint || (endpoint->scheme != "http" && endpoint->scheme != "https") ||
      endpoint->host.empty()) {
    return fail(
        fmt::format("{}: expected an http or https URL with a host", member(where, "endpoint")));
  }
  if (endpoint->has_user_info) {
    return fail(fmt::format("{}: a user name or password must not be written into the URL",
                            member(where, "endpoint")));
  }
  PELM_ASSIGN(profile.key, read_key_source(value, where, origin));
  if (profile.key.needs_key() && endpoint->scheme == "http" && !endpoint->loopback()) {
    return fail(
        fmt::format("{}: a key is sent only over https, or over http to this machine (localhost, "
                    "127.x.y.z, [::1]); plain http to another host would show it to the network",
                    member(where, "endpoint")));
  }

  const std::string models_at = member(where, "models");
  const auto models = value.find("models");
  if (models != value.end() && !models->is_null()) {
    if (!models->is_array()) {
      return fail(
          fmt::format("{}: expected an array, found {}", models_at, json::type_name(*models)));
    }
    // Models are read in array order, and the first bad one ends the whole parse with its indexed
    // path.
    for (std::size_t i = 0; i < models->size(); ++i) {
      PELM_ASSIGN(auto model, read_model((*models)[i], element(models_at, i)));
      profile.models.push_back(std::move(model));
    }
  }
  PELM_ASSIGN(profile.selected_model, optional_string(value, "selected_model", where));
  PELM_ASSIGN(profile.image_analysis_model, optional_string(value, "image_analysis_model", where));
  PELM_ASSIGN(profile.tool_discovery, optional_bool(value, "tool_discovery", where));
  PELM_ASSIGN(profile.local, read_local(value, where));
  return profile;
}

// Reads JSON for nothing but the place of its first syntax error: the number of bytes read
// when the parser gave up, the offending byte included.
class SyntaxErrorFinder final : public nlohmann::json_sax<Json> {
 public:
  // Set only by parse_error; stays empty when the parser stops for any other reason.
  std::optional<std::size_t> bytes_read;

  // Every event is accepted and nothing is kept, so finding the error builds no tree.
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception&) override {
    // Returning false stops the parse at the first error.
    bytes_read = position;
    return false;
  }
};

// Why `text` is not JSON, by line and column (in characters, both from 1). The parser's own
// message is not used: it quotes the text it read last, which may be a key.
std::string not_json(std::string_view text) {
  SyntaxErrorFinder finder;
  try {
    Json::sax_parse(text.begin(), text.end(), &finder);
  } catch (const std::exception&) {
    // The finder never throws; a parser that does leaves the place unknown.
  }
  // Without a recorded position, the message gives no line or column.
  if (!finder.bytes_read) {
    return fmt::format("not JSON (nested deeper than {} levels, or holding a NUL byte)",
                       json::kDefaultMaxDepth);
  }
  // The position is clamped to the text's size before the line and column are counted.
  const std::size_t read = std::min(text.size(), *finder.bytes_read);
  // The byte count includes the offending byte, so its index is one less. When nothing was read,
  // index 0 is used.
  const std::size_t offending = read == 0 ? 0 : read - 1;  // the byte the parser stopped at
  const std::size_t line_start = [&] {
    const auto newline = text.substr(0, offending).rfind('\n');
    return newline == std::string_view::npos ? 0 : newline + 1;
  }();
  std::size_t line = 1;
  // The line number is 1 plus the count of newlines before the offending byte's line.
  for (char c : text.substr(0, line_start)) line += c == '\n';
  // Characters, counted as the bytes that do not continue a UTF-8 sequence: the text may be
  // malformed just there.
  std::size_t column = 1;
  for (char c : text.substr(line_start, offending - line_start)) {
    // Bytes of the form 10xxxxxx continue a UTF-8 sequence and are not counted, so a two-byte "é"
    // counts as one column.
    column += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  }
  return fmt::format("not JSON: a syntax error at line {}, column {}", line, column);
}

// An unset variable reads as empty, so callers treat unset and empty alike.
std::string nonempty_env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

std::string_view api_kind_name(ApiKind kind) {
  switch (kind) {
    case ApiKind::Messages:
      return "messages";
    case ApiKind::OpenAiChat:
      return "openai-chat";
  }
  // Fallback for a value outside the listed enumerators.
  return "messages";
}

// Names where the key comes from for messages, never the key's value.
std::string KeySource::where() const {
  if (env) return fmt::format("the environment variable {}", *env);
  if (file) return fmt::format("the file {}", file->string());
  return "no key";
}

bool Endpoint::loopback() const {
  // parse_endpoint has already stripped the brackets, so the IPv6 loopback is compared as plain
  // "::1".
  if (text::to_lower(host) == "localhost" || host == "::1") return true;
  // A dotted IPv4 address whose first byte is 127.
  int parts = 0;
  std::size_t start = 0;
  bool first_is_127 = false;
  while (start <= host.size()) {
    const auto dot = host.find('.', start);
    const std::string_view part =
        std::string_view(host).substr(start, dot == std::string::npos ? host.npos : dot - start);
    if (part.empty() || part.size() > 3) return false;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    if (parts == 0) first_is_127 = value == 127;
    ++parts;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts == 4 && first_is_127;
}

std::optional<Endpoint> parse_endpoint(std::string_view url) {
  struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
  };
  struct TextDeleter {
    void operator()(char* p) const { curl_free(p); }
  };
  // A NUL would cut the text short when passed to curl as a C string, so such a URL is refused
  // outright.
  if (url.find('\0') != std::string_view::npos) return std::nullopt;
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle) return std::nullopt;
  const std::string text(url);
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  // Returns nullopt for any part curl does not hold, so a missing port, user or query is simply
  // left out.
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* raw = nullptr;
    if (curl_url_get(handle.get(), which, &raw, 0) != CURLUE_OK || raw == nullptr) {
      return std::nullopt;
    }
    std::unique_ptr<char, TextDeleter> owned(raw);
    return std::string(raw);
  };
  Endpoint endpoint;
  // The scheme is lowercased for the http and https comparisons in read_profile.
  endpoint.scheme = text::to_lower(part(CURLUPART_SCHEME).value_or(""));
  const std::string host = part(CURLUPART_HOST).value_or("");
  endpoint.host = host;
  // The brackets of an IPv6 literal are stripped for the loopback test, while shown keeps the
  // bracketed host as curl gave it.
  if (endpoint.host.size() >= 2 && endpoint.host.front() == '[' && endpoint.host.back() == ']') {
    endpoint.host = endpoint.host.substr(1, endpoint.host.size() - 2);
  }
  endpoint.has_user_info = part(CURLUPART_USER).has_value() || part(CURLUPART_PASSWORD).has_value();
  const auto query = part(CURLUPART_QUERY);
  endpoint.has_query = query.has_value() && !query->empty();
  const auto port = part(CURLUPART_PORT);
  endpoint.shown = fmt::format("{}://{}{}{}{}", endpoint.scheme, host, port ? ":" : "",
                               port.value_or(""), part(CURLUPART_PATH).value_or("/"));
  if (endpoint.has_query) endpoint.shown += "?…";
  return endpoint;
}

std::string shown_endpoint(std::string_view url) {
  const auto endpoint = parse_endpoint(url);
  return endpoint ? endpoint->shown : std::string("the endpoint");
}

// With label "Local", selected_model "m1" and a model m1 labelled "Small", the result is "Local
// (Small)". When the model is unknown or unlabelled, the id "m1" is shown instead.
std::string ProviderProfile::display_label() const {
  const std::string& name = label.empty() ? id : label;
  if (!selected_model) return name;
  const ModelDescriptor* model = find_model(*selected_model);
  const std::string& model_name =
      model != nullptr && !model->label.empty() ? model->label : *selected_model;
  return fmt::format("{} ({})", name, model_name);
}

// Linear search that returns the first model whose id matches exactly.
const ModelDescriptor* ProviderProfile::find_model(std::string_view model_id) const {
  for (const auto& model : models) {
    if (model.id == model_id) return &model;
  }
  return nullptr;
}

// Null when no image analysis model is set, or when its id is not among models.
const ModelDescriptor* ProviderProfile::image_analysis() const {
  return image_analysis_model ? find_model(*image_analysis_model) : nullptr;
}

Result<ProviderConfig> ProviderConfig::parse(std::string_view text,
                                             const std::filesystem::path& origin) {
  auto parsed = json::parse(text);
  // On a syntax error, the message comes from not_json, which gives only a line and column.
  if (!parsed) return fail(not_json(text));
  const Json& root = *parsed;
  if (!root.is_object()) {
    return fail(fmt::format("top level: expected an object, found {}", json::type_name(root)));
  }
  PELM_TRY(only_members(root, "", {"version", "active", "profiles"}));
  // version may be absent, but if present it must be the integer 1, so 1.0 or "1" is refused.
  if (const auto version = root.find("version"); version != root.end()) {
    if (!version->is_number_integer() || version->get<std::int64_t>() != 1) {
      return fail("version: only version 1 is understood");
    }
  }
  ProviderConfig config;
  // source_ keeps the origin, which gateway messages use to name the file to edit.
  config.source_ = origin;
  PELM_ASSIGN(config.active_, optional_string(root, "active", ""));
  const auto profiles = root.find("profiles");
  if (profiles != root.end() && !profiles->is_null()) {
    if (!profiles->is_array()) {
      return fail(fmt::format("profiles: expected an array, found {}", json::type_name(*profiles)));
    }
    // Ids are compared exactly; the second profile with an id fails the parse, naming its index.
    std::set<std::string> ids;
    for (std::size_t i = 0; i < profiles->size(); ++i) {
      const std::string where = element("profiles", i);
      PELM_ASSIGN(auto profile, read_profile((*profiles)[i], where, origin));
      if (!ids.insert(profile.id).second) {
        return fail(fmt::format("{}.id: another profile already has this id", where));
      }
      config.profiles_.push_back(std::move(profile));
    }
  }
  // Checked after every profile is read, so active may name a profile anywhere in the array.
  if (config.active_ && config.find_profile(*config.active_) == nullptr) {
    return fail("active: no profile has this id");
  }
  return config;
}

std::optional<std::filesystem::path> ProviderConfig::default_path() {
  // Precedence: PELM_PROVIDER_CONFIG as given, even if relative, then XDG_CONFIG_HOME only when it
  // is absolute, then HOME.
  if (auto named = nonempty_env("PELM_PROVIDER_CONFIG"); !named.empty()) {
    return std::filesystem::path(named);
  }
  if (auto xdg = nonempty_env("XDG_CONFIG_HOME"); !xdg.empty() && xdg.front() == '/') {
    return std::filesystem::path(xdg) / "pelm" / "providers.json";
  }
  if (auto home = nonempty_env("HOME"); !home.empty()) {
    return std::filesystem::path(home) / ".config" / "pelm" / "providers.json";
  }
  return std::nullopt;
}

ProviderConfig ProviderConfig::load() {
  const auto path = default_path();
  if (!path) {
    log::debug(kLog, "no place for a provider configuration (neither XDG_CONFIG_HOME nor HOME)");
    return {};
  }
  // explicitly_named is true when the path came from PELM_PROVIDER_CONFIG, so a missing file there
  // gets a warning instead of a debug note.
  return load_file(*path, !nonempty_env("PELM_PROVIDER_CONFIG").empty());
}

ProviderConfig ProviderConfig::load_file(const std::filesystem::path& path, bool explicitly_named) {
  const std::string shown = path.string();
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  // status follows links, and a failure to stat counts the same as no file.
  if (ec || !std::filesystem::exists(status)) {
    if (explicitly_named) {
      log::warn(kLog, "provider configuration not found; no model is configured",
                {{"file", shown}});
    } else {
      log::debug(kLog, "no provider configuration", {{"file", shown}});
    }
    return {};
  }
  // refuse logs the problem and returns an empty config. Every failure below goes through it, so
  // callers never see an error, only a config with no profiles.
  auto refuse = [&](std::string_view problem) {
    log::warn(kLog, "provider configuration unusable; no model is configured",
              {{"file", shown}, {"problem", problem}});
    return ProviderConfig{};
  };
  if (!std::filesystem::is_regular_file(status)) return refuse("not a regular file");
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return refuse(ec.message());
  // The size is checked before reading, so an oversized file is never loaded into memory.
  if (size > kMaxFileBytes) {
    return refuse(fmt::format("larger than {} bytes", kMaxFileBytes));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return refuse("cannot be opened for reading");
  std::string text;
  text.resize(static_cast<std::size_t>(size));
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file that shrank between file_size and the read gives a short count and is refused.
  if (in.gcount() != static_cast<std::streamsize>(text.size())) return refuse("read failed");
  auto config = parse(text, path);
  if (!config) return refuse(config.error().message());
  log::debug(kLog, "provider configuration read",
             {{"file", shown}, {"profiles", config->profiles_.size()}});
  return std::move(*config);
}

// When active_ is set, parse has already made sure that profile exists. Otherwise the first
// profile is returned, or null when there are none.
const ProviderProfile* ProviderConfig::active_profile() const {
  if (active_) return find_profile(*active_);
  return profiles_.empty() ? nullptr : &profiles_.front();
}

const ProviderProfile* ProviderConfig::find_profile(std::string_view id) const {
  for (const auto& profile : profiles_) {
    if (profile.id == id) return &profile;
  }
  return nullptr;
}

}  // namespace pelm::gateway
