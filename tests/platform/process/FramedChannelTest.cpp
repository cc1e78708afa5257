// The framing both ends of a helper's channel use: whole frames survive any size and split,
// a frame is refused before its body when it is longer than the reader allows, a peer that is
// gone is an error and never a SIGPIPE.
#include "platform/process/FramedChannel.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace {

using namespace platform::process;
using Clock = std::chrono::steady_clock;

// A connected pair of stream sockets, closed at the end of the test.
struct SocketPair {
  int fd[2] = {-1, -1};
  SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
  ~SocketPair() {
    CloseEnd(0);
    CloseEnd(1);
  }
  void CloseEnd(int i) {
    if (fd[i] >= 0) close(fd[i]);
    fd[i] = -1;
  }
};

void WriteRaw(int fd, const std::string& bytes) {
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

Clock::time_point Soon() { return Clock::now() + std::chrono::seconds(30); }

TEST(FramedChannel, HeaderIsFourBytesLittleEndianLength) {
  SocketPair pair;
  ASSERT_TRUE(WriteFrame(pair.fd[0], "abc"));
  char bytes[7];
  ASSERT_EQ(read(pair.fd[1], bytes, sizeof bytes), 7);
  EXPECT_EQ(std::string(bytes, 7), std::string("\x03\x00\x00\x00" "abc", 7));

  // 0x00010203 bytes announced, read back as that length.
  WriteRaw(pair.fd[0], std::string("\x03\x02\x01\x00", 4));
  std::string frame;
  EXPECT_EQ(ReadFrameBy(pair.fd[1], frame, 0x10202, Soon()), FrameIo::TooBig);
}

// Frames of every size arrive whole, in order, through both the blocking and the timed calls,
// also when they are larger than the socket's buffer (the writer runs on its own thread).
TEST(FramedChannel, FramesArriveWholeAndInOrder) {
  const std::string frames[] = {"", "x", std::string(65537, 'a'), std::string(3 << 20, 'b'),
                                std::string("\0\x01\xff binary", 10)};
  SocketPair pair;
  std::thread writer([&] {
    for (const auto& frame : frames) EXPECT_TRUE(WriteFrame(pair.fd[0], frame));
    for (const auto& frame : frames) EXPECT_EQ(WriteFrameBy(pair.fd[0], frame, Soon()), FrameIo::Ok);
  });
  for (const auto& expected : frames) {
    std::string frame = "stale";
    ASSERT_TRUE(ReadFrame(pair.fd[1], frame, 4 << 20));
    EXPECT_EQ(frame, expected);
  }
  for (const auto& expected : frames) {
    std::string frame = "stale";
    ASSERT_EQ(ReadFrameBy(pair.fd[1], frame, 4 << 20, Soon()), FrameIo::Ok);
    EXPECT_EQ(frame, expected);
  }
  writer.join();
}

// What a broken or hostile writer leaves on the stream, and what each reader makes of it.
TEST(FramedChannel, BrokenStreamsAreRefused) {
  struct Case {
    const char* what;
    std::string bytes;  // written, then the writer's end is closed
    std::size_t max;
    FrameIo timed;
  };
  const Case cases[] = {
      {"nothing at all", "", 100, FrameIo::Closed},
      {"half a header", std::string("\x05\x00", 2), 100, FrameIo::Closed},
      {"a body cut short", std::string("\x05\x00\x00\x00" "ab", 6), 100, FrameIo::Closed},
      {"a length above the reader's bound", std::string("\x65\x00\x00\x00", 4) + std::string(101, 'z'),
       100, FrameIo::TooBig},
      {"a 4 GiB length and no body", std::string("\xff\xff\xff\xff", 4), 1 << 20, FrameIo::TooBig},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool timed : {false, true}) {
      SocketPair pair;
      WriteRaw(pair.fd[0], c.bytes);
      pair.CloseEnd(0);
      std::string frame = "stale";
      if (timed) {
        EXPECT_EQ(ReadFrameBy(pair.fd[1], frame, c.max, Soon()), c.timed);
      } else {
        EXPECT_FALSE(ReadFrame(pair.fd[1], frame, c.max));
      }
      EXPECT_EQ(frame, "");
    }
  }
}

TEST(FramedChannel, LengthEqualToTheBoundIsAccepted) {
  SocketPair pair;
  ASSERT_TRUE(WriteFrame(pair.fd[0], std::string(100, 'q')));
  std::string frame;
  EXPECT_TRUE(ReadFrame(pair.fd[1], frame, 100));
  EXPECT_EQ(frame.size(), 100u);
}

TEST(FramedChannel, TimedReadAndWriteStopAtTheDeadline) {
  SocketPair pair;
  std::string frame;
  // Nothing comes: the read gives up at its deadline.
  EXPECT_EQ(ReadFrameBy(pair.fd[1], frame, 100, Clock::now() + std::chrono::milliseconds(50)),
            FrameIo::TimedOut);
  // Half a frame comes: the same.
  WriteRaw(pair.fd[0], std::string("\x05\x00\x00\x00" "ab", 6));
  EXPECT_EQ(ReadFrameBy(pair.fd[1], frame, 100, Clock::now() + std::chrono::milliseconds(50)),
            FrameIo::TimedOut);
  // Nobody reads: a frame larger than the socket's buffer cannot be written by the deadline.
  EXPECT_EQ(WriteFrameBy(pair.fd[0], std::string(8 << 20, 'w'), Clock::now() + std::chrono::milliseconds(50)),
            FrameIo::TimedOut);
}

// Writing to a peer that has gone fails; were it a SIGPIPE, this test binary would die of it
// (its action is the default here, checked first).
TEST(FramedChannel, GonePeerIsAnErrorNotASignal) {
  struct sigaction current {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &current), 0);
  ASSERT_EQ(current.sa_handler, SIG_DFL);
  {
    SocketPair pair;
    pair.CloseEnd(1);
    EXPECT_FALSE(WriteFrame(pair.fd[0], "hello"));
  }
  {
    SocketPair pair;
    pair.CloseEnd(1);
    EXPECT_EQ(WriteFrameBy(pair.fd[0], "hello", Soon()), FrameIo::Closed);
  }
}

}  // namespace
