// A child process for whole-process tests: its standard output and error are collected by
// background readers, extra descriptors can be handed down, and it is killed if still
// running when the Process is destroyed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pelm::testing {

struct ProcessOptions {
  std::map<std::string, std::string> env;  // added to (or replacing in) the parent's
  std::vector<int> keep_fds;  // descriptors handed down under the same number
};

class Process {
 public:
  Process(const std::string& program, const std::vector<std::string>& args,
          ProcessOptions options = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Waits for the exit status (128 + signal when killed); nullopt after `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  void terminate(int signal);
  pid_t pid() const { return pid_; }

  // Everything written so far.
  std::string out() const;
  std::string err() const;
  // Waits until standard error contains `text`; false after `timeout`.
  bool wait_for_err(const std::string& text, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  Impl* impl_;
  pid_t pid_ = -1;
};

}  // namespace pelm::testing
