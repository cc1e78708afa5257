// Pre-processing (SF_NOTIFY_PREPROC_HEADERS): decides whether a request concerns the filter at
// all and, when it does, builds the request's state: the CFilterContext kept in
// pfc->pFilterContext until end of request, the collected variables and query parameters, the
// Exchange URLs, the subscription records of the workers that take the URL and one CDLLContext
// per such worker, all sharing one callback table. On the way it changes the request before
// any worker sees it: the client address header, decorated script URLs and configured paths
// rewritten ("url"), loopback requests redirected to the computer name, the cached-script
// prefix header added, "Accept-Encoding:" removed (responses then reach the response steps
// uncompressed).
//
// Requests left alone get no context, so no worker is called for them at any later
// notification: the product's own requests ("ZBHTTP: 1" from this server's own addresses),
// requests another server already handled, loopback requests under the ignore condition,
// ignored user agents, URLs no worker takes, and every failure.
//
// Trust. What a request's headers claim about identity or origin counts only from a trusted
// front end (common/TrustedFrontEnds.h, judged by REMOTE_ADDR): from anyone else a
// "ZB_CRITERIA" or "X-OWA-EXPLICITLOGONUSER" header is removed from the request first thing,
// "X-OWA-ProxySid", the "OwaProxy" user agent and "X-Forwarded-For" are ignored, and a client's
// "X-Remote-Client-IP" is replaced by the connection's real address.
//
// The object holds no request state: one object serves every request, on many threads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "filter/pipeline/CBaseNotification.h"
#include "filter/pipeline/FilterRequest.h"
#include "filter/settings/CTervalisGeneralSettings.h"

class CPreProcNotification : public CBaseNotification {
 public:
  // What pre-processing reads of the filter's settings for one request, taken once when the
  // request starts: the settings files as published, and the run-time facts the filter fixed
  // at start-up. Every step reads this, never the settings object, so a reload published
  // while the request runs cannot mix two settings in it.
  struct RequestSettings {
    std::shared_ptr<const tervalis::FilterSettings> published;  // never null
    bool allWorkersSkipProxy = true;
    bool sslOffloaded = false;       // the OWA SSL-offload flag
    bool ecpPool = false;            // the application pool is the ECP's
    bool csmPrefixAsFolder = false;  // Exchange 2010 SP1 and later take the prefix as a folder
    std::string computerName;

    const tervalis::FilterSettings& File() const { return *published; }
    // The settings in force and the facts as they stand now.
    static RequestSettings Take();
  };

  explicit CPreProcNotification(CServiceWorkerList* host);

  // Pre-processing, as the named steps below in their order (`context` is not used: a context
  // found on the connection is a stale one and is deleted). True when the request got a context with at
  // least one subscribed worker record; the base loop then calls the workers that asked for
  // pre-processing. False leaves *result as it stands: SF_STATUS_REQ_NEXT_NOTIFICATION, or
  // SF_STATUS_REQ_FINISHED_KEEP_CONN after a loopback redirect attempt. With the trace off,
  // which workers take the URL is settled right after the first list, and a request none takes
  // reads only what the steps every request gets need (nothing of the second list).
  bool PreProcessNotification(CFilterContext* context, HTTP_FILTER_CONTEXT* pfc, void* notification,
                              DWORD* result) override;
  // Offers WorkerWriteClient in the request's callback table. True.
  bool SetServiceWorkerCallbacks(CFilterContext* context, SwHandle<CDLLContext>& record) override;

  // Deletes a context left on the connection (its request state released, its duplicated
  // token closed) and sets pFilterContext to null.
  void CleanContext(HTTP_FILTER_CONTEXT* pfc);
  // "QUERY_STRING", %XX-decoded first and then split at "&" and "=", into the query-parameter
  // map (so an escaped "&" inside a value splits it). An empty query string gives true.
  bool ParseQueryString(CHeadersAndIISVariables& variables);
  // True when the request did not arrive on a loopback address ("LOCAL_ADDR" 127.0.0.1 or
  // ::1). A loopback request is left alone (false, *result untouched) under the ignore
  // condition (the leave-loopback flag, or an ignored user agent); otherwise it is answered
  // with a 302 to the computer name and the request's "HTTP_URL" (https when "HTTPS" or
  // "HTTP_Front-End-HTTPS" is "on"), and processing ends: false with *result
  // SF_STATUS_REQ_FINISHED_KEEP_CONN whether the redirect could be sent or not.
  bool CheckLocalHostLoopback(const CHeadersAndIISVariables& variables, HTTP_FILTER_CONTEXT* pfc, DWORD* result,
                              const RequestSettings& settings);
  // Has another server already handled the request? True (leave it alone) for a trusted
  // front end's request carrying "ZB_CRITERIA" without a proxy SID, or with the "OwaProxy" user
  // agent. A trusted front end's "X-OWA-ProxySid" sets *proxied; the request is then left alone
  // only when every worker skips proxied requests. From anyone else: false, not proxied.
  // `trusted`: REMOTE_ADDR is a trusted front end, as read once for the request.
  bool CheckProxyRequest(const CHeadersAndIISVariables& variables, bool trusted, bool* proxied,
                         const RequestSettings& settings);
  // The subscription records of the workers (in list order) that take the request's "URL";
  // workers that skip proxied requests are not asked for a proxied one, and a URL matched by
  // the filter-wide exclusions is taken by none. True when a record was appended.
  bool CheckURLForSubscription(const CHeadersAndIISVariables& variables,
                               std::vector<tervalis::CSubscriptionMatch>& records, bool proxied,
                               const RequestSettings& settings);
  // Fills the context's Exchange URLs from the collected variables. In the ECP application
  // pool a request without an explicit logon user takes it from the path segment after the
  // virtual directory ("/ecp/bob@x.test/..."; at least 3 characters with "@"), storing it as
  // "HTTP_X_OWA_EXPLICITLOGONUSER" and adding the request header. False without "HTTP_HOST" or
  // "URL", or when that header cannot be added (the URLs are built all the same).
  bool BuildExchangeURLs(CFilterContext* context, HTTP_FILTER_PREPROC_HEADERS* notification, HTTP_FILTER_CONTEXT* pfc,
                         const RequestSettings& settings);
  // One CDLLContext per matched record, in order, sharing one new callback table and the
  // context's variables and Exchange URLs. True when one was made.
  bool BuildDLLContexts(const std::vector<tervalis::CSubscriptionMatch>& records, CFilterContext* context,
                        HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_PREPROC_HEADERS* notification);
  // Adds "ZB_CsmPrefix:" with the cached-script decoration ("COOHBzb_", with "/" appended on
  // Exchange 2010 SP1 and later). True when the header was added.
  bool AddCSMHeader(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_PREPROC_HEADERS* notification,
                    const RequestSettings& settings);
  // Rewrites (SetHeader "url") a webmail URL ("/owa/", "/ecp/") whose file name or folder is a
  // decorated script name or folder to its plain form, else to the configured path
  // redirection. True when nothing needed rewriting or the rewrite was made.
  bool RemoveCSMPrefix(const CHeadersAndIISVariables& variables, HTTP_FILTER_CONTEXT* pfc,
                       HTTP_FILTER_PREPROC_HEADERS* notification, const RequestSettings& settings);
  // The URL RemoveCSMPrefix rewrites `url` to; empty when it leaves it as it is (also when
  // removing a decorated folder would give a ".." segment).
  static std::string PlainScriptURL(const std::string& url, const RequestSettings& settings);
  // Under item 84 (missing: 1) sets "X-Remote-Client-IP:" to the client's address: a trusted
  // front end's own header stays, and its "X-Forwarded-For" is taken under item 85; anyone
  // else gets REMOTE_ADDR. With item 84 off only a client's own header is replaced. False
  // when no address could be had. `trusted` as for CheckProxyRequest; the items are read of
  // `settings`, the request's snapshot.
  bool SetRemoteClientIPHeader(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_PREPROC_HEADERS* notification,
                               CHeadersAndIISVariables& variables, bool trusted,
                               const tervalis::FilterSettings& settings);
  // Under item 86 of `settings` (missing: 1) removes "Accept-Encoding:". False when the
  // removal failed.
  bool RemoveAcceptEncoding(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_PREPROC_HEADERS* notification,
                            const CHeadersAndIISVariables& variables, const tervalis::FilterSettings& settings);

  // Is `remote` one of this server's own addresses (a loopback address, or `local`)?
  static bool IsOwnAddress(const std::string& remote, const std::string& local);

  const std::vector<std::string>& FirstNames() const { return m_vecFirstNames; }
  const std::vector<std::string>& SecondNames() const { return m_vecSecondNames; }

 private:
  // What pre-processing knows of one request while its steps run: it lives on the stack of one
  // PreProcessNotification call, so the object itself keeps no request state.
  struct Intake {
    HTTP_FILTER_CONTEXT* pfc = nullptr;
    HTTP_FILTER_PREPROC_HEADERS* headers = nullptr;
    void* notification = nullptr;
    DWORD* result = nullptr;  // never null: the caller's, or a local one
    // The settings the whole request reads, taken once by StartIntake; the published part is
    // handed to the request it becomes.
    RequestSettings settings;
    SwHandle<CHeadersAndIISVariables> variablesHandle;
    CHeadersAndIISVariables* variables = nullptr;  // variablesHandle's, never null after StartIntake
    std::string remote;          // REMOTE_ADDR as the web server reports it
    std::optional<bool> listed;  // whether `remote` is a trusted front end, once asked
    bool trusted = false;        // the sender is a trusted front end and makes a claim
    bool ownRequest = false;     // "ZBHTTP: 1" from this server's own address
    bool proxied = false;        // a trusted front end's "X-OWA-ProxySid"
    bool queryParsed = false;
    std::vector<tervalis::CSubscriptionMatch> records;  // the workers that take the URL
    std::optional<bool> subscribed;                     // whether any does, once settled

    // Reads the trusted front-end list at most once per request, and only when asked: a
    // registry read costs a file check.
    bool TrustedSender();
  };

  // The steps of PreProcessNotification, in their order. Each reads and writes only `in`,
  // besides what its name says it does to the request.
  //
  // New variables, a left-over context on the connection finished, the settings snapshot
  // taken. False (nothing else done) when the variables cannot be allocated.
  bool StartIntake(Intake& in);
  // What only a trusted front end may claim ("ZB_CRITERIA", "X-OWA-EXPLICITLOGONUSER") is
  // removed from the request of anyone else before anything reads it. The list is read only
  // when the request makes such a claim.
  void DropUntrustedClaims(Intake& in);
  // The first name list (with `early`, only the names the steps up to the subscription test
  // read); sets in.trusted, and drops the claimed criterion and logon user of an untrusted
  // sender from the variables.
  void ReadFirstList(Intake& in, bool early);
  // Sets in.ownRequest for "ZBHTTP: 1" from this server's own addresses; traces one from
  // anyone else and ignores it.
  void JudgeOwnRequest(Intake& in);
  // Which workers take the URL, settled before the second list when nothing is traced (it
  // depends only on the URL, its query and the proxy marks, all read by now). False when no
  // worker takes it: the request then reads nothing more than what every request gets needs.
  bool SettleWorkersEarly(Intake& in);
  // The second list, and with `early` the rest of the first.
  void ReadSecondList(Intake& in, bool early);
  // The raw request, its secrets masked, when the trace is on.
  void TraceRawRequest(const Intake& in);
  // The query parsed into the variables, once per request.
  void ParseQueryOnce(Intake& in);
  // The checks a request a worker may take passes, in order: the loopback answer (which may
  // finish the request through *in.result), an ignored user agent, the decorated-script URL
  // rewrite, then the subscription test (unless settled early). False leaves the request alone.
  bool WorkersTakeIt(Intake& in);
  // The filter's request, reading in.settings, with the variables and the proxy mark; null
  // (traced) when it cannot be allocated.
  std::unique_ptr<tervalis::FilterRequest> MakeRequest(Intake& in);
  // The cached-script prefix header, the Exchange URLs and one worker record per match. False
  // when the URLs or the records could not be built: the request is then dropped unadopted.
  bool PrepareForWorkers(Intake& in, tervalis::FilterRequest& request);
  // The matched records into the context, flagging page conditions. True when one was kept.
  bool RecordMatches(const Intake& in, CFilterContext& context);
  // The request becomes the connection's (pfc->pFilterContext) until its end.
  void HandOver(Intake& in, std::unique_ptr<tervalis::FilterRequest> request);

  // Removes from the request, before anything reads it, what only a trusted front end may
  // say: "ZB_CRITERIA" and "X-OWA-EXPLICITLOGONUSER".
  void RemoveClientClaims(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_PREPROC_HEADERS* notification);

  // Whether the request sends one of the headers RemoveClientClaims takes away.
  bool SendsClientClaims(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_PREPROC_HEADERS* notification);

  std::vector<std::string> m_vecFirstNames;
  std::vector<std::string> m_vecSecondNames;
  // The first list split in two: the names the steps up to the subscription test read, and
  // those only a request a worker takes needs (read with the second list when nothing is
  // traced).
  std::vector<std::string> m_vecDecisionNames;
  std::vector<std::string> m_vecLaterNames;
};
