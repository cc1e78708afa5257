#include "tests/host/HostFixture.h"

#include "host/config/HostConfig.h"
#include "host/isapi/AnonymousLogin.h"

namespace quodeck::test::host {

HostFixture::HostFixture() { dir_.MakeDir("www"); }

HostFixture::~HostFixture() { Stop(); }

::host::isapi::HostModules HostFixture::AnonymousModules() {
  ::host::isapi::HostModules modules;
  modules.makeLogin = [](std::shared_ptr<const ::host::config::HostConfig>, std::string&) {
    return ::host::isapi::MakeAnonymousLogin();
  };
  return modules;
}

bool HostFixture::Start(const std::string& elements, std::string& error, ::host::isapi::HostModules modules) {
  if (!modules.makeLogin) modules = AnonymousModules();
  std::string xml = "<isapiHost><listen address='127.0.0.1' port='0'/><installRoot path='.'/><siteRoot path='www'/>" +
                    elements + "</isapiHost>";
  std::shared_ptr<const ::host::config::HostConfig> config = ::host::config::ParseHostConfig(xml, dir_.path(), error);
  if (!config) return false;
  host_ = std::make_unique<::host::isapi::IsapiHost>(config, std::move(modules));
  if (host_->Start(error)) return true;
  host_.reset();
  return false;
}

void HostFixture::Stop() {
  if (host_) host_->Stop();
}

}  // namespace quodeck::test::host
