/*
 * Wraps libuuid to parse the 36-character text form into 16 bytes, generate random identifiers and
 * print them as lowercase text.
 */
#include "pelm/base/uuid.hpp"

#include <uuid/uuid.h>

namespace pelm {

std::optional<Uuid> Uuid::parse(std::string_view text) {
  // uuid_parse needs a NUL-terminated string, which a string_view does not give, so exactly 36
  // characters are copied into buf and then terminated.
  if (text.size() != 36) return std::nullopt;
  char buf[37];
  text.copy(buf, 36);
  buf[36] = '\0';
  std::array<std::uint8_t, 16> bytes{};
  if (uuid_parse(buf, bytes.data()) != 0) return std::nullopt;
  return Uuid(bytes);
}

Uuid Uuid::random() {
  std::array<std::uint8_t, 16> bytes{};
  uuid_generate_random(bytes.data());
  return Uuid(bytes);
}

std::string Uuid::to_string() const {
  char buf[37];
  uuid_unparse_lower(bytes_.data(), buf);
  return std::string(buf, 36);
}

}  // namespace pelm
