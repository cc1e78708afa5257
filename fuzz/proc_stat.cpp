// The processor time of a helper process, read from the text of /proc/<pid>/stat, whose
// process name (between the first "(" and the last ")") the helper chooses itself: whatever
// that name holds, the sum of the four time fields after it is what is read, and no text makes
// the reader fail in any way but saying so.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/support/FuzzInput.h"
#include "platform/process/ChildHelper.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using platform::process::ProcessorTicksOfStat;
  std::uint64_t ticks = 0;
  // Any text: read, or refused.
  ProcessorTicksOfStat(std::string_view(reinterpret_cast<const char*>(data), size), ticks);

  // A line the kernel would write for a process that named itself with the first field (any
  // bytes, ")" and line breaks too), its times taken from the next four bytes.
  quodeck::fuzz::Fields fields(data, size);
  const std::string name = fields.Next();
  std::uint64_t times[4];
  std::uint64_t sum = 0;
  for (std::uint64_t& time : times) {
    time = static_cast<std::uint64_t>(fields.Byte()) * 1000003u;
    sum += time;
  }
  const std::string line = "4242 (" + name + ") S 1 4242 4242 0 -1 4194560 120 0 0 0 " + std::to_string(times[0]) +
                           " " + std::to_string(times[1]) + " " + std::to_string(times[2]) + " " +
                           std::to_string(times[3]) + " 20 0 1 0 77 1234 5\n";
  ticks = 0;
  if (!ProcessorTicksOfStat(line, ticks) || ticks != sum) std::abort();
  return 0;
}
