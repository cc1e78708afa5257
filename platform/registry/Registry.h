// The Win32-shaped registry calls the product code uses, over the XML hives of Store.h.
//
//   HKEY key = nullptr;
//   LONG err = RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Zorbane\\Common Files", 0, KEY_READ, &key);
//   if (err == ERROR_SUCCESS) {
//     char buffer[256]; DWORD size = sizeof(buffer), type = 0;
//     err = RegQueryValueEx(key, "TrustedFrontEnds", nullptr, &type, (BYTE*)buffer, &size);
//     RegCloseKey(key);
//   }
//
// Behaviour as on Windows where the product relies on it:
// - An opened key names a path; every query reads the hive as the store now holds it (a change
//   is seen without reopening, as Store.h says when). Opening a key that does not exist:
//   ERROR_FILE_NOT_FOUND.
// - RegQueryValueEx: a null data pointer asks for the size; a buffer that is too small gives
//   ERROR_MORE_DATA with the needed size in *cbData. REG_SZ/REG_EXPAND_SZ data come back with
//   their terminating zero byte (counted in the size); REG_DWORD as 4 little-endian bytes.
// - RegSetValueEx: SZ data are taken up to cbData or the first zero byte; a DWORD needs
//   cbData == 4. Setting needs KEY_SET_VALUE in the key's access, creating needs
//   KEY_CREATE_SUB_KEY (ERROR_ACCESS_DENIED otherwise).
// - The predefined keys (HKEY_CLASSES_ROOT, ...) need no opening and no closing; opened keys
//   are handles (platform/win32/Handle.h) closed by RegCloseKey.
// Results are Win32 error codes (LONG), never exceptions.
#pragma once

#include <cstdint>

#include "platform/registry/Store.h"
#include "platform/win32/Errors.h"
#include "platform/win32/Types.h"

struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using REGSAM = DWORD;

inline const HKEY HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000000u));
inline const HKEY HKEY_CURRENT_USER = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000001u));
inline const HKEY HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000002u));
inline const HKEY HKEY_USERS = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000003u));

// Access rights.
inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
inline constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
inline constexpr REGSAM KEY_READ = 0x20019;
inline constexpr REGSAM KEY_EXECUTE = KEY_READ;
inline constexpr REGSAM KEY_WRITE = 0x20006;
inline constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

// The error of a value whose type the reader did not ask for (only the registry gives it).
inline constexpr DWORD ERROR_UNSUPPORTED_TYPE = 1630;

// RegGetValue's restrictions on the value's type (a value of a type not asked for gives
// ERROR_UNSUPPORTED_TYPE), and its flag to take an EXPAND_SZ as stored.
inline constexpr DWORD RRF_RT_REG_SZ = 0x00000002;
inline constexpr DWORD RRF_RT_REG_EXPAND_SZ = 0x00000004;
inline constexpr DWORD RRF_RT_REG_DWORD = 0x00000010;
inline constexpr DWORD RRF_RT_ANY = 0x0000FFFF;
inline constexpr DWORD RRF_NOEXPAND = 0x10000000;

inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

namespace platform::registry {
// The hive and key path behind a predefined or opened key; false for an unknown handle.
bool ResolveKey(HKEY key, Hive& hive, std::string& keyPath, REGSAM* access = nullptr);
}  // namespace platform::registry

LONG RegOpenKeyExA(HKEY key, const char* subKey, DWORD options, REGSAM desired, PHKEY result);
// Opens the key, creating it and its missing parents first. `disposition` may be null.
LONG RegCreateKeyExA(HKEY key, const char* subKey, DWORD reserved, char* className, DWORD options, REGSAM desired,
                     void* securityAttributes, PHKEY result, DWORD* disposition);
LONG RegQueryValueExA(HKEY key, const char* valueName, DWORD* reserved, DWORD* type, BYTE* data, DWORD* cbData);
// Reads the value `valueName` of key\subKey (subKey may be null) without opening a key
// handle: code that reads one value per request needs no handle in the process-wide table.
// Data, sizes and errors as RegQueryValueEx (`key` itself needs KEY_QUERY_VALUE only when no
// sub-key is named); a missing key gives ERROR_FILE_NOT_FOUND as a
// missing value does. `flags` must ask for at least one type (RRF_RT_*); a value of another
// type gives ERROR_UNSUPPORTED_TYPE. An EXPAND_SZ value is read only with RRF_NOEXPAND (it is
// stored unexpanded, Store.h) and comes back as stored; without it ERROR_INVALID_PARAMETER.
LONG RegGetValueA(HKEY key, const char* subKey, const char* valueName, DWORD flags, DWORD* type, void* data,
                  DWORD* cbData);
LONG RegSetValueExA(HKEY key, const char* valueName, DWORD reserved, DWORD type, const BYTE* data, DWORD cbData);
LONG RegDeleteValueA(HKEY key, const char* valueName);
// Deletes a key that has no sub-keys (ERROR_ACCESS_DENIED when it has some, as on Windows).
LONG RegDeleteKeyA(HKEY key, const char* subKey);
// Deletes a key with everything below it.
LONG RegDeleteTreeA(HKEY key, const char* subKey);
// The index-th direct sub-key's name (sorted ignoring case): ERROR_NO_MORE_ITEMS past the
// end, ERROR_MORE_DATA when `name` (of *nameSize bytes, the zero included) is too small.
LONG RegEnumKeyExA(HKEY key, DWORD index, char* name, DWORD* nameSize, DWORD* reserved, char* className,
                   DWORD* classSize, void* lastWriteTime);
LONG RegCloseKey(HKEY key);

// The unsuffixed names, as the Windows headers map them for 8-bit text.
inline constexpr auto& RegOpenKeyEx = RegOpenKeyExA;
inline constexpr auto& RegCreateKeyEx = RegCreateKeyExA;
inline constexpr auto& RegQueryValueEx = RegQueryValueExA;
inline constexpr auto& RegGetValue = RegGetValueA;
inline constexpr auto& RegSetValueEx = RegSetValueExA;
inline constexpr auto& RegDeleteValue = RegDeleteValueA;
inline constexpr auto& RegDeleteKey = RegDeleteKeyA;
inline constexpr auto& RegDeleteTree = RegDeleteTreeA;
inline constexpr auto& RegEnumKeyEx = RegEnumKeyExA;
