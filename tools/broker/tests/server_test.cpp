// The broker over real Unix sockets: several participants, routing, catalogue, the action
// runner, Task Center and misbehaving clients.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <numeric>

#include "pelm/base/log.hpp"
#include "pelm/collab/manager.hpp"
#include "test_client.hpp"

namespace pelm::broker {
namespace {

using namespace std::chrono_literals;
using collab::ParticipantKind;
using collab::Route;
using testing::RunningBroker;
using testing::TestClient;

// Two fixed room ids. The tests only need them to differ, and kOtherRoom checks that nothing
// crosses from one room to the other.
const Uuid kRoom = *Uuid::parse("6f1c1c1e-8a3b-4bde-9a50-0c3f3a0b8d11");
const Uuid kOtherRoom = *Uuid::parse("0b5e9f1e-1111-4c4c-8888-123456789abc");

// A record of nullopt makes a route for the app in the room with no record; mutation_of prints
// such a record as -.
Route route(std::string app, Uuid room, std::optional<std::string> record) {
  return Route{std::move(app), room, std::move(record)};
}

collab::Bytes bytes(std::initializer_list<std::uint8_t> b) { return collab::Bytes(b); }

// What a document event carries, for comparisons.
std::string mutation_of(const collab::DocumentEvent& e) {
  // The event is reduced to its kind and byte count, plus the route for a peer's state, so tests
  // compare short strings. missing means no mutation at all; error means an alternative not listed
  // here.
  if (!e.mutation) return "missing";
  return std::visit(
      [](const auto& m) -> std::string {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, collab::Snapshot>) return "snapshot:" + std::to_string(m.bytes.size());
        if constexpr (std::is_same_v<T, collab::IncrementalChanges>)
          return "incremental:" + std::to_string(m.bytes.size());
        if constexpr (std::is_same_v<T, collab::PeerState>)
          return "peer:" + m.route.app + ":" + m.route.record.value_or("-") + ":" +
                 std::to_string(m.bytes.size());
        return "error";
      },
      *e.mutation);
}

// photos is admitted with three actions. chat is not admitted, so requests for its post action
// must be refused. Tests that need an invocation to stay running use the wait action with
// running_polls forever.
Json sample_catalogue() {
  return json::parse(R"({"items": [
    {"application": "photos", "number": 1, "admitted": true, "actions": [
      {"resource_id": "photos.album:holiday", "action_id": "create-album",
       "resource_kind": "photos.album", "action_label": "create an album",
       "contract": {"permission": "Write", "confirmation": "None"},
       "params": [{"name": "title", "type": "text", "required": true}]},
      {"resource_id": "photos.library:main", "action_id": "export",
       "resource_kind": "photos.library"},
      {"resource_id": "photos.library:main", "action_id": "wait", "resource_kind": "photos.library"}
    ]},
    {"application": "chat", "number": 2, "admitted": false, "actions": [
      {"resource_id": "chat.room:main", "action_id": "post", "resource_kind": "chat.room"}]}
  ]})").value();
}

// Every agent gets the catalogue when it joins; the tests below take it first.
void enter_agent(TestClient& c, const Route& r, std::string id) {
  // The CatalogueEvent is taken here so that later expect calls see the events under test first.
  c.enter(r, std::move(id), ParticipantKind::Agent);
  c.expect<collab::CatalogueEvent>();
}

TEST(BrokerServer, RoutesByAppRoomAndRecordAndNothingCrossesRooms) {
  RunningBroker b;
  // r1 and r2 differ only in record. r3 and r4 are other apps with no record, and far is r1's app
  // and record in the other room.
  const Route r1 = route("so.pelm.word-processor", kRoom, "file:a");
  const Route r2 = route("so.pelm.word-processor", kRoom, "file:b");
  const Route r3 = route("so.pelm.chat", kRoom, std::nullopt);
  const Route r4 = route("so.pelm.photos", kRoom, std::nullopt);
  const Route far = route("so.pelm.word-processor", kOtherRoom, "file:a");

  TestClient a(b.path()), same(b.path()), other_record(b.path()), chat(b.path()),
      agent_same(b.path()), agent_other(b.path()), far_app(b.path()), far_agent(b.path());
  a.enter(r1, "writer");
  same.enter(r1, "reader");
  other_record.enter(r2, "other");
  chat.enter(r3, "chat");
  enter_agent(agent_same, r1, "Claude");
  enter_agent(agent_other, r4, "Helper");
  far_app.enter(far, "far");
  enter_agent(far_agent, far, "Claude");
  // The sender a is left out, since it is never expected to receive its own messages.
  std::vector<TestClient*> everyone = {&same,        &other_record, &chat,    &agent_same,
                                       &agent_other, &far_app,      &far_agent};

  // A snapshot on r1: the same route gets it as a snapshot, agents elsewhere in the room as
  // a peer's state; other records, other apps and the other room get nothing.
  a.send_room(collab::DocumentBytes{collab::MutationKind::Snapshot, bytes({1, 2, 3})});
  EXPECT_EQ(mutation_of(same.expect<collab::DocumentEvent>()), "snapshot:3");
  EXPECT_EQ(mutation_of(agent_same.expect<collab::DocumentEvent>()), "snapshot:3");
  // An agent on another route of the same room gets a snapshot as a PeerState that carries the
  // sender's route (app, record) and the 3 bytes.
  EXPECT_EQ(mutation_of(agent_other.expect<collab::DocumentEvent>()),
            "peer:so.pelm.word-processor:file:a:3");
  // Absence is checked with a 50 ms wait, which only shows that nothing arrived in that time.
  for (auto* c : {&other_record, &chat, &far_app, &far_agent}) c->expect_nothing(50ms);

  a.send_room(collab::DocumentBytes{collab::MutationKind::Incremental, bytes({4, 5})});
  EXPECT_EQ(mutation_of(same.expect<collab::DocumentEvent>()), "incremental:2");
  EXPECT_EQ(mutation_of(agent_same.expect<collab::DocumentEvent>()), "incremental:2");
  // Unlike the snapshot above, incremental bytes reach the agent on another route as plain
  // incremental changes, not as a peer's state.
  EXPECT_EQ(mutation_of(agent_other.expect<collab::DocumentEvent>()), "incremental:2");
  for (auto* c : {&other_record, &chat, &far_app, &far_agent}) c->expect_nothing(50ms);

  // Bytes addressed to the chat route reach the chat route, and agents as a peer's state.
  a.send_room(collab::DocumentBytes{collab::MutationKind::Snapshot, bytes({9})}, r3);
  EXPECT_EQ(mutation_of(chat.expect<collab::DocumentEvent>()), "snapshot:1");
  EXPECT_EQ(mutation_of(agent_same.expect<collab::DocumentEvent>()), "peer:so.pelm.chat:-:1");
  EXPECT_EQ(mutation_of(agent_other.expect<collab::DocumentEvent>()), "peer:so.pelm.chat:-:1");
  // Participants on a's own route and on other records get nothing, because the bytes were
  // addressed to r3.
  for (auto* c : {&same, &other_record, &far_app, &far_agent}) c->expect_nothing(50ms);

  // A document request reaches every other participant of the room, naming the route.
  a.send_room(collab::DocumentRequest{});
  // Every participant in the room gets the request, whatever its app or record, and the event
  // names the sender's route r1.
  for (auto* c : {&same, &other_record, &chat, &agent_same, &agent_other})
    EXPECT_EQ(c->expect<collab::DocumentRequestEvent>().route, r1);
  for (auto* c : {&far_app, &far_agent}) c->expect_nothing(50ms);
  a.expect_nothing(50ms);

  // Presence reaches the room as the sender's room message.
  collab::Presence caret{collab::Presence::PathTarget{{"wp_block", "b1"}},
                         collab::Presence::Caret{7}};
  a.send_room(caret);
  for (auto* c : {&same, &other_record, &chat, &agent_same, &agent_other}) {
    // Presence arrives as an OtherEvent whose payload is an encoded client message. Decoding it
    // must give back the room message with r1 filled in, though a sent it with no route.
    auto other = c->expect<collab::OtherEvent>();
    EXPECT_EQ(other.kind, kPresenceEventKind);
    auto decoded = collab::decode_client_message(other.payload);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, collab::ClientMessage(collab::RoomMessage{r1, caret}));
  }
  for (auto* c : {&far_app, &far_agent}) c->expect_nothing(50ms);

  // Naming a route in another room delivers nothing anywhere.
  a.send_room(collab::DocumentBytes{collab::MutationKind::Snapshot, bytes({7})}, far);
  // Neither a snapshot nor a request addressed to a route in another room reaches anyone, the
  // sender included.
  a.send_room(collab::DocumentRequest{}, far);
  for (auto* c : everyone) c->expect_nothing(50ms);
}

TEST(BrokerServer, PeersAnswerADocumentRequestWithASnapshot) {
  RunningBroker b;
  const Route wp = route("so.pelm.word-processor", kRoom, std::nullopt);
  TestClient peer(b.path()), agent(b.path());
  peer.enter(wp, "peer");
  enter_agent(agent, wp, "Claude");
  // The agent asks, the peer on the same route is told, and the peer's answering snapshot reaches
  // the agent unchanged.
  agent.send_room(collab::DocumentRequest{});
  EXPECT_EQ(peer.expect<collab::DocumentRequestEvent>().route, wp);
  peer.send_room(collab::DocumentBytes{collab::MutationKind::Snapshot, bytes({1, 2, 3, 4})});
  auto e = agent.expect<collab::DocumentEvent>();
  ASSERT_TRUE(e.mutation.has_value());
  EXPECT_EQ(std::get<collab::Snapshot>(*e.mutation).bytes, bytes({1, 2, 3, 4}));
}

// Encodes a room message as it goes on the wire, so a test can join several frames into one write
// instead of one send per message.
collab::Bytes frame_of(collab::Message m, std::optional<Route> to = std::nullopt) {
  return collab::encode(collab::ClientMessage(collab::RoomMessage{std::move(to), std::move(m)}));
}

// The broker may take a participant's hello and join after another's first messages: sends
// one-byte changes until each reader has one, then takes the extra ones.
void wait_until_joined(TestClient& writer, std::vector<TestClient*> readers) {
  for (TestClient* r : readers) {
    bool joined = false;
    // Up to 100 tries of 50 ms each, per reader. Readers are handled in turn, so later readers may
    // already have several probe bytes queued.
    for (int i = 0; i < 100 && !joined; ++i) {
      writer.send_room(collab::DocumentBytes{collab::MutationKind::Incremental, bytes({0})});
      joined = r->next(50ms).has_value();
    }
    ASSERT_TRUE(joined);
  }
  // Drains the probes that came after each reader joined, so the test starts from empty queues. It
  // stops after 100 ms with nothing.
  for (TestClient* r : readers)
    while (r->next(100ms)) {
    }
}

// Document bytes on the sender's own route take a shorter path through the broker than other
// messages; what a participant receives keeps the order in which it was sent either way.
TEST(BrokerServer, EventsKeepTheirOrderWhicheverWayTheyAreRelayed) {
  RunningBroker b;
  const Route wp = route("so.pelm.word-processor", kRoom, std::nullopt);
  TestClient writer(b.path()), reader(b.path());
  writer.enter(wp, "writer");
  reader.enter(wp, "reader");
  wait_until_joined(writer, {&reader});
  collab::Bytes burst;  // one write, so that the broker takes it all in one read
  auto add = [&](const collab::Bytes& f) { burst.insert(burst.end(), f.begin(), f.end()); };
  // Frames sent with no route and one addressed to wp explicitly are mixed with a request and a
  // presence. Both relay paths therefore interleave within one read.
  add(frame_of(collab::DocumentRequest{}));
  add(frame_of(collab::DocumentBytes{collab::MutationKind::Incremental, bytes({1})}));
  add(frame_of(collab::DocumentBytes{collab::MutationKind::Snapshot, bytes({2, 2})}, wp));
  add(frame_of(collab::DocumentBytes{collab::MutationKind::Incremental, bytes({3, 3, 3})}));
  add(frame_of(collab::Presence{collab::Presence::RoomTarget{kRoom.to_string()},
                                collab::Presence::Joined{}}));
  add(frame_of(collab::DocumentBytes{collab::MutationKind::Snapshot, bytes({4, 4, 4, 4})}));
  testing::write_all(writer.fd(), burst);
  // The reader must see all six in the order they were written, and the writer is never echoed its
  // own frames.
  EXPECT_EQ(reader.expect<collab::DocumentRequestEvent>().route, wp);
  EXPECT_EQ(mutation_of(reader.expect<collab::DocumentEvent>()), "incremental:1");
  EXPECT_EQ(mutation_of(reader.expect<collab::DocumentEvent>()), "snapshot:2");
  EXPECT_EQ(mutation_of(reader.expect<collab::DocumentEvent>()), "incremental:3");
  EXPECT_EQ(reader.expect<collab::OtherEvent>().kind, kPresenceEventKind);
  EXPECT_EQ(mutation_of(reader.expect<collab::DocumentEvent>()), "snapshot:4");
  reader.expect_nothing(50ms);
  writer.expect_nothing(50ms);
}

// Frames cut anywhere by the socket are put back together, and a frame larger than the
// receiver's socket buffer reaches it whole while it reads slowly.
TEST(BrokerServer, SplitAndLargeFramesArriveWholeAndInOrder) {
  RunningBroker b;
  const Route wp = route("so.pelm.word-processor", kRoom, "file:big");
  TestClient writer(b.path()), reader(b.path()), agent(b.path());
  reader.enter(wp, "reader");
  // This agent is on the chat route, so it receives the word-processor bytes as a peer's state or
  // as incremental changes.
  enter_agent(agent, route("so.pelm.chat", kRoom, std::nullopt), "Claude");
  writer.enter(wp, "writer");
  wait_until_joined(writer, {&reader, &agent});
  // Each byte depends on its position and the seed, so a lost, repeated or shifted chunk changes
  // what is compared below.
  auto pattern = [](std::size_t size, std::uint8_t seed) {
    collab::Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + seed);
    return out;
  };
  std::vector<collab::Bytes> sent;
  collab::Bytes stream;
  // Twenty incremental frames of 1000 to 1247 bytes (1000 + 19 × 13), then one snapshot of 3 MiB.
  for (std::uint8_t i = 0; i < 20; ++i) sent.push_back(pattern(1000 + i * 13, i));
  sent.push_back(pattern(3u << 20, 99));
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const auto kind =
        i + 1 == sent.size() ? collab::MutationKind::Snapshot : collab::MutationKind::Incremental;
    auto f = frame_of(collab::DocumentBytes{kind, sent[i]});
    stream.insert(stream.end(), f.begin(), f.end());
  }
  std::thread write([&] {
    // Odd-sized pieces with pauses, so that frames straddle the broker's reads.
    for (std::size_t at = 0; at < stream.size(); at += 4093) {
      testing::write_all(writer.fd(), std::span(stream).subspan(
                                          at, std::min<std::size_t>(4093, stream.size() - at)));
      // Pauses come only during the first 64 KiB, where the small frames are. The rest goes as
      // fast as the socket takes it.
      if (at < 64 * 1024) std::this_thread::sleep_for(1ms);
    }
  });
  std::this_thread::sleep_for(100ms);  // the broker fills the reader's socket and waits
  for (std::size_t i = 0; i + 1 < sent.size(); ++i) {
    // The 5 s timeout leaves room for the broker to resume the reader's output only as the reader
    // drains it.
    auto e = reader.expect<collab::DocumentEvent>(5000ms);
    ASSERT_TRUE(e.mutation.has_value());
    auto* changes = std::get_if<collab::IncrementalChanges>(&*e.mutation);
    ASSERT_NE(changes, nullptr) << i;
    EXPECT_EQ(changes->bytes, sent[i]) << i;
    // The agent's copy is read in step with the reader's, one event from each per loop.
    EXPECT_EQ(mutation_of(agent.expect<collab::DocumentEvent>()),
              "incremental:" + std::to_string(sent[i].size()));
  }
  auto last = reader.expect<collab::DocumentEvent>(5000ms);
  ASSERT_TRUE(last.mutation.has_value());
  auto* snapshot = std::get_if<collab::Snapshot>(&*last.mutation);
  ASSERT_NE(snapshot, nullptr);
  // EXPECT_TRUE on == is used, so a failure prints the message instead of 3 MiB of bytes.
  EXPECT_TRUE(snapshot->bytes == sent.back()) << "the large snapshot arrived changed";
  auto peer = agent.expect<collab::DocumentEvent>(5000ms);
  ASSERT_TRUE(peer.mutation.has_value());
  // On the chat route the large snapshot must arrive as a PeerState naming wp, intact.
  auto* state = std::get_if<collab::PeerState>(&*peer.mutation);
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->route, wp);
  EXPECT_TRUE(state->bytes == sent.back()) << "the peer state arrived changed";
  write.join();
}

// The participant runtime the agent uses, against the broker.
std::vector<collab::CollabEvent> poll_for(collab::CollaborationManager& m, std::size_t count) {
  // Polls every 5 ms until count events have come or 3 s have passed. It may return fewer, which
  // callers catch by checking the size.
  std::vector<collab::CollabEvent> events;
  auto deadline = std::chrono::steady_clock::now() + 3s;
  while (events.size() < count && std::chrono::steady_clock::now() < deadline) {
    for (auto& e : m.poll()) events.push_back(std::move(e));
    std::this_thread::sleep_for(5ms);
  }
  return events;
}

TEST(BrokerServer, TheAgentsRuntimeJoinsAsksAndIsToldWhyItWasDropped) {
  RunningBroker b;
  const Route wp = route("so.pelm.word-processor", kRoom, std::nullopt);
  TestClient peer(b.path());
  peer.enter(wp, "peer");
  // Connects with the participant runtime instead of TestClient. The runtime's route is wp's app
  // in kRoom with no record.
  auto agent = collab::CollaborationManager::for_route_from(
      collab::Transport::typed(testing::connect_unix(b.path())), wp.app, kRoom, std::nullopt,
      "Claude", std::nullopt, ParticipantKind::Agent);
  ASSERT_TRUE(agent.has_value()) << agent.error().display();
  ASSERT_TRUE((*agent)->join_route(collab::JoinRequest{kRoom, std::nullopt, std::nullopt}));
  ASSERT_TRUE((*agent)->send(collab::DocumentRequest{}));
  EXPECT_EQ(peer.expect<collab::DocumentRequestEvent>().route, wp);
  peer.send_room(collab::DocumentBytes{collab::MutationKind::Snapshot, bytes({1, 2})});
  // The catalogue comes first, on join, then the snapshot the peer sent in answer to the request.
  auto events = poll_for(**agent, 2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind(), collab::kind::kCatalogue);
  EXPECT_EQ(events[1].kind(), collab::kind::kDocumentMutation);
  auto mutation = events[1].document_mutation();
  ASSERT_TRUE(mutation.has_value()) << mutation.error().display();

  // A participant that joins another room than its route's is refused, and its runtime says why.
  auto stray = collab::CollaborationManager::for_route_from(
      collab::Transport::typed(testing::connect_unix(b.path())), wp.app, kRoom, std::nullopt,
      "Stray", std::nullopt, ParticipantKind::Agent);
  ASSERT_TRUE(stray.has_value());
  // The runtime's route is in kRoom but the join names kOtherRoom. The broker refuses, and the
  // runtime surfaces this as a failed poll carrying the broker's message.
  ASSERT_TRUE((*stray)->join_route(collab::JoinRequest{kOtherRoom, std::nullopt, std::nullopt}));
  auto failed = poll_for(**stray, 1);
  ASSERT_EQ(failed.size(), 1u);
  ASSERT_TRUE(failed[0].is_failed_poll());
  EXPECT_THAT(failed[0].get_if<collab::FailedPoll>()->message,
              ::testing::HasSubstr("the join request names room"));
}

TEST(BrokerServer, AgentsGetTheCatalogueOnJoinAndOnEveryChange) {
  RunningBroker b;
  const Route wp = route("so.pelm.word-processor", kRoom, std::nullopt);
  b.command({{"cmd", "set_catalogue"}, {"items", sample_catalogue()["items"]}});
  const Catalogue expected = catalogue_from_json(sample_catalogue()).value();

  TestClient agent(b.path()), app(b.path());
  // enter is used rather than enter_agent, because this test inspects the catalogue event itself.
  agent.enter(wp, "Claude", ParticipantKind::Agent);
  app.enter(wp, "peer");
  EXPECT_EQ(agent.expect<collab::CatalogueEvent>().items, expected);
  // Only agents receive the catalogue; an app participant on the same route gets nothing.
  app.expect_nothing();

  b.command({{"cmd", "set_catalogue"}, {"items", Json::array()}});
  // Setting an empty catalogue is still a change, and agents are sent the empty list.
  EXPECT_TRUE(agent.expect<collab::CatalogueEvent>().items.empty());
  app.expect_nothing();

  // A catalogue file replaces it too; a bad one changes nothing and says where it is wrong.
  auto file = b.dir() / "catalogue.json";
  std::ofstream(file) << json::dump(sample_catalogue());
  b.command({{"cmd", "load_catalogue"}, {"path", file.string()}});
  EXPECT_EQ(agent.expect<collab::CatalogueEvent>().items, expected);
  // This file lacks the required number member.
  std::ofstream(file) << R"({"items": [{"application": "x"}]})";
  // control sends raw text and returns the reply as it stands, so the refusal can be inspected: ok
  // is false and the error names items[0].number.
  Json refused = b.control(json::dump(Json{{"cmd", "load_catalogue"}, {"path", file.string()}}));
  EXPECT_FALSE(refused["ok"].get<bool>());
  EXPECT_THAT(refused["error"].get<std::string>(), ::testing::HasSubstr("items[0].number"));
  // A refused load sends agents no catalogue event.
  agent.expect_nothing();
}

// One row: a behaviour, then what the request and each following status query get.
struct RunnerCase {
  std::string name;
  Json behaviour;
  // "running", "completed", "failed:<message>", "cancelled:<reason or ->", "error:<text>",
  // "none" (no answer).
  std::vector<std::string> answers;
};

// Renders the next event for comparison: none when there is no event, kind N for an event that is
// not an answer, otherwise error:text or the invocation's state. A completed invocation with no
// output prints the default ActionOutput's value_json.
std::string answer_text(const std::optional<collab::BrokerEvent>& e) {
  if (!e) return "none";
  auto* a = std::get_if<collab::BrokerAnswer>(&*e);
  if (!a) return "kind " + std::to_string(collab::kind_of(*e));
  if (auto* err = std::get_if<collab::AnswerError>(&a->result)) return "error:" + err->message;
  const auto& inv = std::get<collab::Invocation>(a->result);
  switch (inv.state) {
    case collab::state::kRunning:
      return "running";
    case collab::state::kCompleted:
      return "completed:" + inv.output.value_or(collab::ActionOutput{}).value_json;
    case collab::state::kFailed:
      return "failed:" + inv.message.value_or("-");
    case collab::state::kCancelled:
      return "cancelled:" + inv.message.value_or("-");
  }
  // Reached only for a state number not among the four cases.
  return "state " + std::to_string(inv.state);
}

TEST(BrokerServer, TheActionRunnerAnswersAsScripted) {
  // The first answer comes from the action request, the rest from status queries on the returned
  // id. For running_polls 2: the request answers running, two queries answer running, and the
  // third answers completed. Failed and cancelled, once reached, stay.
  const std::vector<RunnerCase> cases = {
      {"default", Json::object(), {"completed:null"}},
      {"complete",
       {{"outcome", "complete"}, {"output", {{"resources", {"photos.album:x"}}, {"value", {1, 2}}}}},
       {"completed:[1,2]"}},
      {"fail", {{"outcome", "fail"}, {"message", "disk full"}}, {"failed:disk full"}},
      {"cancel with reason", {{"outcome", "cancel"}, {"reason", "user"}}, {"cancelled:user"}},
      {"cancel without reason", {{"outcome", "cancel"}}, {"cancelled:-"}},
      {"error", {{"outcome", "error"}, {"message", "not now"}}, {"error:not now"}},
      {"never answer", {{"outcome", "never_answer"}}, {"none"}},
      {"two polls", {{"running_polls", 2}}, {"running", "running", "running", "completed:null"}},
      {"polls then fail",
       {{"running_polls", 1}, {"outcome", "fail"}, {"message", "late"}},
       {"running", "running", "failed:late", "failed:late"}},
      {"polls then error",
       {{"running_polls", 1}, {"outcome", "error"}, {"message", "lost"}},
       {"running", "running", "error:lost"}},
      {"polls then silence",
       {{"running_polls", 1}, {"outcome", "never_answer"}},
       {"running", "running", "none"}},
      {"forever", {{"running_polls", "forever"}}, {"running", "running", "running", "running"}},
  };
  RunningBroker b;
  b.command({{"cmd", "set_catalogue"}, {"items", sample_catalogue()["items"]}});
  TestClient agent(b.path());
  enter_agent(agent, route("so.pelm.word-processor", kRoom, std::nullopt), "Claude");
  std::uint64_t number = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The operation key is the resource id, #, then the action id, matching the catalogue entry
    // the request names.
    Json command = c.behaviour;
    command["cmd"] = "set_action";
    command["operation"] = "photos.album:holiday#create-album";
    b.command(command);
    // The entry reference is application, item number, resource id and action id; the last field
    // is the parameters as JSON text.
    agent.send_room(collab::BrokerActionRequest{
        number, {"photos", 1, "photos.album:holiday", "create-album"}, R"({"title":"x"})"});
    // Only 200 ms is waited when no answer is expected, which keeps silent cases short.
    auto first = agent.next(c.answers[0] == "none" ? 200ms : 2000ms);
    EXPECT_EQ(answer_text(first), c.answers[0]);
    if (first) {
      // The answer must carry the number of the request it answers.
      EXPECT_EQ(std::get<collab::BrokerAnswer>(*first).number, number);
    }
    // Numbers rise by one for each request and query in the whole test, so each answer can be
    // matched to its message.
    ++number;
    // Error and silent cases give no invocation id to query.
    if (!first || !std::holds_alternative<collab::Invocation>(
                      std::get<collab::BrokerAnswer>(*first).result))
      continue;
    const std::string id =
        std::get<collab::Invocation>(std::get<collab::BrokerAnswer>(*first).result).invocation_id;
    for (std::size_t i = 1; i < c.answers.size(); ++i) {
      agent.send_room(collab::ActionStatusQuery{number++, id});
      EXPECT_EQ(answer_text(agent.next(c.answers[i] == "none" ? 200ms : 2000ms)), c.answers[i]);
    }
  }
}

TEST(BrokerServer, RequestsAreCheckedAgainstTheCatalogueAndTheirOwner) {
  RunningBroker b;
  b.command({{"cmd", "set_catalogue"}, {"items", sample_catalogue()["items"]}});
  // The wildcard forever behaviour keeps every accepted request running, so it can be queried and
  // cancelled.
  b.command({{"cmd", "set_action"}, {"operation", "*"}, {"running_polls", "forever"}});
  const Route wp = route("so.pelm.word-processor", kRoom, std::nullopt);
  TestClient agent(b.path()), intruder(b.path());
  enter_agent(agent, wp, "Claude");
  enter_agent(intruder, wp, "Mallory");

  // Not in the catalogue, in an item that is not admitted, or under another number.
  for (const auto& entry : {collab::EntryRef{"photos", 1, "photos.album:holiday", "delete"},
                            collab::EntryRef{"chat", 2, "chat.room:main", "post"},
                            collab::EntryRef{"photos", 2, "photos.album:holiday", "create-album"}}) {
    // Refused in turn: an action the photos item does not list, the chat item that is not
    // admitted, and photos under number 2 instead of 1.
    agent.send_room(collab::BrokerActionRequest{5, entry, "{}"});
    EXPECT_THAT(answer_text(agent.next()), ::testing::StartsWith("error:the broker's catalogue has no"));
  }

  // An open-application request names an open entry the catalogue publishes.
  agent.send_room(collab::OpenApplicationRequest{6, {"photos", 0, "photos.app", "open"}, "{}"});
  EXPECT_THAT(answer_text(agent.next()),
              ::testing::StartsWith("error:the broker's catalogue has no admitted open entry"));
  // An open request naming a listed action of an admitted item is accepted and answered running,
  // by the forever behaviour.
  agent.send_room(
      collab::OpenApplicationRequest{6, {"photos", 1, "photos.library:main", "wait"}, "{}"});
  auto open = agent.expect<collab::BrokerAnswer>();
  EXPECT_EQ(open.number, 6u);
  EXPECT_EQ(answer_text(collab::BrokerEvent(open)), "running");

  agent.send_room(collab::BrokerActionRequest{7, {"photos", 1, "photos.library:main", "wait"}, "{}"});
  auto started = agent.expect<collab::BrokerAnswer>();
  const std::string id = std::get<collab::Invocation>(started.result).invocation_id;

  // Another participant can neither observe nor cancel it.
  intruder.send_room(collab::ActionStatusQuery{1, id});
  EXPECT_EQ(answer_text(intruder.next()), "error:unknown invocation " + id);
  intruder.send_room(collab::ActionCancelRequest{2, id});
  EXPECT_EQ(answer_text(intruder.next()), "error:unknown invocation " + id);

  // Its owner cancels it; later queries see it cancelled.
  agent.send_room(collab::ActionCancelRequest{8, id});
  // Cancelling a running invocation with no reason gives cancelled and prints - for the missing
  // message.
  EXPECT_EQ(answer_text(agent.next()), "cancelled:-");
  agent.send_room(collab::ActionStatusQuery{9, id});
  EXPECT_EQ(answer_text(agent.next()), "cancelled:-");
}

TEST(BrokerServer, TaskCenterMintsLeasesAnswersRequestsAndRecordsUpdates) {
  RunningBroker b;
  b.command({{"cmd", "set_catalogue"}, {"items", sample_catalogue()["items"]}});
  // Export completes at once with one resource and the value done.
  b.command({{"cmd", "set_action"},
             {"operation", "photos.library:main#export"},
             {"output", {{"resources", {"file:/tmp/out.zip"}}, {"value", "done"}}}});
  // Minted before the agent is here: it waits for the agent.
  Json minted = b.command({{"cmd", "mint_lease"},
                           {"participant", "Claude"},
                           {"id", "t-1"},
                           {"title", "export the library"},
                           {"lease", "L-1"},
                           {"run_id", 41},
                           {"model_allowed", true}});
  EXPECT_FALSE(minted["delivered"].get<bool>());

  const Route wp = route("so.pelm.word-processor", kRoom, std::nullopt);
  TestClient other(b.path()), agent(b.path());
  enter_agent(other, wp, "Helper");  // another agent does not get Claude's lease
  agent.enter(wp, "Claude", ParticipantKind::Agent);
  // A joining agent gets the catalogue first and then the held lease.
  agent.expect<collab::CatalogueEvent>();
  auto lease = agent.expect<collab::TaskLease>();
  EXPECT_EQ(lease.id, "t-1");
  EXPECT_EQ(lease.title, "export the library");
  EXPECT_EQ(lease.lease, "L-1");
  EXPECT_EQ(lease.run_id, 41u);
  // Version defaults to 1, while run_id and model_allowed are taken as minted.
  EXPECT_EQ(lease.version, 1u);
  EXPECT_TRUE(lease.model_allowed);
  // The action context is built from the title and id: the title is both the purpose and the group
  // label.
  auto context = json::parse(lease.action_context_json).value();
  EXPECT_EQ(context["purpose"], "export the library");
  EXPECT_EQ(context["group"], (Json{{"id", "t-1"}, {"label", "export the library"}, {"kind", "task"}}));
  other.expect_nothing();

  // Updates get no answer. They are only recorded, and are checked through status below.
  agent.send_room(collab::TaskUpdate{collab::TaskState::Accepted, std::nullopt, "L-1", 41});
  agent.send_room(
      collab::TaskUpdate{collab::TaskState::Running, "Running 1/1 · export", "L-1", 41});
  agent.send_room(collab::TaskCancellationQuery{"L-1", 1, 41});
  auto not_cancelled = agent.expect<collab::TaskCancellationAnswer>();
  EXPECT_EQ(not_cancelled.number, 1u);
  EXPECT_TRUE(std::holds_alternative<collab::TaskCancellationAnswer::NotCancelled>(
      not_cancelled.result));

  // Fields: lease, number, run id, item number, resource id, action id, parameters JSON.
  agent.send_room(
      collab::TaskActionRequest{"L-1", 2, 41, 1, "photos.library:main", "export", "{}"});
  auto answer = agent.expect<collab::TaskActionAnswer>();
  EXPECT_EQ(answer.number, 2u);
  const auto& inv = std::get<collab::Invocation>(answer.result);
  EXPECT_EQ(inv.state, collab::state::kCompleted);
  EXPECT_EQ(inv.output->resources, std::vector<std::string>{"file:/tmp/out.zip"});
  // value_json holds JSON text, so the string done keeps its quotes.
  EXPECT_EQ(inv.output->value_json, "\"done\"");

  // A wrong run id, or another participant, holds no lease.
  agent.send_room(collab::TaskActionRequest{"L-1", 3, 40, 1, "photos.library:main", "export", "{}"});
  EXPECT_EQ(std::get<collab::AnswerError>(agent.expect<collab::TaskActionAnswer>().result).message,
            "unknown task lease");
  other.send_room(collab::TaskCancellationQuery{"L-1", 1, 41});
  EXPECT_EQ(std::get<collab::AnswerError>(other.expect<collab::TaskCancellationAnswer>().result)
                .message,
            "unknown task lease");
  // This update comes from another participant and is not recorded, as the three updates listed
  // below show.
  other.send_room(collab::TaskUpdate{collab::TaskState::Failed, "hijack", "L-1", 41});

  agent.send_room(collab::TaskUpdate{collab::TaskState::Completed,
                                     "Completed 1 broker-approved action(s)", "L-1", 41});
  agent.send_room(collab::TaskCancellationQuery{"L-1", 4, 41});  // a round trip: updates are in
  agent.expect<collab::TaskCancellationAnswer>();
  // Each update is recorded with its state in lower case and its text, null where none was sent.
  Json status = b.command({{"cmd", "status"}});
  ASSERT_EQ(status["tasks"].size(), 1u);
  EXPECT_EQ(status["tasks"][0]["updates"],
            json::parse(R"J([{"state":"accepted","text":null},
                            {"state":"running","text":"Running 1/1 · export"},
                            {"state":"completed","text":"Completed 1 broker-approved action(s)"}])J")
                .value());
}

TEST(BrokerServer, TaskCenterCancelsAndAnswersCancellationQueriesAsScripted) {
  RunningBroker b;
  b.command({{"cmd", "set_catalogue"}, {"items", sample_catalogue()["items"]}});
  b.command({{"cmd", "set_action"}, {"operation", "*"}, {"running_polls", "forever"}});
  const Route wp = route("so.pelm.word-processor", kRoom, std::nullopt);
  TestClient agent(b.path());
  enter_agent(agent, wp, "Claude");

  // Sends a cancellation query and renders the answer, or none after 300 ms. It also checks that
  // the answer echoes the query's number.
  auto query = [&](const std::string& lease, std::uint64_t run, std::uint64_t n) {
    agent.send_room(collab::TaskCancellationQuery{lease, n, run});
    auto e = agent.next(300ms);
    if (!e) return std::string("none");
    const auto& a = std::get<collab::TaskCancellationAnswer>(*e);
    EXPECT_EQ(a.number, n);
    if (std::holds_alternative<collab::TaskCancellationAnswer::Cancelled>(a.result))
      return std::string("cancelled");
    if (std::holds_alternative<collab::TaskCancellationAnswer::NotCancelled>(a.result))
      return std::string("not cancelled");
    return "error:" + std::get<collab::AnswerError>(a.result).message;
  };
  // The agent is already connected, so every lease is delivered at once and read straight away.
  auto mint = [&](Json fields) {
    fields["cmd"] = "mint_lease";
    fields["participant"] = "Claude";
    Json reply = b.command(fields);
    EXPECT_TRUE(reply["delivered"].get<bool>());
    return agent.expect<collab::TaskLease>();
  };

  // Cancelled by a control command.
  auto t1 = mint({{"title", "one"}});
  EXPECT_EQ(query(t1.lease, t1.run_id, 1), "not cancelled");
  // A cancel_task control command marks the lease cancelled, and the next query says so.
  b.command({{"cmd", "cancel_task"}, {"lease", t1.lease}});
  EXPECT_EQ(query(t1.lease, t1.run_id, 2), "cancelled");

  // Cancelled once its second action request has been answered.
  auto t2 = mint({{"title", "two"}, {"cancel_after_action_requests", 2}});
  for (std::uint64_t n : {10, 11}) {
    EXPECT_EQ(query(t2.lease, t2.run_id, n * 10), "not cancelled");
    agent.send_room(
        collab::TaskActionRequest{t2.lease, n, t2.run_id, 1, "photos.library:main", "wait", "{}"});
    EXPECT_EQ(agent.expect<collab::TaskActionAnswer>().number, n);
  }
  EXPECT_EQ(query(t2.lease, t2.run_id, 12), "cancelled");

  // Answered with an error, or not at all.
  auto t3 = mint({{"title", "three"}, {"cancellation", {{"error", "Task Center is down"}}}});
  EXPECT_EQ(query(t3.lease, t3.run_id, 20), "error:Task Center is down");
  // silent leaves queries with no answer at all, so query gives none after its 300 ms.
  b.command({{"cmd", "set_cancellation"}, {"lease", t3.lease}, {"cancellation", "silent"}});
  EXPECT_EQ(query(t3.lease, t3.run_id, 21), "none");

  // Malformed leases are minted as asked, for testing the agent's checks.
  auto t4 = mint({{"title", "four"}, {"version", 2}, {"run_id", 0}, {"id", "  "},
                  {"action_context", "not json"}});
  EXPECT_EQ(t4.version, 2u);
  EXPECT_EQ(t4.run_id, 0u);
  EXPECT_EQ(t4.id, "  ");
  EXPECT_EQ(t4.action_context_json, "not json");
}

// A misbehaving client, and what it does.
struct Misbehaviour {
  // Name used in the trace.
  std::string name;
  // What the bad client does on its socket, given the route the others use.
  std::function<void(TestClient&, const Route&)> act;
  std::string reason;  // in the transcript's disconnect line
};

TEST(BrokerServer, AMisbehavingClientIsDroppedAndOthersCarryOn) {
  const Route wp = route("so.pelm.word-processor", kRoom, std::nullopt);
  const std::vector<Misbehaviour> cases = {
      {"garbage",
       [](TestClient& c, const Route&) {
         // 64 bytes sent before any hello, which the broker cannot take as a frame.
         std::vector<std::uint8_t> junk(64, 0xFF);
         testing::write_all(c.fd(), junk);
       },
       "bad frame"},
      {"oversized frame",
       [](TestClient& c, const Route& r) {
         c.enter(r, "big");
         // 200 KiB is over the 64 KiB max_frame_bytes set below.
         c.send_room(
             collab::DocumentBytes{collab::MutationKind::Snapshot, collab::Bytes(200 * 1024, 7)});
       },
       "bad frame"},
      {"no hello first",
       [](TestClient& c, const Route&) { c.send_room(collab::DocumentRequest{}); },
       "protocol error: the first frame must be a hello"},
      {"join another room",
       [](TestClient& c, const Route& r) {
         // A hello for r in kRoom, then a join naming the other room.
         c.send(collab::Hello{r, "x", ParticipantKind::App});
         c.send(collab::JoinRequest{kOtherRoom, std::nullopt, std::nullopt});
       },
       "protocol error: the join request names room"},
      {"speaks before joining",
       [](TestClient& c, const Route& r) {
         c.send(collab::Hello{r, "x", ParticipantKind::App});
         c.send_room(collab::DocumentRequest{});
       },
       "protocol error: a room message before joining"},
      {"sends document bytes before joining",
       [](TestClient& c, const Route& r) {
         c.send(collab::Hello{r, "x", ParticipantKind::App});
         // Document bytes take a shorter relay path but are still refused before a join.
         c.send_room(collab::DocumentBytes{collab::MutationKind::Incremental, bytes({1})});
       },
       "protocol error: a room message before joining"},
      {"sends document bytes before its hello",
       [](TestClient& c, const Route&) {
         c.send_room(collab::DocumentBytes{collab::MutationKind::Snapshot, bytes({1})});
       },
       "protocol error: the first frame must be a hello"},
      {"disconnects inside a frame",
       [](TestClient& c, const Route& r) {
         c.enter(r, "half");
         auto frame = collab::encode(collab::ClientMessage(collab::RoomMessage{
             std::nullopt,
             collab::DocumentBytes{collab::MutationKind::Snapshot, collab::Bytes(1000, 1)}}));
         // Half of a 1000-byte snapshot frame, then a close, so the broker's read ends with a
         // partial frame buffered.
         testing::write_all(c.fd(), std::span(frame).first(frame.size() / 2));
         std::this_thread::sleep_for(50ms);
         c.close();
       },
       "disconnected inside a frame"},
      {"floods without reading",
       [](TestClient& c, const Route& r) {
         c.enter(r, "flood");
         // Every request is answered to the flooder, which never reads its answers.
         auto frame = collab::encode(collab::ClientMessage(
             collab::RoomMessage{std::nullopt, collab::ActionStatusQuery{1, std::string(200, 'x')}}));
         collab::Bytes burst;
         for (int i = 0; i < 2000; ++i) burst.insert(burst.end(), frame.begin(), frame.end());
         // An endless stream of whole frames, until the broker hangs up.
         std::size_t pos = 0;
         auto deadline = std::chrono::steady_clock::now() + 5s;
         while (std::chrono::steady_clock::now() < deadline) {
           // Waits up to 200 ms for room to write, and stops once the socket reports an error or a
           // hang-up.
           pollfd p{c.fd(), POLLOUT, 0};
           if (::poll(&p, 1, 200) < 0 || (p.revents & (POLLERR | POLLHUP))) break;
           if (!(p.revents & POLLOUT)) continue;
           // MSG_NOSIGNAL makes a write to a closed socket fail with an error instead of raising
           // SIGPIPE, and MSG_DONTWAIT keeps a full buffer from blocking.
           ssize_t n = ::send(c.fd(), burst.data() + pos, burst.size() - pos,
                              MSG_NOSIGNAL | MSG_DONTWAIT);
           if (n < 0 && errno != EAGAIN) break;
           // pos wraps at the burst's end. The burst is whole frames, so the stream stays a valid
           // sequence of frames.
           if (n > 0) pos = (pos + static_cast<std::size_t>(n)) % burst.size();
         }
       },
       "not reading"},
  };
  // Small limits make the oversized frame fail at 64 KiB and the flooder overfill its 256 KiB
  // output. A 300 ms stall time lets it be dropped quickly.
  ServerOptions options;
  options.max_frame_bytes = 64 * 1024;
  options.max_output_bytes = 256 * 1024;
  options.stall_timeout = 300ms;
  RunningBroker b(options);
  // The writer and reader stay connected through every case, to show that the broker keeps serving
  // them.
  TestClient writer(b.path()), reader(b.path());
  writer.enter(wp, "writer");
  reader.enter(wp, "reader");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture per case, so the log check sees only this case's lines.
    log::Capture capture("info");
    {
      // The inner scope destroys the bad client before the relay check below.
      TestClient bad(b.path());
      c.act(bad, wp);
      // A client that closed its own socket has nothing more to observe.
      if (bad.fd() >= 0) {
        EXPECT_TRUE(bad.closed_by_broker(5000ms));
        // A participant that broke the protocol is told why before the broker hangs up.
        if (c.reason.starts_with("protocol error") || c.reason == "bad frame") {
          ASSERT_TRUE(bad.last_event().has_value());
          auto* failure = std::get_if<collab::FailedPoll>(&*bad.last_event());
          ASSERT_NE(failure, nullptr);
          EXPECT_THAT(failure->message, ::testing::HasSubstr(c.reason));
        }
      }
    }
    // The others still relay.
    writer.send_room(collab::DocumentBytes{collab::MutationKind::Incremental, bytes({1})});
    auto e = reader.expect<collab::DocumentEvent>(5000ms);
    EXPECT_EQ(mutation_of(e), "incremental:1");
    // A client that hung up by itself may be noticed after the relay above: wait for its line.
    bool found = false;
    std::string reasons;
    const auto deadline = std::chrono::steady_clock::now() + 5000ms;
    // Reads the whole transcript again every 10 ms for up to 5 s, until a disconnect line holds
    // this case's reason.
    while (!found && std::chrono::steady_clock::now() < deadline) {
      reasons.clear();
      for (const auto& line : b.transcript()) {
        if (line["kind"] != "disconnected") continue;
        reasons += line["reason"].get<std::string>() + "\n";
        found = found || line["reason"].get<std::string>().find(c.reason) != std::string::npos;
      }
      if (!found) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(found) << "no disconnect line with " << c.reason << " in\n" << reasons;
    // The log line must carry both the drop message and the reason.
    EXPECT_TRUE(capture.contains({"dropped a client", c.reason}));
  }
}

// A snapshot whose bytes say which one it is.
collab::Bytes numbered_document(std::size_t index, std::size_t size) {
  // The first sizeof(size_t) bytes hold the index, low byte first. The rest are filled with index
  // × 7 cut to a byte. With a 64-bit size_t, index 3 gives 03 then seven zero bytes, and 21 in
  // each byte after. size must be at least sizeof index.
  collab::Bytes b(size, static_cast<std::uint8_t>(index * 7));
  for (std::size_t i = 0; i < sizeof index; ++i) b[i] = static_cast<std::uint8_t>(index >> (8 * i));
  return b;
}

std::size_t document_number(const collab::DocumentEvent& e) {
  const auto* s = e.mutation ? std::get_if<collab::Snapshot>(&*e.mutation) : nullptr;
  // Returns all ones for a non-snapshot or a too-short one, a value no index in these tests can
  // take.
  if (!s || s->bytes.size() < sizeof(std::size_t)) return ~std::size_t{0};
  std::size_t index = 0;
  for (std::size_t i = 0; i < sizeof index; ++i) index |= std::size_t{s->bytes[i]} << (8 * i);
  return index;
}

// Reads `count` snapshots, pausing `pause` after each; the numbers in arrival order.
std::vector<std::size_t> read_documents(TestClient& reader, std::size_t count,
                                        std::chrono::microseconds pause) {
  // Stops early if 10 s pass with no event. Events that are not documents are skipped but still
  // followed by the pause.
  std::vector<std::size_t> got;
  while (got.size() < count) {
    auto e = reader.next(10s);
    if (!e) break;
    if (auto* d = std::get_if<collab::DocumentEvent>(&*e)) got.push_back(document_number(*d));
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
  return got;
}

// A sender far faster than its readers is held back instead of getting them dropped: every
// reader, fast or slow, ends with every document in order, whether the per-client mark or
// the broker-wide cap is what holds the sender.
TEST(BrokerServer, AFastSenderIsHeldBackAndEveryReaderGetsEveryDocument) {
  struct Case {
    std::string name;
    std::size_t output_mark;
    std::size_t queued_cap;
  };
  // The first case limits each reader's output to 256 KiB with a high total cap. The second allows
  // a high per-client mark but caps the broker's queued output at 512 KiB.
  const std::vector<Case> cases = {
      {"a reader's output fills", 256 * 1024, 256u << 20},
      {"the broker's queued output fills", 64u << 20, 512 * 1024},
  };
  // 120 × 64 KiB is 7.5 MiB, far beyond either limit, so the sender must be held back for the test
  // to finish.
  constexpr std::size_t kDocuments = 120, kSize = 64 * 1024;
  const Route wp = route("so.pelm.word-processor", kRoom, std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions options;
    options.max_output_bytes = c.output_mark;
    options.max_queued_bytes = c.queued_cap;
    RunningBroker b(options);
    log::Capture capture("info");
    TestClient writer(b.path()), fast(b.path()), slow(b.path());
    writer.enter(wp, "writer");
    fast.enter(wp, "fast");
    slow.enter(wp, "slow");
    std::this_thread::sleep_for(100ms);  // all three have joined
    std::thread send([&] {
      for (std::size_t i = 0; i < kDocuments; ++i)
        writer.send_room(
            collab::DocumentBytes{collab::MutationKind::Snapshot, numbered_document(i, kSize)});
    });
    std::vector<std::size_t> fast_got;
    std::thread fast_reader([&] { fast_got = read_documents(fast, kDocuments, 0us); });
    // The slow reader pauses 500 µs after each document, while the fast one reads on its own
    // thread without pausing.
    auto slow_got = read_documents(slow, kDocuments, 500us);
    fast_reader.join();
    send.join();
    std::vector<std::size_t> all(kDocuments);
    // 0 to 119: every document, once each and in order.
    std::iota(all.begin(), all.end(), std::size_t{0});
    EXPECT_EQ(fast_got, all);
    EXPECT_EQ(slow_got, all);
    EXPECT_FALSE(capture.contains({"dropped a client"}));
  }
}

// A reader that takes nothing while its output is full is dropped once the stall time has
// passed; the sender it held back goes on and the other readers get everything.
TEST(BrokerServer, AStalledReaderIsDroppedAndReleasesTheSender) {
  ServerOptions options;
  // A 128 KiB output mark with a 300 ms stall time.
  options.max_output_bytes = 128 * 1024;
  options.stall_timeout = 300ms;
  RunningBroker b(options);
  log::Capture capture("info");
  const Route wp = route("so.pelm.word-processor", kRoom, std::nullopt);
  TestClient writer(b.path()), reader(b.path()), stalled(b.path());
  writer.enter(wp, "writer");
  reader.enter(wp, "reader");
  stalled.enter(wp, "stalled");
  std::this_thread::sleep_for(100ms);
  // 60 × 32 KiB is 1920 KiB, far beyond the stalled reader's 128 KiB, so the sender can only
  // finish once that reader is dropped.
  constexpr std::size_t kDocuments = 60;
  std::thread send([&] {
    for (std::size_t i = 0; i < kDocuments; ++i)
      writer.send_room(
          collab::DocumentBytes{collab::MutationKind::Snapshot, numbered_document(i, 32 * 1024)});
  });
  auto got = read_documents(reader, kDocuments, 0us);
  send.join();
  EXPECT_EQ(got.size(), kDocuments);
  // The drop line names the participant and the reason it was dropped.
  EXPECT_TRUE(capture.contains({"dropped a client", "stalled", "it is not reading"}));
  // Neither the reading peer nor the sender may be dropped.
  EXPECT_FALSE(capture.contains({"dropped a client", "reader (app)"}));
  EXPECT_FALSE(capture.contains({"dropped a client", "writer (app)"}));
}

// A participant that hangs up while answers are on their way to it has disconnected: that is
// neither a failure nor a warning.
TEST(BrokerServer, AHangUpWithOutputOnItsWayIsANormalDisconnect) {
  RunningBroker b;
  log::Capture capture("info");
  const Route wp = route("so.pelm.word-processor", kRoom, std::nullopt);
  constexpr int kClients = 60;
  // Each client is destroyed at the end of its loop pass, so it closes right after entering, while
  // its catalogue is still queued.
  for (int i = 0; i < kClients; ++i) {
    TestClient agent(b.path());
    // The catalogue is sent back on join, after the agent has already gone.
    agent.enter(wp, "agent-" + std::to_string(i), ParticipantKind::Agent);
  }
  std::vector<std::string> reasons;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Reads the transcript every 10 ms until there are 60 disconnect lines or 5 s have passed.
  while (reasons.size() < kClients && std::chrono::steady_clock::now() < deadline) {
    reasons.clear();
    for (const auto& line : b.transcript())
      if (line["kind"] == "disconnected") reasons.push_back(line["reason"].get<std::string>());
    std::this_thread::sleep_for(10ms);
  }
  // All 60 reasons must be exactly disconnected.
  EXPECT_EQ(reasons, std::vector<std::string>(kClients, "disconnected"));
  EXPECT_FALSE(capture.contains({"dropped a client"}));
  // A write to a client that has gone may fail with a broken pipe, which must not be logged.
  EXPECT_FALSE(capture.contains({"Broken pipe"}));
}

// Connections past the cap are told why and closed; the ones served carry on.
TEST(BrokerServer, ConnectionsPastTheCapAreRefused) {
  ServerOptions options;
  options.max_clients = 3;
  RunningBroker b(options);
  const Route wp = route("so.pelm.word-processor", kRoom, std::nullopt);
  TestClient writer(b.path()), reader(b.path()), third(b.path());
  writer.enter(wp, "writer");
  reader.enter(wp, "reader");
  third.enter(wp, "third");
  std::this_thread::sleep_for(100ms);
  TestClient refused(b.path());
  // The fourth connection gets a FailedPoll naming the cap and is then closed.
  auto failure = refused.expect<collab::FailedPoll>();
  EXPECT_EQ(failure.message, "the broker serves at most 3 clients at once");
  EXPECT_TRUE(refused.closed_by_broker());
  // The control connection is refused by the same cap. value with a default of true means the
  // reply must set ok false explicitly to pass.
  Json control = b.control(R"({"cmd":"status"})");
  EXPECT_EQ(control.value("ok", true), false);
  writer.send_room(collab::DocumentBytes{collab::MutationKind::Incremental, bytes({1})});
  EXPECT_EQ(mutation_of(reader.expect<collab::DocumentEvent>()), "incremental:1");
  // A place freed is taken again.
  third.close();
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(b.command({{"cmd", "status"}})["ok"].get<bool>());
}

TEST(BrokerServer, TranscriptShowsDocumentBytesAsLengthAndHash) {
  RunningBroker b;
  const Route wp = route("so.pelm.word-processor", kRoom, "file:x");
  TestClient peer(b.path()), agent(b.path());
  peer.enter(wp, "peer");
  enter_agent(agent, wp, "Claude");
  agent.send_room(
      collab::DocumentBytes{collab::MutationKind::Incremental, collab::Bytes(300, 'A')});
  // The peer's copy is awaited before the transcript is read.
  peer.expect<collab::DocumentEvent>();
  auto lines = b.transcript();
  ASSERT_FALSE(lines.empty());
  const Json& last = lines.back();
  EXPECT_EQ(last["participant"], "Claude");
  EXPECT_EQ(last["kind"], "document_bytes");
  EXPECT_EQ(last["mutation"], "incremental");
  EXPECT_EQ(last["bytes"], 300);
  // The transcript records the bytes as a count and a 16-character hash, never as content.
  EXPECT_EQ(last["hash"].get<std::string>().size(), 16u);
  EXPECT_EQ(json::dump(last).find("AAAA"), std::string::npos);
  // A UTC time with milliseconds.
  EXPECT_THAT(last["time"].get<std::string>(), ::testing::MatchesRegex(R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}[.][0-9]{3}Z)"));
  // Hello and join of both participants came first.
  std::vector<std::string> kinds;
  for (const auto& l : lines) kinds.push_back(l["kind"]);
  // Each participant's hello and join come before the document bytes, and the peer's lines come
  // first.
  EXPECT_THAT(kinds, ::testing::ElementsAre("hello", "join", "hello", "join", "document_bytes"));
  EXPECT_EQ(lines[0]["participant"], "peer");
}

TEST(BrokerServer, AStaleSocketIsReplacedAndALiveOneRefused) {
  RunningBroker live;
  SystemClock clock;
  // A second broker with its own clock, used to try opening a server on paths already in use.
  Broker other(clock);
  ServerOptions options;
  options.socket_path = live.path();
  auto refused = Server::open(options, other);
  ASSERT_FALSE(refused.has_value());
  // Opening on a live broker's socket fails, naming the path already listened on.
  EXPECT_THAT(refused.error().display(), ::testing::HasSubstr("already listening on"));

  // A file that is not a socket is never removed.
  auto plain = live.dir() / "plain";
  std::ofstream(plain) << "keep me";
  options.socket_path = plain.string();
  // The open fails, and the plain file must still be there afterwards.
  EXPECT_FALSE(Server::open(options, other).has_value());
  EXPECT_TRUE(std::filesystem::exists(plain));

  // A socket file nobody listens on (a crashed run) is replaced.
  auto stale = (live.dir() / "stale.sock").string();
  {
    // bind creates the socket file, and closing without listen leaves a file that nothing listens
    // on.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, stale.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  options.socket_path = stale;
  auto replaced = Server::open(options, other);
  ASSERT_TRUE(replaced.has_value()) << replaced.error().display();
  // Destroying the server removes its socket file.
  replaced->reset();
  EXPECT_FALSE(std::filesystem::exists(stale));
}

// The program: signals end it cleanly and remove both sockets; a bad script stops it.
TEST(BrokerProgram, StopsOnSignalsAndRemovesItsSockets) {
  // The directory is named after the process id, so concurrent runs use separate paths.
  auto dir = std::filesystem::temp_directory_path() / ("pelm-broker-exe-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string sock = (dir / "b.sock").string();
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    pid_t pid = ::fork();
    // The child runs the broker program; _exit(127) is reached only if execl fails.
    if (pid == 0) {
      ::execl(PELM_BROKER_EXE, PELM_BROKER_EXE, "--socket", sock.c_str(), nullptr);
      ::_exit(127);
    }
    int fd = -1;
    // Waits up to 200 × 20 ms for the control socket, whose path is the socket path plus .control.
    for (int i = 0; i < 200 && fd < 0; ++i) {
      std::this_thread::sleep_for(20ms);
      fd = testing::connect_unix(sock + ".control");
    }
    ASSERT_GE(fd, 0);
    ::close(fd);
    ::kill(pid, sig);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // SIGTERM and SIGINT must each give exit status 0 and leave neither socket file behind.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(std::filesystem::exists(sock));
    EXPECT_FALSE(std::filesystem::exists(sock + ".control"));
  }
  std::filesystem::remove_all(dir);
}

// Runs the program with `args` and waits for it; its exit status and standard error.
std::pair<int, std::string> run_broker(const std::vector<std::string>& args,
                                       const std::filesystem::path& dir,
                                       const std::function<void()>& while_running = {}) {
  // The child sends its stderr to a file, exiting 126 if that fails and 127 if exec fails. With no
  // while_running the program must exit by itself, or waitpid blocks.
  const auto err = dir / "stderr.txt";
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv{const_cast<char*>(PELM_BROKER_EXE)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (!std::freopen(err.c_str(), "w", stderr)) ::_exit(126);
    ::execv(PELM_BROKER_EXE, argv.data());
    ::_exit(127);
  }
  if (while_running) {
    while_running();
    ::kill(pid, SIGTERM);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::ifstream in(err);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // -1 stands for a program ended by a signal rather than an exit.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

TEST(BrokerProgram, RunsItsScriptWritesItsTranscriptAndRefusesABadScript) {
  auto dir = std::filesystem::temp_directory_path() /
             ("pelm-broker-script-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string sock = (dir / "b.sock").string();
  const auto script = dir / "script.jsonl";
  const auto transcript = dir / "transcript.jsonl";

  // The script may hold # comment lines. The lease is minted at start and held until the agent
  // named in it joins.
  std::ofstream(script) << "# a task for Claude\n"
                        << R"({"cmd":"mint_lease","participant":"Claude","title":"t","lease":"L"})"
                        << "\n";
  auto [status, err] = run_broker(
      {"--socket", sock, "--script", script.string(), "--transcript", transcript.string()}, dir,
      [&] {
        // Waits up to 4 s for the control socket before connecting.
        for (int i = 0; i < 200 && !std::filesystem::exists(sock + ".control"); ++i)
          std::this_thread::sleep_for(20ms);
        TestClient agent(sock);
        agent.enter(route("so.pelm.chat", kRoom, std::nullopt), "Claude", ParticipantKind::Agent);
        agent.expect<collab::CatalogueEvent>();
        EXPECT_EQ(agent.expect<collab::TaskLease>().lease, "L");
      });
  EXPECT_EQ(status, 0) << err;
  std::ifstream lines(transcript);
  std::vector<std::string> kinds;
  for (std::string line; std::getline(lines, line);) kinds.push_back(json::parse(line).value()["kind"]);
  // The transcript file holds the agent's hello, join and disconnected lines; the script's command
  // does not appear in it.
  EXPECT_THAT(kinds, ::testing::ElementsAre("hello", "join", "disconnected"));

  std::ofstream(script) << R"({"cmd":"status"})" << "\n"
                        << R"({"cmd":"mint_lease","participant":"Claude"})" << "\n";
  auto [bad_status, bad_err] = run_broker({"--socket", sock, "--script", script.string()}, dir);
  // A bad script line ends the program with status 1, its line number and the missing member, and
  // no socket file is left.
  EXPECT_EQ(bad_status, 1);
  EXPECT_THAT(bad_err, ::testing::HasSubstr("line 2: title: missing"));
  EXPECT_FALSE(std::filesystem::exists(sock));

  // A script that is not a regular file is refused, not taken as empty.
  auto [dir_status, dir_err] = run_broker({"--socket", sock, "--script", dir.string()}, dir);
  EXPECT_EQ(dir_status, 1);
  EXPECT_THAT(dir_err, ::testing::HasSubstr("is not a regular file"));

  // A command-line error exits 2.
  EXPECT_EQ(run_broker({}, dir).first, 2);
  EXPECT_EQ(run_broker({"--socket", sock, "--max-frame-bytes", "1"}, dir).first, 2);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pelm::broker
