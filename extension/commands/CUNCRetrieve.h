// The share engine: a document copied from a file share through the platform's share map,
// as the calling thread's user.
#pragma once

#include "extension/commands/CRetrieve.h"

namespace quodeck::extension {

class CUNCRetrieve : public CRetrieve {
 public:
  using CRetrieve::CRetrieve;

  // Copies the "file:"-prefixed share path (one regular file inside its share's root, which
  // the thread's user may read) into the download folder as "<folder name>.<extension>".
  // Size at or above setting 6 (KB; missing: no limit), before or while copying: 30, no copy
  // left. Other failures: 31 with the Win32 error as sub-error, no copy left.
  LONG CopyAttachment(std::string& localPath) override;
  // The file name after the last separator before the last "."; the message id is the hash
  // of the folder before it.
  LONG GetMsgID(std::string& messageId, std::string& fileName) override;
  // The user's own access to the document, checked as the user: the thread's impersonation
  // token may read it through the share map (platform::shares::CheckUserShareAccess). The
  // view records a success as m_bSourceCheckedAsUser. False without a description, for a
  // thread that is not impersonating, or when the user may not read the document.
  bool CheckUserAccess() const;
};

}  // namespace quodeck::extension
