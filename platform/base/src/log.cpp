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
      l->flush_on(spdlog::level::trace);
      it = loggers.emplace(std::string(target), std::move(l)).first;
    }
    return it->second;
  }

  void install(std::shared_ptr<spdlog::sinks::sink> s, std::vector<Directive> d) {
    std::lock_guard lock(mutex);
    sink = std::move(s);
    directives = std::move(d);
    loggers.clear();
  }
};

Subscriber& subscriber() {
  static Subscriber s;
  static std::once_flag once;
  std::call_once(once, [] { s.sink = std::make_shared<spdlog::sinks::stderr_sink_mt>(); });
  return s;
}

// Length of the well-formed UTF-8 character at `i`, or 0 when the byte there does not start
// one.
std::size_t utf8_length_at(std::string_view v, std::size_t i) {
  const auto lead = static_cast<unsigned char>(v[i]);
  const std::size_t n = lead < 0x80   ? 1
                        : lead < 0xC2 ? 0
                        : lead < 0xE0 ? 2
                        : lead < 0xF0 ? 3
                        : lead < 0xF5 ? 4
                                      : 0;
  if (n == 0 || i + n > v.size()) return 0;
  return text::is_valid_utf8(v.substr(i, n)) ? n : 0;
}

// A control character (C0, DEL, C1) of `n` bytes at `i`.
bool is_control_at(std::string_view v, std::size_t i, std::size_t n) {
  const auto c = static_cast<unsigned char>(v[i]);
  if (n == 1) return c < 0x20 || c == 0x7F;
  return n == 2 && c == 0xC2 && static_cast<unsigned char>(v[i + 1]) < 0xA0;
}

bool needs_quotes(std::string_view v) {
  if (v.empty()) return true;
  for (std::size_t i = 0; i < v.size();) {
    const char c = v[i];
    if (c == ' ' || c == '"' || c == '=') return true;
    const std::size_t n = utf8_length_at(v, i);
    if (n == 0 || is_control_at(v, i, n)) return true;
    i += n;
  }
  return false;
}

// Quotes a value so that the line stays one line of plain text whatever the value holds:
// '"' and '\' are escaped, control characters are written as \n, \r, \t or \u00XX, and bytes
// that are not UTF-8 as \xXX.
std::string quote(std::string_view v) {
  std::string out = "\"";
  for (std::size_t i = 0; i < v.size();) {
    const std::size_t n = utf8_length_at(v, i);
    if (n == 0) {
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(v[i]));
      ++i;
      continue;
    }
    const char c = v[i];
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (is_control_at(v, i, n)) {
      const unsigned code =
          n == 1 ? static_cast<unsigned char>(c) : static_cast<unsigned char>(v[i + 1]);
      out += fmt::format("\\u{:04X}", code);
    } else {
      out.append(v.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace

Field::Field(std::string_view n, std::string_view v)
    : name(n), value(needs_quotes(v) ? quote(v) : std::string(v)) {}

std::optional<std::vector<Directive>> parse_filter(std::string_view filter) {
  std::vector<Directive> out;
  std::size_t start = 0;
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
        if (!l || eq == 0) return std::nullopt;
        out.push_back({std::string(piece.substr(0, eq)), *l});
      }
    }
    start = end + 1;
  }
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
  if (level == Level::Off || !logger->should_log(spd)) return;
  std::string line(message);
  for (const auto& f : fields) {
    line += ' ';
    line += f.name;
    line += '=';
    line += f.value;
  }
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
    for (auto p : parts) all = all && line.find(p) != std::string::npos;
    if (all) return true;
  }
  return false;
}

}  // namespace pelm::log
