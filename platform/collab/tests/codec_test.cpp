/*
 * Tests the collaboration codec end to end. They check that each client message and broker event
 * shape survives an encode and decode unchanged and maps to the right event kind, and that
 * malformed frames are refused with readable errors. They also cover the decode limits that bound
 * a frame's cost, the in-place read of document bytes against the full decode, direct writing of
 * document events, and the two stream decoders. The fixture lists from `every_client_message` and
 * `every_broker_event` feed several tests. `raw_frame` builds frames straight from the Cap'n Proto
 * schema for shapes the encoder never writes.
 */
#include "pelm/collab/codec.hpp"

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "collab.capnp.h"
#include "pelm/collab/event.hpp"

namespace pelm::collab {
namespace {

// Dereferences the parse result unchecked, so the literal must always parse; every fixture shares
// this one room so that routes built in different places compare equal.
Uuid room() { return *Uuid::parse("6f1c1b52-7d3e-4c8a-9a54-0d6f0e3b2a11"); }

// Defaults to no record; `route("")` is a different value, a record that is present but empty, and
// the fixtures use both.
Route route(std::optional<std::string> record = std::nullopt) {
  return Route{"so.pelm.word-processor", room(), std::move(record)};
}

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// One value per message shape, plus edge values: absent and empty optionals, `UINT64_MAX` ids,
// non-ASCII text and an `ActionStatus` built by designated initializers that leaves every other
// field at its default.
std::vector<ClientMessage> every_client_message() {
  // Fills every field of an `ActionStatus`, so the presence that carries it exercises all of them.
  ActionStatus status{"inv-1",
                      state::kNoChange,
                      "no_change",
                      "The operation made no change",
                      "word-processor.document",
                      "Open document",
                      R"({"action_label":"x"})",
                      "ui:toolbar"};
  // The order here only names failures: the round-trip test reports the variant index and the
  // in-place test reports the position.
  return {
      Hello{route("file:/tmp/a.folio"), "Claude", ParticipantKind::Agent},
      Hello{route(""), "peer", ParticipantKind::App},  // present but empty record
      JoinRequest{room(), std::nullopt, std::nullopt},
      JoinRequest{room(), "token", "Display"},
      RoomMessage{std::nullopt, DocumentRequest{}},
      RoomMessage{std::nullopt, DocumentBytes{MutationKind::Snapshot, bytes("\x00\x01\xff")}},
      RoomMessage{Route{"so.pelm.chat", room(), "chat-1"},
                  DocumentBytes{MutationKind::Incremental, bytes("chg")}},
      RoomMessage{std::nullopt,
                  Presence{Presence::RoomTarget{room().to_string()}, Presence::Joined{}}},
      RoomMessage{std::nullopt,
                  Presence{Presence::PathTarget{{"wp_block", "b-17"}}, Presence::Caret{42}}},
      RoomMessage{std::nullopt,
                  Presence{Presence::PathTarget{{"wp_block", "b-17"}}, Presence::Selection{3, 9}}},
      RoomMessage{std::nullopt, Presence{Presence::PathTarget{{"wp_block", "b"}}, status}},
      RoomMessage{std::nullopt,
                  Presence{Presence::RoomTarget{"r"},
                           ActionStatus{.invocation_id = "inv-2", .state = state::kRunning}}},
      RoomMessage{std::nullopt,
                  BrokerActionRequest{7, EntryRef{"so.pelm.photos", 3, "photos.album:a", "rename"},
                                      R"({"name":"ü"})"}},
      RoomMessage{std::nullopt, ActionStatusQuery{8, "inv-9"}},
      RoomMessage{std::nullopt, ActionCancelRequest{UINT64_MAX, "inv-9"}},
      RoomMessage{std::nullopt,
                  OpenApplicationRequest{9, EntryRef{"so.pelm.chat", 0, "chat.app", "open"}, "{}"}},
      RoomMessage{std::nullopt, TaskUpdate{TaskState::Accepted, std::nullopt, "lease", 1}},
      RoomMessage{std::nullopt, TaskUpdate{TaskState::Running, "Running 1/2 · x", "lease", 5}},
      RoomMessage{std::nullopt, TaskUpdate{TaskState::Cancelled, "why", "lease", UINT64_MAX}},
      RoomMessage{std::nullopt,
                  TaskActionRequest{"lease", 10, 11, 12, "chat.thread:t", "post", R"({"a":1})"}},
      RoomMessage{std::nullopt, TaskCancellationQuery{"lease", 13, 14}},
  };
}

// Sets every optional field of a `PublishedAction`, so one round trip covers all of them;
// `every_broker_event` derives its other actions from this one.
PublishedAction full_action() {
  PublishedAction a;
  a.resource_id = "photos.album:holiday";
  a.action_id = "create-album";
  a.resource_kind = "photos.album";
  a.resource_label = "Holiday";
  a.action_label = "Create album";
  a.unavailable = Unavailable{"busy", "The library is syncing"};
  a.contract.permission = Permission::Admin;
  a.contract.risk = Risk::Destructive;
  a.contract.confirmation = Contract::Phrase{"delete everything"};
  a.contract.retry = Retry::RetryWithInvocationId;
  a.contract.reversible = true;
  a.contract.execution = Contract::Streaming{R"({"type":"string"})", true};
  a.contract.result = Contract::JsonResult{R"({"type":"object"})"};
  a.contract.tags = {"bulk", "photos"};
  a.params = {
      Param{"name", "The album's name", 0, true, {"a", "b"}, R"({"type":"string","maxLength":80})"},
      Param{"count", "", 1, false, {}, std::nullopt}};
  a.description = "Makes an album";
  a.input = ActionInput{"text", "pelm.content", true};
  return a;
}

// Beside the full action, `minimal` keeps the defaults, `background` swaps in the other execution,
// confirmation, result and input alternatives, and `job` adds a job result to the minimal one.
std::vector<BrokerEvent> every_broker_event() {
  PublishedAction minimal;  // defaults: no unavailability, no description, no input
  minimal.resource_id = "chat.app";
  minimal.action_id = "open";
  PublishedAction background = full_action();
  background.contract.execution = Contract::Background{true};
  background.contract.confirmation = Contract::Confirm{};
  background.contract.result = Contract::ResourceResult{"pelm.content"};
  background.input = ActionInput{"json", std::nullopt, false};
  PublishedAction job = minimal;
  job.contract.result = Contract::JobResult{};
  // The order is load-bearing: the `kinds` table in the next test is matched to this list index by
  // index.
  return {
      DocumentRequestEvent{route()},
      DocumentRequestEvent{route("file:/x")},
      DocumentEvent{std::nullopt},
      DocumentEvent{Snapshot{bytes("snap")}},
      DocumentEvent{IncrementalChanges{bytes("")}},
      DocumentEvent{PeerState{Route{"so.pelm.photos", room(), std::nullopt}, bytes("state")}},
      DocumentEvent{MutationError{"could not load"}},
      CatalogueEvent{},
      CatalogueEvent{{CatalogueItem{"so.pelm.photos", 4, true, {full_action(), minimal}},
                      CatalogueItem{"so.pelm.chat", 5, false, {background, job}}}},
      BrokerAnswer{1, AnswerError{"no such action"}},
      BrokerAnswer{2, Invocation{"inv", state::kRunning, std::nullopt, std::nullopt}},
      BrokerAnswer{3, Invocation{"inv", state::kCompleted, std::nullopt,
                                 ActionOutput{{"pelm.content:abc"}, R"({"n":1})", "sha256:ab"}}},
      BrokerAnswer{4, Invocation{"inv", state::kFailed, "disk full", std::nullopt}},
      TaskLease{"task-1", "Tidy the album", "lease-xyz", R"({"purpose":"Tidy the album"})",
                UINT64_MAX, 1, true},
      TaskActionAnswer{5, AnswerError{"refused"}},
      TaskActionAnswer{6, Invocation{"inv", state::kCancelled, "stopped", std::nullopt}},
      TaskCancellationAnswer{7, TaskCancellationAnswer::Cancelled{}},
      TaskCancellationAnswer{8, TaskCancellationAnswer::NotCancelled{}},
      TaskCancellationAnswer{9, AnswerError{"unknown lease"}},
      FailedPoll{"the broker refused the route"},
      OtherEvent{20, bytes("directory page")},
  };
}

// Encodes each message and decodes the frame; the decode must succeed and give back an equal
// value, and the variant index tells which shape failed.
TEST(CollabCodec, EveryClientMessageRoundTrips) {
  for (const auto& message : every_client_message()) {
    Bytes frame = encode(message);
    auto decoded = decode_client_message(frame);
    ASSERT_TRUE(decoded) << decoded.error().display();
    EXPECT_EQ(*decoded, message) << "alternative " << message.index();
  }
}

TEST(CollabCodec, EveryBrokerEventRoundTripsWithItsKind) {
  // Aligned with `every_broker_event`: two document requests give kind 2, five document events
  // give 6, two catalogues give 10, four broker answers give 11. Then come the lease (12), two
  // task action answers (13) and three cancellation answers (14), the failed poll (0xFFFF) and the
  // other event (20, its own kind field).
  const std::vector<std::uint16_t> kinds = {2,  2,  6,  6,  6,  6,  6,  10, 10,     11, 11,
                                            11, 11, 12, 13, 13, 14, 14, 14, 0xFFFF, 20};
  auto events = every_broker_event();
  // Guards the alignment: if an event is added without a kind, the loop would compare against the
  // wrong entries.
  ASSERT_EQ(events.size(), kinds.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    Bytes frame = encode(events[i]);
    auto decoded = decode_broker_event(frame);
    ASSERT_TRUE(decoded) << i << ": " << decoded.error().display();
    EXPECT_EQ(*decoded, events[i]) << i;
    // The kind is taken from the decoded value, so a decode that changes the alternative shows up
    // here too.
    EXPECT_EQ(CollabEvent(*decoded).kind(), kinds[i]) << i;
  }
}

// `document_mutation` returns the mutation for the snapshot, incremental and peer-state shapes. A
// mutation error becomes an error with its own text, while an empty document event or any
// non-document event gives "document event lost its mutation".
TEST(CollabCodec, DocumentMutationOfEachEventShape) {
  struct Case {
    BrokerEvent event;
    std::optional<DocumentMutation> mutation;
    std::string error;
  };
  const std::vector<Case> cases = {
      {DocumentEvent{Snapshot{bytes("s")}}, Snapshot{bytes("s")}, ""},
      {DocumentEvent{IncrementalChanges{bytes("c")}}, IncrementalChanges{bytes("c")}, ""},
      {DocumentEvent{PeerState{route(), bytes("p")}}, PeerState{route(), bytes("p")}, ""},
      {DocumentEvent{MutationError{"bad changes"}}, std::nullopt, "bad changes"},
      {DocumentEvent{std::nullopt}, std::nullopt, "document event lost its mutation"},
      {TaskLease{}, std::nullopt, "document event lost its mutation"},
  };
  for (const auto& c : cases) {
    auto m = CollabEvent(c.event).document_mutation();
    if (c.mutation) {
      ASSERT_TRUE(m) << m.error().display();
      EXPECT_EQ(*m, *c.mutation);
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().display(), c.error);
    }
  }
}

// A frame built directly with the schema, for shapes our encoder never produces.
template <typename Root, typename Fill>
Bytes raw_frame(Fill fill) {
  // `messageToFlatArray` writes the segment table and the segments, the same framing the decoders
  // read, so these bytes can be fed to them directly.
  capnp::MallocMessageBuilder builder;
  fill(builder.initRoot<Root>());
  auto words = capnp::messageToFlatArray(builder);
  auto b = words.asBytes();
  return Bytes(b.begin(), b.end());
}

// Shorthand for frames whose root is a broker event.
template <typename Fill>
Bytes raw_event(Fill fill) {
  return raw_frame<wire::BrokerEvent>(fill);
}

// Each case is a frame that must be refused; the test checks only for a substring of the error, so
// a message can carry more detail without breaking it.
TEST(CollabCodec, RefusesBadFramesWithAnError) {
  // A valid lease frame from which the trailing and truncated cases are cut.
  Bytes good = encode(BrokerEvent{TaskLease{"id", "t", "l", "{}", 1, 1, false}});
  Bytes trailing = good;
  trailing.push_back(0);
  // The encoder writes this failure text as given; only the decoder checks UTF-8.
  Bytes bad_utf8 = encode(BrokerEvent{FailedPoll{"\xff\xfe"}});
  // A document request whose room is 15 bytes, one short of the UUID the decoder needs.
  Bytes short_room = raw_event([](wire::BrokerEvent::Builder e) {
    auto r = e.initDocumentRequest();
    r.setApp("so.pelm.chat");
    const std::uint8_t fifteen[15] = {};
    r.setRoom(capnp::Data::Reader(fifteen, 15));
  });
  // Kind 6 is the document event's kind in the table above, so an other event claiming it is
  // refused as reserved.
  Bytes reserved_kind = raw_event([](wire::BrokerEvent::Builder e) { e.initOther().setKind(6); });
  Bytes huge_table = {0xff, 0xff, 0xff, 0x00};  // 16 million segments
  Bytes huge_segment = {0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0x7f};
  Bytes bad_pointer = {0, 0, 0, 0, 1, 0, 0, 0, 0xfd, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  // Sixty-four bytes of one repeated value; the test expects the refusal to come from the
  // segment-count check, as with the huge table.
  Bytes garbage(64, 0x5a);

  struct Case {
    const char* name;
    Bytes frame;
    std::string expected;
  };
  // "truncated" drops the last 8-byte word of the good frame, and the empty frame is expected to
  // report the same error rather than another one.
  const std::vector<Case> cases = {
      {"trailing", trailing, "bytes follow the frame"},
      {"truncated", Bytes(good.begin(), good.end() - 8), "truncated"},
      {"empty", {}, "truncated"},
      {"invalid utf-8", bad_utf8, "failure text is not valid UTF-8"},
      {"short room", short_room, "15 bytes, not a 16-byte UUID"},
      {"reserved kind", reserved_kind, "reserved kind 6"},
      {"segment count", huge_table, "segments"},
      {"segment size", huge_segment, "byte limit"},
      {"bad pointer", bad_pointer, "malformed frame"},
      {"garbage", garbage, "segments"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_broker_event(c.frame);
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_NE(decoded.error().display().find(c.expected), std::string::npos)
        << c.name << ": " << decoded.error().display();
  }
}

// A task lease is checked whole by the agent, which answers a malformed one with its refusal:
// its texts come through as received, UTF-8 or not, where any other text refuses the frame.
TEST(CollabCodec, LeaseTextsArriveAsReceived) {
  // Each of the four text fields carries bytes that are not valid UTF-8, the JSON text included;
  // the decode must still succeed and compare equal.
  const TaskLease lease{"id-\xff", "title \xc3(", "lease-\xc0", "{\"purpose\":\"\xfe\"}", 9, 1,
                        true};
  auto decoded = decode_broker_event(encode(BrokerEvent{lease}));
  ASSERT_TRUE(decoded) << decoded.error().display();
  // Checks that the decoded value is still a lease before comparing it.
  const auto* got = std::get_if<TaskLease>(&*decoded);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(*got, lease);
}

TEST(CollabCodec, TraversalLimitBoundsTheWalk) {
  // Two hundred copies of the full action make a frame far above 256 words.
  CatalogueItem item{"so.pelm.photos", 1, true, std::vector<PublishedAction>(200, full_action())};
  Bytes frame = encode(BrokerEvent{CatalogueEvent{{item}}});
  DecodeLimits tight;
  tight.traversal_limit_words = 256;
  // With the tight traversal limit the walk stops and reports "malformed frame"; the decode with
  // defaults at the end of the test proves the same frame is otherwise valid.
  auto decoded = decode_broker_event(frame, tight);
  ASSERT_FALSE(decoded);
  EXPECT_NE(decoded.error().display().find("malformed frame"), std::string::npos)
      << decoded.error().display();
  EXPECT_TRUE(decode_broker_event(frame));
}

TEST(CollabCodec, ListElementLimitStopsAmplification) {
  // Empty list elements cost the traversal limit next to nothing; the element limit is
  // what keeps a small frame from building a huge catalogue.
  auto frame_of = [](std::size_t items) {
    return encode(BrokerEvent{CatalogueEvent{std::vector<CatalogueItem>(items)}});
  };
  // The default limits accept a catalogue of 1000 empty items and refuse one of 70000, and the
  // error names the list and its element count.
  EXPECT_TRUE(decode_broker_event(frame_of(1000)));
  auto refused = decode_broker_event(frame_of(70000));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("catalogue item list of 70000 elements exceeds"),
            std::string::npos)
      << refused.error().display();

  // The budget is shared by every list of the frame.
  DecodeLimits small;
  // With a budget of three, a two-segment path passes and a four-segment path is refused.
  small.max_list_elements = 3;
  Presence two_segments{Presence::PathTarget{{"wp_block", "b"}}, Presence::Joined{}};
  Presence four_segments{Presence::PathTarget{{"a", "b", "c", "d"}}, Presence::Joined{}};
  EXPECT_TRUE(decode_client_message(encode(RoomMessage{std::nullopt, two_segments}), small));
  EXPECT_FALSE(decode_client_message(encode(RoomMessage{std::nullopt, four_segments}), small));
  // One item, one action, two params and one tag make five list elements, over the budget of
  // three, though no single list holds more than two.
  PublishedAction action;
  action.params.resize(2);
  action.contract.tags = {"t"};
  CatalogueItem item{"app", 1, true, {action}};
  EXPECT_FALSE(decode_broker_event(encode(BrokerEvent{CatalogueEvent{{item}}}), small));

  // A list of many empty structs in a tiny frame: more elements than the frame has words.
  Bytes tiny = raw_event([](wire::BrokerEvent::Builder e) { e.initCatalogue(0); });
  // Root pointer to a one-pointer struct whose pointer is a list of 1000 zero-sized
  // structs (inline composite, tag word only).
  Bytes amplified = {0,    0,    0, 0, 4, 0, 0, 0,   // one segment of 4 words
                     0,    0,    0, 0, 1, 0, 1, 0,   // root: struct, 1 data, 1 ptr
                     2,    0,    0, 0, 0, 0, 0, 0,   // union tag: catalogue (2)
                     1,    0,    0, 0, 7, 0, 0, 0,   // list: inline composite, 0 words
                     0xa0, 0x0f, 0, 0, 0, 0, 0, 0};  // tag: 1000 elements of 0/0
  ASSERT_TRUE(decode_broker_event(tiny));
  auto refused_tiny = decode_broker_event(amplified);
  ASSERT_FALSE(refused_tiny);
  EXPECT_NE(refused_tiny.error().display().find("catalogue item list of 1000 elements exceeds"),
            std::string::npos)
      << refused_tiny.error().display();
}

// The fuzz target's seeds and every input it ever crashed on: decoding gives a value or an
// Error, and a value survives a re-encode unchanged.
TEST(CollabCodec, FuzzCorpusDecodesSafely) {
  // Counts the corpus files so the test fails if the directory is empty rather than passing
  // vacuously.
  int files = 0;
  // Reads every file in the directory named by `PELM_COLLAB_FUZZ_CORPUS` as one frame.
  for (const auto& entry : std::filesystem::directory_iterator(PELM_COLLAB_FUZZ_CORPUS)) {
    std::ifstream in(entry.path(), std::ios::binary);
    Bytes frame((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ++files;
    // Each frame is tried as both a broker event and a client message; only values that decode are
    // re-encoded, and decoding the re-encoding must give the same value again.
    if (auto event = decode_broker_event(frame)) {
      EXPECT_EQ(decode_broker_event(encode(*event)), *event) << entry.path();
    }
    if (auto message = decode_client_message(frame)) {
      EXPECT_EQ(decode_client_message(encode(*message)), *message) << entry.path();
    }
  }
  EXPECT_GT(files, 0);
}

template <typename Fill>
Bytes raw_client_message(Fill fill) {
  return raw_frame<wire::ClientMessage>(fill);
}

// The in-place read of document bytes must accept exactly what the full decode accepts as
// document bytes on the sender's own route, with the same bytes, and nothing else.
void expect_read_in_place_agrees(const Bytes& frame, const DecodeLimits& limits,
                                 const std::string& name) {
  // Runs both readers on the same frame with the same limits.
  auto view = read_document_bytes(frame, limits);
  auto full = decode_client_message(frame, limits);
  const RoomMessage* room = full ? std::get_if<RoomMessage>(&*full) : nullptr;
  const DocumentBytes* document = room ? std::get_if<DocumentBytes>(&room->message) : nullptr;
  // The in-place read should succeed only for a room message carrying document bytes with no
  // route, meaning the sender's own route.
  const bool expected = document && !room->route;
  ASSERT_EQ(view.has_value(), expected) << name;
  // A refusal that matches the full decode leaves nothing more to compare.
  if (!view) return;
  EXPECT_EQ(view->kind, document->kind) << name;
  EXPECT_EQ(Bytes(view->bytes.begin(), view->bytes.end()), document->bytes) << name;
  // The pointer checks prove the view points into the frame itself; an empty view has no bytes to
  // place, so it is skipped.
  if (!view->bytes.empty()) {
    EXPECT_GE(view->bytes.data(), frame.data()) << name << ": the bytes are not read in place";
    EXPECT_LE(view->bytes.data() + view->bytes.size(), frame.data() + frame.size()) << name;
  }
}

TEST(CollabCodec, DocumentBytesReadInPlaceOnlyWhereTheFullDecodeAgrees) {
  const DecodeLimits defaults;
  int i = 0;
  for (const auto& message : every_client_message())
    expect_read_in_place_agrees(encode(message), defaults, "message " + std::to_string(i++));

  // 4096 bytes, or 512 words of payload, put the frame over both the 256-word traversal limit and
  // the 1024-byte frame limit below.
  const Bytes big(4096, 0x5a);
  const Bytes document =
      encode(RoomMessage{std::nullopt, DocumentBytes{MutationKind::Incremental, big}});
  DecodeLimits tight_walk;
  tight_walk.traversal_limit_words = 256;
  DecodeLimits small_frames;
  small_frames.max_frame_bytes = 1024;
  Bytes trailing = document;
  // A whole trailing word of zeros, so the frame stays word-sized but is followed by extra bytes.
  trailing.insert(trailing.end(), 8, 0);
  Bytes bad_kind = raw_client_message([](wire::ClientMessage::Builder m) {
    // Writes an enumerant number with no `MutationKind` behind it.
    m.initRoom().initBody().initDocumentBytes().setKind(static_cast<wire::MutationKind>(5));
  });
  // The route is never initialized, so the frame has no route pointer at all; the in-place read
  // accepts it, as checked after the loop.
  Bytes no_route_pointer = raw_client_message([](wire::ClientMessage::Builder m) {
    auto d = m.initRoom().initBody().initDocumentBytes();
    d.setKind(wire::MutationKind::SNAPSHOT);
    const std::uint8_t b[3] = {1, 2, 3};
    d.setBytes(capnp::Data::Reader(b, 3));
  });
  Bytes bad_route = raw_client_message([](wire::ClientMessage::Builder m) {
    auto room = m.initRoom();
    room.initBody().initDocumentBytes().setKind(wire::MutationKind::INCREMENTAL);
    // A route that is present but whose app is not valid UTF-8 and whose room is empty; the full
    // decode refuses it, so the in-place read must too.
    auto r = room.initRoute().initSome();
    r.setApp("\xff");
    r.setRoom(capnp::Data::Reader(nullptr, 0));
  });
  // 16 document bytes end the frame, right after their list pointer; a count of 2^28 bytes
  // points it past the end of the segment.
  Bytes bad_bytes_pointer =
      encode(RoomMessage{std::nullopt, DocumentBytes{MutationKind::Snapshot, Bytes(16, 1)}});
  // Under Cap'n Proto's pointer encoding, the low two bits of byte 0 give the pointer type and the
  // low three bits of byte 4 give the element size. Byte 7 holds the top bits of the element
  // count.
  const std::size_t pointer_at = bad_bytes_pointer.size() - 24;
  ASSERT_EQ(bad_bytes_pointer[pointer_at] & 3, 1) << "a list pointer";
  ASSERT_EQ(bad_bytes_pointer[pointer_at + 4] & 7, 2) << "of bytes";
  bad_bytes_pointer[pointer_at + 7] = 0x7f;
  struct Case {
    std::string name;
    Bytes frame;
    DecodeLimits limits;
  };
  const std::vector<Case> cases = {
      {"document", document, defaults},
      {"over the traversal limit", document, tight_walk},
      {"over the frame limit", document, small_frames},
      {"truncated", Bytes(document.begin(), document.end() - 8), defaults},
      {"trailing bytes", trailing, defaults},
      {"unknown mutation kind", bad_kind, defaults},
      {"no route pointer", no_route_pointer, defaults},
      {"a named route that does not decode", bad_route, defaults},
      {"bytes pointer out of bounds", bad_bytes_pointer, defaults},
      {"garbage", Bytes(64, 0x5a), defaults},
  };
  for (const auto& c : cases) expect_read_in_place_agrees(c.frame, c.limits, c.name);
  EXPECT_TRUE(read_document_bytes(document));
  EXPECT_TRUE(read_document_bytes(no_route_pointer));
  // Confirms that the corruption really breaks the frame, so the agreement above is not between
  // two acceptances.
  EXPECT_FALSE(decode_client_message(bad_bytes_pointer)) << "the corrupted case corrupts nothing";

  // A frame that is not word-aligned in memory is left to the full decode.
  std::vector<std::uint64_t> storage(document.size() / 8 + 1);
  auto* unaligned = reinterpret_cast<std::uint8_t*>(storage.data()) + 1;
  std::memcpy(unaligned, document.data(), document.size());
  const std::span<const std::uint8_t> shifted(unaligned, document.size());
  // The in-place read declines a misaligned frame while the full decode still accepts it; the
  // helper is not used here because it expects the two to agree.
  EXPECT_FALSE(read_document_bytes(shifted));
  EXPECT_TRUE(decode_client_message(shifted));

  // Every corpus input must also keep the two readers in agreement.
  for (const auto& entry : std::filesystem::directory_iterator(PELM_COLLAB_FUZZ_CORPUS)) {
    std::ifstream in(entry.path(), std::ios::binary);
    Bytes frame((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    expect_read_in_place_agrees(frame, defaults, entry.path().string());
  }
}

TEST(CollabCodec, DocumentEventsWrittenFromBytesDecodeAsTheEvent) {
  Bytes out;
  std::vector<BrokerEvent> expected;
  for (MutationKind kind : {MutationKind::Snapshot, MutationKind::Incremental}) {
    // Sizes 0, 1, 7 and 8 sit around the word boundary where padding changes; 1024 and 200000 are
    // larger payloads.
    for (std::size_t size : {0, 1, 7, 8, 1024, 200000}) {
      Bytes b(size);
      // Fills each buffer with a byte pattern that depends on its size, so frames of different
      // sizes carry different bytes.
      for (std::size_t k = 0; k < size; ++k) b[k] = static_cast<std::uint8_t>(k * 31 + size);
      BrokerEvent event = kind == MutationKind::Snapshot
                              ? BrokerEvent(DocumentEvent{Snapshot{b}})
                              : BrokerEvent(DocumentEvent{IncrementalChanges{b}});
      Bytes alone;
      append_document_event(alone, kind, b);
      auto decoded = decode_broker_event(alone);
      ASSERT_TRUE(decoded) << size << ": " << decoded.error().display();
      EXPECT_EQ(*decoded, event) << size;
      // Up to 1024 bytes the direct write must match `encode` byte for byte; above that it only
      // has to decode to the same event.
      if (size <= 1024) {
        EXPECT_EQ(alone, encode(event)) << size;
      }
      // The same frames are appended to one buffer to check below that appending leaves earlier
      // frames intact.
      append_document_event(out, kind, b);
      expected.push_back(std::move(event));
    }
  }
  // The pieces a relay writes cover any byte list a frame can carry.
  EXPECT_TRUE(document_event_framing(MutationKind::Snapshot, (std::size_t{1} << 29) - 1));
  EXPECT_FALSE(document_event_framing(MutationKind::Snapshot, std::size_t{1} << 29));
  // Appending keeps what is there: the frames follow one another.
  BrokerEventDecoder decoder;
  decoder.feed(out);
  for (const auto& e : expected) {
    auto next = decoder.next();
    // The outer result is a success and the inner optional holds an event.
    ASSERT_TRUE(next && *next);
    EXPECT_EQ(**next, e);
  }
  EXPECT_EQ(decoder.buffered(), 0u);
}

TEST(CollabCodec, StreamDecoderTellsMoreBytesFromBadBytes) {
  auto events = every_broker_event();
  Bytes stream;
  for (const auto& e : events) {
    Bytes f = encode(e);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  // Fed one byte at a time: every frame comes out once, in order, and nothing early.
  BrokerEventDecoder decoder;
  std::vector<BrokerEvent> out;
  // Fed one byte at a time, `next` succeeds with an empty optional until a frame is complete, then
  // yields it exactly once.
  for (std::uint8_t b : stream) {
    decoder.feed(std::span<const std::uint8_t>(&b, 1));
    auto next = decoder.next();
    ASSERT_TRUE(next) << next.error().display();
    if (*next) out.push_back(std::move(**next));
  }
  EXPECT_EQ(out, events);
  EXPECT_EQ(decoder.buffered(), 0u);

  // A bad frame after a good one: the good one is delivered, then the error sticks.
  BrokerEventDecoder broken;
  Bytes first = encode(events[0]);
  broken.feed(first);
  Bytes bad = {0xff, 0xff, 0xff, 0x00};
  broken.feed(bad);
  auto a = broken.next();
  ASSERT_TRUE(a && *a);
  EXPECT_EQ(**a, events[0]);
  // Once the decoder has failed, it keeps failing, even after a good frame is fed again.
  EXPECT_FALSE(broken.next());
  broken.feed(first);
  EXPECT_FALSE(broken.next());
}

TEST(CollabCodec, ClientDecoderWaitsForTheWholeFrameThenRefusesABadPointer) {
  // A partial frame is not an error: `next` succeeds with nothing until the declared segment has
  // arrived, and only then is the frame checked and refused.
  ClientMessageDecoder decoder;
  Bytes noise = {0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                 0x00, 0x00, 0x07, 0x00, 0x01, 0x00, 0xff, 0xff, 0xff, 0xff};
  decoder.feed(noise);
  auto next = decoder.next();
  ASSERT_TRUE(next);
  EXPECT_FALSE(*next);  // the frame needs 16 bytes of segment, only 8 have come
  decoder.feed(Bytes(8, 0xee));
  EXPECT_FALSE(decoder.next());
}

}  // namespace
}  // namespace pelm::collab
