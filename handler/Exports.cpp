// The exports of the conversion handler library: its handler map, whose only entry is "Default"
// (CQuodeckHandler), and the load and unload hooks the framework calls around its use.
#include "handler/CQuodeckHandler.h"
#include "platform/framework/HandlerLibrary.h"

namespace {

const platform::framework::HandlerMapEntry kHandlers[] = {
    {"Default", &platform::framework::CreateHandler<CQuodeckHandler>}};

}  // namespace

// Nothing to set up: the settings are adopted and the log is set up by the first request.
QD_HANDLER_EXPORT BOOL InitializeAtlHandlers(IHttpServerContext*, IIsapiExtension*) { return TRUE; }

QD_HANDLER_MAP_EXPORT(kHandlers)

QD_HANDLER_EXPORT void UninitializeAtlHandlers() {}
