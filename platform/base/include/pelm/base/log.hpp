// Structured logging on standard error, one line per event:
//   <UTC time> <level> <target>: <message> name=value name=value
// Targets name the emitting module (`pelm_agent::session`, `pelm_agent::apply`, ...). The
// filter comes from SPDLOG_LEVEL: comma-separated directives, each a level ("debug") or
// "<target prefix>=<level>"; when unset or invalid the single directive "info" is used,
// so debug events are hidden by default. Secrets are never passed as fields.
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelm::log {

enum class Level { Trace, Debug, Info, Warn, Error, Off };

// What one event may write of its texts: a longer message or text value is cut at a
// character boundary and ends with "… (<n> bytes cut)".
inline constexpr std::size_t kMaxMessageBytes = 4096;
inline constexpr std::size_t kMaxFieldBytes = 1024;

// One name=value pair. Text values are quoted when they are empty, cut, or hold white space,
// quotes, '=', display controls (text::is_display_control) or bytes that are not UTF-8; inside
// the quotes '"' and '\' are escaped, display controls are written as \n, \r, \t or \uXXXX and
// stray bytes as \xXX. Other values are written as they are. A message is escaped the same way
// (quotes and backslashes aside), without quotes, so every event is one line of plain text.
struct Field {
  std::string name;
  std::string value;

  Field(std::string_view n, std::string_view v);
  Field(std::string_view n, const std::string& v) : Field(n, std::string_view(v)) {}
  Field(std::string_view n, const char* v) : Field(n, std::string_view(v)) {}
  Field(std::string_view n, bool v) : name(n), value(v ? "true" : "false") {}
  template <typename T>
    requires(std::integral<T> || std::floating_point<T>) && (!std::same_as<T, bool>)
  Field(std::string_view n, T v) : name(n), value(fmt::format("{}", v)) {}
  template <typename T>
  Field(std::string_view n, const std::optional<T>& v)
      : Field(v ? Field(n, *v) : Field(n, "none", raw_tag{})) {}

 private:
  struct raw_tag {};
  Field(std::string_view n, std::string_view v, raw_tag) : name(n), value(v) {}
};

// Installs the process-wide subscriber writing to standard error, with the filter taken
// from SPDLOG_LEVEL. Safe to call more than once; the last call wins.
void init();
// The same with an explicit filter text (for tests and tools); invalid text gives "info".
void init_with_filter(std::string_view filter);

// Parses a filter text; nullopt when any directive is invalid.
struct Directive {
  std::string target_prefix;  // empty: every target
  Level level;
};
std::optional<std::vector<Directive>> parse_filter(std::string_view filter);

bool enabled(Level level, std::string_view target);
void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  event(Level::Debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  event(Level::Info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  event(Level::Warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  event(Level::Error, target, message, fields);
}

// Redirects every event into `lines` until destroyed (tests). Other threads may keep logging
// meanwhile; an event already under way when the capture is made or dropped goes to either side.
class Capture {
 public:
  explicit Capture(std::string_view filter = "trace");
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::vector<std::string> lines() const;
  // True when some line contains every one of `parts`.
  bool contains(std::initializer_list<std::string_view> parts) const;

 private:
  struct State;
  class Sink;
  std::shared_ptr<State> state_;
};

}  // namespace pelm::log
