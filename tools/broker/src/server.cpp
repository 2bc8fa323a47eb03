#include "pelm/broker/server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "pelm/base/log.hpp"
#include "pelm/collab/codec.hpp"

namespace pelm::broker {
namespace {

constexpr std::string_view kLog = "pelm_broker";
constexpr std::size_t kReadChunk = 64 * 1024;
// Bytes read from one client per loop turn, so that one busy client cannot starve others.
constexpr std::size_t kReadBudget = 1 << 20;
constexpr int kMaxIov = 64;

std::string os_error(std::string_view what) {
  return fmt::format("{}: {}", what, std::strerror(errno));
}

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

Result<sockaddr_un> unix_address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty()) return fail("the socket path is empty");
  if (path.size() >= sizeof(addr.sun_path))
    return fail(fmt::format("the socket path {} is longer than {} bytes", path,
                            sizeof(addr.sun_path) - 1));
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// A listening socket bound at `path`, replacing a stale socket file.
struct Listener {
  Fd fd;
  std::string path;
  ino_t inode = 0;
  dev_t device = 0;

  ~Listener() {
    if (fd.fd < 0) return;
    fd.reset();
    // Remove the file only while it is still the one this listener created.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && st.st_ino == inode && st.st_dev == device)
      ::unlink(path.c_str());
  }
};

Result<std::unique_ptr<Listener>> listen_at(const std::string& path) {
  PELM_ASSIGN(auto addr, unix_address(path));
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode))
      return fail(fmt::format("{} exists and is not a socket; refusing to replace it", path));
    Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (probe.fd < 0) return fail(os_error("create a socket"));
    if (::connect(probe.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
      return fail(fmt::format("another broker is already listening on {}", path));
    if (errno != ECONNREFUSED)
      return fail(os_error(fmt::format("probe the existing socket {}", path)));
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return fail(os_error(fmt::format("remove the stale socket {}", path)));
    log::info(kLog, "replaced a stale socket file", {{"path", path}});
  }
  auto l = std::make_unique<Listener>();
  l->path = path;
  l->fd = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (l->fd.fd < 0) return fail(os_error("create a socket"));
  if (::bind(l->fd.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    auto e = os_error(fmt::format("bind {}", path));
    l->fd.reset();
    return fail(e);
  }
  if (::lstat(path.c_str(), &st) == 0) {
    l->inode = st.st_ino;
    l->device = st.st_dev;
  }
  ::chmod(path.c_str(), 0600);
  if (::listen(l->fd.fd, 128) != 0) return fail(os_error(fmt::format("listen on {}", path)));
  return l;
}

using Frame = std::shared_ptr<const collab::Bytes>;

struct Connection {
  Fd fd;
  ClientId id = 0;
  bool control = false;
  collab::ClientMessageDecoder decoder;
  std::string line_buffer;
  std::uint64_t line_number = 0;
  bool read_closed = false;
  std::deque<Frame> out;
  std::size_t out_offset = 0;  // into out.front()
  std::size_t out_bytes = 0;
  std::optional<std::string> drop_reason;
  // Whether the participant is told why, with a failure event, before the connection closes.
  bool tell_reason = false;

  explicit Connection(collab::DecodeLimits limits) : decoder(limits) {}
};

}  // namespace

struct Server::Impl {
  ServerOptions options;
  Broker& broker;
  std::unique_ptr<Listener> main;
  std::unique_ptr<Listener> control;
  Fd wake;
  bool stopping = false;
  std::map<ClientId, std::unique_ptr<Connection>> connections;
  ClientId next_id = 1;

  Impl(ServerOptions o, Broker& b) : options(std::move(o)), broker(b) {}

  collab::DecodeLimits limits() const {
    collab::DecodeLimits l;
    l.max_frame_bytes = options.max_frame_bytes;
    l.traversal_limit_words = options.max_frame_bytes / 8 + 1024;
    return l;
  }

  void drop(Connection& c, std::string reason, bool tell = false) {
    if (c.drop_reason) return;
    c.drop_reason = std::move(reason);
    c.tell_reason = tell;
  }

  void accept_all(Listener& l, bool is_control) {
    for (;;) {
      int fd = ::accept4(l.fd.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
          log::warn(kLog, "accept failed", {{"error", std::strerror(errno)}});
        return;
      }
      auto c = std::make_unique<Connection>(limits());
      c->fd = Fd(fd);
      c->id = next_id++;
      c->control = is_control;
      if (!is_control) broker.connect(c->id);
      log::debug(kLog, is_control ? "control client connected" : "client connected",
                 {{"client", c->id}});
      connections.emplace(c->id, std::move(c));
    }
  }

  void enqueue(Connection& c, Frame frame) {
    if (c.drop_reason) return;
    c.out_bytes += frame->size();
    c.out.push_back(std::move(frame));
  }

  // Only what the socket would not take counts against the cap.
  void check_output_cap(Connection& c) {
    if (c.out_bytes > options.max_output_bytes)
      drop(c, fmt::format("its unsent output passed {} bytes; it is not reading",
                          options.max_output_bytes));
  }

  void flush(Connection& c) {
    while (!c.out.empty() && !c.drop_reason) {
      iovec iov[kMaxIov];
      int n = 0;
      std::size_t offset = c.out_offset;
      for (auto it = c.out.begin(); it != c.out.end() && n < kMaxIov; ++it, ++n) {
        iov[n].iov_base = const_cast<std::uint8_t*>((*it)->data()) + offset;
        iov[n].iov_len = (*it)->size() - offset;
        offset = 0;
      }
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = static_cast<std::size_t>(n);
      ssize_t written = ::sendmsg(c.fd.fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (written < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) drop(c, os_error("write failed"));
        return;
      }
      auto left = static_cast<std::size_t>(written);
      c.out_bytes -= left;
      while (left > 0) {
        std::size_t in_front = c.out.front()->size() - c.out_offset;
        if (left >= in_front) {
          left -= in_front;
          c.out.pop_front();
          c.out_offset = 0;
        } else {
          c.out_offset += left;
          left = 0;
        }
      }
    }
  }

  void handle_frames(Connection& c) {
    for (;;) {
      auto next = c.decoder.next();
      if (!next) {
        drop(c, "bad frame: " + next.error().display(), true);
        return;
      }
      if (!*next) return;
      if (auto received = broker.receive(c.id, std::move(**next)); !received) {
        drop(c, "protocol error: " + received.error().display(), true);
        return;
      }
    }
  }

  void handle_lines(Connection& c, bool at_end) {
    std::size_t start = 0;
    for (;;) {
      std::size_t nl = c.line_buffer.find('\n', start);
      if (nl == std::string::npos) break;
      control_line(c, std::string_view(c.line_buffer).substr(start, nl - start));
      start = nl + 1;
    }
    c.line_buffer.erase(0, start);
    if (at_end && !c.line_buffer.empty()) {
      control_line(c, c.line_buffer);
      c.line_buffer.clear();
    }
    if (c.line_buffer.size() > options.max_control_line_bytes)
      drop(c, fmt::format("a control line longer than {} bytes", options.max_control_line_bytes));
  }

  void control_line(Connection& c, std::string_view line) {
    ++c.line_number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view trimmed = line;
    while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t'))
      trimmed.remove_prefix(1);
    if (trimmed.empty() || trimmed.front() == '#') return;
    Json reply = broker.control(line);
    Json numbered{{"line", c.line_number}};
    for (auto& [k, v] : reply.items()) numbered[k] = std::move(v);
    if (!numbered["ok"].get<bool>())
      log::warn(kLog, "refused a control line",
                {{"line", c.line_number}, {"error", numbered["error"].get<std::string>()}});
    std::string text = json::dump(numbered) + "\n";
    enqueue(c, std::make_shared<const collab::Bytes>(text.begin(), text.end()));
  }

  void read_from(Connection& c) {
    std::uint8_t buf[kReadChunk];
    std::size_t total = 0;
    while (total < kReadBudget && !c.drop_reason && !c.read_closed) {
      ssize_t n = ::read(c.fd.fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) drop(c, os_error("read failed"));
        return;
      }
      if (n == 0) {
        if (c.control) {
          handle_lines(c, true);
          c.read_closed = true;
        } else if (c.decoder.buffered() > 0) {
          drop(c, fmt::format("disconnected inside a frame ({} bytes of it received)",
                              c.decoder.buffered()));
        } else {
          drop(c, "disconnected");
        }
        return;
      }
      total += static_cast<std::size_t>(n);
      if (c.control) {
        c.line_buffer.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
        handle_lines(c, false);
      } else {
        c.decoder.feed(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)));
        handle_frames(c);
      }
    }
  }

  void dispatch() {
    for (auto& d : broker.take_deliveries()) {
      auto frame = std::make_shared<const collab::Bytes>(collab::encode(d.event));
      for (ClientId to : d.to) {
        auto it = connections.find(to);
        if (it != connections.end()) enqueue(*it->second, frame);
      }
    }
  }

  void reap() {
    for (auto it = connections.begin(); it != connections.end();) {
      Connection& c = *it->second;
      if (!c.drop_reason && c.read_closed && c.out.empty()) c.drop_reason = "closed";
      if (!c.drop_reason) {
        ++it;
        continue;
      }
      const std::string reason = *c.drop_reason;
      if (c.control) {
        log::debug(kLog, "control client left", {{"client", c.id}, {"reason", reason}});
      } else if (reason == "disconnected") {
        log::info(kLog, "participant disconnected",
                  {{"client", c.id}, {"participant", broker.describe_client(c.id)}});
        broker.disconnect(c.id, reason);
      } else {
        log::warn(kLog, "dropped a client",
                  {{"client", c.id}, {"participant", broker.describe_client(c.id)},
                   {"reason", reason}});
        if (c.tell_reason) {
          // Best effort: what is queued, then the failure event, as far as the socket takes it.
          auto failure = collab::encode(collab::BrokerEvent(collab::FailedPoll{reason}));
          c.out_bytes += failure.size();
          c.out.push_back(std::make_shared<const collab::Bytes>(std::move(failure)));
          c.drop_reason.reset();
          flush(c);
          c.drop_reason = reason;
        }
        broker.disconnect(c.id, reason);
      }
      it = connections.erase(it);
    }
  }

  Result<void> run() {
    std::vector<pollfd> fds;
    std::vector<Connection*> polled;
    while (!stopping) {
      fds.clear();
      polled.clear();
      fds.push_back({wake.fd, POLLIN, 0});
      fds.push_back({main->fd.fd, POLLIN, 0});
      if (control) fds.push_back({control->fd.fd, POLLIN, 0});
      const std::size_t first_client = fds.size();
      for (auto& [id, c] : connections) {
        short events = c->read_closed ? 0 : POLLIN;
        if (!c->out.empty()) events |= POLLOUT;
        fds.push_back({c->fd.fd, events, 0});
        polled.push_back(c.get());
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return fail(os_error("poll"));
      }
      if (fds[0].revents & POLLIN) {
        std::uint64_t v = 0;
        [[maybe_unused]] auto n = ::read(wake.fd, &v, sizeof v);
        stopping = true;
        break;
      }
      for (std::size_t i = first_client; i < fds.size(); ++i) {
        Connection& c = *polled[i - first_client];
        const short re = fds[i].revents;
        if (re & (POLLIN | POLLHUP | POLLERR)) read_from(c);
        if (re & POLLOUT) flush(c);
        if ((re & POLLNVAL)) drop(c, "invalid descriptor");
      }
      if (fds[1].revents & POLLIN) accept_all(*main, false);
      if (control && (fds[2].revents & POLLIN)) accept_all(*control, true);
      dispatch();
      for (auto& [id, c] : connections) {
        if (!c->out.empty()) flush(*c);
        check_output_cap(*c);
      }
      reap();
    }
    return {};
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  if (!impl_) return;
  for (auto& [id, c] : impl_->connections)
    if (!c->control) impl_->broker.disconnect(id, "the broker stopped");
  impl_->connections.clear();
}

Result<std::unique_ptr<Server>> Server::open(ServerOptions options, Broker& broker) {
  auto impl = std::make_unique<Impl>(std::move(options), broker);
  impl->wake = Fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (impl->wake.fd < 0) return fail(os_error("create an eventfd"));
  PELM_ASSIGN(impl->main, listen_at(impl->options.socket_path));
  if (!impl->options.control_path.empty()) {
    auto control = listen_at(impl->options.control_path);
    if (!control)
      return std::unexpected(std::move(control).error().context("open the control socket"));
    impl->control = std::move(*control);
  }
  log::info(kLog, "listening",
            {{"socket", impl->options.socket_path}, {"control", impl->options.control_path}});
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Result<void> Server::run() { return impl_->run(); }

void Server::stop() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(impl_->wake.fd, &one, sizeof one);
}

const ServerOptions& Server::options() const { return impl_->options; }

std::size_t Server::connections() const { return impl_->connections.size(); }

Result<void> run_script(Broker& broker, std::string_view text) {
  std::vector<std::string> problems;
  std::size_t line_number = 0;
  while (!text.empty() || line_number == 0) {
    ++line_number;
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view trimmed = line;
    while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t'))
      trimmed.remove_prefix(1);
    if (trimmed.empty() || trimmed.front() == '#') {
      if (text.empty()) break;
      continue;
    }
    Json reply = broker.control(line);
    if (!reply["ok"].get<bool>())
      problems.push_back(fmt::format("line {}: {}", line_number, reply["error"].get<std::string>()));
  }
  if (problems.empty()) return {};
  std::string all;
  for (const auto& p : problems) all += (all.empty() ? "" : "; ") + p;
  return fail(all);
}

}  // namespace pelm::broker
