/*
 * Loads a random secret shared by the processes of one installation, and makes it when it does not
 * exist yet. LoadOrCreateInstallSecret first makes the folder private, then reads the file, and
 * calls CreateSecret only when the file is not found. After a creation it reads the file again, so
 * the maker and a process that lost the race both return what is on disk.
 */
#include "extension/settings/InstallSecret.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "common/EventWriter.h"
#include "common/Log.h"
#include "platform/win32/Errors.h"
#include "platform/win32/WholeFile.h"

namespace fs = std::filesystem;

namespace {

// A new secret, linked in under `file` only while the name is free: when another process
// made one meanwhile, that one is kept and read by everybody.
DWORD CreateSecret(const fs::path& file) {
  return platform::win32::CreateFileWhole(file.string(), 0600, [](platform::win32::WholeFileWriter& out) -> DWORD {
    unsigned char bytes[kInstallSecretSize];
    // RAND_bytes reports success with 1 only. Other results stop here, before any byte is written.
    if (RAND_bytes(bytes, sizeof bytes) != 1) return ERROR_GEN_FAILURE;
    const DWORD written = out.Write(bytes, sizeof bytes);
    // The stack copy is wiped whether or not the write succeeded. OPENSSL_cleanse is used because
    // a plain memset before the return could be optimised away.
    OPENSSL_cleanse(bytes, sizeof bytes);
    return written;
  });
}

}  // namespace

bool LoadOrCreateInstallSecret(const fs::path& varFolder, std::string& secret) {
  // Clearing first means that every failing return below leaves the caller with an empty secret.
  secret.clear();
  bool narrowed = false;
  DWORD result = platform::win32::MakePrivateFolder(varFolder.string(), narrowed);
  // The narrowing is reported before the result is checked, so it is known even when the call
  // failed afterwards.
  if (narrowed) {
    LogPrint("[LoadOrCreateInstallSecret] %s was open to group or others; narrowed to mode 0700",
             varFolder.string().c_str());
    quodeck::WriteEventFormat(EVENTLOG_WARNING_TYPE, "%s was open to group or others; it is now mode 0700",
                              varFolder.string().c_str());
  }
  if (result != ERROR_SUCCESS) {
    LogPrintError(result, "[LoadOrCreateInstallSecret] %s cannot be made private", varFolder.string().c_str());
    return false;
  }
  const fs::path file = varFolder / kInstallSecretFileName;
  std::string bytes;
  result = platform::win32::ReadPrivateFile(file.string(), kInstallSecretSize, bytes);
  if (result == ERROR_FILE_NOT_FOUND) {
    const DWORD created = CreateSecret(file);
    // ERROR_FILE_EXISTS means that another process created the file between the read and this
    // call. That is no failure, and the read below picks up the other secret.
    if (created != ERROR_SUCCESS && created != ERROR_FILE_EXISTS) {
      LogPrintError(created, "[LoadOrCreateInstallSecret] %s cannot be created", file.string().c_str());
      return false;
    }
    result = platform::win32::ReadPrivateFile(file.string(), kInstallSecretSize, bytes);
  }
  if (result != ERROR_SUCCESS) {
    // Never used, never replaced: a planted or damaged secret needs a person to look at it.
    LogPrint("[LoadOrCreateInstallSecret] %s %s; refused", file.string().c_str(),
             platform::win32::PrivateFileProblem(result).c_str());
    return false;
  }
  if (bytes.size() != kInstallSecretSize) {
    // The rejected bytes are wiped too, before their buffer is released.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    LogPrint("[LoadOrCreateInstallSecret] %s is not %zu bytes long; refused", file.string().c_str(),
             kInstallSecretSize);
    return false;
  }
  secret = std::move(bytes);
  return true;
}
