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
#include <utility>
#include <vector>

#include "common/IPAddress.h"

inline constexpr const char* kTrustedFrontEndsKey = "SOFTWARE\\Zorbane\\Common Files";
inline constexpr const char* kTrustedFrontEndsValue = "TrustedFrontEnds";

// The listed addresses (empty when none are configured).
std::vector<IPAddress> ReadTrustedFrontEnds();

// True when `remoteAddress` (the web server's REMOTE_ADDR) is a listed front end; false for an
// empty or malformed address.
bool IsTrustedFrontEnd(const std::string& remoteAddress);

// Whether one request comes from a trusted front end, decided by IsTrustedFrontEnd at the first
// look rather than when the request arrives: most requests make no claim whose fate depends on
// it, and those never read the list. Assigning a bool sets the answer outright. Used by one
// thread at a time, as the request it belongs to.
class TrustedFrontEndCheck {
 public:
  TrustedFrontEndCheck() = default;
  TrustedFrontEndCheck& operator=(bool trusted) {
    trusted_ = trusted;
    pending_ = false;
    remoteAddress_.clear();
    return *this;
  }
  // The answer becomes IsTrustedFrontEnd(remoteAddress), asked when first needed.
  void DecideLater(std::string remoteAddress) {
    remoteAddress_ = std::move(remoteAddress);
    pending_ = true;
  }
  operator bool() const {
    if (pending_) {
      trusted_ = IsTrustedFrontEnd(remoteAddress_);
      pending_ = false;
    }
    return trusted_;
  }

 private:
  mutable bool trusted_ = false;
  mutable bool pending_ = false;
  std::string remoteAddress_;
};
