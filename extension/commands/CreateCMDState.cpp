/*
 * Turns the command number of a request into the state object that carries the command out.
 * ProcessCommandState asks CurrentCMDStateFactory for the function to call, which is
 * CreateCMDState unless SetCMDStateFactory has installed another one. The states are built without
 * the request context; the driver passes it to each of their steps.
 */
#include <atomic>
#include <new>

#include "extension/commands/CQDCMDState.h"
#include "extension/commands/CQDCMDStateCancel.h"
#include "extension/commands/CQDCMDStateClose.h"
#include "extension/commands/CQDCMDStateGF.h"
#include "extension/commands/CQDCMDStateMenu.h"
#include "extension/commands/CQDCMDStatePrint.h"
#include "extension/commands/CQDCMDStateShow.h"
#include "extension/commands/CQDCMDStateView.h"

namespace quodeck::extension {

namespace {
// Null stands for the built-in CreateCMDState, so storing null through SetCMDStateFactory brings
// the default back.
std::atomic<CMDStateFactory> g_factory{nullptr};
}  // namespace

// Null covers a missing request, a command without a state and exhausted memory; the driver
// answers all three with kNotSupported.
std::unique_ptr<CQDCMDState> CreateCMDState(CommonInfo& info) {
  const RequestInfo* request = info.Request();
  if (request == nullptr) return nullptr;
  switch (request->nCommand) {
    case kCommandViewAttachment:
      return std::unique_ptr<CQDCMDState>(new (std::nothrow) CQDCMDStateView());
    case kCommandCancelAttachment:
      return std::unique_ptr<CQDCMDState>(new (std::nothrow) CQDCMDStateCancel());
    case kCommandPrint:
      return std::unique_ptr<CQDCMDState>(new (std::nothrow) CQDCMDStatePrint());
    case kCommandClose:
      return std::unique_ptr<CQDCMDState>(new (std::nothrow) CQDCMDStateClose());
    case kCommandGetFile:
      return std::unique_ptr<CQDCMDState>(new (std::nothrow) CQDCMDStateGF());
    case kCommandShow:
      return std::unique_ptr<CQDCMDState>(new (std::nothrow) CQDCMDStateShow());
    case kCommandMenu:
      return std::unique_ptr<CQDCMDState>(new (std::nothrow) CQDCMDStateMenu());
    default:
      return nullptr;
  }
}

void SetCMDStateFactory(CMDStateFactory factory) { g_factory.store(factory, std::memory_order_release); }

CMDStateFactory CurrentCMDStateFactory() {
  const CMDStateFactory factory = g_factory.load(std::memory_order_acquire);
  return factory != nullptr ? factory : &CreateCMDState;
}

}  // namespace quodeck::extension
