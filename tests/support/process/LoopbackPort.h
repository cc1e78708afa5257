// Loopback ports for the servers tests start.
#pragma once

namespace quodeck::test {

// A TCP port on 127.0.0.1 that nothing is bound to when asked (with `udpToo`, free for UDP
// as well: a KDC serves both on one port); 0 when none was found. Another process may take
// it before the caller's server binds it: callers retry with a new port when the start fails.
int FreeLoopbackPort(bool udpToo = false);

// True when something accepts a TCP connection on 127.0.0.1:`port` now.
bool AcceptsOnLoopback(int port);

}  // namespace quodeck::test
