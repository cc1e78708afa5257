#include "components/engines/general/GeneralEngine.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <optional>

#include "abi/EngineOptions.h"
#include "abi/IAdmission.h"
#include "abi/IEngineWarmUp.h"
#include "components/engines/general/GeneralConversion.h"
#include "components/engines/general/OfficeRoad.h"
#include "components/engines/text/TextEngineObject.h"
#include "platform/config/PlatformConfig.h"
#include "platform/process/Machine.h"
#include "platform/win32/ModulePath.h"

namespace quodeck::general {

namespace {

using platform::com::Variant;

constexpr LONG kWordPartialSwitch = 227;
constexpr LONG kWordPartialPages = 228;

// A number the bundle holds as VT_I4 or as text ("12").
std::optional<std::int32_t> NumberOf(const Variant& value) {
  if (value.vt() == VT_I4) return value.AsI4();
  if (value.vt() != VT_BSTR) return std::nullopt;
  const std::string text = value.AsUtf8();
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::int64_t number = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + (c - '0');
  }
  return static_cast<std::int32_t>(std::min<std::int64_t>(number, INT32_MAX));
}

// The value of option `id` in a bundle of option rows. The rows are read both ways the
// settings build them: option id at (0, r) and value at (1, r), or id at (r, 0) and value at
// (r, 1); only a VT_I4 cell counts as an id.
std::optional<Variant> BundleValue(const platform::com::SafeArray& array, LONG id) {
  if (array.Dimensions() != 2) return std::nullopt;
  LONG low0 = 0, high0 = -1, low1 = 0, high1 = -1;
  if (FAILED(array.GetLBound(1, low0)) || FAILED(array.GetUBound(1, high0)) || FAILED(array.GetLBound(2, low1)) ||
      FAILED(array.GetUBound(2, high1))) {
    return std::nullopt;
  }
  auto look = [&](bool idFirst) -> std::optional<Variant> {
    const LONG rowLow = idFirst ? low1 : low0;
    const LONG rowHigh = idFirst ? high1 : high0;
    const LONG column = idFirst ? low0 : low1;
    for (LONG row = rowLow; row <= rowHigh; ++row) {
      Variant cell;
      const std::vector<LONG> idIndex = idFirst ? std::vector<LONG>{column, row} : std::vector<LONG>{row, column};
      if (FAILED(array.GetElement(idIndex, cell)) || cell.vt() != VT_I4 || cell.AsI4() != id) continue;
      Variant value;
      const std::vector<LONG> valueIndex =
          idFirst ? std::vector<LONG>{column + 1, row} : std::vector<LONG>{row, column + 1};
      if (SUCCEEDED(array.GetElement(valueIndex, value))) return value;
    }
    return std::nullopt;
  };
  if (auto value = look(true)) return value;
  return look(false);
}

// Where this shared object lies: the helper programs are installed beside it.
std::string OwnFolder() {
  std::string self;
  if (!platform::win32::ModuleOfAddress(reinterpret_cast<const void*>(&OwnFolder), self)) return {};
  return textengine::FolderOf(self);
}

// The helpers, folders, time limit and memory budget of this process's conversions (the budget's
// size set anew from the registry on each call).
GeneralSetup ProcessSetup() {
  GeneralSetup setup;
  const std::string folder = OwnFolder();
  if (!folder.empty()) {
    setup.officeHelper = folder + "/" + kOfficeHelperProgram;
    setup.pdfHelper = folder + "/" + kPdfHelperProgram;
  }
  const std::filesystem::path root = platform::config::InstallRoot();
  if (!root.empty()) setup.stateFolder = (root / "var" / "engines").string();
  setup.timeLimit = ConversionTimeLimit(kGeneralEngineClassId);
  // A machine whose memory cannot be told keeps its helpers to their own caps alone. The
  // conversions at once are the processors: more running together would only share them.
  if (const std::uint64_t physical = platform::process::PhysicalMemoryBytes(); physical > 0) {
    setup.officeBudget = &ProcessOfficeBudget();
    office::HelperBudget::Limits limits = setup.officeBudget->CurrentLimits();
    limits.shareBytes = OfficeHelperBudget(kGeneralEngineClassId, physical);
    limits.places = platform::process::ProcessorsAvailable();
    limits.capBytes = office::OfficeConverterConfig::DefaultLimits().addressSpaceBytes;
    setup.officeBudget->SetLimits(limits);
  }
  return setup;
}

class GeneralEngine final : public textengine::EngineObject, public IEngineWarmUp, public IAdmittedEngine {
 public:
  explicit GeneralEngine(const textengine::EngineLimits& limits)
      : EngineObject(limits, "Quodeck general engine") {}

  // One object, one count: IEngineWarmUp's and IAdmittedEngine's IUnknown is the engine object's.
  HRESULT QueryInterface(const platform::com::Guid& iid, void** object) override {
    if (object != nullptr && iid == IEngineWarmUp::IID) {
      *object = static_cast<IEngineWarmUp*>(this);
      EngineObject::AddRef();
      return S_OK;
    }
    if (object != nullptr && iid == IAdmittedEngine::IID) {
      *object = static_cast<IAdmittedEngine*>(this);
      EngineObject::AddRef();
      return S_OK;
    }
    return EngineObject::QueryInterface(iid, object);
  }

  // The view's ticket: its conversions ask the admission through it (office::ViewAdmission).
  HRESULT Admit(IAdmissionTicket* ticket) override {
    ticket_ = platform::com::ComPtr<IAdmissionTicket>(ticket);
    return S_OK;
  }
  ULONG AddRef() override { return EngineObject::AddRef(); }
  ULONG Release() override { return EngineObject::Release(); }

  // The office helper of the process's first office document, started now (OfficeRoad.h).
  HRESULT WarmUp() override {
    try {
      const GeneralSetup setup = ProcessSetup();
      if (setup.officeHelper.empty() || setup.stateFolder.empty()) return S_FALSE;
      return WarmOfficeHelper(OfficeRoadSetup{setup.officeHelper, setup.stateFolder, setup.timeLimit,
                                              setup.officeBudget})
                 ? S_OK
                 : S_FALSE;
    } catch (...) {
      return E_UNEXPECTED;
    }
  }

  // The office helper WarmUp started (OfficeRoad.h, WaitOfficeHelperWarm).
  HRESULT WaitWarm(DWORD milliseconds) override {
    try {
      switch (WaitOfficeHelperWarm(std::chrono::milliseconds(milliseconds))) {
        case OfficeWarmState::Ready:
          return S_OK;
        case OfficeWarmState::Starting:
          return S_FALSE;
        case OfficeWarmState::Failed:
          return E_FAIL;
        case OfficeWarmState::None:
          break;
      }
    } catch (...) {
    }
    return E_UNEXPECTED;
  }

 private:
  textengine::Outcome ConvertFile(const std::string& source, const std::string& output) override {
    GeneralOptions options = general_;
    options.text = Options();
    office::ViewAdmission view(ticket_);
    return ConvertGeneral(source, output, options, ProcessSetup(), Limits(), &view);
  }

  HRESULT TakeOption(LONG id, const Variant& value) override {
    if (id == engine_option::kConversionType) {
      if (value.vt() != VT_I4) return Mismatch(id);
      general_.conversionType = value.AsI4();
    } else if (id == engine_option::kPassword) {
      if (value.vt() != VT_BSTR) return Mismatch(id);
      general_.password = platform::com::BstrToUtf8(value.AsBstr());
    }
    return S_OK;
  }

  HRESULT TakeBundle(LONG, const Variant& bundle) override {
    const platform::com::SafeArrayPtr& array = bundle.AsArray();
    if (!array) return S_OK;
    if (const auto on = BundleValue(*array, kWordPartialSwitch)) {
      general_.wordPartial = NumberOf(*on).value_or(0) != 0;
    }
    if (const auto pages = BundleValue(*array, kWordPartialPages)) {
      general_.wordPartialPages = std::max(0, NumberOf(*pages).value_or(0));
    }
    return S_OK;
  }

  GeneralOptions general_;
  platform::com::ComPtr<IAdmissionTicket> ticket_;
};

}  // namespace

IConversionEngine* CreateGeneralEngine(const textengine::EngineLimits& limits) {
  return new (std::nothrow) GeneralEngine(limits);
}

}  // namespace quodeck::general
