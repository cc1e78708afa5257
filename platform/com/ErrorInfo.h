// COM's error objects: a component that fails a call leaves a description of the failure on the
// calling thread (SetErrorInfo); the caller, after asking the component for ISupportErrorInfo,
// takes it (GetErrorInfo). Each thread has one slot, kept in the process-wide state
// (platform/process/ProcessState.h), so an object a plug-in sets with its own copy of this
// layer is what the module that called it takes with its copy.
//
// Trap: an error object runs the code of the module that made it (CreateErrorInfo there). That
// module must stay loaded while the object lives: in a slot, in a caller's hands, or on a thread
// about to exit. Components loaded through CoCreateInstance stay loaded for the process's life.
#pragma once

#include <string>

#include "platform/com/Unknown.h"
#include "platform/com/Variant.h"
#include "platform/win32/Types.h"

namespace platform::com {

// What a failed call leaves behind. Every getter answers E_INVALIDARG for a null out pointer;
// a text never set reads as a null Bstr, a GUID never set as all zeroes, a help context as 0.
class IErrorInfo : public IUnknown {
 public:
  static constexpr Guid IID = {0x1CF2B120, 0x547D, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};
  // The interface that defined the failed call.
  virtual HRESULT GetGUID(Guid* guid) = 0;
  // Who raised the failure (a class or component name).
  virtual HRESULT GetSource(Bstr* source) = 0;
  // The text for people: what failed and why.
  virtual HRESULT GetDescription(Bstr* description) = 0;
  virtual HRESULT GetHelpFile(Bstr* helpFile) = 0;
  virtual HRESULT GetHelpContext(DWORD* helpContext) = 0;
};

// The writing side of the object CreateErrorInfo makes; the same object answers IErrorInfo.
// Each setter copies its argument and answers S_OK.
class ICreateErrorInfo : public IUnknown {
 public:
  static constexpr Guid IID = {0x22F03340, 0x547D, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};
  virtual HRESULT SetGUID(const Guid& guid) = 0;
  virtual HRESULT SetSource(const Bstr& source) = 0;
  virtual HRESULT SetDescription(const Bstr& description) = 0;
  virtual HRESULT SetHelpFile(const Bstr& helpFile) = 0;
  virtual HRESULT SetHelpContext(DWORD helpContext) = 0;
};

// Offered by a component whose failing calls leave an error object: a caller reads the thread's
// error object after a failed call only when the component offers this interface.
class ISupportErrorInfo : public IUnknown {
 public:
  static constexpr Guid IID = {0xDF0B3D60, 0x548F, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};
  // S_OK when the calls of interface `iid` leave an error object when they fail; S_FALSE when not.
  virtual HRESULT InterfaceSupportsErrorInfo(const Guid& iid) = 0;
};

// A new, empty error object with one reference in *info (free-threaded: its texts may be set
// and read from any thread). E_INVALIDARG for a null `info`; E_OUTOFMEMORY.
HRESULT CreateErrorInfo(ICreateErrorInfo** info);

// Replaces the calling thread's error object with `info` (which gets a reference of its own) and
// releases the one it replaces; a null `info` clears the slot. E_INVALIDARG when `reserved` is
// not 0 (nothing changes); S_OK otherwise.
HRESULT SetErrorInfo(ULONG reserved, IErrorInfo* info);

// Takes the calling thread's error object: S_OK with it in *info (the caller now owns its
// reference) and the slot empty, so a second call answers S_FALSE with null. E_INVALIDARG for a
// null `info` or a non-zero `reserved` (the slot is not touched).
HRESULT GetErrorInfo(ULONG reserved, IErrorInfo** info);

// What a component does when a call of its interface `iid` fails (AtlReportError's part): leaves
// an error object with that GUID, the UTF-8 `description` and `source` on the calling thread and
// returns `hr`. When no object can be made the slot is cleared, so no older object is mistaken
// for this failure's; `hr` is returned all the same.
HRESULT ReportError(const Guid& iid, const std::string& description, HRESULT hr, const std::string& source = {});

}  // namespace platform::com
