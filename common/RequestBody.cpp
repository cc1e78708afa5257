/*
 * Collects a posted body up to its announced length and extracts single form fields from it.
 * ReadRequestBody checks the announced length before storing anything, takes the bytes already
 * buffered, then loops on ReadClient for the rest. FormFieldValue scans the raw text and decodes
 * only the matching value, so an encoded "&" cannot split a field.
 */
#include "common/RequestBody.h"

#include <algorithm>
#include <cstring>

#include "common/Log.h"
#include "common/TextHelpers.h"
#include "platform/win32/LastError.h"

namespace {

constexpr DWORD kUnknownLength = 0xFFFFFFFFu;

}  // namespace

BodyRead ReadRequestBody(IHttpServerContext* context, std::string& body, std::size_t limit) {
  body.clear();
  if (context == nullptr) return BodyRead::kNoContext;
  const DWORD total = context->GetTotalBytes();
  // Tested before the limit, which this value would normally exceed, so that it gets its own
  // result.
  if (total == kUnknownLength) {
    LogPrint("ReadRequestBody refused a body of unknown length");
    return BodyRead::kUnknownLength;
  }
  if (total > limit) {
    LogPrint("ReadRequestBody refused a body of %u bytes, more than %zu", total, limit);
    return BodyRead::kTooLarge;
  }
  body.reserve(total);
  // The server may have read more than the body it announced: only the announced bytes count.
  const BYTE* ahead = context->GetAvailableData();
  const DWORD available = ahead != nullptr ? std::min(context->GetAvailableBytes(), total) : 0;
  body.append(reinterpret_cast<const char*>(ahead), available);
  char chunk[8192];
  while (body.size() < total) {
    // In: the room offered; out: the bytes read. With 10000 bytes left the calls ask for 8192,
    // then 1808.
    DWORD size = static_cast<DWORD>(std::min<std::size_t>(sizeof chunk, total - body.size()));
    if (!context->ReadClient(chunk, &size)) {
      LogPrint("ReadPassword BODY ReadClient failed %u", GetLastError());
      return BodyRead::kIncomplete;
    }
    // A successful read of nothing must end the loop, or it would never finish.
    if (size == 0) {
      LogPrint("ReadPassword BODY ReadClient connection closed %u", GetLastError());
      return BodyRead::kIncomplete;
    }
    // A server that answers more than was asked for is held to what was asked.
    body.append(chunk, std::min<std::size_t>(size, total - body.size()));
  }
  return BodyRead::kComplete;
}

std::string FormFieldValue(std::string_view body, std::string_view name) {
  if (name.empty()) return {};
  std::size_t start = 0;
  while (start <= body.size()) {
    std::size_t end = body.find('&', start);
    if (end == std::string_view::npos) end = body.size();
    const std::string_view field = body.substr(start, end - start);
    // The strict size comparison guarantees that the index of "=" exists.
    if (field.size() > name.size() && field.substr(0, name.size()) == name && field[name.size()] == '=') {
      std::string value(field.substr(name.size() + 1));
      // Before the percent-decoding, so an encoded plus survives: "a+b%2Bc" becomes "a b+c".
      std::replace(value.begin(), value.end(), '+', ' ');
      return UnescapeURL(value);
    }
    // After the last field this is size + 1, which ends the loop.
    start = end + 1;
  }
  return {};
}
