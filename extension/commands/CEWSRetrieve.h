// The Exchange engine: an attachment fetched through the Exchange access component as the
// calling thread's user (or, with the diagnostic switch on, the debug EWS credentials).
#pragma once

#include "extension/commands/CRetrieve.h"

namespace quodeck::extension {

class CEWSRetrieve : public CRetrieve {
 public:
  using CRetrieve::CRetrieve;

  // Downloads the attachment into the download folder under BuildFolderName's name; the file
  // the component writes (named by the attachment's own extension, ".eml") is renamed to the
  // name reported in `localPath` (the description's extension, "EML"). Above the maximum
  // (setting 6 KB, 2048 when missing): 30; a failed download: 31; both names are deleted on
  // any failure.
  LONG CopyAttachment(std::string& localPath) override;
  // The internet message id (else the item id) and the attachment's file name, looked up as
  // the user. m_bLookedUpAsUser tells whether the lookup ran with the user's own identity.
  LONG GetMsgID(std::string& messageId, std::string& fileName) override;

  // The last GetMsgID reached Exchange as the thread's user (not with debug credentials).
  bool m_bLookedUpAsUser = false;

 private:
  // Connection mode 0 with the debug credentials when GetDebugEwsCredentials hands them out,
  // else 2 (the thread's user).
  int ConnectionMode(std::string& user, std::string& password, std::string& domain);
};

}  // namespace quodeck::extension
