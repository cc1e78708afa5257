// The cancel command (cmd=cancelattachment, command 2): stops the requester's own conversion of
// a document while it waits or downloads, and closes the viewer window.
//
// A cancel carries the same parameters as the view it cancels (fn or WR340U1, tt, mid, aid, ...)
// and names that view's conversion the way the view does: the view's parameter checks, settings
// set, engine and file name (with the view's unescape rule, so the ids agree), and the view's
// cache-id steps. The conversion is marked only when the map of commands holds it for the
// requester's logon user; someone else's conversion of the same document is left alone. Every
// cancel that gets past its checks is answered 42 (the page that closes the window), whatever it
// found, so a cancel tells nobody whether someone converts a document.
#pragma once

#include "extension/commands/CQDCMDStateView.h"

namespace quodeck::extension {

class CQDCMDStateCancel : public CQDCMDStateView {
 public:
  // The base parameter check, a file name with a "." (the view's file extension), then the
  // view's own parameter checks. Any failure answers 32.
  bool ValidateRequest(CommonInfo& info) override;
  // DetectEngine is the view's: the criterion (65), the engine of the extension, the wide file name.

  // The view's cache id (CheckHighSpeed, CheckCacheIDInURL). An id that cannot be computed names
  // no conversion: the ids are left empty and the request goes on, to be answered 42. Always true.
  bool DetermineCacheID(CommonInfo& info) override;
  // Nothing: a cancel is never answered from the caches. True.
  bool PreprocessRequest(CommonInfo& info) override;
  // Under the map of commands' lock, Running -> Canceled for a conversion of the cache id that
  // belongs to the requester (CCommandMap::Cancel); then answers 42 and returns false, so the
  // request ends on this thread.
  bool ProcessRequest(CommonInfo& info) override;
};

}  // namespace quodeck::extension
