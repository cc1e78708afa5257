/*
 * The request counter is the only state here; the other functions decide from their arguments
 * alone. CheckReservedPathNames splits a path and lets IsReservedComponent judge each piece,
 * stopping at the first reserved one. CheckUNCAccessServer logs its verdict on every way out, so a
 * refusal can be traced to the rule that caused it.
 */
#include "extension/settings/SettingsServices.h"

#include <cctype>
#include <algorithm>
#include <limits>

#include "common/Log.h"

std::int64_t CRequestCounter::GetNext() {
  CSyncLock lock(m_csCounter);
  // Adding one to the maximum would be signed overflow, which is undefined. Test and increment
  // share one lock, so two threads cannot draw the same value.
  if (m_nCounter == std::numeric_limits<std::int64_t>::max()) m_nCounter = 0;
  return ++m_nCounter;
}

void CRequestCounter::Set(std::int64_t value) {
  CSyncLock lock(m_csCounter);
  m_nCounter = value;
}

namespace {

bool IsReservedComponent(const ci_string& component, const std::vector<std::string>& reservedNames) {
  for (const std::string& name : reservedNames) {
    if (component.size() < name.size()) continue;
    if (ci_string(component.data(), name.size()) != ci_string(name.c_str())) continue;
    // The character after the name decides: with "NUL" reserved, "nul.txt" matches but "nullable"
    // does not.
    if (component.size() == name.size() || component[name.size()] == '.') return true;
  }
  if (component.size() >= 4) {
    ci_string prefix(component.data(), 3);
    // "COM1" and "com1.log" match, "COM10" does not. The cast is needed because isdigit is
    // undefined for negative char values.
    if ((prefix == "COM" || prefix == "LPT") && std::isdigit(static_cast<unsigned char>(component[3])) &&
        (component.size() == 4 || component[4] == '.')) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool CheckReservedPathNames(const ci_string& path, const std::vector<std::string>& reservedNames) {
  std::size_t start = 0;
  // With `<=` an empty path or a trailing separator yields one last empty component; `start` then
  // passes the size and ends the loop.
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("\\/", start);
    if (end == ci_string::npos) end = path.size();
    if (IsReservedComponent(path.substr(start, end - start), reservedNames)) return false;
    start = end + 1;
  }
  return true;
}

bool LoadStringWithFallback(const CResource& resource, std::uint32_t id, std::u16string& text, LANGID langId) {
  if (resource.LoadString(id, text, langId)) return true;
  // English is not tried twice when it was the language asked for.
  return langId != CResource::kEnglish && resource.LoadString(id, text, CResource::kEnglish);
}

bool CheckUNCAccessServer(const ci_string& server, const std::vector<ci_string>& blockedServers,
                          const std::vector<ci_string>& allowedServers, int actionForUnknownServers,
                          bool configurationRead) {
  // Comes before the lists, since after a failed read they may lack a blocked server.
  if (!configurationRead) {
    LogPrint("CheckUNCAccessServer server %s refused: the OWA configuration could not be read", server.c_str());
    return false;
  }
  if (std::find(blockedServers.begin(), blockedServers.end(), server) != blockedServers.end()) {
    LogPrint("CheckUNCAccessServerserver %s found in vOWARemoteDocumentsBlockedServers", server.c_str());
    return false;
  }
  if (std::find(allowedServers.begin(), allowedServers.end(), server) != allowedServers.end()) {
    LogPrint("CheckUNCAccessServer server %s found in OWA OWARemoteDocumentsAllowedServers", server.c_str());
    return true;
  }
  if (actionForUnknownServers == -1) {
    LogPrint("CheckUNCAccessServer server %s not found in OWA OWARemoteDocumentsAllowedServers but OWA Block access",
             server.c_str());
    return false;
  }
  LogPrint("CheckUNCAccessServer server %s not found in OWA OWARemoteDocumentsAllowedServers. OWA allows access",
           server.c_str());
  return true;
}
