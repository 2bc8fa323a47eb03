/*
 * Stores blobs on disk under the hex SHA-256 digest of their bytes, and sniffs the media type and
 * pixel size of image bytes. A Store writes a blob to a temporary file in the folder named by the
 * first two digits of its hash, syncs it, renames it into place and then syncs the folder. Reading
 * a blob hashes the bytes again and compares them with the name. The free put and get find the
 * root from the environment on every call and hand the work to a Store. sniff matches a few image
 * signatures and reads the size either from WebP headers here or through stb_image.
 */
#include "pelm/folio/blobstore.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <stb_image.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <system_error>

#include "pelm/base/file.hpp"

namespace pelm::folio::blobstore {
namespace {

namespace fs = std::filesystem;

// Lowercase hex, two digits per byte with the high nibble first: the byte 0xa7 becomes "a7".
// Lowercase digits are what is_valid_hash accepts.
std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

// Callers save errno before any later call that could overwrite it, then pass the saved value
// here.
std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Writes all of `bytes` to `fd`; false with errno set on failure.
bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  // A write may take fewer bytes than asked, so the loop resumes at `done`. An interrupted write
  // (EINTR) is retried rather than reported.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Little-endian reads: the bytes 0x34, 0x12 give 0x1234 for le16, and le24 adds a third byte as
// the highest.
std::uint32_t le16(const std::uint8_t* p) { return p[0] | (p[1] << 8); }
std::uint32_t le24(const std::uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16); }

// WebP is not read by stb_image: its three headers (lossy VP8, lossless VP8L, extended VP8X)
// are decoded here.
std::optional<std::pair<std::uint32_t, std::uint32_t>> webp_size(
    std::span<const std::uint8_t> b) {
  // Thirty bytes cover the farthest byte any branch reads. The chunk tag sits at 12..15, VP8
  // height at 28..29, VP8L bits at 21..24 and VP8X height at 27..29.
  if (b.size() < 30) return std::nullopt;
  const std::uint8_t* chunk = b.data() + 12;
  if (std::memcmp(chunk, "VP8 ", 4) == 0) {
    // Frame tag (3 bytes), start code 9d 01 2a, then 14-bit width and height.
    const std::uint8_t* f = chunk + 8;
    if (f[3] != 0x9d || f[4] != 0x01 || f[5] != 0x2a) return std::nullopt;
    const std::uint32_t width = le16(f + 6) & 0x3fff, height = le16(f + 8) & 0x3fff;
    if (width == 0 || height == 0) return std::nullopt;  // not a picture anyone can show
    return std::pair{width, height};
  }
  if (std::memcmp(chunk, "VP8L", 4) == 0) {
    const std::uint8_t* f = chunk + 8;
    // A lossless header must begin with the byte checked here. The next 32 bits hold width minus
    // one in bits 0..13 and height minus one in bits 14..27, so a low field of 99 gives a width of
    // 100.
    if (f[0] != 0x2f) return std::nullopt;
    std::uint32_t bits = f[1] | (f[2] << 8) | (f[3] << 16) | (static_cast<std::uint32_t>(f[4]) << 24);
    return std::pair{(bits & 0x3fff) + 1, ((bits >> 14) & 0x3fff) + 1};
  }
  if (std::memcmp(chunk, "VP8X", 4) == 0) {
    const std::uint8_t* f = chunk + 8;
    // VP8X stores width minus one and height minus one as 24-bit fields at offsets 4 and 7 of the
    // chunk data, hence the added one.
    return std::pair{le24(f + 4) + 1, le24(f + 7) + 1};
  }
  return std::nullopt;
}

// A stored blob's bytes: only a regular file (not a link, folder, device or FIFO, which could
// block or never end) of at most kMaxBlobBytes.
Result<Bytes> read_blob_file(const fs::path& path) {
  PELM_ASSIGN(std::string text, read_regular_file(path.string(), {.max_bytes = kMaxBlobBytes,
                                                                  .follow_symlinks = false}));
  return Bytes(text.begin(), text.end());
}

Result<void> sync_folder(const fs::path& dir) {
  // O_DIRECTORY makes the open fail unless the path is a folder. The descriptor exists only so
  // that fsync can flush the folder's entries.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail("open the folder " + dir.string() + ": " + errno_text(errno));
  const bool ok = ::fsync(fd) == 0;
  // errno is saved before close, which may overwrite it, so the message reports the fsync failure.
  const int err = errno;
  ::close(fd);
  if (!ok) return fail("sync the folder " + dir.string() + ": " + errno_text(err));
  return {};
}

bool starts_with(std::span<const std::uint8_t> b, std::string_view magic, std::size_t at = 0) {
  // The length check comes first so memcmp never reads past the end of a short buffer.
  return b.size() >= at + magic.size() && std::memcmp(b.data() + at, magic.data(), magic.size()) == 0;
}

}  // namespace

std::string hash_bytes(std::span<const std::uint8_t> bytes) {
  // EVP_MAX_MD_SIZE fits any digest. `len` reports the 32 bytes SHA-256 actually wrote, which
  // gives 64 hex digits.
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  // EVP_Digest only fails on allocation failure; an empty string then never matches a blob.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1)
    return {};
  return to_hex(std::span(digest.data(), len));
}

std::string hash_bytes(std::string_view bytes) {
  return hash_bytes(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Accepts exactly what hash_bytes produces: 64 lowercase hex digits. Uppercase is refused, so each
// blob has a single name.
bool is_valid_hash(std::string_view hash) {
  if (hash.size() != 64) return false;
  for (char c : hash)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Result<fs::path> default_root() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  fs::path base;
  // XDG_DATA_HOME is used only when it is set, non-empty and absolute. Otherwise
  // $HOME/.local/share is the base, and an empty or relative HOME is refused rather than resolved
  // against the working folder.
  if (xdg && *xdg && fs::path(xdg).is_absolute()) {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home || !fs::path(home).is_absolute())
      return fail("neither XDG_DATA_HOME nor HOME names an absolute folder for the blob store");
    base = fs::path(home) / ".local" / "share";
  }
  return base / "pelm" / "blobs";
}

fs::path Store::path_of(std::string_view hash) const {
  // Spreads blobs over folders named by the first two hash digits: a hash starting "3f" lives at
  // root/3f/<hash>. Callers validate the hash first, so both characters exist.
  return root_ / std::string(hash.substr(0, 2)) / std::string(hash);
}

bool Store::contains(std::string_view hash) const {
  std::error_code ec;
  // The hash is validated before path_of is called. The error_code overload turns a filesystem
  // failure into false instead of an exception.
  return is_valid_hash(hash) && fs::is_regular_file(path_of(hash), ec);
}

Result<std::string> Store::put(std::span<const std::uint8_t> bytes) const {
  std::string hash = hash_bytes(bytes);
  // hash_bytes returns an empty string when hashing fails, and this check catches it.
  if (!is_valid_hash(hash)) return fail("could not hash the blob");
  if (bytes.size() > kMaxBlobBytes)
    return fail(fmt::format("a blob of {} bytes is larger than the {} stored", bytes.size(),
                            kMaxBlobBytes));
  // A blob already there is kept when intact; a damaged one (or anything else in its place
  // that rename can replace) is rewritten.
  if (auto existing = read_blob_file(path_of(hash));
      existing && std::equal(existing->begin(), existing->end(), bytes.begin(), bytes.end()))
    return hash;
  // The temporary file is made in the blob's own folder, so the rename below stays on one
  // filesystem and replaces the target in one step. A reader sees either the old entry or the
  // complete new file.
  fs::path dir = root_ / hash.substr(0, 2);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("create the blob folder " + dir.string() + ": " + ec.message());
  // mkstemp replaces the trailing XXXXXX in place, which is why it is given tmpl.data(). The
  // leading dot and the hash show which blob a temporary file belongs to.
  std::string tmpl = (dir / ("." + hash + ".XXXXXX")).string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return fail("create a temporary blob file in " + dir.string() + ": " + errno_text(errno));
  // The data is synced before the rename, so the name never points at bytes that are not yet on
  // disk.
  bool ok = write_all(fd, bytes) && ::fsync(fd) == 0;
  int err = errno;
  // A close failure counts only when every step before it succeeded, so `err` keeps the first
  // error.
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && ::rename(tmpl.c_str(), path_of(hash).c_str()) != 0) {
    ok = false;
    err = errno;
  }
  // On any failure the temporary file is removed, so no partial blob is left beside the stored
  // ones.
  if (!ok) {
    ::unlink(tmpl.c_str());
    return fail("write the blob " + hash + ": " + errno_text(err));
  }
  // The rename is durable only once the folder's entry is on disk too.
  if (auto synced = sync_folder(dir); !synced)
    return std::unexpected(std::move(synced).error().context("store the blob " + hash));
  return hash;
}

Result<Bytes> Store::get(std::string_view hash) const {
  // Only the first 80 characters of a bad hash go into the message.
  if (!is_valid_hash(hash))
    return fail("not a content hash (64 lowercase hex digits expected): " +
                std::string(hash.substr(0, 80)));
  const fs::path path = path_of(hash);
  struct stat st {};
  // lstat separates a blob that is absent from one that exists but cannot be read. Any other lstat
  // failure falls through to read_blob_file, which reports it.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT)
    return fail("no blob " + std::string(hash) + " is stored on this machine");
  auto bytes = read_blob_file(path);
  if (!bytes)
    return std::unexpected(std::move(bytes).error().context("read the blob " + std::string(hash)));
  // The bytes are hashed again, so a file changed on disk is reported as corrupted instead of
  // being returned.
  if (hash_bytes(*bytes) != hash)
    return fail("the stored blob " + std::string(hash) + " is corrupted");
  return std::move(*bytes);
}

Result<std::string> put(std::span<const std::uint8_t> bytes) {
  // No Store is kept between calls: each call finds the root from the environment again.
  PELM_ASSIGN(fs::path root, default_root());
  return Store(root).put(bytes);
}

Result<Bytes> get(std::string_view hash) {
  PELM_ASSIGN(fs::path root, default_root());
  return Store(root).get(hash);
}

Sniffed sniff(std::span<const std::uint8_t> bytes) {
  // Bytes that match no signature keep this generic type and get no size.
  Sniffed out{"application/octet-stream", std::nullopt, std::nullopt};
  if (starts_with(bytes, "\x89PNG\r\n\x1a\n")) {
    out.media_type = "image/png";
  } else if (starts_with(bytes, "\xff\xd8\xff")) {
    out.media_type = "image/jpeg";
  } else if (starts_with(bytes, "GIF87a") || starts_with(bytes, "GIF89a")) {
    out.media_type = "image/gif";
  } else if (starts_with(bytes, "RIFF") && starts_with(bytes, "WEBP", 8)) {
    out.media_type = "image/webp";
    if (auto size = webp_size(bytes)) {
      out.width = size->first;
      out.height = size->second;
    }
    return out;
  } else {
    return out;
  }
  // stbi_info_from_memory takes an int length, so a larger buffer keeps its media type without a
  // size.
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return out;
  int w = 0, h = 0, comp = 0;
  // Width and height are recorded only when stb_image reports success with both values positive.
  if (stbi_info_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &comp) == 1 &&
      w > 0 && h > 0) {
    out.width = static_cast<std::uint32_t>(w);
    out.height = static_cast<std::uint32_t>(h);
  }
  return out;
}

}  // namespace pelm::folio::blobstore
