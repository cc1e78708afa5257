// The binding of one conversion to one conversion engine: the engine id and settings-set id
// name the engine's settings (its class id is string setting 31), CreateEngine makes a fresh
// engine object through the class-id registry, and CreateOption configures it with the
// standard options, the engine's option bundle and then the request's own option list.
//
// A CEngine belongs to one conversion thread (it is embedded in the conversion session, whose
// owner sets both ids; the conversion run may change the engine id between runs). Settings are
// read one value at a time through the extension's settings reader (no read waits for a
// reload), which comes from the settings source given at construction, asked once per call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "abi/IAdmission.h"
#include "abi/IConversionEngine.h"
#include "common/CSmartHandle.h"
#include "platform/com/Unknown.h"
#include "platform/com/Variant.h"
#include "platform/win32/Types.h"

class ISettingsReader;

namespace quodeck::handler {

// One per-request engine option: sent with IConversionEngine::SetOption(id, value). The value
// is VT_I4, VT_BSTR or VT_ARRAY|VT_VARIANT (the document summary).
struct EngineOption {
  std::int32_t id = 0;
  platform::com::Variant value;
};
using EngineOptionHandle = CSmartHandle<EngineOption*>;
// The request's options in the order they are sent.
using EngineOptionList = std::vector<EngineOptionHandle>;

// Appends one option to `list` (the usual way the conversion run fills it).
void AddEngineOption(EngineOptionList& list, std::int32_t id, platform::com::Variant value);

// Where an engine binding finds the settings reader at each call: the handler library's shared
// settings pointer, read under the library's global lock. Null when the library holds none
// (every setting then reads as missing).
using GeneralSettingsSource = std::function<ISettingsReader*()>;

class CEngine {
 public:
  explicit CEngine(GeneralSettingsSource settings = {});
  virtual ~CEngine();

  // Gives `engine` the standard options in their fixed order (resource path 195, 222 and 223
  // when set, 192, 194, 193, 191, 197), then the engine's option bundle (SetBunchOptions),
  // then 198, 199, 200, 201, 209 (default 0), then the request's `list` (SetOptions; it may set
  // 209 again). Releases `engine` in every case. S_OK or SetOptions' result; the first failed
  // standard option or bundle ends the call with its HRESULT (logged with the step it was in);
  // E_FAIL when the engine has no bundle (the options up to 197 stay sent, nothing after).
  virtual HRESULT CreateOption(platform::com::ComPtr<IConversionEngine> engine, const EngineOptionList& list);

  // A new engine object of the class named by string setting 31 of (settings set, engine),
  // through the class-id registry. E_FAIL without setting 31 (no object is created); a class
  // id that does not parse: CO_E_CLASSSTRING (0x800401F3); an unregistered class:
  // EngineErrorHresult(52) (0x80040034); an object without IConversionEngine: E_NOINTERFACE;
  // other failures of the creation as they come. An object that takes the view's ticket
  // (IAdmittedEngine) has it before it is returned. A failure that left an error object on the
  // thread is logged with its description, and the object is taken off the thread. Never
  // throws; every failure is logged.
  virtual HRESULT CreateEngine(platform::com::ComPtr<IConversionEngine>& out);

  // Sends every option of `list` in order (a copy of each value); the engine's answers are
  // not examined. Releases `engine`; always S_OK.
  static HRESULT SetOptions(platform::com::ComPtr<IConversionEngine> engine, const EngineOptionList& list);

  // The admission's ticket of the view this binding converts (abi/IAdmission.h): each engine
  // object CreateEngine makes is given it (IAdmittedEngine) before any option. Null: none.
  void SetTicket(platform::com::ComPtr<IAdmissionTicket> ticket) { m_ticket = std::move(ticket); }

  std::int32_t m_nEngineID = 0;
  std::int32_t m_nSettingID = 0;

 protected:
  // The settings reader now (may be null).
  ISettingsReader* GeneralSettings() const;

 private:
  GeneralSettingsSource m_settings;
  platform::com::ComPtr<IAdmissionTicket> m_ticket;
};

}  // namespace quodeck::handler
