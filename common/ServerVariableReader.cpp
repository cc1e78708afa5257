#include "common/ServerVariableReader.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/win32/Errors.h"
#include "platform/win32/LastError.h"

namespace quodeck {

namespace {

// The bytes of `buffer` before its first zero, within `reported` and `capacity`.
void TakeValue(const char* buffer, DWORD reported, std::size_t capacity, std::string& value) {
  const std::size_t bound = std::min<std::size_t>(reported, capacity);
  value.assign(buffer, ::strnlen(buffer, bound));
}

}  // namespace

ServerVariableResult ReadServerVariable(ServerVariableGetter getter, std::string& value, DWORD firstRead) {
  char first[kMaxFirstRead];
  const DWORD offered = std::clamp<DWORD>(firstRead, 1, kMaxFirstRead);
  // A getter that reports more than it wrote, with no zero, gives zeros, never stale stack.
  std::memset(first, 0, offered);
  DWORD size = offered;
  if (getter(first, &size)) {
    try {
      TakeValue(first, size, offered, value);
    } catch (const std::bad_alloc&) {
      return {ServerVariableRead::Failed, ERROR_NOT_ENOUGH_MEMORY};
    }
    return {ServerVariableRead::Value, 0};
  }
  const DWORD error = GetLastError();
  // Only a getter that asks for more room than it was given is asked again, once.
  if (error != ERROR_INSUFFICIENT_BUFFER || size <= offered) return {ServerVariableRead::Missing, error};

  const std::size_t needed = size;
  // One byte more than offered stays zero, whatever the getter writes.
  std::unique_ptr<char[]> large(new (std::nothrow) char[needed + 1]);
  if (!large) return {ServerVariableRead::Failed, ERROR_NOT_ENOUGH_MEMORY};
  std::memset(large.get(), 0, needed + 1);
  DWORD largeSize = size;
  if (!getter(large.get(), &largeSize)) return {ServerVariableRead::Failed, GetLastError()};
  try {
    TakeValue(large.get(), largeSize, needed, value);
  } catch (const std::bad_alloc&) {
    return {ServerVariableRead::Failed, ERROR_NOT_ENOUGH_MEMORY};
  }
  return {ServerVariableRead::Value, 0};
}

}  // namespace quodeck
