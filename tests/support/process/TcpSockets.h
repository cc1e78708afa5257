// The TCP sockets this process holds open to a port, read from /proc: what a test counts to see
// that connections to a server that went away were closed (none left in CLOSE-WAIT).
#pragma once

namespace quodeck::test {

struct TcpSocketCounts {
  int established = 0;
  int closeWait = 0;  // the peer closed; this process has not closed its end yet
  int other = 0;      // every other state of a socket still open here (connecting, closing)
  int Total() const { return established + closeWait + other; }
};

// The sockets among this process's open descriptors (/proc/self/fd) whose remote end is TCP
// port `remotePort` on any address (IPv4 and IPv6 tables of /proc/self/net). A socket this
// process has closed is not counted, whatever the kernel still keeps of it (FIN-WAIT,
// TIME-WAIT). All zero when /proc cannot be read.
TcpSocketCounts OwnTcpSocketsTo(int remotePort);

}  // namespace quodeck::test
