// Frames: the standard Cap'n Proto stream framing of schema/collab.capnp, in both
// directions, so that participants (encode ClientMessage, decode BrokerEvent) and the
// broker (the reverse) share one codec.
//
// Decoding never throws and never crashes on any input: every failure is an Error. Reading
// is bounded by DecodeLimits: the frame size cap is checked from the segment table before
// anything is allocated, and Cap'n Proto's traversal and nesting limits bound the walk.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "pelm/base/error.hpp"
#include "pelm/collab/messages.hpp"

namespace pelm::collab {

struct DecodeLimits {
  // Largest frame accepted (segment table included).
  std::size_t max_frame_bytes = 64u << 20;
  // Largest segment count in a frame's table.
  std::uint32_t max_segments = 512;
  // Cap'n Proto traversal limit, in 8-byte words; reading more than this fails.
  std::uint64_t traversal_limit_words = (64u << 20) / 8;
  // Cap'n Proto nesting limit.
  int nesting_limit = 32;
  // List elements decoded per frame, over all lists; never more than the frame has 8-byte
  // words. Cap'n Proto charges a list of empty structs almost nothing against the
  // traversal limit, so without this a frame of a few bytes could make the decoder build
  // millions of values.
  std::uint64_t max_list_elements = 1u << 16;
};

// One whole frame.
Bytes encode(const ClientMessage& message);
Bytes encode(const BrokerEvent& event);

// Decodes exactly one whole frame (trailing bytes are an error).
[[nodiscard]] Result<ClientMessage> decode_client_message(std::span<const std::uint8_t> frame,
                                                          const DecodeLimits& limits = {});
[[nodiscard]] Result<BrokerEvent> decode_broker_event(std::span<const std::uint8_t> frame,
                                                      const DecodeLimits& limits = {});

// The document bytes of a room message on its sender's own route (no route named), read in
// place: `bytes` points into the frame they were read from.
struct DocumentBytesView {
  MutationKind kind = MutationKind::Snapshot;
  std::span<const std::uint8_t> bytes;
};

// A relay's cheap path for the most frequent frame. When `frame` is one whole client frame
// holding document bytes on the sender's own route, and decode_client_message would accept
// it (the same checks and limits), gives its bytes without copying them; nullopt for any
// other frame, well formed or not, which decode_client_message then decodes or refuses. A
// frame that is not 8-byte aligned in memory is always left to decode_client_message.
[[nodiscard]] std::optional<DocumentBytesView> read_document_bytes(
    std::span<const std::uint8_t> frame, const DecodeLimits& limits = {});

// The frame of a document event carrying `size` bytes as a snapshot or as incremental
// changes, in three pieces: `header`, the bytes themselves, then `padding` zero bytes. A relay
// writes the pieces where they go, copying the bytes once. The frame is the one
// encode(BrokerEvent) writes for that event while it fits one segment, and decodes the same
// always. Nullopt when `size` is more than a frame's byte list can hold (2^29 - 1).
struct DocumentEventFraming {
  std::array<std::uint8_t, 56> header{};
  std::size_t padding = 0;
};
[[nodiscard]] std::optional<DocumentEventFraming> document_event_framing(MutationKind kind,
                                                                         std::size_t size);

// Appends to `out` the frame of a document event carrying `bytes` (the pieces above, or
// encode(BrokerEvent) when they cannot hold it), without building the event.
void append_document_event(Bytes& out, MutationKind kind, std::span<const std::uint8_t> bytes);

// The length of the frame at the start of `bytes`: nullopt when more bytes are needed to
// tell (or to hold the whole frame is not yet known), an Error when the segment table is
// impossible or the frame exceeds the limits.
[[nodiscard]] Result<std::optional<std::size_t>> frame_length(std::span<const std::uint8_t> bytes,
                                                              const DecodeLimits& limits = {});

// Splits a byte stream into frames. Feed it what the socket gives; `next` returns a whole
// frame's value, nullopt when it needs more bytes, or an Error for bad bytes. After an
// Error the stream is unusable (framing is lost) and every later call repeats it.
template <typename T>
class StreamDecoder {
 public:
  explicit StreamDecoder(DecodeLimits limits = {}) : limits_(limits) {}

  void feed(std::span<const std::uint8_t> bytes);
  [[nodiscard]] Result<std::optional<T>> next();
  // Bytes received and not yet consumed by a whole frame.
  std::size_t buffered() const { return buffer_.size() - start_; }

 private:
  DecodeLimits limits_;
  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0;
  std::optional<Error> failed_;
};

using ClientMessageDecoder = StreamDecoder<ClientMessage>;
using BrokerEventDecoder = StreamDecoder<BrokerEvent>;

extern template class StreamDecoder<ClientMessage>;
extern template class StreamDecoder<BrokerEvent>;

}  // namespace pelm::collab
