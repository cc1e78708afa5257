// The show command (cmd=show, command 5): serves one file of a finished conversion to a user
// the security cache lists for it, on the web server's thread of the request.
//
// Query parameters: cp2lta3 (the cache id, "/", the file's path below the message's hash
// folder: "<output folder>/<file>"), CMC245 (media: "1" serves only audio and video, without the
// no-cache block), szSdfhbsd (the session password key of a protected document's print page).
#pragma once

#include "extension/commands/CQDCMDState.h"

namespace quodeck::extension {

class CQDCMDStateShow : public CQDCMDState {
 public:
  // The base check, cp2lta3 present, accepted by CheckReservedNames and by
  // ValidateExtensionFile; any failure answers 32.
  bool ValidateRequest(CommonInfo& info) override;
  // The cache id: cp2lta3 before its first "/"; false (the driver answers 32) without a "/" or
  // with nothing before it.
  bool DetermineCacheID(CommonInfo& info) override;
  // CheckSecurityAndSharedCache (59 when refused, also without an extension object); for a
  // protected document, a print page ("Print_Page.htm" as the served file's name, any case,
  // judged on the path as it is served) needs VerifySessionPasswordHash (else 68).
  bool PreprocessRequest(CommonInfo& info) override;
  // CMC245 given: engine 7. ProcessShow serves cp2lta3 (media handling with CMC245 "1").
  bool ProcessRequest(CommonInfo& info) override;
};

// Whether the show may serve the file cp2lta3 names: its extension (FileExtensionOf, so cut at
// "?") has a "Content Type" (stored as info.m_strMimeType) that is not empty and holds no
// "application/"; with CMC245 "1" it must hold "audio/" or "video/", otherwise "text/" or
// "image/".
bool ValidateExtensionFile(CommonInfo& info);

}  // namespace quodeck::extension
