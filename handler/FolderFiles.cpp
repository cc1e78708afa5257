/*
 * Splits and joins "/" paths and copies the files of one folder level into another folder.
 * CopyFolder reports through the thread's last error, which its callers must read before making
 * other calls.
 */
#include "handler/FolderFiles.h"

#include <vector>

#include "platform/win32/Errors.h"
#include "platform/win32/FileOps.h"
#include "platform/win32/LastError.h"

namespace quodeck::handler {

std::string FolderWithSlash(const std::string& folder) { return folder.back() == '/' ? folder : folder + "/"; }

std::string SplitFileName(const std::string& path) {
  // The folder is cut off first, so a dot in a folder name is not taken for an extension:
  // "/t/a.b/readme" gives "readme".
  const std::string::size_type slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string::size_type dot = name.find_last_of('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

bool CopyFolder(const std::string& source, const std::string& destination) {
  if (source.empty() || destination.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  const std::string from = FolderWithSlash(source);
  const std::string to = FolderWithSlash(destination);
  std::vector<platform::win32::FolderEntry> entries;
  // Listing comes first, so a source that cannot be read does not leave a new, empty destination
  // behind.
  DWORD first = platform::win32::ListFolder(from, entries);
  if (first == ERROR_SUCCESS) first = platform::win32::MakeFolderPath(to);
  if (first == ERROR_SUCCESS) {
    for (const platform::win32::FolderEntry& entry : entries) {
      if (entry.kind != platform::win32::EntryKind::File) continue;
      const DWORD err = platform::win32::CopyTree(from + entry.name, to + entry.name);
      if (err != ERROR_SUCCESS && first == ERROR_SUCCESS) first = err;
    }
  }
  // Set at the very end because the copies made after the first failure may have changed the last
  // error.
  if (first != ERROR_SUCCESS) SetLastError(first);
  return first == ERROR_SUCCESS;
}

}  // namespace quodeck::handler
