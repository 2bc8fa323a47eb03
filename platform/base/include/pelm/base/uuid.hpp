// RFC 4122 UUIDs: parsed from and shown as the canonical lowercase hyphenated text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelm {

class Uuid {
 public:
  Uuid() = default;
  explicit Uuid(std::array<std::uint8_t, 16> bytes) : bytes_(bytes) {}

  // Accepts the hyphenated 36-character form in either case; nullopt otherwise.
  static std::optional<Uuid> parse(std::string_view text);
  static Uuid random();

  std::string to_string() const;  // lowercase, hyphenated
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace pelm
