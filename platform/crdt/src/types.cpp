/*
 * Converts the crate's identifiers and values to and from text, and reads typed scalars out of a
 * Value. Bytes become lowercase hex, and hex becomes bytes again. Object ids are written as
 * "_root" or as counter@hex-actor, and parsed back from that form. Change hashes round-trip
 * through exactly 64 hex characters. Each Value accessor returns empty when the value holds an
 * object, so only scalars of the matching kind come out.
 */
#include "pelm/crdt/types.hpp"

#include <charconv>

namespace pelm::crdt {

namespace {
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// Fails on an odd length or on any character that is not a hex digit, in either case. For example,
// "A1" and "a1" both give the single byte 161.
std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out(hex.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hex_digit(hex[2 * i]), lo = hex_digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<char>(hi * 16 + lo);
  }
  return out;
}
}  // namespace

std::string_view to_string(ObjType type) {
  switch (type) {
    case ObjType::Map:
      return "map";
    case ObjType::List:
      return "list";
    case ObjType::Text:
      return "text";
  }
  // Reached only for a value outside the three listed enumerators.
  return "map";
}

// Writes each byte as two lowercase digits, high nibble first, so byte 161 becomes "a1".
std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::string ObjId::to_string() const {
  if (is_root()) return "_root";
  return std::to_string(counter_) + "@" + to_hex(actor_);
}

// The counter must be decimal, nonzero, and fill everything before '@'. The actor must be
// non-empty, even-length hex. For example, "5@ab" gives counter 5 and a one-byte actor, while
// "0@ab", "5x@ab" and "5@" all fail.
std::optional<ObjId> ObjId::parse(std::string_view text) {
  if (text == "_root") return ObjId{};
  auto at = text.find('@');
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  std::uint64_t counter = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + at, counter);
  if (ec != std::errc{} || end != text.data() + at || counter == 0) return std::nullopt;
  auto actor = from_hex(text.substr(at + 1));
  if (!actor || actor->empty()) return std::nullopt;
  return ObjId{counter, std::move(*actor)};
}

std::string ChangeHash::hex() const {
  return to_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::optional<ChangeHash> ChangeHash::from_hex(std::string_view hex) {
  // Requiring 64 characters guarantees that the decoded string has the 32 bytes the copy below
  // reads.
  if (hex.size() != 64) return std::nullopt;
  auto raw = crdt::from_hex(hex);
  if (!raw) return std::nullopt;
  ChangeHash h;
  for (std::size_t i = 0; i < 32; ++i) h.bytes[i] = static_cast<std::uint8_t>((*raw)[i]);
  return h;
}

std::optional<std::string_view> Value::as_string() const {
  if (object_) return std::nullopt;
  if (auto* s = std::get_if<std::string>(&scalar_)) return std::string_view(*s);
  return std::nullopt;
}
std::optional<std::int64_t> Value::as_int() const {
  if (object_) return std::nullopt;
  if (auto* v = std::get_if<std::int64_t>(&scalar_)) return *v;
  // An unsigned value converts only up to INT64_MAX, so 2^63 gives empty instead of a negative
  // number.
  if (auto* v = std::get_if<std::uint64_t>(&scalar_)) {
    if (*v <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(*v);
  }
  return std::nullopt;
}
std::optional<std::uint64_t> Value::as_uint() const {
  if (object_) return std::nullopt;
  if (auto* v = std::get_if<std::uint64_t>(&scalar_)) return *v;
  // A signed value converts only when it is non-negative, so -1 gives empty.
  if (auto* v = std::get_if<std::int64_t>(&scalar_); v && *v >= 0)
    return static_cast<std::uint64_t>(*v);
  return std::nullopt;
}
std::optional<double> Value::as_f64() const {
  if (object_) return std::nullopt;
  if (auto* v = std::get_if<double>(&scalar_)) return *v;
  return std::nullopt;
}
std::optional<bool> Value::as_bool() const {
  if (object_) return std::nullopt;
  if (auto* v = std::get_if<bool>(&scalar_)) return *v;
  return std::nullopt;
}
std::optional<std::int64_t> Value::as_counter() const {
  if (object_) return std::nullopt;
  if (auto* v = std::get_if<Counter>(&scalar_)) return v->value;
  return std::nullopt;
}
const Bytes* Value::as_bytes() const {
  if (object_) return nullptr;
  return std::get_if<Bytes>(&scalar_);
}
bool Value::is_null() const { return !object_ && std::holds_alternative<Null>(scalar_); }

}  // namespace pelm::crdt
