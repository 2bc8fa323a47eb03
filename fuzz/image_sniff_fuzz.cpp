// Image bytes arrive from peers and files: sniffing their type and size must never crash or
// read out of bounds, and a size it reports must be a real one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "pelm/folio/blobstore.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto sniffed = pelm::folio::blobstore::sniff(std::span<const std::uint8_t>(data, size));
  if (sniffed.width.has_value() != sniffed.height.has_value()) std::abort();
  if (sniffed.width && (*sniffed.width == 0 || *sniffed.height == 0)) std::abort();
  return 0;
}
