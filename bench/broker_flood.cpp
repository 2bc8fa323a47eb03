// broker_flood: one participant sends a burst of large snapshots into a room while others read
// at different speeds; every reader must end with every document, in order, and nobody may be
// dropped. Prints how long the burst took to reach everyone and the broker's memory: its peak
// resident set (VmHWM) against its resident set before the burst.
//
//   broker_flood [--documents N] [--size BYTES] [--slow-us N] [--max-output-bytes N]
//                [--max-queued-bytes N]
//
// Readers: a fast one and a slow one (pausing --slow-us after each document) on the sender's
// route, and an agent on another route of the room, which gets each snapshot as a peer
// application's state. The broker runs from its library in a child process with the given
// limits (defaults: the program's). Exit status 1 when a reader misses a document.
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pelm/base/clock.hpp"
#include "pelm/base/log.hpp"
#include "pelm/broker/broker.hpp"
#include "pelm/broker/server.hpp"
#include "pelm/collab/codec.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using pelm::collab::Bytes;
namespace collab = pelm::collab;

// Prints the reason and exits with status 1, so a setup failure gives the same exit status as a
// reader that misses a document.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "broker_flood: %s\n", what.c_str());
  std::exit(1);
}

// Set only in the broker's child process, where the SIGTERM handler uses it to ask the running
// server to stop so that run() returns.
pelm::broker::Server* g_server = nullptr;
extern "C" void on_term(int) {
  if (g_server) g_server->stop();
}

// Forks the broker and returns its pid only once the child has opened its server, so clients may
// connect as soon as this returns. The options come in by value, so the child works from its own
// copy.
pid_t start_broker(pelm::broker::ServerOptions options) {
  int ready[2];
  if (::pipe(ready) != 0) die("pipe");
  pid_t pid = ::fork();
  if (pid != 0) {
    ::close(ready[1]);
    char c;
    if (::read(ready[0], &c, 1) != 1) die("the broker did not start");
    ::close(ready[0]);
    return pid;
  }
  ::close(ready[0]);
  pelm::log::init_with_filter("warn");
  pelm::SystemClock clock;
  pelm::broker::Broker broker(clock);
  auto server = pelm::broker::Server::open(options, broker);
  if (!server) {
    std::fprintf(stderr, "broker_flood: %s\n", server.error().display().c_str());
    ::_exit(1);
  }
  // The pointer is set before the handler is installed, so a SIGTERM that arrives after
  // installation always finds the server.
  g_server = server->get();
  struct sigaction sa {};
  sa.sa_handler = on_term;
  ::sigaction(SIGTERM, &sa, nullptr);
  // The ready byte is written only after the server is open and the handler is installed, so the
  // parent's later SIGTERM stops the server instead of killing the child outright.
  [[maybe_unused]] auto w = ::write(ready[1], "r", 1);
  ::close(ready[1]);
  auto r = (*server)->run();
  // The server is destroyed explicitly because _exit runs no destructors or atexit handlers.
  server->reset();
  ::_exit(r ? 0 : 1);
}

// A field of /proc/PID/status in KiB.
long status_kib(pid_t pid, std::string_view field) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field)) return std::atol(line.c_str() + field.size() + 1);
  return -1;
}

int connect_to(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address is zero-filled and at most size-1 bytes are copied, so sun_path stays terminated
  // even when a long path is cut short.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("connect");
  return fd;
}

void write_all(int fd, const Bytes& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a closed broker connection into an error here instead of a signal. A
    // return of 0 counts as a failure too, so the loop cannot spin without progress.
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die(fmt::format("write to the broker: {}", std::strerror(errno)));
    done += static_cast<std::size_t>(n);
  }
}

// Fills the document with the low byte of its index, then overwrites the first sizeof(size_t)
// bytes with the whole index in the machine's byte order. With --size clamped to at least 16, the
// index always fits; read_documents takes it back with memcpy.
Bytes numbered(std::size_t index, std::size_t size) {
  Bytes b(size, static_cast<std::uint8_t>(index));
  std::memcpy(b.data(), &index, sizeof index);
  return b;
}

// Reads document events until `count` have come or the broker goes quiet for 20 s; the number
// of documents received in order.
std::size_t read_documents(int fd, std::size_t count, std::size_t size,
                           std::chrono::microseconds pause, std::string& problem) {
  collab::BrokerEventDecoder decoder;
  std::vector<std::uint8_t> buf(1 << 16);
  std::size_t got = 0;
  while (got < count) {
    // Events already decoded are drained before the socket is polled, so one read that carries
    // several frames never waits on a poll.
    auto e = decoder.next();
    if (!e) {
      problem = "bad frame: " + e.error().display();
      return got;
    }
    if (*e) {
      const auto* d = std::get_if<collab::DocumentEvent>(&**e);
      if (!d || !d->mutation) continue;
      const Bytes* bytes = nullptr;
      if (const auto* s = std::get_if<collab::Snapshot>(&*d->mutation)) bytes = &s->bytes;
      if (const auto* p = std::get_if<collab::PeerState>(&*d->mutation)) bytes = &p->bytes;
      if (!bytes || bytes->size() != size) continue;
      std::size_t index = 0;
      std::memcpy(&index, bytes->data(), sizeof index);
      // Each index must equal the count so far, so a dropped, repeated or reordered document ends
      // the read at the first gap.
      if (index != got) {
        problem = fmt::format("document {} arrived where {} was due", index, got);
        return got;
      }
      ++got;
      // Pausing after every document keeps this reader behind the sender, which makes the broker
      // queue data for it.
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    // A timeout (0) and a poll error (-1) both count as the broker going quiet.
    if (::poll(&p, 1, 20'000) <= 0) {
      problem = "the broker went quiet";
      return got;
    }
    // With a 64 KiB buffer, a 1 MiB snapshot takes at least 16 reads.
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      problem = "the broker closed the connection";
      return got;
    }
    decoder.feed(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
  }
  return got;
}

std::size_t number_after(int& i, int argc, char** argv) {
  if (i + 1 >= argc) die(fmt::format("{} needs a number", argv[i]));
  // Advances i past the value. strtoull gives 0 for text that is not a number.
  return static_cast<std::size_t>(std::strtoull(argv[++i], nullptr, 10));
}

}  // namespace

int main(int argc, char** argv) {
  // The defaults send 200 snapshots of 1,048,576 bytes each, 209,715,200 bytes in all.
  std::size_t documents = 200, size = 1u << 20, slow_us = 2000;
  pelm::broker::ServerOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--documents") {
      documents = number_after(i, argc, argv);
    } else if (a == "--size") {
      // The minimum of 16 bytes leaves room for the 8-byte index that numbered writes.
      size = std::max<std::size_t>(number_after(i, argc, argv), 16);
    } else if (a == "--slow-us") {
      slow_us = number_after(i, argc, argv);
    } else if (a == "--max-output-bytes") {
      // When these flags are absent, the ServerOptions defaults stay in place and are printed as
      // the broker's marks.
      options.max_output_bytes = number_after(i, argc, argv);
    } else if (a == "--max-queued-bytes") {
      options.max_queued_bytes = number_after(i, argc, argv);
    } else {
      die(fmt::format("unknown argument {}", a));
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  const auto dir =
      std::filesystem::temp_directory_path() / fmt::format("pelm-broker-flood-{}", ::getpid());
  std::filesystem::create_directories(dir);
  options.socket_path = (dir / "room.sock").string();
  // SIGPIPE was ignored before this fork, so the broker child inherits that setting too.
  const pid_t broker = start_broker(options);

  const auto room = pelm::Uuid::random();
  const collab::Route route{"so.pelm.word-processor", room, std::nullopt};
  const collab::Route other{"so.pelm.chat", room, std::nullopt};
  struct Reader {
    std::string name;
    collab::Route route;
    collab::ParticipantKind kind = collab::ParticipantKind::App;
    std::chrono::microseconds pause{0};
    int fd = -1;
    std::size_t got = 0;
    std::string problem;
    double seconds = 0;
  };
  // The vector is sized once and never resized, so the references that the reader threads capture
  // below stay valid.
  std::vector<Reader> readers(3);
  readers[0].name = "fast reader";
  readers[0].route = route;
  readers[0].kind = collab::ParticipantKind::App;
  readers[1].name = "slow reader";
  readers[1].route = route;
  readers[1].kind = collab::ParticipantKind::App;
  readers[1].pause = std::chrono::microseconds(slow_us);
  readers[2].name = "agent on another route";
  readers[2].route = other;
  readers[2].kind = collab::ParticipantKind::Agent;
  // Sends Hello before JoinRequest: the participant introduces itself on its route, then joins
  // that route's room.
  auto enter = [](int fd, const collab::Route& r, std::string id, collab::ParticipantKind kind) {
    write_all(fd, collab::encode(collab::ClientMessage(collab::Hello{r, std::move(id), kind})));
    write_all(fd, collab::encode(collab::ClientMessage(
                      collab::JoinRequest{r.room, std::nullopt, std::nullopt})));
  };
  for (auto& r : readers) {
    r.fd = connect_to(options.socket_path);
    enter(r.fd, r.route, r.name, r.kind);
  }
  const int sender = connect_to(options.socket_path);
  enter(sender, route, "sender", collab::ParticipantKind::App);
  // A fixed wait stands in for a join acknowledgement. A reader that is not in the room yet would
  // see the first documents missing and fail the order check.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // everyone has joined

  // The frames are encoded before the clock starts: the burst is as fast as the socket takes it.
  std::vector<Bytes> frames;
  frames.reserve(documents);
  // All frames are held in this process at once, about documents × size bytes. They are built
  // before t0 so encoding is not timed.
  for (std::size_t i = 0; i < documents; ++i)
    frames.push_back(collab::encode(collab::ClientMessage(collab::RoomMessage{
        std::nullopt, collab::DocumentBytes{collab::MutationKind::Snapshot, numbered(i, size)}})));
  const long rss_before = status_kib(broker, "VmRSS:");
  const auto t0 = Clock::now();
  std::atomic<double> send_seconds{0};
  // Sending on its own thread lets the reader threads drain the broker while the burst is still
  // being written.
  std::thread send([&] {
    for (const auto& f : frames) write_all(sender, f);
    send_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  });
  std::vector<std::thread> threads;
  for (auto& r : readers)
    threads.emplace_back([&r, &t0, documents, size] {
      r.got = read_documents(r.fd, documents, size, r.pause, r.problem);
      r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    });
  // The readers are joined before the sender because a reader that gives up can leave the sender's
  // writes to finish or fail on their own.
  for (auto& t : threads) t.join();
  send.join();
  // VmHWM is the peak since the broker started, so it is never below the resident set taken before
  // the burst.
  const long peak = status_kib(broker, "VmHWM:");

  bool complete = true;
  std::printf(
      "%zu snapshots of %zu bytes in a burst; broker marks: %zu bytes per client, %zu "
      "bytes in all\n",
      documents, size, options.max_output_bytes, options.max_queued_bytes);
  std::printf("  sender done after %.2f s\n", send_seconds.load());
  for (const auto& r : readers) {
    std::printf("  %-24s %zu/%zu documents in order after %.2f s%s%s\n", r.name.c_str(), r.got,
                documents, r.seconds, r.problem.empty() ? "" : ": ", r.problem.c_str());
    // The run counts as complete only if every reader got all of the documents.
    complete = complete && r.got == documents;
  }
  std::printf("  broker resident set: %.1f MiB before the burst, peak %.1f MiB (+%.1f MiB)\n",
              rss_before / 1024.0, peak / 1024.0, (peak - rss_before) / 1024.0);
  ::kill(broker, SIGTERM);
  ::waitpid(broker, nullptr, 0);
  for (auto& r : readers) ::close(r.fd);
  ::close(sender);
  // The broker has already been reaped, so the socket file and its directory can go.
  std::filesystem::remove_all(dir);
  return complete ? 0 : 1;
}
