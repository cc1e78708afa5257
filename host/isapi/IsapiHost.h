// The web server the modules see, in one object: it loads the filters and then the extensions
// of one configuration, listens, and runs every request in the web server's order:
//
//   PREPROC_HEADERS -> the host's rewrite rules on the raw URL (config::RewriteRule) -> login
//   (Basic or anonymous; 401 with WWW-Authenticate for a refused one, 500 when the check itself
//   failed, 503 when the login pool's queue is full: auth::LoginGate) -> AUTH_COMPLETE (a url a
//   filter sets here is routed again, rewrite rules included; when its path asks for a login
//   the first one does not cover, that login is checked and AUTH_COMPLETE raised again, once;
//   a second such move is answered 403) -> a
//   static folder's file, the extension whose folder covers the path (its body read now, then
//   the extension on a worker thread, impersonating the user), or a static file of the site
//   (whichever folder covers the path most closely) -> SEND_RESPONSE, SEND_RAW_DATA per block
//   -> END_OF_REQUEST; and
//   END_OF_NET_SESSION when the connection has ended.
// The request line's path takes its normal form (site/RequestPath.h: "//owa/./" is "/owa/")
// before PREPROC_HEADERS, and a url a filter sets is routed by its normal form: the filters, the
// rewrite rules, the login, the routing and the static site see one spelling of each path.
// Everything up to the login runs on the request's head: a body is read only for an extension
// and only once the request is allowed, so a refused request never has its body buffered (its
// connection closes after the answer). A login that needs a password check waits on the login
// pool, not on a worker. Every answer carries "X-Content-Type-Options: nosniff".
// With no filter loaded, a request that calls no module either (a path outside every extension
// folder whose rule is anonymous: a static file or an error) is answered on the I/O thread that
// read it, through the same steps; every other request runs on a worker.
//
// Stop, in order: stop accepting; wait for the extension calls in progress; TerminateExtension;
// close the requests still pending (their connections are closed); end the login pool (the
// logins it still held are answered, an extension's with 503); wait for the answers in
// progress and end every connection; TerminateFilter.
//
// With the test-only setting <testing clock="manual"/>, loopback clients may also ask
//   /__isapi-host/stats                  -> "answers=<n>\ncompletions=<n>\nrepeatedAnswers=<n>\n
//                                            repeatedCompletions=<n>" (a request answered or
//                                            completed more than once, by any module),
//                                            then the server's counters: "connectionPlaces",
//                                            "addressShare", "openConnections",
//                                            "peakConnections", "refusedConnections",
//                                            "bodyBytesHeld" and "peakBodyBytesHeld"
//                                            (net::ServerCounters)
//   /__isapi-host/clock?advance=<ms>     -> moves the process clock the framework reads
// Without it those paths are ordinary ones.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/auth/BasicLogin.h"
#include "host/auth/LoginGate.h"
#include "host/config/HostConfig.h"
#include "host/isapi/FilterChain.h"
#include "host/isapi/HostRequest.h"
#include "host/net/HttpServer.h"
#include "host/site/StaticSite.h"

namespace host::isapi {

class ExtensionModule;
class ScriptPaths;

// How the host gets the parts other libraries build (the executable passes LoadFilterChain and
// auth::MakeBasicLogin; a test may pass its own).
struct HostModules {
  // Loads the configured filters; called only when the configuration names some.
  std::function<std::unique_ptr<FilterChain>(const std::vector<std::filesystem::path>&, std::string&)> loadFilters;
  std::function<std::unique_ptr<auth::BasicLogin>(std::shared_ptr<const config::HostConfig>, std::string&)> makeLogin;
  // The login gate's throttle (its clock) and pool; the pool's size and queue are the
  // configuration's <limits>.
  auth::LoginGateOptions gate;
};

class IsapiHost {
 public:
  IsapiHost(std::shared_ptr<const config::HostConfig> config, HostModules modules);
  ~IsapiHost();  // Stop()
  IsapiHost(const IsapiHost&) = delete;
  IsapiHost& operator=(const IsapiHost&) = delete;

  // Loads the filters, makes the logins, loads the extensions, listens. False with the reason
  // (a module that does not load or refuses, a site root that is no folder, a port in use);
  // whatever was loaded is terminated again then.
  bool Start(std::string& error);

  std::uint16_t Port() const;
  // The server's connections and bodies in memory (tests, benchmarks); zeros before Start.
  net::ServerCounters Counters() const;

  // The shut-down above; once; from any thread but the host's own.
  void Stop();

  const HostStats& Stats() const { return stats_; }

 private:
  void Serve(net::HttpRequest request, net::ResponseChannelPtr channel, std::unique_ptr<net::ConnectionState>& state);
  // The quick handler of the server: the request above when it calls no module, else false.
  bool ServeQuick(net::HttpRequest& request, const net::ResponseChannelPtr& channel);
  // The steps from PREPROC_HEADERS on; `filters` null when none are loaded. Takes the request
  // (its method, target and headers are moved out).
  void Run(net::HttpRequest& request, const net::ResponseChannelPtr& channel, FilterConnection* filters);
  struct InFlight;
  // The login of the request for `rule`, then Allowed with its result.
  void Login(const std::shared_ptr<InFlight>& flight, const config::AuthRule* rule);
  // The steps after the login, on a worker (or on the caller's thread when the login needed no
  // check).
  void Allowed(const std::shared_ptr<InFlight>& flight, const config::AuthRule* rule, const auth::LoginResult& login);
  bool ServeTesting(const net::HttpRequest& request, net::ResponseChannel& channel);
  static const std::vector<std::pair<std::string, std::string>>& HeadersOf(const InFlight& flight);
  void RunExtension(const std::shared_ptr<HostRequest>& request, ExtensionModule& module, std::string body,
                    std::shared_ptr<const void> bodyHold, HANDLE token);

  std::shared_ptr<const config::HostConfig> config_;
  HostModules modules_;
  std::unique_ptr<FilterChain> filters_;
  std::unique_ptr<auth::BasicLogin> login_;
  std::unique_ptr<auth::LoginGate> gate_;  // uses login_: goes first
  struct Extension {
    const config::ExtensionMapping* mapping;
    std::unique_ptr<ExtensionModule> module;
    std::unique_ptr<ScriptPaths> paths;  // the mapping's PATH_TRANSLATED, confined to its root
  };
  std::vector<Extension> extensions_;
  std::unique_ptr<site::StaticSite> site_;
  std::vector<std::pair<const config::StaticFolder*, std::unique_ptr<site::StaticSite>>> staticSites_;
  std::unique_ptr<net::HttpServer> server_;
  HostStats stats_;

  std::mutex callsMutex_;  // guards stopped_; the wait for the calls' end (see RunExtension)
  std::condition_variable callsDone_;
  std::atomic<unsigned> inCalls_{0};   // HttpExtensionProc calls running (and calls about to)
  std::atomic<bool> stopping_{false};  // no new extension call starts
  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace host::isapi
