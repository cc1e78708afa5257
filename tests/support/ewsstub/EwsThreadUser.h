// The calling thread impersonates a mailbox owner (QUODECK\<user> with `sid`) for the scope:
// the Exchange component's connection 2 names that thread user to the EWS stand-in.
#pragma once

#include <string>

#include "platform/win32/Types.h"

namespace quodeck::test {

class EwsThreadUser {
 public:
  EwsThreadUser(const std::string& user, const std::string& sid);
  ~EwsThreadUser();  // back to the process identity
  EwsThreadUser(const EwsThreadUser&) = delete;
  EwsThreadUser& operator=(const EwsThreadUser&) = delete;

  // False when the thread could not take the token (the test then fails on its first call).
  bool Impersonating() const { return impersonating_; }

 private:
  HANDLE token_ = nullptr;
  bool impersonating_ = false;
};

}  // namespace quodeck::test
