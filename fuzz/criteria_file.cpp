// "ZBCriteria.xml" through CCriteriaSettings, as the filter reads it (disabled criteria
// dropped): loaded, every general item and criterion item looked up, the by-pass lists rebuilt,
// and written back. A file it wrote back must load again to the same criteria in the same order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "filter/settings/CCriteriaSettings.h"
#include "fuzz/support/FuzzInput.h"

namespace {
void Quiet(const char*) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (SetXMLDiagnosticStream(&Quiet), true);
  (void)quiet;
  const std::string path = quodeck::fuzz::WriteInput("Settings/ZBCriteria.xml",
                                                     std::string_view(reinterpret_cast<const char*>(data), size));
  CCriteriaSettings criteria;
  criteria.SetDropDisabled(true);
  if (FAILED(criteria.Load(path))) return 0;

  for (const auto& [id, item] : criteria.GeneralItems()) {
    std::int32_t number = 0;
    std::string text;
    criteria.GetGeneralSetting(id, number);
    criteria.GetGeneralSettingString(id, text);
  }
  for (const auto& [id, criterion] : criteria.Criteria()) {
    for (const auto& [itemId, item] : criterion->items) {
      std::int32_t number = 0;
      criteria.GetCriterionItemInt(itemId, number, id);
    }
    std::string dn;
    criteria.GetCriterionDN(dn, id);
  }
  criteria.ParseBuildByPassList();

  if (FAILED(criteria.Save())) return 0;
  CCriteriaSettings again;
  again.SetDropDisabled(true);
  if (FAILED(again.Load(path))) std::abort();
  if (again.IdOrder() != criteria.IdOrder() || again.Criteria().size() != criteria.Criteria().size()) std::abort();
  return 0;
}
