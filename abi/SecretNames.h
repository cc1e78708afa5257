// The names under which requests to this system carry secrets, which every module that writes
// about a request (a trace line, an event) masks: the products through common/LogRedact.h, the
// host through its event writer. They are the wire names the webmail's pages, the filter's
// worker, the extension and the handler share, so they are kept here, where every separately built
// module sees the same list; the lexical engine (platform/text/LogRedact.h) knows none of them.
#pragma once

#include "platform/text/LogRedact.h"

// The rules built once, for the life of the module.
inline const platform::text::MaskRules& SecretMaskRules() {
  static const platform::text::MaskRules rules{
      // A name that holds one of these anywhere is a secret's: passwords ("txtPwd"), session ids
      // ("ASP.NET_SessionId"), cookies, the session password key (szSdfhbsd) and the webmail's
      // anti-forgery token under any of its names (UrlCanary, X-OWA-CANARY).
      .secretWords = {"pwd", "password", "passwd", "session", "cookie", "szsdfhbsd", "canary"},
      // The names web addresses carry their secrets under, a secret's only as a word of the name of
      // its own, so that "design", "passage" or "tokens" stay harmless: "token" covers access_token,
      // id_token and refresh_token, "secret" client_secret.
      .secretNameWords = {"token", "api_key", "apikey", "secret", "pass", "signature", "sig", "credential"},
      // Credential headers, also as ALL_HTTP spells them, and the webmail's anti-forgery token's
      // header (its cookie is masked with every other cookie).
      .secretHeaders = {"cookie", "set-cookie", "authorization", "proxy-authorization", "x-owa-canary",
                        "http_cookie", "http_authorization", "http_x_owa_canary"},
      .addressHeaders = {"referer", "http_referer"},
      // The parameters whose value a request carries Base64-encoded: the document's address (URL),
      // its file name (fn), a converted page's relative path (WR340U1) and an Exchange attachment's
      // id (aid), which a crafted view may fill with an address.
      .carriers = {"url", "fn", "wr340u1", "aid"},
  };
  return rules;
}
