// Small services of the extension's settings singleton that stand on their own: the request
// counter, the check of path components against reserved device names, and the page-text
// lookup with its English fall-back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/CCritSec.h"
#include "common/CResource.h"
#include "platform/text/ci_string.h"

// A 64-bit counter under its own lock. The first GetNext gives 1; after INT64_MAX it starts
// again at 1. Never fails.
class CRequestCounter {
 public:
  std::int64_t GetNext();
  // The cache's start-up sets the highest counter it found, so new values continue above it.
  void Set(std::int64_t value);

 private:
  CCritSec m_csCounter;
  std::int64_t m_nCounter = 0;
};

// True when `path` may be used: no component (split at "\" and "/", compared without regard
// to case) equals a reserved name or begins with one followed by ".", and none is "COM" or
// "LPT" with one digit, alone or followed by ".".
bool CheckReservedPathNames(const ci_string& path, const std::vector<std::string>& reservedNames);

// The text of `id` in `langId`; when missing there, in English (4105). False when both fail.
bool LoadStringWithFallback(const CResource& resource, std::uint32_t id, std::u16string& text, LANGID langId);

// May a document be taken from file-share server `server`? The OWA remote-document lists
// decide (names compared without regard to case): a blocked server is refused (the blocked
// list is looked at first), an allowed one accepted, any other one refused when the action for
// unknown servers is -1 (block; also its value when it was never read) and accepted otherwise.
// `configurationRead` false (the OWA configuration could not be read whole): every server is
// refused.
bool CheckUNCAccessServer(const ci_string& server, const std::vector<ci_string>& blockedServers,
                          const std::vector<ci_string>& allowedServers, int actionForUnknownServers,
                          bool configurationRead);
