// Reading one value from the web server through its size protocol: the extension's and the
// handler's server variables, the filter's server variables and request headers (GetHeader).
//
// The protocol every getter follows: it is handed a buffer and, in *size, the buffer's length. A
// value that fits is copied with its zero: TRUE, *size the bytes written. One that does not:
// FALSE, ERROR_INSUFFICIENT_BUFFER, *size the bytes it needs (its zero included). Anything else
// (an unknown name, no data): FALSE with an error of its own.
#pragma once

#include <memory>
#include <string>
#include <type_traits>

#include "platform/win32/Types.h"

namespace quodeck {

// One call of a getter (`buffer` of *size bytes in, the protocol above out). It borrows the
// callable it is made from, so it lives only as long as the call it is handed to.
class ServerVariableGetter {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, ServerVariableGetter> &&
             std::is_invocable_r_v<BOOL, F&, char*, DWORD*>)
  ServerVariableGetter(F&& getter) noexcept  // implicit: callers pass a lambda
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(getter)))),
        call_([](void* object, char* buffer, DWORD* size) -> BOOL {
          return (*static_cast<std::remove_reference_t<F>*>(object))(buffer, size);
        }) {}

  BOOL operator()(char* buffer, DWORD* size) const { return call_(object_, buffer, size); }

 private:
  void* object_;
  BOOL (*call_)(void* object, char* buffer, DWORD* size);
};

// How a read ended.
enum class ServerVariableRead {
  Value,    // `value` holds the value
  Missing,  // the first call failed without asking for a larger buffer (unknown, no data, ...)
  Failed,   // the getter asked for a larger buffer and the read at that size failed, or the
            // buffer could not be had
};

struct ServerVariableResult {
  ServerVariableRead outcome = ServerVariableRead::Missing;
  DWORD error = 0;  // the getter's last error unless Value; ERROR_NOT_ENOUGH_MEMORY: no buffer
};

// The first buffer's length unless the caller names another; at most kMaxFirstRead is used.
inline constexpr DWORD kServerVariableFirstRead = 256;
inline constexpr DWORD kMaxFirstRead = 1024;

// Reads one value: first into a buffer of `firstRead` bytes, so that a value that fits takes one
// call; when the getter answers ERROR_INSUFFICIENT_BUFFER with a larger size, once more into a
// buffer of that size. The value is the bytes before its first zero, never past the size the
// getter reported nor past the buffer (a getter that writes no zero is cut there, and a success
// reporting 0 bytes is an empty value). `value` changes only with Value. Throws nothing of its
// own (a getter's throw passes through).
ServerVariableResult ReadServerVariable(ServerVariableGetter getter, std::string& value,
                                        DWORD firstRead = kServerVariableFirstRead);

}  // namespace quodeck
