// The settings object the handler library adopted from the extension.
#include <mutex>

#include "handler/CQuodeckHandler.h"

namespace {
std::mutex g_sharedSettingsLock;
CQDGeneralSettings* g_sharedSettings = nullptr;
}  // namespace

CQDGeneralSettings* GetSharedGeneralSettings() {
  std::lock_guard lock(g_sharedSettingsLock);
  return g_sharedSettings;
}

void SetSharedGeneralSettings(CQDGeneralSettings* settings) {
  std::lock_guard lock(g_sharedSettingsLock);
  g_sharedSettings = settings;
}
