// The web server's header calls of a notification record that has them (pre-processing's
// HTTP_FILTER_PREPROC_HEADERS, authentication complete's HTTP_FILTER_AUTH_COMPLETE_INFO, send
// response's HTTP_FILTER_SEND_RESPONSE): the one pair of wrappers the steps change headers
// through. The calls want writable texts; these copy.
#pragma once

#include <string>

#include "abi/HttpFilter.h"
#include "platform/win32/Errors.h"
#include "platform/win32/LastError.h"

namespace tervalis {

// Sets header `name` (with its colon, or a pseudo-header such as "url") to `*value`; a null
// `value` removes the header. FALSE with ERROR_INVALID_PARAMETER as the last error when the
// record or its call is missing; otherwise the call's result.
template <class Record>
BOOL SetHeader(HTTP_FILTER_CONTEXT* pfc, Record* record, std::string name, const std::string* value) {
  if (record == nullptr || record->SetHeader == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string text = value != nullptr ? *value : std::string();
  return record->SetHeader(pfc, name.data(), value != nullptr ? text.data() : nullptr);
}

// Adds a header line `name` `value` after those there, as SetHeader does otherwise.
template <class Record>
BOOL AddHeader(HTTP_FILTER_CONTEXT* pfc, Record* record, std::string name, std::string value) {
  if (record == nullptr || record->AddHeader == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return record->AddHeader(pfc, name.data(), value.data());
}

}  // namespace tervalis
