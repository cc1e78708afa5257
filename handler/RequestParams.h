// The handler's reading of one request: the server variables it looks at, the view flags the view
// command sets, and the query's named parameters, parsed by the same parser as the extension's
// intake (common/QueryString.h), so both libraries see the same parameters.
//
// Every text compares and searches ignoring ASCII case (ci_string). Everything starts empty or
// false; the handler's intake fills it (CQuodeckHandler::ReadRequest).
#pragma once

#include <cstdint>
#include <map>

#include "platform/text/ci_string.h"

struct RequestParams {
  ci_string m_strRequestMethod;     // the server context's request method
  ci_string m_strQueryString;       // first the unescaped query, then QUERY_STRING as received
  ci_string m_strUserAgent;         // HTTP_USER_AGENT
  ci_string m_strHTTPS;             // HTTPS
  ci_string m_strHost;              // HTTP_HOST, its port removed when it is the scheme's default;
                                    // empty when it is not a host name and port (IsValidHostValue)
  ci_string m_strURL;               // URL
  ci_string m_strFrontEndHTTPS;     // HTTP_FRONT_END_HTTPS
  ci_string m_strAuthUser;          // AUTH_USER
  ci_string m_strCookie;            // HTTP_COOKIE (a secret: never logged)
  ci_string m_strAcceptLanguage;    // HTTP_ACCEPT_LANGUAGE
  ci_string m_strClientAddress;     // REMOTE_ADDR, or a trusted front end's forwarded address
  ci_string m_strInstanceId;        // INSTANCE_ID
  ci_string m_strLogonUser;         // LOGON_USER
  ci_string m_strServerName;        // SERVER_NAME; empty when it is not a host name (IsValidHostName)
  ci_string m_strUserName;          // the request's user ("DOMAIN\user")
  ci_string m_strProxyUri;          // HTTP_X_OWA_ProxyUri (a trusted front end's only)
  bool m_bScan = false;             // the view command's scan request
  bool m_bExistingFolder = false;   // the view reuses an already converted folder
  bool m_bConvertedPages = false;   // the view's pages were converted before
  std::map<ci_string, ci_string> m_mapParams;  // the query's parameters; first value of a name

  // True and `value` when the query holds parameter `name` (ignoring case); false, `value`
  // unchanged, otherwise.
  bool GetParam(const ci_string& name, ci_string& value) const;
  // As GetParam, the value read as atoi does (leading blanks, sign, digits; anything else 0),
  // saturating at the 32-bit limits instead of overflowing.
  bool GetParamInt(const ci_string& name, std::int32_t& value) const;
};
