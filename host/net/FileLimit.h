// The process's limit of open files, and the connections it leaves room for.
//
// Every connection the host holds is one open descriptor and some 5 KiB of memory while it
// waits for a head (scripts/bench-abuse.sh): an idle or slow client costs little else, so the
// places for connections are as many as the file limit allows, less a reserve for everything
// else the process opens. A host that must bound its memory sets <limits maxConnections>.
#pragma once

#include <cstddef>
#include <cstdint>

namespace host::net {

// Descriptors kept for everything but client connections: the modules and the files they and
// the host open (static files, users files, logs), the sockets to the directory and to upstream
// services, the pipes to helper processes, and each I/O thread's poller and wake-up. Generous:
// a descriptor short there fails a request or a login, a place short only makes a client wait.
inline constexpr std::uint64_t kFileReserve = 1024;

// The most connection places a derived capacity gives (the most a configuration may give too).
inline constexpr std::size_t kMostConnections = 1000000;

// The most places one client address holds by default, however many there are: far above what
// one honest address needs (a browser opens about six connections to a host, so a NAT of some
// forty busy users), and 256 slow connections of one address cost the host about 1.3 MiB (some
// 5 KiB of resident memory each, scripts/bench-abuse.sh).
inline constexpr std::size_t kMostPerAddress = 256;

// Raises the soft limit of open files to the hard limit (a process may, without privilege) and
// returns the soft limit then in force; when the raise is refused the soft limit stays as it was.
// Call at start, before any thread: the limit is the process's.
std::uint64_t RaiseOpenFileLimit();

// The soft limit of open files now in force (RLIMIT_NOFILE); kMostConnections when unlimited.
std::uint64_t OpenFileLimit();

// The connection places a file limit of `fileLimit` leaves once `reserve` descriptors are kept
// aside. A small limit keeps at least half of itself for the connections (the reserve shrinks
// to half the limit), and the result is between 1 and kMostConnections.
std::size_t ConnectionCapacity(std::uint64_t fileLimit, std::uint64_t reserve);

// One client address's share of `places` when no number is given: a quarter of them, at most
// kMostPerAddress, at least 1. The trap it closes: a fixed share is all the places a low file
// limit leaves (a hard limit of 512 leaves 256), and one address's slow heads would fill them
// and keep every other client waiting in the listen queue.
std::size_t AddressShare(std::size_t places);

}  // namespace host::net
