// The front ends (servers that forward their clients' requests) whose proxy, address and
// criterion headers are believed. A request's own REMOTE_ADDR decides: only a listed address
// may speak for another user or another client; from anyone else those headers are ignored.
//
// The list is the registry value "TrustedFrontEnds" (REG_SZ or REG_EXPAND_SZ, addresses
// separated by ";", blanks around an address ignored) under
// HKEY_LOCAL_MACHINE\SOFTWARE\Zorbane\Common Files. It is read on every call, so a change
// counts at once. Missing, empty or unreadable: nobody is trusted. Addresses compare as
// addresses, not as texts: "::ffff:10.0.0.1" is 10.0.0.1, "0:0::1" is "::1". An entry that is
// not an address is traced and skipped.
#pragma once

#include <string>
#include <vector>

#include "common/IPAddress.h"

inline constexpr const char* kTrustedFrontEndsKey = "SOFTWARE\\Zorbane\\Common Files";
inline constexpr const char* kTrustedFrontEndsValue = "TrustedFrontEnds";

// The listed addresses (empty when none are configured).
std::vector<IPAddress> ReadTrustedFrontEnds();

// True when `remoteAddress` (the web server's REMOTE_ADDR) is a listed front end; false for an
// empty or malformed address.
bool IsTrustedFrontEnd(const std::string& remoteAddress);
