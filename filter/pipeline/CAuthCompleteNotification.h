// Authentication complete: the web server knows the user. For a request that got a context at
// pre-processing the filter impersonates the user, picks the request's criterion and writes it
// on the request as "ZB_CRITERIA: <id>" (decimal), which the extension and the handler read to
// choose the user's settings set; a request forwarded by a trusted front end keeps the
// criterion that front end chose. It also notices the webmail saving the user's options and
// drops the user's cached directory entry.
//
// Identity. The thread runs as the user from ImpersonateUser until EndOfNotification (the
// workers of this notification included), or until the step fails. The token the web server
// hands over (GetUserToken) is the web server's: it is set on the thread and never closed; a
// duplicate of it, owned by the context, serves the response steps and is closed at end of
// request. Failing closed: a user who cannot be impersonated gets no criterion; a thread that
// cannot be put back to the process identity ends the process (an error event first).
//
// Trust. A "ZB_CRITERIA" the request arrived with counts only when it comes from a trusted
// front end (common/TrustedFrontEnds.h) together with a proxy SID ("X-OWA-ProxySid") that
// parses as a SID; the SID then becomes the user's ("ZB_USERSID"). The forwarded client
// addresses ("X-Forwarded-For", "X-Remote-Client-IP") count only from a trusted front end.
#pragma once

#include <string>
#include <vector>

#include "filter/pipeline/CBaseNotification.h"

namespace tervalis {

// The worker callbacks the filter offers from authentication complete on. A null member leaves
// the request's slot as it stands.
struct AuthCompleteCallbacks {
  PFN_WorkerSubmitBufferCommands submitBufferCommands = nullptr;
  PFN_WorkerWriteClient writeClient = nullptr;
  PFN_WorkerGetProperty getProperty = nullptr;
  PFN_WorkerSetProperty setProperty = nullptr;
  PFN_WorkerRefreshProperty refreshProperty = nullptr;
};

}  // namespace tervalis

class CAuthCompleteNotification : public CBaseNotification {
 public:
  explicit CAuthCompleteNotification(CServiceWorkerList* host, tervalis::AuthCompleteCallbacks callbacks = {});

  // Collects the authentication variables, then: a proxied request takes its criterion from
  // its front end (ReadProxyCriteria); any other is impersonated and gets its criterion
  // (DetectCriteria). False (no worker is called, the thread is put back) when the request is
  // not the filter's, ALL_RAW cannot be read, or no criterion was chosen. No exception leaves.
  bool PreProcessNotification(CFilterContext* context, HTTP_FILTER_CONTEXT* pfc, void* notification,
                              DWORD* result) override;
  // Sets the callbacks of the set given at construction in the request's table. True.
  bool SetServiceWorkerCallbacks(CFilterContext* context, SwHandle<CDLLContext>& record) override;
  // The base rule, then RevertUser. True.
  bool EndOfNotification(CFilterContext* context, HTTP_FILTER_CONTEXT* pfc, void* notification,
                         DWORD* result) override;

  // Sets the web server's token for the request on the thread (FilterRequest::Impersonate, which
  // shows it to the workers as the record's user token) and keeps a duplicate in the context. False, with `error` set, when the token cannot be had
  // or set; the thread then keeps its identity and the web server's token is left open.
  bool ImpersonateUser(CFilterContext* context, HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_AUTH_COMPLETE_INFO* authInfo,
                       DWORD* error);
  // Names the user (explicit logon mailbox, else the thread's user, else LOGON_USER and the
  // like), adds "ZB_USERNAME" / "ZB_USERSID", evaluates the criteria and writes the criterion
  // header. A by-passed user's request is left alone (FilterRequest::LeaveAlone). True when
  // the header was written. `context` is a request's record (FilterRequest::Adopt): every
  // setting, the criteria and the lookup mode included, is read from the snapshot that request
  // took, so a criteria reload published since (the one run as this notification arrived
  // too) counts from the next request on.
  bool DetectCriteria(CFilterContext* context, HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_AUTH_COMPLETE_INFO* authInfo);
  // The criterion a trusted front end sent (see Trust above) into the context and every
  // worker record; the proxy SID into the context and "ZB_USERSID". False otherwise.
  bool ReadProxyCriteria(CFilterContext* context);
  // Puts the thread back to the process identity when it took the user's token; 0. A revert
  // that fails ends the process after a trace and an error event.
  DWORD RevertUser(CFilterContext* context);
  // On a POST that saves the webmail options, drops the user's cached directory entry and
  // gives that result; true when the request is no such save.
  bool HandleUserOptionsChange(CFilterContext* context);

  const std::vector<std::string>& VariableNames() const { return m_vecVariableNames; }

 private:
  std::vector<std::string> m_vecVariableNames;
  tervalis::AuthCompleteCallbacks m_Callbacks;
};
