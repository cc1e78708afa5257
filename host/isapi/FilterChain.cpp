#include "host/isapi/FilterChain.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <type_traits>

#include "host/isapi/FilterModule.h"
#include "host/isapi/ResponseText.h"
#include "host/net/HttpMessage.h"
#include "platform/win32/Errors.h"
#include "platform/win32/LastError.h"

namespace host::isapi {
namespace {

// What one connection may take through AllocMem before it gets null.
constexpr std::size_t kMaxConnectionMemory = std::size_t{256} << 20;

using Filters = std::vector<std::unique_ptr<FilterModule>>;

// ---- texts a filter hands in -------------------------------------------------------------

using net::EqualsNoCase;

// Header names compare ignoring case only: "-" and "_" are different characters, so a filter
// that reads, replaces or removes "ZB_CRITERIA:" never touches a client's "ZB-CRITERIA:", a
// header of another name (the modules read the criterion by its exact name, never as that one).
bool SameHeaderName(std::string_view a, std::string_view b) { return EqualsNoCase(a, b); }

// A filter names a header per read: a switch, not a search of the separators per character.
bool IsTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7F) return false;
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':': case '\\':
    case '"': case '/': case '[': case ']': case '?': case '=': case '{': case '}':
      return false;
    default:
      return true;
  }
}

bool IsToken(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), IsTokenChar); }

// A header value may hold any byte but CR, LF and the other controls (a tab is allowed): a line
// break in a value would let a filter's text start a header or a body of its own.
bool IsFieldValue(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7F;
  });
}

// The request target a filter may set as "url": origin form, no blanks or controls.
bool IsRequestTarget(std::string_view text) {
  return !text.empty() && text.front() == '/' && std::none_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7F;
  });
}

// "status" (no colon) names the response's status line at SEND_RESPONSE.
bool IsStatusName(const char* raw) { return raw != nullptr && EqualsNoCase(raw, "status"); }

bool IsHttpVersion(std::string_view text) {
  return text.size() == 8 && text.substr(0, 5) == "HTTP/" && std::isdigit(static_cast<unsigned char>(text[5])) &&
         text[6] == '.' && std::isdigit(static_cast<unsigned char>(text[7]));
}

}  // namespace

bool ParseHeaderLines(std::string_view text, std::string& lines) {
  if (text.size() >= 4 && text.substr(text.size() - 4) == "\r\n\r\n") text.remove_suffix(2);
  if (text == "\r\n") text = {};
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find("\r\n");
    if (end == std::string_view::npos) return false;
    std::string_view line = rest.substr(0, end);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon)) || !IsFieldValue(line.substr(colon + 1))) {
      return false;
    }
    rest.remove_prefix(end + 2);
  }
  lines.assign(text);
  return true;
}

bool ParseHeaderName(const char* raw, bool requestLine, HeaderName& out) {
  if (raw == nullptr) return false;
  std::string_view text(raw);
  const bool colon = !text.empty() && text.back() == ':';
  if (colon) text.remove_suffix(1);
  if (!IsToken(text)) return false;
  out.name.assign(text);
  out.part = HeaderName::Part::Header;
  if (!colon && requestLine) {
    if (EqualsNoCase(text, "url")) out.part = HeaderName::Part::Url;
    if (EqualsNoCase(text, "method")) out.part = HeaderName::Part::Method;
    if (EqualsNoCase(text, "version")) out.part = HeaderName::Part::Version;
  }
  return true;
}

namespace {

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// The size protocol of GetHeader and GetServerVariable: *size in is the buffer's length, out
// the bytes written or needed, the terminating NUL included.
BOOL CopyOut(const std::string& value, void* buffer, DWORD* size) {
  if (size == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (value.size() >= 0xFFFFFFFFu) return Fail(ERROR_INSUFFICIENT_BUFFER);
  const auto needed = static_cast<DWORD>(value.size() + 1);
  if (buffer == nullptr || *size < needed) {
    *size = needed;
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  std::memcpy(buffer, value.c_str(), needed);
  *size = needed;
  return TRUE;
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Every value of `name`, joined by ", " as repeated header lines read as one. False: absent.
bool JoinValues(const HeaderList& headers, const std::string& name, std::string& value) {
  bool found = false;
  for (const auto& [headerName, headerValue] : headers) {
    if (!SameHeaderName(headerName, name)) continue;
    if (found) value += ", ";
    value += headerValue;
    found = true;
  }
  return found;
}

// Removes every header `name`; with a non-empty value puts one in the place of the first.
void ReplaceHeader(HeaderList& headers, const std::string& name, const char* value) {
  auto first = std::find_if(headers.begin(), headers.end(), [&](const auto& h) { return SameHeaderName(h.first, name); });
  const std::size_t at = static_cast<std::size_t>(first - headers.begin());
  std::erase_if(headers, [&](const auto& h) { return SameHeaderName(h.first, name); });
  if (value == nullptr || *value == '\0') return;
  headers.emplace(headers.begin() + static_cast<std::ptrdiff_t>(std::min(at, headers.size())), name, value);
}

// The host of a notification raised with no request running (end of net session, or the end
// of a request the request side never ended): nothing to read, nowhere to write.
class DetachedHost final : public FilterRequestHost {
 public:
  bool ServerVariable(const std::string&, std::string&) override { return false; }
  bool WriteDirect(const void*, std::size_t) override { return false; }
  bool SendHeadDirect(const std::string&, const std::string&) override { return false; }
  HANDLE UserToken() override { return nullptr; }
};

class Connection;

// What a filter's HTTP_FILTER_CONTEXT is embedded in: one per filter per connection. The
// context is the first member, so the pointer a filter calls back with is the slot's address.
struct FilterSlot {
  HTTP_FILTER_CONTEXT context;
  Connection* connection;
  FilterModule* module;
};
static_assert(std::is_standard_layout_v<FilterSlot> && offsetof(FilterSlot, context) == 0);

// ---- a connection ------------------------------------------------------------------------

class Connection final : public FilterConnection {
 public:
  Connection(std::shared_ptr<const Filters> filters, bool securePort);
  ~Connection() override;

  FilterOutcome PreprocHeaders(FilterRequestHost& host, RequestHead& head) override;
  FilterOutcome AuthComplete(FilterRequestHost& host, RequestHead& head) override;
  FilterOutcome SendResponse(FilterRequestHost& host, ResponseHead& head) override;
  FilterOutcome SendRawData(FilterRequestHost& host, std::string& block) override;
  void EndOfRequest(FilterRequestHost& host) override;
  std::string TakeAddedResponseHeaders() override;

  // The connection a callback's context belongs to while that connection runs a notification
  // on the calling thread; null otherwise (a context kept beyond its notification, or used
  // from another thread, reaches nothing).
  static Connection* Active(HTTP_FILTER_CONTEXT* context);

  // The callbacks' work, on the notification's thread.
  BOOL GetHeader(const char* name, void* buffer, DWORD* size);
  BOOL SetHeader(const char* name, const char* value, bool add);
  BOOL ServerVariable(const char* name, void* buffer, DWORD* size);
  BOOL AddResponseHeaders(const char* headers);
  BOOL WriteClient(const void* buffer, DWORD* bytes);
  void* AllocMem(DWORD size);
  BOOL SendResponseHeader(const char* status, const char* headers);
  BOOL UserToken(HANDLE* token);

 private:
  // How Raise treats the filters' answers.
  enum class Kind {
    Request,  // statuses as answered; a request is running from now on
    CleanUp,  // every filter that asked is called, whatever the others answered
  };
  // True (and logged) when the calling thread runs a notification of this connection already:
  // a callback's host raised another one, which would wait on itself.
  bool Reentered() const;
  // A status a filter left in HttpStatus becomes `head`'s, with its usual reason; one that is no
  // status (outside 100-999) is logged and put back.
  static void TakeRecordStatus(HTTP_FILTER_SEND_RESPONSE& record, ResponseHead& head);
  FilterOutcome Raise(FilterRequestHost& host, DWORD type, void* record, Kind kind, RequestHead* request,
                      ResponseHead* response);
  void RaiseEndOfRequest(FilterRequestHost& host);
  void ResetSlot(FilterSlot& slot);

  std::shared_ptr<const Filters> filters_;
  const bool securePort_;
  std::vector<FilterSlot> slots_;  // in call order; sized once, so the contexts never move

  // Held by each notification: the notifications of a connection never overlap. Callbacks do
  // not take it; they run on the thread that holds it (Active).
  std::mutex notifyMutex_;
  std::atomic<std::thread::id> notifyingThread_{};

  // The notification in progress.
  FilterRequestHost* host_ = nullptr;
  RequestHead* request_ = nullptr;    // PREPROC_HEADERS, AUTH_COMPLETE
  ResponseHead* response_ = nullptr;  // SEND_RESPONSE
  HTTP_FILTER_SEND_RESPONSE* responseRecord_ = nullptr;  // SEND_RESPONSE

  // The request in progress.
  bool requestOpen_ = false;
  bool responseNotified_ = false;
  std::string addedHeaders_;

  // AllocMem's memory, freed with the connection.
  std::vector<std::unique_ptr<std::byte[]>> memory_;
  std::size_t memoryBytes_ = 0;
};

// ---- callbacks: each finds its connection through the context it is given ----------------

template <typename Work>
BOOL Guarded(HTTP_FILTER_CONTEXT* context, Work work) noexcept {
  Connection* connection = Connection::Active(context);
  if (connection == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  try {
    return work(*connection);
  } catch (...) {
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
}

BOOL CbGetServerVariable(HTTP_FILTER_CONTEXT* pfc, char* name, void* buffer, DWORD* size) {
  return Guarded(pfc, [&](Connection& c) { return c.ServerVariable(name, buffer, size); });
}
BOOL CbAddResponseHeaders(HTTP_FILTER_CONTEXT* pfc, char* headers, DWORD) {
  return Guarded(pfc, [&](Connection& c) { return c.AddResponseHeaders(headers); });
}
BOOL CbWriteClient(HTTP_FILTER_CONTEXT* pfc, void* buffer, DWORD* bytes, DWORD) {
  return Guarded(pfc, [&](Connection& c) { return c.WriteClient(buffer, bytes); });
}
void* CbAllocMem(HTTP_FILTER_CONTEXT* pfc, DWORD size, DWORD) {
  void* memory = nullptr;
  Guarded(pfc, [&](Connection& c) {
    memory = c.AllocMem(size);
    return memory != nullptr ? TRUE : FALSE;
  });
  return memory;
}
BOOL CbServerSupportFunction(HTTP_FILTER_CONTEXT* pfc, DWORD request, void* data, std::uintptr_t ul1, std::uintptr_t) {
  return Guarded(pfc, [&](Connection& c) {
    if (request != SF_REQ_SEND_RESPONSE_HEADER) return Fail(ERROR_INVALID_PARAMETER);
    return c.SendResponseHeader(static_cast<const char*>(data), reinterpret_cast<const char*>(ul1));
  });
}
BOOL CbGetHeader(HTTP_FILTER_CONTEXT* pfc, char* name, void* buffer, DWORD* size) {
  return Guarded(pfc, [&](Connection& c) { return c.GetHeader(name, buffer, size); });
}
BOOL CbSetHeader(HTTP_FILTER_CONTEXT* pfc, char* name, char* value) {
  return Guarded(pfc, [&](Connection& c) { return c.SetHeader(name, value, false); });
}
BOOL CbAddHeader(HTTP_FILTER_CONTEXT* pfc, char* name, char* value) {
  return Guarded(pfc, [&](Connection& c) { return c.SetHeader(name, value, true); });
}
BOOL CbGetUserToken(HTTP_FILTER_CONTEXT* pfc, HANDLE* token) {
  return Guarded(pfc, [&](Connection& c) { return c.UserToken(token); });
}

// ---- Connection --------------------------------------------------------------------------

Connection::Connection(std::shared_ptr<const Filters> filters, bool securePort)
    : filters_(std::move(filters)), securePort_(securePort) {
  slots_.resize(filters_->size());
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    slots_[i].module = (*filters_)[i].get();
    slots_[i].context.pFilterContext = nullptr;
    ResetSlot(slots_[i]);
  }
}

Connection::~Connection() {
  std::lock_guard lock(notifyMutex_);
  DetachedHost detached;
  // The request side ends each request; one it left open is ended here, before the session.
  if (requestOpen_) RaiseEndOfRequest(detached);
  Raise(detached, SF_NOTIFY_END_OF_NET_SESSION, nullptr, Kind::CleanUp, nullptr, nullptr);
}

// Everything but pFilterContext is the host's: written again before every call, so a filter
// that overwrote a field of its context cannot steer the callbacks elsewhere.
void Connection::ResetSlot(FilterSlot& slot) {
  HTTP_FILTER_CONTEXT& context = slot.context;
  context.cbSize = sizeof(HTTP_FILTER_CONTEXT);
  context.Revision = HTTP_FILTER_REVISION;
  context.ServerContext = &slot;
  context.ulReserved = 0;
  context.fIsSecurePort = securePort_ ? TRUE : FALSE;
  context.GetServerVariable = CbGetServerVariable;
  context.AddResponseHeaders = CbAddResponseHeaders;
  context.WriteClient = CbWriteClient;
  context.AllocMem = CbAllocMem;
  context.ServerSupportFunction = CbServerSupportFunction;
  slot.connection = this;
}

Connection* Connection::Active(HTTP_FILTER_CONTEXT* context) {
  if (context == nullptr) return nullptr;
  auto* slot = reinterpret_cast<FilterSlot*>(context);
  if (context->ServerContext != slot) return nullptr;
  Connection* connection = slot->connection;
  if (connection == nullptr || connection->notifyingThread_.load() != std::this_thread::get_id()) return nullptr;
  return connection;
}

bool Connection::Reentered() const {
  if (notifyingThread_.load() != std::this_thread::get_id()) return false;
  ReportFilterFailure("a filter notification was raised from inside another one of the same connection; refused");
  return true;
}

FilterOutcome Connection::Raise(FilterRequestHost& host, DWORD type, void* record, Kind kind, RequestHead* request,
                                ResponseHead* response) {
  // The caller holds notifyMutex_.
  host_ = &host;
  request_ = request;
  response_ = response;
  notifyingThread_.store(std::this_thread::get_id());
  if (kind == Kind::Request) requestOpen_ = true;

  FilterOutcome outcome = FilterOutcome::Continue;
  for (FilterSlot& slot : slots_) {
    if (!slot.module->Wants(type, securePort_)) continue;
    ResetSlot(slot);
    const DWORD status = slot.module->Notify(&slot.context, type, record);
    if (kind == Kind::CleanUp) continue;
    // A withheld block is gone: the filters after this one have nothing to see.
    const bool withheld =
        type == SF_NOTIFY_SEND_RAW_DATA && static_cast<const HTTP_FILTER_RAW_DATA*>(record)->cbInData == 0;
    bool stop = true;
    switch (status) {
      case SF_STATUS_REQ_NEXT_NOTIFICATION:
        stop = withheld;
        break;
      case SF_STATUS_REQ_HANDLED_NOTIFICATION:
        break;
      case SF_STATUS_REQ_FINISHED:
        outcome = FilterOutcome::Finished;
        break;
      case SF_STATUS_REQ_FINISHED_KEEP_CONN:
        outcome = FilterOutcome::FinishedKeepConn;
        break;
      case SF_STATUS_REQ_ERROR:
        outcome = FilterOutcome::Error;
        break;
      default:
        ReportFilterFailure("filter " + slot.module->Path().string() + " answered the unknown status " +
                            std::to_string(status));
        outcome = FilterOutcome::Error;
        break;
    }
    if (stop) break;
  }

  notifyingThread_.store(std::thread::id{});
  host_ = nullptr;
  request_ = nullptr;
  response_ = nullptr;
  return outcome;
}

FilterOutcome Connection::PreprocHeaders(FilterRequestHost& host, RequestHead& head) {
  if (Reentered()) return FilterOutcome::Error;
  std::lock_guard lock(notifyMutex_);
  HTTP_FILTER_PREPROC_HEADERS record{CbGetHeader, CbSetHeader, CbAddHeader, 0, 0};
  return Raise(host, SF_NOTIFY_PREPROC_HEADERS, &record, Kind::Request, &head, nullptr);
}

FilterOutcome Connection::AuthComplete(FilterRequestHost& host, RequestHead& head) {
  if (Reentered()) return FilterOutcome::Error;
  std::lock_guard lock(notifyMutex_);
  HTTP_FILTER_AUTH_COMPLETE_INFO record{CbGetHeader, CbSetHeader, CbAddHeader, CbGetUserToken, 0, FALSE, 0};
  return Raise(host, SF_NOTIFY_AUTH_COMPLETE, &record, Kind::Request, &head, nullptr);
}

FilterOutcome Connection::SendResponse(FilterRequestHost& host, ResponseHead& head) {
  if (Reentered()) return FilterOutcome::Error;
  std::lock_guard lock(notifyMutex_);
  // Once per request: a second head of the same request goes out as the filters left the first.
  if (responseNotified_) return FilterOutcome::Continue;
  responseNotified_ = true;
  HTTP_FILTER_SEND_RESPONSE record{CbGetHeader, CbSetHeader, CbAddHeader, head.status, 0};
  responseRecord_ = &record;
  const FilterOutcome outcome = Raise(host, SF_NOTIFY_SEND_RESPONSE, &record, Kind::Request, nullptr, &head);
  responseRecord_ = nullptr;
  TakeRecordStatus(record, head);
  return outcome;
}

void Connection::TakeRecordStatus(HTTP_FILTER_SEND_RESPONSE& record, ResponseHead& head) {
  if (record.HttpStatus == head.status) return;
  std::string reason;
  if (record.HttpStatus <= 999 && ParseStatusText(std::to_string(record.HttpStatus), head.status, reason)) {
    head.reason = std::move(reason);
    return;
  }
  ReportFilterFailure("a filter set the response status " + std::to_string(record.HttpStatus) +
                      ", which is no status; the answer keeps " + std::to_string(head.status));
  record.HttpStatus = head.status;
}

FilterOutcome Connection::SendRawData(FilterRequestHost& host, std::string& block) {
  if (Reentered()) return FilterOutcome::Error;
  std::lock_guard lock(notifyMutex_);
  // An empty block carries nothing for a filter to see or change.
  if (block.empty()) return FilterOutcome::Continue;
  if (block.size() > 0xFFFFFFFFu) return FilterOutcome::Error;
  // The filters may change the bytes in place: they get the block's bytes, which live through
  // the chain (taken, not copied: the block is set again from what the filters leave below).
  std::string working = std::move(block);
  HTTP_FILTER_RAW_DATA record{working.data(), static_cast<DWORD>(working.size()), static_cast<DWORD>(working.size()), 0};
  FilterOutcome outcome = Raise(host, SF_NOTIFY_SEND_RAW_DATA, &record, Kind::Request, nullptr, nullptr);
  if (record.cbInData == 0) {
    block.clear();
  } else if (record.pvInData == nullptr) {
    ReportFilterFailure("a filter left a raw block of " + std::to_string(record.cbInData) + " bytes at no address");
    block.clear();
    outcome = FilterOutcome::Error;
  } else if (record.pvInData == working.data() && record.cbInData > working.size()) {
    // Our own block grown by a count alone: the bytes past it are not the block's.
    ReportFilterFailure("a filter left a raw block of " + std::to_string(record.cbInData) + " bytes in a buffer of " +
                        std::to_string(working.size()));
    block.clear();
    outcome = FilterOutcome::Error;
  } else if (record.pvInData == working.data()) {
    // The block as the chain left it, in place: kept without a copy.
    working.resize(record.cbInData);
    block = std::move(working);
  } else {
    // The bytes may be the filter's own memory: copied out before anything else runs.
    block.assign(static_cast<const char*>(record.pvInData), record.cbInData);
  }
  return outcome;
}

void Connection::EndOfRequest(FilterRequestHost& host) {
  if (Reentered()) return;
  std::lock_guard lock(notifyMutex_);
  RaiseEndOfRequest(host);
}

void Connection::RaiseEndOfRequest(FilterRequestHost& host) {
  Raise(host, SF_NOTIFY_END_OF_REQUEST, nullptr, Kind::CleanUp, nullptr, nullptr);
  requestOpen_ = false;
  responseNotified_ = false;
  addedHeaders_.clear();
}

std::string Connection::TakeAddedResponseHeaders() {
  if (notifyingThread_.load() == std::this_thread::get_id()) return std::exchange(addedHeaders_, std::string());
  std::lock_guard lock(notifyMutex_);
  return std::exchange(addedHeaders_, std::string());
}

BOOL Connection::GetHeader(const char* name, void* buffer, DWORD* size) {
  HeaderName header;
  if (!ParseHeaderName(name, request_ != nullptr, header)) return Fail(ERROR_INVALID_PARAMETER);
  std::string value;
  if (request_ != nullptr) {
    switch (header.part) {
      case HeaderName::Part::Url: return CopyOut(request_->url, buffer, size);
      case HeaderName::Part::Method: return CopyOut(request_->method, buffer, size);
      case HeaderName::Part::Version: return CopyOut(request_->version, buffer, size);
      case HeaderName::Part::Header: break;
    }
    if (!JoinValues(request_->headers, header.name, value)) return Fail(ERROR_INVALID_INDEX);
  } else if (response_ != nullptr) {
    if (IsStatusName(name)) {
      if (responseRecord_ != nullptr) TakeRecordStatus(*responseRecord_, *response_);
      return CopyOut(std::to_string(response_->status) + " " + response_->reason, buffer, size);
    }
    if (!JoinValues(response_->headers, header.name, value)) return Fail(ERROR_INVALID_INDEX);
  } else {
    return Fail(ERROR_INVALID_PARAMETER);  // no head in this notification
  }
  return CopyOut(value, buffer, size);
}

BOOL Connection::SetHeader(const char* name, const char* value, bool add) {
  HeaderName header;
  if (!ParseHeaderName(name, request_ != nullptr, header)) return Fail(ERROR_INVALID_PARAMETER);
  if (value != nullptr && !IsFieldValue(value)) return Fail(ERROR_INVALID_PARAMETER);
  HeaderList* headers = nullptr;
  if (request_ != nullptr) {
    // Counted before the change: a refused one only makes a reader look again.
    ++request_->changes;
    headers = &request_->headers;
    const std::string_view text = value != nullptr ? value : "";
    switch (header.part) {
      case HeaderName::Part::Url:
        if (add || !IsRequestTarget(text)) return Fail(ERROR_INVALID_PARAMETER);
        request_->url.assign(text);
        return TRUE;
      case HeaderName::Part::Method:
        if (add || !IsToken(text)) return Fail(ERROR_INVALID_PARAMETER);
        request_->method.assign(text);
        return TRUE;
      case HeaderName::Part::Version:
        if (add || !IsHttpVersion(text)) return Fail(ERROR_INVALID_PARAMETER);
        request_->version.assign(text);
        return TRUE;
      case HeaderName::Part::Header:
        break;
    }
  } else if (response_ != nullptr) {
    if (IsStatusName(name)) {
      // The status line: "404 Not Found", or the code alone for its usual reason.
      ResponseHead status;
      if (add || value == nullptr || !ParseStatusText(value, status.status, status.reason)) {
        return Fail(ERROR_INVALID_PARAMETER);
      }
      response_->status = status.status;
      response_->reason = std::move(status.reason);
      if (responseRecord_ != nullptr) responseRecord_->HttpStatus = status.status;
      return TRUE;
    }
    headers = &response_->headers;
  } else {
    return Fail(ERROR_INVALID_PARAMETER);  // no head in this notification
  }
  if (add) {
    if (value == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    headers->emplace_back(header.name, value);
  } else {
    ReplaceHeader(*headers, header.name, value);
  }
  return TRUE;
}

BOOL Connection::ServerVariable(const char* name, void* buffer, DWORD* size) {
  if (name == nullptr || *name == '\0') return Fail(ERROR_INVALID_PARAMETER);
  std::string value;
  if (!host_->ServerVariable(name, value)) return Fail(ERROR_INVALID_INDEX);
  return CopyOut(value, buffer, size);
}

BOOL Connection::AddResponseHeaders(const char* headers) {
  std::string lines;
  if (headers == nullptr || !ParseHeaderLines(headers, lines)) return Fail(ERROR_INVALID_PARAMETER);
  addedHeaders_ += lines;
  return TRUE;
}

BOOL Connection::WriteClient(const void* buffer, DWORD* bytes) {
  if (bytes == nullptr || (buffer == nullptr && *bytes != 0)) return Fail(ERROR_INVALID_PARAMETER);
  if (*bytes == 0) return TRUE;
  if (!host_->WriteDirect(buffer, *bytes)) return Fail(ERROR_WRITE_FAULT);
  return TRUE;
}

void* Connection::AllocMem(DWORD size) {
  const std::size_t bytes = std::max<std::size_t>(size, 1);
  if (bytes > kMaxConnectionMemory - memoryBytes_) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  memory_.push_back(std::make_unique<std::byte[]>(bytes));
  memoryBytes_ += bytes;
  return memory_.back().get();
}

BOOL Connection::SendResponseHeader(const char* status, const char* headers) {
  const std::string_view statusText = status != nullptr ? status : "200 OK";
  if (statusText.size() < 3 || !std::all_of(statusText.begin(), statusText.begin() + 3, [](char c) { return c >= '0' && c <= '9'; }) ||
      (statusText.size() > 3 && statusText[3] != ' ') || !IsFieldValue(statusText)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  std::string lines;
  if (!ParseHeaderLines(headers != nullptr ? headers : "", lines)) return Fail(ERROR_INVALID_PARAMETER);
  // Headers added earlier in the request go out with this head.
  lines += std::exchange(addedHeaders_, std::string());
  if (!host_->SendHeadDirect(std::string(statusText), lines)) return Fail(ERROR_WRITE_FAULT);
  return TRUE;
}

BOOL Connection::UserToken(HANDLE* token) {
  if (token == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  HANDLE user = host_->UserToken();
  if (user == nullptr || user == INVALID_HANDLE_VALUE) return Fail(ERROR_NO_TOKEN);
  *token = user;
  return TRUE;
}

// ---- the chain ---------------------------------------------------------------------------

class LoadedChain final : public FilterChain {
 public:
  explicit LoadedChain(Filters loadOrder) {
    // Call order: priority, highest first; equal priorities keep the load order.
    std::stable_sort(loadOrder.begin(), loadOrder.end(),
                     [](const auto& a, const auto& b) { return a->Priority() > b->Priority(); });
    filters_ = std::make_shared<const Filters>(std::move(loadOrder));
  }

  bool Wants(DWORD notification, bool securePort) const override {
    return std::any_of(filters_->begin(), filters_->end(),
                       [&](const auto& filter) { return filter->Wants(notification, securePort); });
  }

  std::unique_ptr<FilterConnection> OpenConnection(bool securePort) override {
    return std::make_unique<Connection>(filters_, securePort);
  }

  void Terminate() override {
    if (terminated_.exchange(true)) return;
    std::vector<FilterModule*> reverseLoad;
    for (const auto& filter : *filters_) reverseLoad.push_back(filter.get());
    std::sort(reverseLoad.begin(), reverseLoad.end(),
              [](const FilterModule* a, const FilterModule* b) { return a->LoadIndex() > b->LoadIndex(); });
    for (FilterModule* filter : reverseLoad) filter->Terminate(0);
  }

 private:
  // Shared with the connections, so a library stays loaded while a connection can still call it.
  std::shared_ptr<const Filters> filters_;
  std::atomic<bool> terminated_{false};
};

}  // namespace

std::unique_ptr<FilterChain> LoadFilterChain(const std::vector<std::filesystem::path>& libraries, std::string& error) {
  try {
    Filters filters;
    for (std::size_t i = 0; i < libraries.size(); ++i) {
      std::unique_ptr<FilterModule> filter = FilterModule::Load(libraries[i], i, error);
      if (!filter) {
        // The filters that started are told to stop before they are unloaded.
        for (auto started = filters.rbegin(); started != filters.rend(); ++started) (*started)->Terminate(0);
        return nullptr;
      }
      filters.push_back(std::move(filter));
    }
    return std::make_unique<LoadedChain>(std::move(filters));
  } catch (const std::exception& e) {
    error = std::string("filters cannot be loaded: ") + e.what();
    return nullptr;
  }
}

}  // namespace host::isapi
