/*
 * Sets up the log from stored settings and passes texts to the event log. InitLog picks the mode,
 * sink and size limit, then hands over to ConfigureLog, which picks the lock, file name and path;
 * InitScrivet runs only that second half and keeps the current mode. Both switch the log off first
 * and set the mode last. The event functions share two process-wide pointers, and an installed
 * writer takes precedence over the event log object.
 */
#include "extension/settings/LogSetup.h"

#include <atomic>
#include <cstdarg>
#include <exception>

#include "abi/Scrivet.h"
#include "common/EventWriter.h"
#include "common/Log.h"
#include "common/LogFiles.h"
#include "common/LogSinks.h"
#include "extension/settings/SettingIds.h"
#include "platform/win32/Errors.h"

namespace {

constexpr std::int32_t kTargetShared = 1;
constexpr std::int32_t kTargetFile = 2;

// Neither pointer is owned: nothing here deletes the event log, so it must outlive its
// registration.
std::atomic<CEventLog*> g_eventLog{nullptr};
std::atomic<LogEventTextWriter> g_eventWriter{nullptr};

// One read of a set-up setting (set `set`, engine 0) with the table's default: through the
// context's reader when it has one, else its handle.
bool ReadLogNumber(LogSetupContext& context, std::int32_t settingId, std::int32_t& out, std::int32_t set) {
  if (context.reader != nullptr) return context.reader->ReadNumber(settingId, set, 0, out);
  return context.handle->ReadSetting(settingId, out, SettingsSetId(set), EngineId(0));
}
bool ReadLogText(LogSetupContext& context, std::int32_t settingId, ci_string& out, std::int32_t set) {
  if (context.reader == nullptr) return context.handle->ReadSetting(settingId, out, SettingsSetId(set), EngineId(0));
  // The reader starts from the caller's current value, and the text is copied back whether or not
  // the setting was found.
  std::string text(out.c_str(), out.size());
  const bool found = context.reader->ReadText(settingId, set, 0, text);
  out = to_ci_string(text);
  return found;
}

// The library, the shared lock, the file name and the path; the log is off meanwhile and
// gets `mode` at the end.
bool ConfigureLog(LogSetupContext& context, const char* moduleName, std::int32_t settingsSet, std::int32_t target,
                  std::int32_t mode);

}  // namespace

bool InitLog(LogSetupContext& context, const char* moduleName, std::int32_t settingsSet) {
  LogControl.mode.store(0);
  // Each read reads the snapshot in force; a missing setting keeps the table's default.
  std::int32_t level = 0;
  std::int32_t target = 0;
  std::int32_t sizeKB = 0;
  ReadLogNumber(context, ID_LOG_LEVEL, level, settingsSet);
  ReadLogNumber(context, ID_LOG_TARGET, target, settingsSet);
  ReadLogNumber(context, ID_LOG_SIZE_KB, sizeKB, settingsSet);

  // Only levels 1 and 10 switch the log on; any other level, such as 2, gives mode 0 although the
  // rest is still configured.
  const std::int32_t mode = (level == 1 || level == 10) ? LOG_MODE_STORE : 0;
  // Level 10 overrides the target, so no size limit is applied. With another level and an unknown
  // target, the callback set earlier stays.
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
  // The exchange reads the current mode and switches the log off in one step; ConfigureLog
  // restores that mode at the end.
  return ConfigureLog(context, moduleName, settingsSet, target, LogControl.mode.exchange(0));
}

namespace {

bool ConfigureLog(LogSetupContext& context, const char* moduleName, std::int32_t settingsSet, std::int32_t target,
                  std::int32_t mode) {
  LogControl.mode.store(0);
  const std::string module = moduleName != nullptr ? moduleName : "";

  // An already loaded library is reused. A failed load is reported and set-up continues.
  if (context.logLibrary != nullptr && context.logLibrary->Get() == nullptr &&
      !LoadLogLibrary(context.commonFiles, *context.logLibrary)) {
    ReportEventFormat(EVENTLOG_ERROR_TYPE, "The logging library %s could not be loaded; the log is not shared",
                      (context.commonFiles + "bin/" + kScrivetLibraryName).c_str());
  }

  std::int32_t option = 0;
  std::int32_t perModule = 0;
  ReadLogNumber(context, ID_LOG_LIBRARY_OPTION, option, settingsSet);
  const bool perModuleRead = ReadLogNumber(context, ID_LOG_FILE_PER_MODULE, perModule, settingsSet);

  // An empty local handle lets the lock requests below take a reference even when the context has
  // no library holder.
  CSmartHandle<HMODULE, LibraryPolicy> noLibrary;
  CSmartHandle<HMODULE, LibraryPolicy>& library = context.logLibrary != nullptr ? *context.logLibrary : noLibrary;
  std::string fileName;
  bool lockRequested = false;
  ci_string configuredName;
  // A per-module file wins over a configured name, and the fixed name comes last. The flag counts
  // only when its read succeeded.
  if (perModuleRead && perModule != 0) {
    LogControl.owner.store(1);
    fileName = LogNameOfModule(module);
    lockRequested = RequestSharedLogLock(library, module.c_str(), option);
  } else if (ReadLogText(context, ID_LOG_FILE_NAME, configuredName, settingsSet) && !configuredName.empty()) {
    SetProductTag("[" + context.moduleName + "] ");
    fileName = SafeLogFileName(configuredName.c_str());
    // A shared target names the lock by product folder, a file target by module. Any other target
    // requests none and gets the process-local lock below.
    if (target == kTargetShared) {
      lockRequested = RequestSharedLogLock(library, context.productFolder.c_str(), option);
    } else if (target == kTargetFile) {
      lockRequested = RequestSharedLogLock(library, module.c_str(), option);
    }
  } else {
    fileName = "ZBCommonLog.log";
    SetProductTag("[" + context.moduleName + "] ");
    lockRequested = RequestSharedLogLock(library, nullptr, option);
  }
  if (!lockRequested) UseProcessLocalLogLock();

  ci_string folder;
  std::string path;
  ReadLogText(context, ID_LOG_FOLDER, folder, settingsSet);
  // If no path can be built, the previous log path and the caller's logFile text stay unchanged.
  if (BuildLogPath(folder.c_str(), context.systemFolder, fileName, path)) {
    SetLogPath(path);
    if (context.logFile != nullptr) *context.logFile = GetLogPath();
  }
  LogControl.mode.store(mode);
  return true;
}

}  // namespace

void SetLogEventLog(CEventLog* eventLog) { g_eventLog.store(eventLog); }

void SetLogEventWriter(LogEventTextWriter writer) { g_eventWriter.store(writer); }

void EventLogSink(const char* text) {
  if (text != nullptr) ReportEventText(EVENTLOG_INFORMATION_TYPE, text);
}

DWORD ReportEventText(WORD eventType, const char* text) {
  if (text == nullptr) return ERROR_INVALID_PARAMETER;
  // Types other than error and warning are reported as information.
  if (eventType != EVENTLOG_ERROR_TYPE && eventType != EVENTLOG_WARNING_TYPE) eventType = EVENTLOG_INFORMATION_TYPE;
  // The pointer is loaded once, so the test and the call use the same writer even if another
  // thread replaces it meanwhile.
  if (LogEventTextWriter writer = g_eventWriter.load()) return writer(eventType, text);
  CEventLog* eventLog = g_eventLog.load();
  if (eventLog == nullptr) return ERROR_INVALID_PARAMETER;
  return eventLog->Report(eventType, 0, EVENT_ID_MESSAGE, 0, nullptr, text, nullptr);
}

DWORD ReportEventFormat(WORD eventType, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Passing ReportEventText as the output gives formatted texts the same type mapping and writer
  // choice as plain ones.
  const DWORD result = quodeck::WriteEventFormatV(&ReportEventText, eventType, format, args);
  va_end(args);
  return result;
}
