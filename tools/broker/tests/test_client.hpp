// A participant over a real Unix socket, speaking the codec's frames, and a broker server
// running on its own thread, for the server tests.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>
#include <optional>
#include <string>
#include <thread>

#include "pelm/base/clock.hpp"
#include "pelm/broker/broker.hpp"
#include "pelm/broker/server.hpp"
#include "pelm/collab/codec.hpp"

namespace pelm::broker::testing {

using namespace std::chrono_literals;

// Returns a connected stream descriptor, or -1 when connect fails. A path longer than sun_path
// allows is truncated, and the value-initialized address keeps the last byte zero.
inline int connect_unix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Loops over partial sends until every byte is out. MSG_NOSIGNAL keeps a closed peer from raising
// SIGPIPE. An error or a zero-byte send ends the loop silently, so a test sees the failure only
// through what arrives afterwards.
inline void write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

class TestClient {
 public:
  // A failed connect records a test failure but leaves the client usable with fd_ at -1. Later
  // sends then go nowhere, and next() returns nullopt as soon as the decoder is empty.
  explicit TestClient(const std::string& path) : fd_(connect_unix(path)) { EXPECT_GE(fd_, 0); }
  ~TestClient() { close(); }
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  // Setting fd_ to -1 makes a second close, and the destructor after an explicit close, do
  // nothing.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }

  void send(const collab::ClientMessage& m) { write_all(fd_, collab::encode(m)); }
  void send_room(collab::Message m, std::optional<collab::Route> to = std::nullopt) {
    send(collab::RoomMessage{std::move(to), std::move(m)});
  }
  // Hello then join.
  void enter(const collab::Route& route, std::string id,
             collab::ParticipantKind kind = collab::ParticipantKind::App) {
    // Two frames back to back, Hello first. The join names only the route's room and leaves its
    // other two fields empty.
    send(collab::Hello{route, std::move(id), kind});
    send(collab::JoinRequest{route.room, std::nullopt, std::nullopt});
  }

  // The next event, or nullopt after `timeout` (or at the end of the stream).
  std::optional<collab::BrokerEvent> next(std::chrono::milliseconds timeout = 2000ms) {
    // The deadline is fixed once, so reads of a partial frame do not extend the wait. Frames
    // already decoded are returned before the socket is read again, so one recv carrying several
    // frames yields them over successive calls.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto e = decoder_.next();
      if (!e) {
        ADD_FAILURE() << "bad frame from the broker: " << e.error().display();
        return std::nullopt;
      }
      if (*e) {
        // last_ keeps a copy before the event is moved out to the caller.
        last_ = **e;
        return std::move(**e);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // fd_ < 0 covers both a closed client and a failed connect.
      if (left.count() <= 0 || fd_ < 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      // A poll timeout or error returns nullopt without setting eof_; only a recv of zero or an
      // error marks the end of the stream.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      std::uint8_t buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        eof_ = true;
        return std::nullopt;
      }
      decoder_.feed(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)));
    }
  }
  // The next event, which must be a T.
  template <typename T>
  T expect(std::chrono::milliseconds timeout = 2000ms) {
    // A missing or mismatched event records a failure and returns a default-constructed T, so the
    // test goes on. A mismatched event is consumed and lost.
    auto e = next(timeout);
    if (!e) {
      ADD_FAILURE() << "no event arrived";
      return T{};
    }
    if (!std::holds_alternative<T>(*e)) {
      ADD_FAILURE() << "an event of kind " << collab::kind_of(*e) << " arrived instead";
      return T{};
    }
    return std::get<T>(std::move(*e));
  }
  // Nothing arrives within `quiet`.
  void expect_nothing(std::chrono::milliseconds quiet = 150ms) {
    // Any event that arrives is consumed, so a failed check also removes it from the stream.
    auto e = next(quiet);
    if (e) ADD_FAILURE() << "unexpected event of kind " << collab::kind_of(*e);
  }
  const std::optional<collab::BrokerEvent>& last_event() const { return last_; }
  // The broker closed the connection.
  bool closed_by_broker(std::chrono::milliseconds timeout = 2000ms) {
    // Discards events until the stream ends. Each next() waits up to `timeout` afresh, so a broker
    // that keeps sending can stretch the total wait. It returns false only when one wait passes
    // with neither an event nor the end.
    while (!eof_) {
      if (!next(timeout) && !eof_) return false;
    }
    return true;
  }

 private:
  int fd_;
  bool eof_ = false;
  std::optional<collab::BrokerEvent> last_;
  // Keeps undecoded bytes, partial frames included, across calls to next().
  collab::BrokerEventDecoder decoder_;
};

// A broker and its server on a thread, on a socket in a fresh temporary folder.
class RunningBroker {
 public:
  // The transcript sink is set before the server opens, and the thread starts only after `server`
  // is assigned, because its lambda reads `server`. If open fails, `server` stays null and the
  // destructor only removes the folder.
  explicit RunningBroker(ServerOptions options = {}) : broker(clock) {
    broker.set_transcript([this](const Json& line) {
      std::lock_guard lock(transcript_mutex_);
      transcript_.push_back(line);
    });
    // The process id plus a per-process counter gives each broker its own folder, both across test
    // processes and across brokers in one process.
    dir_ = std::filesystem::temp_directory_path() /
           ("pelm-broker-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(dir_);
    // Any caller-given paths are overwritten, so the sockets always live in the temporary folder;
    // path() and control_path() rebuild the same names.
    options.socket_path = (dir_ / "room.sock").string();
    options.control_path = (dir_ / "room.sock.control").string();
    auto s = Server::open(options, broker);
    if (!s) {
      ADD_FAILURE() << s.error().display();
      return;
    }
    server = std::move(*s);
    // An error from run() is recorded as a failure on the server thread.
    thread_ = std::thread([this] { EXPECT_TRUE(server->run().has_value()); });
  }
  ~RunningBroker() {
    if (server) {
      // stop() comes before join so that the thread's run() can end. The server is destroyed only
      // after its thread has finished.
      server->stop();
      thread_.join();
      server.reset();
    }
    std::filesystem::remove_all(dir_);
  }
  std::string path() const { return (dir_ / "room.sock").string(); }
  std::string control_path() const { return (dir_ / "room.sock.control").string(); }
  std::filesystem::path dir() const { return dir_; }

  std::vector<Json> transcript() const {
    // Returns a copy under the lock, since the transcript callback appends from the server thread.
    std::lock_guard lock(transcript_mutex_);
    return transcript_;
  }

  // Sends one line on a fresh control connection and returns the parsed reply.
  Json control(const std::string& line) const {
    // Each call uses a new connection. It reads one byte at a time up to the first newline and
    // drops anything after it; every poll waits up to 2 s. An empty or unparsable reply fails the
    // test and yields a default Json.
    int fd = connect_unix(control_path());
    EXPECT_GE(fd, 0);
    std::string text = line + "\n";
    write_all(fd, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    std::string reply;
    char c;
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 2000) > 0 && ::recv(fd, &c, 1, 0) == 1 && c != '\n') reply += c;
    ::close(fd);
    auto parsed = json::parse(reply);
    EXPECT_TRUE(parsed.has_value()) << reply;
    return parsed ? *parsed : Json();
  }
  // Like control(), and the command must succeed.
  Json command(const Json& command) const {
    Json reply = control(json::dump(command));
    // value("ok", false) counts a reply without "ok" as a failure.
    EXPECT_EQ(reply.value("ok", false), true) << json::dump(reply);
    return reply;
  }

  SystemClock clock;
  Broker broker;
  std::unique_ptr<Server> server;

 private:
  static int& counter() {
    static int c = 0;
    return c;
  }
  std::filesystem::path dir_;
  std::thread thread_;
  mutable std::mutex transcript_mutex_;
  std::vector<Json> transcript_;
};

}  // namespace pelm::broker::testing
