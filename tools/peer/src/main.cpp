// pelm-peer: a scriptable application peer for demos, tests and people trying the agent.
//
// Exit status: 0 when the room went quiet after a change from another participant, 3 when
// the timeout passed first, 128 + the signal after SIGINT or SIGTERM (each of these prints
// the document on standard output and writes --save), 1 on an error (printed once as
// "Error: " and its chain), 2 on a command-line error.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include "pelm/base/clock.hpp"
#include "pelm/base/log.hpp"
#include "pelm/collab/manager.hpp"
#include "pelm/peer/options.hpp"
#include "pelm/peer/peer.hpp"
#include "pelm/version.hpp"

namespace {

// Written only by the signal handler, with the signal's number. Peer::run reads it through a
// pointer each turn, and main turns it into exit status 128 + n.
volatile std::sig_atomic_t g_stop_signal = 0;

// Stores the number and nothing else; a second signal overwrites the first.
extern "C" void on_stop_signal(int signal) { g_stop_signal = signal; }

int report(const pelm::Error& error) {
  std::fprintf(stderr, "Error: %s\n", error.display().c_str());
  return 1;
}

// Creates or truncates the file. A failed open skips the write, and the stream state after close()
// reports an open, write or close failure as one error naming the path.
pelm::Result<void> write_file(const std::filesystem::path& path, const pelm::crdt::Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(reinterpret_cast<const char*>(bytes.data()), std::ssize(bytes));
  out.close();
  if (!out) return pelm::fail("write " + path.string() + ": the file could not be written");
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  pelm::log::init();
  // argv[0] is dropped, as parse_command_line expects.
  auto parsed = pelm::peer::parse_command_line(std::vector<std::string>(argv + 1, argv + argc),
                                               pelm::build_version());
  // Help, version and command-line errors end here, before any handler is installed or any
  // connection is made.
  if (auto* exit = std::get_if<pelm::peer::CliExit>(&parsed)) {
    std::fputs(exit->out.c_str(), stdout);
    std::fputs(exit->err.c_str(), stderr);
    return exit->status;
  }
  auto options = std::get<pelm::peer::PeerOptions>(std::move(parsed));

  // Handlers are installed before connecting, so SIGINT or SIGTERM during the run ends it with the
  // Interrupted ending instead of killing the process. Ignoring SIGPIPE makes a write to a closed
  // broker connection fail rather than end the process.
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // The document is loaded before connecting, so a bad source file exits with status 1 without
  // contacting the broker. A fresh random actor stamps this process's edits.
  auto hosted = pelm::peer::load_hosted_document(options, pelm::peer::random_actor());
  if (!hosted) return report(hosted.error());
  auto transport = pelm::peer::connect_to_broker(options.socket);
  if (!transport) return report(transport.error());
  auto manager = pelm::collab::CollaborationManager::for_route_from(
      std::move(*transport), options.app, options.room, options.record, options.name, std::nullopt,
      pelm::collab::ParticipantKind::App);
  if (!manager) {
    return report(std::move(manager).error().context("start the collaboration client"));
  }

  pelm::SystemClock clock;
  pelm::peer::Peer peer(options, std::move(*manager), std::move(*hosted), clock);
  if (options.watch) {
    peer.on_change([](const std::string& shown) {
      std::fprintf(stderr, "--- the document ---\n%s--- end ---\n", shown.c_str());
    });
  }
  auto ending = peer.run(&g_stop_signal);
  if (!ending) return report(ending.error());

  // Printed for every ending that reaches here; show() is empty when no document was held.
  std::fputs(peer.show().c_str(), stdout);
  std::fflush(stdout);
  if (options.save) {
    if (auto bytes = peer.save()) {
      if (auto written = write_file(*options.save, *bytes); !written) {
        return report(written.error());
      }
    } else {
      // save() gives nullopt when no document was held; that is logged as a warning, not treated
      // as an error.
      pelm::log::warn("pelm_peer", "no document arrived, so nothing was saved",
                      {{"file", options.save->string()}});
    }
  }
  pelm::log::info("pelm_peer", "done",
                  {{"ending", pelm::peer::to_string(*ending)},
                   {"changes_from_room", peer.changes_from_room()},
                   {"holds_document", peer.holds_document()}});
  // Interrupted leaves the switch for the signal status; for example SIGINT (2) gives 130.
  switch (*ending) {
    case pelm::peer::Ending::Settled:
      return 0;
    case pelm::peer::Ending::TimedOut:
      return 3;
    case pelm::peer::Ending::Interrupted:
      break;
  }
  return 128 + g_stop_signal;
}
