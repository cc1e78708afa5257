// The counter service the extension offers to the handler library: a handler reports the time a
// conversion took. Asked for through the extension's service provider with IQDCounter::IID as
// both the service id and the interface id; the extension and the handler library share this id.
//
// The virtual slots, in order: the three of IUnknown, then UpdateConversionTime. Append, never
// reorder.
#pragma once

#include "platform/com/Unknown.h"
#include "platform/win32/Types.h"

class IQDCounter : public platform::com::IUnknown {
 public:
  static constexpr platform::com::Guid IID = {0x3C9E51A4, 0x7B20, 0x4D6E, {0x8F, 0x13, 0x52, 0xA0, 0xC4, 0x6B, 0x1D, 0x97}};

  // Records one conversion that took `time` milliseconds. S_OK when recorded; S_FALSE when the
  // extension keeps no general counters (nothing changes).
  virtual HRESULT UpdateConversionTime(DWORD time) = 0;
};
