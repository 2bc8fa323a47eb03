// Reading a whole file that something else names (a command-line option, a control
// command, a content hash): only a regular file of a bounded size is read, and opening it
// never waits (a FIFO or a device is refused, not read).
#pragma once

#include <cstddef>
#include <string>

#include "pelm/base/error.hpp"

namespace pelm {

struct ReadFileOptions {
  std::size_t max_bytes = 64u << 20;
  // When false, a symbolic link at the path itself is refused.
  bool follow_symlinks = true;
};

// The file's bytes. Errors: it cannot be opened, it is not a regular file ("<path> is not a
// regular file"), it is larger than max_bytes, or reading it fails.
[[nodiscard]] Result<std::string> read_regular_file(const std::string& path,
                                                    ReadFileOptions options = {});

}  // namespace pelm
