#include "tests/support/components/ComponentTree.h"

#include <unistd.h>

#include <atomic>
#include <fstream>

#include "abi/ICacheComponent.h"
#include "abi/IExchangeAccess.h"
#include "platform/config/PlatformConfig.h"
#include "platform/registry/ClassRegistry.h"
#include "platform/registry/Store.h"

namespace quodeck::test {

namespace fs = std::filesystem;

std::string CacheComponentPath() { return QD_CACHE_COMPONENT; }
std::string ExchangeComponentPath() { return QD_EXCHANGE_COMPONENT; }

ComponentTree::ComponentTree() {
  static std::atomic<int> counter{0};
  root_ = fs::temp_directory_path() /
          ("qd-components-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)));
  fs::remove_all(root_);
  fs::create_directories(root_ / "registry");
  fs::create_directories(root_ / "var");
  platform::config::SetInstallRoot(root_);
  platform::registry::SetRegistryFolder(root_ / "registry");
  platform::registry::RegisterClassId(CLSID_ZBCache, CacheComponentPath(), "QdCreateInstance");
  platform::registry::RegisterClassId(CLSID_ZbExchangeAccess, ExchangeComponentPath(), "QdCreateInstance");
}

ComponentTree::~ComponentTree() {
  std::error_code ec;
  fs::remove_all(root_, ec);
}

void ComponentTree::WritePlatformXml(const std::string& text) const {
  {
    std::ofstream out(root_ / "platform.xml", std::ios::trunc);
    out << text;
  }
  platform::config::Reload();
}

}  // namespace quodeck::test
