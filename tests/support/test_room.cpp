// pelm-test-room: the smallest room there is. Listens on a Unix socket, accepts one
// participant at a time and prints every message it receives; it never answers. Used by the
// demo until a real broker is around, and handy to watch what a participant says.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <variant>

#include "pelm/collab/codec.hpp"

namespace {

std::string describe(const pelm::collab::ClientMessage& m) {
  using namespace pelm::collab;
  if (const auto* h = std::get_if<Hello>(&m)) {
    return "hello from " + h->participant_id + " on app=" + h->route.app +
           " room=" + h->route.room.to_string() + " record=" + h->route.record.value_or("none");
  }
  if (std::holds_alternative<JoinRequest>(m)) return "join request";
  const auto& room = std::get<RoomMessage>(m);
  if (std::holds_alternative<DocumentRequest>(room.message)) return "document request";
  if (std::holds_alternative<Presence>(room.message)) return "presence";
  if (std::holds_alternative<DocumentBytes>(room.message)) return "document bytes";
  return "another room message";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "--socket") != 0) {
    std::fprintf(stderr, "usage: pelm-test-room --socket PATH\n");
    return 2;
  }
  const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (std::strlen(argv[2]) >= sizeof addr.sun_path) {
    std::fprintf(stderr, "socket path too long\n");
    return 1;
  }
  std::strcpy(addr.sun_path, argv[2]);
  ::unlink(argv[2]);
  if (::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(server, 4) != 0) {
    std::perror("bind");
    return 1;
  }
  for (;;) {
    const int client = ::accept(server, nullptr, nullptr);
    if (client < 0) continue;
    pelm::collab::ClientMessageDecoder decoder;
    std::uint8_t buf[65536];
    for (;;) {
      const ssize_t n = ::read(client, buf, sizeof buf);
      if (n <= 0) break;
      decoder.feed(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)));
      for (;;) {
        auto next = decoder.next();
        if (!next) {
          std::printf("room: bad frame: %s\n", next.error().display().c_str());
          break;
        }
        if (!*next) break;
        std::printf("room: %s\n", describe(**next).c_str());
        std::fflush(stdout);
      }
    }
    ::close(client);
  }
}
