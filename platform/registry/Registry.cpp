/*
 * Carries out the Win32-shaped registry calls on top of the store's functions, which take a hive
 * and a path instead of a handle. A call first turns its HKEY into that pair, through ResolveKey
 * alone or through Resolve when a sub-key is joined on, then tests access bits where the operation
 * asks for them, and passes the store's error code on as a LONG. An opened key holds no registry
 * data, so reads go to the store anew and may find that the key has gone since it was opened.
 */
#include "platform/registry/Registry.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/win32/Handle.h"

namespace platform::registry {
namespace {

// What an opened HKEY stands for. `access` is the mask asked for at opening, and later calls test
// its bits: KEY_READ (0x20019) holds the query and enumerate bits but not KEY_SET_VALUE (0x0002),
// so setting a value through such a key is denied.
class KeyObject : public platform::win32::KernelObject {
 public:
  KeyObject(Hive hive, std::string path, REGSAM access) : hive(hive), path(std::move(path)), access(access) {}
  Hive hive;
  std::string path;
  REGSAM access;
};

// Compares the full pointer value with the zero-extended constants of the header. `hive` is
// written only when the result is true.
bool Predefined(HKEY key, Hive& hive) {
  auto value = reinterpret_cast<std::uintptr_t>(key);
  switch (value) {
    case 0x80000000u: hive = Hive::ClassesRoot; return true;
    case 0x80000001u: hive = Hive::CurrentUser; return true;
    case 0x80000002u: hive = Hive::LocalMachine; return true;
    case 0x80000003u: hive = Hive::Users; return true;
    default: return false;
  }
}

std::string Join(const std::string& base, const char* subKey) {
  std::string sub = subKey ? subKey : "";
  // No separator is added to an empty side, because a path with a leading backslash is malformed.
  // A sub-key that itself starts with one gives two in a row after a non-empty base, which Resolve
  // then refuses.
  if (base.empty()) return sub;
  if (sub.empty()) return base;
  return base + "\\" + sub;
}

// Hive and full path of key\subKey; the error when the key is unknown or the path malformed.
LONG Resolve(HKEY key, const char* subKey, Hive& hive, std::string& path, REGSAM* access) {
  std::string base;
  if (!ResolveKey(key, hive, base, access)) return ERROR_INVALID_HANDLE;
  path = Join(base, subKey);
  if (!IsValidKeyPath(path)) return ERROR_BAD_PATHNAME;
  // The check above lets through at most one trailing backslash, so one removal is enough. Without
  // it a key opened as "A\" would later join with "B" to "A\\B", which is malformed.
  if (!path.empty() && path.back() == '\\') path.pop_back();
  return ERROR_SUCCESS;
}

// A value as RegQueryValueEx hands it out: SZ with its zero byte, DWORD as 4 little-endian
// bytes; a null `data` asks for the size, a short buffer gives ERROR_MORE_DATA.
LONG CopyOut(const Value& value, DWORD* type, BYTE* data, DWORD* cbData) {
  std::vector<BYTE> bytes;
  if (value.type == REG_DWORD) {
    // Lowest byte first: 0x12345678 goes out as 78 56 34 12.
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<BYTE>(value.number >> (8 * i)));
  } else {
    bytes.assign(value.text.begin(), value.text.end());
    bytes.push_back(0);
  }
  // Written before the size check, so the caller learns the type even along with ERROR_MORE_DATA.
  if (type) *type = value.type;
  DWORD size = static_cast<DWORD>(bytes.size());
  if (!data) {
    if (cbData) *cbData = size;
    return ERROR_SUCCESS;
  }
  // Callers must already have refused a buffer without `cbData`, as it is read here unchecked. The
  // text "abc" needs 4 bytes, an empty text 1.
  if (*cbData < size) {
    *cbData = size;
    return ERROR_MORE_DATA;
  }
  std::memcpy(data, bytes.data(), size);
  *cbData = size;
  return ERROR_SUCCESS;
}

}  // namespace

bool ResolveKey(HKEY key, Hive& hive, std::string& keyPath, REGSAM* access) {
  // Predefined keys are matched by value before the handle table is asked. They stand for the
  // hive's root, the empty path, with all rights.
  if (Predefined(key, hive)) {
    keyPath.clear();
    if (access) *access = KEY_ALL_ACCESS;
    return true;
  }
  auto object = platform::win32::LookupHandleAs<KeyObject>(reinterpret_cast<HANDLE>(key));
  if (!object) return false;
  hive = object->hive;
  keyPath = object->path;
  if (access) *access = object->access;
  return true;
}

}  // namespace platform::registry

using namespace platform::registry;

LONG RegOpenKeyExA(HKEY key, const char* subKey, DWORD /*options*/, REGSAM desired, PHKEY result) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  Hive hive;
  std::string path;
  LONG err = Resolve(key, subKey, hive, path, nullptr);
  if (err != ERROR_SUCCESS) return err;
  // The root exists in the store's view even in an empty hive, so a predefined key with a null
  // sub-key can be opened too.
  if (!KeyExists(hive, path)) return ERROR_FILE_NOT_FOUND;
  *result = reinterpret_cast<HKEY>(
      platform::win32::RegisterHandle(std::make_shared<KeyObject>(hive, path, desired)));
  return ERROR_SUCCESS;
}

LONG RegCreateKeyExA(HKEY key, const char* subKey, DWORD /*reserved*/, char* /*className*/, DWORD /*options*/,
                     REGSAM desired, void* /*securityAttributes*/, PHKEY result, DWORD* disposition) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  Hive hive;
  std::string path;
  REGSAM parentAccess = 0;
  LONG err = Resolve(key, subKey, hive, path, &parentAccess);
  if (err != ERROR_SUCCESS) return err;
  bool existed = KeyExists(hive, path);
  if (!existed) {
    // The parent's right matters only when something must be created; an existing key is opened
    // without it.
    if ((parentAccess & KEY_CREATE_SUB_KEY) == 0) return ERROR_ACCESS_DENIED;
    // Creating "A\B\C" stores just that one record: the store counts "A" and "A\B" as existing
    // because a stored key lies below them.
    err = static_cast<LONG>(CreateKey(hive, path));
    if (err != ERROR_SUCCESS) return err;
  }
  if (disposition) *disposition = existed ? REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY;
  *result = reinterpret_cast<HKEY>(
      platform::win32::RegisterHandle(std::make_shared<KeyObject>(hive, path, desired)));
  return ERROR_SUCCESS;
}

LONG RegQueryValueExA(HKEY key, const char* valueName, DWORD* /*reserved*/, DWORD* type, BYTE* data,
                      DWORD* cbData) {
  if (data && !cbData) return ERROR_INVALID_PARAMETER;
  Hive hive;
  std::string path;
  REGSAM access = 0;
  if (!ResolveKey(key, hive, path, &access)) return ERROR_INVALID_HANDLE;
  if ((access & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
  Value value;
  // A null name reads the value stored under the empty name.
  LONG err = static_cast<LONG>(GetValue(hive, path, valueName ? valueName : "", value));
  if (err != ERROR_SUCCESS) return err;
  return CopyOut(value, type, data, cbData);
}

LONG RegGetValueA(HKEY key, const char* subKey, const char* valueName, DWORD flags, DWORD* type, void* data,
                  DWORD* cbData) {
  if (data && !cbData) return ERROR_INVALID_PARAMETER;
  // At least one type bit is needed: RRF_NOEXPAND alone lies outside the 0xFFFF mask and is
  // refused.
  if ((flags & RRF_RT_ANY) == 0) return ERROR_INVALID_PARAMETER;
  Hive hive;
  std::string path;
  REGSAM access = 0;
  LONG err = Resolve(key, subKey, hive, path, &access);
  if (err != ERROR_SUCCESS) return err;
  // A sub-key is opened for the query itself; the key's own access counts only without one.
  if ((subKey == nullptr || *subKey == '\0') && (access & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
  Value value;
  err = static_cast<LONG>(GetValue(hive, path, valueName ? valueName : "", value));
  if (err != ERROR_SUCCESS) return err;
  const DWORD wanted = value.type == REG_SZ          ? RRF_RT_REG_SZ
                       : value.type == REG_EXPAND_SZ ? RRF_RT_REG_EXPAND_SZ
                                                     : RRF_RT_REG_DWORD;
  // The type test comes first: an EXPAND_SZ value asked for as RRF_RT_REG_SZ gives
  // ERROR_UNSUPPORTED_TYPE, while RRF_RT_ANY without RRF_NOEXPAND gets past it and fails on the
  // next line.
  if ((flags & wanted) == 0) return ERROR_UNSUPPORTED_TYPE;
  if (value.type == REG_EXPAND_SZ && (flags & RRF_NOEXPAND) == 0) return ERROR_INVALID_PARAMETER;
  return CopyOut(value, type, static_cast<BYTE*>(data), cbData);
}


LONG RegSetValueExA(HKEY key, const char* valueName, DWORD /*reserved*/, DWORD type, const BYTE* data,
                    DWORD cbData) {
  Hive hive;
  std::string path;
  REGSAM access = 0;
  if (!ResolveKey(key, hive, path, &access)) return ERROR_INVALID_HANDLE;
  if ((access & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
  if (!data && cbData != 0) return ERROR_INVALID_PARAMETER;
  Value value;
  value.type = type;
  if (type == REG_DWORD) {
    // This also keeps null data from being read below, since null got past the earlier check only
    // with a size of 0.
    if (cbData != 4) return ERROR_INVALID_PARAMETER;
    // Each byte is widened to DWORD before its shift; as a plain int, a top byte of 0x80 or more
    // would be shifted into the sign bit.
    value.number = static_cast<DWORD>(data[0]) | static_cast<DWORD>(data[1]) << 8 |
                   static_cast<DWORD>(data[2]) << 16 | static_cast<DWORD>(data[3]) << 24;
  } else if (type == REG_SZ || type == REG_EXPAND_SZ) {
    const char* text = reinterpret_cast<const char*>(data);
    // "abc" is stored alike whether cbData is 3 or counts the zero byte as 4. Null data stores an
    // empty text.
    value.text.assign(text ? text : "", text ? strnlen(text, cbData) : 0);
  } else {
    return ERROR_INVALID_PARAMETER;
  }
  // The store refuses values directly on a hive's root with ERROR_ACCESS_DENIED.
  return static_cast<LONG>(SetValue(hive, path, valueName ? valueName : "", value));
}

LONG RegDeleteValueA(HKEY key, const char* valueName) {
  Hive hive;
  std::string path;
  REGSAM access = 0;
  if (!ResolveKey(key, hive, path, &access)) return ERROR_INVALID_HANDLE;
  if ((access & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
  return static_cast<LONG>(DeleteValue(hive, path, valueName ? valueName : ""));
}

LONG RegDeleteKeyA(HKEY key, const char* subKey) {
  Hive hive;
  std::string path;
  LONG err = Resolve(key, subKey, hive, path, nullptr);
  if (err != ERROR_SUCCESS) return err;
  std::vector<std::string> children;
  // Also reports a missing key, as ERROR_FILE_NOT_FOUND, before anything is deleted.
  err = static_cast<LONG>(ListSubKeys(hive, path, children));
  if (err != ERROR_SUCCESS) return err;
  if (!children.empty()) return ERROR_ACCESS_DENIED;
  return static_cast<LONG>(DeleteKeyTree(hive, path));
}

LONG RegDeleteTreeA(HKEY key, const char* subKey) {
  Hive hive;
  std::string path;
  LONG err = Resolve(key, subKey, hive, path, nullptr);
  if (err != ERROR_SUCCESS) return err;
  // With a null sub-key this deletes the key behind the handle itself; a hive's root is refused by
  // the store.
  return static_cast<LONG>(DeleteKeyTree(hive, path));
}

LONG RegEnumKeyExA(HKEY key, DWORD index, char* name, DWORD* nameSize, DWORD* /*reserved*/, char* /*className*/,
                   DWORD* /*classSize*/, void* /*lastWriteTime*/) {
  if (!name || !nameSize) return ERROR_INVALID_PARAMETER;
  Hive hive;
  std::string path;
  REGSAM access = 0;
  if (!ResolveKey(key, hive, path, &access)) return ERROR_INVALID_HANDLE;
  if ((access & KEY_ENUMERATE_SUB_KEYS) == 0) return ERROR_ACCESS_DENIED;
  std::vector<std::string> children;
  // The list is built anew on each call, so an index has meaning only while the sub-keys stay the
  // same: after deleting child 0, the former child 1 is at index 0.
  LONG err = static_cast<LONG>(ListSubKeys(hive, path, children));
  if (err != ERROR_SUCCESS) return err;
  if (index >= children.size()) return ERROR_NO_MORE_ITEMS;
  const std::string& child = children[index];
  // "Common" needs a size of 7 and leaves 6 in *nameSize, so a caller looping over the keys must
  // set the size back to its buffer's before each call.
  if (*nameSize < child.size() + 1) return ERROR_MORE_DATA;
  std::memcpy(name, child.c_str(), child.size() + 1);
  *nameSize = static_cast<DWORD>(child.size());
  return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY key) {
  Hive hive;
  std::string path;
  if (!ResolveKey(key, hive, path, nullptr)) return ERROR_INVALID_HANDLE;
  auto value = reinterpret_cast<std::uintptr_t>(key);
  // Predefined keys were never registered as handles, so closing one succeeds without reaching
  // CloseHandle.
  if (value >= 0x80000000u && value <= 0x80000003u) return ERROR_SUCCESS;
  return CloseHandle(reinterpret_cast<HANDLE>(key)) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}
