/*
 * Finds a loopback port by letting the kernel assign one to a throwaway socket, and probes a port
 * with a single connect. The search keeps the TCP socket bound while it tries the same number for
 * UDP, then closes both before the number is returned.
 */
#include "tests/support/process/LoopbackPort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace quodeck::test {
namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  return addr;
}

}  // namespace

int FreeLoopbackPort(bool udpToo) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (tcp < 0) return 0;
    sockaddr_in addr = Loopback(0);
    socklen_t length = sizeof addr;
    if (::bind(tcp, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(tcp, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
      ::close(tcp);
      return 0;
    }
    bool free = true;
    if (udpToo) {
      int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      // getsockname has put the kernel's choice into addr, so UDP is tried on that same number. If
      // it is taken, the next of 20 attempts starts with a fresh one.
      free = udp >= 0 && ::bind(udp, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      if (udp >= 0) ::close(udp);
    }
    ::close(tcp);
    if (free) return ntohs(addr.sin_port);
  }
  return 0;
}

bool AcceptsOnLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr = Loopback(port);
  bool accepted = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return accepted;
}

}  // namespace quodeck::test
