#include "host/net/FileLimit.h"

#include <algorithm>

#include <sys/resource.h>

namespace host::net {

std::uint64_t RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return OpenFileLimit();
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // An unlimited hard limit is not a count the kernel takes for descriptors (it caps them at
    // fs.nr_open): the raise is refused then, and the soft limit stays.
    ::setrlimit(RLIMIT_NOFILE, &raised);
  }
  return OpenFileLimit();
}

std::uint64_t OpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;  // the usual default
  if (limit.rlim_cur == RLIM_INFINITY) return kMostConnections;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

std::size_t ConnectionCapacity(std::uint64_t fileLimit, std::uint64_t reserve) {
  const std::uint64_t kept = std::min(reserve, fileLimit / 2);
  const std::uint64_t places = fileLimit - kept;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(places, 1, kMostConnections));
}

std::size_t AddressShare(std::size_t places) {
  return std::clamp<std::size_t>(places / 4, 1, kMostPerAddress);
}

}  // namespace host::net
