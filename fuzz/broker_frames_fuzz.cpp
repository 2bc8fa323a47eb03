// The broker's handling of untrusted participant bytes and control lines.
//
// Frames mode (first byte even): three participants. Client 1 is an agent that has joined,
// client 2 has said hello and joined (so the input reaches the room-message handling), client 3
// starts from nothing. The rest of the input is a sequence of chunks: a header byte (bit 0: client
// 2 or 3; bits 1-7: length - 1) and that many bytes, added to the client's unframed bytes; every
// whole frame (small limits) is handled as the server does (see handle below), a refused one
// disconnects the client as the server does, and every delivery is encoded as the server would
// send it.
// Control mode (first byte odd): the rest is control lines for Broker::control.
// Nothing may crash, and every control reply must be an object saying ok or not.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <span>
#include <string_view>

#include "pelm/base/clock.hpp"
#include "pelm/base/log.hpp"
#include "pelm/broker/broker.hpp"
#include "pelm/collab/codec.hpp"

namespace {

using namespace pelm;

const Uuid kRoom = *Uuid::parse("6f1c1c1e-8a3b-4bde-9a50-0c3f3a0b8d11");

void drain(broker::Broker& b) {
  for (auto& d : b.take_deliveries()) (void)collab::encode(d.event);
}

// One whole frame, as the server takes it: document bytes on the sender's own route read in
// place and relayed, anything else decoded and received. The in-place read must agree with
// the full decode, and the relayed frame must decode as the event it stands for. False when
// the client is dropped.
bool handle(broker::Broker& b, broker::ClientId id, const collab::Bytes& frame,
            const collab::DecodeLimits& limits, broker::DocumentRecipients& recipients) {
  auto view = collab::read_document_bytes(frame, limits);
  auto full = collab::decode_client_message(frame, limits);
  const auto* room = full ? std::get_if<collab::RoomMessage>(&*full) : nullptr;
  const auto* document = room ? std::get_if<collab::DocumentBytes>(&room->message) : nullptr;
  const bool own_route_bytes = document && !room->route;
  if (view.has_value() != own_route_bytes) std::abort();
  if (!view) return full && b.receive(id, std::move(*full)).has_value();
  if (view->kind != document->kind || !std::equal(view->bytes.begin(), view->bytes.end(),
                                                  document->bytes.begin(), document->bytes.end()))
    std::abort();
  if (!b.relay_document_bytes(id, view->kind, view->bytes, recipients)) return false;
  collab::Bytes out;
  collab::append_document_event(out, view->kind, view->bytes);
  auto event = collab::decode_broker_event(out);
  const auto* relayed = event ? std::get_if<collab::DocumentEvent>(&*event) : nullptr;
  if (!relayed || !relayed->mutation) std::abort();
  using Mutation = decltype(collab::DocumentEvent::mutation)::value_type;
  const Mutation expected = view->kind == collab::MutationKind::Snapshot
                                ? Mutation(collab::Snapshot{document->bytes})
                                : Mutation(collab::IncrementalChanges{document->bytes});
  const bool as_sent = *relayed->mutation == expected;
  if (!as_sent) std::abort();
  return true;
}

void frames(std::span<const std::uint8_t> data) {
  ManualClock clock;
  broker::Broker b(clock);
  (void)b.control(R"({"cmd":"set_catalogue","items":[{"application":"photos","number":1,"actions":[
      {"resource_id":"photos.library:main","action_id":"export","resource_kind":"photos.library"}]}]})");
  (void)b.control(R"({"cmd":"set_action","operation":"*","running_polls":1})");
  (void)b.control(R"({"cmd":"mint_lease","participant":"Claude","title":"t","lease":"L","run_id":1})");
  const collab::Route route{"so.pelm.word-processor", kRoom, std::nullopt};
  for (broker::ClientId id : {1, 2, 3}) b.connect(id);
  (void)b.receive(1, collab::Hello{route, "Claude", collab::ParticipantKind::Agent});
  (void)b.receive(1, collab::JoinRequest{kRoom, std::nullopt, std::nullopt});
  (void)b.receive(2, collab::Hello{route, "peer", collab::ParticipantKind::App});
  (void)b.receive(2, collab::JoinRequest{kRoom, std::nullopt, std::nullopt});
  drain(b);

  collab::DecodeLimits limits;
  limits.max_frame_bytes = 1 << 16;
  limits.traversal_limit_words = 1 << 14;
  std::map<broker::ClientId, collab::Bytes> pending;  // each client's bytes not yet framed
  pending.emplace(2, collab::Bytes{});
  pending.emplace(3, collab::Bytes{});
  broker::DocumentRecipients recipients;

  std::size_t at = 0;
  while (at < data.size()) {
    const std::uint8_t header = data[at++];
    const broker::ClientId id = (header & 1) ? 3 : 2;
    const std::size_t len = std::min<std::size_t>((header >> 1) + 1, data.size() - at);
    auto it = pending.find(id);
    if (it == pending.end()) {
      at += len;
      continue;
    }
    collab::Bytes& buffer = it->second;
    buffer.insert(buffer.end(), data.begin() + at, data.begin() + at + len);
    at += len;
    for (;;) {
      auto length = collab::frame_length(buffer, limits);
      bool gone = !length;
      if (length && !*length) break;
      if (length) {
        // The frame starts the buffer, so it is word-aligned as in the server.
        const collab::Bytes frame(buffer.begin(), buffer.begin() + **length);
        buffer.erase(buffer.begin(), buffer.begin() + **length);
        gone = !handle(b, id, frame, limits, recipients);
      }
      drain(b);
      if (gone) {
        b.disconnect(id, "dropped");
        pending.erase(it);
        break;
      }
    }
  }
  (void)b.execute(Json{{"cmd", "status"}});
}

void control(std::string_view text) {
  ManualClock clock;
  broker::Broker b(clock);
  b.connect(1);
  (void)b.receive(
      1, collab::Hello{
             {"so.pelm.chat", kRoom, std::nullopt}, "Claude", collab::ParticipantKind::Agent});
  (void)b.receive(1, collab::JoinRequest{kRoom, std::nullopt, std::nullopt});
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    Json reply = b.control(line);
    if (!reply.is_object() || !reply.contains("ok") || !reply["ok"].is_boolean()) std::abort();
    drain(b);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    log::init_with_filter("off");
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  auto rest = std::span<const std::uint8_t>(data + 1, size - 1);
  if (data[0] & 1) {
    control(std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()));
  } else {
    frames(rest);
  }
  return 0;
}
