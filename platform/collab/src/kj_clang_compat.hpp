// Forced-included ahead of Cap'n Proto's headers when building with clang. KJ 0.9 leaves
// out `const char* == kj::StringPtr` in C++20 mode, relying on rewritten comparisons that
// clang 16 does not accept for it, so capnp/blob.h fails to compile. These two overloads
// are the ones KJ declares before C++20.
#pragma once

#include <kj/string.h>

#if defined(__clang__) && __cpp_impl_three_way_comparison
namespace kj {
inline bool operator==(const char* a, const StringPtr& b) { return b == StringPtr(a); }
inline bool operator!=(const char* a, const StringPtr& b) { return !(b == StringPtr(a)); }
}  // namespace kj
#endif
