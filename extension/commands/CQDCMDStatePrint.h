// The print command (cmd=print, command 3): the print page of a document converted already. The
// state only checks the request and prepares its record; the handler library prints on a
// conversion thread (its print branch reads the record's print path, cache id, settings-set id,
// engine id and document password).
//
// Query parameters: path (a page address holding "/cmd/show/file/" followed by the cache id and
// "/"), Eng (the engine id, decimal), szSdfhbsd (the session's proof of a document password).
#pragma once

#include "extension/commands/CQDCMDState.h"

namespace quodeck::extension {

class CQDCMDStatePrint : public CQDCMDState {
 public:
  // The base parameter check, path present, Eng present (read into the context's engine id).
  // Any failure answers 32.
  bool ValidateRequest(CommonInfo& info) override;
  // DetectEngine is the base one: the criterion must map (65).

  // The cache id: the text of path after "/cmd/show/file/" up to the next "/". None: false with
  // m_nError 0 (the driver answers 32).
  bool DetermineCacheID(CommonInfo& info) override;
  // The security cache must list the id for the requester and the folder cache hold its folder
  // (else 59, the record's page-cache pointer cleared). A protected document needs the session's
  // proof of its password (szSdfhbsd, CommonInfo::VerifySessionPasswordHash) whatever engine the
  // request names (else 68): the engine id is the client's word, the protection is the folder's.
  bool PreprocessRequest(CommonInfo& info) override;
  // The converted folder (CommonInfo::m_strFolderPath) into the record's print path, with the
  // settings-set id and engine id; true, and the driver queues the request. A folder path of
  // more than 1023 characters does not fit: it is never cut (a cut path names another folder),
  // the request is answered 59 and false.
  bool ProcessRequest(CommonInfo& info) override;
};

}  // namespace quodeck::extension
