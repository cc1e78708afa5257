// isapi-host --config <file>
//
// Reads the configuration, loads the filters and the extensions, listens, and serves until
// SIGTERM or SIGINT: then it stops in the order of host::isapi::IsapiHost::Stop (stop accepting,
// TerminateExtension, close pending requests, TerminateFilter) and exits 0. Once listening it writes
// "isapi-host: listening on <address>:<port>" to stdout (the chosen port when the
// configuration asks for port 0). A bad configuration, a module that does not load, or a failed
// listen exits 1 with the reason on stderr; a bad command line exits 2. At start it raises its
// soft limit of open files to the hard limit: its places for connections follow that limit
// unless the configuration gives their number (host/net/FileLimit.h).
//
// isapi-host --set-password <users file> <user>
//
// Sets the user's password in a users file of Basic logins (host/auth/UsersFile.h) from the
// first line of standard input, creating the file (mode 0600) when it is missing; exits 0, or 1
// with the reason on stderr. A running host reads its users files at start.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include <malloc.h>
#include <pthread.h>

#include "host/auth/BasicLogin.h"
#include "host/auth/UsersFile.h"
#include "host/config/HostConfig.h"
#include "host/isapi/IsapiHost.h"
#include "host/net/FileLimit.h"
#include "platform/config/PlatformConfig.h"

namespace {

int Usage() {
  std::cerr << "usage: isapi-host --config <file>\n"
               "       isapi-host --set-password <users file> <user>   (the password on standard input)\n";
  return 2;
}

int SetPassword(const std::string& usersFile, const std::string& user) {
  std::string password;
  std::getline(std::cin, password);
  if (!password.empty() && password.back() == '\r') password.pop_back();
  std::string error;
  const bool done = host::auth::SetUsersFilePassword(usersFile, user, password, error);
  std::fill(password.begin(), password.end(), '\0');
  if (!done) {
    std::cerr << "isapi-host: " << error << "\n";
    return 1;
  }
  std::cout << "isapi-host: password of " << user << " set in " << usersFile << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--set-password") == 0) return SetPassword(argv[2], argv[3]);
  std::string configPath;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--config") == 0 && i + 1 < argc) {
      configPath = argv[++i];
    } else {
      return Usage();
    }
  }
  if (configPath.empty()) return Usage();

  // Each request allocates and frees blocks of the size of the answer (the bodies, a filter's
  // buffered response and its rebuild). With the allocator's defaults, freeing them hands the
  // pages back to the system (trimmed) and the next request faults them in again, which costs
  // more than the work on the bytes; freed memory is kept for reuse instead, up to a bound.
  mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 32 * 1024 * 1024);

  // Every client connection is a descriptor: the places for connections follow the file limit
  // (host/net/FileLimit.h), so it is raised as far as the process may, before any thread starts.
  host::net::RaiseOpenFileLimit();

  // A peer that closes early must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // SIGTERM and SIGINT are taken by sigwait below: blocked here, before any thread starts, so
  // every thread inherits the mask and none of them is interrupted by them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  std::string error;
  std::shared_ptr<const host::config::HostConfig> config = host::config::LoadHostConfig(configPath, error);
  if (!config) {
    std::cerr << "isapi-host: " << error << "\n";
    return 1;
  }
  // The platform layers (the logon domain, the directory) read <installRoot>/platform.xml.
  platform::config::SetInstallRoot(config->installRoot);
  // The web server's worker process carries its application pool in its environment; the filter
  // reads it there at start to choose which service workers serve this pool. Set before any
  // module is loaded and before any thread starts (setenv is not safe beside readers).
  ::setenv("APP_POOL_ID", config->appPoolId.c_str(), 1);
  host::isapi::HostModules modules;
  modules.loadFilters = host::isapi::LoadFilterChain;
  modules.makeLogin = [](std::shared_ptr<const host::config::HostConfig> hostConfig, std::string& loginError) {
    return host::auth::MakeBasicLogin(std::move(hostConfig), loginError);
  };
  host::isapi::IsapiHost server(config, modules);
  if (!server.Start(error)) {
    std::cerr << "isapi-host: " << error << "\n";
    return 1;
  }
  std::cout << "isapi-host: listening on " << config->listenAddress << ":" << server.Port() << std::endl;

  int signal = 0;
  while (sigwait(&stopSignals, &signal) != 0) {
  }
  std::cout << "isapi-host: stopping (signal " << signal << ")" << std::endl;
  server.Stop();
  return 0;
}
