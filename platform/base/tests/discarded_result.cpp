// Not part of any target: the `base.DiscardedResultDoesNotCompile` test compiles this file
// and expects the compiler to refuse each discarded Result below.
#include "pelm/base/error.hpp"

pelm::Result<int> count();
pelm::Result<> check();

void discards() {
  count();
  check();
}
