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

// The author's prefix block is hashed once and its state reused: alternating prefixes must not
// mix up the reused state.
TEST(CrdtSha256, PrefixedHashEqualsTheHashOfTheWhole) {
  const std::string prefixes[] = {std::string(64, 'a'), std::string(64, 'b'), std::string(128, 'c'),
                                  std::string()};
  std::string rest;
  for (std::size_t n = 0; n <= 130; ++n) {
    for (const auto& prefix : prefixes)
      ASSERT_EQ(sha256_prefixed(prefix, rest).hex(), reference(prefix + rest).hex())
          << "prefix " << prefix.size() << " rest " << n;
    rest.push_back(static_cast<char>(n * 7 + 1));
  }
}

}  // namespace
}  // namespace pelm::crdt::detail
