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

// The state after each key's prefix is kept apart: keys come in a mix (new ones, ones seen
// long before, a key far past the others), each with its own prefix of one or more blocks, and
// each hash is the hash of that key's prefix and the rest.
TEST(CrdtSha256, PrefixStatesKeepEachKeysPrefixApart) {
  const struct {
    std::uint32_t key;
    std::string prefix;
  } keys[] = {{0, std::string(64, 'a')},   {3, std::string(64, 'b')},
              {1, std::string(128, 'c')},  {70000, std::string(64, 'd')},
              {2, std::string(192, '\0')}, {4, std::string()}};
  PrefixStates states;
  std::string rest;
  for (std::size_t n = 0; n <= 130; ++n) {
    // Every key in a different order each round, some twice in a row.
    for (std::size_t k = 0; k < std::size(keys) + 2; ++k) {
      const auto& [key, prefix] = keys[(k * (n % 5 + 1) + n) % std::size(keys)];
      ASSERT_EQ(states.hash(key, prefix, rest).hex(), reference(prefix + rest).hex())
          << "key " << key << " rest " << n;
    }
    rest.push_back(static_cast<char>(n * 5 + 3));
  }
}

}  // namespace
}  // namespace pelm::crdt::detail
