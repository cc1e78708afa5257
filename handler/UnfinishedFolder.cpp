#include "handler/UnfinishedFolder.h"

#include "abi/ConversionMarks.h"
#include "common/FileSystem.h"
#include "common/Log.h"
#include "platform/win32/Errors.h"
#include "platform/win32/WholeFile.h"

namespace quodeck::handler {

namespace {

std::string MarkPath(const std::string& folder) {
  return !folder.empty() && folder.back() == '/' ? folder + kUnfinishedMarkName : folder + "/" + kUnfinishedMarkName;
}

}  // namespace

bool MarkFolderUnfinished(const std::string& folder) {
  const DWORD made = platform::win32::CreateFileDurably(MarkPath(folder), 0600);
  if (made != ERROR_SUCCESS) LogPrintError(made, " MarkFolderUnfinished can not mark folder %s", folder.c_str());
  return made == ERROR_SUCCESS;
}

bool FinishFolder(const std::string& folder) {
  const std::string mark = MarkPath(folder);
  if (!FileExists(mark)) return true;
  const DWORD synced = platform::win32::SyncFolderFiles(folder);
  if (synced != ERROR_SUCCESS) {
    LogPrintError(synced, " FinishFolder can not flush folder %s: it goes at the next start", folder.c_str());
    return false;
  }
  // Losing this removal in a crash only costs the folder, never lets a torn one back.
  if (!DeleteFileIfExists(mark)) {
    LogPrint(" FinishFolder can not remove the unfinished mark of %s", folder.c_str());
    return false;
  }
  return true;
}

}  // namespace quodeck::handler
