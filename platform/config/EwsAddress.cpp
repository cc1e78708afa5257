/*
 * Looks the address up through Text on each call and keeps no copy, so a reloaded configuration
 * shows at the next call.
 */
#include "platform/config/EwsAddress.h"

#include "platform/config/PlatformConfig.h"

namespace platform::config {

std::string EwsAddress() {
  std::string url = Text("/platform/ews/@url");
  const auto first = url.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::string();
  const auto last = url.find_last_not_of(" \t\r\n");
  return url.substr(first, last - first + 1);
}

}  // namespace platform::config
