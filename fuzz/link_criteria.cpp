// "LinkCriteriaSettings.xml" through CLinkCriteria: loaded, looked up, and written back.
#include <cstddef>
#include <cstdint>

#include "extension/settings/CLinkCriteria.h"
#include "fuzz/support/FuzzInput.h"

namespace {
void Quiet(const char*) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The comma expression installs the silent sink and yields true, so the static's initialiser
  // does it once per process, before the first Load.
  static const bool quiet = (SetXMLDiagnosticStream(&Quiet), true);
  (void)quiet;
  const std::string path = quodeck::fuzz::WriteInput("Common Files/Settings/LinkCriteriaSettings.xml",
                                                     std::string_view(reinterpret_cast<const char*>(data), size));
  CLinkCriteria links;
  if (FAILED(links.Load(path))) return 0;
  for (const auto& [id, worker] : links.ServiceWorkers()) {
    for (const auto& [criterion, set] : worker->links) {
      std::int32_t found = 0;
      // Asks only for id and criterion pairs taken from the loaded data itself; the answer is
      // dropped, since no value is checked here.
      links.GetSettingsSet(id, criterion, found);
    }
  }
  // Reached only when Load succeeded, so a refused document is never written back.
  links.Save();
  return 0;
}
