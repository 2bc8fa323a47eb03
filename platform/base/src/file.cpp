/*
 * Reads a whole regular file into a string, under a byte cap. It refuses other kinds of file,
 * files too large at open and files that grow past the cap during the read. Each error carries the
 * path, plus errno text where a call failed.
 */
#include "pelm/base/file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace pelm {

Result<std::string> read_regular_file(const std::string& path, ReadFileOptions options) {
  // O_NONBLOCK keeps the open from waiting on a FIFO before fstat can refuse it. Without
  // follow_symlinks, O_NOFOLLOW makes a final symlink fail the open.
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (options.follow_symlinks ? 0 : O_NOFOLLOW);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) return fail(fmt::format("cannot open {}: {}", path, std::strerror(errno)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return fail(fmt::format("cannot stat {}: {}", path, std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return fail(fmt::format("{} is not a regular file", path));
  if (static_cast<std::uint64_t>(st.st_size) > options.max_bytes)
    return fail(fmt::format("{} has {} bytes, more than the {} accepted", path, st.st_size,
                            options.max_bytes));
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  // The file may grow while it is read: only what fits the cap is taken, and more is refused.
  for (;;) {
    if (done == bytes.size()) {
      if (bytes.size() >= options.max_bytes) {
        // The buffer is full at the cap, so a one-byte probe tells a file that grew from one that
        // ends exactly there.
        char probe;
        ssize_t more = ::read(fd, &probe, 1);
        if (more > 0)
          return fail(fmt::format("{} grew past the {} bytes accepted", path, options.max_bytes));
        break;
      }
      // Grows by doubling from at least 4096 up to the cap, so a file whose stat size is 0 is
      // still read: 0 -> 4096 -> 8192.
      bytes.resize(std::min(options.max_bytes, std::max<std::size_t>(bytes.size() * 2, 4096)));
    }
    ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fmt::format("cannot read {}: {}", path, std::strerror(errno)));
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

}  // namespace pelm
