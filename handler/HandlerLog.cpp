#include "handler/HandlerLog.h"

#include <cstdarg>
#include <mutex>

#include "abi/ISettingsReader.h"
#include "abi/Scrivet.h"
#include "common/CEventLog.h"
#include "common/CSmartHandle.h"
#include "common/EventWriter.h"
#include "common/Log.h"
#include "common/LogSinks.h"
#include "extension/settings/LogSetup.h"
#include "extension/settings/SettingIds.h"
#include "handler/CQuodeckHandler.h"
#include "handler/UnfinishedFolder.h"
#include "platform/config/ModuleObjects.h"
#include "platform/win32/Errors.h"

namespace quodeck::handler {

namespace {

// The extension's module name: the handler opens the extension's log.
constexpr const char* kExtensionModuleName = "quodeckISAPI.dll";
constexpr std::int32_t kTargetShared = 1;
constexpr std::int32_t kTargetFile = 2;
constexpr WORD kEventTypeSink = 3;
constexpr std::int32_t kMaxSizeKB = 2097151;  // larger sizes do not fit the log's 32-bit size

// Lock order: g_setUpLock, then the log's own (the settings reads take no lock that waits for a
// reload).
std::mutex g_setUpLock;
bool g_setUp = false;  // guarded by g_setUpLock

// This library's own handle on the logging library and its record of the log path.
std::mutex g_libraryLock;
CSmartHandle<HMODULE, LibraryPolicy> g_logLibrary;  // guarded by g_libraryLock
std::string g_logFile;                              // guarded by g_libraryLock

struct LogLevels {
  std::int32_t level = 0;
  std::int32_t target = 1;
  std::int32_t sizeKB = 1048576;
};

LogLevels ReadLevels(ISettingsReader& settings, std::int32_t settingsSet, std::int32_t engine) {
  LogLevels levels;
  settings.ReadNumber(ID_LOG_LEVEL, settingsSet, engine, levels.level);
  settings.ReadNumber(ID_LOG_TARGET, settingsSet, engine, levels.target);
  settings.ReadNumber(ID_LOG_SIZE_KB, settingsSet, engine, levels.sizeKB);
  return levels;
}

std::int32_t ModeOf(const LogLevels& levels) {
  return levels.level == 1 || levels.level == 10 ? LOG_MODE_STORE : 0;
}

void ApplySize(const LogLevels& levels) {
  if (levels.sizeKB > 0 && levels.sizeKB <= kMaxSizeKB) SetMaxLogSize(levels.sizeKB * 1024);
}

}  // namespace

DWORD LogEventText(WORD eventType, const char* text) {
  ISettingsReader* settings = GetSharedGeneralSettings();
  if (settings == nullptr || text == nullptr) return ERROR_INVALID_PARAMETER;
  return settings->ReportExtensionEvent(eventType, EVENT_ID_MESSAGE, text);
}

DWORD LogEventMessage(WORD eventType, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const DWORD result = quodeck::WriteEventFormatV(&LogEventText, eventType, format, args);
  va_end(args);
  return result;
}

void EventLogInfoSink(const char* text) { LogEventText(EVENTLOG_INFORMATION_TYPE, text); }

void EventLogSink(const char* text) { LogEventText(kEventTypeSink, text); }

bool InitHandlerLog(ISettingsReader& settings, std::int32_t settingsSet) {
  LogControl.mode.store(0);
  const LogLevels levels = ReadLevels(settings, settingsSet, 0);
  LogControl.mode.store(ModeOf(levels));
  if (levels.level == 10) {
    SetLogCallback(&EventLogSink);
  } else if (levels.target == kTargetFile || levels.target == kTargetShared) {
    SetLogCallback(levels.target == kTargetFile ? &WriteLogFile : &WriteLogShared);
    ApplySize(levels);
  }
  return OpenHandlerLog(settings, settingsSet, levels.target);
}

bool OpenHandlerLog(ISettingsReader& settings, std::int32_t settingsSet, std::int32_t target) {
  std::lock_guard lock(g_libraryLock);
  // The extension's own set-up, pointed at this library's handle and path record: the
  // extension's settings are only read, through the reader.
  LogSetupContext context;
  context.reader = &settings;
  context.commonFiles = settings.CommonFilesPath();
  context.productFolder = settings.ProductFolderPath();
  context.moduleName = settings.ExtensionModuleName();
  // Loaded code comes from an absolute path only: without a known Common Files folder the
  // library is not looked for (the log takes a lock of its own).
  const bool absolute = !context.commonFiles.empty() && context.commonFiles.front() == '/';
  if (!absolute && g_logLibrary.Get() == nullptr) {
    LogEventMessage(EVENTLOG_ERROR_TYPE, "The logging library %s is not loaded: the Common Files folder is unknown",
                    kScrivetLibraryName);
  }
  context.logLibrary = absolute || g_logLibrary.Get() != nullptr ? &g_logLibrary : nullptr;
  context.logFile = &g_logFile;
  return InitScrivet(context, kExtensionModuleName, settingsSet, target);
}

std::string HandlerLogFile() {
  std::lock_guard lock(g_libraryLock);
  return g_logFile;
}

bool HandlerLogSetUp() {
  std::lock_guard lock(g_setUpLock);
  return g_setUp;
}

void ResetHandlerLogSetUp() {
  std::lock_guard setUp(g_setUpLock);
  g_setUp = false;
  std::lock_guard library(g_libraryLock);
  if (g_logLibrary.Get() != nullptr) {
    // The record may hold the library's lock: a lock of this library's own takes its place
    // before the library may go.
    LogControl.lock.store(nullptr);
    UseProcessLocalLogLock();
    g_logLibrary = CSmartHandle<HMODULE, LibraryPolicy>();
  }
  g_logFile.clear();
}

void ReleaseHandlerModule() {
  // Its thread is the library's: it ends, with every folder it was given finished, first.
  DrainFolderFinisher();
  ResetHandlerLogSetUp();
  LogControl.mode.store(0);
  // The lock ResetHandlerLogSetUp put in is a module object: the record lets go of it first.
  LogControl.lock.store(nullptr);
  // Pointers to the extension's settings reader, which may be another one by the next request.
  quodeck::InstallEventWriter(nullptr);
  SetLogEventWriter(nullptr);
  SetSharedGeneralSettings(nullptr);
  platform::config::ReleaseModuleObjects();
}

}  // namespace quodeck::handler

void CQuodeckHandler::InitLogging() {
  using namespace quodeck::handler;
  std::lock_guard lock(g_setUpLock);
  if (g_setUp) return;
  // Set first: a set-up that fails is not tried again.
  g_setUp = true;
  ISettingsReader* settings = GetSharedGeneralSettings();
  if (settings == nullptr) return;
  // The extension's event-log writers of this library's copy of the settings code (the logging
  // library's load failure event) write through the extension's event source.
  SetLogEventWriter(&LogEventText);
  // The event texts of the shared libraries (common/, directory/) of this library.
  quodeck::InstallEventWriter(&LogEventText);

  LogControl.mode.store(0);
  const std::string extensionLog = settings->ExtensionLogFile();
  if (extensionLog.size() < kMaxLogPath) SetLogPath(extensionLog);

  const LogLevels levels = ReadLevels(*settings, m_nSettingID, m_nEngineID);
  LogControl.mode.store(ModeOf(levels));
  if (levels.level == 10) {
    SetLogCallback(&EventLogInfoSink);
  } else if (levels.target != 0) {
    SetLogCallback(&WriteLogFile);
    ApplySize(levels);
  }
  InitHandlerLog(*settings, m_nSettingID);
}
