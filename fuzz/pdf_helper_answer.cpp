// The PDF engine's reading of its helper's answer frames (the helper reads hostile documents,
// so its answers are untrusted too): any bytes are refused or decoded into an answer within
// the protocol's bounds that encodes back to a frame decoding to the same answer. The request
// decoder (the helper's side) gets the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "components/engines/pdf/HelperProtocol.h"

using namespace quodeck::pdfengine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view frame(reinterpret_cast<const char*>(data), size);
  HelperAnswer answer;
  if (DecodeAnswer(frame, answer)) {
    if (answer.kind == HelperAnswer::Kind::Page) {
      if (answer.page < 1 || answer.page > kMaxPageCount || answer.text.size() > kMaxPageTextBytes) std::abort();
      if (!answer.picture.empty() && answer.picture != "page-" + std::to_string(answer.page) + ".png") std::abort();
      if (answer.words.size() > kMaxWordsPerPage) std::abort();
      for (const LayerWord& word : answer.words) {
        if (word.x < 0 || word.y < 0 || word.w < 0 || word.h < 0 || word.x + word.w > kLayerUnits ||
            word.y + word.h > kLayerUnits || word.text.empty()) {
          std::abort();
        }
      }
    }
    if (answer.kind == HelperAnswer::Kind::End && answer.textlessPages > answer.pageCount) std::abort();
    HelperAnswer again;
    if (!DecodeAnswer(EncodeAnswer(answer), again) || !(again == answer)) std::abort();
  }
  HelperRequest request;
  if (DecodeRequest(frame, request)) {
    HelperRequest again;
    if (request.source.empty() || request.source[0] != '/') std::abort();
    if (request.workers < 1 || request.workers > quodeck::pdfengine::kMaxWorkers) std::abort();
    if (!DecodeRequest(EncodeRequest(request), again) || again.source != request.source ||
        again.password != request.password || again.type != request.type || again.lastPage != request.lastPage ||
        again.workers != request.workers) {
      std::abort();
    }
  }
  return 0;
}
