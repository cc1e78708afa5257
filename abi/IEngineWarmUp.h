// What a conversion engine starts ahead of its first conversion, so that the first view after
// the server's start is as quick as a later one. Got from an engine's object with
// QueryInterface; an engine with nothing to start ahead answers E_NOINTERFACE. The interface id
// and the slot order are a binary contract between separately built modules (as
// abi/IConversionEngine.h says for the engines' other interfaces).
//
// The extension calls it once at its start, on a thread of its own, for every engine class its
// settings name, with no request and no user: a fresh object, no option sent, WarmUp and then
// WaitWarm until what it started is ready or has failed, released then. The end of the warm-up
// is what the run command waits for before it says the server is ready.
#pragma once

#include <type_traits>

#include "platform/com/Unknown.h"
#include "platform/win32/Types.h"

class IEngineWarmUp : public platform::com::IUnknown {
 public:
  static constexpr platform::com::Guid IID = {0x7C41E2A9, 0x5B3F, 0x4D86, {0x9E, 0x17, 0x2A, 0xC8, 0x40, 0x6B, 0xD3, 0x5E}};

  // Starts in the background what the engine's conversions would otherwise wait for at their
  // first document in this process, and returns at once, without waiting for it (the general
  // engine: one office helper with its profile loaded, which the first conversion thread that
  // needs one takes, or waits for while it still starts). S_OK when it was started or is under
  // way already; S_FALSE when there is nothing to start (no helper installed, no install root).
  // What it starts lives under the same limits as what a conversion starts, and a failure of it
  // costs nothing but the warmth: the conversions then start their own. No exception leaves it.
  virtual HRESULT WarmUp() = 0;
  // Waits at most `milliseconds` for what WarmUp started (in this process, by any object of the
  // class) to be ready: for the general engine, its office helper started, the office suite
  // loaded and able to convert. S_OK once it is ready (also when a conversion has taken it
  // since); S_FALSE when it still starts at the end of the wait (the caller may wait again);
  // E_FAIL when its start failed; E_UNEXPECTED when nothing was started. Bounded by the
  // time given: the caller waits in slices to stay able to stop. No exception leaves it.
  virtual HRESULT WaitWarm(DWORD milliseconds) = 0;
};

static_assert(std::is_abstract_v<IEngineWarmUp> && sizeof(IEngineWarmUp) == sizeof(void*));
static_assert(std::is_base_of_v<platform::com::IUnknown, IEngineWarmUp>);
