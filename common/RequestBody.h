// A request's body and the fields of a posted form, read one way by the extension and the
// handler (the password prompt posts back to either).
//
// The body is read through the request's server context: the part the web server read ahead
// first, then ReadClient until the announced length has arrived. A body longer than the limit,
// or one whose length the client did not announce (chunked: 0xFFFFFFFF), is refused before a
// byte is read, so a client can never make the reader hold more than the limit.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "abi/RequestFramework.h"

// The most a posted form may carry.
inline constexpr std::size_t kMaxFormBody = 64 * 1024;

enum class BodyRead {
  kComplete,       // every announced byte arrived
  kIncomplete,     // a read failed or the client went away: `body` holds what arrived (logged)
  kTooLarge,       // announced longer than the limit: nothing read
  kUnknownLength,  // no announced length (0xFFFFFFFF): nothing read
  kNoContext,      // no server context: nothing read
};

// Reads the whole body of the request into `body` (emptied first), at most `limit` bytes. The
// bytes are never traced: a form may hold a password.
BodyRead ReadRequestBody(IHttpServerContext* context, std::string& body, std::size_t limit = kMaxFormBody);

// The value of field `name` of an application/x-www-form-urlencoded body: the first field whose
// name (as sent, compared exactly) is `name`, its value up to the next "&" or the end, then
// form-decoded ("+" is a blank, %XX the byte it encodes, any other "%" stays). Empty when no
// field has that name; a field name only counts at the start of the body or after "&".
std::string FormFieldValue(std::string_view body, std::string_view name);

// The password field of the prompt's form ("txtPwd").
inline std::string PasswordFieldValue(std::string_view body) { return FormFieldValue(body, "txtPwd"); }
