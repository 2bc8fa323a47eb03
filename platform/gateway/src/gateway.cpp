/*
 * Sends a planning request to a configured model service over HTTP and returns the answer text, or
 * a ClientError that says what to do next. HttpModelGateway::plan wraps send. send looks up the
 * profile and builds the body, either as given or translated into chat completion form. It then
 * reads the key through read_key, builds the headers and loops over curl attempts until a 2xx
 * answer, a final failure or the deadline set by time_left. Secret and Headers wipe key bytes from
 * memory when they are dropped, and status_error keeps any service message that quotes the key out
 * of the result.
 */
#include "pelm/gateway/gateway.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "pelm/base/log.hpp"
#include "pelm/base/text.hpp"
#include "pelm/gateway/detail/translate.hpp"

namespace pelm::gateway {
namespace {

constexpr std::string_view kLog = "pelm::gateway";
// Upper bound on a key file's size. read_key reads one byte past it so it can tell a too-large
// file from one of exactly this size.
constexpr std::size_t kMaxKeyBytes = 16 * 1024;

using Clock_ = pelm::Clock;
using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Truncates toward zero, so 1.9 ms gives 1.
long long whole_ms(nanoseconds d) { return duration_cast<milliseconds>(d).count(); }

// Text that must not outlive its use in our memory: wiped when dropped.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string text) : text_(std::move(text)) {}
  // Moving a short string copies its bytes out of the source's own buffer, so the moved-from
  // Secret is wiped as well.
  Secret(Secret&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
  Secret& operator=(Secret&& other) noexcept {
    if (this != &other) {
      // The old text is wiped before it is replaced, so assigning over a Secret leaves no trace of
      // its previous contents.
      wipe();
      text_ = std::move(other.text_);
      other.wipe();
    }
    return *this;
  }
  Secret(const Secret&) = delete;
  ~Secret() { wipe(); }
  const std::string& text() const { return text_; }
  // Callers may resize or write through this reference. The destructor still wipes whatever
  // capacity the string has at that point.
  std::string& buffer() { return text_; }  // for filling in place
  bool empty() const { return text_.empty(); }

 private:
  void wipe() {
    // Wipes the whole capacity, not just the size, so bytes past the current end that were left by
    // earlier, longer contents are zeroed too.
    explicit_bzero(text_.data(), text_.capacity());
    text_.clear();
  }
  std::string text_;
};

// Builds a ClientError whose status is 0 unless an HTTP status is passed.
ClientError error(ClientError::Kind kind, std::string message, int status = 0) {
  return ClientError{kind, status, std::move(message)};
}

// What kind of thing a file that is not a regular file is, for messages.
std::string_view file_kind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

// Whether the file's type, owner and mode allow it to hold a key; the problem, as a sentence
// that says what to do, when they do not. Follows links (a link to a good key file is good),
// reads nothing and never blocks, whatever the file is.
std::optional<std::string> key_file_problem(const std::filesystem::path& path) {
  const std::string shown = path.string();
  struct stat st {};
  // stat follows symbolic links, so every check below applies to the link's target.
  if (::stat(path.c_str(), &st) != 0) {
    const int error = errno;
    struct stat link {};
    // For a dangling link, stat fails with ENOENT but lstat still succeeds on the link itself, so
    // that case gets its own message.
    if (error == ENOENT && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      return fmt::format(
          "the key file {} is a link to a file that does not exist: point it at the key file, "
          "or put the key there (install -m 600 /dev/null {})",
          shown, shown);
    }
    // Any other stat failure, such as a missing file or denied permission, is reported with
    // errno's text.
    return fmt::format(
        "the key file {} cannot be read ({}): create it with mode 600 "
        "(install -m 600 /dev/null {}) and write the key into it",
        shown, std::strerror(error), shown);
  }
  if (!S_ISREG(st.st_mode)) {
    return fmt::format(
        "the key file {} is {}, not a file: keep the key in a regular file readable only by "
        "you (install -m 600 /dev/null <file>, then write the key into it)",
        shown, file_kind(st.st_mode));
  }
  // Rejects a file owned by another user or with any group or other permission bit set. Mode 600
  // or 400 passes; 640 fails because 0640 & 077 is 040.
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return fmt::format(
        "the key file {} may be read by other users or belongs to someone else: make it yours "
        "and readable only by you (chmod 600 {})",
        shown, shown);
  }
  // Size 0 is caught here, so an empty key file is named as such rather than later as an unusable
  // key.
  if (st.st_size <= 0) return fmt::format("the key file {} is empty", shown);
  return std::nullopt;
}

// Checks a key source without reading a key file. An env source needs a variable set to more than
// whitespace, and a file source must pass key_file_problem. A source with neither yields no
// problem.
std::optional<std::string> key_problem(const KeySource& key) {
  if (key.env) {
    const char* value = std::getenv(key.env->c_str());
    if (value == nullptr || text::trim(value).empty()) {
      return fmt::format("no key for the model service: set the environment variable {}", *key.env);
    }
    return std::nullopt;
  }
  if (key.file) return key_file_problem(*key.file);
  return std::nullopt;
}

// A key goes into a header line: printable ASCII without spaces, nothing that could end the line.
bool usable_key(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    // Only bytes from 0x21 to 0x7e pass. Space, control characters, CR and LF fail, and so does
    // every byte of a non-ASCII character, whether char is signed or not.
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

Expected<Secret, ClientError> read_key(const KeySource& key) {
  // key_problem runs first, so a missing or badly set-up key gets its detailed message before any
  // file is opened.
  if (auto problem = key_problem(key)) {
    return std::unexpected(error(ClientError::Kind::NoKey, *problem));
  }
  Secret found;
  if (key.env) {
    // The variable is read again here, and surrounding whitespace such as a trailing newline is
    // trimmed off.
    found = Secret(std::string(text::trim(std::getenv(key.env->c_str()))));
  } else if (key.file) {
    // The checks are made again on the file actually opened; a file swapped for a pipe since
    // then must not hold the request up, hence no blocking open.
    const int fd = ::open(key.file->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    struct stat st {};
    // Applies the same type, owner and mode rules as key_file_problem, but to the opened
    // descriptor, so a file replaced between the two checks is judged by what was actually opened.
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 077) != 0) {
      if (fd >= 0) ::close(fd);
      // The message comes from rerunning key_file_problem on the path. If the path now looks fine,
      // a generic could-not-read message is used instead.
      return std::unexpected(error(ClientError::Kind::NoKey,
                                   key_file_problem(*key.file).value_or(fmt::format(
                                       "the key file {} could not be read", key.file->string()))));
    }
    // The buffer is one byte larger than the limit. A 16384-byte file fills 16384 bytes and then
    // read returns 0, so it is accepted. A 20000-byte file stops at 16385 and is refused below.
    Secret raw(std::string(kMaxKeyBytes + 1, '\0'));
    std::size_t filled = 0;
    std::string& buffer = raw.buffer();
    while (filled < buffer.size()) {
      const ssize_t n = ::read(fd, buffer.data() + filled, buffer.size() - filled);
      // A read interrupted by a signal is retried. Any other error, or end of file, ends the loop
      // with what was read so far.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      filled += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (filled > kMaxKeyBytes) {
      return std::unexpected(
          error(ClientError::Kind::NoKey,
                fmt::format("the key file {} is too large to hold a key", key.file->string())));
    }
    // Only the filled prefix is used, and it is trimmed, so a trailing newline in the file does
    // not become part of the key. The raw buffer is wiped when raw goes out of scope.
    found = Secret(std::string(text::trim(std::string_view(buffer).substr(0, filled))));
  }
  // When needs_key() does not hold, an empty key is allowed and no auth header is sent. Otherwise,
  // text that is empty or contains spaces or line breaks is refused.
  if (key.needs_key() && !usable_key(found.text())) {
    return std::unexpected(
        error(ClientError::Kind::NoKey,
              fmt::format("the key in {} must be one line of printable characters without spaces",
                          key.where())));
  }
  return found;
}

// A curl_slist whose strings are wiped before they are freed (one of them holds the key).
struct Headers {
  curl_slist* list = nullptr;
  ~Headers() {
    // Each header string is zeroed before curl frees the list, because curl_slist_append stores
    // its own copy of every line.
    for (curl_slist* item = list; item != nullptr; item = item->next) {
      if (item->data != nullptr) explicit_bzero(item->data, std::strlen(item->data));
    }
    curl_slist_free_all(list);
  }
  // If the append fails, the existing list is kept, so the destructor still wipes and frees every
  // line added so far.
  bool add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

// Holds one attempt's body as write_body collects it. cap comes from max_response_bytes, and
// over_cap records that a chunk would have passed it.
struct Transfer {
  std::string body;
  std::size_t cap = 0;
  bool over_cap = false;
};

size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  // With a cap of 1000 and 900 bytes held, a 200-byte chunk gives 1100 > 1000, so the whole chunk
  // is refused and nothing of it is appended.
  if (transfer->body.size() + bytes > transfer->cap) {
    transfer->over_cap = true;
    return 0;  // makes curl stop with CURLE_WRITE_ERROR
  }
  transfer->body.append(data, bytes);
  return bytes;
}

// The statuses that send treats as a busy service and may retry. Every other non-2xx status ends
// the request.
bool busy_status(long status) { return status == 429 || status == 503 || status == 529; }

struct Attempt {
  std::optional<ClientError> failure;  // a transport failure, or an over-large body
  long status = 0;
  std::string body;
  std::optional<nanoseconds> retry_after;
};

// curl_global_init is not thread-safe, so call_once makes sure it runs once per process, at the
// first gateway construction.
void ensure_curl_global() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Used only in messages. A URL that does not parse is named as "the endpoint" rather than echoed.
std::string host_of(const std::string& url) {
  const auto endpoint = parse_endpoint(url);
  return endpoint ? endpoint->host : std::string("the endpoint");
}

// Maps a curl failure code to a ClientError kind and message. budget is the whole time given to
// send, not what was left at the failing attempt.
ClientError transport_error(CURLcode code, const ProviderProfile& profile, nanoseconds budget,
                            const ProviderConfig& config) {
  const std::string reason = curl_easy_strerror(code);
  // Uses the configuration's source path when one is known, so the message says which file to
  // edit.
  const std::string where = config.source().empty() ? std::string("the provider configuration")
                                                    : config.source().string();
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return error(
          ClientError::Kind::Timeout,
          fmt::format("the model service did not answer within the {} ms left for planning",
                      whole_ms(budget)));
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return error(ClientError::Kind::Connect,
                   fmt::format("could not connect to the model service at {} ({}): check that it "
                               "is running and that the endpoint of profile \"{}\" in {} is right",
                               host_of(profile.endpoint), reason, profile.id, where));
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
      return error(ClientError::Kind::Tls,
                   fmt::format("the secure connection to the model service at {} failed ({}): "
                               "check the endpoint and the system's certificates",
                               host_of(profile.endpoint), reason));
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return error(ClientError::Kind::ConnectionLost,
                   fmt::format("the connection to the model service at {} broke before it "
                               "answered ({}); try again",
                               host_of(profile.endpoint), reason));
    // Any other curl code is reported as ConnectionLost, with curl's own text.
    default:
      return error(ClientError::Kind::ConnectionLost,
                   fmt::format("the request to the model service at {} failed ({})",
                               host_of(profile.endpoint), reason));
  }
}

// Whether a text quotes any part of the key: a run of `kKeyFragment` of its characters (a
// masked key shows its first and last few), or a run of mask characters.
constexpr std::size_t kKeyFragment = 4;
// For the key "abcdefgh", the windows abcd, bcde, cdef, defg and efgh are searched, so a message
// containing "xdefgx" counts as quoting it. A key of four characters or fewer must appear whole.
bool quotes_key(std::string_view text, const Secret& key) {
  // Any run of four asterisks is treated as a masked key, whatever it actually masks.
  if (text.find("****") != std::string_view::npos) return true;
  const std::string_view k = key.text();
  if (k.empty()) return false;
  if (k.size() <= kKeyFragment) return text.find(k) != std::string_view::npos;
  for (std::size_t at = 0; at + kKeyFragment <= k.size(); ++at) {
    if (text.find(k.substr(at, kKeyFragment)) != std::string_view::npos) return true;
  }
  return false;
}

// Answers with a status other than 2xx that are not worth asking again.
ClientError status_error(long status, const std::string& body, const ProviderProfile& profile,
                         std::string_view model, const ProviderConfig& config, const Secret& key) {
  const std::string where = config.source().empty() ? std::string("the provider configuration")
                                                    : config.source().string();
  const int code = static_cast<int>(status);
  if (status == 401 || status == 403) {
    // 401 and 403 get a fixed message without the service's text. It points at the missing key
    // when the profile names none, and otherwise at the place the key comes from.
    if (!profile.key.needs_key()) {
      return error(ClientError::Kind::Http,
                   fmt::format("the model service answered {}: it wants a key, and profile \"{}\" "
                               "in {} names none",
                               status, profile.id, where),
                   code);
    }
    return error(ClientError::Kind::Http,
                 fmt::format("the model service answered {}: check the key in {}", status,
                             profile.key.where()),
                 code);
  }
  if (status == 404) {
    // Uses shown_endpoint, which leaves out any user info and query, rather than the raw URL.
    return error(ClientError::Kind::Http,
                 fmt::format("the model service answered 404: check the endpoint {} and the model "
                             "id \"{}\" of profile \"{}\" in {}",
                             shown_endpoint(profile.endpoint), model, profile.id, where),
                 code);
  }
  std::string said;
  // said stays empty unless service_error_message finds a message in the body.
  if (auto message = detail::service_error_message(body)) {
    // The service may quote what it was sent, whole or masked; none of it goes back out.
    if (!quotes_key(*message, key)) said = ": " + *message;
  }
  // The 5xx statuses that reach this point exclude 503 and 529, because send retries those.
  if (status >= 500) {
    return error(ClientError::Kind::Http,
                 fmt::format("the model service answered {}{}; try again later", status, said),
                 code);
  }
  return error(ClientError::Kind::Http,
               fmt::format("the model service answered {}{}", status, said), code);
}

}  // namespace

// Short label for logs; Http includes the status, as in "HTTP 404". The final return covers a kind
// value outside the listed enumerators.
std::string ClientError::summary() const {
  switch (kind) {
    case Kind::NoProfile:
      return "no profile";
    case Kind::NoKey:
      return "no key";
    case Kind::Timeout:
      return "timeout";
    case Kind::Connect:
      return "unreachable";
    case Kind::ConnectionLost:
      return "connection lost";
    case Kind::Tls:
      return "secure connection failed";
    case Kind::Busy:
      return "busy";
    case Kind::Http:
      return fmt::format("HTTP {}", status);
    case Kind::TooLarge:
      return "answer too large";
    case Kind::BadResponse:
      return "unreadable answer";
  }
  return "failed";
}

HttpModelGateway::HttpModelGateway(ProviderConfig config, Clock_& clock, HttpGatewayOptions options)
    : config_(std::move(config)), clock_(clock), options_(std::move(options)) {
  // Makes sure curl's global setup has run before send creates any handle.
  ensure_curl_global();
}

HttpModelGateway::~HttpModelGateway() = default;

// True when an active profile exists and its key source shows no problem. The service is not
// contacted.
bool HttpModelGateway::available() const { return !unavailable_reason().has_value(); }

// Checks the active profile, which can differ from the profile_id later passed to plan.
std::optional<std::string> HttpModelGateway::unavailable_reason() const {
  const ProviderProfile* profile = config_.active_profile();
  if (profile == nullptr) return std::string("no model service profile is active");
  return key_problem(profile->key);
}

// Returns the same result as send, and also logs each failure with its summary and display text.
Expected<std::string, ClientError> HttpModelGateway::plan(std::string_view profile_id,
                                                          std::string_view model,
                                                          const Json& request,
                                                          nanoseconds time_left) {
  auto answer = send(profile_id, model, request, time_left);
  if (!answer) {
    log::warn(kLog, "the model service failed",
              {{"profile", profile_id},
               {"kind", answer.error().summary()},
               {"error", answer.error().display()}});
  }
  return answer;
}

Expected<std::string, ClientError> HttpModelGateway::send(std::string_view profile_id,
                                                          std::string_view model,
                                                          const Json& request,
                                                          nanoseconds time_left) {
  // The deadline is fixed once here, and every attempt and every wait is measured against it.
  const auto start = clock_.now();
  const auto deadline = start + time_left;
  const ProviderProfile* profile = config_.find_profile(profile_id);
  if (profile == nullptr) {
    return std::unexpected(
        error(ClientError::Kind::NoProfile,
              fmt::format("no model service profile is called \"{}\"", profile_id)));
  }
  // A zero or negative budget fails before the key is read or the network is touched.
  if (time_left <= nanoseconds(0)) {
    return std::unexpected(
        error(ClientError::Kind::Timeout, "no time was left for the model service to answer"));
  }

  // The body: the request as it is, or translated.
  std::string payload;
  // For chat-completion profiles, the request is translated together with the model. A translation
  // failure is reported as BadResponse.
  if (profile->api == ApiKind::OpenAiChat) {
    auto translated = detail::to_chat_completion(request, model);
    if (!translated) {
      return std::unexpected(error(ClientError::Kind::BadResponse,
                                   "the planning request could not be put into chat completion "
                                   "form: " +
                                       translated.error().message()));
    }
    payload = json::dump(*translated);
  } else {
    // Otherwise the request goes out as it is, with a "model" member added or overwritten when it
    // is an object. A non-object is sent unchanged.
    Json body = request;
    if (body.is_object()) body["model"] = std::string(model);
    payload = json::dump(body);
  }

  // The key is read after the body is built, so translation errors are reported first, and the key
  // lives only for the rest of this call.
  auto key = read_key(profile->key);
  if (!key) return std::unexpected(key.error());

  Headers headers;
  // An empty "Expect:" header stops curl from adding Expect: 100-continue to POST bodies, which
  // would cost an extra round trip.
  bool headers_ok = headers.add("Content-Type: application/json") && headers.add("Expect:");
  if (profile->api == ApiKind::Messages) {
    // Messages profiles send the key in x-api-key along with a version header taken from options.
    // The other kind sends a bearer Authorization header.
    headers_ok = headers_ok && headers.add("anthropic-version: " + options_.messages_api_version);
    if (!key->empty()) {
      // The header line is built inside a Secret so the temporary copy holding the key is wiped.
      // The list keeps its own copy, which Headers wipes.
      Secret line("x-api-key: " + key->text());
      headers_ok = headers_ok && headers.add(line.text());
    }
  } else if (!key->empty()) {
    Secret line("Authorization: Bearer " + key->text());
    headers_ok = headers_ok && headers.add(line.text());
  }
  if (!headers_ok) {
    return std::unexpected(
        error(ClientError::Kind::ConnectionLost, "out of memory for the request"));
  }

  // One handle serves every attempt, and curl_easy_cleanup frees it on whichever path leaves the
  // function.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) {
    return std::unexpected(
        error(ClientError::Kind::ConnectionLost, "the HTTP client could not be started"));
  }
  CURL* h = curl.get();

  // backoff doubles after each busy answer, capped at max_backoff. With a first backoff of 500 ms
  // and a cap of 4 s, the waits run 500, 1000, 2000, 4000, 4000 ms unless Retry-After asks
  // otherwise.
  nanoseconds backoff = options_.first_backoff;
  for (int attempt = 1;; ++attempt) {
    // The budget is checked at the top of each attempt, so a sleep that ran long ends the request
    // as Timeout.
    const nanoseconds left = deadline - clock_.now();
    if (left <= nanoseconds(0)) {
      return std::unexpected(
          error(ClientError::Kind::Timeout,
                fmt::format("the model service did not answer within the {} ms left for planning",
                            whole_ms(time_left))));
    }
    Transfer transfer;
    transfer.cap = options_.max_response_bytes;
    // Reset clears the previous attempt's options, including WRITEDATA pointing at the old
    // Transfer, while curl keeps its open connections for reuse.
    curl_easy_reset(h);
    curl_easy_setopt(h, CURLOPT_URL, profile->endpoint.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are not followed, so the headers, key included, go only to the configured
    // endpoint. A 3xx answer ends up in status_error.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Stops curl from using signals for its timeouts, which matters when it runs outside the main
    // thread.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // CURLOPT_POSTFIELDS does not copy the data, so payload must stay alive and unchanged until
    // curl_easy_perform returns. It does, as a local of this function.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &write_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    // Lets curl refuse an answer whose announced length passes the limit before reading it.
    // write_body enforces the cap when no length is announced.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(options_.max_response_bytes));
    // The timeout is at least 1 ms, because curl treats 0 as no timeout; 0.4 ms left truncates to
    // 0 and becomes 1. The same value bounds the connect phase.
    const long left_ms = std::max<long>(1, static_cast<long>(whole_ms(left)));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, left_ms);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, left_ms);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "pelm-agent");

    log::debug(kLog, "model request",
               {{"profile", profile->id},
                {"model", model},
                {"api", api_kind_name(profile->api)},
                {"attempt", attempt},
                {"time_left_ms", whole_ms(left)}});
    const CURLcode code = curl_easy_perform(h);
    // Checked before code, because write_body's refusal surfaces as CURLE_WRITE_ERROR and would
    // otherwise be reported as a transport failure.
    if (transfer.over_cap || code == CURLE_FILESIZE_EXCEEDED) {
      return std::unexpected(error(
          ClientError::Kind::TooLarge,
          fmt::format("the model service's answer was larger than {} bytes, more than any plan "
                      "needs; check the endpoint of profile \"{}\"",
                      options_.max_response_bytes, profile->id)));
    }
    if (code != CURLE_OK) {
      log::debug(kLog, "model request failed",
                 {{"profile", profile->id}, {"curl", curl_easy_strerror(code)}});
      // Transport failures end the request without a retry.
      return std::unexpected(transport_error(code, *profile, time_left, config_));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    log::debug(kLog, "model answer",
               {{"profile", profile->id}, {"status", status}, {"bytes", transfer.body.size()}});

    if (status >= 200 && status < 300) {
      // A Messages answer is returned as the raw body. A chat completion is translated back and
      // returned re-serialised.
      if (profile->api == ApiKind::Messages) return std::move(transfer.body);
      auto translated = detail::from_chat_completion(transfer.body);
      if (!translated) {
        return std::unexpected(
            error(ClientError::Kind::BadResponse,
                  fmt::format("the model service's answer was not a chat completion: {}",
                              translated.error().message())));
      }
      return json::dump(*translated);
    }
    if (!busy_status(status)) {
      return std::unexpected(status_error(status, transfer.body, *profile, model, config_, *key));
    }

    // Busy: wait as asked (or back off), if that and one more attempt fit in the time left.
    std::optional<nanoseconds> asked;
    curl_header* header = nullptr;
    // The final -1 asks for the header from the last request of the transfer. When it is absent,
    // asked stays empty and the backoff is used.
    if (curl_easy_header(h, "Retry-After", 0, CURLH_HEADER, -1, &header) == CURLHE_OK &&
        header != nullptr && header->value != nullptr) {
      asked = detail::parse_retry_after(header->value, clock_.wall_now());
    }
    // Retry-After takes precedence over the backoff, but the backoff doubles either way.
    const nanoseconds wait = asked.value_or(backoff);
    backoff = std::min<nanoseconds>(backoff * 2, options_.max_backoff);
    const nanoseconds remaining = deadline - clock_.now();
    // Gives up at max_attempts, or when the wait plus least_attempt would pass the deadline. With
    // 3000 ms left, a 2000 ms wait and a least_attempt of 1500 ms give 3500 > 3000, so Busy is
    // returned without sleeping.
    if (attempt >= options_.max_attempts || wait + options_.least_attempt > remaining) {
      return std::unexpected(error(
          ClientError::Kind::Busy,
          fmt::format("the model service is busy (it answered {}{}) and could not be asked again "
                      "within the {} ms left for planning; try again later",
                      status,
                      asked ? fmt::format(" and asked for a wait of {} ms", whole_ms(*asked)) : "",
                      whole_ms(time_left)),
          static_cast<int>(status)));
    }
    log::info(kLog, "model service busy; asking again",
              {{"profile", profile->id}, {"status", status}, {"wait_ms", whole_ms(wait)}});
    // The wait goes through clock_, the same clock the deadline is measured with.
    clock_.sleep_for(wait);
  }
}

}  // namespace pelm::gateway
