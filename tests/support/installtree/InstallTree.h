// A temporary install tree for tests, laid out as the deliverables expect it:
//
//   <root>/Quodeck/bin/x64/            <root>/Quodeck/Settings/        <root>/Quodeck/Resource/qdckres64.dll
//   <root>/Common Files/Settings/      <root>/Common Files/bin/
//   <root>/Tervalis/bin/x64/           <root>/Tervalis/Settings/       <root>/Tervalis/Resource/TervalisRes.dll
//   <root>/System32/ZB_RSALoad64.dll   <root>/System32/ZB_RSALoad.key (a fresh random key, mode 0600)
//   <root>/var/                        <root>/registry/HKEY_LOCAL_MACHINE.xml, HKEY_CLASSES_ROOT.xml
//   <root>/platform.xml
//
// The resource libraries and the bridge are copies of what the build put into <build>/install.
// Activate() (done by default) makes the tree the process's install root, so the registry and
// platform.xml readers use it; the destructor undoes that and removes the tree.
//
// platform.xml starts as an empty <platform/> element; each platform layer documents the
// element it reads where it reads it, and tests that need one write it with WriteFile. A test
// that stands in a server of the sample directory names it with
//   <computer hostName="MAIL01" fullName="mail01.quodeck.test"/>   (platform/win32/ComputerName.h)
//
// The registry hives start empty, but for the content types of file extensions that the default
// tree installs (HKEY_CLASSES_ROOT\.htm "Content Type" and the like, copied from
// <build>/install/registry/HKEY_CLASSES_ROOT.xml). Values of the product's key "Software\Zorbane\Quodeck"
// (HKEY_LOCAL_MACHINE) that tests set:
//   FileEncryptionKey          REG_SZ, 16 characters (installed as "f7e2c9a4b1d8e3f6")
//   EnableDebugEwsCredentials  REG_DWORD, diagnostic switch of the debug EWS credentials
//                              (settings 68-70); missing or 0 is off, as installed
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "tests/support/files/TempDir.h"

namespace quodeck::test {

class InstallTree {
 public:
  struct Options {
    bool resources = true;  // copy the two resource libraries
    bool bridge = true;     // copy the single-sign-on bridge into System32
    bool bridgeKey = true;  // and give it a key
    bool activate = true;   // make the tree the process's install root
  };

  InstallTree();
  explicit InstallTree(const Options& options);
  ~InstallTree();
  InstallTree(const InstallTree&) = delete;
  InstallTree& operator=(const InstallTree&) = delete;

  const std::filesystem::path& Root() const { return root_.path(); }
  std::filesystem::path QuodeckBin() const { return Root() / "Quodeck" / "bin" / "x64"; }
  std::filesystem::path QuodeckSettings() const { return Root() / "Quodeck" / "Settings"; }
  std::filesystem::path QuodeckResource() const { return Root() / "Quodeck" / "Resource"; }
  std::filesystem::path CommonSettings() const { return Root() / "Common Files" / "Settings"; }
  std::filesystem::path CommonBin() const { return Root() / "Common Files" / "bin"; }
  std::filesystem::path TervalisBin() const { return Root() / "Tervalis" / "bin" / "x64"; }
  std::filesystem::path TervalisSettings() const { return Root() / "Tervalis" / "Settings"; }
  std::filesystem::path TervalisResource() const { return Root() / "Tervalis" / "Resource"; }
  std::filesystem::path System32() const { return Root() / "System32"; }
  std::filesystem::path Var() const { return Root() / "var"; }
  std::filesystem::path Registry() const { return Root() / "registry"; }

  // Makes the tree the install root (platform.xml, registry hives) of the process.
  void Activate();

  // Writes `text` to <root>/<relative> (folders created), with `mode`.
  void WriteFile(const std::string& relative, const std::string& text, unsigned mode = 0644) const;

  // A Cookie header entry the bridge accepts for `user` until `expiry` (seconds since 1970),
  // signed with this tree's bridge key: "rsa-local=<user>|<expiry>|<mac>".
  std::string SignSsoCookie(const std::string& user, std::int64_t expiry) const;
  const std::string& BridgeKeyHex() const { return keyHex_; }

  // <build>/install, where the build puts the deliverables and their files.
  static std::filesystem::path BuildInstallDir();

 private:
  void LayOut(const Options& options);

  TempDir root_{"tree"};
  std::string keyHex_;
  bool activated_ = false;
};

// The default install tree the build lays out in <build>/install (only read), made the process's
// install root (registry hives from its own "registry" folder) for this object's life; the
// previous root comes back afterwards. A fixture member of tests of the default tree.
class UsingBuildInstallDir {
 public:
  UsingBuildInstallDir();
  ~UsingBuildInstallDir();
  UsingBuildInstallDir(const UsingBuildInstallDir&) = delete;
  UsingBuildInstallDir& operator=(const UsingBuildInstallDir&) = delete;

  const std::filesystem::path& Root() const { return root_; }

 private:
  std::filesystem::path root_;
  std::filesystem::path previousRoot_;
};

}  // namespace quodeck::test
