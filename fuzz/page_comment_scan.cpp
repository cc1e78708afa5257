// The webmail page comment search carried from block to block over arbitrary responses
// appended in arbitrary blocks: after every block it answers what one search over all the held
// bytes answers (ParseTemplate), and a shortened buffer starts it over.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "filter/pipeline/COutboundContext.h"
#include "filter/pipeline/RawResponse.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

void CheckBoth(tervalis::PageCommentScans& scans, const COutboundContext& outbound) {
  static const char* const kMarkers[] = {"<!-- OwaPage =", "<!-- OwaSubPage ="};
  tervalis::TemplateScan* carried[] = {&scans.page, &scans.subPage};
  for (int i = 0; i < 2; ++i) {
    std::string once, step;
    const bool whole = tervalis::ParseTemplate(outbound.m_pszBigBuffer, outbound.m_dwBigBufferLength, kMarkers[i], once);
    const bool steps =
        tervalis::ParseTemplateFrom(*carried[i], outbound.m_pszBigBuffer, outbound.m_dwBigBufferLength, kMarkers[i], step);
    Check(whole == steps && once == step);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t blockSize = 1 + data[0] % 64;
  const char* bytes = reinterpret_cast<const char*>(data + 1);
  const std::size_t length = size - 1;
  SwHandle<COutboundContext> context = tervalis::NewOutboundContext();
  COutboundContext& outbound = *context.Get();
  for (std::size_t at = 0; at < length; at += blockSize) {
    const std::size_t n = length - at < blockSize ? length - at : blockSize;
    Check(tervalis::AppendToBigBuffer(outbound, bytes + at, n) == tervalis::AppendResult::Appended);
    tervalis::PageCommentScans* scans = tervalis::PageScans(outbound);
    Check(scans != nullptr);
    CheckBoth(*scans, outbound);
  }
  // A shortened buffer is a new one for the searches.
  Check(tervalis::ShortenBigBuffer(outbound, outbound.m_dwBigBufferLength / 2));
  CheckBoth(*tervalis::PageScans(outbound), outbound);
  return 0;
}
