/*
 * Tests for the blob store, run against throwaway directories: the hash function's text form, put
 * and get round trips, refusal of malformed hashes, errors for missing, altered or non-regular
 * blob files, the default store's location, and the sniffer's media type and pixel size. Several
 * tests rebuild a blob's path as root / first two hash characters / hash, so they depend on that
 * layout. Each test owns a TempDir, so no store state carries from one test to another.
 */
#include "pelm/folio/blobstore.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace pelm::folio::blobstore {
namespace {

namespace fs = std::filesystem;

// Copies the characters of s, without any terminator, into the byte type that put takes and get
// returns.
blobstore::Bytes bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Creates a uniquely named folder under the system temporary directory and removes it with
// everything inside when it goes out of scope.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "folio-blobs-XXXXXX").string();
    // mkdtemp replaces the six X's inside the buffer itself, which is why the pattern is held in a
    // mutable string.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The uppercase form of the first digest is one of the malformed hashes in a later test, so only
// lowercase output is accepted.
TEST(BlobHash, IsLowercaseHexSha256) {
  EXPECT_EQ(hash_bytes(std::string_view("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hash_bytes(std::string_view("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(BlobStore, PutThenGetReturnsTheBytesAndPutIsIdempotent) {
  TempDir dir;
  Store store(dir.path());
  auto data = bytes_of("hello blob");
  auto hash = store.put(data);
  ASSERT_TRUE(hash) << hash.error().display();
  EXPECT_EQ(*hash, hash_bytes(data));
  auto again = store.put(data);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *hash);
  auto back = store.get(*hash);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, data);
  // No temporary files are left behind.
  std::size_t files = 0;
  // Exactly one regular file must exist after two puts of the same bytes: a second copy or a
  // leftover temporary file would make the count 2.
  for (const auto& e : fs::recursive_directory_iterator(dir.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
}

// A malformed hash is refused before it becomes a path: even where a file sits at the
// path it would name, nothing is read.
TEST(BlobStore, RefusesMalformedHashesBeforeTouchingTheFileSystem) {
  TempDir dir;
  const fs::path root = dir.path() / "store";
  Store store(root);
  // The last two entries are both 64 characters long, so length alone cannot reject them; the
  // slash or the ".." has to.
  const std::vector<std::string> bad_hashes = {std::string(""), std::string("../../etc/passwd"),
                          std::string(63, 'a'), std::string(65, 'a'),
                          "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD",
                          "../" + std::string(61, 'a'), std::string(63, 'a') + "/"};
  for (const std::string& bad : bad_hashes) {
    // Only paths inside the temporary folder are planted; "../" names stay unplanted.
    if (bad.size() < 2 || bad.find("..") != std::string::npos) continue;
    // Where the store's layout (root / first two characters / hash) would look for it.
    fs::path planted = root / bad.substr(0, 2) / bad;
    // A name ending in a slash cannot be a file, so the decoy is planted under the name without
    // the slash.
    if (bad.back() == '/') planted = root / bad.substr(0, 2) / bad.substr(0, bad.size() - 1);
    std::error_code ec;
    fs::create_directories(planted.parent_path(), ec);
    ASSERT_FALSE(ec) << planted;
    std::ofstream(planted, std::ios::binary) << "planted";
    ASSERT_TRUE(fs::exists(planted)) << planted;
  }
  // Each planted file would be found if get built a path before checking the hash, so the "not a
  // content hash" message shows the refusal came first.
  for (const std::string& bad : bad_hashes) {
    auto got = store.get(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_NE(got.error().message().find("not a content hash"), std::string::npos) << bad;
  }
}

TEST(BlobStore, MissingAndCorruptedBlobsAreErrors) {
  TempDir dir;
  Store store(dir.path());
  // Sixty-four lowercase a's form a well-formed hash that was never stored, so the error must be
  // "no blob" rather than a refusal.
  std::string absent(64, 'a');
  auto missing = store.get(absent);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("no blob"), std::string::npos);

  auto hash = store.put(bytes_of("original"));
  ASSERT_TRUE(hash);
  // Overwrites the stored file with other bytes, so get has to detect that the content no longer
  // matches its hash.
  std::ofstream(dir.path() / hash->substr(0, 2) / *hash, std::ios::trunc) << "tampered";
  auto corrupted = store.get(*hash);
  ASSERT_FALSE(corrupted);
  EXPECT_NE(corrupted.error().message().find("corrupted"), std::string::npos);
  // Storing the bytes again repairs it.
  ASSERT_TRUE(store.put(bytes_of("original")));
  auto repaired = store.get(*hash);
  ASSERT_TRUE(repaired);
  EXPECT_EQ(*repaired, bytes_of("original"));
}

// Whatever sits where a blob should be, get answers with an error: it neither waits on a
// FIFO, nor reads a device without end, nor follows a link out of the store.
TEST(BlobStore, AnythingButARegularFileInABlobsPlaceIsAnError) {
  TempDir dir;
  Store store(dir.path());
  const auto real = store.put(bytes_of("the real one"));
  ASSERT_TRUE(real);
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
  };
  const std::vector<Case> cases = {
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a link to an endless device",
       [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"a link to a stored blob",
       [&](const fs::path& p) { fs::create_symlink(dir.path() / real->substr(0, 2) / *real, p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The hash of the real blob's bytes with its last digit changed: same folder, no blob.
    std::string hash = *real;
    // Changing only the last digit keeps the two-character folder, which put already created, so
    // make only has to create the final entry.
    hash.back() = hash.back() == '0' ? '1' : '0';
    const fs::path path = dir.path() / hash.substr(0, 2) / hash;
    c.make(path);
    auto got = store.get(hash);
    ASSERT_FALSE(got);
    // Every case, whether folder, FIFO or symlink, must fail with the same "read the blob"
    // wording.
    EXPECT_NE(got.error().display().find("read the blob"), std::string::npos)
        << got.error().display();
    // remove_all deletes a symlink itself and not its target, so /dev/zero and the real blob
    // survive and the next case starts from an empty slot.
    fs::remove_all(path);
  }
}

TEST(BlobStore, DefaultStoreLivesUnderXdgDataHome) {
  TempDir dir;
  const char* old = std::getenv("XDG_DATA_HOME");
  // Keeps a copy of the old value because the pointer from getenv may not survive the setenv
  // below.
  std::string saved = old ? old : "";
  ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
  auto data = bytes_of("default store");
  auto hash = put(data);
  ASSERT_TRUE(hash);
  // The free functions put and get use the store rooted at $XDG_DATA_HOME/pelm/blobs.
  EXPECT_TRUE(fs::exists(dir.path() / "pelm" / "blobs" / hash->substr(0, 2) / *hash));
  auto back = get(*hash);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, data);
  if (old) ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
  else ::unsetenv("XDG_DATA_HOME");
}

struct SniffCase {
  const char* name;
  Bytes bytes;
  std::string media_type;
  std::optional<std::uint32_t> width, height;
};

// Appends zero bytes up to size and never shortens b, so a longer input is returned unchanged.
Bytes with_padding(Bytes b, std::size_t size) {
  b.resize(std::max(b.size(), size), 0);
  return b;
}

TEST(BlobSniff, ReadsMediaTypeAndPixelSize) {
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R',
               0, 0, 0x01, 0x2c, 0, 0, 0, 0x64, 8, 2, 0, 0, 0, 0, 0, 0, 0};
  Bytes gif = {'G', 'I', 'F', '8', '9', 'a', 0x40, 0x01, 0xf0, 0x00, 0, 0, 0};
  Bytes jpeg = {0xff, 0xd8, 0xff, 0xc0, 0x00, 0x0b, 0x08, 0x00, 0x10,
                0x00, 0x20, 0x01, 0x01, 0x11, 0x00, 0xff, 0xd9};
  Bytes webp_lossless = with_padding(
      {'R', 'I', 'F', 'F', 30, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'L', 10, 0, 0, 0,
       0x2f, 0x63, 0xc0, 0x31, 0x00},  // 100 x 200: (99) | (199 << 14)
      40);
  Bytes webp_extended = with_padding({'R', 'I', 'F', 'F', 30, 0, 0, 0, 'W', 'E', 'B', 'P', 'V',
                                      'P', '8', 'X', 10, 0, 0, 0, 0, 0, 0, 0, 0x7f, 0x07, 0x00,
                                      0x37, 0x04, 0x00},  // 1920 x 1080
                                     40);
  Bytes webp_lossy = with_padding({'R', 'I', 'F', 'F', 30, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P',
                                   '8', ' ', 10, 0, 0, 0, 0, 0, 0, 0x9d, 0x01, 0x2a, 0x80, 0x02,
                                   0xe0, 0x01},  // 640 x 480
                                  40);
  // std::nullopt sizes cover inputs where the type is recognised but no size is reported, and
  // inputs that fall back to application/octet-stream.
  std::vector<SniffCase> cases = {
      {"png", png, "image/png", 300, 100},
      {"gif", gif, "image/gif", 320, 240},
      {"jpeg", jpeg, "image/jpeg", 32, 16},
      {"webp lossless", webp_lossless, "image/webp", 100, 200},
      {"webp extended", webp_extended, "image/webp", 1920, 1080},
      {"webp lossy", webp_lossy, "image/webp", 640, 480},
      {"webp lossy of no width", with_padding(Bytes(webp_lossy.begin(), webp_lossy.begin() + 26), 40),
       "image/webp", std::nullopt, std::nullopt},
      {"truncated png", Bytes(png.begin(), png.begin() + 10), "image/png", std::nullopt,
       std::nullopt},
      {"text", bytes_of("just some text"), "application/octet-stream", std::nullopt,
       std::nullopt},
      {"empty", {}, "application/octet-stream", std::nullopt, std::nullopt},
  };
  // Each field is checked on its own and tagged with the case name, so one bad case does not hide
  // the others.
  for (const auto& c : cases) {
    Sniffed s = sniff(c.bytes);
    EXPECT_EQ(s.media_type, c.media_type) << c.name;
    EXPECT_EQ(s.width, c.width) << c.name;
    EXPECT_EQ(s.height, c.height) << c.name;
  }
}

}  // namespace
}  // namespace pelm::folio::blobstore
