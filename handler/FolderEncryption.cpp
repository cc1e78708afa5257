/*
 * Applies one cipher call to each regular file of a folder tree and builds the round trip of a
 * plain work copy on that walk. UnencryptFolder makes a numbered sub-folder, copies the files into
 * it, imports the key and deciphers the copy. EncryptFolderTo goes the other way, enciphering the
 * work copy before anything is copied back, so the output folder receives no plain text. Both
 * directions run the same operation, so a second pass over the same files undoes the first.
 * Callers must therefore know which state a folder is in.
 */
#include "handler/FolderEncryption.h"

#include <atomic>
#include <vector>

#include "common/CCryptRandom.h"
#include "common/FileSystem.h"
#include "common/Log.h"
#include "handler/FolderFiles.h"
#include "platform/win32/Errors.h"
#include "platform/win32/FileOps.h"
#include "platform/win32/LastError.h"

namespace quodeck::handler {
namespace {

// Atomic because conversions on several threads draw from it. It starts at 0 in each process, so a
// number can meet a folder left by an earlier run; creating the work copy then fails instead of
// reusing that folder.
std::atomic<std::uint32_t> g_workCopyCounter{0};

// The thread's last error as a failing HRESULT (E_FAIL when none was recorded).
HRESULT LastErrorHResult() {
  const DWORD err = GetLastError();
  // Without this case a failure that recorded no error would be turned into a success code. An
  // error of 5 becomes 0x80070005.
  return err == ERROR_SUCCESS ? E_FAIL : CCryptRandom::ToHResult(err);
}

using FileOperation = HRESULT (*)(CCryptRandom& crypt, const std::string& path);

HRESULT EncryptOneFile(CCryptRandom& crypt, const std::string& path) { return crypt.EncryptFile(path); }

// Goes on after a failure and returns the first one: with files a, b and c where b fails, c is
// still processed and b's error comes back. A failure can therefore leave the tree partly
// converted.
HRESULT ForEachFileOfTree(CCryptRandom& crypt, const std::string& folder, FileOperation operation) {
  if (folder.empty()) return E_INVALIDARG;
  const std::string from = FolderWithSlash(folder);
  std::vector<platform::win32::FolderEntry> entries;
  // The entries are collected before any file is rewritten, so the temporary files of the rewrites
  // are not picked up by this walk.
  const DWORD listed = platform::win32::ListFolder(from, entries);
  if (listed != ERROR_SUCCESS) return CCryptRandom::ToHResult(listed);
  HRESULT first = S_OK;
  for (const platform::win32::FolderEntry& entry : entries) {
    // Entries that are neither folder nor file keep S_OK, so a skipped link does not count as a
    // failure.
    HRESULT hr = S_OK;
    if (entry.kind == platform::win32::EntryKind::Folder) {
      hr = ForEachFileOfTree(crypt, from + entry.name, operation);
    } else if (entry.kind == platform::win32::EntryKind::File) {
      hr = operation(crypt, from + entry.name);
    }
    if (FAILED(hr) && SUCCEEDED(first)) first = hr;
  }
  return first;
}

// Removes a work copy that failed, logging when it cannot.
void RemoveWorkCopy(std::string& workCopy) {
  // Clears the caller's string even when the removal fails; the log line is then the only trace of
  // where the folder is.
  if (!DeleteFolder(workCopy)) {
    LogPrintError(GetLastError(), "UnencryptFolder failed to remove folder %s", workCopy.c_str());
  }
  workCopy.clear();
}

}  // namespace

std::uint32_t NextWorkCopyNumber() { return ++g_workCopyCounter; }

HRESULT DecryptFileTo(CCryptRandom& crypt, const std::string& source, const std::string& destination) {
  return crypt.EncryptFileTo(source, destination);
}

HRESULT DecryptFile(CCryptRandom& crypt, const std::string& path) { return crypt.EncryptFile(path); }

HRESULT EncryptFolderFiles(CCryptRandom& crypt, const std::string& folder) {
  return ForEachFileOfTree(crypt, folder, &EncryptOneFile);
}

HRESULT DecryptFolderFiles(CCryptRandom& crypt, const std::string& folder) {
  return ForEachFileOfTree(crypt, folder, &DecryptFile);
}

HRESULT UnencryptFolder(CCryptRandom& crypt, std::string_view keyText, const std::string& folder,
                        std::string& workCopy) {
  workCopy.clear();
  if (folder.empty()) return E_INVALIDARG;
  const std::string copy = FolderWithSlash(folder) + "Sub_" + std::to_string(NextWorkCopyNumber());
  // Made by this call or not at all: an entry already there (a leftover, a link) is never used,
  // and a folder behind a link is refused here, where the removal of the copy would fail later.
  const DWORD made = platform::win32::MakeNewFolder(copy);
  if (made != ERROR_SUCCESS) {
    const HRESULT hr = CCryptRandom::ToHResult(made);
    LogPrintError(static_cast<DWORD>(hr), "UnecryptFolder can not create Directory %s HR: 0x%x", copy.c_str(),
                  static_cast<unsigned>(hr));
    return hr;
  }
  // Set only once this call has made the folder, so no failure path can remove a folder that
  // belongs to someone else.
  workCopy = copy;
  // The work copy lies inside the folder being copied. This works because CopyFolder takes only
  // the files directly in it and does not descend into sub-folders.
  if (!CopyFolder(folder, workCopy)) {
    // Read before logging and removal, either of which could change the thread's last error.
    const HRESULT hr = LastErrorHResult();
    LogPrintError(static_cast<DWORD>(hr), "UnecryptFolder copy folder failed %s to %s HR: 0x%x", folder.c_str(),
                  workCopy.c_str(), static_cast<unsigned>(hr));
    RemoveWorkCopy(workCopy);
    return hr;
  }
  const HRESULT imported = CCryptRandom::ToHResult(crypt.Init(keyText));
  if (FAILED(imported)) {
    LogPrintError(static_cast<DWORD>(imported), "UnencryptFolder failed to create encryption HR: 0x%x",
                  static_cast<unsigned>(imported));
    RemoveWorkCopy(workCopy);
    return imported;
  }
  const HRESULT hr = DecryptFolderFiles(crypt, workCopy);
  if (FAILED(hr)) {
    LogPrintError(static_cast<DWORD>(hr), "UnencryptFolder failed to decrypt folder %s, HR: 0x%x", workCopy.c_str(),
                  static_cast<unsigned>(hr));
    // Some files may already be plain, so the whole copy goes.
    RemoveWorkCopy(workCopy);
  }
  return hr;
}

HRESULT EncryptFolderTo(CCryptRandom& crypt, std::string_view keyText, const std::string& workCopy,
                        const std::string& folder) {
  const HRESULT imported = CCryptRandom::ToHResult(crypt.Init(keyText));
  if (FAILED(imported)) {
    LogPrintError(static_cast<DWORD>(imported), "EncryptFolderTo failed to create encryption HR: 0x%x",
                  static_cast<unsigned>(imported));
    return imported;
  }
  const HRESULT hr = EncryptFolderFiles(crypt, workCopy);
  if (FAILED(hr)) {
    LogPrintError(static_cast<DWORD>(hr), "EncryptFolderTo failed to encrypt folder %s HR: 0x%x", workCopy.c_str(),
                  static_cast<unsigned>(hr));
    // Returns before the copy back, so `folder` is untouched. The work copy may now be mixed, and
    // running the encryption over it again would decipher the files already done.
    return hr;
  }
  // Only files directly in the work copy return; those in its sub-folders were enciphered above
  // but stay there.
  if (!CopyFolder(workCopy, folder)) {
    const HRESULT failed = LastErrorHResult();
    LogPrintError(static_cast<DWORD>(failed), "EncryptFolderTo copy folder failed %s to %s HR: 0x%x", workCopy.c_str(),
                  folder.c_str(), static_cast<unsigned>(failed));
    return failed;
  }
  LogPrint("EncryptFolderTo copied folder from %s to %s", workCopy.c_str(), folder.c_str());
  return hr;
}

}  // namespace quodeck::handler
