#include "platform/directory/DirectoryConfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/config/PlatformConfig.h"

namespace platform::directory {

bool LoadDirectoryConfig(DirectoryConfig& config, std::string& error) {
  auto document = platform::config::Document();
  pugi::xml_node element = document->child("platform").child("directory");
  if (!element) {
    error = "no <directory> element in " + platform::config::PlatformFilePath().string();
    const std::string why = platform::config::LastError();
    if (!why.empty()) error += " (" + why + ")";
    return false;
  }
  DirectoryConfig result;
  result.globalCatalog.uri = element.child("globalCatalog").attribute("uri").value();
  result.globalCatalog.base = element.child("globalCatalog").attribute("base").value();
  result.ldap.uri = element.child("ldap").attribute("uri").value();
  result.ldap.base = element.child("ldap").attribute("base").value();
  result.configurationNamingContext = element.child("ldap").attribute("configurationNamingContext").value();
  result.bindDn = element.child("bind").attribute("dn").value();
  std::filesystem::path password = element.child("bind").attribute("passwordFile").value();
  if (!password.empty() && password.is_relative()) password = platform::config::InstallRoot() / password;
  result.passwordFile = password;
  int timeout = element.attribute("timeoutSeconds").as_int(30);
  result.timeoutSeconds = timeout > 0 ? timeout : 30;
  config = std::move(result);
  return true;
}

bool ReadPasswordFile(const std::filesystem::path& file, std::string& password, std::string& error) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    error = "cannot open the password file " + file.string() + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    error = "the password file " + file.string() + " is not a regular file";
    return false;
  }
  if ((st.st_mode & 077) != 0) {
    ::close(fd);
    error = "the password file " + file.string() + " is open to its group or others (mode 0600 needed); refused";
    return false;
  }
  if (st.st_size > 4096) {
    ::close(fd);
    error = "the password file " + file.string() + " is too large";
    return false;
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text.resize(got);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  password.swap(text);
  return true;
}

}  // namespace platform::directory
