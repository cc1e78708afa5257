// The host's configuration: one immutable record read once at start from one XML file and
// shared by every thread as `std::shared_ptr<const HostConfig>`. Nothing changes it afterwards;
// a new configuration means a new host.
//
// The file (every element optional unless said; an element or attribute this reader does not
// know is an error, so a misspelt name never silently falls back to a default):
//
//   <isapiHost>
//     <listen address="127.0.0.1" port="8080"/>        port 0: any free port (reported at start)
//     <installRoot path="/opt/quodeck"/>                required
//     <siteRoot path="/opt/quodeck/www"/>               required: the static pages
//     <platformConfig path="platform.xml"/>             default <installRoot>/platform.xml
//     <appPool id="DefaultAppPool"/>                    the APP_POOL_ID the modules see
//     <filters> <filter path="Tervalis/bin/x64/Tervalis.so"/> ... </filters>
//     <extensions> <extension folder="/quodeck" path="Quodeck/bin/x64/QuodeckISAPI.so" root="Quodeck/bin/x64"/> ... </extensions>
//                                                       root: the folder's physical root (PATH_TRANSLATED),
//                                                       default the library's folder
//     <authentication>
//       <path prefix="/" scheme="anonymous"/>
//       <path prefix="/quodeck" scheme="basicUsers" usersFile="var/users" realm="Quodeck"/>
//       <path prefix="/owa" scheme="basicDirectory" realm="Mail"/>
//     </authentication>
//     <staticFolders> <folder url="/quodeck/images" path="Quodeck/vdir/images"/> ... </staticFolders>
//                                                       static files of a physical folder, confined to it;
//                                                       a folder below an extension's takes its paths
//     <rewrites> <rule match="/quodeck/cmd/show/file/*" target="/quodeck/QuodeckISAPI.dll?cmd=show&amp;cp2lta3={path}"/> ... </rewrites>
//                                                       a target may carry a query (see RewriteRule)
//     <limits maxHeaderBytes="16384" maxBodyBytes="10485760" headerTimeoutSeconds="10"
//             keepAliveSeconds="15" workerThreads="8" ioThreads="4"
//             maxConnections="20000" maxConnectionsPerAddress="256" bodyBudgetBytes="134217728"
//             loginThreads="2" loginQueue="64"/>
//                                                       maxConnections: connections open at once; more
//                                                       clients wait in the listen queue until one ends.
//                                                       Default: what the file limit allows (the host
//                                                       raises its soft limit to the hard one at start
//                                                       and keeps 1024 descriptors for the rest,
//                                                       host/net/FileLimit.h). Past three quarters of
//                                                       them a connection without its first whole head
//                                                       is closed 3 seconds after its accept.
//                                                       maxConnectionsPerAddress: those one client
//                                                       address (an IPv6 client: its /64) may hold
//                                                       (default a quarter of the places, at most
//                                                       256; given, at most maxConnections); its
//                                                       further connections are closed at once. Behind
//                                                       a proxy every client has the proxy's address:
//                                                       raise it there.
//                                                       bodyBudgetBytes: request bodies in memory at once,
//                                                       all connections together (at least maxBodyBytes);
//                                                       a body with no room is answered 503. A body is
//                                                       read only once its request is allowed (login).
//                                                       loginThreads, loginQueue: the pool that checks
//                                                       passwords (never the workers) and the checks that
//                                                       may wait for it; with the queue full a login that
//                                                       needs a check is answered 503 at once
//     <testing clock="manual"/>                         TEST ONLY, never in production: the host serves
//                                                       "/__isapi-host/clock?advance=<ms>" (moves the
//                                                       process clock the framework reads) and
//                                                       "/__isapi-host/stats" to loopback clients
//   </isapiHost>
//
// Paths: installRoot and siteRoot that are relative are taken from the configuration file's
// folder; the other paths that are relative are taken from the install root. Every path held
// here is absolute and lexically normal (plug-ins are loaded by absolute path only).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace host::config {

// How requests below a path prove who they are.
enum class AuthScheme {
  Anonymous,       // "anonymous": nobody is asked
  BasicUsers,      // "basicUsers": Basic, checked against the users file
  BasicDirectory,  // "basicDirectory": Basic, checked against the directory (platform.xml)
};

struct AuthRule {
  std::string prefix;                 // URL path prefix, starting with '/', whole segments
  AuthScheme scheme = AuthScheme::Anonymous;
  std::filesystem::path usersFile;    // BasicUsers only (required there)
  std::string realm;                  // Basic only; "" lets the host choose
};

// A fixed path the web server maps to a target. `match` starts with '/' and holds at most one
// '*', which stands for any run of characters (slashes too); the rest compares exactly, with the
// raw path of the request (as the client sent it, nothing decoded).
//
// The target is a plain path with an optional query. In the query, "{path}" stands for the raw
// text the '*' matched and "{query}" for the request's raw query; both go in as sent: nothing is
// decoded or encoded, so the extension decodes them exactly once, as it decodes any query. A
// target that names no "{query}" gets the request's query appended after its own, joined by "&"
// when both are non-empty. So, for "<folder>/cmd/show/file/R?Q":
//   "?cmd=show&cp2lta3={path}"   -> "cmd=show&cp2lta3=R&Q"
//   "?cmd=close&path={query}"    -> "cmd=close&path=Q"
//   no query                     -> "Q"
struct RewriteRule {
  std::string match;
  std::string target;
  bool Matches(std::string_view rawPath) const;

  struct Result {
    std::string path;   // the target's path (plain: checked when the configuration was read)
    std::string query;  // the new query
  };
  // The rewritten request of a raw path this rule matches and its raw query.
  Result Apply(std::string_view rawPath, std::string_view rawQuery) const;
  // The path of every request this rule rewrites (Apply's `path`).
  std::string_view TargetPath() const { return std::string_view(target).substr(0, target.find('?')); }
};

// A virtual folder of static files: the paths below `folder` are files below `root`, and no
// path leaves it (links are followed only when they stay inside).
struct StaticFolder {
  std::string folder;           // "/name" or "/a/b" (no trailing slash)
  std::filesystem::path root;   // absolute
};

struct ExtensionMapping {
  std::string folder;              // virtual folder, "/name" (no trailing slash)
  std::filesystem::path library;   // absolute path of the .so
  std::filesystem::path root;      // physical folder the virtual folder maps to (absolute)
};

// Settings that exist for the tests only.
struct Testing {
  bool manualClock = false;  // <testing clock="manual"/>
};

struct Limits {
  std::size_t maxHeaderBytes = 16 * 1024;
  std::uint64_t maxBodyBytes = 10 * 1024 * 1024;
  std::chrono::seconds headerTimeout{10};  // to receive a whole request head (and each body)
  std::chrono::seconds keepAlive{15};      // idle time allowed between requests
  unsigned workerThreads = 8;
  unsigned ioThreads = 4;  // each runs its own connections
  // 0: as many as the file limit allows once raised, less a reserve (HttpServer derives it at
  // start; see host/net/FileLimit.h).
  std::size_t maxConnections = 0;
  // One client address's share (an IPv6 client: its /64). 0, when not given: a quarter of the
  // places, at most 256 (host/net/FileLimit.h AddressShare), which the server works out at start
  // once it knows the places: the places follow the file limit, tens of thousands on a server
  // and 256 under a hard limit of 512, where a fixed 256 would be all of them.
  std::size_t maxConnectionsPerAddress = 0;
  std::uint64_t bodyBudgetBytes = 128 * 1024 * 1024;
  unsigned loginThreads = 2;
  unsigned loginQueue = 64;
};

struct HostConfig {
  std::string listenAddress = "127.0.0.1";
  std::uint16_t listenPort = 80;
  std::filesystem::path installRoot;
  std::filesystem::path siteRoot;
  std::filesystem::path platformConfig;
  std::string appPoolId = "DefaultAppPool";
  std::vector<std::filesystem::path> filters;      // in load order
  std::vector<ExtensionMapping> extensions;
  std::vector<StaticFolder> staticFolders;
  std::vector<AuthRule> authentication;
  std::vector<RewriteRule> rewrites;               // first match wins
  Limits limits;
  Testing testing;

  // The look-ups below compare paths as text (case counts), so a path must come in the one
  // normal form the host gives every request path (host/site/RequestPath.h: no empty and no "."
  // segment), decoded for AuthFor, ExtensionFor and StaticFolderFor: "//a" is not covered by
  // "/a" here, and only the normal form makes it the same path.
  //
  // The rule of the longest prefix that covers `path` (whole segments: "/a" covers "/a" and
  // "/a/b", not "/ab"); nullptr when none does, which means anonymous.
  const AuthRule* AuthFor(std::string_view path) const;
  // The first rewrite rule that matches the raw path `rawPath`; nullptr when none.
  const RewriteRule* RewriteFor(std::string_view rawPath) const;
  // The extension whose folder covers `path` (whole segments, longest first); nullptr when none,
  // and nullptr when a static folder covers it more closely (StaticFolderFor).
  const ExtensionMapping* ExtensionFor(std::string_view path) const;
  // The static folder that covers `path` (whole segments, longest first) when no extension's
  // folder covers it more closely; nullptr otherwise.
  const StaticFolder* StaticFolderFor(std::string_view path) const;
};

// Reads the configuration file at `path`. The configuration, or nullptr with `error` naming
// the file and the element at fault ("<limits>: maxBodyBytes \"x\" is not a number").
std::shared_ptr<const HostConfig> LoadHostConfig(const std::filesystem::path& path, std::string& error);

// Same for XML text; relative installRoot and siteRoot are taken from `baseFolder`.
std::shared_ptr<const HostConfig> ParseHostConfig(std::string_view xml, const std::filesystem::path& baseFolder,
                                                  std::string& error);

}  // namespace host::config
