// The handler's intake: adopting the settings, reading the request (host and port, query,
// forwarded addresses from trusted front ends only, criterion, language, password) and the
// common start of the exchange hook.
#include <climits>
#include <string>

#include <gtest/gtest.h>

#include "common/CQDUtil.h"
#include "tests/support/handlerfixtures/HandlerFixture.h"
#include "tests/support/logging/LogCapture.h"

namespace {

using quodeck::test::HandlerFixture;

// The tests fill the fixture's context, request record and settings, run the validation hook on a
// new handler and read the result from the handler's members or its response. Tests of the
// exchange hook call ValidateAndExchange on that same handler afterwards, since it builds on what
// validation has read. The context and the record live as long as the test, so a loop over cases
// has to reset whatever an earlier row changed.
class HandlerIntakeTest : public HandlerFixture {
 protected:
  // Runs the validation hook on a fresh handler; the handler for inspection.
  quodeck::test::HandlerPtr Validate(HTTP_CODE expected = HTTP_SUCCESS) {
    auto handler = MakeHandler();
    // EXPECT is used because ASSERT works only in functions returning void; after a mismatch the
    // handler is still returned and the test goes on.
    EXPECT_EQ(handler->CheckValidRequest(), expected);
    return handler;
  }
};

TEST_F(HandlerIntakeTest, HostLosesOnlyTheSchemesDefaultPort) {
  // The request counts as https if HTTPS is on, the front end header is on, or offloading is set.
  // Then ":443" is dropped, otherwise ":80". So "server:443" with HTTPS "off" keeps its port, but
  // loses it once offloaded is true.
  struct Case {
    const char* host;
    const char* https;          // null: the variable is missing
    const char* frontEndHttps;  // null: missing
    bool offloaded;
    const char* expected;
  } cases[] = {
      {"server:443", "on", nullptr, false, "server"},
      {"server:8443", "on", nullptr, false, "server:8443"},
      {"server:80", "on", nullptr, false, "server:80"},
      {"server:80", "off", nullptr, false, "server"},
      {"server:443", "off", nullptr, false, "server:443"},
      {"server:443", "OFF", "ON", false, "server"},  // comparisons ignore case
      {"server:80", "off", "on", false, "server:80"},
      {"server:443", "off", nullptr, true, "server"},
      {"server:443", nullptr, nullptr, true, "server"},  // no HTTPS at all: offloading decides
      {"server:80", nullptr, nullptr, false, "server"},
      {"server", "on", nullptr, false, "server"},
      {"[::1]:443", "on", nullptr, false, "[::1]"},
      {"[::1]", "on", nullptr, false, "[::1]"},  // the last ":" is inside the address: no port to drop
      // Not a host name with an optional port: no host at all.
      {"server:", "on", nullptr, false, ""},
      {"a:80@evil.example", "on", nullptr, false, ""},
      {"evil.example/x", "off", nullptr, false, ""},
      {"mail.test\\evil", "off", nullptr, false, ""},
      {"mail test", "off", nullptr, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " " + (c.https ? c.https : "-") + " " + (c.frontEndHttps ? c.frontEndHttps : "-"));
    // Assigning the whole map removes the HTTPS variables of the row before, so a null in the
    // table really means a missing variable.
    context_.variables = {{"HTTP_HOST", c.host}};
    if (c.https != nullptr) context_.variables["HTTPS"] = c.https;
    if (c.frontEndHttps != nullptr) context_.variables["HTTP_FRONT_END_HTTPS"] = c.frontEndHttps;
    settings_.m_bSSLOffloaded = c.offloaded;
    EXPECT_EQ(Validate()->m_RequestParams.m_strHost, c.expected);
  }
}

TEST_F(HandlerIntakeTest, QueryFormsGiveTheExtensionsParameters) {
  // A name without "=" becomes its own value, empty pieces between "&" are skipped, and the split
  // is at the first "=", so "e==1" gives "=1". A "+" is not turned into a space, and a malformed
  // escape such as "%zz" stays as it is.
  struct Case {
    const char* query;
    std::vector<std::pair<const char*, const char*>> params;
  } cases[] = {
      {"a=1&b&a=2", {{"a", "1"}, {"b", "b"}}},
      {"A=1&a=2", {{"a", "1"}}},  // names ignore case; the first value stays
      {"a=1&&b=2&", {{"a", "1"}, {"b", "2"}}},
      {"fn=x%26y%3Dz", {{"fn", "x"}, {"y", "z"}}},  // decoded before it is split, as the extension reads it
      {"c=a+b%20c&d=%zz", {{"c", "a+b c"}, {"d", "%zz"}}},
      {"e==1", {{"e", "=1"}}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    context_.query = c.query;
    auto handler = Validate();
    const RequestParams& params = handler->m_RequestParams;
    // The count is compared first, so a surplus parameter fails the row although the loop below
    // looks up only the expected names.
    ASSERT_EQ(params.m_mapParams.size(), c.params.size());
    for (const auto& [name, value] : c.params) {
      ci_string found;
      ASSERT_TRUE(params.GetParam(name, found)) << name;
      EXPECT_EQ(found, value);
    }
  }
}

TEST_F(HandlerIntakeTest, QueryTextIsTheRawQueryStringVariableWhenThereIsOne) {
  context_.query = "a=%41";
  // Without the variable the text comes from the context's query with its escapes decoded: %41 is
  // "A". With the variable set, the escape stays in the text.
  EXPECT_EQ(Validate()->m_RequestParams.m_strQueryString, "a=A");
  context_.variables["QUERY_STRING"] = "a=%41";
  EXPECT_EQ(Validate()->m_RequestParams.m_strQueryString, "a=%41");
}

TEST_F(HandlerIntakeTest, IntegerParametersReadAsAtoiWithoutOverflow) {
  // Reading stops at the first character that is not a digit, so "12abc" gives 12. Values beyond
  // 32 bits are held at the nearest limit: 99999999999 becomes INT_MAX.
  context_.query = "n=12abc&big=99999999999&neg=-99999999999&word=abc";
  auto handler = Validate();
  struct Case {
    const char* name;
    std::int32_t expected;
  } cases[] = {{"n", 12}, {"big", INT_MAX}, {"neg", INT_MIN}, {"word", 0}, {"N", 12}};
  for (const Case& c : cases) {
    // Starting from -7 shows that the result was written. For "word" this matters: the parameter
    // exists, so the call returns true and stores 0.
    std::int32_t value = -7;
    EXPECT_TRUE(handler->m_RequestParams.GetParamInt(c.name, value)) << c.name;
    EXPECT_EQ(value, c.expected) << c.name;
  }
  std::int32_t untouched = -7;
  ci_string text = "kept";
  // A missing parameter returns false and leaves the caller's variable alone, so a caller can
  // preset a default.
  EXPECT_FALSE(handler->m_RequestParams.GetParamInt("missing", untouched));
  EXPECT_FALSE(handler->m_RequestParams.GetParam("missing", text));
  EXPECT_EQ(untouched, -7);
  EXPECT_EQ(text, "kept");
}

TEST_F(HandlerIntakeTest, ForwardedAndProxyHeadersCountOnlyFromATrustedFrontEnd) {
  // With a trusted sender and setting 85 on, a filled forwarded header gives the client. If that
  // header is present but empty, the original client header of a proxied request or the remote
  // client header is used, and failing those the remote address. An accepted proxy URI also strips
  // the leading "zb_qd.aspx&" from the query.
  struct Case {
    const char* name;
    const char* remote;
    bool forwardedSetting;  // setting 85
    std::map<std::string, std::string> headers;
    const char* client;
    const char* proxyUri;
    const char* query;
  } cases[] = {
      {"untrusted forwarded", "192.0.2.7", true, {{"HTTP_X_Forwarded_For", "198.51.100.1"}}, "192.0.2.7", "",
       "zb_qd.aspx&cmd=viewattachment"},
      {"untrusted proxy", "192.0.2.7", true,
       {{"HTTP_X_OWA_ProxyUri", "https://proxy.test/owa/"}, {"HTTP_X_Remote_Client_IP", "198.51.100.2"}},
       "192.0.2.7", "", "zb_qd.aspx&cmd=viewattachment"},
      {"trusted forwarded", "10.0.0.1", true, {{"HTTP_X_Forwarded_For", "198.51.100.1"}}, "198.51.100.1", "",
       "zb_qd.aspx&cmd=viewattachment"},
      {"trusted as IPv4-mapped", "::ffff:10.0.0.1", true, {{"HTTP_X_Forwarded_For", "198.51.100.1"}},
       "198.51.100.1", "", "zb_qd.aspx&cmd=viewattachment"},
      {"trusted without the header", "10.0.0.1", true, {}, "10.0.0.1", "", "zb_qd.aspx&cmd=viewattachment"},
      {"trusted, empty forwarded: remote client header", "10.0.0.1", true,
       {{"HTTP_X_Forwarded_For", ""}, {"HTTP_X_Remote_Client_IP", "198.51.100.2"}}, "198.51.100.2", "",
       "zb_qd.aspx&cmd=viewattachment"},
      {"trusted, empty forwarded, proxied: original client", "10.0.0.1", true,
       {{"HTTP_X_Forwarded_For", ""},
        {"HTTP_X_OWA_ProxyUri", "https://proxy.test/owa/"},
        {"HTTP_x_ServerToServer_OriginalClient", "198.51.100.3"}},
       "198.51.100.3", "https://proxy.test/owa/", "cmd=viewattachment"},
      {"trusted, empty forwarded, nothing else: the remote address", "10.0.0.1", true,
       {{"HTTP_X_Forwarded_For", ""}}, "10.0.0.1", "", "zb_qd.aspx&cmd=viewattachment"},
      {"setting 85 off", "10.0.0.1", false, {{"HTTP_X_Forwarded_For", "198.51.100.1"}}, "10.0.0.1", "",
       "zb_qd.aspx&cmd=viewattachment"},
  };
  TrustFrontEnd("10.0.0.1");
  for (const bool forwarded : {true, false}) {
    LoadSettings(quodeck::test::SettingsBuilder().General(85, forwarded ? "1" : "0", "address source"));
    for (const Case& c : cases) {
      // Settings are loaded once for each value of setting 85, and each pass runs only the rows
      // written for that value.
      if (c.forwardedSetting != forwarded) continue;
      SCOPED_TRACE(c.name);
      // This replaces the whole map, so the remote address and the query have to be added after
      // it.
      context_.variables = c.headers;
      context_.variables["REMOTE_ADDR"] = c.remote;
      context_.variables["QUERY_STRING"] = "zb_qd.aspx&cmd=viewattachment";
      auto handler = Validate();
      EXPECT_EQ(handler->m_RequestParams.m_strClientAddress, c.client);
      EXPECT_EQ(handler->m_RequestParams.m_strProxyUri, c.proxyUri);
      EXPECT_EQ(handler->m_RequestParams.m_strQueryString, c.query);
    }
  }
}

TEST_F(HandlerIntakeTest, CriterionPicksTheLinkedSettingsSet) {
  struct Case {
    const char* criterion;  // null: no header
    // Without a criterion, or with an empty one, the record's set 5 stays. Criterion 1 leads to
    // set 2, while 77 gives 0 and does not fall back to 5.
    std::int32_t expected;
  } cases[] = {{nullptr, 5}, {"1", 2}, {"77", 0}, {"", 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.criterion ? c.criterion : "none");
    // The record is set again for each row, so each expected value is reached from the same
    // starting point of 5.
    request_.nSettingID = 5;
    context_.variables.clear();
    if (c.criterion != nullptr) context_.variables["ZB_CRITERIA"] = c.criterion;
    EXPECT_EQ(Validate()->m_nSettingID, c.expected);
  }
}

TEST_F(HandlerIntakeTest, RequestRecordGivesSetEngineAndLanguage) {
  request_.nSettingID = 3;
  request_.nEngineID = 2;
  std::strcpy(request_.szLanguage, "he");
  request_.wLangID = 1037;
  auto handler = Validate();
  EXPECT_EQ(handler->m_nSettingID, 3);
  EXPECT_EQ(handler->m_nEngineID, 2);
  EXPECT_EQ(handler->m_strLanguage, "he");
  EXPECT_EQ(handler->m_wLangID, 1037);

  // Without a language of the record's own, the browser's list decides.
  request_.szLanguage[0] = '\0';
  context_.variables["HTTP_ACCEPT_LANGUAGE"] = "ar-SA,en;q=0.5";
  // "ar-SA" has no q value and so ranks as 1, above the 0.5 of "en"; only its part before the
  // hyphen is kept.
  EXPECT_EQ(Validate()->m_strLanguage, "ar");
}

TEST_F(HandlerIntakeTest, PasswordComesFromThePostedFieldOrTheRecord) {
  // The record's password stays filled for all rows. Those that post without a matching field
  // expect an empty password, which shows that a POST does not fall back to the record.
  std::strcpy(request_.szPassword, "from-record");
  struct Case {
    const char* name;
    const char* method;
    std::string body;
    // Null stands for the long password of the limit row, which is built in the loop.
    const char* expected;
  } cases[] = {
      {"get uses the record", "GET", "txtPwd=ignored", "from-record"},
      {"post decodes the field", "POST", "a=1&txtPwd=p%40ss+w%26rd&b=2", "p@ss w&rd"},
      {"post without the field", "POST", "a=1&b=2", ""},
      {"field name is exact", "POST", "txtpwd=lower&xtxtPwd=inner", ""},
      {"post at the limit", "POST", "txtPwd=" + std::string(64 * 1024 - 7, 'k'), nullptr},
      {"post over the limit", "POST", "txtPwd=" + std::string(64 * 1024 - 6, 'k'), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    context_.method = c.method;
    context_.body = c.body;
    // The context remembers how much of the body it has handed out; without this reset the next
    // row would not be read from its start.
    context_.readSoFar = 0;
    quodeck::test::LogCapture log;
    auto handler = Validate();
    const std::string expected = c.expected != nullptr ? c.expected : std::string(64 * 1024 - 7, 'k');
    EXPECT_EQ(handler->m_strDocPassword, expected);
    if (!expected.empty()) {
      // The password must not show up in the log in decoded form.
      EXPECT_FALSE(log.Contains(expected));
    }
  }
}

TEST_F(HandlerIntakeTest, PasswordBodyIsReadBoundedAndPartly) {
  context_.method = "POST";
  // The body is 22 bytes long: 7 for "txtPwd=", 11 for the password and 4 for the rest.
  context_.body = "txtPwd=secret-word&x=1";
  struct Case {
    const char* name;
    std::size_t preRead;
    std::size_t part;
    // This is the length the request claims, which need not match the body. In the last row 40
    // bytes are announced and only 22 arrive.
    DWORD announced;
    const char* expected;
  } cases[] = {
      {"read in pieces", 3, 2, 22, "secret-word"},
      {"unknown length refused", 22, 4096, 0xFFFFFFFF, ""},
      {"announced over the limit refused", 22, 4096, 64 * 1024 + 1, ""},
      // The client stops early: what arrived counts.
      {"short body", 10, 4096, 40, "secret-word"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    context_.preRead = c.preRead;
    context_.readPart = c.part;
    context_.readSoFar = 0;
    context_.announced = c.announced;
    EXPECT_EQ(Validate()->m_strDocPassword, c.expected);
  }
  // Drops the override of the announced length.
  context_.announced.reset();
}

TEST_F(HandlerIntakeTest, LongServerVariablesAreReadWholeAndMissingOnesChangeNothing) {
  // The value must come back with all 1000 characters, not cut at a buffer's size.
  const std::string agent(1000, 'u');
  context_.variables["HTTP_USER_AGENT"] = agent;
  auto handler = Validate();
  EXPECT_EQ(handler->m_RequestParams.m_strUserAgent, agent.c_str());
  ci_string value = "kept";
  handler->GetECBServerVariable(&context_, "NO_SUCH_VARIABLE", value);
  EXPECT_EQ(value, "kept");
  quodeck::test::LogCapture log;
  // A null context is tolerated: the call writes a log line and leaves the output unchanged.
  handler->GetECBServerVariable(nullptr, "HTTP_HOST", value);
  EXPECT_EQ(value, "kept");
  EXPECT_TRUE(log.Contains(" GetECBServerVariable IHttpServerContext = NULL"));
}

TEST_F(HandlerIntakeTest, WithoutSettingsTheRequestEndsWithTheFailurePage) {
  // Both sources have to be empty, the shared pointer and the record's; either one alone could
  // still supply settings.
  SetSharedGeneralSettings(nullptr);
  request_.pSettings = nullptr;
  auto handler = Validate(HTTP_FAIL_NO_PROCESS);
  EXPECT_EQ(handler->Response().StatusCode(), 500u);
  EXPECT_NE(handler->Response().Body().find("A call to IMemoryCache::GetData with a valid handle failed."),
            std::string::npos);
  // A failed request leaves the shared pointer null, so a later request can still bring the
  // settings.
  EXPECT_EQ(GetSharedGeneralSettings(), nullptr);
}

TEST_F(HandlerIntakeTest, SettingsAreAdoptedOnceAndKept) {
  SetSharedGeneralSettings(nullptr);
  Validate();
  // The first request with settings fills the shared pointer, and it holds the address of the
  // object, not a copy.
  EXPECT_EQ(GetSharedGeneralSettings(), &settings_);
  CQDGeneralSettings other;
  request_.pSettings = &other;
  // The second request offers a different object and is ignored. Were it adopted, the shared
  // pointer would outlive this local variable.
  Validate();
  EXPECT_EQ(GetSharedGeneralSettings(), &settings_);
}

TEST_F(HandlerIntakeTest, UserIsTheContextsElseTheAuthenticatedUser) {
  context_.variables["AUTH_USER"] = "QUODECK\\auth";
  EXPECT_EQ(Validate()->m_RequestParams.m_strUserName, "QUODECK\\auth");
  QuodeckContextRef context = QuodeckContext::Create();
  context->userName = "QUODECK\\alice";
  // The record holds a plain pointer, so the context reference above has to stay alive while the
  // handler runs. AUTH_USER is still set, which shows that the context's name wins.
  request_.base.pUserData = context.Get();
  EXPECT_EQ(Validate()->m_RequestParams.m_strUserName, "QUODECK\\alice");
}

TEST_F(HandlerIntakeTest, ExchangeNeedsTheFolderCache) {
  request_.nCommand = kCommandCancelAttachment;
  provider_->offerFolderCache = false;
  // Validation still succeeds here; the missing folder cache matters only when the exchange hook
  // runs.
  auto handler = Validate();
  EXPECT_EQ(handler->ValidateAndExchange(), HTTP_FAIL);
}

TEST_F(HandlerIntakeTest, UnknownCommandIsAnsweredWithStatus500) {
  request_.nCommand = kCommandCancelAttachment;
  quodeck::test::LogCapture log;
  auto handler = Validate();
  // The hook reports success because the request has been answered; the failure is carried by
  // status 500 and the body.
  EXPECT_EQ(handler->ValidateAndExchange(), HTTP_SUCCESS);
  EXPECT_EQ(handler->Response().StatusCode(), 500u);
  EXPECT_EQ(handler->Response().Body(), "No Action For Command");
  EXPECT_TRUE(log.Contains("Received unknown command. Path=<>"));
}

TEST_F(HandlerIntakeTest, UserHashIsTheContextsElseTheUsersProductHash) {
  request_.nCommand = kCommandCancelAttachment;
  std::strcpy(request_.szMsgIDHash, "424242");
  context_.variables["AUTH_USER"] = "QUODECK\\Bob";
  context_.variables["HTTP_COOKIE"] = "sessionid=ABC";
  auto handler = Validate();
  ASSERT_EQ(handler->ValidateAndExchange(), HTTP_SUCCESS);
  // The name is hashed in lower case, so QUODECK\Bob and quodeck\bob lead to the same user hash.
  EXPECT_EQ(handler->m_strUserHash, CQDUtil::Hash("quodeck\\bob"));
  EXPECT_EQ(handler->m_strMsgIDHash, "424242");
  // The request's cookie stays as it came: its session id keys the password proof.
  EXPECT_EQ(handler->m_RequestParams.m_strCookie.c_str(), std::string("sessionid=ABC"));

  QuodeckContextRef context = QuodeckContext::Create();
  context->userName = "QUODECK\\alice";
  context->userHash = "12345";
  auto* downloads = new quodeck::test::RecordingFileCache();
  context->downloadCache = downloads;
  request_.base.pUserData = context.Get();
  handler = Validate();
  ASSERT_EQ(handler->ValidateAndExchange(), HTTP_SUCCESS);
  // The context's hash is used as it stands and is not hashed again.
  EXPECT_EQ(handler->m_strUserHash, "12345");
  EXPECT_EQ(handler->m_spDownloadCache.Get(), downloads);
  handler.reset();
  // The handler has to be gone before this check. Release returns the count that remains, so 0
  // means the test's own reference was the last one.
  EXPECT_EQ(downloads->Release(), 0u);  // the handler gave its reference back
}

TEST_F(HandlerIntakeTest, SingleSignOnUserKeysTheHashOnlyWhenEnabled) {
  // The enabled row depends on a signed cookie, so the test stops here if the loader reports an
  // error.
  ASSERT_EQ(settings_.m_RSALoader.RSALoad(), 0u);
  request_.nCommand = kCommandCancelAttachment;
  struct Case {
    const char* name;
    // "0" and a missing setting both fall back to the authenticated user, but only "0" writes the
    // "not enabled" line.
    const char* setting50;  // null: missing
    std::string user;       // whose hash the user hash is
    bool notEnabledLine;
  } cases[] = {
      {"enabled", "1", "jdoe", false},
      {"off", "0", "quodeck\\bob", true},
      {"missing", nullptr, "quodeck\\bob", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quodeck::test::SettingsBuilder settings;
    if (c.setting50) settings.General(50, c.setting50, "sso");
    LoadSettings(settings);
    // All rows send the same signed cookie and the same logged-on user, so the setting alone
    // decides whose name is hashed. The second cookie shows that the signed one is found among
    // others.
    context_.variables = {{"AUTH_USER", "QUODECK\\Bob"},
                          {"LOGON_USER", "QUODECK\\Bob"},
                          {"HTTP_COOKIE", tree_.SignSsoCookie("jdoe", 4102444800) + "; other=1"}};
    quodeck::test::LogCapture log;
    auto handler = Validate();
    ASSERT_EQ(handler->ValidateAndExchange(), HTTP_SUCCESS);
    EXPECT_EQ(handler->m_strUserHash, CQDUtil::Hash(c.user.c_str()));
    EXPECT_EQ(log.Contains("GetRSAUserName RSA not enabled"), c.notEnabledLine);
    EXPECT_FALSE(log.Contains("rsa-local="));
  }
}

}  // namespace
