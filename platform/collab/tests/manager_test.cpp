/*
 * Exercises CollaborationManager against a FakeBroker that stands in for the broker on the other
 * end of the transport. The tests cover the order of outgoing messages, the order and non-blocking
 * delivery of incoming events, and the bounds on the incoming and outgoing queues. They also cover
 * how a broken connection becomes a single FailedPoll, shutdown against a broker that never reads,
 * the frame size limit, route validation, and the checks on a descriptor inherited through the
 * environment. Every manager sends its Hello when it is opened, so broker.read() returns that
 * first.
 */
#include "pelm/collab/manager.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "fake_broker.hpp"

namespace pelm::collab {
namespace {

using testing::FakeBroker;
using testing::poll_until;
using namespace std::chrono_literals;

// Dereferences the parse result, so this literal must stay a valid UUID; every route and join in
// the tests uses it, so equality checks line up.
Uuid room() { return *Uuid::parse("0b8e8f1e-3a7a-4a86-8d1c-6a5f6e2e9d40"); }

// Opens with no third route part, participant "Claude", no signing identity and the Agent kind;
// the expected Hello in the first test mirrors exactly these arguments.
Result<std::unique_ptr<CollaborationManager>> open(FakeBroker& broker,
                                                   RuntimeOptions options = {}) {
  return CollaborationManager::for_route_from(broker.transport(), "so.pelm.word-processor", room(),
                                              std::nullopt, "Claude", std::nullopt,
                                              ParticipantKind::Agent, options);
}

// Copies the characters only, with no terminator, so bytes("doc") is three bytes.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(CollaborationManager, HelloJoinAndMessagesReachTheBrokerInOrder) {
  FakeBroker broker;
  auto manager = open(broker);
  ASSERT_TRUE(manager) << manager.error().display();
  auto& m = **manager;
  // The join is queued after the Hello written during open, which the reads below confirm.
  ASSERT_TRUE(m.join_route(JoinRequest{room(), std::nullopt, std::nullopt}));
  ASSERT_TRUE(m.send(DocumentRequest{}));
  Route chat{"so.pelm.chat", room(), "c1"};
  ASSERT_TRUE(m.send_to_route(chat, DocumentBytes{MutationKind::Snapshot, bytes("doc")}));

  auto hello = broker.read();
  ASSERT_TRUE(hello);
  EXPECT_EQ(*hello, ClientMessage(Hello{Route{"so.pelm.word-processor", room(), std::nullopt},
                                        "Claude", ParticipantKind::Agent}));
  EXPECT_EQ(broker.read(), ClientMessage(JoinRequest{room(), std::nullopt, std::nullopt}));
  // A plain send() carries no route (nullopt), while send_to_route() below carries the route it
  // was given.
  EXPECT_EQ(broker.read(), ClientMessage(RoomMessage{std::nullopt, DocumentRequest{}}));
  EXPECT_EQ(broker.read(),
            ClientMessage(RoomMessage{chat, DocumentBytes{MutationKind::Snapshot, bytes("doc")}}));
}

TEST(CollaborationManager, EventsArriveInOrderAndPollNeverBlocks) {
  FakeBroker broker;
  auto manager = open(broker);
  ASSERT_TRUE(manager);
  EXPECT_TRUE((*manager)->poll().empty());  // nothing yet, and no waiting for it

  std::vector<BrokerEvent> sent;
  // Numbering the 50 answers 1 to 50 makes any drop or reordering show up in the element-wise
  // comparison below.
  for (std::uint64_t i = 1; i <= 50; ++i) sent.push_back(BrokerAnswer{i, AnswerError{"e"}});
  for (const auto& e : sent) broker.send(e);
  auto got = poll_until(**manager, sent.size());
  ASSERT_EQ(got.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(got[i].payload(), sent[i]);
}

TEST(CollaborationManager, AFullIncomingQueueHoldsTheReaderBackWithoutDropping) {
  FakeBroker broker;
  RuntimeOptions options;
  // With room for only 2 events and 40 sent, the reader must wait on the queue rather than discard
  // events.
  options.incoming_capacity = 2;
  auto manager = open(broker, options);
  ASSERT_TRUE(manager);
  for (std::uint64_t i = 0; i < 40; ++i) broker.send(TaskCancellationAnswer{i, {}});
  // Gives the reader time to fill the queue; the backlog must still not exceed the capacity of 2.
  std::this_thread::sleep_for(20ms);
  EXPECT_LE((*manager)->incoming_backlog(), 2u);
  // All 40 arrive in their sent order, which proves nothing was dropped while the reader was held
  // back.
  auto got = poll_until(**manager, 40);
  ASSERT_EQ(got.size(), 40u);
  for (std::uint64_t i = 0; i < 40; ++i) {
    EXPECT_EQ(got[i].get_if<TaskCancellationAnswer>()->number, i);
  }
}

TEST(CollaborationManager, ABrokenConnectionBecomesOneFailedPoll) {
  struct Case {
    const char* name;
    std::function<void(FakeBroker&)> act;
    std::string message;
  };
  // Thirty-two 0xff bytes are not a valid frame; only the start of the resulting message is
  // checked.
  Bytes garbage(32, 0xff);
  const std::vector<Case> cases = {
      {"closed", [](FakeBroker& b) { b.close(); }, "the broker closed the connection"},
      {"closed mid-frame",
       [](FakeBroker& b) {
         Bytes f = encode(BrokerEvent{TaskLease{}});
         // Cuts the last 3 bytes of a valid frame before closing, so the connection ends inside a
         // frame.
         b.write_bytes(std::span<const std::uint8_t>(f).first(f.size() - 3));
         b.close();
       },
       "the broker closed the connection in the middle of a frame"},
      {"garbage", [&](FakeBroker& b) { b.write_bytes(garbage); },
       "malformed frame from the broker: the frame declares"},
      {"failure notice", [](FakeBroker& b) { b.send(FailedPoll{"route refused"}); },
       "the broker ended the connection: route refused"},
  };
  for (const auto& c : cases) {
    FakeBroker broker;
    auto manager = open(broker);
    ASSERT_TRUE(manager) << c.name;
    // A valid event goes first, so each case also checks that events before the failure are still
    // delivered, ahead of it.
    broker.send(DocumentRequestEvent{Route{"so.pelm.chat", room(), std::nullopt}});
    c.act(broker);
    auto got = poll_until(**manager, 2);
    ASSERT_EQ(got.size(), 2u) << c.name;
    EXPECT_EQ(got[0].kind(), kind::kDocumentRequest)
        << c.name << (got[0].is_failed_poll() ? got[0].get_if<FailedPoll>()->message : "");
    ASSERT_TRUE(got[1].is_failed_poll()) << c.name;
    EXPECT_EQ(got[1].kind(), kind::kFailedPoll);
    // A substring match, because the failure message may carry more detail after the expected
    // text.
    EXPECT_NE(got[1].get_if<FailedPoll>()->message.find(c.message), std::string::npos)
        << c.name << ": " << got[1].get_if<FailedPoll>()->message;
    // Reported once; later sends say why they cannot go.
    std::this_thread::sleep_for(5ms);
    EXPECT_TRUE((*manager)->poll().empty()) << c.name;
    auto sent = (*manager)->send(DocumentRequest{});
    ASSERT_FALSE(sent) << c.name;
    EXPECT_NE(sent.error().display().find("the connection to the broker is closed"),
              std::string::npos);
  }
}

// Fills the socket buffers of a broker that never reads.
void stall(CollaborationManager& m) {
  // Sixteen 1 MiB snapshots (16 MiB in total) outgrow the socket buffers of a broker that never
  // reads; every send must still be accepted into the queue.
  DocumentBytes big{MutationKind::Snapshot, Bytes(1 << 20, 0x42)};
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(m.send(big));
}

TEST(CollaborationManager, ShutdownDoesNotHangOnABrokerThatNeverReads) {
  FakeBroker broker;
  RuntimeOptions options;
  // Bounds how long shutdown waits for the writer to drain.
  options.linger = 50ms;
  auto manager = open(broker, options);
  ASSERT_TRUE(manager);
  stall(**manager);
  std::this_thread::sleep_for(50ms);
  EXPECT_GT((*manager)->outgoing_backlog(), 0u);  // the writer is stuck on a full socket

  // Destroys the manager on another thread, so a hang shows up as a failed wait below rather than
  // a stuck test.
  auto done = std::async(std::launch::async, [m = std::move(*manager)]() mutable { m.reset(); });
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
}

TEST(CollaborationManager, AFullOutgoingQueueRefusesInsteadOfWaiting) {
  FakeBroker broker;
  RuntimeOptions options;
  options.outgoing_capacity = 4;
  options.linger = 10ms;
  auto manager = open(broker, options);
  ASSERT_TRUE(manager);
  // The broker never reads: the socket buffers fill, the writer stalls, then the queue.
  DocumentBytes big{MutationKind::Snapshot, Bytes(1 << 20, 0x42)};
  Result<void> last;
  int accepted = 0;
  // Stops at the first refusal and keeps it in last; accepted counts the sends that were queued
  // before it.
  for (int i = 0; i < 32 && (last = (*manager)->send(big)); ++i) ++accepted;
  ASSERT_FALSE(last);
  EXPECT_NE(last.error().display().find("the outgoing queue is full (4 messages"),
            std::string::npos)
      << last.error().display();
  // At least the 4 queued messages were accepted before the refusal.
  EXPECT_GE(accepted, 4);
}

TEST(CollaborationManager, AMessageOverTheFrameLimitIsRefusedAndTheRestStillGoes) {
  FakeBroker broker;
  RuntimeOptions options;
  // The 2000-byte snapshot below is already over this 1024-byte limit before any framing.
  options.limits.max_frame_bytes = 1024;
  auto manager = open(broker, options);
  ASSERT_TRUE(manager);
  auto big = (*manager)->send(DocumentBytes{MutationKind::Snapshot, Bytes(2000, 1)});
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().display().find("more than the 1024 byte frame limit"), std::string::npos)
      << big.error().display();
  // The refused message must not block later ones; the broker next sees this request right after
  // the Hello.
  ASSERT_TRUE((*manager)->send(DocumentRequest{}));
  ASSERT_TRUE(broker.read());  // hello
  EXPECT_EQ(broker.read(), ClientMessage(RoomMessage{std::nullopt, DocumentRequest{}}));
}

TEST(CollaborationManager, RefusesARouteItCannotServe) {
  struct Case {
    const char* name;
    std::string app;
    std::string participant;
    bool signing;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no app", "", "Claude", false, "the route needs an application id"},
      {"no participant", "so.pelm.chat", "", false, "the participant needs an id"},
      {"signing", "so.pelm.chat", "Claude", true,
       "signed participant identities are not supported"},
  };
  for (const auto& c : cases) {
    FakeBroker broker;
    // No options are passed, so the defaults apply; each case fails on one argument alone.
    auto m = CollaborationManager::for_route_from(
        broker.transport(), c.app, room(), std::nullopt, c.participant,
        c.signing ? std::optional<SigningIdentity>(SigningIdentity{}) : std::nullopt,
        ParticipantKind::Agent);
    ASSERT_FALSE(m) << c.name;
    // An exact match, so these messages must stay word for word.
    EXPECT_EQ(m.error().display(), c.message) << c.name;
  }
}

class InheritedFd : public ::testing::Test {
 protected:
  // Clears the variable after each test so no later test picks it up.
  void TearDown() override { ::unsetenv(kInheritedFdVariable); }
};

TEST_F(InheritedFd, IsValidatedBeforeUse) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // A socket that listens for connections instead of being one.
  int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listening, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;  // bound to an abstract name the kernel picks (autobind)
  ASSERT_EQ(::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof(sa_family_t)),
            0);
  // Listening makes this a socket that accepts connections, which the last case expects to be
  // rejected.
  ASSERT_EQ(::listen(listening, 1), 0);
  // Closed last, so no descriptor opened above takes its number.
  int closed = ::dup(pipe_fds[0]);
  ::close(closed);

  struct Case {
    std::optional<std::string> value;
    std::string message;
  };
  // The cases cover unset, empty, non-numeric, negative, trailing junk, a leading space, a number
  // too large for a descriptor, a closed descriptor, a pipe, and a listening socket.
  const std::vector<Case> cases = {
      {std::nullopt, "PELM_SVC_COLLAB_FD is not set"},
      {"", "PELM_SVC_COLLAB_FD=\"\" is not a file descriptor number"},
      {"abc", "PELM_SVC_COLLAB_FD=\"abc\" is not a file descriptor number"},
      {"-3", "PELM_SVC_COLLAB_FD=\"-3\" is not a file descriptor number"},
      {"7x", "PELM_SVC_COLLAB_FD=\"7x\" is not a file descriptor number"},
      {" 7", "PELM_SVC_COLLAB_FD=\" 7\" is not a file descriptor number"},
      {"99999999999", "PELM_SVC_COLLAB_FD=\"99999999999\" is not a file descriptor number"},
      {std::to_string(closed),
       "PELM_SVC_COLLAB_FD=" + std::to_string(closed) + " does not name an open file descriptor"},
      {std::to_string(pipe_fds[0]),
       "PELM_SVC_COLLAB_FD=" + std::to_string(pipe_fds[0]) + " is not a socket"},
      {std::to_string(listening), "PELM_SVC_COLLAB_FD=" + std::to_string(listening) +
                                      " is a listening socket, not a connection to the broker"},
  };
  for (const auto& c : cases) {
    if (c.value) {
      ::setenv(kInheritedFdVariable, c.value->c_str(), 1);
    } else {
      ::unsetenv(kInheritedFdVariable);
    }
    // The variable is set before Transport::inherited() is called for each case, so every case
    // sees only its own value.
    auto m = CollaborationManager::for_route_from(Transport::inherited(), "so.pelm.chat", room(),
                                                  std::nullopt, "Claude", std::nullopt,
                                                  ParticipantKind::Agent);
    ASSERT_FALSE(m) << c.message;
    // rfind with position 0 is a prefix test: the message must start with the expected text.
    EXPECT_EQ(m.error().display().rfind(c.message, 0), 0u) << m.error().display();
  }
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  ::close(listening);
}

TEST_F(InheritedFd, ASocketInTheVariableCarriesTheConnection) {
  FakeBroker broker;
  Transport t = broker.transport();
  // The descriptor number leaves the Transport and reaches the manager only through the
  // environment variable.
  int fd = t.release();
  ::setenv(kInheritedFdVariable, std::to_string(fd).c_str(), 1);
  // Passes the instance "r" and the App kind, so the Hello below shows both reached the route.
  auto m = CollaborationManager::for_route_from(Transport::inherited(), "so.pelm.chat", room(), "r",
                                                "Claude", std::nullopt, ParticipantKind::App);
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(broker.read(), ClientMessage(Hello{Route{"so.pelm.chat", room(), "r"}, "Claude",
                                               ParticipantKind::App}));
  // The inherited descriptor must carry close-on-exec.
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);  // not leaked into child processes
}

}  // namespace
}  // namespace pelm::collab
