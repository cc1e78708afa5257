#include "common/ServerVariableReader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32/Errors.h"
#include "platform/win32/LastError.h"

namespace {

using quodeck::ReadServerVariable;
using quodeck::ServerVariableRead;

// A getter that answers by the size protocol from `value` (none: unknown), records the buffer
// length of every call, and misbehaves on request.
struct FakeGetter {
  std::optional<std::string> value;
  DWORD missingError = ERROR_INVALID_INDEX;
  DWORD missingSize = 0;         // what a miss reports in *size (0: left as it was)
  bool failSecondRead = false;   // the read at the asked size fails with ERROR_NO_DATA
  bool writeNoZero = false;      // a fitting value is copied without its zero
  bool successReportsZero = false;
  std::vector<DWORD> offered;

  BOOL operator()(char* buffer, DWORD* size) {
    offered.push_back(*size);
    if (!value) {
      if (missingSize != 0) *size = missingSize;
      SetLastError(missingError);
      return FALSE;
    }
    const DWORD needed = static_cast<DWORD>(value->size() + 1);
    if (offered.size() > 1 && failSecondRead) {
      SetLastError(ERROR_NO_DATA);
      return FALSE;
    }
    if (*size < needed) {
      *size = needed;
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    const DWORD written = writeNoZero ? needed - 1 : needed;
    std::memcpy(buffer, value->c_str(), written);
    *size = successReportsZero ? 0 : written;
    return TRUE;
  }
};

// A getter of `value` (none: unknown), with one of its quirks switched on.
FakeGetter Answers(std::optional<std::string> value, bool FakeGetter::*quirk = nullptr) {
  FakeGetter getter;
  getter.value = std::move(value);
  if (quirk != nullptr) getter.*quirk = true;
  return getter;
}

// A getter that knows no value and fails with `error`, reporting `size`.
FakeGetter Misses(DWORD error, DWORD size) {
  FakeGetter getter;
  getter.missingError = error;
  getter.missingSize = size;
  return getter;
}

TEST(ServerVariableReader, ReadsAFittingValueInOneCallAndALongerOneAtTheSizeAskedFor) {
  struct Case {
    std::string name;
    FakeGetter getter;
    DWORD firstRead;
    ServerVariableRead outcome;
    DWORD error;
    std::string value;  // "kept" when unchanged
    std::vector<DWORD> offered;
  };
  const std::string fits(255, 'f');
  const std::string longer(700, 'l');
  const std::string kilo(1023, 'k');
  const Case cases[] = {
      {"fits", Answers(fits), 256, ServerVariableRead::Value, 0, fits, {256}},
      {"empty", Answers(""), 256, ServerVariableRead::Value, 0, "", {256}},
      {"longer", Answers(longer), 256, ServerVariableRead::Value, 0, longer, {256, 701}},
      {"longer fits a kilobyte", Answers(longer), quodeck::kMaxFirstRead, ServerVariableRead::Value, 0, longer, {1024}},
      {"first read capped", Answers(kilo + "k"), 100000, ServerVariableRead::Value, 0, kilo + "k", {1024, 1025}},
      {"unknown", Answers(std::nullopt), 256, ServerVariableRead::Missing, ERROR_INVALID_INDEX, "kept", {256}},
      // A miss that names a size is still a miss unless it asks for more room than it had.
      {"unknown with a size", Misses(ERROR_NO_DATA, 4000), 256, ServerVariableRead::Missing, ERROR_NO_DATA, "kept",
       {256}},
      {"room within the buffer", Misses(ERROR_INSUFFICIENT_BUFFER, 200), 256, ServerVariableRead::Missing,
       ERROR_INSUFFICIENT_BUFFER, "kept", {256}},
      {"second read fails", Answers(longer, &FakeGetter::failSecondRead), 256, ServerVariableRead::Failed,
       ERROR_NO_DATA, "kept", {256, 701}},
      // Only the bytes the getter says it wrote count.
      {"no zero written", Answers("abc", &FakeGetter::writeNoZero), 256, ServerVariableRead::Value, 0, "abc", {256}},
      {"success of no bytes", Answers("abc", &FakeGetter::successReportsZero), 256, ServerVariableRead::Value, 0, "",
       {256}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGetter getter = c.getter;
    std::string value = "kept";
    const quodeck::ServerVariableResult result = ReadServerVariable(getter, value, c.firstRead);
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(getter.offered, c.offered);
  }
}

TEST(ServerVariableReader, ALambdaOverAContextIsAGetter) {
  const std::string stored = "CORP\\alice";
  int calls = 0;
  std::string value;
  const auto result = ReadServerVariable(
      [&](char* buffer, DWORD* size) {
        ++calls;
        std::memcpy(buffer, stored.c_str(), stored.size() + 1);
        *size = static_cast<DWORD>(stored.size() + 1);
        return TRUE;
      },
      value);
  EXPECT_EQ(result.outcome, ServerVariableRead::Value);
  EXPECT_EQ(value, stored);
  EXPECT_EQ(calls, 1);
}

}  // namespace
