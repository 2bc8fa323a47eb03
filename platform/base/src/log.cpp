/*
 * Sends leveled events through spdlog. One process-wide Subscriber holds the sink, the
 * target-prefix directives and a lazily filled logger per target; each logger's level is fixed
 * when it is made. install swaps the sink and directives and empties that cache, so changes reach
 * only later lookups. An event is one line: the escaped, possibly cut message, then each Field's
 * name=value, escaped and quoted when the Field was built. Capture installs a sink writing into
 * shared memory, which lines and contains read back.
 */
#include "pelm/base/log.hpp"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "pelm/base/text.hpp"

namespace pelm::log {
namespace {

// Only these lowercase names are accepted; "warning" is an alias of "warn".
std::optional<Level> level_from(std::string_view s) {
  if (s == "trace") return Level::Trace;
  if (s == "debug") return Level::Debug;
  if (s == "info") return Level::Info;
  if (s == "warn" || s == "warning") return Level::Warn;
  if (s == "error") return Level::Error;
  if (s == "off") return Level::Off;
  return std::nullopt;
}

spdlog::level::level_enum to_spd(Level l) {
  switch (l) {
    case Level::Trace:
      return spdlog::level::trace;
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Info:
      return spdlog::level::info;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Error:
      return spdlog::level::err;
    case Level::Off:
      return spdlog::level::off;
  }
  return spdlog::level::info;
}

// The subscriber: one sink, one spdlog logger per target, levels from the filter. Loggers are
// handed out shared, so installing a new sink while other threads log leaves the loggers they
// hold (and their sinks) alive until those events are written.
struct Subscriber {
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::sink> sink;
  // Until the first install, every target logs at Info.
  std::vector<Directive> directives{{"", Level::Info}};
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;

  Level level_for(std::string_view target) const {
    // The longest matching prefix wins; the bare level is the fallback.
    Level level = Level::Info;
    std::size_t best = 0;
    bool any = false;
    for (const auto& d : directives) {
      const bool matches = d.target_prefix.empty() || target.starts_with(d.target_prefix);
      if (!matches) continue;
      // The match is a plain string prefix, so "db" also covers "dbx". Using >= lets a later
      // directive of equal length win: with "info,db=debug,db=warn", target "db.pool" gets Warn.
      if (!any || d.target_prefix.size() >= best) {
        level = d.level;
        best = d.target_prefix.size();
        any = true;
      }
    }
    return level;
  }

  std::shared_ptr<spdlog::logger> logger(std::string_view target) {
    std::lock_guard lock(mutex);
    auto it = loggers.find(std::string(target));
    if (it == loggers.end()) {
      auto l = std::make_shared<spdlog::logger>(std::string(target), sink);
      l->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %l %n: %v", spdlog::pattern_time_type::utc);
      l->set_level(to_spd(level_for(target)));
      // Flushing at every level writes each event at once, rather than holding it in a buffer.
      l->flush_on(spdlog::level::trace);
      it = loggers.emplace(std::string(target), std::move(l)).first;
    }
    return it->second;
  }

  void install(std::shared_ptr<spdlog::sinks::sink> s, std::vector<Directive> d) {
    std::lock_guard lock(mutex);
    sink = std::move(s);
    directives = std::move(d);
    // Cleared so that each target gets a fresh logger, on the new sink and at the new level.
    // Loggers already handed out keep the old sink.
    loggers.clear();
  }
};

Subscriber& subscriber() {
  static Subscriber s;
  static std::once_flag once;
  // The default stderr sink is set once, on first use, so events are written even before any init.
  std::call_once(once, [] { s.sink = std::make_shared<spdlog::sinks::stderr_sink_mt>(); });
  return s;
}

// Writes `v` so that it stays plain text on one line whatever it holds: display controls
// (control characters, bidirectional controls, line separators) as \n, \r, \t or \uXXXX,
// bytes that are not UTF-8 as \xXX, and, when `quoted`, '"' and '\' escaped too.
void append_escaped(std::string& out, std::string_view v, bool quoted) {
  const char* p = v.data();
  const char* const end = p + v.size();
  while (p < end) {
    const char* start = p;
    const auto c = text::next_scalar_checked(p, end);
    // A malformed byte leaves p unmoved, so it is written as \xXX and skipped alone; decoding then
    // resumes at the next byte.
    if (!c) {
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(*p));
      ++p;
    } else if (*c == '\n') {
      out += "\\n";
    } else if (*c == '\r') {
      out += "\\r";
    } else if (*c == '\t') {
      out += "\\t";
    } else if (text::is_display_control(*c)) {
      out += fmt::format("\\u{:04X}", static_cast<unsigned>(*c));
    } else if (quoted && (*c == '"' || *c == '\\')) {
      out += '\\';
      out += static_cast<char>(*c);
    } else {
      out.append(start, p);
    }
  }
}

bool needs_quotes(std::string_view v) {
  if (v.empty()) return true;
  const char* p = v.data();
  const char* const end = p + v.size();
  while (p < end) {
    const char c = *p;
    if (c == ' ' || c == '"' || c == '=') return true;
    const auto scalar = text::next_scalar_checked(p, end);
    if (!scalar || text::is_display_control(*scalar)) return true;
  }
  return false;
}

// The text as written: at most `max_bytes` of it (cut at a character boundary, followed by
// "… (<n> bytes cut)"), escaped, and quoted when `quote` says so.
std::string written(std::string_view v, std::size_t max_bytes, bool quote) {
  std::string_view kept = v;
  // With max_bytes 4 and "abcé!" (é in bytes 3-4), the boundary is 3, so "abc" is kept and 3 bytes
  // are reported cut.
  if (v.size() > max_bytes) kept = v.substr(0, text::floor_char_boundary(v, max_bytes));
  const bool cut = kept.size() < v.size();
  // When quoting is allowed, a cut value is always quoted, so the marker stays inside the quotes.
  // Messages pass false and are never quoted.
  quote = quote && (cut || needs_quotes(v));
  std::string out;
  out.reserve(kept.size() + 32);
  if (quote) out += '"';
  append_escaped(out, kept, quote);
  if (cut) out += fmt::format("\u2026 ({} bytes cut)", v.size() - kept.size());
  if (quote) out += '"';
  return out;
}

}  // namespace

Field::Field(std::string_view n, std::string_view v)
    : name(n), value(written(v, kMaxFieldBytes, true)) {}

std::optional<std::vector<Directive>> parse_filter(std::string_view filter) {
  std::vector<Directive> out;
  std::size_t start = 0;
  // Using <= visits the empty piece after a trailing comma; end + 1 then passes the size and ends
  // the loop. An empty filter gives one empty piece.
  while (start <= filter.size()) {
    auto end = filter.find(',', start);
    if (end == std::string_view::npos) end = filter.size();
    auto piece = filter.substr(start, end - start);
    while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == ' ') piece.remove_suffix(1);
    if (!piece.empty()) {
      const auto eq = piece.find('=');
      if (eq == std::string_view::npos) {
        auto l = level_from(piece);
        if (!l) return std::nullopt;
        out.push_back({"", *l});
      } else {
        auto l = level_from(piece.substr(eq + 1));
        // An empty target such as "=debug" is refused; a bare level is written without '='.
        if (!l || eq == 0) return std::nullopt;
        out.push_back({std::string(piece.substr(0, eq)), *l});
      }
    }
    start = end + 1;
  }
  // An empty or all-blank filter is an error, not an empty directive list.
  if (out.empty()) return std::nullopt;
  return out;
}

void init_with_filter(std::string_view filter) {
  auto directives = parse_filter(filter).value_or(std::vector<Directive>{{"", Level::Info}});
  subscriber().install(std::make_shared<spdlog::sinks::stderr_sink_mt>(), std::move(directives));
}

void init() {
  const char* env = std::getenv("SPDLOG_LEVEL");
  init_with_filter(env ? env : "info");
}

bool enabled(Level level, std::string_view target) {
  return level != Level::Off && subscriber().logger(target)->should_log(to_spd(level));
}

void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  const auto logger = subscriber().logger(target);
  const auto spd = to_spd(level);
  // The logger is fetched, and cached, even when the level is Off or filtered out; the line is
  // built only after the check passes.
  if (level == Level::Off || !logger->should_log(spd)) return;
  std::string line = written(message, kMaxMessageBytes, false);
  for (const auto& f : fields) {
    line += ' ';
    line += f.name;
    line += '=';
    line += f.value;
  }
  // The line goes in as an argument to "{}", so braces in it are not read as format fields.
  logger->log(spd, "{}", line);
}

// What a capture has received. Shared with its sink, which a logger still in use on another
// thread may hold after the capture is gone.
struct Capture::State {
  std::mutex mutex;
  std::string text;
};

class Capture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit Sink(std::shared_ptr<State> state) : state_(std::move(state)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    // Formats with the logger's pattern before taking the state lock, so only the append runs
    // under it.
    formatter_->format(msg, line);
    std::lock_guard lock(state_->mutex);
    state_->text.append(line.data(), line.size());
  }
  void flush_() override {}

 private:
  std::shared_ptr<State> state_;
};

Capture::Capture(std::string_view filter) : state_(std::make_shared<State>()) {
  auto directives = parse_filter(filter).value_or(std::vector<Directive>{{"", Level::Info}});
  subscriber().install(std::make_shared<Sink>(state_), std::move(directives));
}

// Restores the setup that reads SPDLOG_LEVEL, not whatever was installed before the capture.
Capture::~Capture() { init(); }

std::vector<std::string> Capture::lines() const {
  std::string text;
  {
    std::lock_guard lock(state_->mutex);
    text = state_->text;
  }
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool Capture::contains(std::initializer_list<std::string_view> parts) const {
  for (const auto& line : lines()) {
    bool all = true;
    // A match needs every part on one line. An empty parts list matches any line, but not a
    // capture with no lines.
    for (auto p : parts) all = all && line.find(p) != std::string::npos;
    if (all) return true;
  }
  return false;
}

}  // namespace pelm::log
