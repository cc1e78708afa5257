#include "host/isapi/IsapiHost.h"

#include <charconv>
#include <system_error>

#include "host/isapi/ExtensionModule.h"
#include "host/isapi/ExtensionRequest.h"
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

// The physical path of `path` below the extension's folder, confined to its root: empty when
// an existing file or folder there resolves (through links) outside the root.
std::optional<std::string> Translate(const config::ExtensionMapping& mapping, std::string_view path) {
  fs::path translated = site::JoinRequestPath(mapping.root, path.substr(mapping.folder.size())).lexically_normal();
  std::error_code ec;
  if (fs::exists(translated, ec)) {
    fs::path realRoot = fs::canonical(mapping.root, ec);
    if (ec) return std::nullopt;
    fs::path real = fs::canonical(translated, ec);
    if (ec || !site::WithinRoot(realRoot, real)) return std::nullopt;
  }
  return translated.string();
}

// Where a request goes: the path after the rewrite rules and the query the modules see.
struct Route {
  std::string path;  // decoded and plain
  std::string query;
};

// A rule takes the raw path as the client sent it and decides the path itself (a rule's target
// is plain); any other path must decode to a plain one, else nothing (400).
std::optional<Route> RouteOf(const config::HostConfig& config, std::string_view url) {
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
    for (auto& [mapping, module] : extensions_) module->Terminate();
    if (filters_) filters_->Terminate();
  };
  if (modules_.makeLogin) login_ = modules_.makeLogin(config_, error);
  if (!login_) {
    if (error.empty()) error = "no login for the host";
    undo();
    return false;
  }
  for (const config::ExtensionMapping& mapping : config_->extensions) {
    std::unique_ptr<ExtensionModule> module = ExtensionModule::Load(mapping.library, error);
    if (!module) {
      undo();
      return false;
    }
    extensions_.emplace_back(&mapping, std::move(module));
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
    undo();
    return false;
  }
  return true;
}

std::uint16_t IsapiHost::Port() const { return server_ ? server_->Port() : 0; }

void IsapiHost::Stop() {
  {
    std::lock_guard<std::mutex> lock(callsMutex_);
    if (!server_ || stopped_) return;
    stopped_ = true;
  }
  server_->StopAccepting();
  {
    std::unique_lock<std::mutex> lock(callsMutex_);
    stopping_ = true;
    callsDone_.wait(lock, [this] { return inCalls_ == 0; });
  }
  for (auto& [mapping, module] : extensions_) module->Terminate();
  ExtensionRequest::CloseAllPending(this);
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
    response = net::PlainResponse(200, "answers=" + std::to_string(stats_.answers.load()) +
                                           "\ncompletions=" + std::to_string(stats_.completions.load()) +
                                           "\nrepeatedAnswers=" + std::to_string(repeated.answers) +
                                           "\nrepeatedCompletions=" + std::to_string(repeated.completions));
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
  // stay on the workers as well.
  if (filters_ || config_->testing.manualClock) return false;
  if (std::optional<Route> route = RouteOf(*config_, request.target)) {
    const std::string& path = route->path;
    if (config_->ExtensionFor(path) != nullptr) return false;
    // A Basic login may wait on a users file or the directory: not on an I/O thread.
    const config::AuthRule* auth = config_->AuthFor(path);
    if (auth != nullptr && auth->scheme != config::AuthScheme::Anonymous) return false;
  }
  Run(request, channel, nullptr);
  return true;
}

void IsapiHost::Run(net::HttpRequest& request, const net::ResponseChannelPtr& channel, FilterConnection* filters) {
  RequestHead head;
  head.method = request.method;
  head.url = request.target;
  head.version = "HTTP/" + std::to_string(request.versionMajor) + "." + std::to_string(request.versionMinor);
  head.headers = request.headers;

  RequestFacts facts;
  facts.remoteAddress = request.remoteAddress;
  facts.remotePort = request.remotePort;
  facts.localAddress = request.localAddress;
  facts.localPort = request.localPort;
  facts.appPoolId = config_->appPoolId;
  facts.bodyBytes = request.body.size();
  facts.chunked = request.chunked;
  facts.applPhysicalPath = config_->siteRoot.string();
  auto take = [](RequestFacts& f, const RequestHead& h) {
    f.method = h.method;
    f.rawUrl = h.url;
    f.version = h.version;
    f.headers = h.headers;
  };
  take(facts, head);
  auto host = std::make_shared<HostRequest>(std::move(facts), channel, filters, stats_);

  auto finishedByFilter = [&](FilterOutcome outcome) {
    switch (outcome) {
      case FilterOutcome::Continue:
        return false;
      case FilterOutcome::Finished:
        host->Complete(200, true);
        return true;
      case FilterOutcome::FinishedKeepConn:
        host->Complete(200, false);
        return true;
      case FilterOutcome::Error: {
        net::HttpResponse failure = net::PlainResponse(500);
        failure.close = true;
        host->Answer(failure);
        return true;
      }
    }
    return true;
  };

  if (finishedByFilter(host->PreprocHeaders(head))) return;
  if (filters != nullptr) take(host->Facts(), head);  // only a filter changes the head

  // The path the request names, after the filters and the host's rewrite rules.
  std::optional<Route> route = RouteOf(*config_, head.url);
  if (!route) return host->Answer(net::PlainResponse(400));
  const std::string& path = route->path;
  host->Facts().url = path;
  host->Facts().queryString = route->query;

  // Login.
  const config::AuthRule* rule = config_->AuthFor(path);
  auth::LoginResult login = login_->Authenticate(rule, FindHeader(head.headers, "Authorization"));
  if (login.kind == auth::LoginResult::Kind::Refused) {
    net::HttpResponse refused = net::PlainResponse(401);
    std::string realm = login.realm.empty() && rule != nullptr ? rule->realm : login.realm;
    refused.headers.emplace_back("WWW-Authenticate", "Basic realm=\"" + realm + "\"");
    return host->Answer(refused);
  }
  if (login.kind == auth::LoginResult::Kind::Failed) return host->Answer(net::PlainResponse(500));
  host->Facts().logonUser = login.logonUser;
  host->Facts().authType = login.authType;
  host->SetUserToken(login.token);

  if (finishedByFilter(host->AuthComplete(head))) return;
  if (filters != nullptr) take(host->Facts(), head);  // only a filter changes the head

  for (auto& [mapping, module] : extensions_) {
    if (mapping != config_->ExtensionFor(path)) continue;
    std::optional<std::string> translated = Translate(*mapping, path);
    if (!translated) return host->Answer(net::PlainResponse(404));
    host->Facts().pathTranslated = *translated;
    host->Facts().applPhysicalPath = mapping->root.string();
    return RunExtension(host, *module, std::move(request.body), login.token);
  }

  for (auto& [folder, site] : staticSites_) {
    if (folder != config_->StaticFolderFor(path)) continue;
    const std::string_view below = std::string_view(path).substr(folder->folder.size());
    return host->Answer(site->ServePath(head.method, below.empty() ? std::string_view("/") : below));
  }
  host->Answer(site_->ServePath(head.method, path));
}

void IsapiHost::RunExtension(const std::shared_ptr<HostRequest>& request, ExtensionModule& module, std::string body,
                             HANDLE token) {
  {
    std::lock_guard<std::mutex> lock(callsMutex_);
    if (stopping_) return request->Answer(net::PlainResponse(503));
    ++inCalls_;
  }
  auto call = std::make_shared<ExtensionRequest>(request, std::move(body), this);
  call->Run(module, token);
  std::lock_guard<std::mutex> lock(callsMutex_);
  if (--inCalls_ == 0) callsDone_.notify_all();
}

}  // namespace host::isapi
