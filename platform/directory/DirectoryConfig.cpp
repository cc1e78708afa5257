/*
 * Turns the `<directory>` element into a DirectoryConfig and reads the bind password from the file
 * that element names. LoadDirectoryConfig only resolves the password file's path; the secret is
 * read by ReadPasswordFile, a separate call. Both fill a local first and hand it over at the end,
 * so a failure leaves the caller's output as it was.
 */
#include "platform/directory/DirectoryConfig.h"

#include "platform/config/PlatformConfig.h"
#include "platform/win32/Errors.h"
#include "platform/win32/WholeFile.h"

namespace platform::directory {

namespace {
constexpr std::size_t kPasswordFileLimit = 4096;
}  // namespace

bool LoadDirectoryConfig(DirectoryConfig& config, std::string& error) {
  auto document = platform::config::Document();
  pugi::xml_node element = document->child("platform").child("directory");
  if (!element) {
    error = "no <directory> element in " + platform::config::PlatformFilePath().string();
    const std::string why = platform::config::LastError();
    if (!why.empty()) error += " (" + why + ")";
    return false;
  }
  // A missing child or attribute reads as an empty string in pugixml, so a server or bind element
  // left out gives empty fields, not an error.
  DirectoryConfig result;
  result.globalCatalog.uri = element.child("globalCatalog").attribute("uri").value();
  result.globalCatalog.base = element.child("globalCatalog").attribute("base").value();
  result.ldap.uri = element.child("ldap").attribute("uri").value();
  result.ldap.base = element.child("ldap").attribute("base").value();
  result.configurationNamingContext = element.child("ldap").attribute("configurationNamingContext").value();
  result.bindDn = element.child("bind").attribute("dn").value();
  std::filesystem::path password = element.child("bind").attribute("passwordFile").value();
  // An empty path must stay empty, since it means an anonymous bind; joined to the install root it
  // would name a directory.
  if (!password.empty() && password.is_relative()) password = platform::config::InstallRoot() / password;
  result.passwordFile = password;
  // The fallback applies twice: as_int(30) covers an absent attribute, the test below a zero,
  // negative or non-numeric one.
  int timeout = element.attribute("timeoutSeconds").as_int(30);
  result.timeoutSeconds = timeout > 0 ? timeout : 30;
  const int connections = element.attribute("maxConnections").as_int(8);
  result.maxConnections = connections > 0 ? connections : 8;
  const int idle = element.attribute("idleSeconds").as_int(120);
  result.idleSeconds = idle > 0 ? idle : 120;
  config = std::move(result);
  return true;
}

bool ReadPasswordFile(const std::filesystem::path& file, std::string& password, std::string& error) {
  std::string text;
  const DWORD result = platform::win32::ReadPrivateFile(file.string(), kPasswordFileLimit, text);
  if (result != ERROR_SUCCESS) {
    error = "the password file " + file.string() + " " + platform::win32::PrivateFileProblem(result) + "; refused";
    return false;
  }
  // The order matters: "secret\r\n" loses the "\n", then the "\r". Only one line end goes, so
  // "secret\n\n" keeps a "\n".
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  password.swap(text);
  return true;
}

}  // namespace platform::directory
