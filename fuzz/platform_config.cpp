// <root>/platform.xml and the platform layers' readers of it: the directory servers, the
// Kerberos settings and the process identity.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support/FuzzInput.h"
#include "platform/config/PlatformConfig.h"
#include "platform/directory/DirectoryConfig.h"
#include "platform/lsa/KerberosS4u.h"
#include "platform/security/Token.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quodeck::fuzz::WriteInput("platform.xml", std::string_view(reinterpret_cast<const char*>(data), size));
  static const bool rooted = (platform::config::SetInstallRoot(quodeck::fuzz::ProcessFolder()), true);
  (void)rooted;
  platform::config::Reload();
  platform::config::LastError();
  platform::config::Text("/platform/ews/@url");
  platform::config::Text("/platform/kerberos/principal", "none");

  platform::directory::DirectoryConfig directory;
  std::string error;
  platform::directory::LoadDirectoryConfig(directory, error);
  platform::lsa::KerberosSettings kerberos;
  platform::lsa::ReadKerberosSettings(kerberos, error);
  platform::security::ProcessIdentityFromConfig();
  return 0;
}
