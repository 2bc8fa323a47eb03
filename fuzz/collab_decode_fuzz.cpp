// Decoding of untrusted broker and participant frames: whole frames and byte streams cut
// into pieces. Any input must give a value or an Error; a value must survive a re-encode
// unchanged.
//
// Clang 14 cannot compile libstdc++ 12's <expected>; clang 16 (Debian clang-16 and
// libclang-rt-16-dev) can, once told the concepts level it implements:
//   CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DPELM_BUILD_FUZZ=ON
//     -DBUILD_TESTING=OFF "-DCMAKE_CXX_FLAGS=-D__cpp_concepts=202002L -Wno-macro-redefined"
//   cmake --build build-fuzz --target collab_decode_fuzz
//   mkdir -p /tmp/collab-corpus
//   build-fuzz/fuzz/collab_decode_fuzz -max_total_time=300 /tmp/collab-corpus
//     fuzz/corpus/collab_decode
// fuzz/corpus/collab_decode holds the seeds, the minimised corpus and every crashing input;
// the collab tests replay it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "pelm/collab/codec.hpp"

namespace {

template <typename T, typename Decode>
void whole_frame(std::span<const std::uint8_t> bytes, Decode decode) {
  auto value = decode(bytes);
  if (!value) return;
  pelm::collab::Bytes again = pelm::collab::encode(*value);
  auto round = decode(std::span<const std::uint8_t>(again));
  if (!round || !(*round == *value)) std::abort();
}

template <typename T>
void stream(std::span<const std::uint8_t> bytes, std::size_t piece) {
  pelm::collab::StreamDecoder<T> decoder;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    decoder.feed(bytes.subspan(at, std::min(piece, bytes.size() - at)));
    for (;;) {
      auto next = decoder.next();
      if (!next || !*next) break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  pelm::collab::DecodeLimits limits;
  limits.max_frame_bytes = 1 << 20;
  limits.traversal_limit_words = (1 << 20) / 8;
  whole_frame<pelm::collab::BrokerEvent>(bytes, [&](std::span<const std::uint8_t> b) {
    return pelm::collab::decode_broker_event(b, limits);
  });
  whole_frame<pelm::collab::ClientMessage>(bytes, [&](std::span<const std::uint8_t> b) {
    return pelm::collab::decode_client_message(b, limits);
  });
  std::size_t piece = size == 0 ? 1 : (data[0] % 13) + 1;
  stream<pelm::collab::BrokerEvent>(bytes, piece);
  stream<pelm::collab::ClientMessage>(bytes, piece);
  return 0;
}
