// The close command (cmd=close, command 4): the viewer window closes and the user lets go of a
// conversion. The state only prepares the record; on a conversion thread the handler library's
// close branch takes the cache id off the requester's list in the security cache (the folder
// stays for other users who hold it) and answers the page that closes the window.
//
// Query parameter: path (the cache id). No criterion is needed.
#pragma once

#include "extension/commands/CQDCMDState.h"

namespace quodeck::extension {

class CQDCMDStateClose : public CQDCMDState {
 public:
  // The base parameter check and path present and not empty; a failure answers 32.
  bool ValidateRequest(CommonInfo& info) override;
  // True: a close needs no settings set.
  bool DetectEngine(CommonInfo& info) override;
  // The cache id is path (up to a zero byte). None: false (the driver answers 32).
  bool DetermineCacheID(CommonInfo& info) override;
  // Points the record's page-cache pointer at the extension's page cache (not a share of it);
  // true, and the driver queues the request.
  bool ProcessRequest(CommonInfo& info) override;
};

}  // namespace quodeck::extension
