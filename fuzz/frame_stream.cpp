// The frames a helper process writes to the server (platform/process/FramedChannel.h): whatever
// bytes come down the channel, both readers agree, never hand out a frame above their bound,
// and every frame they hand out is exactly the bytes that followed its header. The first byte
// of the input sets the bound (times 16), the rest is the stream.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/process/FramedChannel.h"

namespace {

using namespace platform::process;

// A socket pair holding `bytes` with its writing end closed: reads never block.
struct Stream {
  int fd[2] = {-1, -1};
  explicit Stream(std::string_view bytes) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd) != 0) std::abort();
    if (!bytes.empty() && write(fd[0], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      std::abort();
    }
    close(fd[0]);
  }
  ~Stream() { close(fd[1]); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t max = static_cast<std::size_t>(data[0]) * 16;
  // Kept below a socket's buffer, so that the whole stream fits before anyone reads.
  std::string_view stream(reinterpret_cast<const char*>(data) + 1, std::min<std::size_t>(size - 1, 64 * 1024));

  Stream timed(stream), blocking(stream);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::size_t offset = 0;
  for (;;) {
    std::string frame, again;
    FrameIo io = ReadFrameBy(timed.fd[1], frame, max, deadline);
    bool ok = ReadFrame(blocking.fd[1], again, max);
    if (ok != (io == FrameIo::Ok) || frame != again) std::abort();
    if (io != FrameIo::Ok) {
      if (io != FrameIo::Closed && io != FrameIo::TooBig) std::abort();
      if (!frame.empty()) std::abort();
      break;
    }
    if (frame.size() > max || offset + 4 + frame.size() > stream.size()) std::abort();
    if (stream.substr(offset + 4, frame.size()) != frame) std::abort();
    offset += 4 + frame.size();
  }
  return 0;
}
