#include "extension/settings/InstallSecret.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <fstream>
#include <iterator>
#include <system_error>

namespace fs = std::filesystem;

namespace {

constexpr fs::perms kOwnerOnly = fs::perms::owner_read | fs::perms::owner_write;

bool ReadSecret(const fs::path& file, std::string& secret) {
  std::error_code ec;
  fs::file_status status = fs::symlink_status(file, ec);
  if (ec || !fs::is_regular_file(status)) return false;
  if ((status.permissions() & fs::perms::mask) != kOwnerOnly) return false;
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) return false;
  if (bytes.size() != kInstallSecretSize) {
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return false;
  }
  secret = std::move(bytes);
  return true;
}

// Writes a new secret to a private temporary file and links it in under the final name; a
// name that exists already (another process won) is kept.
bool CreateSecret(const fs::path& varFolder, const fs::path& file) {
  unsigned char bytes[kInstallSecretSize];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
  unsigned char suffix[8];
  if (RAND_bytes(suffix, sizeof suffix) != 1) return false;
  std::string name = std::string(kInstallSecretFileName) + ".new.";
  for (unsigned char c : suffix) name += "0123456789abcdef"[c & 15];
  const fs::path temp = varFolder / name;

  std::error_code ec;
  bool written = false;
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    // Owner-only before a byte of the secret is written.
    fs::permissions(temp, kOwnerOnly, fs::perm_options::replace, ec);
    if (out && !ec) {
      out.write(reinterpret_cast<const char*>(bytes), sizeof bytes);
      out.flush();
      written = out.good();
    }
  }
  OPENSSL_cleanse(bytes, sizeof bytes);
  if (written) fs::create_hard_link(temp, file, ec);  // fails when the file exists: kept
  std::error_code ignored;
  fs::remove(temp, ignored);
  return written;
}

}  // namespace

bool LoadOrCreateInstallSecret(const fs::path& varFolder, std::string& secret) {
  secret.clear();
  const fs::path file = varFolder / kInstallSecretFileName;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec))) {
    fs::create_directories(varFolder, ec);
    if (!CreateSecret(varFolder, file)) return false;
  }
  return ReadSecret(file, secret);
}
