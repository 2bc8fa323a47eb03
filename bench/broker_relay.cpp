// broker_relay: how fast pelm-broker relays 1 KiB incremental document changes between two
// participants on one route, against a plain Unix-socket echo between two processes, both
// measured in the same run.
//
//   broker_relay [--messages N] [--samples N] [--size BYTES] [--rounds N]
//
// Throughput: a writer thread streams N messages and a reader thread takes them.
//   broker: client A -> broker process -> client B, each message a codec frame, decoded by B;
//   echo:   parent -> echo process -> parent, raw bytes (no framing, no decoding).
// Both paths cross two sockets and one other process. Latency: one message at a time, the round
// trip A -> broker -> B -> broker -> A, against parent -> echo -> parent; medians and 99th
// percentiles of the round trip. Each figure is the median over the rounds; the throughput ratio
// is also given as the median of the rounds' own ratios. The CPU time the middle process (echo
// or broker) and the two ends (this process: writer and reader) spend per message in the
// throughput run are given too: on a shared machine they are steadier than the rates.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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

void die(const std::string& what) {
  std::fprintf(stderr, "broker_relay: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

void write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die("write");
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void read_exact(int fd, std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die("read");
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

struct Figures {
  double messages_per_s = 0;
  double median_us = 0;
  double p99_us = 0;
  double middle_cpu_us = 0;  // per message, in the process between the two ends
  double ends_cpu_us = 0;    // per message, in this process (the writer and the reader)
};

// Nanoseconds this process's threads have run on a CPU.
double own_cpu_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// Nanoseconds `pid` has run on a CPU (its main thread; the middle processes have one).
double cpu_ns(pid_t pid) {
  std::FILE* f = std::fopen(fmt::format("/proc/{}/schedstat", pid).c_str(), "r");
  if (!f) return 0;
  unsigned long long ns = 0;
  if (std::fscanf(f, "%llu", &ns) != 1) ns = 0;
  std::fclose(f);
  return static_cast<double>(ns);
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// ---------------------------------------------------------------------------------------
// Plain echo

pid_t start_echo(int fd, int parent_end) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::close(parent_end);  // else the echo would never see the end of its stream
  std::vector<std::uint8_t> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ::_exit(0);
    write_all(fd, buf.data(), static_cast<std::size_t>(n));
  }
}

Figures measure_echo(std::size_t messages, std::size_t samples, std::size_t size) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) die("socketpair");
  pid_t child = start_echo(fds[1], fds[0]);
  ::close(fds[1]);
  const int fd = fds[0];
  std::vector<std::uint8_t> message(size, 0x5a), back(size);

  Figures f;
  std::vector<double> rtt;
  for (std::size_t i = 0; i < samples; ++i) {
    auto t0 = Clock::now();
    write_all(fd, message.data(), size);
    read_exact(fd, back.data(), size);
    rtt.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  f.median_us = percentile(rtt, 0.5);
  f.p99_us = percentile(rtt, 0.99);

  const double cpu0 = cpu_ns(child), own0 = own_cpu_ns();
  auto t0 = Clock::now();
  std::thread writer([&] {
    for (std::size_t i = 0; i < messages; ++i) write_all(fd, message.data(), size);
  });
  std::vector<std::uint8_t> sink(1 << 16);
  std::size_t left = messages * size;
  while (left > 0) {
    ssize_t n = ::read(fd, sink.data(), std::min(left, sink.size()));
    if (n <= 0) die("read echo");
    left -= static_cast<std::size_t>(n);
  }
  writer.join();
  f.messages_per_s = static_cast<double>(messages) /
                     std::chrono::duration<double>(Clock::now() - t0).count();
  f.middle_cpu_us = (cpu_ns(child) - cpu0) / 1000.0 / static_cast<double>(messages);
  f.ends_cpu_us = (own_cpu_ns() - own0) / 1000.0 / static_cast<double>(messages);
  ::close(fd);
  ::waitpid(child, nullptr, 0);
  return f;
}

// ---------------------------------------------------------------------------------------
// Through pelm-broker (its library, in a child process)

pelm::broker::Server* g_server = nullptr;
extern "C" void on_term(int) {
  if (g_server) g_server->stop();
}

pid_t start_broker(const std::string& path) {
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
  pelm::broker::ServerOptions options;
  options.socket_path = path;
  auto server = pelm::broker::Server::open(options, broker);
  if (!server) {
    std::fprintf(stderr, "broker_relay: %s\n", server.error().display().c_str());
    ::_exit(1);
  }
  g_server = server->get();
  struct sigaction sa {};
  sa.sa_handler = on_term;
  ::sigaction(SIGTERM, &sa, nullptr);
  [[maybe_unused]] auto w = ::write(ready[1], "r", 1);
  ::close(ready[1]);
  auto r = (*server)->run();
  server->reset();
  ::_exit(r ? 0 : 1);
}

class Participant {
 public:
  Participant(const std::string& path, const pelm::collab::Route& route, std::string id) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("connect");
    send(pelm::collab::Hello{route, std::move(id), pelm::collab::ParticipantKind::App});
    send(pelm::collab::JoinRequest{route.room, std::nullopt, std::nullopt});
  }
  ~Participant() { ::close(fd_); }
  void send(const pelm::collab::ClientMessage& m) { send_frame(pelm::collab::encode(m)); }
  void send_frame(const Bytes& frame) { write_all(fd_, frame.data(), frame.size()); }
  // Waits for the next event (up to `timeout_ms`, -1: forever); it must be a document event.
  bool receive(int timeout_ms = -1) {
    for (;;) {
      auto e = decoder_.next();
      if (!e) die("bad frame from the broker: " + e.error().display());
      if (*e) {
        if (!std::holds_alternative<pelm::collab::DocumentEvent>(**e)) die("unexpected event");
        return true;
      }
      if (timeout_ms >= 0) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return false;
      }
      std::uint8_t buf[1 << 16];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) die("read from the broker");
      decoder_.feed(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)));
    }
  }

 private:
  int fd_ = -1;
  pelm::collab::BrokerEventDecoder decoder_;
};

Figures measure_broker(const std::string& path, pid_t broker, std::size_t messages,
                       std::size_t samples, std::size_t size) {
  const pelm::collab::Route route{"so.pelm.word-processor", pelm::Uuid::random(), std::nullopt};
  Participant a(path, route, "a"), b(path, route, "b");
  // Each participant's frame: one incremental change of `size` bytes on its own route.
  const Bytes frame = pelm::collab::encode(pelm::collab::ClientMessage(pelm::collab::RoomMessage{
      std::nullopt,
      pelm::collab::DocumentBytes{pelm::collab::MutationKind::Incremental, Bytes(size, 0x5a)}}));
  // Both have joined once a message gets through; then nothing else may be on its way.
  do {
    a.send_frame(frame);
  } while (!b.receive(200));
  while (b.receive(200)) {
  }

  Figures f;
  std::vector<double> rtt;
  for (std::size_t i = 0; i < samples; ++i) {
    auto t0 = Clock::now();
    a.send_frame(frame);
    b.receive();
    b.send_frame(frame);
    a.receive();
    rtt.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  f.median_us = percentile(rtt, 0.5);
  f.p99_us = percentile(rtt, 0.99);

  const double cpu0 = cpu_ns(broker), own0 = own_cpu_ns();
  auto t0 = Clock::now();
  std::thread writer([&] {
    for (std::size_t i = 0; i < messages; ++i) a.send_frame(frame);
  });
  for (std::size_t i = 0; i < messages; ++i) b.receive();
  writer.join();
  f.messages_per_s = static_cast<double>(messages) /
                     std::chrono::duration<double>(Clock::now() - t0).count();
  f.middle_cpu_us = (cpu_ns(broker) - cpu0) / 1000.0 / static_cast<double>(messages);
  f.ends_cpu_us = (own_cpu_ns() - own0) / 1000.0 / static_cast<double>(messages);
  return f;
}

double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

}  // namespace

int main(int argc, char** argv) {
  std::size_t messages = 50000, samples = 2000, size = 1024, rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    std::size_t value = std::strtoull(argv[i + 1], nullptr, 10);
    if (flag == "--messages") messages = value;
    else if (flag == "--samples") samples = value;
    else if (flag == "--size") size = value;
    else if (flag == "--rounds") rounds = value;
    else {
      std::fprintf(stderr, "usage: broker_relay [--messages N] [--samples N] [--size BYTES] [--rounds N]\n");
      return 2;
    }
  }
  if (messages == 0 || samples == 0 || size == 0 || rounds == 0) return 2;
  ::signal(SIGPIPE, SIG_IGN);

  auto dir = std::filesystem::temp_directory_path() / fmt::format("broker-relay-{}", ::getpid());
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "relay.sock").string();
  pid_t broker = start_broker(path);

  std::vector<Figures> echo, relay;
  for (std::size_t r = 0; r < rounds; ++r) {
    echo.push_back(measure_echo(messages, samples, size));
    relay.push_back(measure_broker(path, broker, messages, samples, size));
    std::printf("round %zu: echo %.0f msg/s, relay %.0f msg/s, ratio %.2f\n", r + 1,
                echo.back().messages_per_s, relay.back().messages_per_s,
                relay.back().messages_per_s / echo.back().messages_per_s);
  }
  ::kill(broker, SIGTERM);
  ::waitpid(broker, nullptr, 0);
  std::filesystem::remove_all(dir);

  auto pick = [](const std::vector<Figures>& v, double Figures::*m) {
    std::vector<double> xs;
    for (const auto& f : v) xs.push_back(f.*m);
    return median(xs);
  };
  const double echo_rate = pick(echo, &Figures::messages_per_s);
  const double relay_rate = pick(relay, &Figures::messages_per_s);
  std::printf("%zu-byte messages, %zu per throughput run, %zu latency samples, median of %zu rounds\n",
              size, messages, samples, rounds);
  std::printf("%-24s %11s %11s %11s %13s %13s\n", "path", "messages/s", "median RTT", "p99 RTT",
              "middle CPU", "ends CPU");
  std::printf("%-24s %11.0f %9.1fus %9.1fus %8.2fus/msg %8.2fus/msg\n", "plain Unix-socket echo",
              echo_rate, pick(echo, &Figures::median_us), pick(echo, &Figures::p99_us),
              pick(echo, &Figures::middle_cpu_us), pick(echo, &Figures::ends_cpu_us));
  std::printf("%-24s %11.0f %9.1fus %9.1fus %8.2fus/msg %8.2fus/msg\n", "pelm-broker relay",
              relay_rate, pick(relay, &Figures::median_us), pick(relay, &Figures::p99_us),
              pick(relay, &Figures::middle_cpu_us), pick(relay, &Figures::ends_cpu_us));
  // Each round measures both paths back to back, so the ratio within a round is the steadier
  // figure on a busy machine.
  std::vector<double> ratios;
  for (std::size_t r = 0; r < rounds; ++r)
    ratios.push_back(relay[r].messages_per_s / echo[r].messages_per_s);
  std::printf("relay / echo throughput: %.2f from the medians, %.2f median of per-round ratios "
              "(target >= 0.50)\n",
              relay_rate / echo_rate, median(ratios));
  return 0;
}
