// Starts isapi-host in this process (host::isapi::IsapiHost) with a configuration written for the
// test: a site root and install root in a temporary folder, listening on a free loopback port.
// Tests of the filters and of the logins pass their own HostModules; the default loads no
// filters and treats every path as anonymous.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "host/isapi/IsapiHost.h"
#include "tests/support/files/TempDir.h"

namespace quodeck::test::host {

class HostFixture {
 public:
  HostFixture();
  ~HostFixture();

  // The temporary folder: install root "." and site root "www" (created empty).
  TempDir& Dir() { return dir_; }

  // Starts the host with `elements` (XML elements placed inside <isapiHost> after the listen
  // address and the two roots). False with the reason in `error`.
  bool Start(const std::string& elements, std::string& error, ::host::isapi::HostModules modules = {});
  // The loopback address Start listens on ("127.0.0.1" unless set before).
  void SetListenAddress(const std::string& address) { listenAddress_ = address; }

  std::uint16_t Port() const { return host_ ? host_->Port() : 0; }
  ::host::isapi::IsapiHost& Host() { return *host_; }
  // Stops the host (the shut-down order); idempotent.
  void Stop();

  // The default modules: no filters, every path anonymous.
  static ::host::isapi::HostModules AnonymousModules();

 private:
  TempDir dir_{"isapihost"};
  std::string listenAddress_ = "127.0.0.1";
  std::unique_ptr<::host::isapi::IsapiHost> host_;
};

}  // namespace quodeck::test::host
