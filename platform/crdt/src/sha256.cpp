// SHA-256 for change hashes. Change encodings are short (one or two blocks), where the set-up of
// a general digest API costs as much as the compression itself, so the x86 SHA extensions are
// driven directly when the CPU has them; otherwise OpenSSL does the work.
#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "engine.hpp"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#define PELM_CRDT_SHA_X86 1
#endif

namespace pelm::crdt::detail {

namespace {

ChangeHash sha256_openssl(std::string_view bytes, std::string_view more) {
  ChangeHash h;
  unsigned int len = 32;
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  // Freed when its thread ends (loads hash on threads of their own).
  thread_local std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> owned(EVP_MD_CTX_new(),
                                                                             &EVP_MD_CTX_free);
  EVP_MD_CTX* ctx = owned.get();
  EVP_DigestInit_ex(ctx, md, nullptr);
  EVP_DigestUpdate(ctx, bytes.data(), bytes.size());
  EVP_DigestUpdate(ctx, more.data(), more.size());
  EVP_DigestFinal_ex(ctx, h.bytes.data(), &len);
  return h;
}

#ifdef PELM_CRDT_SHA_X86

alignas(16) constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Whether the CPU has the SHA extensions (and the SSE levels the code around them uses); asked
// once per process.
bool cpu_has_sha() {
  static const bool has = [] {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool ssse3 = c & (1u << 9), sse41 = c & (1u << 19);
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return ssse3 && sse41 && (b & (1u << 29));
  }();
  return has;
}

// Compresses `blocks` 64-byte blocks into `state` (a..h).
__attribute__((target("sha,sse4.1,ssse3"))) void compress(std::uint32_t state[8],
                                                          const std::uint8_t* data,
                                                          std::size_t blocks) {
  const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  __m128i s1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
  tmp = _mm_shuffle_epi32(tmp, 0xb1);        // c d a b
  s1 = _mm_shuffle_epi32(s1, 0x1b);          // e f g h
  __m128i s0 = _mm_alignr_epi8(tmp, s1, 8);  // a b e f
  s1 = _mm_blend_epi16(s1, tmp, 0xf0);       // c d g h
  for (; blocks; --blocks, data += 64) {
    const __m128i save0 = s0, save1 = s1;
    __m128i w[4];
    for (int i = 0; i < 16; ++i) {
      __m128i& wi = w[i & 3];
      if (i < 4) {
        wi = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)),
                              swap);
      } else {
        // w[t] = s1(w[t-2]) + w[t-7] + s0(w[t-15]) + w[t-16], four at a time.
        __m128i x = _mm_sha256msg1_epu32(w[i & 3], w[(i + 1) & 3]);
        x = _mm_add_epi32(x, _mm_alignr_epi8(w[(i + 3) & 3], w[(i + 2) & 3], 4));
        wi = _mm_sha256msg2_epu32(x, w[(i + 3) & 3]);
      }
      __m128i msg =
          _mm_add_epi32(wi, _mm_load_si128(reinterpret_cast<const __m128i*>(kRound + 4 * i)));
      s1 = _mm_sha256rnds2_epu32(s1, s0, msg);
      msg = _mm_shuffle_epi32(msg, 0x0e);
      s0 = _mm_sha256rnds2_epu32(s0, s1, msg);
    }
    s0 = _mm_add_epi32(s0, save0);
    s1 = _mm_add_epi32(s1, save1);
  }
  tmp = _mm_shuffle_epi32(s0, 0x1b);    // f e b a
  s1 = _mm_shuffle_epi32(s1, 0xb1);     // d c h g
  s0 = _mm_blend_epi16(tmp, s1, 0xf0);  // d c b a
  s1 = _mm_alignr_epi8(s1, tmp, 8);     // h g f e
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), s0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), s1);
}

// Hashes `bytes` on from `state` (which has taken `done` bytes already, a multiple of 64).
// Change encodings are mostly under one block, so the per-call work outside the compression
// counts: the tail block is built with whole-word stores and the digest written with two.
__attribute__((target("sha,sse4.1,ssse3"))) ChangeHash finish_x86(std::uint32_t state[8],
                                                                  std::string_view bytes,
                                                                  std::size_t done) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::size_t full = bytes.size() / 64;
  if (full) compress(state, p, full);
  // The tail, the 0x80 marker and the bit length in one or two blocks.
  alignas(16) std::uint8_t tail[128];
  const __m128i zero = _mm_setzero_si128();
  for (int i = 0; i < 8; ++i) _mm_store_si128(reinterpret_cast<__m128i*>(tail + 16 * i), zero);
  const std::size_t rest = bytes.size() - full * 64;
  std::memcpy(tail, p + full * 64, rest);
  tail[rest] = 0x80;
  const std::size_t tail_blocks = rest < 56 ? 1 : 2;
  const std::uint64_t bits = __builtin_bswap64(static_cast<std::uint64_t>(done + bytes.size()) * 8);
  std::memcpy(tail + tail_blocks * 64 - 8, &bits, 8);
  compress(state, tail, tail_blocks);
  ChangeHash h;
  const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  _mm_storeu_si128(
      reinterpret_cast<__m128i*>(h.bytes.data()),
      _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), swap));
  _mm_storeu_si128(
      reinterpret_cast<__m128i*>(h.bytes.data() + 16),
      _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), swap));
  return h;
}

constexpr std::uint32_t kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

#endif

}  // namespace

ChangeHash sha256(std::string_view bytes) {
#ifdef PELM_CRDT_SHA_X86
  if (cpu_has_sha()) {
    std::uint32_t state[8];
    std::memcpy(state, kInit, sizeof state);
    return finish_x86(state, bytes, 0);
  }
#endif
  return sha256_openssl(bytes, {});
}

Sha256Stream::Sha256Stream(std::string_view prefix) {
#ifdef PELM_CRDT_SHA_X86
  x86_ = cpu_has_sha();
  if (x86_) {
    std::memcpy(state_, kInit, sizeof state_);
    absorb(prefix);
    return;
  }
#endif
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  ctx_ = EVP_MD_CTX_new();
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), md, nullptr);
  absorb(prefix);
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256Stream::absorb(std::string_view blocks) {
  done_ += blocks.size();
#ifdef PELM_CRDT_SHA_X86
  if (x86_) {
    compress(state_, reinterpret_cast<const std::uint8_t*>(blocks.data()), blocks.size() / 64);
    return;
  }
#endif
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), blocks.data(), blocks.size());
}

ChangeHash Sha256Stream::finish(std::string_view rest) {
#ifdef PELM_CRDT_SHA_X86
  if (x86_) return finish_x86(state_, rest, done_);
#endif
  ChangeHash h;
  unsigned int len = 32;
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  EVP_DigestUpdate(ctx, rest.data(), rest.size());
  EVP_DigestFinal_ex(ctx, h.bytes.data(), &len);
  return h;
}

ChangeHash sha256_prefixed(std::string_view prefix, std::string_view rest) {
#ifdef PELM_CRDT_SHA_X86
  if (cpu_has_sha() && prefix.size() % 64 == 0) {
    // Consecutive changes mostly share their author: keep the state after its prefix.
    thread_local std::string cached;
    thread_local std::uint32_t after_prefix[8];
    if (prefix != cached) {
      std::memcpy(after_prefix, kInit, sizeof after_prefix);
      compress(after_prefix, reinterpret_cast<const std::uint8_t*>(prefix.data()),
               prefix.size() / 64);
      cached.assign(prefix);
    }
    std::uint32_t state[8];
    std::memcpy(state, after_prefix, sizeof state);
    return finish_x86(state, rest, prefix.size());
  }
#endif
  return sha256_openssl(prefix, rest);
}

ChangeHash PrefixStates::hash(std::uint32_t key, std::string_view prefix, std::string_view rest) {
#ifdef PELM_CRDT_SHA_X86
  if (cpu_has_sha() && prefix.size() % 64 == 0) {
    if (key >= states_.size()) states_.resize(std::size_t{key} + 1, State{{}, false});
    State& after_prefix = states_[key];
    if (!after_prefix.known) {
      std::memcpy(after_prefix.words, kInit, sizeof after_prefix.words);
      compress(after_prefix.words, reinterpret_cast<const std::uint8_t*>(prefix.data()),
               prefix.size() / 64);
      after_prefix.known = true;
    }
    std::uint32_t state[8];
    std::memcpy(state, after_prefix.words, sizeof state);
    return finish_x86(state, rest, prefix.size());
  }
#endif
  (void)key;
  return sha256_openssl(prefix, rest);
}

}  // namespace pelm::crdt::detail
