// A failed HRESULT thrown the way the ATL classes throw it (CAtlException's part). Unlike
// ComError it is no std::exception: a catch of std::exception does not see it, so code that
// tells the kinds apart catches it by its own type.
#pragma once

#include "platform/win32/Types.h"

namespace platform::com {

class AtlException {
 public:
  explicit AtlException(HRESULT hr) noexcept : hr_(hr) {}
  HRESULT Error() const noexcept { return hr_; }
  operator HRESULT() const noexcept { return hr_; }

 private:
  HRESULT hr_;
};

}  // namespace platform::com
