// The page parser over arbitrary pages, each in a buffer exactly as long as the page (no zero
// byte after it, so a read past the end is caught): every landmark it sets lies inside the page
// and every length matches its pointers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "filter/pipeline/PageParsing.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::unique_ptr<char[]> page(new char[size == 0 ? 1 : size]);
  if (size != 0) std::memcpy(page.get(), data, size);
  char* const top = page.get();
  char* const bottom = top + size;
  CCommonPointers p;
  const bool result = tervalis::GetCommonPointers(p, top, static_cast<unsigned>(size));
  char* const fields[] = {p.m_pszHeadersBegin, p.m_pszHeadersEnd, p.m_pszContentLengthHeaderBegin,
                          p.m_pszContentLengthHeaderEnd, p.m_pszMetaTagsBegin, p.m_pszMetaTagsEnd,
                          p.m_pszCommentBegin, p.m_pszCommentEnd, p.m_pszHTMLBegin, p.m_pszHeadBegin,
                          p.m_pszHeadEnd, p.m_pszBodyBegin, p.m_pszBodyOnLoad, p.m_pszBodyEnd,
                          p.m_pszScriptInsertionPoint1, p.m_pszScriptInsertionPoint2};
  for (char* field : fields) Check(field == nullptr || (field >= top && field <= bottom));
  if (size == 0) {
    Check(!result && p.m_pszTop == nullptr);
    return 0;
  }
  if (p.m_pszHeadersEnd != nullptr) Check(p.m_dwHeadersLength == static_cast<DWORD>(p.m_pszHeadersEnd - p.m_pszHeadersBegin));
  if (p.m_pszContentLengthHeaderBegin != nullptr) {
    Check(p.m_pszContentLengthHeaderEnd > p.m_pszContentLengthHeaderBegin);
    Check(p.m_dwContentLengthHeader ==
          static_cast<DWORD>(p.m_pszContentLengthHeaderEnd - p.m_pszContentLengthHeaderBegin));
  }
  if (p.m_pszHeadEnd != nullptr && p.m_pszHeadBegin != nullptr) {
    Check(p.m_dwHeadLength == static_cast<DWORD>(p.m_pszHeadEnd - p.m_pszHeadBegin));
  }
  if (p.m_pszBodyOnLoad != nullptr) Check(p.m_pszBodyBegin != nullptr && p.m_pszBodyOnLoad > p.m_pszBodyBegin);
  if (result) Check(p.m_pszHeadersEnd != nullptr);
  // The landmark searches pick candidates by one byte of their text; a plain search from the same
  // place finds the same first match.
  const auto plain = [&](const char* from, const char* text) {
    return tervalis::FindInBufferN(from, text, static_cast<unsigned>(bottom - from));
  };
  if (p.m_pszHeadersEnd != nullptr && p.m_pszHeadersEnd < bottom) {
    char* html = plain(p.m_pszHeadersEnd, "<HTML");
    Check(p.m_pszHTMLBegin == html);
    if (html != nullptr) Check(p.m_pszCommentBegin == nullptr || p.m_pszCommentBegin == plain(p.m_pszHeadersEnd, "<!-- OwaPage "));
  }
  if (p.m_pszBodyBegin != nullptr) Check(p.m_pszBodyEnd == plain(p.m_pszBodyBegin, "</BODY>"));
  return 0;
}
