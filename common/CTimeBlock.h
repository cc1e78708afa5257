// A timing block on the caller's stack: "*** START <name>" when made, "*** END   <name>" with
// the elapsed time when it goes out of scope, both through LogPrint. A block without a name
// is called "Block <n>", n counting the unnamed blocks of the process from 1.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/win32/FileTime.h"

class CTimeBlock {
 public:
  explicit CTimeBlock(const char* name = nullptr);
  ~CTimeBlock();
  CTimeBlock(const CTimeBlock&) = delete;
  CTimeBlock& operator=(const CTimeBlock&) = delete;

  const std::string& Name() const { return m_name; }

  // "h:m:s:ms" without leading zeros; whole days are dropped (25 hours give "1:0:0:0").
  static std::string FormatElapsed(std::chrono::milliseconds elapsed);
  // The end line's text: "*** END   " + name + "\tElapsed time " + FormatElapsed.
  static std::string EndLine(const std::string& name, std::chrono::milliseconds elapsed);

 private:
  std::string m_name;
  std::int32_t m_number = 0;
  SYSTEMTIME m_start{};
  SYSTEMTIME m_end{};
  // The elapsed time is measured on the monotonic clock, so a clock change cannot skew it.
  std::chrono::steady_clock::time_point m_startTick;
};
