// Users files: every line is read or reported, never both; a read entry is whole (a name that
// can be found again, 32 key bytes, a salt of 8 to 64 bytes, a bounded iteration count).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "host/auth/UsersFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const host::auth::UsersFile file = host::auth::ParseUsersFile(text);
  for (const host::auth::UserEntry& entry : file.users) {
    if (entry.name.empty() || entry.key.size() != 32 || entry.salt.size() < 8 || entry.salt.size() > 64) std::abort();
    if (entry.iterations == 0 || entry.iterations > 10000000) std::abort();
    if (file.Find(entry.name) != &entry) std::abort();
  }
  return 0;
}
