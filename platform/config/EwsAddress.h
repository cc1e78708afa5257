// The Exchange Web Services address of this installation, as platform.xml gives it:
//   <ews url="https://exchange.example/EWS/exchange.asmx"> ... </ews>
// The filter's worker callbacks use it when the filter's settings name none. It is the
// administrator's choice, never derived from a request.
#pragma once

#include <string>

namespace platform::config {

// The "url" attribute of /platform/ews, trimmed of surrounding white space; empty when the
// element, the attribute or the file is missing.
std::string EwsAddress();

}  // namespace platform::config
