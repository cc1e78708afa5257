// Clients for the host's tests: libcurl for well-formed requests, a raw loopback socket for
// the requests curl would not send.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quodeck::test::host {

struct CurlAnswer {
  long status = 0;
  std::string body;
  std::string headers;      // the raw header block
  long newConnections = 0;  // CURLINFO_NUM_CONNECTS: 0 when a kept connection was reused
  std::string error;        // curl's error text when the transfer failed
};

// One curl handle: requests through it reuse its connection when the server keeps it.
class CurlClient {
 public:
  CurlClient();
  ~CurlClient();
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  // `path` is sent as written (no "../" squashing).
  CurlAnswer Get(std::uint16_t port, const std::string& path, bool head = false);
  // A POST of `body` (chunked when `chunked`), with extra header lines ("Name: value").
  CurlAnswer Post(std::uint16_t port, const std::string& path, const std::string& body, bool chunked = false,
                  const std::vector<std::string>& headers = {});
  // A GET with extra header lines ("Name: value"; "Name;" sends an empty one).
  CurlAnswer GetWith(std::uint16_t port, const std::string& path, const std::vector<std::string>& headers);
  // Connects from this local loopback address ("127.0.0.2"), so the server sees it as the
  // client's; empty (the default) lets the system choose.
  void BindTo(const std::string& localAddress) { localAddress_ = localAddress; }
  // The loopback address the server listens on ("127.0.0.1" unless set).
  void SetServer(const std::string& address) { server_ = address; }
  // How long one transfer may take in all (20 s unless set).
  void SetTimeout(long seconds) { timeoutSeconds_ = seconds; }

 private:
  CurlAnswer Perform(std::uint16_t port, const std::string& path, curl_slist* headers);
  CURL* curl_;
  std::string localAddress_;
  std::string server_ = "127.0.0.1";
  long timeoutSeconds_ = 20;
};

// A raw TCP connection to 127.0.0.1:port (or another IPv4 loopback `server`) with every wait
// bounded (10 s).
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port, const std::string& server = "127.0.0.1");
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool Connected() const { return fd_ >= 0; }
  bool Send(const std::string& bytes);
  // Reads one response (head, and the body by Content-Length); the status or 0 when the
  // connection ended or the wait passed first. The body goes to `body` when given, the head
  // (status line and fields, each line ended by CR LF, no blank line) to `head`.
  int ReadStatus(std::string* body = nullptr, std::string* head = nullptr);
  // True when the server closes the connection (reads until end of stream, bounded); the bytes
  // that came before the end go to `rest` when given.
  bool ClosedByServer(std::string* rest = nullptr);

 private:
  int fd_ = -1;
  std::string pending_;
};

}  // namespace quodeck::test::host
