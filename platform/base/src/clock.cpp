/*
 * Sleeps the calling thread, but skips zero and negative durations.
 */
#include "pelm/base/clock.hpp"

#include <thread>

namespace pelm {

void SystemClock::sleep_for(Duration d) {
  if (d > Duration::zero()) std::this_thread::sleep_for(d);
}

}  // namespace pelm
