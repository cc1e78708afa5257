#include "tests/support/ewsstub/EwsStub.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <tuple>
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <pugixml.hpp>

namespace quodeck::test {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

constexpr char kSoapNs[] = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr char kTypesNs[] = "http://schemas.microsoft.com/exchange/services/2006/types";
constexpr char kMessagesNs[] = "http://schemas.microsoft.com/exchange/services/2006/messages";

std::string Base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string Unbase64(const std::string& text) {
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = -1;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    if (v < 0) continue;
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// First element below `node` (any depth) whose local name is `name`.
pugi::xml_node FindLocal(pugi::xml_node node, const char* name) {
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    const char* full = child.name();
    const char* colon = std::strchr(full, ':');
    if (std::strcmp(colon ? colon + 1 : full, name) == 0) return child;
    if (pugi::xml_node found = FindLocal(child, name)) return found;
  }
  return pugi::xml_node();
}

std::string LocalName(pugi::xml_node node) {
  const char* full = node.name();
  const char* colon = std::strchr(full, ':');
  return colon ? colon + 1 : full;
}

bool MakeCertificate(std::string& certPem, std::string& keyPem) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) return false;
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(std::time(nullptr)));
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                            std::pair{NID_key_usage, "critical,digitalSignature,keyCertSign"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext != nullptr) {
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
  }
  bool ok = X509_sign(cert, key, EVP_sha256()) > 0;
  BIO* certBio = BIO_new(BIO_s_mem());
  BIO* keyBio = BIO_new(BIO_s_mem());
  ok = ok && PEM_write_bio_X509(certBio, cert) == 1 &&
       PEM_write_bio_PrivateKey(keyBio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  if (ok) {
    char* data = nullptr;
    long n = BIO_get_mem_data(certBio, &data);
    certPem.assign(data, static_cast<std::size_t>(n));
    n = BIO_get_mem_data(keyBio, &data);
    keyPem.assign(data, static_cast<std::size_t>(n));
  }
  BIO_free(certBio);
  BIO_free(keyBio);
  X509_free(cert);
  EVP_PKEY_free(key);
  return ok;
}

}  // namespace

struct EwsStub::Impl {
  std::string serviceAccount;
  std::string servicePassword;
  std::filesystem::path folder;
  std::vector<EwsMailbox> mailboxes;
  std::string certPem;
  std::string keyPem;

  asio::io_context ioc;
  std::unique_ptr<ssl::context> tls;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::thread thread;
  std::uint16_t port = 0;

  mutable std::mutex mutex;
  std::vector<EwsRequestRecord> records;
  // Root folder properties per mailbox owner SID: (set in lower case, id, type) -> value.
  using PropertyKey = std::tuple<std::string, std::string, std::string>;
  std::map<std::string, std::map<PropertyKey, std::string>> folderProperties;

  static std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
  }
  static PropertyKey KeyOf(pugi::xml_node uri) {
    std::string set = Lower(uri.attribute("PropertySetId").value());
    if (set.size() == 38 && set.front() == '{' && set.back() == '}') set = set.substr(1, 36);
    return {set, uri.attribute("PropertyId").value(), uri.attribute("PropertyType").value()};
  }

  // The mailbox a folder id names for `principal`, or the error code to answer.
  const EwsMailbox* TargetMailbox(pugi::xml_node folderId, const EwsMailbox* principal, std::string& code) const {
    code.clear();
    if (std::string(folderId.attribute("Id").value()) != "msgfolderroot") {
      code = "ErrorFolderNotFound";
      return nullptr;
    }
    pugi::xml_node address = FindLocal(FindLocal(folderId, "Mailbox"), "EmailAddress");
    if (!address) return principal;
    const std::string wanted = Lower(address.text().get());
    for (const EwsMailbox& m : mailboxes) {
      if (m.smtpAddress.empty() || Lower(m.smtpAddress) != wanted) continue;
      if (&m == principal ||
          std::find(m.delegateSids.begin(), m.delegateSids.end(), principal->ownerSid) != m.delegateSids.end())
        return &m;
      code = "ErrorAccessDenied";
      return nullptr;
    }
    code = "ErrorNonExistentMailbox";
    return nullptr;
  }

  // GetFolder / UpdateFolder of a root folder's extended properties.
  template <class Note>
  void Folders(const std::string& operation, pugi::xml_node request, pugi::xml_node outBody, const EwsMailbox* principal,
               Note& note) {
    const bool update = operation == "UpdateFolder";
    pugi::xml_node messages =
        outBody.append_child(("m:" + operation + "Response").c_str()).append_child("m:ResponseMessages");
    pugi::xml_node message = messages.append_child(("m:" + operation + "ResponseMessage").c_str());
    pugi::xml_node folderId = FindLocal(request, "DistinguishedFolderId");
    std::string code;
    const EwsMailbox* target = TargetMailbox(folderId, principal, code);
    if (target == nullptr) {
      ErrorMessage(message, code, "The mailbox's root folder cannot be opened: " + code);
      note(code);
      return;
    }
    message.append_attribute("ResponseClass") = "Success";
    message.append_child("m:ResponseCode").text() = "NoError";
    note("NoError");
    pugi::xml_node folder = message.append_child("m:Folders").append_child("t:Folder");
    pugi::xml_node id = folder.append_child("t:FolderId");
    id.append_attribute("Id") = ("root-" + target->ownerSid).c_str();
    id.append_attribute("ChangeKey") = "AQAAAA==";
    std::lock_guard<std::mutex> lock(mutex);
    std::map<PropertyKey, std::string>& stored = folderProperties[target->ownerSid];
    if (update) {
      for (pugi::xml_node set = FindLocal(FindLocal(request, "Updates"), "SetFolderField"); set; set = set.next_sibling()) {
        pugi::xml_node extended = FindLocal(FindLocal(set, "Folder"), "ExtendedProperty");
        stored[KeyOf(FindLocal(extended, "ExtendedFieldURI"))] = FindLocal(extended, "Value").text().get();
      }
      return;
    }
    for (pugi::xml_node uri = FindLocal(FindLocal(request, "AdditionalProperties"), "ExtendedFieldURI"); uri;
         uri = uri.next_sibling()) {
      auto found = stored.find(KeyOf(uri));
      if (found == stored.end()) continue;
      pugi::xml_node extended = folder.append_child("t:ExtendedProperty");
      pugi::xml_node echo = extended.append_child("t:ExtendedFieldURI");
      for (pugi::xml_attribute a : uri.attributes()) echo.append_attribute(a.name()) = a.value();
      extended.append_child("t:Value").text() = found->second.c_str();
    }
  }

  void Accept() {
    acceptor->async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;
      Serve(std::move(socket));
      if (acceptor->is_open()) Accept();
    });
  }

  void Serve(tcp::socket socket) {
    // Never hang the test on a silent client.
    timeval timeout{5, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    try {
      ssl::stream<tcp::socket> stream(std::move(socket), *tls);
      stream.handshake(ssl::stream_base::server);
      boost::beast::flat_buffer buffer;
      http::request_parser<http::string_body> parser;
      parser.body_limit(16 * 1024 * 1024);
      http::read(stream, buffer, parser);
      http::response<http::string_body> response = Handle(parser.get());
      response.keep_alive(false);
      response.prepare_payload();
      http::write(stream, response);
      boost::system::error_code ignored;
      stream.shutdown(ignored);
    } catch (const std::exception&) {
    }
  }

  const EwsMailbox* MailboxOfSid(const std::string& sid) const {
    for (const EwsMailbox& m : mailboxes) {
      if (m.ownerSid == sid) return &m;
    }
    return nullptr;
  }

  http::response<http::string_body> Reply(http::status status, const std::string& body,
                                          const http::request<http::string_body>& request) {
    http::response<http::string_body> response(status, request.version());
    response.set(http::field::content_type, "text/xml; charset=utf-8");
    response.body() = body;
    return response;
  }

  static std::string Save(const pugi::xml_document& doc) {
    std::ostringstream out;
    doc.save(out, "", pugi::format_raw);
    return out.str();
  }

  static pugi::xml_node NewEnvelope(pugi::xml_document& doc) {
    pugi::xml_node envelope = doc.append_child("s:Envelope");
    envelope.append_attribute("xmlns:s") = kSoapNs;
    envelope.append_attribute("xmlns:m") = kMessagesNs;
    envelope.append_attribute("xmlns:t") = kTypesNs;
    return envelope.append_child("s:Body");
  }

  static std::string Fault(const std::string& code, const std::string& text) {
    pugi::xml_document doc;
    pugi::xml_node fault = NewEnvelope(doc).append_child("s:Fault");
    fault.append_child("faultcode").text() = "s:Client";
    fault.append_child("faultstring").text() = text.c_str();
    pugi::xml_node detail = fault.append_child("detail");
    pugi::xml_node rc = detail.append_child("e:ResponseCode");
    rc.append_attribute("xmlns:e") = "http://schemas.microsoft.com/exchange/services/2006/errors";
    rc.text() = code.c_str();
    return Save(doc);
  }

  static void ErrorMessage(pugi::xml_node message, const std::string& code, const std::string& text) {
    message.append_attribute("ResponseClass") = "Error";
    message.append_child("m:MessageText").text() = text.c_str();
    message.append_child("m:ResponseCode").text() = code.c_str();
    message.append_child("m:DescriptiveLinkKey").text() = "0";
  }

  // Starts the response message for one asked-for id: the store's error when the object is not
  // there or belongs to another mailbox (false), else the success head (true). `note` records
  // the response code.
  template <class Note>
  static bool Answer(pugi::xml_node message, bool found, bool owned, Note& note) {
    if (!found) {
      ErrorMessage(message, "ErrorItemNotFound", "The specified object was not found in the store.");
      note("ErrorItemNotFound");
      return false;
    }
    if (!owned) {
      ErrorMessage(message, "ErrorAccessDenied", "Access is denied. Check credentials and try again.");
      note("ErrorAccessDenied");
      return false;
    }
    message.append_attribute("ResponseClass") = "Success";
    message.append_child("m:ResponseCode").text() = "NoError";
    note("NoError");
    return true;
  }

  // Finds an item or attachment by id; sets `owner` to its mailbox.
  const EwsItem* FindItem(const std::string& id, const EwsMailbox*& owner) const {
    for (const EwsMailbox& m : mailboxes) {
      for (const EwsItem& item : m.items) {
        if (item.id == id) {
          owner = &m;
          return &item;
        }
      }
    }
    return nullptr;
  }
  const EwsAttachment* FindAttachment(const std::string& id, const EwsMailbox*& owner) const {
    for (const EwsMailbox& m : mailboxes) {
      for (const EwsItem& item : m.items) {
        for (const EwsAttachment& a : item.attachments) {
          if (a.id == id) {
            owner = &m;
            return &a;
          }
        }
      }
    }
    return nullptr;
  }

  http::response<http::string_body> Handle(const http::request<http::string_body>& request) {
    EwsRequestRecord record;
    auto finish = [&](http::status status, const std::string& body, const std::string& code) {
      record.status = static_cast<int>(status);
      record.responseCode = code;
      std::lock_guard<std::mutex> lock(mutex);
      records.push_back(record);
      return Reply(status, body, request);
    };

    pugi::xml_document soap;
    soap.load_string(request.body().c_str(), pugi::parse_default & ~pugi::parse_doctype);
    pugi::xml_node envelope = soap.first_child();
    pugi::xml_node body = FindLocal(envelope, "Body");
    pugi::xml_node operation = body.first_child();
    if (operation) record.operation = LocalName(operation);
    record.impersonatedSid = FindLocal(FindLocal(FindLocal(envelope, "Header"), "ExchangeImpersonation"), "SID").text().get();
    record.serverVersion = FindLocal(FindLocal(envelope, "Header"), "RequestServerVersion").attribute("Version").value();

    // Basic credentials.
    std::string user;
    std::string password;
    auto auth = request.find(http::field::authorization);
    if (auth != request.end()) {
      std::string value(auth->value());
      if (value.rfind("Basic ", 0) == 0) {
        std::string decoded = Unbase64(value.substr(6));
        std::size_t colon = decoded.find(':');
        if (colon != std::string::npos) {
          user = decoded.substr(0, colon);
          password = decoded.substr(colon + 1);
        }
      }
    }
    record.basicUser = user;
    auto unauthorized = [&] {
      http::response<http::string_body> r = finish(http::status::unauthorized, "", "");
      r.set(http::field::www_authenticate, "Basic realm=\"ews\"");
      return r;
    };

    const EwsMailbox* principal = nullptr;
    const bool hasImpersonation = !record.impersonatedSid.empty();
    if (!user.empty() && user == serviceAccount) {
      if (password != servicePassword) return unauthorized();
      if (!hasImpersonation)
        return finish(http::status::internal_server_error,
                      Fault("ErrorNonExistentMailbox", "The service account has no mailbox."), "ErrorNonExistentMailbox");
      principal = MailboxOfSid(record.impersonatedSid);
      if (principal == nullptr)
        return finish(http::status::internal_server_error,
                      Fault("ErrorNonExistentMailbox", "No mailbox for the impersonated SID."), "ErrorNonExistentMailbox");
    } else {
      for (const EwsMailbox& m : mailboxes) {
        if (!user.empty() && m.ownerAccount == user) principal = &m;
      }
      if (principal == nullptr || password != principal->ownerPassword) return unauthorized();
      if (hasImpersonation)
        return finish(http::status::internal_server_error,
                      Fault("ErrorImpersonateUserDenied", "The account does not have permission to impersonate."),
                      "ErrorImpersonateUserDenied");
    }

    pugi::xml_document out;
    pugi::xml_node outBody = NewEnvelope(out);
    std::string firstCode;
    auto note = [&](const std::string& code) {
      if (firstCode.empty()) firstCode = code;
    };
    if (record.operation == "GetItem") {
      pugi::xml_node messages = outBody.append_child("m:GetItemResponse").append_child("m:ResponseMessages");
      for (pugi::xml_node id = FindLocal(FindLocal(operation, "ItemIds"), "ItemId"); id; id = id.next_sibling()) {
        pugi::xml_node message = messages.append_child("m:GetItemResponseMessage");
        const EwsMailbox* owner = nullptr;
        const EwsItem* item = FindItem(id.attribute("Id").value(), owner);
        if (!Answer(message, item != nullptr, owner == principal, note)) continue;
        pugi::xml_node msg = message.append_child("m:Items").append_child("t:Message");
        pugi::xml_node itemId = msg.append_child("t:ItemId");
        itemId.append_attribute("Id") = item->id.c_str();
        itemId.append_attribute("ChangeKey") = "CQAAAA==";
        if (!item->attachments.empty()) {
          pugi::xml_node atts = msg.append_child("t:Attachments");
          for (const EwsAttachment& a : item->attachments) {
            pugi::xml_node fa = atts.append_child("t:FileAttachment");
            fa.append_child("t:AttachmentId").append_attribute("Id") = a.id.c_str();
            fa.append_child("t:Name").text() = a.name.c_str();
            fa.append_child("t:Size").text() = static_cast<unsigned long long>(a.content.size());
          }
        }
        if (!item->internetMessageId.empty())
          msg.append_child("t:InternetMessageId").text() = item->internetMessageId.c_str();
      }
    } else if (record.operation == "GetAttachment") {
      pugi::xml_node messages = outBody.append_child("m:GetAttachmentResponse").append_child("m:ResponseMessages");
      for (pugi::xml_node id = FindLocal(FindLocal(operation, "AttachmentIds"), "AttachmentId"); id; id = id.next_sibling()) {
        pugi::xml_node message = messages.append_child("m:GetAttachmentResponseMessage");
        const EwsMailbox* owner = nullptr;
        const EwsAttachment* a = FindAttachment(id.attribute("Id").value(), owner);
        if (!Answer(message, a != nullptr, owner == principal, note)) continue;
        pugi::xml_node fa = message.append_child("m:Attachments").append_child("t:FileAttachment");
        fa.append_child("t:AttachmentId").append_attribute("Id") = a->id.c_str();
        fa.append_child("t:Name").text() = a->name.c_str();
        fa.append_child("t:Size").text() = static_cast<unsigned long long>(a->content.size());
        fa.append_child("t:Content").text() = Base64(a->content).c_str();
      }
    } else if (record.operation == "GetFolder" || record.operation == "UpdateFolder") {
      Folders(record.operation, operation, outBody, principal, note);
    } else {
      return finish(http::status::internal_server_error,
                    Fault("ErrorInvalidRequest", "The request is invalid."), "ErrorInvalidRequest");
    }
    return finish(http::status::ok, Save(out), firstCode);
  }
};

EwsStub::EwsStub(std::string serviceAccount, std::string servicePassword, std::filesystem::path folder)
    : impl_(std::make_unique<Impl>()) {
  impl_->serviceAccount = std::move(serviceAccount);
  impl_->servicePassword = std::move(servicePassword);
  impl_->folder = std::move(folder);
}

EwsStub::~EwsStub() { Stop(); }

void EwsStub::AddMailbox(EwsMailbox mailbox) { impl_->mailboxes.push_back(std::move(mailbox)); }

bool EwsStub::Start() {
  try {
    if (!MakeCertificate(impl_->certPem, impl_->keyPem)) return false;
    std::filesystem::create_directories(impl_->folder);
    {
      std::ofstream out(CaFile(), std::ios::trunc);
      out << impl_->certPem;
    }
    impl_->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(impl_->certPem));
    impl_->tls->use_private_key(asio::buffer(impl_->keyPem), ssl::context::pem);
    impl_->acceptor = std::make_unique<tcp::acceptor>(impl_->ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    impl_->port = impl_->acceptor->local_endpoint().port();
    impl_->Accept();
    impl_->thread = std::thread([this] { impl_->ioc.run(); });
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void EwsStub::Stop() {
  if (!impl_ || !impl_->thread.joinable()) return;
  asio::post(impl_->ioc, [this] {
    boost::system::error_code ignored;
    impl_->acceptor->close(ignored);
  });
  impl_->thread.join();
  impl_->ioc.stop();
}

std::uint16_t EwsStub::Port() const { return impl_->port; }

std::string EwsStub::Url() const { return "https://127.0.0.1:" + std::to_string(impl_->port) + "/EWS/Exchange.asmx"; }

std::optional<std::string> EwsStub::FolderProperty(const std::string& ownerSid, const std::string& propertySetId,
                                                   long propertyId, const std::string& type) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto mailbox = impl_->folderProperties.find(ownerSid);
  if (mailbox == impl_->folderProperties.end()) return std::nullopt;
  auto found = mailbox->second.find({Impl::Lower(propertySetId), std::to_string(propertyId), type});
  if (found == mailbox->second.end()) return std::nullopt;
  return found->second;
}

std::filesystem::path EwsStub::CaFile() const { return impl_->folder / "ews-stub-ca.pem"; }

std::vector<EwsRequestRecord> EwsStub::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->records;
}

}  // namespace quodeck::test
