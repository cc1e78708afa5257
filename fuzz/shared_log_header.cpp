// The 100-byte header of the shared-memory log ("%d, %d, %d, %d"), which any process that maps
// the region may have written: parsed, checked against a mapping, and written back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/LogSinks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The reader always has a whole header in front of it: the region is at least that long.
  std::string header(reinterpret_cast<const char*>(data), size < 100 ? size : 100);
  header.resize(100, ' ');
  SharedLogHeader parsed;
  if (!SharedLogHeader::Parse(header.data(), parsed)) return 0;
  const std::size_t mapping = size > 100 ? 100 + (static_cast<std::size_t>(data[100]) << 12) : 65536;
  parsed.FitsMapping(mapping);
  const std::string written = parsed.Format();
  SharedLogHeader again;
  if (written.size() != 100 || !SharedLogHeader::Parse(written.data(), again) || again.position != parsed.position ||
      again.highWater != parsed.highWater || again.wrap != parsed.wrap || again.size != parsed.size) {
    std::abort();
  }
  return 0;
}
