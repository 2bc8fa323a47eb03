// pelm-agent: a participant without a window.
#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "cli.hpp"
#include "pelm/base/log.hpp"

int main(int argc, char** argv) {
  pelm::log::init();
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = pelm::agent::parse_command_line(args);
  if (auto* exit = std::get_if<pelm::agent::CliExit>(&parsed)) {
    std::fputs(exit->out.c_str(), stdout);
    std::fputs(exit->err.c_str(), stderr);
    return exit->status;
  }
  return 0;
}
