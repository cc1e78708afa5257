#include "host/isapi/IsapiHost.h"

#include <charconv>
#include <system_error>
#include <utility>

#include "host/isapi/ExtensionModule.h"
#include "host/isapi/ExtensionRequest.h"
#include "host/isapi/ScriptPaths.h"
#include "host/isapi/TestingClock.h"

namespace host::isapi {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTestingPrefix = "/__isapi-host/";

// The filters' state of one connection; its end raises END_OF_NET_SESSION (on a worker).
struct HostConnection : net::ConnectionState {
  std::unique_ptr<FilterConnection> filters;
};

bool IsLoopback(const std::string& address) {
  return address.starts_with("127.") || address == "::1" || address.starts_with("::ffff:127.");
}

// Where a request goes: the path after the rewrite rules and the query the modules see.
struct Route {
  std::string path;  // decoded and plain
  std::string query;
};

// A rule takes the raw path (in normal form, still encoded) and decides the path itself (a
// rule's target is plain); any other path must decode to a plain one, else nothing (400).
std::optional<Route> RouteOf(const config::HostConfig& config, std::string_view target) {
  std::string normal;
  const std::string_view url = site::NormalTarget(target, normal);  // what every decision reads
  const std::size_t question = url.find('?');
  const std::string_view rawPath = url.substr(0, question);
  const std::string_view rawQuery = question == std::string_view::npos ? std::string_view() : url.substr(question + 1);
  if (const config::RewriteRule* rule = config.RewriteFor(rawPath)) {
    config::RewriteRule::Result rewritten = rule->Apply(rawPath, rawQuery);
    return Route{std::move(rewritten.path), std::move(rewritten.query)};
  }
  std::optional<std::string> decoded = site::DecodeRequestPath(url);
  if (!decoded) return std::nullopt;
  return Route{std::move(*decoded), std::string(rawQuery)};
}

// RouteOf's path alone: a rewritten request's query is not built.
std::optional<std::string> RoutedPathOf(const config::HostConfig& config, std::string_view target) {
  std::string normal;
  const std::string_view url = site::NormalTarget(target, normal);  // what every decision reads
  if (const config::RewriteRule* rule = config.RewriteFor(url.substr(0, url.find('?')))) {
    return std::string(rule->TargetPath());
  }
  return site::DecodeRequestPath(url);
}

// The request line of `head` into the facts.
void TakeRequestLine(RequestFacts& facts, const RequestHead& head) {
  facts.method = head.method;
  facts.rawUrl = head.url;
  facts.version = head.version;
}

void TakeHead(RequestFacts& facts, const RequestHead& head) {
  TakeRequestLine(facts, head);
  facts.headers = head.headers;
}

// Whether a login made under rule `made` also lets a request in under rule `needed`: a path
// that asks nobody takes any login; a path that asks for Basic takes only a good login checked
// against the same accounts (the same scheme and users file).
bool LoginCovers(const config::AuthRule* made, const config::AuthRule* needed, const auth::LoginResult& login) {
  if (needed == made || needed == nullptr || needed->scheme == config::AuthScheme::Anonymous) return true;
  return made != nullptr && login.kind == auth::LoginResult::Kind::Accepted && made->scheme == needed->scheme &&
         made->usersFile == needed->usersFile;
}

// True when a filter's outcome ended the request (answered here).
bool FinishedByFilter(HostRequest& host, FilterOutcome outcome) {
  switch (outcome) {
    case FilterOutcome::Continue:
      return false;
    case FilterOutcome::Finished:
      host.Complete(200, true);
      return true;
    case FilterOutcome::FinishedKeepConn:
      host.Complete(200, false);
      return true;
    case FilterOutcome::Error: {
      net::HttpResponse failure = net::PlainResponse(500);
      failure.close = true;
      host.Answer(std::move(failure));
      return true;
    }
  }
  return true;
}

}  // namespace

IsapiHost::IsapiHost(std::shared_ptr<const config::HostConfig> config, HostModules modules)
    : config_(std::move(config)), modules_(std::move(modules)) {}

IsapiHost::~IsapiHost() { Stop(); }

bool IsapiHost::Start(std::string& error) {
  if (started_) {
    error = "the host was started before";
    return false;
  }
  started_ = true;
  site_ = std::make_unique<site::StaticSite>(config_->siteRoot);
  if (!site_->Usable()) {
    error = "site root " + config_->siteRoot.string() + " is not a folder";
    return false;
  }
  for (const config::StaticFolder& folder : config_->staticFolders) {
    auto site = std::make_unique<site::StaticSite>(folder.root);
    if (!site->Usable()) {
      error = "static folder " + folder.folder + ": " + folder.root.string() + " is not a folder";
      return false;
    }
    staticSites_.emplace_back(&folder, std::move(site));
  }
  // Filters first, then the logins, then the extensions.
  if (!config_->filters.empty()) {
    if (!modules_.loadFilters) {
      error = "filters are configured but this host cannot load filters";
      return false;
    }
    filters_ = modules_.loadFilters(config_->filters, error);
    if (!filters_) return false;
  }
  auto undo = [this] {
    for (Extension& extension : extensions_) extension.module->Terminate();
    if (filters_) filters_->Terminate();
  };
  if (modules_.makeLogin) login_ = modules_.makeLogin(config_, error);
  if (!login_) {
    if (error.empty()) error = "no login for the host";
    undo();
    return false;
  }
  auth::LoginGateOptions gateOptions = modules_.gate;
  gateOptions.threads = config_->limits.loginThreads;
  gateOptions.queue = config_->limits.loginQueue;
  gate_ = std::make_unique<auth::LoginGate>(*login_, std::move(gateOptions));
  for (const config::ExtensionMapping& mapping : config_->extensions) {
    std::unique_ptr<ExtensionModule> module = ExtensionModule::Load(mapping.library, error);
    if (!module) {
      undo();
      return false;
    }
    extensions_.push_back(Extension{&mapping, std::move(module), std::make_unique<ScriptPaths>(mapping.root)});
  }

  net::ServerOptions options;
  options.address = config_->listenAddress;
  options.port = config_->listenPort;
  options.maxHeaderBytes = config_->limits.maxHeaderBytes;
  options.maxBodyBytes = config_->limits.maxBodyBytes;
  options.headerTimeout = config_->limits.headerTimeout;
  options.keepAlive = config_->limits.keepAlive;
  options.ioThreads = config_->limits.ioThreads;
  options.workerThreads = config_->limits.workerThreads;
  options.maxConnections = config_->limits.maxConnections;
  options.maxConnectionsPerAddress = config_->limits.maxConnectionsPerAddress != 0 ? config_->limits.maxConnectionsPerAddress
                                                                                   : net::kShareOfThePlaces;
  options.bodyBudgetBytes = config_->limits.bodyBudgetBytes;
  server_ = std::make_unique<net::HttpServer>(
      options,
      net::StreamingHandler([this](net::HttpRequest request, net::ResponseChannelPtr channel,
                                   std::unique_ptr<net::ConnectionState>& state) {
        Serve(std::move(request), std::move(channel), state);
      }),
      net::QuickHandler([this](net::HttpRequest& request, const net::ResponseChannelPtr& channel) {
        return ServeQuick(request, channel);
      }));
  if (!server_->Start(error)) {
    server_.reset();
    gate_->Stop();
    undo();
    return false;
  }
  return true;
}

std::uint16_t IsapiHost::Port() const { return server_ ? server_->Port() : 0; }

net::ServerCounters IsapiHost::Counters() const { return server_ ? server_->Counters() : net::ServerCounters{}; }

void IsapiHost::Stop() {
  {
    std::lock_guard<std::mutex> lock(callsMutex_);
    if (!server_ || stopped_) return;
    stopped_ = true;
  }
  server_->StopAccepting();
  {
    std::unique_lock<std::mutex> lock(callsMutex_);
    stopping_.store(true);
    callsDone_.wait(lock, [this] { return inCalls_.load() == 0; });
  }
  for (Extension& extension : extensions_) extension.module->Terminate();
  ExtensionRequest::CloseAllPending(this);
  // The logins still queued come back to the workers (and find the extensions stopped).
  gate_->Stop();
  server_->Stop();
  if (filters_) filters_->Terminate();
}

bool IsapiHost::ServeTesting(const net::HttpRequest& request, net::ResponseChannel& channel) {
  if (!config_->testing.manualClock || !IsLoopback(request.remoteAddress)) return false;
  std::string_view target = request.target;
  if (!target.starts_with(kTestingPrefix)) return false;
  std::string_view what = target.substr(kTestingPrefix.size());
  net::HttpResponse response;
  if (what == "stats") {
    const RepeatedEnds repeated = ExtensionRequest::Repeated();
    const net::ServerCounters counters = Counters();
    response = net::PlainResponse(200, "answers=" + std::to_string(stats_.answers.load()) +
                                           "\ncompletions=" + std::to_string(stats_.completions.load()) +
                                           "\nrepeatedAnswers=" + std::to_string(repeated.answers) +
                                           "\nrepeatedCompletions=" + std::to_string(repeated.completions) +
                                           "\nconnectionPlaces=" + std::to_string(counters.capacity) +
                                           "\naddressShare=" + std::to_string(counters.addressShare) +
                                           "\nopenConnections=" + std::to_string(counters.openConnections) +
                                           "\npeakConnections=" + std::to_string(counters.peakConnections) +
                                           "\nrefusedConnections=" + std::to_string(counters.refusedConnections) +
                                           "\nbodyBytesHeld=" + std::to_string(counters.bodyBytesHeld) +
                                           "\npeakBodyBytesHeld=" + std::to_string(counters.peakBodyBytesHeld));
  } else if (what.starts_with("clock?advance=")) {
    std::string_view number = what.substr(std::string_view("clock?advance=").size());
    long long ms = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), ms);
    if (ec != std::errc() || end != number.data() + number.size() || ms < 0) {
      response = net::PlainResponse(400);
    } else {
      response = AdvanceProcessClock(ms) ? net::PlainResponse(200, "advanced " + std::to_string(ms))
                                         : net::PlainResponse(501, "the process clock cannot be moved");
    }
  } else {
    response = net::PlainResponse(404);
  }
  bool keep = channel.ClientKeepsConnection();
  channel.Send(net::FormatResponse(response, request.versionMinor, keep, channel.IsHead()));
  channel.Finish(keep);
  return true;
}

void IsapiHost::Serve(net::HttpRequest request, net::ResponseChannelPtr channel, std::unique_ptr<net::ConnectionState>& state) {
  if (ServeTesting(request, *channel)) return;
  if (!state) {
    auto connection = std::make_unique<HostConnection>();
    if (filters_) connection->filters = filters_->OpenConnection(false);
    state = std::move(connection);
  }
  Run(request, channel, static_cast<HostConnection&>(*state).filters.get());
}

bool IsapiHost::ServeQuick(net::HttpRequest& request, const net::ResponseChannelPtr& channel) {
  // Filters see every request, static ones too, and run only on workers; the test-only paths
  // stay on the workers as well (the rest of a testing host's requests take the same road as
  // a production host's).
  if (filters_) return false;
  if (config_->testing.manualClock && std::string_view(request.target).starts_with(kTestingPrefix)) return false;
  if (std::optional<std::string> routed = RoutedPathOf(*config_, request.target)) {
    const std::string& path = *routed;
    if (config_->ExtensionFor(path) != nullptr) return false;
    // A Basic login may wait on a users file or the directory: not on an I/O thread.
    const config::AuthRule* auth = config_->AuthFor(path);
    if (auth != nullptr && auth->scheme != config::AuthScheme::Anonymous) return false;
  }
  Run(request, channel, nullptr);
  return true;
}

// One request between its steps: it may leave its worker twice, for the login pool and for
// its body, and come back on another.
struct IsapiHost::InFlight {
  net::HttpRequest request;
  net::ResponseChannelPtr channel;
  FilterConnection* filters = nullptr;
  RequestHead head;
  std::string path;
  std::shared_ptr<HostRequest> host;
  bool loggedInAgain = false;  // a url set at AUTH_COMPLETE asked for the login of its path
};

// The request's headers as they stand now: the head's, which filters may change, or with no
// filter the facts', where Run moved them.
const std::vector<std::pair<std::string, std::string>>& IsapiHost::HeadersOf(const InFlight& flight) {
  return flight.filters != nullptr ? flight.head.headers : flight.host->Facts().headers;
}

void IsapiHost::Run(net::HttpRequest& request, const net::ResponseChannelPtr& channel, FilterConnection* filters) {
  auto flight = std::make_shared<InFlight>();
  flight->channel = channel;
  flight->filters = filters;
  RequestHead& head = flight->head;
  // The head is the request's from here on (only its address is read from it later).
  head.method = std::move(request.method);
  head.url = std::move(request.target);
  // The request line takes its path's normal form before anything reads it: the filters, the
  // login, the routing and the static site all see one spelling of the path.
  site::NormalizeTarget(head.url);
  head.version = "HTTP/" + std::to_string(request.versionMajor) + "." + std::to_string(request.versionMinor);
  head.headers = std::move(request.headers);

  RequestFacts facts;
  facts.remoteAddress = request.remoteAddress;
  facts.remotePort = request.remotePort;
  facts.localAddress = request.localAddress;
  facts.localPort = request.localPort;
  facts.appPoolId = config_->appPoolId;
  // The announced length until the body is read (it is read only for an extension).
  facts.bodyBytes = request.bodyPending ? request.contentLength : request.body.size();
  facts.chunked = request.chunked;
  facts.applPhysicalPath = config_->siteRoot.string();
  TakeRequestLine(facts, head);
  if (filters != nullptr) {
    facts.headers = head.headers;
  } else {
    // Nothing changes the head without a filter: its headers move to the facts and are read
    // there (HeadersOf), not copied per request.
    facts.headers = std::move(head.headers);
  }
  flight->host = std::make_shared<HostRequest>(std::move(facts), channel, filters, stats_);
  flight->request = std::move(request);
  HostRequest& host = *flight->host;
  // URL and QUERY_STRING follow a url a filter sets, as the host will route it.
  host.SetRouter([config = config_](std::string_view target, std::string& path, std::string& query) {
    std::optional<Route> route = RouteOf(*config, target);
    if (!route) return false;
    path = std::move(route->path);
    query = std::move(route->query);
    return true;
  });

  if (FinishedByFilter(host, host.PreprocHeaders(head))) return;
  if (filters != nullptr) TakeHead(host.Facts(), head);  // only a filter changes the head

  // The path the request names, after the filters and the host's rewrite rules.
  std::optional<Route> route = RouteOf(*config_, head.url);
  if (!route) return host.Answer(net::PlainResponse(400));
  flight->path = route->path;
  host.Facts().url = route->path;
  host.Facts().queryString = route->query;

  Login(flight, config_->AuthFor(flight->path));
}

// Login, from the head alone: a check that costs a password derivation goes to the login pool,
// and the request comes back to a worker with its result.
void IsapiHost::Login(const std::shared_ptr<InFlight>& flight, const config::AuthRule* rule) {
  std::optional<auth::LoginResult> login =
      gate_->Check(rule, FindHeader(HeadersOf(*flight), "Authorization"), flight->request.remoteAddress,
                   [this, flight, rule](auth::LoginResult result) {
                     if (!server_->RunOnWorker([this, flight, rule, result] { Allowed(flight, rule, result); })) {
                       flight->host->Answer(net::PlainResponse(503));
                     }
                   });
  if (login) Allowed(flight, rule, *login);
}

void IsapiHost::Allowed(const std::shared_ptr<InFlight>& flight, const config::AuthRule* rule, const auth::LoginResult& login) {
  HostRequest& host = *flight->host;
  RequestHead& head = flight->head;
  const std::string& path = flight->path;
  // A refused request is answered from its head: its body is never read (the connection
  // closes after the answer instead).
  if (login.kind == auth::LoginResult::Kind::Refused) {
    net::HttpResponse refused = net::PlainResponse(401);
    std::string realm = login.realm.empty() && rule != nullptr ? rule->realm : login.realm;
    refused.headers.emplace_back("WWW-Authenticate", "Basic realm=\"" + realm + "\"");
    return host.Answer(std::move(refused));
  }
  if (login.kind == auth::LoginResult::Kind::Busy) {
    net::HttpResponse busy = net::PlainResponse(503);
    busy.headers.emplace_back("Retry-After", "1");
    return host.Answer(std::move(busy));
  }
  if (login.kind == auth::LoginResult::Kind::Failed) return host.Answer(net::PlainResponse(500));
  host.Facts().logonUser = login.logonUser;
  host.Facts().authType = login.authType;
  host.SetUserToken(login.token);

  const std::string urlBefore = head.url;
  if (FinishedByFilter(host, host.AuthComplete(head))) return;
  if (flight->filters != nullptr) TakeHead(host.Facts(), head);  // only a filter changes the head
  if (head.url != urlBefore) {
    // A filter moved the request: what serves it follows the new url.
    std::optional<Route> route = RouteOf(*config_, head.url);
    if (!route) return host.Answer(net::PlainResponse(400));
    flight->path = route->path;
    host.Facts().url = route->path;
    host.Facts().queryString = route->query;
    // The login was made for the old path; a new path that asks for more gets its own login
    // checked (and the filters see the request authenticated again), once: a filter that moves
    // the request again to a path its login does not cover is refused.
    const config::AuthRule* needed = config_->AuthFor(flight->path);
    if (!LoginCovers(rule, needed, login)) {
      if (flight->loggedInAgain) return host.Answer(net::PlainResponse(403));
      flight->loggedInAgain = true;
      return Login(flight, needed);
    }
  }

  const config::ExtensionMapping* const covering = config_->ExtensionFor(path);
  for (Extension& mapped : extensions_) {
    const config::ExtensionMapping* mapping = mapped.mapping;
    if (mapping != covering) continue;
    std::optional<std::string> translated = mapped.paths->Translate(std::string_view(path).substr(mapping->folder.size()));
    if (!translated) return host.Answer(net::PlainResponse(404));
    host.Facts().pathTranslated = *translated;
    host.Facts().applPhysicalPath = mapping->root.string();
    ExtensionModule* extension = mapped.module.get();
    HANDLE token = login.token;
    // The extension is the only one that reads a body.
    flight->channel->ReadBody([this, flight, extension, token](net::ReceivedBody body) {
      HostRequest& request = *flight->host;
      if (body.gone) return request.Complete(500, true);
      if (body.refusal != 0) {
        net::HttpResponse refused = net::PlainResponse(body.refusal);
        refused.close = true;
        return request.Answer(std::move(refused));
      }
      request.Facts().bodyBytes = body.bytes.size();
      RunExtension(flight->host, *extension, std::move(body.bytes), std::move(body.hold), token);
    });
    return;
  }

  for (auto& [folder, site] : staticSites_) {
    if (folder != config_->StaticFolderFor(path)) continue;
    const std::string_view below = std::string_view(path).substr(folder->folder.size());
    // The static folder named without its slash ("/images") is sent to "/images/", like any folder.
    if (below.empty()) return host.Answer(site::FolderRedirect(path, host.Facts().queryString));
    return host.Answer(site->ServePath(head.method, below, path, host.Facts().queryString));
  }
  host.Answer(site_->ServePath(head.method, path, path, host.Facts().queryString));
}

void IsapiHost::RunExtension(const std::shared_ptr<HostRequest>& request, ExtensionModule& module, std::string body,
                             std::shared_ptr<const void> bodyHold, HANDLE token) {
  // No lock per call: a call counts itself in, then looks at `stopping_`; Stop sets `stopping_`,
  // then looks at the count (both sequentially consistent). So either the call sees Stop and
  // leaves, or Stop sees the call and waits for it; the last call out while Stop waits tells it
  // under the lock, so the wake cannot fall between Stop's look and its sleep.
  const auto leave = [this] {
    if (inCalls_.fetch_sub(1) == 1 && stopping_.load()) {
      std::lock_guard<std::mutex> lock(callsMutex_);
      callsDone_.notify_all();
    }
  };
  inCalls_.fetch_add(1);
  if (stopping_.load()) {
    leave();
    return request->Answer(net::PlainResponse(503));
  }
  auto call = std::make_shared<ExtensionRequest>(request, std::move(body), std::move(bodyHold), this);
  call->Run(module, token);
  leave();
}

}  // namespace host::isapi
