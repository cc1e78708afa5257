// The view command's wait page on what a client sends: the view parameters, the page number,
// the print proof, the zip key, the cookie, the browser and the page's address as any bytes.
// No crash; the page is always the handler's own script (one script element, its quotes where
// the handler put them) and the address in it carries no quote, angle bracket, ampersand,
// backslash or line end of its own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "abi/RequestInfo.h"
#include "fuzz/support/FuzzInput.h"
#include "handler/CQuodeckHandler.h"

namespace {

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// The wait page the handler makes for a harmless address and no parameters: the count of
// single quotes and script elements every page must keep.
std::string MakeReference(bool explorer) {
  auto* handler = new CQuodeckHandler();
  handler->m_RequestParams.m_strUserAgent = explorer ? "MSIE" : "";
  handler->ConstructRedirCmd("http://h/v/cmd/show/file/c/f/p.htm", "");
  std::string page = handler->m_HeaderBuffer;
  handler->Release();
  return page;
}

const std::string& Reference(bool explorer) {
  static const std::string other = MakeReference(false);
  static const std::string ie = MakeReference(true);
  return explorer ? ie : other;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quodeck::fuzz::Fields fields(data, size);
  const std::uint8_t flags = fields.Byte();
  auto* handler = new CQuodeckHandler();
  RequestParams& params = handler->m_RequestParams;
  for (const char* name : {"m65l64x", "bld", "thm", "prexp", "T354r324e23", "prf", "format", "szSdfhbsd"}) {
    const std::string value = fields.Next();
    if (!value.empty()) params.m_mapParams[name] = ci_string(value.c_str(), value.size());
  }
  params.m_strCookie = fields.Next().c_str();
  const bool explorer = (flags & 1) != 0;
  params.m_strUserAgent = explorer ? "MSIE" : "";
  params.m_bExistingFolder = (flags & 2) != 0;
  params.m_bConvertedPages = (flags & 4) != 0;
  handler->m_nEngineID = (flags >> 3) % 4;
  handler->m_strDocPassword = fields.Next();
  const std::string address(fields.Rest());

  if (!handler->ConstructRedirCmd(address, "")) std::abort();
  const std::string& page = handler->m_HeaderBuffer;
  const std::string& reference = Reference(explorer);
  if (Count(page, "'") != Count(reference, "'")) std::abort();
  if (Count(page, "<script") != 1 || Count(page, "</script") != 1) std::abort();
  const std::string start = "window.location.href = '";
  const std::size_t from = page.find(start);
  if (from == std::string::npos) std::abort();
  const std::size_t to = page.find("';", from + start.size());
  if (to == std::string::npos) std::abort();
  const std::string written = page.substr(from + start.size(), to - from - start.size());
  for (const char c : written) {
    if (c == '"' || c == '<' || c == '>' || c == '&' || c == '\r' || c == '\n' || c == '\0') std::abort();
  }
  // A backslash only ever starts one of the escaper's \uXXXX sequences.
  for (std::size_t at = written.find('\\'); at != std::string::npos; at = written.find('\\', at + 1)) {
    if (written.compare(at, 2, "\\u") != 0 || at + 6 > written.size()) std::abort();
  }
  handler->Release();
  return 0;
}
