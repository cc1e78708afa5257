// A view request of one user as the cache checks see it: its record over a recording control
// block (with a server context) and its request context with the user, the hashes and the
// query already filled in.
#pragma once

#include <cctype>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "abi/RequestInfo.h"
#include "common/CQDUtil.h"
#include "extension/commands/CommonInfo.h"
#include "platform/framework/RequestHeap.h"
#include "platform/framework/ServerContext.h"
#include "tests/platform/framework/FakeControlBlock.h"

namespace quodeck::test {

class ViewRequest {
 public:
  // `logonUser` "DOMAIN\user"; its hash folder is the product hash of it in lower case.
  ViewRequest(CQDGeneralSettings* settings, const std::string& logonUser, const std::string& query)
      : query_(query) {
    fake.ecb.lpszQueryString = query_.data();
    fake.ecb.lpszMethod = method_.data();
    fake.variables["HTTP_HOST"] = "mail.quodeck.test";
    fake.variables["HTTPS"] = "on";
    fake.variables["LOGON_USER"] = logonUser;
    record.base.cbSize = sizeof(RequestInfo);
    record.base.pECB = &fake.ecb;
    record.base.pServerContext = platform::framework::CServerContext::Create(heap_, &fake.ecb);
    record.pSettings = settings;
    record.nCommand = 1;
    info.emplace(&record);
    info->ParseQueryString(query_);
    info->m_strLogonUser = logonUser;
    info->m_strUserHash = HashFolderOf(logonUser);
    info->m_strLanguage = "en";
  }
  ~ViewRequest() {
    info.reset();
    if (record.base.pServerContext != nullptr) record.base.pServerContext->Release();
  }
  ViewRequest(const ViewRequest&) = delete;
  ViewRequest& operator=(const ViewRequest&) = delete;

  // The hash folder of a logon user: the product hash of the name in lower case.
  static std::string HashFolderOf(std::string logonUser) {
    for (char& c : logonUser) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return CQDUtil::Hash(logonUser.c_str());
  }

  // Makes the request the POST of `body` (its whole length announced and read ahead).
  void Post(const std::string& body) {
    method_ = "POST";
    fake.ecb.lpszMethod = method_.data();
    body_ = body;
    fake.ecb.cbTotalBytes = static_cast<DWORD>(body_.size());
    fake.ecb.cbAvailable = static_cast<DWORD>(body_.size());
    fake.ecb.lpbData = reinterpret_cast<BYTE*>(body_.data());
  }

  // The one answer sent (headers and page); empty when nothing was sent.
  std::string Sent() const {
    if (fake.headers.empty()) return {};
    EXPECT_EQ(fake.headers.size(), 1u);
    EXPECT_EQ(fake.headers[0].status, "200 OK");
    return fake.headers[0].text;
  }
  bool SentPrompt() const { return Sent().find("NAME=\"txtPwd\"") != std::string::npos; }
  bool SentRedirect() const { return Sent().find("window.location.href = zbAddress;") != std::string::npos; }

  FakeControlBlock fake;
  RequestInfo record{};
  std::optional<quodeck::extension::CommonInfo> info;

 private:
  std::string query_;
  std::string method_ = "GET";
  std::string body_;
  platform::framework::CRequestHeap heap_;
};

}  // namespace quodeck::test
