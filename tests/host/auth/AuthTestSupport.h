// What the Basic login tests share: a configuration with one rule per scheme, an install root
// whose platform.xml names the domain "QUODECK", the log and announcements of the logins, and
// Authorization headers.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/auth/BasicCredentials.h"
#include "host/auth/BasicLogin.h"
#include "host/config/HostConfig.h"
#include "platform/security/Token.h"

namespace quodeck::test::auth {

inline std::string Basic(const std::string& clear) { return "Basic " + ::host::auth::EncodeBase64(clear); }

inline std::shared_ptr<::host::config::HostConfig> ConfigWithRules(const std::filesystem::path& usersFile) {
  auto config = std::make_shared<::host::config::HostConfig>();
  using ::host::config::AuthScheme;
  config->authentication = {
      {"/", AuthScheme::Anonymous, {}, {}},
      {"/quodeck", AuthScheme::BasicUsers, usersFile, "Quodeck"},
      {"/owa", AuthScheme::BasicDirectory, {}, ""},
  };
  return config;
}

// The log lines and announcements of one BasicLogin, and options that collect them.
class Recorder {
 public:
  ::host::auth::BasicLoginOptions Options() {
    ::host::auth::BasicLoginOptions options;
    options.log = [this](const std::string& line) { Add(log_, line); };
    options.announce = [this](const std::string& line) { Add(announced_, line); };
    return options;
  }
  std::vector<std::string> Log() const { return Copy(log_); }
  std::vector<std::string> Announced() const { return Copy(announced_); }
  // True when a log line or announcement holds `text`.
  bool Mentions(const std::string& text) const {
    for (const auto* lines : {&log_, &announced_})
      for (const std::string& line : Copy(*lines))
        if (line.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  void Add(std::vector<std::string>& lines, const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines.push_back(line);
  }
  std::vector<std::string> Copy(const std::vector<std::string>& lines) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines;
  }
  mutable std::mutex mutex_;
  std::vector<std::string> log_;
  std::vector<std::string> announced_;
};

inline std::shared_ptr<platform::security::Token> TokenOf(const ::host::auth::LoginResult& result) {
  return platform::security::TokenFromHandle(result.token);
}

inline std::vector<std::string> GroupTexts(const platform::security::Token& token) {
  std::vector<std::string> texts;
  for (const auto& sid : token.Info().groups) texts.push_back(sid.ToString());
  return texts;
}

// platform.xml's element that names the logon domain of every token.
inline constexpr const char* kKerberosElement = "<kerberos realm=\"QUODECK.TEST\" domain=\"QUODECK\"/>";

}  // namespace quodeck::test::auth
