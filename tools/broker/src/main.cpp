// pelm-broker: a collaboration broker for local rooms, demos and end-to-end tests.
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "pelm/base/clock.hpp"
#include "pelm/base/file.hpp"
#include "pelm/base/log.hpp"
#include "pelm/broker/broker.hpp"
#include "pelm/broker/server.hpp"
#include "pelm/version.hpp"

namespace {

// A stop signal may arrive before the server exists: it is remembered and acted on as soon
// as the server is there.
pelm::broker::Server* volatile g_server = nullptr;
// Set by the signal handler so that a stop requested before the server exists is not lost. `main`
// checks it right after publishing `g_server`.
volatile sig_atomic_t g_stop_requested = 0;

// Reads `g_server` once into a local and only calls `stop`. That writes to the server's wake
// eventfd, and the run loop ends on its next turn.
extern "C" void on_stop_signal(int) {
  g_stop_requested = 1;
  if (pelm::broker::Server* server = g_server) server->stop();
}

constexpr const char* kDescription =
    "pelm-broker: a collaboration broker for rooms on this machine.\n"
    "\n"
    "Participants (pelm-agent, pelm-peer, application peers) connect to --socket and speak the\n"
    "typed collaboration protocol. The broker routes document requests, document bytes and\n"
    "presence by app, room and record; serves its action catalogue to agents; answers action\n"
    "requests through a scriptable action runner; and mints Task Center task leases.\n"
    "\n"
    "Control: JSON lines, one command per line, from --script at start-up and from the\n"
    "control socket (PATH.control unless --control says otherwise); each line sent to the\n"
    "control socket gets one JSON reply line. Commands: set_catalogue, load_catalogue,\n"
    "set_action, mint_lease, cancel_task, set_cancellation, status. docs/broker.md has the\n"
    "formats with examples.\n"
    "\n"
    "Runs until SIGINT or SIGTERM and removes its socket files on exit. Logs go to standard\n"
    "error (filter: SPDLOG_LEVEL, default info).\n";

// 16 << 20 bytes, i.e. 16 MiB: the largest script file read at start-up.
constexpr std::size_t kMaxScriptBytes = 16u << 20;

}  // namespace

int main(int argc, char** argv) {
  pelm::log::init();
  CLI::App app{kDescription, "pelm-broker"};
  app.get_formatter()->column_width(34);
  app.set_version_flag("--version", fmt::format("pelm-broker {}", pelm::build_version()),
                       "Print version");
  std::string socket_path, control_path, catalogue_path, script_path, transcript_path;
  bool no_control = false;
  pelm::broker::ServerOptions options;
  // The locals start from the ServerOptions defaults, so an option not given on the command line
  // keeps its default when the values are copied back into `options` after parsing.
  std::size_t max_frame = options.max_frame_bytes, max_output = options.max_output_bytes;
  std::size_t max_queued = options.max_queued_bytes, max_clients = options.max_clients;
  // The stall timeout is kept as whole seconds, because the command line takes an integer.
  std::uint64_t stall_seconds = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(options.stall_timeout).count());
  app.add_option("--socket", socket_path, "Unix socket to listen on for participants")
      ->required()
      ->type_name("PATH");
  app.add_option("--catalogue", catalogue_path,
                 "JSON file with the action catalogue served to agents (default: empty)")
      ->type_name("FILE");
  app.add_option("--script", script_path,
                 "JSON-lines control commands run at start-up; a bad line stops the start")
      ->type_name("FILE");
  app.add_option("--transcript", transcript_path,
                 "write a JSON line for every message received from every client")
      ->type_name("FILE");
  app.add_option("--control", control_path, "control socket (default: the --socket PATH + .control)")
      ->type_name("PATH");
  app.add_flag("--no-control", no_control, "do not open a control socket");
  app.add_option("--max-frame-bytes", max_frame,
                 "largest frame accepted from a participant (default 16 MiB)")
      ->type_name("N")
      ->check(CLI::Range(std::size_t{64}, std::size_t{1} << 31));
  app.add_option("--max-output-bytes", max_output,
                 "unsent output per client above which whoever sends to it is not read from, "
                 "until half of it is sent (default 16 MiB)")
      ->type_name("N")
      ->check(CLI::Range(std::size_t{1024}, std::size_t{1} << 34));
  app.add_option("--max-queued-bytes", max_queued,
                 "unsent output of all clients together above which nobody is read from "
                 "(default 256 MiB)")
      ->type_name("N")
      ->check(CLI::Range(std::size_t{1024}, std::size_t{1} << 36));
  app.add_option("--stall-seconds", stall_seconds,
                 "a client whose output stays full this long without taking a byte is dropped "
                 "(default 30)")
      ->type_name("N")
      ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{86400}));
  app.add_option("--max-clients", max_clients,
                 "connections (participants and control clients) served at once; more are "
                 "refused (default 256)")
      ->type_name("N")
      ->check(CLI::Range(std::size_t{1}, std::size_t{1} << 20));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help exits 0; any command-line error exits 2.
    return app.exit(e) == 0 ? 0 : 2;
  }

  // The handlers are installed only after parsing, so help and parse errors exit normally. With
  // sa_flags zero, a signal interrupts a blocking epoll_wait; the run loop retries on EINTR and
  // sees the wake event.
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // Writes to a socket whose peer has gone then fail with EPIPE instead of ending the process.
  signal(SIGPIPE, SIG_IGN);

  pelm::SystemClock clock;
  pelm::broker::Broker broker(clock);

  // The lambda captures this stream by reference. Each line is flushed at once, so the file is
  // complete up to the last message even if the process is killed.
  std::ofstream transcript;
  if (!transcript_path.empty()) {
    transcript.open(transcript_path, std::ios::out | std::ios::trunc);
    if (!transcript) {
      std::cerr << "Error: cannot open the transcript file " << transcript_path << "\n";
      return 1;
    }
    broker.set_transcript([&transcript](const pelm::Json& line) {
      transcript << pelm::json::dump(line) << '\n';
      transcript.flush();
    });
  }

  // Set-up order matters: catalogue first, then the script, then the sockets. Commands in the
  // script see the catalogue, and no participant connects to a half-configured broker.
  if (!catalogue_path.empty()) {
    auto catalogue = pelm::broker::load_catalogue_file(catalogue_path);
    if (!catalogue) {
      std::cerr << "Error: " << catalogue.error().display() << "\n";
      return 1;
    }
    // The catalogue goes through the same set_catalogue command that the control socket accepts.
    // Only its "items" member is passed.
    pelm::Json command{{"cmd", "set_catalogue"},
                       {"items", pelm::broker::catalogue_to_json(*catalogue)["items"]}};
    if (auto r = broker.execute(command); !r) {
      std::cerr << "Error: " << r.error().display() << "\n";
      return 1;
    }
  }
  // run_script runs every line and collects all failures. Any failure aborts the start before a
  // socket is opened.
  if (!script_path.empty()) {
    auto text = pelm::read_regular_file(script_path, {.max_bytes = kMaxScriptBytes});
    if (!text) {
      std::cerr << "Error: read the script file: " << text.error().display() << "\n";
      return 1;
    }
    if (auto r = pelm::broker::run_script(broker, *text); !r) {
      std::cerr << "Error: script " << script_path << ": " << r.error().display() << "\n";
      return 1;
    }
  }

  options.socket_path = socket_path;
  // An empty control_path leaves the control socket unopened, because Server::open skips it.
  if (!no_control) options.control_path = control_path.empty() ? socket_path + ".control" : control_path;
  options.max_frame_bytes = max_frame;
  options.max_output_bytes = max_output;
  options.max_queued_bytes = max_queued;
  options.max_clients = max_clients;
  options.stall_timeout = std::chrono::seconds(stall_seconds);
  auto server = pelm::broker::Server::open(options, broker);
  if (!server) {
    std::cerr << "Error: " << server.error().display() << "\n";
    return 1;
  }

  // Publishes the server to the signal handler, then acts on a signal that arrived before this
  // point.
  g_server = server->get();
  if (g_stop_requested) (*server)->stop();

  auto result = (*server)->run();
  // Cleared before the server is destroyed so that a late signal cannot call stop on a freed
  // server. reset runs the Server destructor, which disconnects participants and removes the
  // socket files through the listeners.
  g_server = nullptr;
  server->reset();
  pelm::log::info("pelm_broker", "stopped");
  if (!result) {
    std::cerr << "Error: " << result.error().display() << "\n";
    return 1;
  }
  return 0;
}
