/*
 * A small web server on two loopback addresses, each with an HTTP and an HTTPS port. Start makes
 * the certificates, opens the listeners and runs one thread that accepts connections; each
 * connection gets a thread of its own, which reads one request, records it and sends the reply
 * registered for its path, or a 404. Registered replies, records and connection threads are shared
 * under one mutex. Stop ends accepting first and then waits for the connections still being
 * served.
 */
#include "tests/support/httporigin/HttpOrigin.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

namespace quodeck::test {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

// Start and Url pick from this array by position, and the server certificate has to name the same
// addresses.
constexpr const char* kAddresses[] = {"127.0.0.1", "127.0.0.2"};

struct Pem {
  std::string cert;
  std::string key;
};

// Gives an empty string when OpenSSL cannot write the certificate. The data pointer belongs to the
// BIO, so the text is copied before the BIO is freed.
std::string PemOf(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  std::string out;
  if (PEM_write_bio_X509(bio, cert) == 1) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    out.assign(data, static_cast<std::size_t>(n));
  }
  BIO_free(bio);
  return out;
}

std::string PemOf(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  std::string out;
  // No cipher and no password: the key is written unencrypted, so the TLS context can load it
  // without asking for one.
  if (PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    out.assign(data, static_cast<std::size_t>(n));
  }
  BIO_free(bio);
  return out;
}

// A certificate for `key` named `commonName`, signed by `issuerKey` as `issuer` (itself when null).
X509* Issue(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, long serial,
            std::initializer_list<std::pair<int, const char*>> extensions) {
  X509* cert = X509_new();
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from an hour ago, so a small clock difference does no harm, until seven days from now
  // (604800 seconds).
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  // For a self-signed certificate the issuer is its own subject, so the name must be filled in
  // before this line.
  X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : cert, cert, nullptr, nullptr, 0);
  for (auto [nid, value] : extensions) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext != nullptr) {
      // The certificate stores its own copy, so the extension is freed right after.
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
  }
  // The signature covers all fields, so signing comes last; a later change would invalidate it.
  if (X509_sign(cert, issuerKey, EVP_sha256()) <= 0) {
    X509_free(cert);
    return nullptr;
  }
  return cert;
}

// A test CA and a server certificate it issued for both listener addresses.
bool MakeCertificates(Pem& ca, Pem& server) {
  EVP_PKEY* caKey = EVP_EC_gen("P-256");
  EVP_PKEY* serverKey = EVP_EC_gen("P-256");
  // The start time in seconds serves as serial number, so authorities made in different seconds
  // differ. The server certificate takes the next number, because one issuer must not use a serial
  // twice.
  const long serial = static_cast<long>(std::time(nullptr));
  X509* caCert = caKey == nullptr ? nullptr
                                  : Issue(caKey, "Quodeck test origin CA", nullptr, caKey, serial,
                                          {{NID_basic_constraints, "critical,CA:TRUE"},
                                           {NID_key_usage, "critical,keyCertSign,cRLSign"}});
  // A client that connects to an IP address compares it with the alternative names, so both
  // listener addresses are listed there.
  X509* serverCert = caCert == nullptr || serverKey == nullptr
                         ? nullptr
                         : Issue(serverKey, "127.0.0.1", caCert, caKey, serial + 1,
                                 {{NID_subject_alt_name, "IP:127.0.0.1,IP:127.0.0.2"},
                                  {NID_basic_constraints, "critical,CA:FALSE"},
                                  {NID_key_usage, "critical,digitalSignature"},
                                  {NID_ext_key_usage, "serverAuth"}});
  const bool ok = serverCert != nullptr;
  if (ok) {
    ca = {PemOf(caCert), PemOf(caKey)};
    server = {PemOf(serverCert), PemOf(serverKey)};
  }
  // OpenSSL's free functions accept null, so this one clean-up serves every outcome above.
  X509_free(serverCert);
  X509_free(caCert);
  EVP_PKEY_free(serverKey);
  EVP_PKEY_free(caKey);
  return ok && !ca.cert.empty() && !server.key.empty();
}

// Builds the status line and header block. Status 200 with the body "Hello" and no extra headers
// gives "HTTP/1.1 200 OK", "Content-Length: 5" and "Connection: close". An announced length takes
// the place of the real one, and a chunked reply has no length at all.
std::string Head(const OriginReply& reply) {
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                     std::string(http::obsolete_reason(static_cast<http::status>(reply.status))) + "\r\n";
  for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
  if (reply.chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else {
    head += "Content-Length: " + std::to_string(reply.announcedLength.value_or(reply.body.size())) + "\r\n";
  }
  return head + "Connection: close\r\n\r\n";
}

}  // namespace

// `make` runs on the connection's thread once the request is recorded and any gate has been waited
// for. Its result replaces the fixed body. The origin's mutex is not held then, so it may call
// Serve or Requests.
OriginReply& OriginReply::BodyFor(std::function<std::string(const OriginRequest&)> make) {
  bodyFor = std::move(make);
  return *this;
}

OriginReply OriginReply::Body(std::string body) { return Status(200, std::move(body)); }

OriginReply OriginReply::Status(int status, std::string body) {
  OriginReply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

OriginReply OriginReply::Redirect(int status, std::string location) {
  OriginReply reply = Status(status, "moved");
  reply.headers.emplace_back("Location", std::move(location));
  return reply;
}

// The pause falls between chunks, not before the first. A size of 0 is treated as 1 when sending,
// since the loop would otherwise not advance.
OriginReply& OriginReply::Chunked(std::size_t size, std::chrono::milliseconds pause) {
  chunked = true;
  chunkSize = size;
  chunkPause = pause;
  return *this;
}

// Replies are copied for each request, but the copies share this gate, so one Open releases all of
// them.
OriginReply& OriginReply::HeldBy(std::shared_ptr<OriginGate> held) {
  gate = std::move(held);
  return *this;
}

// The gate has no way to close again, so a Wait after Open returns true at once.
void OriginGate::Open() {
  std::lock_guard<std::mutex> lock(mutex_);
  open_ = true;
  opened_.notify_all();
}

bool OriginGate::Wait(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return opened_.wait_for(lock, limit, [this] { return open_; });
}

OriginReply& OriginReply::Announcing(std::size_t length) {
  announcedLength = length;
  return *this;
}

bool OriginRequest::Has(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (strcasecmp(n.c_str(), name.c_str()) == 0) return true;
  }
  return false;
}

// The first field of that name wins, whatever its case. An absent field and an empty one both give
// an empty string; Has tells them apart.
std::string OriginRequest::Header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
  }
  return std::string();
}

struct HttpOrigin::Impl {
  std::filesystem::path folder;
  Pem ca;
  Pem server;

  asio::io_context ioc;
  std::unique_ptr<ssl::context> tls;
  struct Listener {
    std::unique_ptr<tcp::acceptor> acceptor;
    bool https = false;
    std::string address;
    std::uint16_t port = 0;
  };
  // Accept handlers and connection threads hold references to the elements, so the vector must not
  // change size once accepting has begun.
  std::vector<Listener> listeners;  // http 1, https 1, http 2, https 2
  std::thread ioThread;

  mutable std::mutex mutex;  // guards the fields below
  std::map<std::string, OriginReply> replies;
  std::vector<OriginRequest> records;
  std::vector<std::thread> connections;

  // Takes one connection and then queues itself again for the next.
  void Accept(Listener& listener) {
    listener.acceptor->async_accept([this, &listener](boost::system::error_code ec, tcp::socket socket) {
      // Closing the acceptor in Stop completes the waiting accept with an error, and returning
      // here ends the chain.
      if (ec) return;
      std::lock_guard<std::mutex> lock(mutex);
      connections.emplace_back([this, &listener, s = std::move(socket)]() mutable { Connection(listener, std::move(s)); });
      // Called with the mutex held, which works because async_accept does not run its handler
      // inside the call.
      if (listener.acceptor->is_open()) Accept(listener);
    });
  }

  void Connection(const Listener& listener, tcp::socket socket) {
    // Never hang a test on a silent client.
    timeval timeout{10, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    // An exception that left the thread's function would end the whole test process.
    try {
      if (listener.https) {
        ssl::stream<tcp::socket> stream(std::move(socket), *tls);
        stream.handshake(ssl::stream_base::server);
        Exchange(stream, listener);
        boost::system::error_code ignored;
        // The client may already have closed its side after "Connection: close", so an error here
        // means nothing.
        stream.shutdown(ignored);
      } else {
        Exchange(socket, listener);
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
      }
    } catch (const std::exception&) {
      // The client went away or failed the handshake (a refused certificate): nothing to serve.
    }
  }

  template <class Stream>
  void Exchange(Stream& stream, const Listener& listener) {
    boost::beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    // Allows request bodies up to 1 MiB; a larger one makes the read throw, and the connection
    // ends without a record.
    parser.body_limit(1024 * 1024);
    http::read(stream, buffer, parser);
    const auto& request = parser.get();

    OriginRequest record;
    record.method = std::string(request.method_string());
    record.target = std::string(request.target());
    record.scheme = listener.https ? "https" : "http";
    record.address = listener.address;
    for (const auto& field : request) record.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    // Replies are registered without a query: "/a?b=1" looks up "/a". Without a question mark find
    // gives npos, and the whole target is kept.
    const std::string path = record.target.substr(0, record.target.find('?'));

    OriginReply reply;
    // A copy for bodyFor, since the record itself is moved into the list.
    const OriginRequest seen = record;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Recorded before the gate is waited for, so a test can see in Requests() that a held
      // request has arrived.
      records.push_back(std::move(record));
      auto found = replies.find(path);
      if (found != replies.end()) {
        // Copied under the lock, so the waiting and sending below need no lock and a later Serve
        // does not alter a reply under way.
        reply = found->second;
      } else {
        reply.status = 404;
        reply.body = "not found";
      }
    }
    // The result is not looked at: after 30 seconds the reply goes out even if the gate is still
    // shut.
    if (reply.gate) reply.gate->Wait(std::chrono::seconds(30));
    if (reply.bodyFor) reply.body = reply.bodyFor(seen);
    asio::write(stream, asio::buffer(Head(reply)));
    if (!reply.chunked) {
      asio::write(stream, asio::buffer(reply.body));
      return;
    }
    const std::size_t step = reply.chunkSize == 0 ? 1 : reply.chunkSize;
    // Ten bytes in steps of 4 go out as chunks of 4, 4 and 2. An empty body skips the loop, since
    // a chunk of size 0 would already mark the end.
    for (std::size_t at = 0; at < reply.body.size(); at += step) {
      if (at > 0 && reply.chunkPause.count() > 0) std::this_thread::sleep_for(reply.chunkPause);
      const std::size_t n = std::min(step, reply.body.size() - at);
      char size[32];
      // Chunk sizes are hexadecimal: 26 bytes are announced as "1a".
      std::snprintf(size, sizeof size, "%zx\r\n", n);
      asio::write(stream, asio::buffer(std::string(size) + reply.body.substr(at, n) + "\r\n"));
    }
    asio::write(stream, asio::buffer(std::string("0\r\n\r\n")));
  }
};

HttpOrigin::HttpOrigin(std::filesystem::path folder) : impl_(std::make_unique<Impl>()) {
  impl_->folder = std::move(folder);
}

HttpOrigin::~HttpOrigin() { Stop(); }

// On false the caller gets no reason. The accepting thread is started last, so Stop has nothing to
// wait for after a failure in an earlier step.
bool HttpOrigin::Start() {
  try {
    if (!MakeCertificates(impl_->ca, impl_->server)) return false;
    std::filesystem::create_directories(impl_->folder);
    {
      std::ofstream out(CaFile(), std::ios::trunc);
      out << impl_->ca.cert;
      if (!out) return false;
    }
    impl_->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(impl_->server.cert));
    impl_->tls->use_private_key(asio::buffer(impl_->server.key), ssl::context::pem);
    impl_->listeners.resize(4);
    for (std::size_t i = 0; i < 4; ++i) {
      Impl::Listener& listener = impl_->listeners[i];
      // The index gives address and scheme: 0 and 1 are the first address, 2 and 3 the second, and
      // the odd ones use TLS. Port computes the same index.
      listener.address = kAddresses[i / 2];
      listener.https = i % 2 == 1;
      listener.acceptor = std::make_unique<tcp::acceptor>(
          impl_->ioc, tcp::endpoint(asio::ip::make_address(listener.address), 0));
      // Bound to port 0, the acceptor gets a free port from the system, which is read back here.
      listener.port = listener.acceptor->local_endpoint().port();
    }
    // The accepts must be queued before the thread starts, because run() returns at once when it
    // has no work.
    for (Impl::Listener& listener : impl_->listeners) impl_->Accept(listener);
    impl_->ioThread = std::thread([this] { impl_->ioc.run(); });
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void HttpOrigin::Stop() {
  // Makes a second Stop, or one without a successful Start, do nothing.
  if (!impl_ || !impl_->ioThread.joinable()) return;
  // The acceptors are closed on the thread that uses them, because they must not be used from two
  // threads at once. With the accepts ended, run() is out of work and the join below returns.
  asio::post(impl_->ioc, [this] {
    boost::system::error_code ignored;
    for (Impl::Listener& listener : impl_->listeners) listener.acceptor->close(ignored);
  });
  impl_->ioThread.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // The threads are taken out under the lock but joined without it: a connection still in
    // Exchange needs the same mutex, and joining while holding it would deadlock. No thread can be
    // added any more, as the accepting thread has ended.
    connections.swap(impl_->connections);
  }
  // A reply still held by a shut gate can keep this waiting for up to 30 seconds.
  for (std::thread& t : connections) t.join();
}

// Replaces an earlier reply for the path and may be called while the origin runs. `path` must not
// include a query, or it will not be found.
void HttpOrigin::Serve(const std::string& path, OriginReply reply) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->replies[path] = std::move(reply);
}

std::uint16_t HttpOrigin::Port(Scheme scheme, Host host) const {
  const std::size_t i = (host == Host::kSecond ? 2 : 0) + (scheme == Scheme::kHttps ? 1 : 0);
  // The second host over HTTPS is 2 + 1 = 3. Before Start the list is empty and the answer is 0.
  return i < impl_->listeners.size() ? impl_->listeners[i].port : 0;
}

std::string HttpOrigin::Url(Scheme scheme, Host host, const std::string& path) const {
  return std::string(scheme == Scheme::kHttps ? "https" : "http") + "://" + kAddresses[host == Host::kSecond ? 1 : 0] +
         ":" + std::to_string(Port(scheme, host)) + path;
}

std::filesystem::path HttpOrigin::CaFile() const { return impl_->folder / "origin-ca.pem"; }

std::vector<OriginRequest> HttpOrigin::Requests(const std::string& path) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  std::vector<OriginRequest> out;
  for (const OriginRequest& r : impl_->records) {
    // Compares without the query, just as the reply was looked up, so "/a" also finds "/a?b=1".
    if (r.target.substr(0, r.target.find('?')) == path) out.push_back(r);
  }
  return out;
}

std::vector<OriginRequest> HttpOrigin::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->records;
}

}  // namespace quodeck::test
