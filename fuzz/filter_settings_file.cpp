// "TervalisSettings.xml" through CTervalisSettings: loaded, every general and worker item and
// every worker's rule lists looked up, and written back. A file it wrote back must load again
// with as many general items and workers, each worker now in the file order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "filter/settings/CTervalisSettings.h"
#include "fuzz/support/FuzzInput.h"

namespace {
void Quiet(const char*) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (SetXMLDiagnosticStream(&Quiet), true);
  (void)quiet;
  const std::string path = quodeck::fuzz::WriteInput("Settings/TervalisSettings.xml",
                                                     std::string_view(reinterpret_cast<const char*>(data), size));
  CTervalisSettings settings;
  if (FAILED(settings.Load(path))) return 0;

  for (const auto& [id, item] : settings.GeneralItems()) {
    std::int32_t number = 0;
    std::string text;
    settings.GetItemNumber(id, number);
    settings.GetItemString(id, text);
  }
  for (const auto& [workerId, worker] : settings.Workers()) {
    for (const auto& [id, item] : worker->items) {
      std::int32_t number = 0;
      std::string text;
      settings.GetSWSettingInt(id, number, workerId);
      settings.GetSWSettingString(id, text, workerId);
    }
    if (&settings.GetSWSubscriptions(workerId) != &worker->subscriptions) std::abort();
    if (&settings.GetSWExclusions(workerId) != &worker->exclusions) std::abort();
  }

  if (FAILED(settings.Save())) return 0;
  CTervalisSettings again;
  if (FAILED(again.Load(path))) std::abort();
  if (again.GeneralItems().size() != settings.GeneralItems().size() ||
      again.WorkerOrder().size() != settings.Workers().size()) {
    std::abort();
  }
  return 0;
}
