// The raw-data step and the request's end over an answer its backend may cut short anywhere:
// the answer's blocks go through CSendRawDataNotification one by one, then end of request
// finishes the request (FilterRequest::Finish), as the web server raises them.
//
// The input: a flags byte (bit 0 a chunked body; bit 1 a Content-Length line of the body's
// length; bit 2 send response saw the chunked header; bit 3 the answer is cut), a block-size
// byte, a chunk-size byte, a cut byte (where the cut falls, in 256ths of the answer), then the
// header lines (up to a zero byte, one per LF) and the rest is the body.
//
// The property: every byte the backend sent reaches the client, either in the rebuilt answer or
// unchanged. What the client gets is the answer as it was sent, or (only for an answer that
// arrived whole) its rebuilt form: the status line and every header line but the framing ones
// unchanged and in order, one Content-Length line equal to the body, and the body as sent
// (un-chunked). Nothing of the request is left once it has ended.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "filter/pipeline/CEndNotifications.h"
#include "filter/pipeline/COutboundContext.h"
#include "filter/pipeline/CSendRawDataNotification.h"
#include "filter/pipeline/CServiceWorkerList.h"
#include "filter/pipeline/FilterRequest.h"
#include "filter/settings/CTervalisGeneralSettings.h"
#include "fuzz/support/DropEvents.h"
#include "fuzz/support/FilterAnswer.h"
#include "fuzz/support/FuzzInput.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

std::string g_client;  // every byte the client gets, in order

BOOL CaptureWriteClient(HTTP_FILTER_CONTEXT*, void* buffer, DWORD* bytes, DWORD) {
  g_client.append(static_cast<const char*>(buffer), *bytes);
  return TRUE;
}

using quodeck::fuzz::HeadLines;
using quodeck::fuzz::StartsWithName;

bool IsFramingLine(std::string_view line) {
  return StartsWithName(line, "Content-Length") || StartsWithName(line, "Transfer-Encoding");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quodeck::fuzz::DropEvents();
  quodeck::fuzz::Fields in(data, size);
  const std::uint8_t flags = in.Byte();
  const bool chunked = (flags & 1) != 0;
  const std::size_t blockSize = 1 + in.Byte() % 64;
  const std::size_t chunkSize = 1 + in.Byte() % 32;
  const std::uint8_t cutAt = in.Byte();
  const std::string headText = in.Next();
  const std::string body(in.Rest());

  std::string response = "HTTP/1.1 200 OK\r\n";
  for (const std::string& line : quodeck::fuzz::LinesOf(headText)) response += line + "\r\n";
  if (chunked) response += "Transfer-Encoding: chunked\r\n";
  if ((flags & 2) != 0) response += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  response += "\r\n";
  const std::size_t headerSize = response.size();
  // A head that ends before its last line is not this target's input.
  if (response.find("\r\n\r\n") + 4 != headerSize || response.find('\0') != std::string::npos) return 0;
  response += chunked ? quodeck::fuzz::Chunked(body, chunkSize) : body;
  if (response.size() > 100000) return 0;
  const bool cut = (flags & 8) != 0;
  const std::string sent = cut ? response.substr(0, response.size() * cutAt / 256) : response;

  // The request as send response leaves it.
  CServiceWorkerList workers;
  HTTP_FILTER_CONTEXT pfc{};
  pfc.cbSize = sizeof(pfc);
  pfc.WriteClient = &CaptureWriteClient;
  CFilterContext& context = *tervalis::FilterRequest::Adopt(
      &pfc, tervalis::FilterRequest::Make(GetTervalisGeneralSettings()->m_Handle.Snapshot()));
  tervalis::FilterRequest::Of(&context)->StartAnswer(tervalis::NewOutboundContext());
  context.m_OutboundContext->m_dwChunked = (flags & 4) != 0 ? 1 : 0;
  context.m_OutboundContext->m_dwExpectedContentLength = (flags & 2) != 0 ? static_cast<DWORD>(body.size()) : 0;
  context.m_OutboundContext->m_dwHttpStatus = 200;

  g_client.clear();
  CSendRawDataNotification raw(&workers);
  for (std::size_t at = 0; at < sent.size(); at += blockSize) {
    std::string block = sent.substr(at, blockSize);
    HTTP_FILTER_RAW_DATA record{block.data(), static_cast<DWORD>(block.size()), static_cast<DWORD>(block.size()), 0};
    raw.Notify(&pfc, &record);
    if (record.pvInData != nullptr) g_client.append(static_cast<const char*>(record.pvInData), record.cbInData);
  }
  CEndOfRequestNotification(&workers).Notify(&pfc, nullptr);
  Check(pfc.pFilterContext == nullptr);
  Check(tervalis::FilterRequest::Adopted() == tervalis::FilterRequest::Finished());

  if (g_client == sent) return 0;
  // Rebuilt: only an answer that arrived whole.
  Check(!cut || sent == response);
  const std::size_t blank = g_client.find("\r\n\r\n");
  Check(blank != std::string::npos);
  Check(std::string_view(g_client).substr(blank + 4) == body);
  std::vector<std::string> expected, kept, length;
  for (const std::string& line : HeadLines(response)) {
    if (!IsFramingLine(line)) expected.push_back(line);
  }
  for (const std::string& line : HeadLines(g_client)) {
    if (StartsWithName(line, "Content-Length")) length.push_back(line);
    else if (!IsFramingLine(line)) kept.push_back(line);
  }
  Check(kept == expected);
  Check(length.size() == 1 && length[0] == "Content-Length: " + std::to_string(body.size()));
  return 0;
}
