/*
 * Logs a start line on construction and an end line with the elapsed time on destruction.
 * Exceptions from building or logging either line are swallowed, so timing does not disturb the
 * timed code.
 */
#include "common/CTimeBlock.h"

#include "common/Log.h"
#include "platform/win32/Clock.h"

CTimeBlock::CTimeBlock(const char* name) {
  GetLocalTime(&m_start);
  m_startTick = std::chrono::steady_clock::now();
  try {
    if (name != nullptr) {
      m_name = name;
    } else {
      // fetch_add returns the value before the increment, so a counter at 0 gives "Block 1".
      m_number = LogControl.blockCounter.fetch_add(1) + 1;
      m_name = "Block " + std::to_string(m_number);
    }
    LogPrint(" %s", ("*** START " + m_name).c_str());
  } catch (...) {
  }
}

CTimeBlock::~CTimeBlock() {
  GetLocalTime(&m_end);
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_startTick);
  try {
    LogPrint("%s ", EndLine(m_name, elapsed).c_str());
  } catch (...) {
  }
  m_name.clear();
}

std::string CTimeBlock::FormatElapsed(std::chrono::milliseconds elapsed) {
  // A negative duration counts as 0. For 3725042 ms the parts are 42 ms, 5 s, 2 min and 1 h,
  // giving "1:2:5:42".
  long long total = elapsed.count() < 0 ? 0 : elapsed.count();
  long long milliseconds = total % 1000;
  long long seconds = (total / 1000) % 60;
  long long minutes = (total / 60000) % 60;
  long long hours = (total / 3600000) % 24;
  return std::to_string(hours) + ":" + std::to_string(minutes) + ":" + std::to_string(seconds) + ":" +
         std::to_string(milliseconds);
}

std::string CTimeBlock::EndLine(const std::string& name, std::chrono::milliseconds elapsed) {
  return "*** END   " + name + "\tElapsed time " + FormatElapsed(elapsed);
}
