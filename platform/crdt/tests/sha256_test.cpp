// The change hash's SHA-256 (driven by the CPU's SHA instructions where it has them) against
// OpenSSL, over every length around the block and padding boundaries.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "../src/engine.hpp"

namespace pelm::crdt::detail {
namespace {

ChangeHash reference(const std::string& bytes) {
  ChangeHash h;
  unsigned int len = 32;
  EVP_Digest(bytes.data(), bytes.size(), h.bytes.data(), &len, EVP_sha256(), nullptr);
  return h;
}

TEST(CrdtSha256, MatchesOpenSslForEveryLengthUpTo300) {
  std::string bytes;
  for (std::size_t n = 0; n <= 300; ++n) {
    ASSERT_EQ(sha256(bytes).hex(), reference(bytes).hex()) << "length " << n;
    bytes.push_back(static_cast<char>((n * 131 + 7) & 0xff));
  }
  EXPECT_EQ(sha256("abc").hex(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace pelm::crdt::detail
