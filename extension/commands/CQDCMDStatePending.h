// The state of a command whose own steps are not built yet (cancel, print, close, show, menu,
// GetFile): it refuses the request with error 50, as an unknown command is refused, so such a
// request is answered once and never queued.
#pragma once

#include "extension/commands/CQDCMDState.h"

namespace quodeck::extension {

class CQDCMDStatePending : public CQDCMDState {
 public:
  // Answers 50 in the context's language and returns false.
  bool ValidateRequest(CommonInfo& info) override;
};

}  // namespace quodeck::extension
