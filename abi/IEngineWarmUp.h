// What a conversion engine starts ahead of its first conversion, so that the first view after
// the server's start is as quick as a later one. Got from an engine's object with
// QueryInterface; an engine with nothing to start ahead answers E_NOINTERFACE. The interface id
// and the slot order are a binary contract between separately built modules (as
// abi/IConversionEngine.h says for the engines' other interfaces).
//
// The extension calls it once at its start, on a thread of its own, for every engine class its
// settings name, with no request and no user: a fresh object, no option sent, released at once.
#pragma once

#include <type_traits>

#include "platform/com/Unknown.h"
#include "platform/win32/Types.h"

class IEngineWarmUp : public platform::com::IUnknown {
 public:
  static constexpr platform::com::Guid IID = {0x25D65EBD, 0xA09D, 0x4543, {0xB1, 0x24, 0xDD, 0x66, 0x63, 0x65, 0x0A, 0xB1}};

  // Starts in the background what the engine's conversions would otherwise wait for at their
  // first document in this process, and returns at once, without waiting for it (the general
  // engine: one office helper with its profile loaded, which the first conversion thread that
  // needs one takes, or waits for while it still starts). S_OK when it was started or is under
  // way already; S_FALSE when there is nothing to start (no helper installed, no install root).
  // What it starts lives under the same limits as what a conversion starts, and a failure of it
  // costs nothing but the warmth: the conversions then start their own. No exception leaves it.
  virtual HRESULT WarmUp() = 0;
};

static_assert(std::is_abstract_v<IEngineWarmUp> && sizeof(IEngineWarmUp) == sizeof(void*));
static_assert(std::is_base_of_v<platform::com::IUnknown, IEngineWarmUp>);
