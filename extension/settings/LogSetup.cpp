#include "extension/settings/LogSetup.h"

#include <atomic>
#include <cstdarg>
#include <exception>

#include "abi/Scrivet.h"
#include "common/Format.h"
#include "common/GeneralSettingsBase.h"
#include "common/Log.h"
#include "common/LogSinks.h"
#include "extension/settings/SettingIds.h"
#include "platform/config/PlatformConfig.h"
#include "platform/win32/Errors.h"

namespace {

constexpr std::int32_t kTargetShared = 1;
constexpr std::int32_t kTargetFile = 2;

std::atomic<CEventLog*> g_eventLog{nullptr};

// Every ".dll" (any case) replaced by ".log".
std::string LogNameOfModule(std::string name) {
  for (std::size_t at = 0; at + 4 <= name.size();) {
    ci_string piece(name.data() + at, 4);
    if (piece == ".dll") {
      name.replace(at, 4, ".log");
      at += 4;
    } else {
      ++at;
    }
  }
  return name;
}

bool IsReservedDeviceName(const std::string& name) {
  CGeneralSettingsBase names;
  ci_string candidate(name.c_str());
  return !names.IsAllowedFileName(candidate);
}

template <class Proc>
Proc Export(LogSetupContext& context, const char* name) {
  if (context.logLibrary == nullptr || context.logLibrary->Get() == nullptr) return nullptr;
  return reinterpret_cast<Proc>(GetProcAddress(context.logLibrary->Get(), name));
}

// The library, the shared lock, the file name and the path; the log is off meanwhile and
// gets `mode` at the end.
bool ConfigureLog(LogSetupContext& context, const char* moduleName, std::int32_t settingsSet, std::int32_t target,
                  std::int32_t mode);

}  // namespace

bool InitLog(LogSetupContext& context, const char* moduleName, std::int32_t settingsSet) {
  LogControl.mode.store(0);
  // Each read takes the settings lock for itself; a missing setting keeps the table's default.
  CHandleQDSettings& handle = *context.handle;
  const SettingsSetId set(settingsSet);
  std::int32_t level = 0;
  std::int32_t target = 0;
  std::int32_t sizeKB = 0;
  handle.ReadSetting(ID_LOG_LEVEL, level, set, EngineId(0));
  handle.ReadSetting(ID_LOG_TARGET, target, set, EngineId(0));
  handle.ReadSetting(ID_LOG_SIZE_KB, sizeKB, set, EngineId(0));

  const std::int32_t mode = (level == 1 || level == 10) ? LOG_MODE_STORE : 0;
  if (level == 10) {
    SetLogCallback(&EventLogSink);
  } else if (target == kTargetFile || target == kTargetShared) {
    SetLogCallback(target == kTargetFile ? &WriteLogFile : &WriteLogShared);
    // 2097152 KB and more do not fit the size; such a value is not applied.
    if (sizeKB > 0 && sizeKB < 2097152) SetMaxLogSize(sizeKB * 1024);
  }
  // The log stays off until the library, the file and the path are chosen too.
  return ConfigureLog(context, moduleName, settingsSet, target, mode);
}

bool InitScrivet(LogSetupContext& context, const char* moduleName, std::int32_t settingsSet, std::int32_t target) {
  return ConfigureLog(context, moduleName, settingsSet, target, LogControl.mode.exchange(0));
}

namespace {

bool ConfigureLog(LogSetupContext& context, const char* moduleName, std::int32_t settingsSet, std::int32_t target,
                  std::int32_t mode) {
  LogControl.mode.store(0);
  const std::string module = moduleName != nullptr ? moduleName : "";
  CHandleQDSettings& handle = *context.handle;

  if (context.logLibrary != nullptr && context.logLibrary->Get() == nullptr) {
    const std::string path = context.commonFiles + "bin/" + kScrivetLibraryName;
    *context.logLibrary = CSmartHandle<HMODULE, LibraryPolicy>(LoadLibraryA(path.c_str()));
    if (context.logLibrary->Get() == nullptr) {
      ReportEventFormat(EVENTLOG_ERROR_TYPE, "The logging library %s could not be loaded; the log is not shared",
                        path.c_str());
    }
  }

  const SettingsSetId set(settingsSet);
  std::int32_t option = 0;
  std::int32_t perModule = 0;
  handle.ReadSetting(ID_LOG_LIBRARY_OPTION, option, set, EngineId(0));
  const bool perModuleRead = handle.ReadSetting(ID_LOG_FILE_PER_MODULE, perModule, set, EngineId(0));

  std::string fileName;
  bool lockRequested = false;
  ci_string configuredName;
  if (perModuleRead && perModule != 0) {
    LogControl.owner.store(1);
    fileName = LogNameOfModule(module);
    if (auto getProduct = Export<GetProductCSProc>(context, kGetProductCSName)) {
      getProduct(module.c_str(), &LogControl, option);
      lockRequested = true;
    }
  } else if (handle.ReadSetting(ID_LOG_FILE_NAME, configuredName, set, EngineId(0)) && !configuredName.empty()) {
    SetProductTag("[" + context.moduleName + "] ");
    std::string name(configuredName.c_str());
    if (name.size() > 260) name = name.substr(name.size() - 130);
    ReplaceInvalidFileNameChars(name);
    if (IsReservedDeviceName(name)) name = "ZB_" + name;
    fileName = name;
    if (auto getProduct = Export<GetProductCSProc>(context, kGetProductCSName)) {
      if (target == kTargetShared) {
        getProduct(context.productFolder.c_str(), &LogControl, option);
        lockRequested = true;
      } else if (target == kTargetFile) {
        getProduct(module.c_str(), &LogControl, option);
        lockRequested = true;
      }
    }
  } else {
    fileName = "ZBCommonLog.log";
    SetProductTag("[" + context.moduleName + "] ");
    if (auto getGeneral = Export<GetGeneralCSProc>(context, kGetGeneralCSName)) {
      getGeneral(&LogControl, option);
      lockRequested = true;
    }
  }
  if (!lockRequested) UseProcessLocalLogLock();

  ci_string folder;
  std::string path;
  bool havePath = true;
  if (handle.ReadSetting(ID_LOG_FOLDER, folder, set, EngineId(0)) && !folder.empty()) {
    std::string base(folder.c_str());
    if (base.back() != '/') base += '/';
    path = base + "ZorbaneLogs/" + fileName;
  } else {
    std::string system = context.systemFolder;
    if (system.empty() && !platform::config::InstallRoot().empty()) {
      system = (platform::config::InstallRoot() / "System32").string();
    }
    havePath = !system.empty();
    if (havePath) path = system + "/LogFiles/ZorbaneLogs/" + fileName;
  }
  if (havePath) {
    // A path that does not fit the log path goes to the error log instead.
    if (path.size() >= kMaxLogPath) path = DefaultLogPath();
    SetLogPath(path);
    if (context.logFile != nullptr) *context.logFile = GetLogPath();
  }
  LogControl.mode.store(mode);
  return true;
}

}  // namespace

void SetLogEventLog(CEventLog* eventLog) { g_eventLog.store(eventLog); }

void EventLogSink(const char* text) {
  if (text != nullptr) ReportEventText(EVENTLOG_INFORMATION_TYPE, text);
}

DWORD ReportEventText(WORD eventType, const char* text) {
  CEventLog* eventLog = g_eventLog.load();
  if (eventLog == nullptr || text == nullptr) return ERROR_INVALID_PARAMETER;
  if (eventType != EVENTLOG_ERROR_TYPE && eventType != EVENTLOG_WARNING_TYPE) eventType = EVENTLOG_INFORMATION_TYPE;
  return eventLog->Report(eventType, 0, EVENT_ID_MESSAGE, 0, nullptr, text, nullptr);
}

DWORD ReportEventFormat(WORD eventType, const char* format, ...) {
  try {
    va_list args;
    va_start(args, format);
    const std::string text = quodeck::FormatV(2047, format, args);
    va_end(args);
    if (text.empty()) return 0;
    return ReportEventText(eventType, text.c_str());
  } catch (...) {
    return 0;
  }
}
