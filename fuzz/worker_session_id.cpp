// The session id a worker's property calls share, from arbitrary request values: the cookie
// (fields: cookie, user name, LOGON_USER, AUTH_USER, REMOTE_USER; a first byte whose low bit is
// clear leaves the cookie out). Whatever the request holds, the id is a cookie value (no ";"
// in it, found in the cookie) or one of the other values whole, and the answer says whether
// there is one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "filter/pipeline/CCalbacksSW.h"
#include "filter/pipeline/SwRecords.h"
#include "fuzz/support/FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quodeck::fuzz::Fields fields(data, size);
  const bool withCookie = (fields.Byte() & 1) != 0;
  const std::string cookie = fields.Next();
  const std::string user = fields.Next();
  const std::string others[] = {fields.Next(), fields.Next(), fields.Next()};

  CFilterContext context;
  CDLLContext record;
  record.m_pFilterContext = &context;
  record.m_HeadersAndVariables = SwHandle<CHeadersAndIISVariables>(new CHeadersAndIISVariables());
  CHeadersAndIISVariables& variables = *record.m_HeadersAndVariables.Get();
  if (!context.m_strUserName.Assign(user)) std::abort();
  if (withCookie && !tervalis::SetVariable(variables, "HTTP_COOKIE", cookie)) std::abort();
  const char* names[] = {"LOGON_USER", "AUTH_USER", "REMOTE_USER"};
  for (int i = 0; i < 3; ++i) {
    if (!tervalis::SetVariable(variables, names[i], others[i])) std::abort();
  }

  const bool found = CCalbacksSW::GetSessionID(&record);
  const std::string session(record.m_strSessionID.View());
  if (found == session.empty()) std::abort();
  if (!found) return 0;
  const bool whole = session == user || session == others[0] || session == others[1] || session == others[2];
  const bool fromCookie =
      withCookie && session.find(';') == std::string::npos && cookie.find(session) != std::string::npos;
  if (!whole && !fromCookie) std::abort();
  // Filled once: a second call keeps it.
  if (!CCalbacksSW::GetSessionID(&record) || record.m_strSessionID.View() != session) std::abort();
  return 0;
}
