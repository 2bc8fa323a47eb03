// Content-addressed storage of binary blobs (images and other embedded content).
//
// A blob is named by the lowercase hexadecimal SHA-256 of its bytes (64 characters).
// The local store keeps one file per blob under
//   $XDG_DATA_HOME/pelm/blobs/<first two hex digits>/<hash>
// ($HOME/.local/share when XDG_DATA_HOME is unset or not absolute). Files are written to a
// temporary file in the same folder and renamed into place, so a reader never sees a
// partial blob, and the folder is synced after the rename, so a stored blob survives a power
// cut. A hash is validated before it becomes part of a path; only a regular file (never a
// link, folder, device or FIFO) is read as a blob.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pelm/base/error.hpp"

namespace pelm::folio::blobstore {

using Bytes = std::vector<std::uint8_t>;

// The largest blob stored or read back.
inline constexpr std::size_t kMaxBlobBytes = 256u << 20;

// Lowercase hex SHA-256 of `bytes`.
std::string hash_bytes(std::span<const std::uint8_t> bytes);
std::string hash_bytes(std::string_view bytes);

// True when `hash` has the display form of a content hash: 64 lowercase hex digits.
bool is_valid_hash(std::string_view hash);

// The folder of the default store (does not create it).
Result<std::filesystem::path> default_root();

// A store rooted at a given folder. Not thread-safe against itself for the same blob only in
// the sense that concurrent puts of the same bytes both succeed (rename is atomic).
class Store {
 public:
  explicit Store(std::filesystem::path root) : root_(std::move(root)) {}

  // Stores `bytes` (idempotent) and returns their hash.
  Result<std::string> put(std::span<const std::uint8_t> bytes) const;
  // The bytes stored for `hash`. Errors: malformed hash, no such blob, something other than a
  // regular file of at most kMaxBlobBytes in its place, unreadable or corrupted file (its
  // content no longer matches its name).
  Result<Bytes> get(std::string_view hash) const;
  bool contains(std::string_view hash) const;

  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path path_of(std::string_view hash) const;
  std::filesystem::path root_;
};

// The default store's operations.
Result<std::string> put(std::span<const std::uint8_t> bytes);
Result<Bytes> get(std::string_view hash);

struct Sniffed {
  std::string media_type;  // "image/png", "image/jpeg", "image/gif", "image/webp",
                           // or "application/octet-stream"
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
};

// Media type and pixel size from the leading bytes; never fails (unknown content gives
// "application/octet-stream" without a size).
Sniffed sniff(std::span<const std::uint8_t> bytes);

}  // namespace pelm::folio::blobstore
