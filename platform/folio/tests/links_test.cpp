/*
 * Checks canonical_link_target against a table of link strings: each accepted target must give
 * back exactly the stored string, and each refused one must give an empty optional. The rows cover
 * scheme case folding, percent-encoding of raw bytes, spaces and pipes, punycode for non-ASCII
 * hosts, ports, user info, control bytes, fragments, mailto, plain http and script or data
 * schemes.
 */
#include "pelm/folio/links.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace pelm::folio {
namespace {

// What a browser would follow is accepted and stored in its wire form; what it must not
// follow, or could not, is refused.
TEST(LinkTarget, CanonicalFormsAndRefusals) {
  // One row: the input and the exact string expected back, compared whole, so any change to the
  // canonical form fails.
  struct Case {
    std::string target;
    std::optional<std::string> stored;  // none: refused
  };
  // Escapes that are already valid pass unchanged, while a lone or non-hex percent sign is
  // refused; 65535 is the largest port accepted and 65536 is refused.
  std::vector<Case> cases = {
      {"https://example.com/a?b=c#d", "https://example.com/a?b=c#d"},
      {"HTTPS://example.com/", "https://example.com/"},
      {"https://de.wikipedia.org/wiki/Stra\xc3\x9f" "e",
       "https://de.wikipedia.org/wiki/Stra%C3%9Fe"},
      {"https://b\xc3\xbc" "cher.example/", "https://xn--bcher-kva.example/"},
      {"https://B\xc3\x9c" "CHER.example/", "https://xn--bcher-kva.example/"},
      {"https://example.com/search?q=a|b", "https://example.com/search?q=a%7Cb"},
      {"https://example.com/a b", "https://example.com/a%20b"},
      {"https://example.com/100%", std::nullopt},
      {"https://example.com/%zz", std::nullopt},
      {"https://example.com/a%20b", "https://example.com/a%20b"},
      {"https://example.com:443/", "https://example.com:443/"},
      {"https://example.com:65535/", "https://example.com:65535/"},
      {"https://[::1]:8443/x", "https://[::1]:8443/x"},
      {"mailto:j\xc3\xbcrgen@example.de", "mailto:j%C3%BCrgen@example.de"},
      {"#intro", "#intro"},
      {"https://example.com:99999/", std::nullopt},
      {"https://example.com:65536/", std::nullopt},
      {"https://example.com:8x/", std::nullopt},
      {"https://user@b\xc3\xbc" "cher.example/", std::nullopt},
      {"https://user:pw@example.com/", std::nullopt},
      {"https://example.com/a\tb", std::nullopt},
      {"https://example.com/\x01", std::nullopt},
      {"https://xn--a.example/", "https://xn--a.example/"},  // ASCII hosts are taken as given
      {"https://\xe2\x80\x8f.example/", std::nullopt},       // not a valid IDN
      {"https:///path", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"JavaScript:alert(1)", std::nullopt},
      {"data:text/html,hi", std::nullopt},
      {"http://example.com/", std::nullopt},
      {"mailto:nobody", std::nullopt},
      {"https://example.com/\xff", std::nullopt},  // not UTF-8
  };
  // The target is streamed after a failure so that the failing row can be found.
  for (const auto& c : cases)
    EXPECT_EQ(canonical_link_target(c.target), c.stored) << c.target;
}

}  // namespace
}  // namespace pelm::folio
