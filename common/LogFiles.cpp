#include "common/LogFiles.h"

#include "abi/Scrivet.h"
#include "common/GeneralSettingsBase.h"
#include "common/LogControl.h"
#include "platform/config/PlatformConfig.h"
#include "platform/text/ci_string.h"

bool LoadLogLibrary(const std::string& commonFiles, CSmartHandle<HMODULE, LibraryPolicy>& library) {
  if (library.Get() == nullptr) {
    const std::string path = commonFiles + "bin/" + kScrivetLibraryName;
    library = CSmartHandle<HMODULE, LibraryPolicy>(LoadLibraryA(path.c_str()));
  }
  return library.Get() != nullptr;
}

bool RequestSharedLogLock(CSmartHandle<HMODULE, LibraryPolicy>& library, const char* logName, std::int32_t option) {
  if (library.Get() == nullptr) return false;
  if (logName != nullptr) {
    auto getProduct = reinterpret_cast<GetProductCSProc>(GetProcAddress(library.Get(), kGetProductCSName));
    return getProduct != nullptr && getProduct(logName, &LogControl, option);
  }
  auto getGeneral = reinterpret_cast<GetGeneralCSProc>(GetProcAddress(library.Get(), kGetGeneralCSName));
  return getGeneral != nullptr && getGeneral(&LogControl, option);
}

std::string LogNameOfModule(std::string name) {
  for (std::size_t at = 0; at + 4 <= name.size();) {
    if (ci_string(name.data() + at, 4) == ".dll") {
      name.replace(at, 4, ".log");
      at += 4;
    } else {
      ++at;
    }
  }
  return name;
}

std::string SafeLogFileName(std::string name) {
  if (name.size() > 260) name = name.substr(name.size() - 130);
  ReplaceInvalidFileNameChars(name);
  CGeneralSettingsBase names;
  ci_string candidate(name.c_str());
  if (!names.IsAllowedFileName(candidate)) name = "ZB_" + name;
  return name;
}

bool BuildLogPath(const std::string& folder, const std::string& systemFolder, const std::string& fileName,
                  std::string& path) {
  std::string built;
  if (!folder.empty()) {
    built = folder;
    if (built.back() != '/') built += '/';
    built += "ZorbaneLogs/" + fileName;
  } else {
    std::string system = systemFolder;
    if (system.empty() && !platform::config::InstallRoot().empty()) {
      system = (platform::config::InstallRoot() / "System32").string();
    }
    if (system.empty()) return false;
    built = system + "/LogFiles/ZorbaneLogs/" + fileName;
  }
  // A path that does not fit the log path goes to the error log instead.
  path = built.size() >= kMaxLogPath ? DefaultLogPath() : built;
  return true;
}
