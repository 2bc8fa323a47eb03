// The command line of pelm-agent.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pelm/agent/settings.hpp"

namespace pelm::agent {

// What the process does instead of running: print `out` to standard output (help or version,
// status 0) or `err` to standard error (a command-line error, status 2).
struct CliExit {
  int status;
  std::string out;
  std::string err;
};

// Parses the arguments (without the program name). `version` is what --version prints after
// the program's name (pelm::build_version() in the program). Never throws.
std::variant<AgentSettings, CliExit> parse_command_line(const std::vector<std::string>& args,
                                                        std::string_view version);

}  // namespace pelm::agent
