#include "tests/support/files/WithoutFileRights.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

namespace quodeck::test {
namespace {

// Drops the rights from the calling thread's effective set (the raw calls act on this thread
// alone; a user without them drops nothing and succeeds).
bool DropFileRightsOfThisThread() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  for (const int right : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
    data[CAP_TO_INDEX(right)].effective &= ~CAP_TO_MASK(right);
  }
  return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

bool RunWithoutFileRights(const std::function<void()>& work) {
  bool dropped = false;
  std::thread worker([&] {
    dropped = DropFileRightsOfThisThread();
    if (dropped) work();
  });
  worker.join();
  return dropped;
}

}  // namespace quodeck::test
