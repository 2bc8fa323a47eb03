#include "pelm/broker/server.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <vector>

#include "pelm/base/log.hpp"
#include "pelm/collab/codec.hpp"

namespace pelm::broker {
namespace {

constexpr std::string_view kLog = "pelm_broker";
// Free space for each read from a client.
constexpr std::size_t kReadChunk = 64 * 1024;
// Bytes read from one client per loop turn, so that one busy client cannot starve others.
constexpr std::size_t kReadBudget = 1 << 20;
// Buffers a large frame or a slow reader grew are given back above these sizes once empty.
constexpr std::size_t kKeptInputCapacity = 256 * 1024;
// Output waits in blocks of this size; up to kSpareBlocks emptied blocks are kept for reuse.
constexpr std::size_t kOutputBlock = 64 * 1024;
constexpr std::size_t kSpareBlocks = 64;
constexpr int kMaxIov = 64;
constexpr int kMaxEvents = 64;
// What epoll reports for the sockets that are not clients (client ids count up from 1).
constexpr std::uint64_t kWakeTag = ~std::uint64_t{0};
constexpr std::uint64_t kMainTag = kWakeTag - 1;
constexpr std::uint64_t kControlTag = kWakeTag - 2;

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

// A participant's unread bytes. Whole frames are handled where they lie: the storage is
// word-aligned and every frame is whole words long, so each frame starts aligned and can be
// read in place.
class InputBuffer {
 public:
  std::span<const std::uint8_t> pending() const { return {bytes() + begin_, end_ - begin_}; }
  std::size_t size() const { return end_ - begin_; }
  void consume(std::size_t n) { begin_ += n; }

  // Free space after the pending bytes, at least `want` bytes of it. Grows by doubling, so a
  // large frame is read in a few steps; the caller bounds what is pending (one frame).
  std::span<std::uint8_t> space(std::size_t want) {
    if (begin_ == end_) begin_ = end_ = 0;
    if (capacity() - end_ >= want) return tail();
    if (begin_ > 0) {
      std::memmove(bytes(), bytes() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (capacity() - end_ < want) {
      std::size_t grown = std::max(capacity() * 2, end_ + want);
      std::vector<std::uint64_t> larger((grown + 7) / 8);
      if (end_ > 0) std::memcpy(larger.data(), bytes(), end_);
      words_ = std::move(larger);
    }
    return tail();
  }
  void filled(std::size_t n) { end_ += n; }

  // Gives back a buffer a large frame left behind once nothing is pending.
  void shrink_when_empty(std::size_t keep) {
    if (begin_ != end_ || capacity() <= keep) return;
    words_ = std::vector<std::uint64_t>();
    begin_ = end_ = 0;
  }

 private:
  std::uint8_t* bytes() { return reinterpret_cast<std::uint8_t*>(words_.data()); }
  const std::uint8_t* bytes() const { return reinterpret_cast<const std::uint8_t*>(words_.data()); }
  std::size_t capacity() const { return words_.size() * 8; }
  std::span<std::uint8_t> tail() { return {bytes() + end_, capacity() - end_}; }

  std::vector<std::uint64_t> words_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Emptied output blocks, shared by all connections so that steady traffic allocates nothing.
class BlockPool {
 public:
  collab::Bytes take() {
    if (spare_.empty()) {
      collab::Bytes block;
      block.reserve(kOutputBlock);
      return block;
    }
    collab::Bytes block = std::move(spare_.back());
    spare_.pop_back();
    return block;
  }
  void give(collab::Bytes block) {
    if (spare_.size() >= kSpareBlocks) return;
    block.clear();
    spare_.push_back(std::move(block));
  }

 private:
  std::vector<collab::Bytes> spare_;
};

// Bytes waiting for a socket, in order: a queue of blocks, so that appending and sending
// never move what is already queued, however much waits.
class OutputQueue {
 public:
  std::size_t size() const { return size_; }

  void append(std::span<const std::uint8_t> bytes, BlockPool& pool) {
    size_ += bytes.size();
    while (!bytes.empty()) {
      if (blocks_.empty() || blocks_.back().size() == kOutputBlock) blocks_.push_back(pool.take());
      collab::Bytes& back = blocks_.back();
      const std::size_t n = std::min(bytes.size(), kOutputBlock - back.size());
      back.insert(back.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
      bytes = bytes.subspan(n);
    }
  }

  // Up to `max` pieces of what waits, in order.
  int gather(iovec* iov, int max) const {
    int n = 0;
    std::size_t skip = sent_;
    for (auto it = blocks_.begin(); it != blocks_.end() && n < max; ++it, ++n) {
      iov[n].iov_base = const_cast<std::uint8_t*>(it->data()) + skip;
      iov[n].iov_len = it->size() - skip;
      skip = 0;
    }
    return n;
  }

  void consume(std::size_t n, BlockPool& pool) {
    size_ -= n;
    while (n > 0) {
      const std::size_t in_front = blocks_.front().size() - sent_;
      if (n < in_front) {
        sent_ += n;
        return;
      }
      n -= in_front;
      sent_ = 0;
      pool.give(std::move(blocks_.front()));
      blocks_.pop_front();
    }
  }

 private:
  std::deque<collab::Bytes> blocks_;
  std::size_t sent_ = 0;  // into blocks_.front()
  std::size_t size_ = 0;  // unsent bytes
};

using SteadyTime = std::chrono::steady_clock::time_point;

struct Connection {
  Fd fd;
  ClientId id = 0;
  bool control = false;
  InputBuffer in;
  std::string line_buffer;
  std::uint64_t line_number = 0;
  bool read_closed = false;
  // The peer hung up: what waits for it is thrown away, and what it sent is still read.
  bool peer_closed = false;
  // Epoll reported a hang-up: while the connection is not read from it is taken off the
  // epoll set, since a hang-up is reported whatever the interest.
  bool hung_up = false;
  bool registered = true;
  OutputQueue out;
  // Back-pressure. `waiting_on`: the connections whose full output this connection's
  // traffic went to; it is not read from until each of them has drained below the low-water
  // mark (its own id is there when it does not read its own answers). `waiters`: the
  // connections waiting on this one.
  std::set<ClientId> waiting_on;
  std::set<ClientId> waiters;
  // When the output last became full or last moved while full.
  SteadyTime progress{};
  std::optional<std::string> drop_reason;
  // Whether the participant is told why, with a failure event, before the connection closes.
  bool tell_reason = false;
  // The events this connection is registered for.
  std::uint32_t interest = 0;
  // Listed for the end of this loop turn.
  bool touched = false;

  std::size_t unsent() const { return out.size(); }
};

}  // namespace

struct Server::Impl {
  ServerOptions options;
  Broker& broker;
  std::unique_ptr<Listener> main;
  std::unique_ptr<Listener> control;
  Fd wake;
  Fd epoll;
  bool stopping = false;
  std::map<ClientId, std::unique_ptr<Connection>> connections;
  ClientId next_id = 1;
  collab::DecodeLimits limits;
  // Connections with something to do at the end of this loop turn: output to flush, a
  // changed interest, or a drop.
  std::vector<Connection*> touched;
  // Reused for every relayed frame.
  DocumentRecipients recipients;
  collab::Bytes relay_frame;
  BlockPool blocks;
  // The connection whose frames (or control lines) are being handled: whatever it makes the
  // broker send counts against it.
  Connection* sender = nullptr;
  // Unsent output of all connections together, and whether it passed max_queued_bytes (until
  // it falls below three quarters of it, nobody is read from).
  std::size_t queued = 0;
  bool queue_full = false;
  // Connections whose output is over the high-water mark.
  std::set<ClientId> full;
  // Connections that may read again: their buffered frames are handled next turn.
  std::vector<ClientId> resumed;

  // Makes `c` the sender while its frames or lines are handled.
  struct SenderScope {
    Impl& impl;
    SenderScope(Impl& i, Connection& c) : impl(i) { impl.sender = &c; }
    ~SenderScope() { impl.sender = nullptr; }
  };

  Impl(ServerOptions o, Broker& b) : options(std::move(o)), broker(b) {
    limits.max_frame_bytes = options.max_frame_bytes;
    limits.traversal_limit_words = options.max_frame_bytes / 8 + 1024;
  }

  void touch(Connection& c) {
    if (c.touched) return;
    c.touched = true;
    touched.push_back(&c);
  }

  void drop(Connection& c, std::string reason, bool tell = false) {
    if (c.drop_reason) return;
    c.drop_reason = std::move(reason);
    c.tell_reason = tell;
    touch(c);
  }

  std::size_t low_water() const { return options.max_output_bytes / 2; }

  bool paused(const Connection& c) const { return !c.waiting_on.empty() || queue_full; }

  // `waiter` is not read from until `full_one` drains below the low-water mark.
  void wait_on(Connection& waiter, Connection& full_one) {
    waiter.waiting_on.insert(full_one.id);
    full_one.waiters.insert(waiter.id);
  }

  void resume(Connection& c) {
    if (paused(c) || c.drop_reason) return;
    resumed.push_back(c.id);
    touch(c);
  }

  // Called whenever a connection's output shrank.
  void drained(Connection& c, std::size_t n) {
    queued -= n;
    if (c.unsent() <= options.max_output_bytes) full.erase(c.id);
    if (c.unsent() <= low_water() && !c.waiters.empty()) {
      for (ClientId w : std::exchange(c.waiters, {})) {
        auto it = connections.find(w);
        if (it == connections.end()) continue;
        it->second->waiting_on.erase(c.id);
        resume(*it->second);
      }
    }
    if (queue_full && queued <= options.max_queued_bytes / 4 * 3) {
      queue_full = false;
      log::info(kLog, "queued output drained; reading again", {{"bytes", queued}});
      for (auto& [id, other] : connections) resume(*other);
    }
  }

  Result<void> watch(int fd, std::uint32_t events, std::uint64_t tag) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = tag;
    if (::epoll_ctl(epoll.fd, EPOLL_CTL_ADD, fd, &ev) != 0) return fail(os_error("epoll_ctl"));
    return {};
  }

  // Reads while there is input and it is not held back, writes while there is output.
  void update_interest(Connection& c) {
    std::uint32_t wanted = (c.read_closed || paused(c) ? 0u : std::uint32_t{EPOLLIN}) |
                           (c.unsent() > 0 ? std::uint32_t{EPOLLOUT} : 0u);
    const bool register_it = !(c.hung_up && wanted == 0);
    if (wanted == c.interest && register_it == c.registered) return;
    epoll_event ev{};
    ev.events = wanted;
    ev.data.u64 = c.id;
    int op = !register_it ? EPOLL_CTL_DEL : c.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (::epoll_ctl(epoll.fd, op, c.fd.fd, &ev) != 0) {
      drop(c, os_error("epoll_ctl"));
      return;
    }
    c.interest = wanted;
    c.registered = register_it;
  }

  // Tells a client past max_clients why, as far as its socket takes it at once, and closes it.
  void refuse(int fd, bool is_control) {
    Fd closing(fd);
    const std::string reason =
        fmt::format("the broker serves at most {} clients at once", options.max_clients);
    log::warn(kLog, "refused a client", {{"reason", reason}});
    if (is_control) {
      const std::string line = json::dump(Json{{"ok", false}, {"error", reason}}) + "\n";
      [[maybe_unused]] auto n = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    } else {
      const auto failure = collab::encode(collab::BrokerEvent(collab::FailedPoll{reason}));
      [[maybe_unused]] auto n =
          ::send(fd, failure.data(), failure.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
  }

  void accept_all(Listener& l, bool is_control) {
    for (;;) {
      int fd = ::accept4(l.fd.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
          log::warn(kLog, "accept failed", {{"error", std::strerror(errno)}});
        return;
      }
      if (connections.size() >= options.max_clients) {
        refuse(fd, is_control);
        continue;
      }
      auto c = std::make_unique<Connection>();
      c->fd = Fd(fd);
      c->id = next_id++;
      c->control = is_control;
      if (auto watched = watch(fd, EPOLLIN, c->id); !watched) {
        log::warn(kLog, "cannot serve a client", {{"error", watched.error().display()}});
        continue;
      }
      c->interest = EPOLLIN;
      if (!is_control) broker.connect(c->id);
      log::debug(kLog, is_control ? "control client connected" : "client connected",
                 {{"client", c->id}});
      connections.emplace(c->id, std::move(c));
    }
  }

  // Queues bytes for `c`. When that fills c's output, the sender waits for it.
  void enqueue(Connection& c, std::span<const std::uint8_t> frame) {
    if (c.drop_reason || c.peer_closed) return;
    c.out.append(frame, blocks);
    queued += frame.size();
    touch(c);
    if (c.unsent() > options.max_output_bytes) {
      if (full.insert(c.id).second) c.progress = std::chrono::steady_clock::now();
      if (sender) wait_on(*sender, c);
    }
    if (!queue_full && queued > options.max_queued_bytes) {
      queue_full = true;
      log::warn(kLog, "queued output passed its cap; reading from nobody until it drains",
                {{"bytes", queued}, {"cap", options.max_queued_bytes}});
    }
  }

  void enqueue(ClientId to, std::span<const std::uint8_t> frame) {
    auto it = connections.find(to);
    if (it != connections.end()) enqueue(*it->second, frame);
  }

  // Drops the connections whose output has been full, without a byte taken, for
  // stall_timeout: they hold back everyone who sends to them.
  void drop_stalled(SteadyTime now) {
    for (ClientId id : full) {
      auto it = connections.find(id);
      if (it == connections.end()) continue;
      Connection& c = *it->second;
      if (now - c.progress < options.stall_timeout) continue;
      drop(c,
           fmt::format(
               "it has read nothing for {} ms while {} bytes wait for it; it is not reading",
               std::chrono::duration_cast<std::chrono::milliseconds>(options.stall_timeout).count(),
               c.unsent()));
    }
  }

  void flush(Connection& c) {
    while (c.unsent() > 0 && !c.drop_reason) {
      iovec iov[kMaxIov];
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = static_cast<std::size_t>(c.out.gather(iov, kMaxIov));
      std::size_t want = 0;
      for (std::size_t i = 0; i < msg.msg_iovlen; ++i) want += iov[i].iov_len;
      ssize_t written = ::sendmsg(c.fd.fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (written < 0) {
        if (errno == EINTR) continue;
        if (errno == EPIPE || errno == ECONNRESET) {
          // The peer hung up: nothing more reaches it. What it sent before is still read, and
          // the end of its stream closes the connection as a normal disconnect.
          c.peer_closed = true;
          const std::size_t n = c.unsent();
          c.out.consume(n, blocks);
          drained(c, n);
          touch(c);
        } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
          drop(c, os_error("write failed"));
        }
        break;
      }
      if (written > 0 && full.contains(c.id)) c.progress = std::chrono::steady_clock::now();
      c.out.consume(static_cast<std::size_t>(written), blocks);
      drained(c, static_cast<std::size_t>(written));
      if (static_cast<std::size_t>(written) < want) break;  // the socket is full for now
    }
  }

  // Document bytes on the sender's own route: checked in place and sent on as one document
  // event frame, with no ClientMessage built; the bytes are copied once, into each
  // recipient's output.
  void relay(Connection& c, const collab::DocumentBytesView& view) {
    dispatch();  // whatever the broker queued before goes out first
    if (auto relayed = broker.relay_document_bytes(c.id, view.kind, view.bytes, recipients);
        !relayed) {
      drop(c, "protocol error: " + relayed.error().display(), true);
      return;
    }
    if (recipients.same_route.empty() && recipients.other_agents.empty()) return;
    const auto framing = collab::document_event_framing(view.kind, view.bytes.size());
    auto send_document = [&](ClientId to) {
      auto it = connections.find(to);
      if (it == connections.end()) return;
      if (!framing) {
        relay_frame.clear();
        collab::append_document_event(relay_frame, view.kind, view.bytes);
        enqueue(*it->second, relay_frame);
        return;
      }
      static constexpr std::uint8_t kZeros[8] = {};
      enqueue(*it->second, framing->header);
      enqueue(*it->second, view.bytes);
      enqueue(*it->second, std::span(kZeros, framing->padding));
    };
    for (ClientId to : recipients.same_route) send_document(to);
    if (view.kind == collab::MutationKind::Incremental) {
      for (ClientId to : recipients.other_agents) send_document(to);
    } else if (!recipients.other_agents.empty()) {
      // Agents on other routes get a snapshot as a peer application's state.
      relay_frame = collab::encode(collab::BrokerEvent(collab::DocumentEvent{collab::PeerState{
          *recipients.route, collab::Bytes(view.bytes.begin(), view.bytes.end())}}));
      for (ClientId to : recipients.other_agents) enqueue(to, relay_frame);
    }
  }

  // Handles the whole frames that are buffered, until the connection has to wait.
  void handle_frames(Connection& c) {
    SenderScope scope(*this, c);
    while (!c.drop_reason && !paused(c)) {
      auto pending = c.in.pending();
      auto length = collab::frame_length(pending, limits);
      if (!length) {
        drop(c, "bad frame: " + length.error().display(), true);
        return;
      }
      if (!*length) return;
      auto frame = pending.first(**length);
      c.in.consume(**length);  // the bytes stay in place until the next read
      if (auto view = collab::read_document_bytes(frame, limits)) {
        relay(c, *view);
        continue;
      }
      auto message = collab::decode_client_message(frame, limits);
      if (!message) {
        drop(c, "bad frame: " + message.error().display(), true);
        return;
      }
      if (auto received = broker.receive(c.id, std::move(*message)); !received) {
        drop(c, "protocol error: " + received.error().display(), true);
        return;
      }
      dispatch();  // answers count against their sender at once
    }
  }

  void handle_lines(Connection& c, bool at_end) {
    SenderScope scope(*this, c);
    std::size_t start = 0;
    while (!c.drop_reason && !paused(c)) {
      std::size_t nl = c.line_buffer.find('\n', start);
      if (nl == std::string::npos) break;
      control_line(c, std::string_view(c.line_buffer).substr(start, nl - start));
      start = nl + 1;
    }
    c.line_buffer.erase(0, start);
    if (paused(c)) return;  // the lines left are handled when it may go on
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
    enqueue(c, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    dispatch();
  }

  // Reads up to a budget per turn, so that one busy client cannot starve the others. A
  // short read means the socket had nothing more; the next turn reads what comes later.
  void read_participant(Connection& c) {
    std::size_t total = 0;
    while (total < kReadBudget && !c.drop_reason && !paused(c)) {
      auto space = c.in.space(kReadChunk);
      ssize_t n = ::read(c.fd.fd, space.data(), space.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != ECONNRESET) {
        if (errno != EAGAIN && errno != EWOULDBLOCK) drop(c, os_error("read failed"));
        break;
      }
      // A reset is a hang-up that left some of our output unread: the end of the stream.
      if (n <= 0) {
        if (c.in.size() > 0) {
          drop(c,
               fmt::format("disconnected inside a frame ({} bytes of it received)", c.in.size()));
        } else {
          drop(c, "disconnected");
        }
        break;
      }
      c.in.filled(static_cast<std::size_t>(n));
      total += static_cast<std::size_t>(n);
      handle_frames(c);
      if (static_cast<std::size_t>(n) < space.size()) break;
    }
    c.in.shrink_when_empty(kKeptInputCapacity);
  }

  void read_control(Connection& c) {
    std::uint8_t buf[kReadChunk];
    std::size_t total = 0;
    while (total < kReadBudget && !c.drop_reason && !c.read_closed && !paused(c)) {
      ssize_t n = ::read(c.fd.fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != ECONNRESET) {
        if (errno != EAGAIN && errno != EWOULDBLOCK) drop(c, os_error("read failed"));
        return;
      }
      if (n <= 0) {
        handle_lines(c, true);
        c.read_closed = true;
        touch(c);
        return;
      }
      total += static_cast<std::size_t>(n);
      c.line_buffer.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
      handle_lines(c, false);
      if (static_cast<std::size_t>(n) < sizeof buf) return;
    }
  }

  void dispatch() {
    for (auto& d : broker.take_deliveries()) {
      const collab::Bytes frame = collab::encode(d.event);
      for (ClientId to : d.to) enqueue(to, frame);
    }
  }

  void on_event(Connection& c, std::uint32_t events) {
    touch(c);
    if (events & (EPOLLHUP | EPOLLERR)) c.hung_up = true;
    if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) && !c.read_closed && !paused(c)) {
      if (c.control) {
        read_control(c);
      } else {
        read_participant(c);
      }
    }
    if ((events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) && c.unsent() > 0) flush(c);
  }

  // The end of a loop turn: what the broker queued goes out, every connection with output
  // writes it once, and connections that are done are closed.
  void finish_turn() {
    dispatch();
    // Flushing only lists connections that were waiting (to read again next turn): they are
    // listed already, or are appended and reached by this loop.
    for (std::size_t i = 0; i < touched.size(); ++i) {
      Connection& c = *touched[i];
      if (!c.drop_reason && c.unsent() > 0) flush(c);
      if (!c.drop_reason && c.read_closed && c.unsent() == 0 && !paused(c))
        c.drop_reason = "closed";
      if (!c.drop_reason) update_interest(c);
    }
    std::vector<Connection*> done;
    done.swap(touched);
    for (Connection* c : done) {
      // A connection being closed stays marked, so nothing lists it again.
      if (c->drop_reason) {
        close(*c);
      } else {
        c->touched = false;
      }
    }
  }

  // Connections that may read again handle what they had buffered.
  void handle_resumed() {
    for (ClientId id : std::exchange(resumed, {})) {
      auto it = connections.find(id);
      if (it == connections.end()) continue;
      Connection& c = *it->second;
      if (c.drop_reason || paused(c)) continue;
      touch(c);
      if (c.control) {
        handle_lines(c, c.read_closed);
      } else {
        handle_frames(c);
      }
    }
  }

  // Nobody waits on a closed connection, and it waits on nobody.
  void forget_waits(Connection& c) {
    for (ClientId w : std::exchange(c.waiters, {})) {
      auto it = connections.find(w);
      if (it == connections.end()) continue;
      it->second->waiting_on.erase(c.id);
      resume(*it->second);
    }
    for (ClientId f : std::exchange(c.waiting_on, {})) {
      auto it = connections.find(f);
      if (it != connections.end()) it->second->waiters.erase(c.id);
    }
    full.erase(c.id);
    const std::size_t n = c.unsent();
    c.out.consume(n, blocks);
    drained(c, n);
  }

  void close(Connection& c) {
    const std::string reason = *c.drop_reason;
    if (c.control) {
      log::debug(kLog, "control client left", {{"client", c.id}, {"reason", reason}});
    } else if (reason == "disconnected") {
      log::info(kLog, "participant disconnected",
                {{"client", c.id}, {"participant", broker.describe_client(c.id)}});
      broker.disconnect(c.id, reason);
    } else {
      log::warn(
          kLog, "dropped a client",
          {{"client", c.id}, {"participant", broker.describe_client(c.id)}, {"reason", reason}});
      if (c.tell_reason) {
        // Best effort: what is queued, then the failure event, as far as the socket takes it.
        auto failure = collab::encode(collab::BrokerEvent(collab::FailedPoll{reason}));
        c.out.append(failure, blocks);
        queued += failure.size();
        c.drop_reason.reset();
        flush(c);
        c.drop_reason = reason;
      }
      broker.disconnect(c.id, reason);
    }
    forget_waits(c);
    connections.erase(c.id);
  }

  Result<void> run() {
    epoll_event events[kMaxEvents];
    while (!stopping) {
      int timeout = -1;
      if (!resumed.empty()) {
        timeout = 0;
      } else if (!full.empty()) {
        // Often enough to notice a stalled reader on time.
        timeout = static_cast<int>(std::clamp<std::int64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(options.stall_timeout).count() /
                4,
            1, 250));
      }
      int n = ::epoll_wait(epoll.fd, events, kMaxEvents, timeout);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(os_error("epoll_wait"));
      }
      bool accept_main = false, accept_control = false;
      for (int i = 0; i < n; ++i) {
        const std::uint64_t tag = events[i].data.u64;
        if (tag == kWakeTag) {
          std::uint64_t v = 0;
          [[maybe_unused]] auto r = ::read(wake.fd, &v, sizeof v);
          stopping = true;
        } else if (tag == kMainTag) {
          accept_main = true;
        } else if (tag == kControlTag) {
          accept_control = true;
        } else if (auto it = connections.find(tag); it != connections.end()) {
          on_event(*it->second, events[i].events);
        }
      }
      if (stopping) break;
      handle_resumed();
      if (!full.empty()) drop_stalled(std::chrono::steady_clock::now());
      if (accept_main) accept_all(*main, false);
      if (accept_control) accept_all(*control, true);
      finish_turn();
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
  impl->epoll = Fd(::epoll_create1(EPOLL_CLOEXEC));
  if (impl->epoll.fd < 0) return fail(os_error("create an epoll instance"));
  PELM_ASSIGN(impl->main, listen_at(impl->options.socket_path));
  if (!impl->options.control_path.empty()) {
    auto control = listen_at(impl->options.control_path);
    if (!control)
      return std::unexpected(std::move(control).error().context("open the control socket"));
    impl->control = std::move(*control);
  }
  PELM_TRY(impl->watch(impl->wake.fd, EPOLLIN, kWakeTag));
  PELM_TRY(impl->watch(impl->main->fd.fd, EPOLLIN, kMainTag));
  if (impl->control) PELM_TRY(impl->watch(impl->control->fd.fd, EPOLLIN, kControlTag));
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
