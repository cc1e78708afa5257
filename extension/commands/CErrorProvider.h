// The error-text provider of the extension's request framework: the reason phrase and string id
// of an HTTP status and framework sub-error. The framework's own error answers and its
// critical-error page take their status line from it, and the general error page
// (GenerateResponse) its text.
//
// The table holds the HTTP/1.1 statuses (sub-error 0), the framework's debugging texts (204 with
// 34-39), the framework's server-error sub-codes (500 with 1-4, 6-10, 17-25; abi/RequestFramework.h
// names those it uses) and one row of the product's: 200 with 38, "The Conversion has been
// canceled on request". Stateless: any instance answers alike.
#pragma once

#include "platform/framework/ErrorPages.h"
#include "platform/win32/Types.h"

namespace quodeck::extension {

class CErrorProvider final : public platform::framework::IErrorTextProvider {
 public:
  // Finds the row of (status, subError). False, with a trace line, when there is none; else
  // sets whichever of `phrase` and `stringId` is given (the string id is the framework's,
  // FrameworkStringId; 0 for the product's row), traces the text and writes a warning event
  // 0xE0000089 with the status and the sub-error in decimal as its two texts (as the process
  // identity), and returns true. The phrase lives as long as the program.
  bool GetErrorText(UINT status, UINT subError, LPCSTR* phrase, UINT* stringId) override;
};

}  // namespace quodeck::extension
