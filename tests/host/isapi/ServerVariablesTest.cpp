// Server variables by name, without sockets: what the host defines never comes from a header,
// HTTP_<name> finds a header spelt with "-" or "_", and any other name is that exact header.
#include "host/isapi/ServerVariables.h"

#include <gtest/gtest.h>

namespace {

using host::isapi::LookupServerVariable;
using host::isapi::RequestFacts;

RequestFacts Recorded() {
  RequestFacts f;
  f.method = "POST";
  f.rawUrl = "/q/a%20b.srf?x=1";
  f.url = "/q/a b.srf";
  f.queryString = "x=1";
  f.pathTranslated = "/srv/q/a b.srf";
  f.remoteAddress = "10.1.2.3";
  f.remotePort = 50123;
  f.localAddress = "10.1.2.4";
  f.localPort = 8080;
  f.logonUser = "CORP\\jsmith";
  f.authType = "Basic";
  f.appPoolId = "Pool";
  f.bodyBytes = 12;
  f.headers = {{"Host", "web.example:8080"},     {"User-Agent", "agent"},   {"Accept-Language", "he"},
               {"REMOTE_ADDR", "6.6.6.6"},       {"Logon_User", "EVIL\\x"}, {"ZB-CRITERIA", "9"},
               {"X-Remote-Client-IP", "1.1.1.1"}, {"Content-Type", "text/plain"}, {"X_Under", "u"}};
  return f;
}

TEST(ServerVariablesTest, NamesResolveByKind) {
  const RequestFacts facts = Recorded();
  struct Case {
    const char* name;
    const char* value;  // nullptr: unknown
  };
  // After HTTP_, an underscore in the name matches "-" or "_" in the header, but a dash matches
  // only a dash: HTTP_X_UNDER finds X_Under and HTTP_X-UNDER does not. Without the prefix the
  // spelling must be exact, so ZB_CRITERIA misses ZB-CRITERIA. HTTP_URL is the host's own
  // variable, the raw URL with %20 still in it.
  const Case cases[] = {
      {"REMOTE_ADDR", "10.1.2.3"},        {"remote_addr", "10.1.2.3"},      {"REMOTE_HOST", "10.1.2.3"},
      {"REMOTE_PORT", "50123"},           {"LOCAL_ADDR", "10.1.2.4"},       {"SERVER_PORT", "8080"},
      {"SERVER_NAME", "web.example"},     {"LOGON_USER", "CORP\\jsmith"},   {"AUTH_USER", "CORP\\jsmith"},
      {"REMOTE_USER", "CORP\\jsmith"},    {"AUTH_TYPE", "Basic"},           {"APP_POOL_ID", "Pool"},
      {"URL", "/q/a b.srf"},              {"SCRIPT_NAME", "/q/a b.srf"},    {"PATH_INFO", "/q/a b.srf"},
      {"PATH_TRANSLATED", "/srv/q/a b.srf"}, {"QUERY_STRING", "x=1"},      {"REQUEST_METHOD", "POST"},
      {"HTTP_URL", "/q/a%20b.srf?x=1"},   {"CONTENT_LENGTH", "12"},         {"CONTENT_TYPE", "text/plain"},
      {"SERVER_SOFTWARE", "isapi-host/7.0"}, {"HTTPS", "off"},              {"SERVER_PROTOCOL", "HTTP/1.1"},
      {"HTTP_USER_AGENT", "agent"},       {"HTTP_ACCEPT-LANGUAGE", "he"},   {"HTTP_ACCEPT_LANGUAGE", "he"},
      {"HTTP_X_Remote_Client_IP", "1.1.1.1"}, {"HTTP_X_UNDER", "u"},        {"HTTP_X-UNDER", nullptr},
      {"ZB_CRITERIA", nullptr},           {"ZB-CRITERIA", "9"},             {"X-Remote-Client-IP", "1.1.1.1"},
      {"HTTP_NOPE", nullptr},             {"NOPE", nullptr},                {"", nullptr},
  };
  for (const Case& c : cases) {
    std::optional<std::string> value = LookupServerVariable(facts, c.name);
    if (c.value == nullptr) {
      EXPECT_FALSE(value.has_value()) << c.name << " = " << value.value_or("");
    } else {
      ASSERT_TRUE(value.has_value()) << c.name;
      EXPECT_EQ(*value, c.value) << c.name;
    }
  }
}

TEST(ServerVariablesTest, AFilterReadsVariablesOnlyAndHeadersThroughGetHeader) {
  const RequestFacts facts = Recorded();
  struct Case {
    const char* name;
    const char* value;  // nullptr: unknown to a filter
  };
  // A bare header name is unknown here, while its HTTP_ form works: ZB-CRITERIA gives nothing,
  // HTTP_ZB_CRITERIA gives 9. Logon_User is the variable in another case, not the header spelt
  // that way.
  const Case cases[] = {
      {"REMOTE_ADDR", "10.1.2.3"}, {"LOGON_USER", "CORP\\jsmith"}, {"URL", "/q/a b.srf"},
      {"HTTP_USER_AGENT", "agent"}, {"HTTP_X_Remote_Client_IP", "1.1.1.1"}, {"HTTP_ZB_CRITERIA", "9"},
      {"ZB-CRITERIA", nullptr}, {"X-Remote-Client-IP", nullptr}, {"Logon_User", "CORP\\jsmith"},
      {"User-Agent", nullptr},
  };
  for (const Case& c : cases) {
    std::optional<std::string> value = LookupServerVariable(facts, c.name, host::isapi::VariableReader::Filter);
    if (c.value == nullptr) {
      EXPECT_FALSE(value.has_value()) << c.name << " = " << value.value_or("");
    } else {
      ASSERT_TRUE(value.has_value()) << c.name;
      EXPECT_EQ(*value, c.value) << c.name;
    }
  }
}

TEST(ServerVariablesTest, AllRawAndAllHttpListEveryHeader) {
  RequestFacts facts;
  facts.headers = {{"Host", "h"}, {"X-A-B", "1"}};
  EXPECT_EQ(LookupServerVariable(facts, "ALL_RAW"), "Host: h\r\nX-A-B: 1\r\n");
  // Unlike in ALL_RAW, names are upper-cased with "-" turned into "_" and HTTP_ put in front, no
  // blank follows the colon, and lines end in a bare LF.
  EXPECT_EQ(LookupServerVariable(facts, "ALL_HTTP"), "HTTP_HOST:h\nHTTP_X_A_B:1\n");
}

TEST(ServerVariablesTest, AHostNameThatIsNoPlainNameGivesTheLocalAddress) {
  RequestFacts facts;
  facts.localAddress = "127.0.0.1";
  // None of these passes as a host: empty, a slash, a blank, a bracket never closed, a quote.
  for (const char* host : {"", "evil/path", "a b", "[::1", "x\"y"}) {
    facts.headers = {{"Host", host}};
    EXPECT_EQ(LookupServerVariable(facts, "SERVER_NAME"), "127.0.0.1") << host;
  }
  // The port is cut after the closing bracket, so the colons inside the address are left alone.
  facts.headers = {{"Host", "[::1]:80"}};
  EXPECT_EQ(LookupServerVariable(facts, "SERVER_NAME"), "[::1]");
}

}  // namespace
