/*
 * A filter library that reports the notifications it gets and acts on commands carried in the
 * request's X-Test-Filter header. HttpFilterProc is the hub: it copies the current hooks, finds or
 * creates the connection's state, and hands the notification to the handler for its type. The
 * command text is stored at PREPROC_HEADERS and parsed again at later notifications, so one header
 * can steer a whole request. Verbs that return a status or throw are looked at after the handler,
 * so its changes are made first. The hooks are shared by all connections under a mutex; the state
 * belongs to one connection.
 */
#include "tests/support/testfilter/TestFilter.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iterator>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/security/Token.h"
#include "platform/win32/Handle.h"

// C linkage keeps the entry points' names unmangled, and default visibility exports them even if
// the library is built with hidden symbols, so a host can look them up by name.
#define QD_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using quodeck::test::TestFilterHooks;

constexpr const char* kName = QD_TEST_FILTER_NAME;
// The fallback for GetFilterVersion when neither the hooks nor the environment name any flags.
constexpr DWORD kAllNotifications = SF_NOTIFY_PREPROC_HEADERS | SF_NOTIFY_AUTH_COMPLETE | SF_NOTIFY_SEND_RESPONSE |
                                    SF_NOTIFY_SEND_RAW_DATA | SF_NOTIFY_END_OF_REQUEST | SF_NOTIFY_END_OF_NET_SESSION;

std::mutex g_hooksMutex;
TestFilterHooks g_hooks;

// Returns a copy so that the mutex is released before a hook is called; a hook may therefore set
// new hooks without a deadlock.
TestFilterHooks Hooks() {
  std::lock_guard lock(g_hooksMutex);
  return g_hooks;
}

// What the filter keeps per connection, in AllocMem memory that pFilterContext points at.
struct ConnectionState {
  // Goes up at each PREPROC_HEADERS and is not reset with the per-request fields. The struct holds
  // only plain data because StateOf makes it by zeroing raw memory: no constructor or destructor
  // runs.
  unsigned requests;
  char commands[1024];  // this request's "X-Test-Filter:" value
  char trace[256];      // this request's notifications so far
  char held[65536];     // rawhold, rebuild: the blocks withheld so far in this request
  // Stays at or below the size of held; the room checks in SendRawData subtract it from that size
  // and would wrap round otherwise.
  unsigned heldBytes;
};

// The hook gets a pointer into a temporary string, so it must copy the line if it wants to keep it
// after returning.
void Record(const TestFilterHooks& hooks, const std::string& line) {
  if (hooks.record != nullptr) hooks.record((std::string(kName) + " " + line).c_str());
}

// Cuts text that is too long and still ends it with a NUL: a 1024-byte target takes at most 1023
// characters.
void CopyText(char* target, std::size_t size, const std::string& text) { std::snprintf(target, size, "%s", text.c_str()); }

// This filter's commands of the request: (verb, argument) pairs.
std::vector<std::pair<std::string, std::string>> Commands(const ConnectionState* state) {
  // For a filter named A, "A.url=/x; B.add=Y:1; *.trace" gives ("url", "/x") and ("trace", "").
  // The first dot ends the filter's name and the first "=" ends the verb, so an argument may hold
  // both characters, but not ";".
  std::vector<std::pair<std::string, std::string>> out;
  if (state == nullptr) return out;
  std::string text = state->commands;
  std::size_t start = 0;
  // A start equal to the size yields one last empty command, which is dropped for want of a dot;
  // start then passes the size and the loop ends.
  while (start <= text.size()) {
    std::size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    std::string command = text.substr(start, end - start);
    start = end + 1;
    while (!command.empty() && command.front() == ' ') command.erase(0, 1);
    const std::size_t dot = command.find('.');
    if (dot == std::string::npos) continue;
    const std::string who = command.substr(0, dot);
    if (who != kName && who != "*") continue;
    const std::string rest = command.substr(dot + 1);
    const std::size_t equals = rest.find('=');
    out.emplace_back(rest.substr(0, equals), equals == std::string::npos ? "" : rest.substr(equals + 1));
  }
  return out;
}

bool ReadHeader(PFN_SF_GETHEADER getHeader, HTTP_FILTER_CONTEXT* pfc, const std::string& name, std::string& value) {
  DWORD size = 0;
  std::string nameText = name;
  // Asks for the size first: with no buffer the call is expected to fail and leave the needed size
  // behind. Success here, or a size of 0, counts as no header, and value is left as it was.
  if (getHeader(pfc, nameText.data(), nullptr, &size) || size == 0) return false;
  std::vector<char> buffer(size);
  if (!getHeader(pfc, nameText.data(), buffer.data(), &size)) return false;
  value.assign(buffer.data());
  return true;
}

// Keeps the colon with the name, as the header calls here expect: "X-A:1" gives "X-A:" and "1",
// and "X-A" gives "X-A:" and an empty value. Only the first colon splits, so a value may contain
// more.
std::pair<std::string, std::string> SplitNameValue(const std::string& arg) {
  const std::size_t colon = arg.find(':');
  if (colon == std::string::npos) return {arg + ":", ""};
  return {arg.substr(0, colon + 1), arg.substr(colon + 1)};
}

// Gives 0 for a verb that names no status; HttpFilterProc takes that as a sign to go on to the
// next command.
DWORD StatusOf(const std::string& verb) {
  if (verb == "handled") return SF_STATUS_REQ_HANDLED_NOTIFICATION;
  if (verb == "finished") return SF_STATUS_REQ_FINISHED;
  if (verb == "finishedkeep") return SF_STATUS_REQ_FINISHED_KEEP_CONN;
  if (verb == "error") return SF_STATUS_REQ_ERROR;
  return 0;
}

void AnswerForbidden(HTTP_FILTER_CONTEXT* pfc) {
  char status[] = "403 Forbidden";
  // The length 9 is that of the body "forbidden" and has to change together with it and with the
  // byte count below.
  char headers[] = "Content-Type: text/plain\r\nContent-Length: 9\r\n";
  pfc->ServerSupportFunction(pfc, SF_REQ_SEND_RESPONSE_HEADER, status, reinterpret_cast<std::uintptr_t>(headers), 0);
  char body[] = "forbidden";
  DWORD bytes = 9;
  pfc->WriteClient(pfc, body, &bytes, 0);
}

ConnectionState* StateOf(HTTP_FILTER_CONTEXT* pfc) {
  // The first notification of a connection allocates the state and later ones find it again. If
  // the allocation fails, the pointer stays null and the next notification tries once more.
  if (pfc->pFilterContext == nullptr) {
    void* memory = pfc->AllocMem(pfc, sizeof(ConnectionState), 0);
    if (memory == nullptr) return nullptr;
    std::memset(memory, 0, sizeof(ConnectionState));
    pfc->pFilterContext = memory;
  }
  return static_cast<ConnectionState*>(pfc->pFilterContext);
}

void PreprocHeaders(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_PREPROC_HEADERS* headers, ConnectionState* state) {
  std::string commands;
  // The result is ignored on purpose: without the header, commands stays empty, and copying it
  // clears what an earlier request on the same connection had asked for.
  ReadHeader(headers->GetHeader, pfc, "X-Test-Filter:", commands);
  CopyText(state->commands, sizeof state->commands, commands);
  for (const auto& [verb, arg] : Commands(state)) {
    std::string value = arg;
    if (verb == "url") {
      char name[] = "url";
      headers->SetHeader(pfc, name, value.data());
    } else if (verb == "remove" || verb == "empty") {
      std::string name = arg + ":";
      char empty[] = "";
      // A null value asks for the header's removal, while an empty string keeps it with no value.
      headers->SetHeader(pfc, name.data(), verb == "remove" ? nullptr : empty);
    } else if (verb == "add") {
      auto [name, headerValue] = SplitNameValue(arg);
      headers->AddHeader(pfc, name.data(), headerValue.data());
    } else if (verb == "respheader") {
      auto [name, headerValue] = SplitNameValue(arg);
      std::string line = name + " " + headerValue + "\r\n";
      pfc->AddResponseHeaders(pfc, line.data(), 0);
    }
  }
}

// The steered actions at AUTH_COMPLETE that change the request or its token.
void AuthComplete(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_AUTH_COMPLETE_INFO* auth, ConnectionState* state) {
  for (const auto& [verb, arg] : Commands(state)) {
    if (verb == "authurl") {
      std::string value = arg;
      char name[] = "url";
      auth->SetHeader(pfc, name, value.data());
    } else if (verb == "closetoken") {
      HANDLE token = nullptr;
      if (auth->GetUserToken(pfc, &token)) CloseHandle(token);
    }
  }
}

// The filter answers the request itself at PREPROC_HEADERS: a 302 through
// SF_REQ_SEND_RESPONSE_HEADER with no body, or a whole raw answer through WriteClient alone.
// True when it answered.
bool AnswerAtPreproc(HTTP_FILTER_CONTEXT* pfc, ConnectionState* state) {
  // The first redirect or rawanswer decides and the rest are ignored. PreprocHeaders has already
  // run, so response headers added by respheader are in place before the answer goes out.
  for (const auto& [verb, arg] : Commands(state)) {
    if (verb == "redirect") {
      char status[] = "302 Object Moved";
      std::string headers = "Location: " + arg + "\r\n";
      pfc->ServerSupportFunction(pfc, SF_REQ_SEND_RESPONSE_HEADER, status, reinterpret_cast<std::uintptr_t>(headers.data()), 0);
      return true;
    }
    if (verb == "rawanswer") {
      std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(arg.size()) +
                           "\r\n\r\n" + arg;
      DWORD bytes = static_cast<DWORD>(answer.size());
      pfc->WriteClient(pfc, answer.data(), &bytes, 0);
      return true;
    }
  }
  return false;
}

void SendResponse(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_SEND_RESPONSE* response, ConnectionState* state) {
  for (const auto& [verb, arg] : Commands(state)) {
    if (verb == "setresp") {
      auto [name, value] = SplitNameValue(arg);
      response->SetHeader(pfc, name.data(), value.data());
    } else if (verb == "addresp") {
      auto [name, value] = SplitNameValue(arg);
      response->AddHeader(pfc, name.data(), value.data());
    } else if (verb == "dropresp") {
      std::string name = arg + ":";
      response->SetHeader(pfc, name.data(), nullptr);
    } else if (verb == "copyresp") {
      const std::size_t arrow = arg.find('>');
      if (arrow == std::string::npos) continue;
      const std::string from = arg.substr(0, arrow);
      std::string value;
      // "status" is asked for without a colon because it names the status line, not a header
      // field. A missing source is written as "(none)", so the target header appears either way.
      if (!ReadHeader(response->GetHeader, pfc, from == "status" ? from : from + ":", value)) value = "(none)";
      std::string target = arg.substr(arrow + 1) + ":";
      response->SetHeader(pfc, target.data(), value.data());
    } else if (verb == "status") {
      response->HttpStatus = static_cast<DWORD>(std::strtoul(arg.c_str(), nullptr, 10));
    } else if (verb == "statusline") {
      char name[] = "status";
      std::string value = arg;
      response->SetHeader(pfc, name, value.data());
    } else if (verb == "trace") {
      std::string trace;
      ReadHeader(response->GetHeader, pfc, "X-Filter-Trace:", trace);
      // Adds to what earlier filters left, separated by a space, so the header shows the order in
      // which they ran. This notification is already in the trace, since HttpFilterProc appends it
      // before calling the handler.
      trace += (trace.empty() ? "" : " ") + std::string(kName) + ":" + state->trace;
      char name[] = "X-Filter-Trace:";
      response->SetHeader(pfc, name, trace.data());
    } else if (verb == "count") {
      std::string name = std::string("X-Filter-") + kName + "-Requests:";
      std::string value = std::to_string(state->requests);
      response->SetHeader(pfc, name.data(), value.data());
    }
  }
}

// Every <from> in `text` turned into <to>; `arg` is "<from>><to>". False when `arg` is no such
// pair.
bool ReplaceAll(const std::string& arg, const std::string& text, std::string& out) {
  const std::size_t arrow = arg.find('>');
  // An empty <from> must be refused: it would match at each position without moving forward, and
  // the loop below would not end.
  if (arrow == std::string::npos || arrow == 0) return false;
  const std::string from = arg.substr(0, arrow);
  const std::string to = arg.substr(arrow + 1);
  out.clear();
  for (std::size_t at = 0;;) {
    const std::size_t hit = text.find(from, at);
    // After the last hit, hit is npos and the count is huge, so substr takes everything up to the
    // end of the text.
    out += text.substr(at, hit - at);
    if (hit == std::string::npos) break;
    out += to;
    // Goes on behind the match in the source text, so inserted text is not searched again: "a>aa"
    // turns "aba" into "aabaa".
    at = hit + from.size();
  }
  return true;
}

bool SameName(const std::string& a, const char* b) {
  // The sizes are compared first so that equal does not read past the end of b. The casts are
  // needed because tolower is undefined for negative char values.
  return a.size() == std::strlen(b) && std::equal(a.begin(), a.end(), b, [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// rebuild: the answer held so far (head and body as they went out), when it is whole, rebuilt as
// a filter that changes a page does it: the body un-chunked, every <from> turned into <to>, and
// the head without Transfer-Encoding and with the new body's Content-Length (in place of the old
// one, else last). False while the answer is not whole yet: its head unfinished, fewer body bytes
// than its Content-Length, or a chunked body before its last chunk.
bool Rebuild(const std::string& held, const std::string& arg, std::string& out) {
  const std::size_t headEnd = held.find("\r\n\r\n");
  if (headEnd == std::string::npos) return false;
  std::vector<std::pair<std::string, std::string>> fields;
  const std::size_t statusEnd = held.find("\r\n");
  const std::string statusLine = held.substr(0, statusEnd);
  // The last field's line ends at headEnd, which moves at to headEnd + 2 and stops the loop; a
  // head with only a status line starts there and has no fields.
  for (std::size_t at = statusEnd + 2; at < headEnd + 2;) {
    const std::size_t end = held.find("\r\n", at);
    const std::string line = held.substr(at, end - at);
    at = end + 2;
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) return false;
    std::size_t valueAt = colon + 1;
    while (valueAt < line.size() && line[valueAt] == ' ') ++valueAt;
    fields.emplace_back(line.substr(0, colon), line.substr(valueAt));
  }
  bool chunked = false;
  // -1 stands for no Content-Length. Without that field or chunking the end of the body can't be
  // known, so the answer does not count as whole.
  long long length = -1;
  for (const auto& [name, value] : fields) {
    if (SameName(name, "Transfer-Encoding") && SameName(value, "chunked")) chunked = true;
    if (SameName(name, "Content-Length")) length = std::atoll(value.c_str());
  }
  const std::string raw = held.substr(headEnd + 4);
  std::string body;
  if (chunked) {
    for (std::size_t at = 0;;) {
      const std::size_t lineEnd = raw.find("\r\n", at);
      if (lineEnd == std::string::npos) return false;
      // The size is hexadecimal, and parsing stops at the first other character, so "1a;x=y" gives
      // 26 and a chunk extension is ignored.
      const std::size_t size = std::strtoul(raw.substr(at, lineEnd - at).c_str(), nullptr, 16);
      if (size == 0) {
        // The last chunk counts only with the empty line behind it; while just "0\r\n" has
        // arrived, more is awaited.
        if (raw.compare(lineEnd + 2, 2, "\r\n") != 0) return false;
        break;
      }
      if (raw.size() < lineEnd + 2 + size + 2) return false;
      body += raw.substr(lineEnd + 2, size);
      // Steps over the size line, the data and its line end. In "5\r\nhello\r\n0\r\n\r\n" lineEnd
      // is 1, the data starts at 3 and the next size line at 10.
      at = lineEnd + 2 + size + 2;
    }
  } else {
    // The negative case is tested first because the cast would turn it into a huge size.
    if (length < 0 || raw.size() < static_cast<std::size_t>(length)) return false;
    body = raw.substr(0, static_cast<std::size_t>(length));
  }
  std::string rebuilt;
  if (!ReplaceAll(arg, body, rebuilt)) return false;
  std::erase_if(fields, [](const auto& field) { return SameName(field.first, "Transfer-Encoding"); });
  const std::string newLength = std::to_string(rebuilt.size());
  bool placed = false;
  for (auto& [name, value] : fields) {
    if (SameName(name, "Content-Length")) {
      value = newLength;
      placed = true;
    }
  }
  if (!placed) fields.emplace_back("Content-Length", newLength);
  out = statusLine + "\r\n";
  for (const auto& [name, value] : fields) out += name + ": " + value + "\r\n";
  out += "\r\n" + rebuilt;
  return true;
}

void SendRawData(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_RAW_DATA* raw, ConnectionState* state) {
  for (const auto& [verb, arg] : Commands(state)) {
    // Checked before each command, since an earlier one may have withheld the block; nothing is
    // then left for the rest to work on.
    if (raw->pvInData == nullptr || raw->cbInData == 0) return;
    // Read anew for each command, so a command works on what the one before it left: two
    // rawreplace commands act one after the other.
    std::string block(static_cast<const char*>(raw->pvInData), raw->cbInData);
    if ((verb == "rebuild" || verb == "rebuildown") && block.size() <= sizeof state->held - state->heldBytes) {
      std::memcpy(state->held + state->heldBytes, block.data(), block.size());
      state->heldBytes += static_cast<unsigned>(block.size());
      std::string rebuilt;
      if (!Rebuild(std::string(state->held, state->heldBytes), arg, rebuilt)) {
        // A null pointer with zero counts withholds the block; its bytes are already copied to
        // held and go out later with the rebuilt answer.
        raw->pvInData = nullptr;
        raw->cbInData = 0;
        raw->cbInBuffer = 0;
        continue;
      }
      // Empties the store for the next answer. The copy into held below is sound because rebuilt
      // is a separate string and does not overlap it.
      state->heldBytes = 0;
      // rebuildown hands the answer back in the filter's own memory, rebuild in a bigger block
      // from AllocMem.
      void* memory = verb == "rebuildown" && rebuilt.size() <= sizeof state->held
                         ? state->held
                         : pfc->AllocMem(pfc, static_cast<DWORD>(rebuilt.size()), 0);
      if (memory == nullptr) continue;
      std::memcpy(memory, rebuilt.data(), rebuilt.size());
      raw->pvInData = memory;
      raw->cbInData = static_cast<DWORD>(rebuilt.size());
      raw->cbInBuffer = verb == "rebuildown" ? static_cast<DWORD>(sizeof state->held) : raw->cbInData;
    } else if (verb == "rawhold" && block.find(arg) == std::string::npos &&
        block.size() <= sizeof state->held - state->heldBytes) {
      // Keeps the block back until one arrives that contains the argument. The search covers one
      // block at a time, so text split across two blocks is not found.
      std::memcpy(state->held + state->heldBytes, block.data(), block.size());
      state->heldBytes += static_cast<unsigned>(block.size());
      raw->pvInData = nullptr;
      raw->cbInData = 0;
      raw->cbInBuffer = 0;
    } else if (verb == "rawhold" && state->heldBytes > 0) {
      // Reached when the argument turns up or the store has no more room. What was held goes out
      // before the current block: 3000 bytes held and a block of 500 become one of 3500.
      const std::size_t total = state->heldBytes + block.size();
      void* memory = pfc->AllocMem(pfc, static_cast<DWORD>(total), 0);
      if (memory == nullptr) continue;
      std::memcpy(memory, state->held, state->heldBytes);
      std::memcpy(static_cast<char*>(memory) + state->heldBytes, block.data(), block.size());
      state->heldBytes = 0;
      raw->pvInData = memory;
      raw->cbInData = static_cast<DWORD>(total);
      raw->cbInBuffer = raw->cbInData;
    } else if (verb == "rawwithhold" && block.find(arg) != std::string::npos) {
      // Drops just the blocks that contain the argument and stores nothing, unlike rawhold.
      raw->pvInData = nullptr;
      raw->cbInData = 0;
      raw->cbInBuffer = 0;
    } else if (verb == "rawgrow") {
      // A faulty filter: the count raised in place, past the bytes it was given.
      raw->cbInData += static_cast<DWORD>(std::stoul(arg));
    } else if (verb == "rawreplace") {
      std::string replaced;
      // A block without a match keeps the host's own pointer, which saves an allocation and a
      // copy.
      if (!ReplaceAll(arg, block, replaced) || replaced == block) continue;
      void* memory = pfc->AllocMem(pfc, static_cast<DWORD>(replaced.size()), 0);
      if (memory == nullptr) continue;
      std::memcpy(memory, replaced.data(), replaced.size());
      raw->pvInData = memory;
      raw->cbInData = static_cast<DWORD>(replaced.size());
      raw->cbInBuffer = raw->cbInData;
    }
  }
}

std::string Details(HTTP_FILTER_CONTEXT* pfc, DWORD type, void* notification, const ConnectionState* state) {
  const unsigned requests = state != nullptr ? state->requests : 0;
  switch (type) {
    case SF_NOTIFY_PREPROC_HEADERS: {
      auto* headers = static_cast<HTTP_FILTER_PREPROC_HEADERS*>(notification);
      std::string url;
      ReadHeader(headers->GetHeader, pfc, "url", url);
      return "url=" + url + " secure=" + std::to_string(pfc->fIsSecurePort) +
             " status=" + std::to_string(headers->HttpStatus) + " size=" + std::to_string(pfc->cbSize);
    }
    case SF_NOTIFY_AUTH_COMPLETE: {
      auto* auth = static_cast<HTTP_FILTER_AUTH_COMPLETE_INFO*>(notification);
      HANDLE token = nullptr;
      // The token is looked at only if the call succeeded; success with a null token still counts
      // as "no".
      return std::string("token=") + (auth->GetUserToken(pfc, &token) && token != nullptr ? "yes" : "no");
    }
    case SF_NOTIFY_SEND_RESPONSE:
      return "status=" + std::to_string(static_cast<HTTP_FILTER_SEND_RESPONSE*>(notification)->HttpStatus);
    case SF_NOTIFY_SEND_RAW_DATA:
      return "bytes=" + std::to_string(static_cast<HTTP_FILTER_RAW_DATA*>(notification)->cbInData);
    default:
      return "requests=" + std::to_string(requests);
  }
}

}  // namespace

// The struct is copied, so the caller's may go away, but the functions it names must stay
// callable. A notification already running keeps its own copy and may still call the old ones
// after this returns.
QD_EXPORT void QdSetTestFilterHooks(const TestFilterHooks* hooks) {
  std::lock_guard lock(g_hooksMutex);
  g_hooks = hooks != nullptr ? *hooks : TestFilterHooks{};
}

QD_EXPORT BOOL GetFilterVersion(HTTP_FILTER_VERSION* version) {
  const TestFilterHooks hooks = Hooks();
  // Has to be worked out before the record is filled in below, as it reports whether the host
  // passed it in cleared.
  const bool zeroed = version->dwFilterVersion == 0 && version->dwFlags == 0 &&
                      std::all_of(std::begin(version->lpszFilterDesc), std::end(version->lpszFilterDesc),
                                  [](char c) { return c == '\0'; });
  char server[16];
  std::snprintf(server, sizeof server, "0x%x", version->dwServerFilterVersion);
  Record(hooks, std::string("VERSION server=") + server + " zeroed=" + (zeroed ? "yes" : "no"));
  // Thrown after the VERSION line is recorded, so a test can see that the call was made.
  if (hooks.throwInVersion) throw std::runtime_error(std::string("test filter ") + kName + " refuses to start");
  DWORD flags = hooks.flags;
  if (flags == 0) {
    const char* configured = std::getenv((std::string("QD_TEST_FILTER_") + kName + "_FLAGS").c_str());
    // Base 0 lets the variable be written in decimal, in hexadecimal with "0x" or in octal with a
    // leading 0.
    flags = configured != nullptr ? static_cast<DWORD>(std::strtoul(configured, nullptr, 0)) : kAllNotifications;
  }
  version->dwFilterVersion = HTTP_FILTER_REVISION;
  std::snprintf(version->lpszFilterDesc, sizeof version->lpszFilterDesc, "test filter %s", kName);
  version->dwFlags = flags;
  // The version record is filled in even when the hooks make the answer FALSE.
  return hooks.versionResult;
}

QD_EXPORT DWORD HttpFilterProc(HTTP_FILTER_CONTEXT* pfc, DWORD type, void* notification) {
  const TestFilterHooks hooks = Hooks();
  if (hooks.inspect != nullptr) {
    // A nonzero status from the hook ends the call here, before any state is allocated and before
    // the notification is traced or recorded.
    if (DWORD status = hooks.inspect(kName, pfc, type, notification)) return status;
  }
  ConnectionState* state = StateOf(pfc);
  if (state == nullptr) return SF_STATUS_REQ_ERROR;
  // A new request on the connection starts with an empty trace and nothing held; its commands are
  // replaced in PreprocHeaders.
  if (type == SF_NOTIFY_PREPROC_HEADERS) {
    ++state->requests;
    state->trace[0] = '\0';
    state->heldBytes = 0;
  }
  // The end of the session belongs to no single request, so it is recorded but left out of the
  // trace.
  if (type != SF_NOTIFY_END_OF_NET_SESSION) {
    std::string trace = state->trace;
    trace += (trace.empty() ? "" : ",") + std::string(SfNotificationName(type));
    CopyText(state->trace, sizeof state->trace, trace);
  }
  // Recorded before the handler runs, so the line shows the URL, status or byte count as the
  // filter received it, not as it leaves it.
  Record(hooks, std::string(SfNotificationName(type)) + " " + Details(pfc, type, notification, state));

  switch (type) {
    case SF_NOTIFY_PREPROC_HEADERS:
      PreprocHeaders(pfc, static_cast<HTTP_FILTER_PREPROC_HEADERS*>(notification), state);
      // Returns at once, so throw and the status verbs are not looked at for a request answered
      // here.
      if (AnswerAtPreproc(pfc, state)) return SF_STATUS_REQ_FINISHED_KEEP_CONN;
      break;
    case SF_NOTIFY_AUTH_COMPLETE:
      AuthComplete(pfc, static_cast<HTTP_FILTER_AUTH_COMPLETE_INFO*>(notification), state);
      break;
    case SF_NOTIFY_SEND_RESPONSE:
      SendResponse(pfc, static_cast<HTTP_FILTER_SEND_RESPONSE*>(notification), state);
      break;
    case SF_NOTIFY_SEND_RAW_DATA:
      SendRawData(pfc, static_cast<HTTP_FILTER_RAW_DATA*>(notification), state);
      break;
    case SF_NOTIFY_END_OF_REQUEST:
      for (const auto& [verb, arg] : Commands(state)) {
        if (verb != "endwrite") continue;
        std::string text = arg;
        DWORD bytes = static_cast<DWORD>(text.size());
        pfc->WriteClient(pfc, text.data(), &bytes, 0);
      }
      break;
    default:
      break;
  }
  // Parsed only now because at PREPROC_HEADERS the handler above has just stored this request's
  // commands; earlier, the state would still hold those of the previous one.
  const std::vector<std::pair<std::string, std::string>> commands = Commands(state);
  // A loop of its own, so that the token is set even if a command placed before impersonate throws
  // or returns a status below.
  for (const auto& [verb, arg] : commands) {
    if (verb == "impersonate" && type == SF_NOTIFY_AUTH_COMPLETE) {
      HANDLE token = nullptr;
      if (static_cast<HTTP_FILTER_AUTH_COMPLETE_INFO*>(notification)->GetUserToken(pfc, &token)) {
        // A null thread means the calling thread. The token is not taken back here, so it is still
        // set when the filter returns to the host.
        SetThreadToken(nullptr, token);
      }
    }
  }
  for (const auto& [verb, arg] : commands) {
    // These verbs name their notification in the argument, so a command for another one is passed
    // over. The first match that throws or gives a status ends the call.
    if (arg != SfNotificationName(type)) continue;
    if (verb == "throw") throw std::runtime_error(std::string("test filter ") + kName + " throws at " + arg);
    const DWORD status = StatusOf(verb);
    // Both finished statuses end the request, so the filter has to send the client an answer
    // itself; handled and error return without one.
    if (status == SF_STATUS_REQ_FINISHED || status == SF_STATUS_REQ_FINISHED_KEEP_CONN) AnswerForbidden(pfc);
    if (status != 0) return status;
  }
  return SF_STATUS_REQ_NEXT_NOTIFICATION;
}

QD_EXPORT BOOL TerminateFilter(DWORD) {
  Record(Hooks(), "TERMINATE");
  return TRUE;
}
