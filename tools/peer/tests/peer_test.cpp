// The peer in a room made of a socketpair: what it sends, what it takes from the room, what
// it refuses, how it types and how its run ends.
#include "pelm/peer/peer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fake_broker.hpp"
#include "pelm/collab/codec.hpp"
#include "pelm/folio/markdown.hpp"
#include "pelm/folio/model.hpp"
#include "pelm/peer/seed.hpp"

namespace pelm::peer {
namespace {

using namespace std::chrono_literals;
using collab::testing::FakeBroker;

// Room id shared by every peer, route and presence target in these tests; a route counts as the
// peer's own only with this room.
const Uuid kRoom = *Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");

// Options for a peer named "host" on record "r1" in kRoom by default; passing std::nullopt gives a
// peer whose route has no record.
PeerOptions options(std::optional<std::string> record = "r1") {
  PeerOptions o;
  o.socket = "/unused";
  o.room = kRoom;
  o.record = std::move(record);
  o.name = "host";
  return o;
}

// A folio document with one heading ("Notes") and one paragraph, built from markdown; a different
// actor yields a document with the same text but another identity, which the refusal test relies
// on.
crdt::Document notes(std::string actor = "notes-author") {
  auto doc = folio::markdown::document_from("# Notes\n\nFirst paragraph.\n", std::move(actor));
  EXPECT_TRUE(doc) << doc.error().display();
  return std::move(*doc);
}

// Renders the body as markdown so documents are compared by what they show; an open or export
// failure is recorded and yields "".
std::string markdown_of(const crdt::Document& doc) {
  auto h = folio::model::open(doc);
  EXPECT_TRUE(h) << h.error().display();
  auto md = folio::markdown::export_body(doc, *h);
  EXPECT_TRUE(md) << md.error().display();
  return md ? *md : "";
}

// A peer over a fake broker; events are handed to it directly or through the socket.
struct PeerInRoom {
  // The manager runs on the fake broker's transport with the options' app, room, record and name
  // as an App participant; a peer given no hosted document starts empty and has to ask the room
  // for one.
  explicit PeerInRoom(PeerOptions o, std::optional<crdt::Document> hosted = std::nullopt) {
    auto manager = collab::CollaborationManager::for_route_from(broker.transport(), o.app, o.room,
                                                                o.record, o.name, std::nullopt,
                                                                collab::ParticipantKind::App);
    EXPECT_TRUE(manager) << manager.error().display();
    peer = std::make_unique<Peer>(std::move(o), std::move(*manager), std::move(hosted), clock);
  }

  // The next document bytes the peer sends, skipping everything else.
  std::optional<collab::DocumentBytes> next_bytes(std::chrono::milliseconds timeout = 2s) {
    // Reads frames until one read times out, skipping anything that is not a room message and any
    // room message that is not document bytes, such as requests; bytes carrying a route fail the
    // test, since the peer must send to its own route.
    while (auto m = broker.read(timeout)) {
      const auto* room = std::get_if<collab::RoomMessage>(&*m);
      if (!room) continue;
      if (const auto* bytes = std::get_if<collab::DocumentBytes>(&room->message)) {
        EXPECT_FALSE(room->route) << "sent to another route";
        return *bytes;
      }
    }
    // Only reached when the broker stayed silent for the whole timeout, which is how the tests
    // assert that nothing was sent.
    return std::nullopt;
  }

  // Hands the event straight to handle_event instead of going through the socket, so its Result
  // can be checked.
  Result<void> deliver(collab::BrokerEvent event) {
    return peer->handle_event(collab::CollabEvent(std::move(event)));
  }

  // The peer is declared after the broker and clock, so it is destroyed before them.
  FakeBroker broker;
  SystemClock clock;
  std::unique_ptr<Peer> peer;
};

// A whole saved document, as the room sends it to a peer that asked or joined.
collab::DocumentEvent snapshot_event(crdt::Bytes bytes) {
  return collab::DocumentEvent{collab::Snapshot{std::move(bytes)}};
}
// Changes only, which apply on top of a document the receiver already holds.
collab::DocumentEvent changes_event(crdt::Bytes bytes) {
  return collab::DocumentEvent{collab::IncrementalChanges{std::move(bytes)}};
}

// Appends `text` to the first body block of `doc` as one committed change; its bytes.
crdt::Bytes edit_first_block(crdt::Document& doc, std::string_view text) {
  (void)doc.save_incremental();
  auto h = *folio::model::open(doc);
  auto ids = *folio::model::seeded_id_gen(doc, h);
  folio::DocMut mut(doc, h, ids);
  auto order = *folio::model::blocks_in_order(doc, h);
  // The splice is at the end of the first block with nothing deleted, so it appends: on notes()
  // the first block is the heading "Notes", length 5, and " More" inserted at 5 gives "Notes
  // More".
  auto len = *doc.length(*mut.text_obj(order.front()));
  EXPECT_TRUE(mut.splice_text(order.front(), len, 0, text));
  // The splice has to be committed, or the save below would not carry it.
  folio::history::commit_stamped(doc);
  // The save_incremental at the top flushed everything earlier, so these bytes hold just this one
  // edit.
  return doc.save_incremental();
}

TEST(Peer, AHostAnnouncesItsDocumentAndAnswersRequestsForItsRouteOnly) {
  crdt::Document hosted = notes();
  const auto shown = markdown_of(hosted);
  PeerInRoom s(options(), std::move(hosted));
  ASSERT_TRUE(s.peer->join());

  // The first two frames must be Hello, then JoinRequest, in that order, before any document
  // bytes.
  auto hello = s.broker.read();
  ASSERT_TRUE(hello && std::holds_alternative<collab::Hello>(*hello));
  EXPECT_EQ(std::get<collab::Hello>(*hello).participant_kind, collab::ParticipantKind::App);
  auto join = s.broker.read();
  ASSERT_TRUE(join && std::holds_alternative<collab::JoinRequest>(*join));
  EXPECT_EQ(std::get<collab::JoinRequest>(*join).display_name, "host");
  auto announced = s.next_bytes();
  ASSERT_TRUE(announced);
  EXPECT_EQ(announced->kind, collab::MutationKind::Snapshot);
  // The announcement is a full snapshot whose content matches the hosted document.
  EXPECT_EQ(markdown_of(*crdt::Document::load(announced->bytes)), shown);

  // The peer's own route: the word processor app, kRoom and record "r1".
  const collab::Route own{std::string(kWordProcessorApp), kRoom, "r1"};
  ASSERT_TRUE(s.deliver(collab::DocumentRequestEvent{own}));
  auto answer = s.next_bytes();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->kind, collab::MutationKind::Snapshot);
  // A request on its own route is answered with the same snapshot bytes as the announcement.
  EXPECT_EQ(answer->bytes, announced->bytes);

  // Each route differs from the peer's own in one part: the app, a missing record, another record,
  // another room.
  const std::vector<collab::Route> others = {
      {"so.pelm.chat", kRoom, "r1"},
      {std::string(kWordProcessorApp), kRoom, std::nullopt},
      {std::string(kWordProcessorApp), kRoom, "r2"},
      {std::string(kWordProcessorApp), *Uuid::parse("00000000-0000-4000-8000-000000000000"), "r1"},
  };
  for (const auto& route : others) ASSERT_TRUE(s.deliver(collab::DocumentRequestEvent{route}));
  // None of them is answered; a 200 ms silence stands for "nothing sent".
  EXPECT_FALSE(s.next_bytes(200ms));
}

// The broker relays presence as an event of kind 7 carrying the sender's room message.
collab::OtherEvent presence_of(collab::Route sender, collab::Presence presence) {
  // The payload is the encoded room message itself, so the peer has to decode it to learn who
  // joined and how.
  return collab::OtherEvent{collab::kind::kPresence,
                            collab::encode(collab::ClientMessage{
                                collab::RoomMessage{std::move(sender), std::move(presence)}})};
}

TEST(Peer, AHostSendsItsDocumentAgainWhenAParticipantOfAnotherRouteJoins) {
  crdt::Document hosted = notes();
  PeerInRoom s(options(), std::move(hosted));
  ASSERT_TRUE(s.peer->join());
  auto announced = s.next_bytes();
  ASSERT_TRUE(announced);

  // A Joined presence targeting kRoom; only the sender's route decides whether it triggers an
  // announcement.
  const collab::Presence joined{collab::Presence::RoomTarget{kRoom.to_string()},
                                collab::Presence::Joined{}};
  // A participant of another app with no record, so never on the peer's route.
  const collab::Route agent{"so.pelm.chat", kRoom, std::nullopt};
  const collab::Route own{std::string(kWordProcessorApp), kRoom, "r1"};
  // Not announced again: a joiner on this route (it asks for the document itself), another
  // presence state, a frame that is not a room message.
  ASSERT_TRUE(s.deliver(presence_of(own, joined)));
  ASSERT_TRUE(s.deliver(presence_of(
      agent, collab::Presence{collab::Presence::RoomTarget{kRoom.to_string()},
                              collab::Presence::Caret{3}})));
  // A presence-kind frame whose payload decodes to a JoinRequest rather than a room message.
  ASSERT_TRUE(s.deliver(collab::OtherEvent{
      collab::kind::kPresence,
      collab::encode(collab::ClientMessage{collab::JoinRequest{kRoom, std::nullopt, "x"}})}));
  EXPECT_FALSE(s.next_bytes(150ms));

  // Only a Joined presence from another route makes the host resend, with unchanged snapshot
  // bytes.
  ASSERT_TRUE(s.deliver(presence_of(agent, joined)));
  auto again = s.next_bytes();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->kind, collab::MutationKind::Snapshot);
  EXPECT_EQ(again->bytes, announced->bytes);

  // A peer that holds no document has nothing to announce.
  PeerInRoom empty(options());
  ASSERT_TRUE(empty.peer->join());
  // Drains the empty peer's join frames and document request, so next_bytes below sees only a
  // reaction to the presence.
  while (empty.broker.read(150ms)) {
  }
  ASSERT_TRUE(empty.deliver(presence_of(agent, joined)));
  EXPECT_FALSE(empty.next_bytes(150ms));
}

TEST(Peer, APeerWithoutADocumentAsksAndKeepsEarlyChangesUntilTheSnapshotComes) {
  PeerInRoom s(options());
  ASSERT_TRUE(s.peer->join());
  bool asked = false;
  // Collects frames until 500 ms pass without one, noting whether a DocumentRequest was among
  // them.
  while (auto m = s.broker.read(500ms)) {
    const auto* room = std::get_if<collab::RoomMessage>(&*m);
    if (room && std::holds_alternative<collab::DocumentRequest>(room->message)) asked = true;
  }
  EXPECT_TRUE(asked);
  // Nothing to answer with yet.
  ASSERT_TRUE(s.deliver(
      collab::DocumentRequestEvent{collab::Route{std::string(kWordProcessorApp), kRoom, "r1"}}));
  // A peer holding no document leaves requests for it unanswered.
  EXPECT_FALSE(s.next_bytes(150ms));

  crdt::Document remote = notes();
  // The snapshot is taken before the edit, so the change depends on it and cannot apply alone.
  const crdt::Bytes snapshot = remote.save();
  const crdt::Bytes change = edit_first_block(remote, " More");

  // The change arrives before the snapshot it builds on.
  ASSERT_TRUE(s.deliver(changes_event(change)));
  // The early change is held rather than applied or refused: no document, nothing shown, nothing
  // counted yet.
  EXPECT_FALSE(s.peer->holds_document());
  EXPECT_EQ(s.peer->show(), "");
  EXPECT_EQ(s.peer->changes_from_room(), 0u);

  // Once the snapshot arrives the held change is applied on top and counted, so the result matches
  // the edited remote.
  ASSERT_TRUE(s.deliver(snapshot_event(snapshot)));
  EXPECT_TRUE(s.peer->holds_document());
  EXPECT_EQ(s.peer->show(), markdown_of(remote));
  EXPECT_NE(s.peer->show().find("# Notes More\n"), std::string::npos) << s.peer->show();
  EXPECT_EQ(s.peer->changes_from_room(), 1u);

  // The same snapshot again changes nothing.
  ASSERT_TRUE(s.deliver(snapshot_event(snapshot)));
  // A repeated snapshot adds nothing, so the count stays at 1.
  EXPECT_EQ(s.peer->changes_from_room(), 1u);
}

TEST(Peer, WhatCannotBeUsedLeavesTheDocumentAsItWas) {
  crdt::Document hosted = notes();
  crdt::Bytes good = hosted.save();
  // Same markdown, different actor: a folio document that is not the one hosted.
  auto other_folio = notes("another-author").save();
  // A valid document from a seed, but without the folio layout.
  auto chat = document_from_seed_text(R"({"seeded": true})", "chat-author");
  ASSERT_TRUE(chat);
  const crdt::Bytes chat_bytes = chat->save();
  // The first half of a valid save.
  const crdt::Bytes truncated(good.begin(), good.begin() + static_cast<long>(good.size() / 2));

  // Each event is either unreadable, the wrong document, an error or empty mutation, another app's
  // state, or a payload under the presence kind that does not decode.
  const std::vector<std::pair<std::string, collab::BrokerEvent>> cases = {
      {"garbage snapshot", snapshot_event({1, 2, 3, 4})},
      {"truncated snapshot", snapshot_event(truncated)},
      {"garbage changes", changes_event({0xff, 0x00, 0x13})},
      {"truncated changes", changes_event(truncated)},
      {"a snapshot that is not a folio document", snapshot_event(chat_bytes)},
      {"a snapshot of another folio document", snapshot_event(other_folio)},
      {"a mutation the runtime could not deliver",
       collab::DocumentEvent{collab::MutationError{"lost"}}},
      {"a document event without its mutation", collab::DocumentEvent{}},
      {"another application's state",
       collab::DocumentEvent{collab::PeerState{collab::Route{"so.pelm.chat", kRoom, {}}, good}}},
      {"a presence relayed as another kind", collab::OtherEvent{7, {1, 2, 3}}},
  };
  PeerInRoom s(options(), std::move(hosted));
  const std::string before = s.peer->show();
  for (const auto& [name, event] : cases) {
    // Each is handled without an error, yet changes neither what the peer shows nor its count of
    // room changes.
    EXPECT_TRUE(s.deliver(event)) << name;
    EXPECT_EQ(s.peer->show(), before) << name;
    EXPECT_EQ(s.peer->changes_from_room(), 0u) << name;
  }
  // The saved document still renders as before, so nothing unseen was merged either.
  EXPECT_EQ(markdown_of(*crdt::Document::load(*s.peer->save())), before);
}

TEST(Peer, TypingSendsOneCharacterPerIncrementalChange) {
  crdt::Document hosted = notes();
  crdt::Document remote = *crdt::Document::load(hosted.save(), "remote");
  PeerOptions o = options();
  // Three characters in four UTF-8 bytes; one change per character means "é" goes out as a single
  // change.
  o.type_text = "Héy";
  PeerInRoom s(o, std::move(hosted));
  ASSERT_TRUE(s.peer->join());
  ASSERT_TRUE(s.next_bytes());  // the announcement

  // Three calls type the three characters and the fourth finds nothing left, after which typing is
  // over.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(s.peer->type_next());
  EXPECT_TRUE(s.peer->typing_over());
  for (std::string_view typed : {"H", "Hé", "Héy"}) {
    auto change = s.next_bytes();
    ASSERT_TRUE(change) << typed;
    EXPECT_EQ(change->kind, collab::MutationKind::Incremental);
    // Each change must add exactly one version to the remote copy, confirming one committed change
    // per character.
    const auto versions = remote.versions().size();
    auto applied = remote.load_incremental(change->bytes);
    ASSERT_TRUE(applied) << applied.error().display();
    EXPECT_EQ(applied->changes_applied, 1u);
    EXPECT_EQ(remote.versions().size(), versions + 1);
    const auto md = markdown_of(remote);
    // With no type_into the text goes into a new last paragraph: after "Hé" the markdown ends
    // "\nHé\n"; sizes are bytes on both sides, so "é" counts as two.
    EXPECT_EQ(md.substr(md.size() - typed.size() - 2), "\n" + std::string(typed) + "\n") << md;
  }
  EXPECT_FALSE(s.next_bytes(150ms)) << "a fourth change after the text was typed";
  // The peer's own view ends equal to the remote that applied its changes.
  EXPECT_EQ(s.peer->show(), markdown_of(remote));
}

TEST(Peer, TypingIntoAParagraphAppendsToTheFirstOneWithThePrefix) {
  auto built = folio::markdown::document_from(
      "# Claude: a heading\n\nIntro\n\nClaude: insert a table\n\nClaude: later\n", "author");
  ASSERT_TRUE(built);
  crdt::Document remote = *crdt::Document::load(built->save(), "remote");
  PeerOptions o = options();
  // Four characters, the leading space included, so four type_next calls type them all.
  o.type_text = " now";
  o.type_into = "Claude:";
  PeerInRoom s(o, std::move(*built));
  ASSERT_TRUE(s.peer->join());
  ASSERT_TRUE(s.next_bytes());
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(s.peer->type_next());
  EXPECT_TRUE(s.peer->typing_over());
  // One incremental change per character, applied to the remote in order.
  for (int i = 0; i < 4; ++i) {
    auto change = s.next_bytes();
    ASSERT_TRUE(change);
    ASSERT_TRUE(remote.load_incremental(change->bytes));
  }
  auto h = folio::model::open(remote);
  ASSERT_TRUE(h);
  const auto blocks = folio::model::materialize_region(remote, *h, h->body);
  ASSERT_TRUE(blocks);
  std::vector<std::string> texts;
  for (const auto& b : *blocks) texts.push_back(b.text);
  // Only the first paragraph starting with the prefix grows; the heading with the same prefix and
  // the later matching paragraph stay as they were.
  EXPECT_EQ(texts, (std::vector<std::string>{"Claude: a heading", "Intro",
                                              "Claude: insert a table now", "Claude: later"}));

  // No paragraph starts with the prefix: typing stops without a change.
  PeerOptions none = options();
  none.type_text = "x";
  none.type_into = "Bob:";
  PeerInRoom t(none, notes());
  ASSERT_TRUE(t.peer->join());
  ASSERT_TRUE(t.next_bytes());
  ASSERT_TRUE(t.peer->type_next());
  EXPECT_TRUE(t.peer->typing_over());
  EXPECT_FALSE(t.next_bytes(150ms));
}

TEST(Peer, TypingStopsWhenTheParagraphIsRemoved) {
  crdt::Document hosted = notes();
  crdt::Document remote = *crdt::Document::load(hosted.save(), "remote");
  PeerOptions o = options();
  // The first type_next sends "C" in a new last paragraph.
  o.type_text = "Claude: do it";
  PeerInRoom s(o, std::move(hosted));
  ASSERT_TRUE(s.peer->join());
  ASSERT_TRUE(s.next_bytes());
  ASSERT_TRUE(s.peer->type_next());
  auto first = s.next_bytes();
  ASSERT_TRUE(first);
  ASSERT_TRUE(remote.load_incremental(first->bytes));

  // Someone removes the paragraph being typed.
  (void)remote.save_incremental();
  auto h = *folio::model::open(remote);
  auto ids = *folio::model::seeded_id_gen(remote, h);
  folio::DocMut mut(remote, h, ids);
  // The typed paragraph is the last block, since typing appended it.
  const auto typed_block = folio::model::blocks_in_order(remote, h)->back();
  // The tombstone is committed and sent to the peer as an incremental change.
  ASSERT_TRUE(mut.tombstone_block_in(h.body, typed_block));
  folio::history::commit_stamped(remote);
  ASSERT_TRUE(s.deliver(changes_event(remote.save_incremental())));

  // The next step finds its paragraph gone and ends typing instead of sending "l".
  ASSERT_TRUE(s.peer->type_next());
  EXPECT_TRUE(s.peer->typing_over());
  EXPECT_FALSE(s.next_bytes(150ms));
  EXPECT_EQ(s.peer->show(), markdown_of(remote));
  // No "C" line survives in the peer's view, which matches the remote.
  EXPECT_EQ(s.peer->show().find("C\n"), std::string::npos) << s.peer->show();
}

TEST(Peer, TheQuietTimeCountsFromTheLastTypedCharacter) {
  // A change from the room arrives before typing starts; the quiet time is shorter than the
  // typing. The peer must still give the room the whole quiet time after the last character.
  FakeBroker broker;
  // A manual clock, so the elapsed times below are exact clock readings rather than wall time.
  ManualClock clock;
  PeerOptions o = options();
  o.type_text = "abcdef";
  o.type_interval = 50ms;
  o.quiet = 100ms;
  o.timeout = 10s;
  crdt::Document hosted = notes();
  crdt::Document remote = *crdt::Document::load(hosted.save(), "remote");
  auto manager = collab::CollaborationManager::for_route_from(broker.transport(), o.app, o.room,
                                                              o.record, o.name, std::nullopt,
                                                              collab::ParticipantKind::App);
  ASSERT_TRUE(manager);
  Peer peer(o, std::move(*manager), std::move(hosted), clock);
  ASSERT_TRUE(peer.join());
  // The room change is counted before run starts, so a quiet time measured from it would already
  // be running.
  ASSERT_TRUE(peer.handle_event(collab::CollabEvent(changes_event(edit_first_block(remote, "!")))));
  ASSERT_EQ(peer.changes_from_room(), 1u);

  const auto started = clock.now();
  auto ending = peer.run();
  ASSERT_TRUE(ending) << ending.error().display();
  EXPECT_EQ(*ending, Ending::Settled);
  EXPECT_TRUE(peer.typing_over());
  // Six characters 50 ms apart (the last at 250 ms), then 100 ms of quiet.
  EXPECT_GE(clock.now() - started, 350ms);
  // The lower bound fails if quiet counted from the room change or ended with typing; the upper
  // bound allows less than one more typing interval.
  EXPECT_LT(clock.now() - started, 400ms);
}

TEST(Peer, RunEndsSettledTimedOutInterruptedOrOnAFailedConnection) {
  {
    PeerOptions o = options();
    // No change ever comes from the room, so only the 150 ms timeout can end the run.
    o.timeout = 150ms;
    PeerInRoom s(o, notes());
    auto ending = s.peer->run();
    ASSERT_TRUE(ending) << ending.error().display();
    EXPECT_EQ(*ending, Ending::TimedOut);
  }
  {
    // A change from the room, then quiet: settled long before the timeout.
    PeerOptions o = options();
    o.quiet = 100ms;
    o.timeout = 10s;
    crdt::Document hosted = notes();
    crdt::Document remote = *crdt::Document::load(hosted.save(), "remote");
    PeerInRoom s(o, std::move(hosted));
    // Queued on the broker before run starts, so the peer receives it after joining.
    s.broker.send(changes_event(edit_first_block(remote, "!")));
    const auto started = std::chrono::steady_clock::now();
    auto ending = s.peer->run();
    ASSERT_TRUE(ending) << ending.error().display();
    EXPECT_EQ(*ending, Ending::Settled);
    // Measured on the real clock: settling after 100 ms of quiet is far below 5 s, while waiting
    // for the 10 s timeout is not.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(s.peer->show(), markdown_of(remote));
  }
  {
    // The stop flag is already set, so the run ends as Interrupted without waiting for quiet or
    // the timeout.
    volatile std::sig_atomic_t stop = 1;
    PeerInRoom s(options(), notes());
    auto ending = s.peer->run(&stop);
    ASSERT_TRUE(ending);
    EXPECT_EQ(*ending, Ending::Interrupted);
  }
  {
    PeerInRoom s(options(), notes());
    ASSERT_TRUE(s.peer->join());
    // Waiting for the announcement ensures the join frames are written before the socket closes.
    ASSERT_TRUE(s.next_bytes());  // everything the peer sends has been written
    // Once the broker closes, run fails with an error naming the closed connection instead of
    // returning an ending.
    s.broker.close();
    auto ending = s.peer->run();
    ASSERT_FALSE(ending);
    EXPECT_NE(ending.error().display().find("the broker closed the connection"), std::string::npos)
        << ending.error().display();
  }
}

}  // namespace
}  // namespace pelm::peer
