// Frames over a stream socket or pipe: a 4-byte little-endian length, then that many bytes.
//
// Both ends of a helper's channel use this framing: the server through ChildHelper (timed, on
// its socket), the helper programs through the blocking ReadFrame/WriteFrame below on their
// fd 0 and 1. The helper programs link it as `qd_platform_channel_plain`, a copy built without
// sanitizer flags (the libraries they load cannot run under a sanitizer).
//
// Writes on sockets use MSG_NOSIGNAL: a peer that went away gives an error, never SIGPIPE.
// (On a pipe, which has no such flag, the writer must ignore SIGPIPE itself.)
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::process {

// Frames are at most this long, whatever a reader allows (the length field is 32 bits).
inline constexpr std::size_t kMaxFrameBytes = 0xFFFFFFFFu;

// Blocking whole-frame read/write on a file descriptor (the helper side: fd 0 and 1).
// ReadFrame: false on end of input, a read error, or a length above `maxBytes` (then nothing
// of the body is read: the stream is out of step and must be abandoned).
bool ReadFrame(int fd, std::string& frame, std::size_t maxBytes);
// WriteFrame: false on a write error or a frame above kMaxFrameBytes.
bool WriteFrame(int fd, std::string_view frame);

// The timed form the server uses on a non-blocking or blocking socket.
enum class FrameIo { Ok, TimedOut, Closed, TooBig, Error };
// Writes one whole frame before `deadline`; Closed when the peer has gone (EPIPE, ECONNRESET).
FrameIo WriteFrameBy(int fd, std::string_view frame, std::chrono::steady_clock::time_point deadline);
// Reads one whole frame before `deadline`; Closed at end of input (also in the middle of a
// frame), TooBig when the announced length exceeds `maxBytes`.
FrameIo ReadFrameBy(int fd, std::string& frame, std::size_t maxBytes,
                    std::chrono::steady_clock::time_point deadline);

}  // namespace platform::process
