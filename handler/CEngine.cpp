#include "handler/CEngine.h"

#include <exception>
#include <string>
#include <utility>

#include "abi/EngineOptions.h"
#include "abi/ErrorNumbers.h"
#include "abi/ISettingsReader.h"
#include "common/FileSystem.h"
#include "common/Log.h"
#include "handler/ModuleName.h"
#include "platform/com/ClassFactory.h"
#include "platform/com/ErrorInfo.h"
#include "platform/win32/LastError.h"

using platform::com::ComError;
using platform::com::ComPtr;
using platform::com::Variant;

namespace quodeck::handler {

namespace {

// CLSIDFromString's answer to a text that is no class id.
constexpr HRESULT kClassStringError = static_cast<HRESULT>(0x800401F3);

// The binding's settings reads: one value at a time from the snapshot in force, no default of
// the settings table (the caller keeps its own), a missing value logged with the binding's ids.
class BindingSettings {
 public:
  BindingSettings(ISettingsReader* settings, std::int32_t set, std::int32_t engine)
      : settings_(settings), set_(set), engine_(engine) {}

  bool Int(std::int32_t settingId, std::int32_t& out) const {
    if (settings_ != nullptr && settings_->LookupNumber(settingId, set_, engine_, out)) return true;
    LogPrint("GetSettingFromID int failed ID %d, SettingID %d, EngineID %d", settingId, set_, engine_);
    return false;
  }
  bool Text(std::int32_t settingId, std::string& out) const {
    if (settings_ != nullptr && settings_->LookupText(settingId, set_, engine_, out)) return true;
    LogPrint("GetSettingFromID string failed ID %d, SettingID %d, EngineID %d", settingId, set_, engine_);
    return false;
  }
  std::string Text(std::int32_t settingId) const {
    std::string text;
    Text(settingId, text);
    return text;
  }
  // The engine's option bundle; false when the set, the engine or its array is missing.
  bool Bundle(platform::com::SafeArrayPtr& out) const {
    return settings_ != nullptr && settings_->GetEngineOptions(set_, engine_, out) && out;
  }

 private:
  ISettingsReader* settings_;
  std::int32_t set_;
  std::int32_t engine_;
};

// The product's resource library: "<two folders above the handler library>/Resource/" and
// "qdckres64.dll" (setting 67 on) or "qdckres.dll". False when the handler library is not found.
bool ResourceLibraryPath(const BindingSettings& settings, std::string& path) {
  std::string folder;
  if (!GetModulePath(folder, quodeck::handler::kModuleLogicalName, 2)) return false;
  std::int32_t build64 = 0;
  settings.Int(67, build64);
  path = folder + "Resource/" + (build64 != 0 ? "qdckres64.dll" : "qdckres.dll");
  return true;
}

}  // namespace

void AddEngineOption(EngineOptionList& list, std::int32_t id, Variant value) {
  EngineOptionHandle option(new EngineOption);
  option->id = id;
  option->value = std::move(value);
  list.push_back(std::move(option));
}

CEngine::CEngine(GeneralSettingsSource settings) : m_settings(std::move(settings)) {}

CEngine::~CEngine() = default;

ISettingsReader* CEngine::GeneralSettings() const { return m_settings ? m_settings() : nullptr; }

HRESULT CEngine::CreateEngine(ComPtr<IConversionEngine>& out) {
  out.Reset();
  LogPrint("CreateEngine %d", m_nEngineID);
  const BindingSettings settings(GeneralSettings(), m_nSettingID, m_nEngineID);
  std::string clsid;
  if (!settings.Text(31, clsid)) {
    LogPrint("CreateEngine failed for CLSID %s Engine ID %d Criteria ID %d", clsid.c_str(), m_nEngineID,
             m_nSettingID);
    return E_FAIL;
  }
  platform::com::Guid parsed;
  if (!platform::com::ParseGuid(clsid, parsed)) {
    LogPrintError(static_cast<DWORD>(kClassStringError), "CreateEngine failed to get CLSID %s Engine ID %d Criteria ID %d",
                  clsid.c_str(), m_nEngineID, m_nSettingID);
    return kClassStringError;
  }
  try {
    ComPtr<platform::com::IUnknown> object;
    HRESULT hr = platform::com::CoCreateInstance(clsid, platform::com::IID_IUnknown, object.PutVoid());
    if (SUCCEEDED(hr)) hr = object->QueryInterface(IConversionEngine::IID, out.PutVoid());
    if (SUCCEEDED(hr)) {
      ComPtr<IAdmittedEngine> admitted;
      if (m_ticket && SUCCEEDED(object->QueryInterface(IAdmittedEngine::IID, admitted.PutVoid())) && admitted) {
        admitted->Admit(m_ticket.Get());
      }
      return hr;
    }
    // A component that failed with an error object explains itself; the object is taken, so
    // that it is not read later as the explanation of another call.
    ComPtr<platform::com::IErrorInfo> info;
    if (platform::com::GetErrorInfo(0, info.Put()) == S_OK && info) {
      platform::com::Bstr description;
      info->GetDescription(&description);
      throw ComError(hr, platform::com::BstrToUtf8(description));
    }
    LogPrintError(static_cast<DWORD>(hr),
                  " CEngine::CreateEngine() failed to create Engine CLSID %s Engine ID %d for Criteria ID %d",
                  clsid.c_str(), m_nEngineID, m_nSettingID);
    return hr == REGDB_E_CLASSNOTREG ? EngineErrorHresult(error_number::kEngineUnavailable) : hr;
  } catch (const ComError& e) {
    out.Reset();
    LogPrintError(static_cast<DWORD>(e.Error()), "Create Engine %d  CLSID %s. %s, HR: 0x%x", m_nEngineID,
                  clsid.c_str(), e.what(), static_cast<unsigned>(e.Error()));
    return e.Error();
  } catch (...) {
    out.Reset();
    const DWORD error = ::GetLastError();
    LogPrintError(error, "Create Engine %d  CLSID %s. %d", m_nEngineID, clsid.c_str(), static_cast<int>(error));
    return error != 0 ? static_cast<HRESULT>(error) : E_UNEXPECTED;
  }
}

HRESULT CEngine::CreateOption(ComPtr<IConversionEngine> engine, const EngineOptionList& list) {
  std::string step = " CEngineVerity::CreateOption() Can not create Option";
  try {
    if (!engine) throw ComError(E_POINTER, "no engine");
    step = " Check cache ";
    const BindingSettings settings(GeneralSettings(), m_nSettingID, m_nEngineID);
    auto send = [&](LONG id, const char* stepText, const Variant& value) {
      step = stepText;
      const HRESULT hr = engine->SetOption(id, value);
      if (FAILED(hr)) throw ComError(hr, step);
    };
    auto number = [&](std::int32_t settingId, std::int32_t fallback) {
      settings.Int(settingId, fallback);
      return Variant::I4(fallback);
    };

    std::string resource;
    if (ResourceLibraryPath(settings, resource)) {
      send(engine_option::kResourcePath, " Set Resource Path", Variant::StrUtf8(resource));
    }
    std::int32_t value = 0;
    if (settings.Int(75, value)) send(engine_option::kLogModuleBased, " Set LOG_MODULE_BASED", Variant::I4(value));
    if (settings.Int(76, value)) send(engine_option::kLogModuleBased2, " Set LOG_MODULE_BASED", Variant::I4(value));
    send(engine_option::kCircularLog, " Set CIRCULAR_LOG", number(12, 1));
    send(engine_option::kMaxLogSize, " Set Max log limit", number(13, 2048));
    send(engine_option::kLogPath, " Set logging Path", Variant::StrUtf8(GetLogPath()));
    send(engine_option::kLogLevel, " Set logging level", number(14, 0));
    send(engine_option::kDateType, " Set date type", number(28, 0));

    platform::com::SafeArrayPtr bundle;
    if (!settings.Bundle(bundle)) {
      LogPrint("Create option can not get Options  for Engine %d", m_nEngineID);
      return E_FAIL;
    }
    step = " Set BunchOptions";
    // The Variant borrows the settings' array for the call; the engine never writes to it.
    const HRESULT bunch = engine->SetBunchOptions(m_nSettingID, Variant::Array(bundle));
    if (FAILED(bunch)) throw ComError(bunch, step);

    send(engine_option::kSummaryStart, " Set Summary start", Variant::StrUtf8(settings.Text(25)));
    send(engine_option::kSummaryEnd, " Set Summary end", Variant::StrUtf8(settings.Text(26)));
    send(engine_option::kSummaryField, " Set Summary field", Variant::StrUtf8(settings.Text(27)));
    send(engine_option::kEmptySummary, " Set Empty Summary", number(29, 1));
    // Default 0 here; the request's own list (sent next) carries 209 again with its default 1.
    send(engine_option::kDefaultConversion, " Set Default Conversion", number(24, 0));

    const HRESULT hr = SetOptions(std::move(engine), list);
    if (FAILED(hr)) throw ComError(hr, step);
    return hr;
  } catch (const ComError& e) {
    LogPrintError(static_cast<DWORD>(e.Error()), "CE::IOptions* CEngineVerity::CreateOption() Error %s", step.c_str());
    return e.Error();
  } catch (const std::exception&) {
    LogPrintError(static_cast<DWORD>(E_OUTOFMEMORY), "CE::IOptions* CEngineVerity::CreateOption() Error %s",
                  step.c_str());
    return E_OUTOFMEMORY;
  }
}

HRESULT CEngine::SetOptions(ComPtr<IConversionEngine> engine, const EngineOptionList& list) {
  if (!engine) return S_OK;
  for (const EngineOptionHandle& option : list) {
    if (!option) continue;
    // A per-request option the engine refuses does not stop the list.
    engine->SetOption(option->id, option->value);
  }
  return S_OK;
}

}  // namespace quodeck::handler
