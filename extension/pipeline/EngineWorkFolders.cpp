/*
 * Empties the engines' work root below the install root and logs whether that succeeded.
 */
#include "extension/pipeline/EngineWorkFolders.h"

#include <string>

#include "common/FileSystem.h"
#include "common/Log.h"

namespace quodeck::extension {

bool RemoveEngineWorkFolders(const std::filesystem::path& installRoot) {
  // A relative root would be resolved against the process's current directory, so nothing is
  // deleted for one.
  if (installRoot.empty() || !installRoot.is_absolute()) return true;
  const std::string work = (installRoot / kEngineWorkRoot).lexically_normal().string();
  if (!FileExists(work)) return true;
  if (!DeleteFolderContents(work, true)) {
    LogPrint("The engines' work folders in %s could not all be removed", work.c_str());
    return false;
  }
  LogPrint("The engines' work folders in %s were removed", work.c_str());
  return true;
}

}  // namespace quodeck::extension
