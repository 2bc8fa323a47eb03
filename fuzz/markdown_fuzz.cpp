// Markdown read from outside (imported files, pasted text): parsing must never crash, hang or
// throw, and whatever parses must render to Markdown that parses again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pelm/folio/markdown.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto blocks = pelm::folio::markdown::parse(text);
  if (!blocks) return 0;
  const auto rendered = pelm::folio::markdown::render(*blocks);
  if (!rendered) std::abort();                                 // what was parsed can be written
  if (!pelm::folio::markdown::parse(*rendered)) std::abort();  // our own output must read back
  return 0;
}
