// The extension's counter service: lets a module of the process report a conversion time into
// the extension's general performance counters. Reached through the request extension's service
// provider; the service id and the interface id are both IQDCounter::IID. The handler library
// does not use it.
//
// The virtual slots, in order: the three of IUnknown, then UpdateConversionTime. Append, never
// reorder.
#pragma once

#include "platform/com/Unknown.h"
#include "platform/win32/Types.h"

class IQDCounter : public platform::com::IUnknown {
 public:
  static constexpr platform::com::Guid IID = {0x39B4639C, 0xBBCA, 0x4E82, {0xA1, 0xFF, 0x6C, 0x63, 0x17, 0xD8, 0xDC, 0x4D}};

  // Records one conversion of `milliseconds` (last and average conversion time, the count).
  // S_OK; S_FALSE, changing nothing, while the counters are not set up.
  virtual HRESULT UpdateConversionTime(DWORD milliseconds) = 0;
};
