/*
 * Keeps class ids and programmatic names as string values under Hive::ClassesRoot. A programmatic
 * name resolves in two steps: ClassIdFromProgId yields the class id, and LookupClassId turns that
 * into a library path and factory symbol. Names are checked before they are joined into a key
 * path.
 */
#include "platform/registry/ClassRegistry.h"

#include "platform/registry/Store.h"
#include "platform/win32/Errors.h"

namespace platform::registry {
namespace {

std::string InprocKey(const std::string& clsid) { return "CLSID\\" + BracedClassId(clsid) + "\\InprocServer32"; }

// Keeps a name to one path component: "a\\b" would otherwise address key b below key a.
bool ValidName(const std::string& name) {
  return !name.empty() && name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
}

}  // namespace

// Only the first character is examined, so text that opens with a brace is returned as it is.
std::string BracedClassId(const std::string& clsid) {
  if (!clsid.empty() && clsid.front() == '{') return clsid;
  return "{" + clsid + "}";
}

DWORD RegisterClassId(const std::string& clsid, const std::string& libraryPath, const std::string& factorySymbol,
                      const std::string& progId) {
  if (!ValidName(clsid)) return ERROR_INVALID_PARAMETER;
  if (!progId.empty() && !ValidName(progId)) return ERROR_INVALID_PARAMETER;
  if (libraryPath.empty() || libraryPath.front() != '/') return ERROR_BAD_PATHNAME;
  // Each write runs only if the one before succeeded; values already written stay in place when a
  // later one fails.
  DWORD err = SetString(Hive::ClassesRoot, InprocKey(clsid), "", libraryPath);
  if (err == ERROR_SUCCESS) err = SetString(Hive::ClassesRoot, InprocKey(clsid), "FactorySymbol", factorySymbol);
  if (err == ERROR_SUCCESS && !progId.empty())
    err = SetString(Hive::ClassesRoot, progId + "\\CLSID", "", BracedClassId(clsid));
  return err;
}

DWORD UnregisterClassId(const std::string& clsid, const std::string& progId) {
  if (!ValidName(clsid)) return ERROR_INVALID_PARAMETER;
  DWORD err = DeleteKeyTree(Hive::ClassesRoot, "CLSID\\" + BracedClassId(clsid));
  // Tried even when deleting the class key failed; the first error is the one answered.
  if (!progId.empty() && ValidName(progId)) {
    DWORD progErr = DeleteKeyTree(Hive::ClassesRoot, progId);
    if (err == ERROR_SUCCESS) err = progErr;
  }
  return err;
}

DWORD LookupClassId(const std::string& clsid, ClassEntry& out) {
  if (!ValidName(clsid)) return ERROR_FILE_NOT_FOUND;
  std::optional<std::string> library = GetString(Hive::ClassesRoot, InprocKey(clsid), "");
  if (!library) return ERROR_FILE_NOT_FOUND;
  // The path is checked here too, since the stored value need not have come through
  // RegisterClassId. Until it passes, `out` is untouched.
  if (library->empty() || library->front() != '/') return ERROR_BAD_PATHNAME;
  out.libraryPath = *library;
  out.factorySymbol = GetString(Hive::ClassesRoot, InprocKey(clsid), "FactorySymbol").value_or(std::string());
  return ERROR_SUCCESS;
}

DWORD ClassIdFromProgId(const std::string& progId, std::string& clsid) {
  if (!ValidName(progId)) return ERROR_FILE_NOT_FOUND;
  std::optional<std::string> value = GetString(Hive::ClassesRoot, progId + "\\CLSID", "");
  if (!value || value->empty()) return ERROR_FILE_NOT_FOUND;
  clsid = *value;
  return ERROR_SUCCESS;
}

DWORD SetContentType(const std::string& extension, const std::string& contentType) {
  if (!ValidName(extension)) return ERROR_INVALID_PARAMETER;
  return SetString(Hive::ClassesRoot, extension, "Content Type", contentType);
}

}  // namespace platform::registry
