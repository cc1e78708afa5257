#include "tests/e2e/DefaultTree.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "host/auth/UsersFile.h"
#include "tests/e2e/Chromium.h"
#include "tests/support/files/TempDir.h"
#include "tests/support/installtree/InstallTree.h"

namespace quodeck::test::e2e {

namespace fs = std::filesystem;

std::size_t ReplaceEvery(std::string& text, const std::string& from, const std::string& to) {
  std::size_t count = 0;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
    ++count;
  }
  return count;
}

std::string CopyDefaultTree(const TempDir& dir, const std::string& extraExtensions, int directoryPort,
                            const std::string& user, const std::string& password) {
  const fs::path& root = dir.path();
  const fs::path build = InstallTree::BuildInstallDir();
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(build, ec)) {
    if (entry.path().filename() == "var") continue;
    fs::copy(entry.path(), root / entry.path().filename(), fs::copy_options::recursive, ec);
    if (ec) return "cannot copy " + entry.path().string() + ": " + ec.message();
  }
  if (ec) return "cannot read " + build.string() + ": " + ec.message();
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() ||
        (entry.path().extension() != ".xml" && entry.path().filename() != "slapd.conf")) {
      continue;
    }
    std::string text = ReadFileText(entry.path());
    if (ReplaceEvery(text, build.string(), root.string()) != 0) {
      dir.Write(fs::relative(entry.path(), root).string(), text);
    }
  }
  std::string host = ReadFileText(root / "isapi-host.xml");
  if (ReplaceEvery(host, "<listen address=\"127.0.0.2\" port=\"8080\"/>", "<listen address=\"127.0.0.2\" port=\"0\"/>") !=
          1 ||
      ReplaceEvery(host, "</extensions>", extraExtensions + "</extensions>") != 1) {
    return "the tree's isapi-host.xml is not laid out as expected:\n" + host;
  }
  dir.Write("isapi-host.xml", host);
  std::string platformXml = ReadFileText(root / "platform.xml");
  if (ReplaceEvery(platformXml, "ldap://127.0.0.2:8389/", "ldap://127.0.0.2:" + std::to_string(directoryPort) + "/") !=
      2) {
    return "the tree's platform.xml does not name its directory as expected:\n" + platformXml;
  }
  dir.Write("platform.xml", platformXml);
  for (const char* folder : {"var", "var/Temp", "var/ZorbaneLogs"}) {
    fs::create_directory(root / folder, ec);
    fs::permissions(root / folder, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) return "cannot make " + (root / folder).string() + ": " + ec.message();
  }
  if (user.empty()) return {};
  std::string error;
  if (!host::auth::SetUsersFilePassword((root / "var" / "users").string(), user, password, error)) return error;
  return {};
}

int StartDefaultDirectory(const fs::path& root, std::string& error) {
  const std::string start = "bash " + ShellQuoted(std::string(QD_SOURCE_DIR) + "/scripts/default-directory.sh") + " " +
                            ShellQuoted(root.string()) + " >/dev/null";
  if (std::system(start.c_str()) != 0) {
    error = "the tree's directory did not start: " + ReadFileText(root / "var/directory/slapd.log");
    return 0;
  }
  const int pid = std::atoi(ReadFileText(root / "var/directory/slapd.pid").c_str());
  if (pid <= 0) error = "the tree's directory left no pid";
  return pid > 0 ? pid : 0;
}

void StopDefaultDirectory(int pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i) ::usleep(50000);
  if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
}

}  // namespace quodeck::test::e2e
