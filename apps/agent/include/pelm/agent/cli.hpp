// The command line of pelm-agent.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "pelm/agent/settings.hpp"

namespace pelm::agent {

// What the process does instead of running: print `text` to standard output (help, status 0)
// or to standard error (a command-line error, status 2).
struct CliExit {
  int status;
  std::string out;
  std::string err;
};

// Parses the arguments (without the program name). Never throws.
std::variant<AgentSettings, CliExit> parse_command_line(const std::vector<std::string>& args);

}  // namespace pelm::agent
