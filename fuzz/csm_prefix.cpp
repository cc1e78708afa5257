// The script-URL rewrite of pre-processing over arbitrary URLs, with the hash "COOHB" and no
// configured path redirection: a webmail URL ("/owa/", "/ecp/") whose file name or folder is
// decorated is rewritten through SetHeader("url", ...), any other is left as it is. Whatever the
// URL, a rewrite happens at most once, only for a webmail URL, and the new URL is shorter (the
// decoration goes).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "filter/pipeline/CCachedScriptManager.h"
#include "filter/pipeline/CPreProcNotification.h"
#include "filter/pipeline/SwRecords.h"
#include "platform/text/ci_string.h"

namespace {

std::vector<std::string> g_rewrites;

BOOL FuzzSetHeader(HTTP_FILTER_CONTEXT*, char* name, char* value) {
  if (std::string(name) != "url" || value == nullptr) std::abort();
  g_rewrites.emplace_back(value);
  return TRUE;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static CPreProcNotification notification(nullptr);
  static const bool hashed = (GetCachedScriptManager()->Decorator().SetHash("COOHB"), true);
  (void)hashed;
  const std::string url(reinterpret_cast<const char*>(data), size);
  CHeadersAndIISVariables variables;
  if (!tervalis::SetVariable(variables, "URL", url)) std::abort();
  HTTP_FILTER_CONTEXT pfc{};
  HTTP_FILTER_PREPROC_HEADERS headers{};
  headers.SetHeader = &FuzzSetHeader;
  g_rewrites.clear();

  static const CPreProcNotification::RequestSettings settings = CPreProcNotification::RequestSettings::Take();
  const bool done = notification.RemoveCSMPrefix(variables, &pfc, &headers, settings);
  if (url.empty() ? done : !done) std::abort();
  if (g_rewrites.size() > 1) std::abort();
  if (g_rewrites.empty()) return 0;
  const std::string& plain = g_rewrites.front();
  const ci_string webmail(url.data(), url.size());
  if (webmail.find("/owa/") == ci_string::npos && webmail.find("/ecp/") == ci_string::npos) std::abort();
  if (plain.size() >= url.size()) std::abort();
  return 0;
}
