// The registry stand-in: typed values under key paths, one XML file per hive.
//
// Where the files live: <root>/registry/<HIVE>.xml, for example
//   <root>/registry/HKEY_LOCAL_MACHINE.xml   <root>/registry/HKEY_CLASSES_ROOT.xml
// <root> is platform::config::InstallRoot(); SetRegistryFolder() overrides the folder (tests,
// tools). A hive whose file is missing is an empty hive.
//
// File layout (flat: one <key> element per key that holds values or was created; its parents
// exist implicitly, as on Windows where creating a\b\c makes a and a\b):
//
//   <?xml version="1.0" encoding="utf-8"?>
//   <hive name="HKEY_LOCAL_MACHINE">
//     <key path="SOFTWARE\Zorbane\Common Files">
//       <value name="TrustedFrontEnds" type="REG_SZ">10.0.0.1;10.0.0.2</value>
//       <value name="FileEncryptionKey" type="REG_SZ">f7e2c9a4b1d8e3f6</value>
//       <value name="LogLevel" type="REG_DWORD">3</value>
//       <value name="" type="REG_SZ">the key's default value</value>
//     </key>
//   </hive>
//
// - Key paths keep their backslashes (they are names, not file paths); no leading backslash,
//   no empty component. Key paths and value names compare ignoring the case of ASCII
//   letters; the spelling of the first writer is kept. The value name "" is the default value.
// - Types: REG_SZ and REG_EXPAND_SZ (UTF-8 text, no NUL inside; an EXPAND_SZ is stored and
//   returned unexpanded), REG_DWORD (decimal, or 0x-hex when written by hand).
// - The file is parsed with no DTD processing and no entity expansion. A hive file that does
//   not parse reads as empty and refuses every write (ERROR_REGISTRY_CORRUPT), so nothing a
//   person wrote there is overwritten.
// - Writers replace the file whole (ReplaceFileWhole, mode 0600) under an advisory lock
//   (<HIVE>.xml.lock), so no reader ever sees half a file, also across processes.
// - Reads are answered from the parsed hive in memory. A write made in this process, by any
//   of its modules, is seen by the next read of every module. A file changed by another
//   process (or by hand) is seen once its identity (inode, size, time) changed and the check
//   interval (one second) has passed since the file was last looked at: readers do not stat
//   the file on every read. SetRegistryFolder forgets every hive read so far.
//
// The class-id map of components and the content types of file extensions live in
// HKEY_CLASSES_ROOT: see platform/registry/ClassRegistry.h.
//
// This layer holds no product logic; the Win32-shaped calls over it are in Registry.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32/Types.h"

// Value types.
inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_MULTI_SZ = 7;

namespace platform::registry {

enum class Hive {
  ClassesRoot,   // HKEY_CLASSES_ROOT
  CurrentUser,   // HKEY_CURRENT_USER
  LocalMachine,  // HKEY_LOCAL_MACHINE
  Users,         // HKEY_USERS
};

// "HKEY_LOCAL_MACHINE" etc.; also the file's stem.
const char* HiveName(Hive hive);

// The folder the hive files are in: the override when set, else InstallRoot()/"registry".
std::filesystem::path RegistryFolder();
// Overrides the folder (an empty path removes the override) and forgets every cached hive,
// in every module of the process.
void SetRegistryFolder(const std::filesystem::path& folder);

namespace testing {
// The clock the change check of the hives reads (null: the steady clock with the process's
// skew, platform/process/ProcessState.h). Lets a test step over the check interval without
// waiting for it. Not for product code.
using CheckClock = std::chrono::steady_clock::time_point (*)();
void SetChangeCheckClock(CheckClock clock);
}  // namespace testing

struct Value {
  DWORD type = REG_NONE;  // REG_SZ, REG_EXPAND_SZ or REG_DWORD
  std::string text;       // SZ / EXPAND_SZ
  DWORD number = 0;       // DWORD
};

// Checks a key path: non-empty components separated by single backslashes (a trailing
// backslash is tolerated and dropped). The empty path names the hive's root.
bool IsValidKeyPath(const std::string& keyPath);

// Reads. Errors: ERROR_FILE_NOT_FOUND when the key or value does not exist,
// ERROR_BAD_PATHNAME for a malformed key path.
bool KeyExists(Hive hive, const std::string& keyPath);
DWORD GetValue(Hive hive, const std::string& keyPath, const std::string& name, Value& out);
// Convenience: the text of an SZ/EXPAND_SZ value, the number of a DWORD value; nullopt when
// missing or of another type.
std::optional<std::string> GetString(Hive hive, const std::string& keyPath, const std::string& name);
std::optional<DWORD> GetDword(Hive hive, const std::string& keyPath, const std::string& name);
// Names what reads of `hive` answer now: the number changes whenever the hive is read again
// or written (so a read may answer otherwise), with the same change checks as the reads. A
// caller that derived something from reads after getting version v may keep it while the
// version is still v. Costs no more than one read.
std::uint64_t HiveVersion(Hive hive);
// Names of the value / direct sub-keys of a key (spelling as stored, sorted ignoring case).
DWORD ListValueNames(Hive hive, const std::string& keyPath, std::vector<std::string>& names);
DWORD ListSubKeys(Hive hive, const std::string& keyPath, std::vector<std::string>& names);

// Writes. Each one is a whole read-modify-replace of the hive file. Errors: the above,
// ERROR_INVALID_PARAMETER for an unsupported type or a text holding NUL,
// ERROR_REGISTRY_CORRUPT when the hive file does not parse, or the file error.
DWORD CreateKey(Hive hive, const std::string& keyPath);
DWORD SetValue(Hive hive, const std::string& keyPath, const std::string& name, const Value& value);
DWORD SetString(Hive hive, const std::string& keyPath, const std::string& name, const std::string& text,
                DWORD type = REG_SZ);
DWORD SetDword(Hive hive, const std::string& keyPath, const std::string& name, DWORD number);
DWORD DeleteValue(Hive hive, const std::string& keyPath, const std::string& name);
// Deletes the key with all its sub-keys and values. ERROR_FILE_NOT_FOUND when it is absent.
DWORD DeleteKeyTree(Hive hive, const std::string& keyPath);

}  // namespace platform::registry
