#include "tests/support/components/ComponentTree.h"

#include <fstream>

#include "abi/ICacheComponent.h"
#include "abi/IExchangeAccess.h"
#include "abi/IHTTPCommunication.h"
#include "platform/config/PlatformConfig.h"
#include "platform/registry/ClassRegistry.h"
#include "platform/registry/Store.h"

namespace quodeck::test {

namespace fs = std::filesystem;

std::string CacheComponentPath() { return QD_CACHE_COMPONENT; }
std::string ExchangeComponentPath() { return QD_EXCHANGE_COMPONENT; }
std::string HTTPDownloadComponentPath() { return QD_HTTPDOWNLOAD_COMPONENT; }

ComponentTree::ComponentTree() {
  root_.MakeDir("registry");
  root_.MakeDir("var");
  platform::config::SetInstallRoot(Root());
  platform::registry::SetRegistryFolder(Root() / "registry");
  platform::registry::RegisterClassId(CLSID_ZBCache, CacheComponentPath(), "QdCreateInstance");
  platform::registry::RegisterClassId(CLSID_ZbExchangeAccess, ExchangeComponentPath(), "QdCreateInstance");
  platform::registry::RegisterClassId(CLSID_HTTPCommunication, HTTPDownloadComponentPath(), "QdCreateInstance");
}

ComponentTree::~ComponentTree() = default;

void ComponentTree::WritePlatformXml(const std::string& text) const {
  root_.Write("platform.xml", text);
  platform::config::Reload();
}

}  // namespace quodeck::test
