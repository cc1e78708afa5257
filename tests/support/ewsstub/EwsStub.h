// An Exchange Web Services stand-in for tests: an HTTPS server on a free loopback port, with a
// fresh self-signed certificate for 127.0.0.1 (its PEM file is what clients must trust), that
// answers the SOAP operations GetItem and GetAttachment from fixture mailboxes, and GetFolder
// and UpdateFolder of a mailbox's root folder (msgfolderroot) for its extended properties.
//
// Who is served: a request authenticates with Basic credentials, either as the service account
// (then its ExchangeImpersonation header names the user by SID, and that user is the principal)
// or as a mailbox owner with their own password (no impersonation header allowed). An item or
// attachment is served only when the principal owns its mailbox; otherwise the response is an
// EWS error (ErrorAccessDenied, ErrorItemNotFound, ErrorImpersonateUserDenied, ...). Wrong or
// missing credentials give HTTP 401.
//
// Root folder properties: a folder id without a Mailbox is the principal's own mailbox; one
// naming a mailbox by SMTP address is served when the principal owns it or is among its
// delegates (else ErrorAccessDenied; an unknown address ErrorNonExistentMailbox). A property is
// (PropertySetId in any case, PropertyId, PropertyType); one never written is left out of the
// answer, as EWS does.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quodeck::test {

struct EwsAttachment {
  std::string id;       // the EWS attachment id
  std::string name;     // file name
  std::string content;  // bytes
};

struct EwsItem {
  std::string id;                 // the EWS item id
  std::string internetMessageId;  // "<...@...>"; empty: the element is left out
  std::vector<EwsAttachment> attachments;
};

struct EwsMailbox {
  std::string ownerSid;       // "S-1-5-21-..."
  std::string ownerAccount;   // "DOMAIN\\user", for direct (non-impersonated) logons
  std::string ownerPassword;
  std::vector<EwsItem> items;
  std::string smtpAddress;                // "jsmith@quodeck.test"; empty: not reachable by address
  std::vector<std::string> delegateSids;  // who else may open this mailbox's root folder
};

// One request as the stub saw it (never the password or the Authorization header).
struct EwsRequestRecord {
  std::string operation;        // "GetItem", "GetAttachment", "GetFolder", "UpdateFolder", or ""
  std::string basicUser;        // the user name of the Basic credentials
  std::string impersonatedSid;  // the SID of the ExchangeImpersonation header
  std::string serverVersion;    // RequestServerVersion/@Version
  int status = 0;               // HTTP status answered
  std::string responseCode;     // EWS ResponseCode answered ("NoError", ...)
};

class EwsStub {
 public:
  // `serviceAccount` is "DOMAIN\\name". The certificate files go into `folder`.
  EwsStub(std::string serviceAccount, std::string servicePassword, std::filesystem::path folder);
  ~EwsStub();
  EwsStub(const EwsStub&) = delete;
  EwsStub& operator=(const EwsStub&) = delete;

  void AddMailbox(EwsMailbox mailbox);  // before Start
  // Listens on 127.0.0.1 on a free port; false when that fails.
  bool Start();
  void Stop();  // also done by the destructor

  std::uint16_t Port() const;
  std::string Url() const;  // https://127.0.0.1:<port>/EWS/Exchange.asmx
  std::filesystem::path CaFile() const;
  std::vector<EwsRequestRecord> Requests() const;
  // The value of a root folder property of the mailbox owned by `ownerSid`; unset when the
  // folder does not hold it. `type` is the EWS PropertyType ("Integer", "Boolean", "String").
  std::optional<std::string> FolderProperty(const std::string& ownerSid, const std::string& propertySetId,
                                            long propertyId, const std::string& type) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quodeck::test
