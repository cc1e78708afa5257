/*
 * Runs one HTTP GET through libcurl and passes the body of a 200 answer to a sink as it arrives,
 * leaving redirects to the caller. Transfer builds a TransferState that points at the request, the
 * sink and the result, and curl_easy_perform calls OnHeader, OnBody and OnProgress with it. When
 * one of them ends the transfer on purpose, it first records why in that shared state. Transfer
 * reads those marks before libcurl's own code, which shows such a stop as an error.
 */
#include "components/httpdownload/Transfer.h"

#include <curl/curl.h>

#include <cstdlib>
#include <mutex>

namespace quodeck::httpdownload {

namespace {

// Downloads that start together on several threads wait here for a single initialisation.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// `prefix` must be in lower case, since only the line's letters are folded. `length` bounds the
// reading because libcurl does not end header data with a NUL.
bool StartsWithNoCase(const char* line, std::size_t length, const char* prefix) {
  std::size_t i = 0;
  for (; prefix[i] != '\0'; ++i) {
    if (i >= length) return false;
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::string Trimmed(const char* data, std::size_t length) {
  std::size_t begin = 0;
  while (begin < length && (data[begin] == ' ' || data[begin] == '\t')) ++begin;
  while (length > begin && (data[length - 1] == '\r' || data[length - 1] == '\n' || data[length - 1] == ' ' ||
                            data[length - 1] == '\t')) {
    --length;
  }
  return std::string(data + begin, length - begin);
}

}  // namespace

// Returning anything but the size given makes libcurl abort with CURLE_WRITE_ERROR. No exception
// may leave, since the caller is C code.
size_t OnHeader(char* data, size_t size, size_t count, void* user) noexcept {
  TransferState* state = static_cast<TransferState*>(user);
  const std::size_t n = size * count;
  try {
    TransferResult& result = *state->result;
    if (StartsWithNoCase(data, n, "http/")) {
      const std::string line = Trimmed(data, n);
      const std::size_t space = line.find(' ');
      // Each status line starts a new head, so what an interim answer such as 100 announced must
      // not carry over to the final one.
      result.answered = true;
      // "HTTP/1.1 200 OK" has its first space at 8, so the number is read from 9 and gives 200; a
      // line with no space gives 0.
      result.status = space == std::string::npos ? 0 : std::strtol(line.c_str() + space + 1, nullptr, 10);
      result.location.clear();
      result.announced = -1;
    } else if ((n == 2 && data[0] == '\r') || (n == 1 && data[0] == '\n')) {
      // The end of a head. A final answer other than 200 has told all that is needed: its body
      // is not waited for.
      if (result.status >= 200 && result.status != 200) {
        // Tells Transfer that the write error caused by the 0 below is a complete answer, not a
        // failure.
        state->notWanted = true;
        return 0;
      }
    } else if (StartsWithNoCase(data, n, "location:")) {
      result.location = Trimmed(data + 9, n - 9);
    } else if (StartsWithNoCase(data, n, "content-length:") && result.status == 200) {
      const std::string value = Trimmed(data + 15, n - 15);
      char* end = nullptr;
      const unsigned long long length = std::strtoull(value.c_str(), &end, 10);
      // The whole value must be digits to its end: "12, 12" stops at the comma and is refused.
      if (value.empty() || end == nullptr || *end != '\0') {
        result.error = "The answer's Content-Length is malformed";  // no answer to trust
        return 0;
      }
      if (length > state->request->limit) {
        result.tooLarge = true;
        return 0;  // refused before a byte of the body
      }
      result.announced = static_cast<long long>(length);
    }
    return n;
  } catch (...) {
    return 0;
  }
}

size_t OnBody(char* data, size_t size, size_t count, void* user) noexcept {
  TransferState* state = static_cast<TransferState*>(user);
  const std::size_t n = size * count;
  TransferResult& result = *state->result;
  if (result.status != 200) {
    state->notWanted = true;
    return 0;
  }
  // `received` never passes the limit, so the subtraction cannot wrap. With a limit of 100 and 90
  // received, a piece of 10 passes and one of 11 is refused before the sink sees it.
  if (n > state->request->limit - result.received) {
    result.tooLarge = true;
    return 0;
  }
  try {
    if (!(*state->sink)(data, n)) {
      result.sinkFailed = true;
      return 0;
    }
  } catch (...) {
    result.sinkFailed = true;
    return 0;
  }
  // Counted only once the sink has taken the whole piece.
  result.received += n;
  return n;
}

namespace {

// libcurl's progress callback (`user` a TransferState), about once a second while the transfer
// waits and as bytes arrive: non-zero (abort) once the request's stop check says so.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  TransferState* state = static_cast<TransferState*>(user);
  try {
    if (state->request->stop && state->request->stop()) {
      state->result->stopped = true;
      return 1;
    }
  } catch (...) {
    // A stop check that throws counts as a stop.
    state->result->stopped = true;
    return 1;
  }
  return 0;
}

// Frees the handle and both lists on every return. libcurl does not copy the lists, so they must
// live until the transfer is over.
struct Easy {
  CURL* handle = curl_easy_init();
  curl_slist* headers = nullptr;
  curl_slist* resolve = nullptr;
  ~Easy() {
    curl_slist_free_all(headers);
    curl_slist_free_all(resolve);
    if (handle != nullptr) curl_easy_cleanup(handle);
  }
};

}  // namespace

// True means an answer came, not that it was a 200: a 302 or 404 gives true as well, and the
// caller judges `result.status`.
bool Transfer(const TransferRequest& request, const BodySink& sink, TransferResult& result) {
  result = TransferResult();
  GlobalInit();
  Easy easy;
  if (easy.handle == nullptr) {
    result.error = "No transfer handle";
    return false;
  }
  // As libcurl is told to ignore Content-Length, a body that is not chunked ends when the server
  // closes the connection.
  easy.headers = curl_slist_append(easy.headers, "Connection: close");
  for (const std::string& line : request.headers) easy.headers = curl_slist_append(easy.headers, line.c_str());
  if (!request.pinnedAddresses.empty()) {
    const std::string entry = request.url.UrlHost() + ":" + std::to_string(request.url.port) + ":" + request.pinnedAddresses;
    easy.resolve = curl_slist_append(easy.resolve, entry.c_str());
  }
  TransferState state{&request, &sink, &result};
  char curlError[CURL_ERROR_SIZE] = {};
  const std::string url = request.url.Text();
  CURL* curl = easy.handle;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(curl, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!request.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, request.caFile.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, request.proxy.c_str());  // "" also ignores the environment
  if (easy.resolve != nullptr) curl_easy_setopt(curl, CURLOPT_RESOLVE, easy.resolve);
  if (easy.headers != nullptr) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, easy.headers);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &state);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, curlError);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, request.connectTimeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, request.totalTimeoutSeconds);
  // Under a byte a second for the low-speed time: a server that accepted and stays silent (or
  // trickles) holds the download's thread no longer than that.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, request.lowSpeedBytes);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, request.lowSpeedSeconds);
  if (request.stop) {
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &state);
    // libcurl leaves the progress callback uncalled unless this is turned off.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  }
  const CURLcode code = curl_easy_perform(curl);

  // No error text is set here: the flags alone tell the caller what happened.
  if (result.tooLarge || result.sinkFailed) return false;
  if (result.stopped) {
    result.error = "The transfer of " + url + " was stopped: its request ended";
    return false;
  }
  if (state.notWanted && code == CURLE_WRITE_ERROR) return true;
  if (code == CURLE_OK) {
    // -1 means no length was announced, so there is nothing to compare. With 500 announced and 320
    // received, the body was cut short and the transfer fails, though libcurl reported success.
    if (result.status != 200 || result.announced < 0 || static_cast<unsigned long long>(result.announced) == result.received)
      return true;
    result.error = "The body of " + url + " is " + std::to_string(result.received) + " bytes where its Content-Length said " +
                   std::to_string(result.announced);
    return false;
  }
  // The most exact reason wins: OnHeader's own text, then libcurl's message for this transfer,
  // then the general text of the code.
  result.error = std::string("The transfer of ") + url + " failed: " +
                 (!result.error.empty() ? result.error : curlError[0] ? curlError : curl_easy_strerror(code));
  return false;
}

}  // namespace quodeck::httpdownload
