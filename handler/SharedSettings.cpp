// The settings reader the handler library adopted from the extension.
#include <mutex>

#include "handler/CQuodeckHandler.h"

namespace {
std::mutex g_sharedSettingsLock;
ISettingsReader* g_sharedSettings = nullptr;
}  // namespace

ISettingsReader* GetSharedGeneralSettings() {
  std::lock_guard lock(g_sharedSettingsLock);
  return g_sharedSettings;
}

void SetSharedGeneralSettings(ISettingsReader* settings) {
  std::lock_guard lock(g_sharedSettingsLock);
  g_sharedSettings = settings;
}
