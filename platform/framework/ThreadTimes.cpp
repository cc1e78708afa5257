/*
 * Folds the thread CPU clock's two fields into one double: 2 s and 500,000,000 ns give 2.5.
 */
#include "platform/framework/ThreadTimes.h"

#include <time.h>

namespace platform::framework {

double ThreadProcessorSeconds() {
  timespec spent{};
  if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &spent) != 0) return 0.0;
  return static_cast<double>(spent.tv_sec) + static_cast<double>(spent.tv_nsec) / 1e9;
}

}  // namespace platform::framework
