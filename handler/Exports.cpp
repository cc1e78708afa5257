// The exports of the conversion handler library: its handler map, whose only entry is "Default"
// (CQuodeckHandler), and the load and unload hooks the framework calls around its use.
#include <string>

#include "common/FileSystem.h"
#include "handler/CQuodeckHandler.h"
#include "handler/HandlerLog.h"
#include "handler/ModuleName.h"
#include "platform/config/PlatformConfig.h"
#include "platform/framework/HandlerLibrary.h"

namespace {

const platform::framework::HandlerMapEntry kHandlers[] = {
    {"Default", &platform::framework::CreateHandler<CQuodeckHandler>}};

}  // namespace

// The settings are adopted and the log is set up by the first request. The install root
// (platform.xml, the registry hives where the engines' class ids are) is this library's own
// state, as the extension's is its own: unless something in this library set it already, it is
// the folder three levels above the library. Without it no engine would be found.
QD_HANDLER_EXPORT BOOL InitializeAtlHandlers(IHttpServerContext*, IIsapiExtension*) {
  std::string root;
  if (platform::config::InstallRoot().empty() && GetModulePath(root, quodeck::handler::kModuleLogicalName, 3)) {
    platform::config::SetInstallRoot(root);
  }
  return TRUE;
}

QD_HANDLER_MAP_EXPORT(kHandlers)

// Called by the library cache just before it unloads the library, with no request inside it:
// what this library made for its life is freed here, so a load/unload cycle loses nothing.
QD_HANDLER_EXPORT void UninitializeAtlHandlers() { quodeck::handler::ReleaseHandlerModule(); }
