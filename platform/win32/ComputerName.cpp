#include "platform/win32/ComputerName.h"

#include <cerrno>
#include <cstring>

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/config/PlatformConfig.h"
#include "platform/win32/Errors.h"
#include "platform/win32/LastError.h"

namespace platform::win32 {

namespace {

// The configured value of `attribute` of <computer>, when the attribute is there.
bool Configured(const char* attribute, std::string& value) {
  auto document = platform::config::Document();
  if (!document) return false;
  pugi::xml_attribute a = document->child("platform").child("computer").attribute(attribute);
  if (!a) return false;
  value = a.value();
  return true;
}

bool SystemHostName(std::string& name) {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) {
    SetLastError(Win32ErrorFromErrno(errno));
    return false;
  }
  name = host;
  return true;
}

std::string CanonicalName(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* result = nullptr;
  std::string canonical;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &result) == 0 && result != nullptr) {
    if (result->ai_canonname != nullptr) canonical = result->ai_canonname;
  }
  if (result != nullptr) ::freeaddrinfo(result);
  return canonical.empty() ? host : canonical;
}

}  // namespace

bool ComputerName(COMPUTER_NAME_FORMAT format, std::string& name) {
  name.clear();
  const bool fullName = format == ComputerNameDnsFullyQualified || format == ComputerNamePhysicalDnsFullyQualified;
  const bool hostName = format == ComputerNameDnsHostname || format == ComputerNamePhysicalDnsHostname;
  if (!fullName && !hostName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  std::string configuredHost, configuredFull;
  const bool hasHost = Configured("hostName", configuredHost);
  if (fullName && Configured("fullName", configuredFull)) {
    name = configuredFull;
    return true;
  }
  std::string host;
  if (hasHost) {
    host = configuredHost;
  } else if (!SystemHostName(host)) {
    return false;
  }
  name = (fullName && !hasHost) ? CanonicalName(host) : host;
  return true;
}

}  // namespace platform::win32

BOOL GetComputerNameExA(COMPUTER_NAME_FORMAT format, char* buffer, DWORD* size) {
  if (size == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string name;
  if (!platform::win32::ComputerName(format, name)) return FALSE;
  const DWORD needed = static_cast<DWORD>(name.size() + 1);
  if (buffer == nullptr || *size < needed) {
    *size = needed;
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  std::memcpy(buffer, name.c_str(), needed);
  *size = needed - 1;
  return TRUE;
}
