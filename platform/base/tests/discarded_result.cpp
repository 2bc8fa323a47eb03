// Not part of any target: the `base.DiscardedResultDoesNotCompile` test compiles this file
// and expects the compiler to refuse each discarded value below.
#include <string>

#include "pelm/base/error.hpp"

struct ParseError {
  std::string message;
};

pelm::Result<int> count();
pelm::Result<> check();
pelm::Expected<int, ParseError> parse();

void discards() {
  count();
  check();
  parse();
}
