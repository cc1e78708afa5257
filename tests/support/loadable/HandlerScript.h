// What the test handler library (Handlers.cpp) does for one request, and what it saw: a test
// points the request record's pUserData at one of these. A plain record: the test binary and
// the library are separate modules.
#pragma once

#include <cstddef>

#include "abi/RequestFramework.h"

namespace quodeck::test {

struct HandlerScript {
  HTTP_CODE checkResult = HTTP_SUCCESS;     // what CheckValidRequest answers
  HTTP_CODE validateResult = HTTP_SUCCESS;  // what ValidateAndExchange answers
  bool writeFailurePage = false;  // ValidateAndExchange replaces the answer by a failure page and
                                  // answers 500 sub-code 27
  HTTP_CODE failResult = HTTP_FAIL;  // what the tag "Fail" answers
  char events[1024] = {};  // "CheckValidRequest;ValidateAndExchange;tag Hello;" ...
  char user[128] = {};     // the thread's user while CheckValidRequest ran ("" when none)
};

}  // namespace quodeck::test
