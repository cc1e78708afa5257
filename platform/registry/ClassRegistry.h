// What HKEY_CLASSES_ROOT holds for the system, and typed helpers over it.
//
// Class ids of components (the COM factory of platform/com resolves a class-id text here):
//
//   HKEY_CLASSES_ROOT\CLSID\{0f3c...-...}\InprocServer32
//       ""               REG_SZ   absolute path of the shared object (a leading "/"; plug-ins
//                                 are loaded by absolute path only, never via the search path)
//       "FactorySymbol"  REG_SZ   name of the factory function that object exports
//   HKEY_CLASSES_ROOT\<ProgID>\CLSID
//       ""               REG_SZ   "{0f3c...}" (the class id a programmatic name stands for)
//
// The class-id text is the usual 38-character form with braces; letter case does not matter
// (key names compare ignoring case). In XML (see Store.h) an entry looks like
//
//   <key path="CLSID\{0F3C0001-0000-4000-8000-000000000001}\InprocServer32">
//     <value name="" type="REG_SZ">/opt/quodeck/Common Files/bin/textengine.so</value>
//     <value name="FactorySymbol" type="REG_SZ">QuodeckCreateTextEngine</value>
//   </key>
//
// Content types of file extensions (read by IdentifyContentType):
//
//   HKEY_CLASSES_ROOT\.pdf
//       "Content Type"   REG_SZ   "application/pdf"
#pragma once

#include <string>

#include "platform/win32/Types.h"

namespace platform::registry {

struct ClassEntry {
  std::string libraryPath;    // absolute
  std::string factorySymbol;  // empty when the entry names none; the caller picks its default
};

// "{...}" with braces added when missing; letter case kept.
std::string BracedClassId(const std::string& clsid);

// Writes the InprocServer32 entry (and, when progId is not empty, the ProgID's CLSID key).
// ERROR_BAD_PATHNAME for a library path that is not absolute.
DWORD RegisterClassId(const std::string& clsid, const std::string& libraryPath, const std::string& factorySymbol,
                      const std::string& progId = std::string());
// Removes the class id's key tree (and the ProgID's key when given).
DWORD UnregisterClassId(const std::string& clsid, const std::string& progId = std::string());
// Reads the InprocServer32 entry. ERROR_FILE_NOT_FOUND when the class id is not registered
// (REGDB_E_CLASSNOTREG for COM callers), ERROR_BAD_PATHNAME when its library path is not
// absolute (never loaded through the search path).
DWORD LookupClassId(const std::string& clsid, ClassEntry& out);
// The class id registered for a programmatic name; ERROR_FILE_NOT_FOUND when none.
DWORD ClassIdFromProgId(const std::string& progId, std::string& clsid);

// HKEY_CLASSES_ROOT\<extension> "Content Type" (extension with its dot: ".pdf").
DWORD SetContentType(const std::string& extension, const std::string& contentType);

}  // namespace platform::registry
