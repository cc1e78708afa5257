// A temporary install root for tests that create components: its own registry folder with the
// class ids of the components built in this tree registered, and room for platform.xml.
// One tree at a time per process (it sets the process's install root); removed at destruction.
#pragma once

#include <filesystem>
#include <string>

#include "tests/support/files/TempDir.h"

namespace quodeck::test {

class ComponentTree {
 public:
  ComponentTree();
  ~ComponentTree();
  ComponentTree(const ComponentTree&) = delete;
  ComponentTree& operator=(const ComponentTree&) = delete;

  const std::filesystem::path& Root() const { return root_.path(); }
  // Writes <root>/platform.xml and reloads it.
  void WritePlatformXml(const std::string& text) const;

 private:
  TempDir root_{"components"};
};

// Absolute paths of the component shared objects built in this tree.
std::string CacheComponentPath();
std::string ExchangeComponentPath();
std::string HTTPDownloadComponentPath();

}  // namespace quodeck::test
