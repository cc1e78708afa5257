// The web engine: a document fetched from a web server through the HTTP download component,
// with the request's Basic credentials and cookie when the document's server is on the allowed
// server list itself (the component sends them only to the document's own host).
#pragma once

#include "abi/IHTTPCommunication.h"
#include "extension/commands/CHTTPDownloadClient.h"
#include "extension/commands/CRetrieve.h"

namespace quodeck::extension {

class CWSSRetrieve : public CRetrieve {
 public:
  using CRetrieve::CRetrieve;

  // Downloads the URL into the download folder as "<folder name>.<extension>", at most
  // setting 6 KB (missing or 0: the component's own bound). Redirects are followed one hop at
  // a time, each target http or https on a server CheckUNCAccessServer allows. Over the limit:
  // 30 (sub-error the HRESULT); another failure: its HRESULT; a component that cannot be made:
  // 31. No file is left after a failure.
  LONG CopyAttachment(std::string& localPath) override;
  // As the share engine's, from the URL.
  LONG GetMsgID(std::string& messageId, std::string& fileName) override;

 protected:
  // Makes the component (by class id); tests put a stand-in here.
  virtual HRESULT CreateClient(CHTTPDownloadClient& client) { return client.Create(); }
  // May a download be redirected to `target`? Its server must pass CheckUNCAccessServer.
  virtual bool AllowRedirect(const std::string& target);
  // May the user's Authorization and cookie go with the download of `url`? Only when its
  // server is on the allowed list itself (IsExplicitlyAllowedServer): a server admitted only
  // because unknown servers are allowed gets the document request without them.
  virtual bool MaySendCredentials(const std::string& url);
};

}  // namespace quodeck::extension
