// The GetFile command (cmd=GetFile, command 7): sends one of the viewer's small script files
// from the module folder's "vdir/images/" on the web server's thread.
//
// Query parameter: JF37M (the file's name under that folder). The name is the request's and is
// held to the folder: no control byte, no ".." component, not absolute, and, with links
// resolved, inside "vdir/images/" (also through a link that points out of it).
#pragma once

#include "extension/commands/CQDCMDState.h"

namespace quodeck::extension {

class CQDCMDStateGF : public CQDCMDState {
 public:
  // The base parameter check, JF37M present and not empty, accepted by the reserved names and a
  // plain relative path. Any failure answers 32.
  bool ValidateRequest(CommonInfo& info) override;
  // True: GetFile needs no settings set.
  bool DetectEngine(CommonInfo& info) override;
  // As the process identity: JF37M, or "zb_qdWinSizeN.js" when the User-Agent fails the
  // Internet Explorer test, under the module folder's "vdir/images/". Sent as one WriteClient
  // block: "HTTP/1.1 200 OK", the no-cache block, "Content-Type: application/x-javascript",
  // "Content-Length", the empty line and the file's bytes; the write's result is the result.
  // A file that cannot be opened (logged), is not a regular file or has 4 GB or more: nothing
  // is sent and false. A name that resolves out of the folder: 32 and false.
  bool ProcessRequest(CommonInfo& info) override;
};

}  // namespace quodeck::extension
