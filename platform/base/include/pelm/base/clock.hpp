// Time as a dependency. Deadlines use the monotonic `now()`; history stamps use
// `wall_now()`. The session, the broker connection and the planners take a Clock& so
// that tests drive a ManualClock instead of waiting for real seconds.
#pragma once

#include <chrono>

namespace pelm {

class Clock {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::nanoseconds;

  virtual ~Clock() = default;
  virtual Instant now() const = 0;
  virtual std::chrono::system_clock::time_point wall_now() const = 0;
  virtual void sleep_for(Duration d) = 0;
};

// The real clocks and a real sleep.
class SystemClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wall_now() const override {
    return std::chrono::system_clock::now();
  }
  void sleep_for(Duration d) override;
};

// A clock that moves only when told: sleeping advances it at once by the time slept.
class ManualClock final : public Clock {
 public:
  ManualClock() = default;
  Instant now() const override { return now_; }
  std::chrono::system_clock::time_point wall_now() const override { return wall_; }
  void sleep_for(Duration d) override {
    ++sleeps_;
    slept_ += d;
    advance(d);
  }
  void advance(Duration d) {
    now_ += d;
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }
  void set_wall(std::chrono::system_clock::time_point t) { wall_ = t; }
  int sleeps() const { return sleeps_; }
  Duration slept() const { return slept_; }

 private:
  Instant now_{std::chrono::hours(1)};
  std::chrono::system_clock::time_point wall_{std::chrono::seconds(1'800'000'000)};
  int sleeps_ = 0;
  Duration slept_{0};
};

}  // namespace pelm
