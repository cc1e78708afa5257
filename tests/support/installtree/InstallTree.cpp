/*
 * Builds a throwaway directory tree from the build's install output and points the process-wide
 * install root and registry folder at it. Construction first lays out folders, XML files, copied
 * libraries and a random key on disk, and only then switches the process over, so a failed layout
 * leaves the global settings untouched. The destructors switch them back. The key stays in memory
 * as hex, which lets a test sign cookies that match the key file written into the tree.
 * UsingBuildInstallDir does the same switching for the build's own tree, writing nothing.
 */
#include "tests/support/installtree/InstallTree.h"

#include <cctype>
#include <fstream>
#include <sstream>
#include <string_view>
#include <stdexcept>

#include <pugixml.hpp>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include "platform/config/PlatformConfig.h"
#include "platform/registry/Store.h"

namespace quodeck::test {
namespace fs = std::filesystem;

namespace {

// Two lower-case digits per byte, high half first: 0xA5 gives "a5". SignSsoCookie relies on that
// fixed width to turn the key back into bytes.
std::string Hex(const unsigned char* data, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 15]);
  }
  return out;
}

// Escapes the "|" that separates the cookie's fields, so a user name cannot add one: "QD\ann|x"
// becomes "QD%5Cann%7Cx".
std::string PercentEncode(const std::string& text) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because std::isalnum is undefined for negative values and the shift below must give
  // an index from 0 to 15.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '@') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

void Copy(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) throw std::runtime_error("install tree: cannot copy " + from.string() + ": " + ec.message());
}

// The content types of file extensions in the default tree's class registry, as <key> elements:
// a test tree knows the same types the installed one does.
std::string InstalledContentTypes(const fs::path& install) {
  const fs::path hive = install / "registry" / "HKEY_CLASSES_ROOT.xml";
  pugi::xml_document doc;
  if (!doc.load_file(hive.c_str())) throw std::runtime_error("install tree: cannot read " + hive.string());
  std::string keys;
  for (pugi::xml_node key : doc.document_element().children("key")) {
    // Keeps only top-level keys named like an extension; a key without a path attribute reads as
    // "" and is skipped.
    if (!std::string_view(key.attribute("path").value()).starts_with(".")) continue;
    std::ostringstream text;
    key.print(text, "  ", pugi::format_raw);
    keys += "  " + text.str() + "\n";
  }
  return keys;
}

}  // namespace

fs::path InstallTree::BuildInstallDir() { return fs::path(QD_BINARY_DIR) / "install"; }

InstallTree::InstallTree() : InstallTree(Options{}) {}

InstallTree::InstallTree(const Options& options) {
  LayOut(options);
  if (options.activate) Activate();
}

InstallTree::~InstallTree() {
  // Another tree may have been activated since; its root is then left in place. Otherwise the root
  // is cleared, not set back to the one before Activate().
  if (activated_ && platform::config::InstallRoot() == Root()) {
    platform::config::SetInstallRoot(fs::path());
    platform::registry::SetRegistryFolder(fs::path());
  }
}

void InstallTree::LayOut(const Options& options) {
  for (const fs::path& dir : {QuodeckBin(), QuodeckSettings(), QuodeckResource(), CommonSettings(), CommonBin(),
                              TervalisBin(), TervalisSettings(), TervalisResource(), System32(), Var(), Registry()}) {
    fs::create_directories(dir);
  }
  WriteFile("platform.xml", "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<platform>\n</platform>\n");
  fs::path install = BuildInstallDir();
  for (const char* hive : {"HKEY_LOCAL_MACHINE", "HKEY_CLASSES_ROOT"}) {
    // Read whatever the options say, so even a tree without resources and bridge needs the build's
    // class hive; otherwise this throws.
    const std::string keys = std::string_view(hive) == "HKEY_CLASSES_ROOT" ? InstalledContentTypes(install) : "";
    WriteFile(std::string("registry/") + hive + ".xml",
              std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<hive name=\"") + hive + "\">\n" + keys + "</hive>\n");
  }
  if (options.resources) {
    Copy(install / "Quodeck" / "Resource" / "qdckres64.dll", QuodeckResource() / "qdckres64.dll");
    Copy(install / "Tervalis" / "Resource" / "TervalisRes.dll", TervalisResource() / "TervalisRes.dll");
  }
  if (options.bridge) {
    Copy(install / "System32" / "ZB_RSALoad64.dll", System32() / "ZB_RSALoad64.dll");
  }
  unsigned char key[32];
  if (RAND_bytes(key, sizeof key) != 1) throw std::runtime_error("install tree: no random bytes");
  // Kept even when no key file is written, so SignSsoCookie works in a tree without one.
  keyHex_ = Hex(key, sizeof key);
  if (options.bridge && options.bridgeKey) WriteFile("System32/ZB_RSALoad.key", keyHex_ + "\n", 0600);
}

void InstallTree::Activate() {
  platform::registry::SetRegistryFolder(fs::path());
  platform::config::SetInstallRoot(Root());
  activated_ = true;
}

void InstallTree::WriteFile(const std::string& relative, const std::string& text, unsigned mode) const {
  // An absolute `relative` would replace Root() here and write outside the tree.
  fs::path path = Root() / relative;
  fs::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("install tree: cannot write " + path.string());
  }
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

std::string InstallTree::SignSsoCookie(const std::string& user, std::int64_t expiry) const {
  std::string signedText = PercentEncode(user) + "|" + std::to_string(expiry);
  std::string key;
  // The MAC is keyed with the 32 raw bytes, not their 64 hex digits.
  for (std::size_t i = 0; i + 1 < keyHex_.size(); i += 2) {
    key.push_back(static_cast<char>(std::stoi(keyHex_.substr(i, 2), nullptr, 16)));
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(signedText.data()), signedText.size(), mac, &length);
  return "rsa-local=" + signedText + "|" + Hex(mac, length);
}

UsingBuildInstallDir::UsingBuildInstallDir()
    : root_(InstallTree::BuildInstallDir()), previousRoot_(platform::config::InstallRoot()) {
  platform::config::SetInstallRoot(root_);
  platform::registry::SetRegistryFolder({});
}

UsingBuildInstallDir::~UsingBuildInstallDir() {
  // Objects of this class must end in reverse order of creation, or an older root comes back too
  // early.
  platform::config::SetInstallRoot(previousRoot_);
  platform::registry::SetRegistryFolder({});
}

}  // namespace quodeck::test
