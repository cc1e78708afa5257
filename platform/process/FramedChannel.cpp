/*
 * Moves length-prefixed frames over a descriptor in two styles that share one header encoding: a
 * blocking pair answering true or false, and a pair bound by a deadline answering a FrameIo. Each
 * call transfers the four header bytes first and the body after, looping until the full count has
 * moved, since one system call may transfer less. Nothing is remembered between calls, so a
 * failure part way leaves the stream inside a frame, where the next header can no longer be found.
 * Header and body go out in separate calls, so two writers on one descriptor must not overlap.
 */
#include "platform/process/FramedChannel.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace platform::process {
namespace {

using Clock = std::chrono::steady_clock;

// Shifting fixes the byte order whatever the host's own is: length 300 (0x12C) becomes 2C 01 00
// 00.
void EncodeLength(std::uint32_t length, unsigned char out[4]) {
  out[0] = static_cast<unsigned char>(length);
  out[1] = static_cast<unsigned char>(length >> 8);
  out[2] = static_cast<unsigned char>(length >> 16);
  out[3] = static_cast<unsigned char>(length >> 24);
}

// Each byte is widened before its shift; in[3] would otherwise be promoted to a signed int, and
// 0x80 or more shifted by 24 reaches the sign bit.
std::uint32_t DecodeLength(const unsigned char in[4]) {
  return static_cast<std::uint32_t>(in[0]) | (static_cast<std::uint32_t>(in[1]) << 8) |
         (static_cast<std::uint32_t>(in[2]) << 16) | (static_cast<std::uint32_t>(in[3]) << 24);
}

// A descriptor that fstat cannot examine counts as no socket, so the plain read or write call is
// used and reports the error.
bool IsSocket(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

// One write of at most `size` bytes: send() with MSG_NOSIGNAL on a socket, write() otherwise.
ssize_t WriteSome(int fd, bool socket, const char* data, std::size_t size) {
  if (socket) return send(fd, data, size, MSG_NOSIGNAL);
  return write(fd, data, size);
}

bool WriteAll(int fd, bool socket, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = WriteSome(fd, socket, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // The descriptor is non-blocking and its buffer is full: sleep in poll() without a time
        // limit rather than spin, then try the same bytes again.
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, -1) < 0 && errno != EINTR) return false;
        continue;
      }
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads exactly `size` bytes; false on end of input or an error.
bool ReadAll(int fd, char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = read(fd, data, size);
    // End of input gives the same answer before the first byte and in the middle of a frame.
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, -1) < 0 && errno != EINTR) return false;
        continue;
      }
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Milliseconds left until `deadline` for poll(), rounded up; 0 when it has passed.
int MillisecondsLeft(Clock::time_point deadline) {
  auto now = Clock::now();
  if (now >= deadline) return 0;
  // Rounding down would turn the last 0.4 ms into a timeout of 0 and make WaitReady spin until the
  // deadline.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  // The cap keeps the value within an int. With ten minutes left, WaitReady polls for one minute,
  // finds the deadline still ahead and goes round again.
  return static_cast<int>(std::min<long long>(left, 60'000));
}

// Waits until `fd` is ready for `events` or `deadline` passes. Ok when ready (also on HUP or
// an error condition: the following read or write tells which), TimedOut, or Error.
FrameIo WaitReady(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Recomputed on each pass, so interruptions do not extend the wait. A deadline already passed
    // gives 0, which still looks at the descriptor once.
    int timeout = MillisecondsLeft(deadline);
    pollfd p{fd, events, 0};
    int r = poll(&p, 1, timeout);
    if (r > 0) return FrameIo::Ok;
    if (r < 0) {
      if (errno == EINTR) continue;
      return FrameIo::Error;
    }
    if (Clock::now() >= deadline) return FrameIo::TimedOut;
  }
}

FrameIo WriteAllBy(int fd, bool socket, const char* data, std::size_t size,
                   Clock::time_point deadline) {
  while (size > 0) {
    FrameIo ready = WaitReady(fd, POLLOUT, deadline);
    if (ready != FrameIo::Ok) return ready;
    // MSG_DONTWAIT: poll() said writable, but a large write could still block past the deadline.
    ssize_t n = socket ? send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT) : write(fd, data, size);
    if (n < 0) {
      // Readiness was only a hint; going back to WaitReady charges the retry to the same deadline.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      if (errno == EPIPE || errno == ECONNRESET) return FrameIo::Closed;
      return FrameIo::Error;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return FrameIo::Ok;
}

FrameIo ReadAllBy(int fd, bool socket, char* data, std::size_t size, Clock::time_point deadline) {
  while (size > 0) {
    FrameIo ready = WaitReady(fd, POLLIN, deadline);
    if (ready != FrameIo::Ok) return ready;
    ssize_t n = socket ? recv(fd, data, size, MSG_DONTWAIT) : read(fd, data, size);
    if (n == 0) return FrameIo::Closed;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      if (errno == ECONNRESET) return FrameIo::Closed;
      return FrameIo::Error;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return FrameIo::Ok;
}

}  // namespace

bool ReadFrame(int fd, std::string& frame, std::size_t maxBytes) {
  frame.clear();
  unsigned char header[4];
  if (!ReadAll(fd, reinterpret_cast<char*>(header), sizeof header)) return false;
  std::uint32_t length = DecodeLength(header);
  if (length > maxBytes) return false;
  frame.resize(length);
  if (!ReadAll(fd, frame.data(), length)) {
    frame.clear();
    return false;
  }
  return true;
}

bool WriteFrame(int fd, std::string_view frame) {
  // Checked before the cast to 32 bits: a frame of 4 GiB + 5 bytes would otherwise announce a
  // length of 5.
  if (frame.size() > kMaxFrameBytes) return false;
  bool socket = IsSocket(fd);
  unsigned char header[4];
  EncodeLength(static_cast<std::uint32_t>(frame.size()), header);
  return WriteAll(fd, socket, reinterpret_cast<const char*>(header), sizeof header) &&
         WriteAll(fd, socket, frame.data(), frame.size());
}

FrameIo WriteFrameBy(int fd, std::string_view frame, Clock::time_point deadline) {
  // Refused before any byte is sent, so the stream stays in step.
  if (frame.size() > kMaxFrameBytes) return FrameIo::TooBig;
  bool socket = IsSocket(fd);
  unsigned char header[4];
  EncodeLength(static_cast<std::uint32_t>(frame.size()), header);
  FrameIo io = WriteAllBy(fd, socket, reinterpret_cast<const char*>(header), sizeof header, deadline);
  if (io != FrameIo::Ok) return io;
  // The body gets only the time the header left over, as both share one deadline.
  return WriteAllBy(fd, socket, frame.data(), frame.size(), deadline);
}

FrameIo ReadFrameBy(int fd, std::string& frame, std::size_t maxBytes, Clock::time_point deadline) {
  frame.clear();
  bool socket = IsSocket(fd);
  unsigned char header[4];
  FrameIo io = ReadAllBy(fd, socket, reinterpret_cast<char*>(header), sizeof header, deadline);
  if (io != FrameIo::Ok) return io;
  std::uint32_t length = DecodeLength(header);
  if (length > maxBytes) return FrameIo::TooBig;
  // Grow as bytes arrive rather than trusting the announced length with one allocation: a
  // peer that announces 4 GiB and sends nothing must not make us reserve 4 GiB.
  std::size_t got = 0;
  while (got < length) {
    // An announced 2.5 MiB arrives in passes of 1 MiB, 1 MiB and 0.5 MiB; a length of 0 skips the
    // loop and gives an empty frame with Ok.
    std::size_t chunk = std::min<std::size_t>(length - got, 1u << 20);
    frame.resize(got + chunk);
    io = ReadAllBy(fd, socket, frame.data() + got, chunk, deadline);
    if (io != FrameIo::Ok) {
      frame.clear();
      return io;
    }
    got += chunk;
  }
  return FrameIo::Ok;
}

}  // namespace platform::process
