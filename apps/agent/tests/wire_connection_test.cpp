/*
 * Tests BrokerConnection over an in-process FakeBroker and over real Unix sockets. The Rig builds
 * a CollaborationManager on the fake broker's transport and moves it into a connection driven by a
 * ManualClock, so waiting is counted in simulated five-millisecond sleeps. Received events reach
 * the manager's backlog asynchronously, so tests wait in real time for it to fill before calling
 * next_event. The tests cover timeout stepping, per-call delivery order, put_back, errors after
 * earlier events, the order of outgoing messages, and open's error texts and transport names.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "fake_broker.hpp"
#include "pelm/agent/wire/broker_connection.hpp"

namespace pelm::agent {
namespace {

using collab::testing::FakeBroker;
using namespace std::chrono_literals;

// A fixed room, so join requests, presence targets and routes compare equal across calls.
Uuid room() { return *Uuid::parse("3d5c8a7e-1f2b-4c3d-8e9f-a0b1c2d3e4f5"); }
constexpr const char* kApp = "so.pelm.word-processor";

// A connection over a fake broker; `manager` stays readable for the test.
struct Rig {
  FakeBroker broker;
  ManualClock clock;
  // Points into the manager that the connection owns after the move below. It is only usable while
  // `connection` holds it.
  collab::CollaborationManager* manager = nullptr;
  std::optional<BrokerConnection> connection;

  Rig() {
    auto m = collab::CollaborationManager::for_route_from(broker.transport(), kApp, room(),
                                                          std::nullopt, "Claude", std::nullopt,
                                                          collab::ParticipantKind::Agent);
    if (!m) throw std::runtime_error(m.error().display());
    manager = m->get();
    // A temporary name: the connection keeps its own copy.
    connection.emplace(std::move(*m), std::string(BrokerConnection::kTypedTransport), clock);
  }

  // Waits (real time) until the runtime holds `n` received events.
  void await_backlog(std::size_t n) {
    // The deadline is five real seconds. The check after the loop fails with the actual count if
    // too few events arrived, or if more than `n` are already held.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (manager->incoming_backlog() < n && std::chrono::steady_clock::now() < deadline) {
      ::usleep(500);
    }
    ASSERT_EQ(manager->incoming_backlog(), n);
  }
};

// The number identifies each event so tests can trace order. The error payload is there only to
// make up a valid answer.
collab::BrokerEvent answer(std::uint64_t n) {
  return collab::BrokerAnswer{n, collab::AnswerError{"e"}};
}

std::uint64_t number_of(const collab::CollabEvent& e) {
  return e.get_if<collab::BrokerAnswer>()->number;
}

TEST(BrokerConnection, KeepsItsOwnTransportName) {
  Rig rig;  // built from a temporary string: reading it back is a use after free under ASan
  EXPECT_EQ(rig.connection->transport_name(), "typed-endpoint");
}

TEST(BrokerConnectionWait, NoTrafficWaitsTheWholeTimeoutInFiveMillisecondSleeps) {
  struct Case {
    Clock::Duration timeout;
    int sleeps;
  };
  // Trace: 100ms takes 20 sleeps of 5ms. 12ms takes 3 sleeps (5, 5, 2), with the last one
  // shortened so the elapsed time is exactly 12ms. 0ms does not sleep at all.
  for (const Case& c : {Case{100ms, 20}, Case{12ms, 3}, Case{0ms, 0}, Case{5ms, 1}}) {
    Rig rig;
    auto start = rig.clock.now();
    auto event = rig.connection->next_event(c.timeout);
    ASSERT_TRUE(event) << event.error().display();
    // A timeout with no event is a success holding an empty value, not an error.
    EXPECT_FALSE(*event);
    EXPECT_EQ(rig.clock.sleeps(), c.sleeps) << c.timeout.count();
    EXPECT_EQ(rig.clock.now() - start, c.timeout);  // never past the deadline
  }
}

TEST(BrokerConnectionWait, EventsOfOnePollComeOutOnePerCallInOrderWithoutSleeping) {
  Rig rig;
  collab::Bytes stream;
  // The three frames are joined into one write, so they can arrive together. next_event then hands
  // them out one per call, with no sleeping.
  for (std::uint64_t n : {1, 2, 3}) {
    auto f = collab::encode(answer(n));
    stream.insert(stream.end(), f.begin(), f.end());
  }
  rig.broker.write_bytes(stream);
  rig.await_backlog(3);
  for (std::uint64_t n : {1, 2, 3}) {
    auto event = rig.connection->next_event(100ms);
    ASSERT_TRUE(event && *event);
    EXPECT_EQ(number_of(**event), n);
  }
  EXPECT_EQ(rig.clock.sleeps(), 0);
  EXPECT_EQ(rig.manager->incoming_backlog(), 0u);
}

TEST(BrokerConnectionWait, PutBackEventsFollowEverythingAlreadyQueued) {
  Rig rig;
  for (std::uint64_t n : {1, 2, 3}) rig.broker.send(answer(n));
  rig.await_backlog(3);
  auto first = rig.connection->next_event(0ms);
  ASSERT_TRUE(first && *first);
  // put_back takes any events, including 9, which was never received.
  std::vector<collab::CollabEvent> aside = {**first, collab::CollabEvent(answer(9))};
  rig.connection->put_back(std::move(aside));
  rig.broker.send(answer(4));
  rig.await_backlog(1);
  // The poll of the next call appends 4 after the events already queued (2, 3, 1, 9).
  std::vector<std::uint64_t> order;
  // Drains with zero timeouts until a call returns no event.
  while (true) {
    auto e = rig.connection->next_event(0ms);
    ASSERT_TRUE(e);
    if (!*e) break;
    order.push_back(number_of(**e));
  }
  EXPECT_EQ(order, (std::vector<std::uint64_t>{2, 3, 1, 9, 4}));
}

TEST(BrokerConnectionWait, AFailedPollIsAnErrorAfterTheEventsBeforeIt) {
  Rig rig;
  rig.broker.send(answer(1));
  rig.broker.close();
  // The closed connection counts as one backlog entry after answer 1, hence the wait for 2.
  rig.await_backlog(2);
  auto first = rig.connection->next_event(100ms);
  ASSERT_TRUE(first && *first);
  auto failed = rig.connection->next_event(100ms);
  ASSERT_FALSE(failed);
  // rfind with position 0 matches only at the start, so this is a prefix check.
  EXPECT_EQ(failed.error().display().rfind("the broker closed the connection", 0), 0u)
      << failed.error().display();
}

TEST(BrokerConnectionSend, JoinRequestsAndMessagesGoOutInOrder) {
  Rig rig;
  ASSERT_TRUE(rig.connection->join());
  ASSERT_TRUE(rig.connection->join());  // joins once
  ASSERT_TRUE(rig.connection->ask_for_document());
  collab::Presence joined{collab::Presence::RoomTarget{room().to_string()},
                          collab::Presence::Joined{}};
  ASSERT_TRUE(rig.connection->send(joined));
  collab::Route photos{"so.pelm.photos", room(), std::nullopt};
  collab::DocumentBytes snapshot{collab::MutationKind::Snapshot, {1, 2, 3}};
  ASSERT_TRUE(rig.connection->send_to_route(photos, snapshot));

  using collab::ClientMessage;
  using collab::RoomMessage;
  // The Hello was sent when the manager was built, before any call here. Messages without a route
  // carry an empty route.
  ASSERT_TRUE(std::holds_alternative<collab::Hello>(*rig.broker.read()));
  EXPECT_EQ(rig.broker.read(),
            ClientMessage(collab::JoinRequest{room(), std::nullopt, std::nullopt}));
  EXPECT_EQ(rig.broker.read(), ClientMessage(RoomMessage{std::nullopt, collab::DocumentRequest{}}));
  EXPECT_EQ(rig.broker.read(), ClientMessage(RoomMessage{std::nullopt, joined}));
  EXPECT_EQ(rig.broker.read(), ClientMessage(RoomMessage{photos, snapshot}));
  // A short read that returns nothing shows that the repeated join added no message.
  EXPECT_EQ(rig.broker.read(50ms), std::nullopt);  // the second join sent nothing
}

// A listening Unix socket in a fresh directory.
class Listener {
 public:
  Listener() {
    // The process id plus a per-process counter gives each Listener its own directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("pelm-wire-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(dir_);
    path_ = dir_ / "broker.sock";
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Copies at most one byte less than sun_path, so the zero-initialised address keeps its
    // terminator.
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0) {
      throw std::runtime_error("listen");
    }
  }
  ~Listener() {
    ::close(fd_);
    // Removes the socket file along with the directory.
    std::filesystem::remove_all(dir_);
  }
  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  static inline int counter_ = 0;
  std::filesystem::path dir_;
  std::filesystem::path path_;
  int fd_ = -1;
};

class BrokerConnectionOpen : public ::testing::Test {
 protected:
  // Clears the inherited-descriptor variable that NamesItsTransport sets, so later tests start
  // without it.
  void TearDown() override { ::unsetenv(collab::kInheritedFdVariable); }
  ManualClock clock;
};

TEST_F(BrokerConnectionOpen, ErrorsCarryTheirTransportsContext) {
  Listener listener;
  const std::string missing = (listener.dir() / "nobody-here.sock").string();
  struct Case {
    std::string app;
    std::optional<std::filesystem::path> endpoint;
    std::string error;
  };
  // A missing file reports the system's text. For a directory only the prefix up to ": " is fixed.
  // A 200-byte path is refused by its length before any connect. An empty application id fails
  // when the client starts. No endpoint and no variable set fails on the inherited path.
  const std::vector<Case> cases = {
      {kApp, missing, "connect to typed endpoint at " + missing + ": No such file or directory"},
      {kApp, listener.dir(), "connect to typed endpoint at " + listener.dir().string() + ": "},
      {kApp, std::filesystem::path(std::string(200, 'x')),
       "connect to typed endpoint at " + std::string(200, 'x') +
           ": a socket path must have 1 to 107 bytes"},
      {"", listener.path(), "start typed collaboration client: the route needs an application id"},
      {kApp, std::nullopt, "connect through PELM_SVC_COLLAB_FD: PELM_SVC_COLLAB_FD is not set"},
  };
  for (const auto& c : cases) {
    auto connection =
        BrokerConnection::open(c.app, room(), std::nullopt, "Claude", c.endpoint, clock);
    ASSERT_FALSE(connection) << c.error;
    EXPECT_EQ(connection.error().display().rfind(c.error, 0), 0u) << connection.error().display();
  }
}

TEST_F(BrokerConnectionOpen, NamesItsTransport) {
  Listener listener;
  auto typed = BrokerConnection::open(kApp, room(), "file:/a", "Claude", listener.path(), clock);
  ASSERT_TRUE(typed) << typed.error().display();
  EXPECT_EQ(typed->transport_name(), "typed-endpoint");
  // The document given to open ("file:/a") is kept in the route.
  EXPECT_EQ(typed->route(), (collab::Route{kApp, room(), "file:/a"}));

  FakeBroker broker;
  ::setenv(collab::kInheritedFdVariable, std::to_string(broker.transport().release()).c_str(), 1);
  auto inherited =
      BrokerConnection::open(kApp, room(), std::nullopt, "Claude", std::nullopt, clock);
  ASSERT_TRUE(inherited) << inherited.error().display();
  EXPECT_EQ(inherited->transport_name(), "PELM_SVC_COLLAB_FD");
  EXPECT_EQ(broker.read(),
            collab::ClientMessage(collab::Hello{collab::Route{kApp, room(), std::nullopt}, "Claude",
                                                collab::ParticipantKind::Agent}));
}

}  // namespace
}  // namespace pelm::agent
