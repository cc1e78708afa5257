#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "common/CTimeBlock.h"
#include "tests/support/logging/LogCapture.h"

namespace {

using namespace std::chrono_literals;

TEST(CTimeBlock, StartAndEndLinesForNamedAndUnnamedBlocks) {
  quodeck::test::LogCapture capture;
  std::int32_t before = LogControl.blockCounter.load();
  { CTimeBlock named("LoadSettings"); }
  { CTimeBlock first; }
  { CTimeBlock second; }
  std::vector<std::string> lines = capture.Lines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], " *** START LoadSettings");
  EXPECT_EQ(lines[1].rfind("*** END   LoadSettings\tElapsed time 0:0:", 0), 0u) << lines[1];
  EXPECT_EQ(lines[1].back(), ' ');
  EXPECT_EQ(lines[2], " *** START Block " + std::to_string(before + 1));
  EXPECT_EQ(lines[4], " *** START Block " + std::to_string(before + 2));
  EXPECT_EQ(lines[5].rfind("*** END   Block " + std::to_string(before + 2) + "\tElapsed time ", 0), 0u);
}

TEST(CTimeBlock, ElapsedTimeFormat) {
  struct Case {
    std::chrono::milliseconds elapsed;
    const char* text;
  } cases[] = {
      {200ms, "0:0:0:200"},                   // 10:00:00.900 to 10:00:01.100
      {25h, "1:0:0:0"},                       // whole days are dropped
      {1h + 2min + 3s + 4ms, "1:2:3:4"},
      {0ms, "0:0:0:0"},
  };
  for (const Case& c : cases) EXPECT_EQ(CTimeBlock::FormatElapsed(c.elapsed), c.text);
  EXPECT_EQ(CTimeBlock::EndLine("X", 200ms), "*** END   X\tElapsed time 0:0:0:200");
}

TEST(CTimeBlock, CountsEvenWhileTheLogIsOff) {
  LogControl.mode = 0;
  std::int32_t before = LogControl.blockCounter.load();
  { CTimeBlock quiet; }
  EXPECT_EQ(LogControl.blockCounter.load(), before + 1);
}

}  // namespace
