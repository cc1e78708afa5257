// An HTTP origin for tests: web servers on loopback that serve configured paths and record
// every request they get, for the HTTP download component and the retrieve pipeline.
//
// Start() opens four listeners on free ports: http and https on 127.0.0.1 (Host::kFirst) and
// on 127.0.0.2 (Host::kSecond), so that a test has "another host" at hand. The https
// listeners present a certificate for both addresses (IP names only: "localhost" does not
// match it), issued by a test CA made at start with OpenSSL; CaFile() is that CA's PEM file,
// the one a client must trust (e.g. <httpDownload><caFile> of platform.xml).
//
// Every listener serves the same table: Serve(path, reply) answers requests whose path (the
// target without its query) is `path`; any other path gets 404. A reply can be:
//   - a body under a status (200 by default) with extra headers (e.g. "Location" for a redirect);
//   - a lying length: `announcedLength` is sent as Content-Length whatever the body is;
//   - chunked: the body goes in chunks of `chunkSize` with no Content-Length;
//   - slow: `chunkPause` between chunks (chunked bodies only);
//   - per requester: `bodyFor` makes the body from the request (its user, its cookie);
//   - held: the reply waits at an OriginGate until the test opens it (at most 30 s), so a test
//     holds a download in flight for as long as it needs, without timing anything.
// One request is served per connection ("Connection: close"); each connection has a thread of
// its own, so a slow body holds no other request up.
//
// Requests(path) gives what the origin saw for a path, in arrival order: the method, target,
// listener and every header line as sent (names in the client's spelling).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quodeck::test {

struct OriginRequest;

// A gate held replies wait at: closed when made; Open() lets every waiting and later reply go.
class OriginGate {
 public:
  void Open();
  // Waits until the gate is open, at most `limit`; false when the limit passed first.
  bool Wait(std::chrono::milliseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

struct OriginReply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers, in order
  std::optional<std::size_t> announcedLength;                // Content-Length to claim (a lie when it differs)
  bool chunked = false;
  std::size_t chunkSize = 16 * 1024;
  std::chrono::milliseconds chunkPause{0};
  std::shared_ptr<OriginGate> gate;  // held before the head goes out, when set
  std::function<std::string(const OriginRequest&)> bodyFor;  // the body, made per request, when set

  // Ready-made replies, e.g. OriginReply::Body("text").Chunked(100):
  static OriginReply Body(std::string body);                         // 200 with that body
  static OriginReply Status(int status, std::string body = {});      // another status
  static OriginReply Redirect(int status, std::string location);     // a status with that Location
  OriginReply& Chunked(std::size_t size, std::chrono::milliseconds pause = {});
  OriginReply& Announcing(std::size_t length);                       // claims this Content-Length
  OriginReply& HeldBy(std::shared_ptr<OriginGate> held);             // waits at `held` first
  OriginReply& BodyFor(std::function<std::string(const OriginRequest&)> make);  // answers each his own
};

struct OriginRequest {
  std::string method;
  std::string target;   // as sent: path and query
  std::string scheme;   // "http" or "https"
  std::string address;  // the listener's address: "127.0.0.1" or "127.0.0.2"
  std::vector<std::pair<std::string, std::string>> headers;

  // Whether a header of that name (any case) came, and the first one's value ("" if none).
  bool Has(const std::string& name) const;
  std::string Header(const std::string& name) const;
};

class HttpOrigin {
 public:
  enum class Scheme { kHttp, kHttps };
  enum class Host { kFirst, kSecond };  // 127.0.0.1, 127.0.0.2

  // The CA and certificate files go into `folder` (made when missing).
  explicit HttpOrigin(std::filesystem::path folder);
  ~HttpOrigin();
  HttpOrigin(const HttpOrigin&) = delete;
  HttpOrigin& operator=(const HttpOrigin&) = delete;

  // Makes the certificates and opens the listeners; false when any of that fails.
  bool Start();
  void Stop();  // closes the listeners and waits for open connections; also done by the destructor

  // Sets (or replaces) what `path` ("/a/b.doc") answers; any time, from any thread.
  void Serve(const std::string& path, OriginReply reply);

  std::uint16_t Port(Scheme scheme, Host host) const;
  // "http://127.0.0.1:<port>" + path (path as given, not encoded).
  std::string Url(Scheme scheme, Host host, const std::string& path) const;
  std::filesystem::path CaFile() const;

  std::vector<OriginRequest> Requests(const std::string& path) const;
  std::vector<OriginRequest> Requests() const;  // every path

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quodeck::test
