/*
 * Sends requests to a host under test in two ways. CurlClient sets the method and header options
 * on its one curl handle and leaves the transfer to Perform, which sets the rest and collects the
 * answer. RawConnection writes bytes as given and keeps what it received but has not yet handed
 * out in pending_, so several responses can be read from one connection in turn.
 */
#include "tests/support/host/HttpProbe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace quodeck::test::host {

namespace {

// Curl's write callback, used for body and header data alike. Curl takes a returned count other
// than size * count as an error and ends the transfer.
size_t Append(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

}  // namespace

CurlClient::CurlClient() : curl_(curl_easy_init()) {}
CurlClient::~CurlClient() { curl_easy_cleanup(curl_); }

CurlAnswer CurlClient::Get(std::uint16_t port, const std::string& path, bool head) {
  // Options stay on the handle between requests, so a GET after a HEAD has to turn NOBODY off
  // again. For a HEAD it is set once more at the end, so that HTTPGET does not have the last word.
  curl_easy_setopt(curl_, CURLOPT_NOBODY, head ? 1L : 0L);
  curl_easy_setopt(curl_, CURLOPT_HTTPGET, head ? 0L : 1L);
  if (head) curl_easy_setopt(curl_, CURLOPT_NOBODY, 1L);
  return Perform(port, path, nullptr);
}

CurlAnswer CurlClient::GetWith(std::uint16_t port, const std::string& path, const std::vector<std::string>& headers) {
  curl_slist* list = nullptr;
  for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl_, CURLOPT_NOBODY, 0L);
  curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
  CurlAnswer answer = Perform(port, path, list);
  curl_slist_free_all(list);
  return answer;
}

CurlAnswer CurlClient::Post(std::uint16_t port, const std::string& path, const std::string& body, bool chunked,
                            const std::vector<std::string>& headers) {
  curl_slist* list = nullptr;
  for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
  if (chunked) list = curl_slist_append(list, "Transfer-Encoding: chunked");
  // A header without a value removes curl's own "Expect: 100-continue", so the body goes out
  // without waiting for an interim answer.
  list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(curl_, CURLOPT_NOBODY, 0L);
  curl_easy_setopt(curl_, CURLOPT_POST, 1L);
  // Curl keeps this pointer and does not copy the bytes, so `body` must live until Perform
  // returns. The size is given separately, which lets the body contain zero bytes.
  curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  CurlAnswer answer = Perform(port, path, list);
  curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, nullptr);
  curl_slist_free_all(list);
  return answer;
}

CurlAnswer CurlClient::Perform(std::uint16_t port, const std::string& path, curl_slist* headers) {
  CurlAnswer answer;
  std::string url = "http://" + server_ + ":" + std::to_string(port) + path;
  curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl_, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl_, CURLOPT_TIMEOUT, timeoutSeconds_);
  // Keeps curl from using signals for its timeouts, which would disturb a process with several
  // threads.
  curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
  // The "host!" prefix makes curl read the rest as an address or host name and not as the name of
  // a network interface.
  const std::string local = "host!" + localAddress_;
  curl_easy_setopt(curl_, CURLOPT_INTERFACE, localAddress_.empty() ? nullptr : local.c_str());
  curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Append);
  curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &Append);
  curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &answer.headers);
  CURLcode code = curl_easy_perform(curl_);
  // The caller frees the list after this call, so the handle must not keep pointing to it.
  curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, nullptr);
  if (code != CURLE_OK) {
    // The status stays 0 here, while body and headers may hold what arrived before the failure.
    answer.error = curl_easy_strerror(code);
    return answer;
  }
  curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &answer.status);
  curl_easy_getinfo(curl_, CURLINFO_NUM_CONNECTS, &answer.newConnections);
  return answer;
}

RawConnection::RawConnection(std::uint16_t port, const std::string& server) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  timeval bound{10, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::inet_pton(AF_INET, server.c_str(), &address.sin_addr) != 1 ||
      (ntohl(address.sin_addr.s_addr) >> 24) != 127 ||
      ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::Send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // One send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into an error return instead of SIGPIPE.
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

int RawConnection::ReadStatus(std::string* body, std::string* headText) {
  auto fill = [this] {
    char buffer[4096];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(n));
    return true;
  };
  std::size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return 0;
  }
  // Keeps the last field's CR LF and drops the blank line. For "HTTP/1.1 200 OK" and the blank
  // line, `end` is 15, the head has 17 characters and 19 are removed.
  std::string head = pending_.substr(0, end + 2);
  pending_.erase(0, end + 4);
  std::size_t length = 0;
  std::size_t at = head.find("Content-Length: ");
  // The searched text is 16 characters long. Without such a field the length stays 0, and later
  // bytes remain in pending_.
  if (at != std::string::npos) length = std::strtoul(head.c_str() + at + 16, nullptr, 10);
  while (pending_.size() < length) {
    if (!fill()) return 0;
  }
  if (body != nullptr) *body = pending_.substr(0, length);
  if (headText != nullptr) *headText = head;
  pending_.erase(0, length);
  if (head.compare(0, 9, "HTTP/1.1 ") != 0 && head.compare(0, 9, "HTTP/1.0 ") != 0) return 0;
  return std::atoi(head.c_str() + 9);
}

bool RawConnection::ClosedByServer(std::string* rest) {
  // Bytes left over from ReadStatus came before the end of the stream too, so they go first.
  if (rest != nullptr) *rest = std::exchange(pending_, std::string());
  char buffer[4096];
  for (;;) {
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;  // closed with our bytes unread
    if (rest != nullptr) rest->append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace quodeck::test::host
