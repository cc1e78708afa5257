// <root>/platform.xml: the configuration only this platform needs (directory servers and the
// bind credential file, Kerberos realm, keytab and service principal, the share map, the
// privileges of the process identity, the EWS service account). Each platform layer reads its
// own element of it; product code never does.
//
// Elements and who reads them:
//   <ews>  the EWS service account and trusted CA file of the Exchange access component
//          (layout: abi/IExchangeAccess.h); its "url" attribute is the EWS address the
//          filter's worker callbacks use (platform/config/EwsAddress.h).
//   <shares>  the share map: "\\server\share" to a local root, with allowed users and
//          groups (layout: platform/shares/ShareMap.h).
//   <httpDownload>  the trusted CA file, proxy and time-outs of the HTTP download component
//          (layout: components/httpdownload/HTTPDownload.cpp).
//   <computer hostName="..." fullName="..."/>  this computer's DNS names as the product sees
//          them (platform/win32/ComputerName.h).
//
// The install root is set once at start-up by whoever knows it (the host, a deliverable's
// initialisation from its module path, or a test's fixture tree). Loading parses without DTD
// processing or entity expansion.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <pugixml.hpp>

namespace platform::config {

void SetInstallRoot(const std::filesystem::path& root);
// The install root; empty until set.
std::filesystem::path InstallRoot();
// Changes whenever SetInstallRoot is called (it never goes back), without taking the lock
// InstallRoot takes: a reader that derived something from InstallRoot() after reading version v
// may keep it while the version is still v.
std::uint64_t InstallRootVersion();
// InstallRoot() / "platform.xml".
std::filesystem::path PlatformFilePath();

// The parsed platform.xml (its root element is <platform>). Loaded on first use and again
// whenever the install root changes or Reload() is called; an empty document when the file is
// missing or malformed (the reason goes to LastError()).
std::shared_ptr<const pugi::xml_document> Document();
void Reload();
std::string LastError();

// Text of the first node the XPath selects (an element's text or an attribute's value), or
// `fallback` when nothing matches. Example: Text("/platform/kerberos/@realm").
std::string Text(const std::string& xpath, const std::string& fallback = std::string());

}  // namespace platform::config
