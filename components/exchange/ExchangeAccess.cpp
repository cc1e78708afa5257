// The Exchange access component: EWS GetItem and GetAttachment over libcurl, XML with pugixml.
#include <curl/curl.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <new>
#include <sstream>
#include <string>

#include <pugixml.hpp>

#include "abi/IExchangeAccess.h"
#include "common/TextHelpers.h"
#include "platform/com/ClassFactory.h"
#include "platform/config/PlatformConfig.h"
#include "platform/win32/Errors.h"
#include "platform/win32/WholeFile.h"

namespace {

using platform::com::Bstr;
using platform::com::Guid;
namespace fs = std::filesystem;

constexpr char kSoapNs[] = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr char kTypesNs[] = "http://schemas.microsoft.com/exchange/services/2006/types";
constexpr char kMessagesNs[] = "http://schemas.microsoft.com/exchange/services/2006/messages";
constexpr std::size_t kEnvelopeAllowance = 64 * 1024;     // XML around an attachment's content
constexpr std::size_t kItemResponseLimit = 4 * 1024 * 1024;
constexpr std::size_t kPasswordFileLimit = 4096;

std::string Narrow(const Bstr& b) { return b ? platform::com::Utf16ToUtf8(*b) : std::string(); }
Bstr Wide(const std::string& s) { return platform::com::Utf8ToUtf16(s); }

void Wipe(std::string& secret) {
  volatile char* p = secret.data();
  for (std::size_t i = 0; i < secret.size(); ++i) p[i] = 0;
  secret.clear();
}

std::string LocalName(pugi::xml_node node) {
  const char* full = node.name();
  const char* colon = std::strchr(full, ':');
  return colon ? colon + 1 : full;
}

pugi::xml_node FindLocal(pugi::xml_node node, const char* name) {
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    if (LocalName(child) == name) return child;
    if (pugi::xml_node found = FindLocal(child, name)) return found;
  }
  return pugi::xml_node();
}

pugi::xml_node ChildLocal(pugi::xml_node node, const char* name) {
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_element && LocalName(child) == name) return child;
  }
  return pugi::xml_node();
}

// ".docx" from "report.docx"; "" when the name has no extension of 1-16 letters, digits, "_"
// or "-" (a name from the server never chooses where the file goes).
std::string SafeExtension(const std::string& name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return std::string();
  std::string ext = name.substr(dot + 1);
  if (ext.empty() || ext.size() > 16) return std::string();
  for (char c : ext) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return std::string();
  }
  return "." + ext;
}

const char* ServerVersion(LONG version) {
  switch (version) {
    case 1: return "Exchange2007_SP1";
    case 2: return "Exchange2010";
    case 3: return "Exchange2010_SP1";
    default: return "Exchange2010_SP2";
  }
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Received {
  std::string body;
  std::size_t limit = 0;  // 0: none
  bool cut = false;
};

size_t OnData(char* data, size_t size, size_t count, void* user) {
  Received* r = static_cast<Received*>(user);
  const std::size_t n = size * count;
  if (r->limit != 0 && r->body.size() + n > r->limit) {
    r->cut = true;
    return 0;  // aborts the transfer
  }
  r->body.append(data, n);
  return n;
}

class ExchangeAccess final : public IExchangeAccess {
 public:
  explicit ExchangeAccess(const platform::com::ComponentSite* site) {
    if (site != nullptr && site->size >= sizeof(platform::com::ComponentSite)) threadUser_ = site->threadUser;
  }
  ~ExchangeAccess() override {
    Wipe(password_);
  }

  HRESULT QueryInterface(const Guid& iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (iid == platform::com::IID_IUnknown || iid == IExchangeAccess::IID) {
      *object = static_cast<IExchangeAccess*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  HRESULT Initialize(LONG version, LONG connection, const Bstr& ewsUrl, const Bstr& mailbox, const Bstr& user,
                     const Bstr& password, const Bstr& domain, LONG* returnCode) override {
    if (returnCode == nullptr) return E_POINTER;
    try {
      initialized_ = false;
      Wipe(password_);
      version_ = version;
      connection_ = connection;
      url_ = Narrow(ewsUrl);
      mailbox_ = Narrow(mailbox);
      *returnCode = Configure(Narrow(user), Narrow(password), Narrow(domain));
      initialized_ = *returnCode == EWSACCESS_OK;
      if (initialized_) ClearError();
      return S_OK;
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    } catch (...) {
      return E_UNEXPECTED;
    }
  }

  HRESULT DownloadAttachment(const Bstr& attachmentId, const Bstr& path, LONG maxSize, VARIANT_BOOL, Bstr* text,
                             LONG* size, LONG* errorCode) override {
    if (text == nullptr || size == nullptr || errorCode == nullptr) return E_POINTER;
    try {
      text->reset();
      *size = 0;
      *errorCode = Download(Narrow(attachmentId), Narrow(path), maxSize, *text, *size);
      if (*errorCode == EWSACCESS_OK) ClearError();
      return S_OK;
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    } catch (...) {
      return E_UNEXPECTED;
    }
  }

  HRESULT GetMessgageInfo(const Bstr& itemId, const Bstr& attachmentId, Bstr* messageId, Bstr* fileName,
                          LONG* errorNumber) override {
    if (messageId == nullptr || fileName == nullptr || errorNumber == nullptr) return E_POINTER;
    try {
      messageId->reset();
      fileName->reset();
      *errorNumber = MessageInfo(Narrow(itemId), Narrow(attachmentId), *messageId, *fileName);
      if (*errorNumber == EWSACCESS_OK) ClearError();
      return S_OK;
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    } catch (...) {
      return E_UNEXPECTED;
    }
  }

  HRESULT GetErrorInfo(ExchangeErrorInfo* info) override {
    if (info == nullptr) return E_POINTER;
    info->number = errorNumber_;
    info->text = errorText_.c_str();
    return S_OK;
  }

 private:
  LONG Fail(LONG number, const std::string& text) {
    errorNumber_ = number;
    errorText_ = text;
    return number;
  }
  void ClearError() {
    errorNumber_ = 0;
    errorText_.clear();
  }

  LONG Configure(const std::string& user, const std::string& password, const std::string& domain) {
    if (url_.size() < 9 || strncasecmp(url_.c_str(), "https://", 8) != 0)
      return Fail(EWSACCESS_BAD_URL, "The EWS URL is not an https URL: " + url_);
    if (connection_ == 0) {
      if (user.empty() || password.empty() || domain.empty())
        return Fail(EWSACCESS_BAD_ARGUMENT, "Connection 0 needs a user, a password and a domain");
      account_ = domain + "\\" + user;
      password_ = password;
      caFile_ = platform::config::Text("/platform/ews/caFile");
      return EWSACCESS_OK;
    }
    if (connection_ != 2) return Fail(EWSACCESS_BAD_ARGUMENT, "Unknown connection " + std::to_string(connection_));
    platform::config::Reload();
    const std::string name = platform::config::Text("/platform/ews/serviceAccount/@name");
    const std::string accountDomain = platform::config::Text("/platform/ews/serviceAccount/@domain");
    std::string file = platform::config::Text("/platform/ews/serviceAccount/@passwordFile");
    if (name.empty() || file.empty())
      return Fail(EWSACCESS_CONFIGURATION, "No EWS service account in " + platform::config::PlatformFilePath().string());
    fs::path passwordPath = file;
    if (passwordPath.is_relative()) passwordPath = platform::config::InstallRoot() / passwordPath;
    LONG rc = ReadPasswordFile(passwordPath, password_);
    if (rc != EWSACCESS_OK) return rc;
    account_ = accountDomain.empty() ? name : accountDomain + "\\" + name;
    caFile_ = platform::config::Text("/platform/ews/caFile");
    platform::com::ThreadUser who{};
    if (threadUser_ == nullptr || !threadUser_(&who))
      return Fail(EWSACCESS_NO_THREAD_USER, "The calling thread is not impersonating a user");
    return EWSACCESS_OK;
  }

  LONG ReadPasswordFile(const fs::path& path, std::string& out) {
    std::string content;
    const DWORD err = platform::win32::ReadPrivateFile(path.string(), kPasswordFileLimit, content);
    if (err != ERROR_SUCCESS) {
      return Fail(EWSACCESS_CONFIGURATION,
                  "The EWS password file " + path.string() + " " + platform::win32::PrivateFileProblem(err));
    }
    std::size_t end = content.find_first_of("\r\n");
    out.assign(content, 0, end == std::string::npos ? content.size() : end);
    Wipe(content);
    if (out.empty()) return Fail(EWSACCESS_CONFIGURATION, "The EWS password file is empty: " + path.string());
    return EWSACCESS_OK;
  }

  // Builds the SOAP envelope of one operation; false (with the error set) when connection 2
  // finds no impersonated user on this thread.
  bool Envelope(pugi::xml_document& doc, pugi::xml_node& body, LONG& rc) {
    pugi::xml_node decl = doc.append_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    decl.append_attribute("encoding") = "utf-8";
    pugi::xml_node envelope = doc.append_child("soap:Envelope");
    envelope.append_attribute("xmlns:soap") = kSoapNs;
    envelope.append_attribute("xmlns:t") = kTypesNs;
    envelope.append_attribute("xmlns:m") = kMessagesNs;
    pugi::xml_node header = envelope.append_child("soap:Header");
    header.append_child("t:RequestServerVersion").append_attribute("Version") = ServerVersion(version_);
    if (connection_ == 2) {
      platform::com::ThreadUser who{};
      if (threadUser_ == nullptr || !threadUser_(&who)) {
        rc = Fail(EWSACCESS_NO_THREAD_USER, "The calling thread is not impersonating a user");
        return false;
      }
      if (who.sid[0] == '\0') {
        rc = Fail(EWSACCESS_NO_THREAD_USER, std::string("The thread's user has no SID: ") + who.domain + "\\" + who.user);
        return false;
      }
      header.append_child("t:ExchangeImpersonation").append_child("t:ConnectingSID").append_child("t:SID").text() =
          who.sid;
    }
    body = envelope.append_child("soap:Body");
    return true;
  }

  // Posts the envelope; on success `response` holds the parsed answer and the operation's first
  // response message is returned in `message`.
  LONG Call(const char* operation, const pugi::xml_document& request, std::size_t limit, pugi::xml_document& response,
            pugi::xml_node& message, bool& cut) {
    GlobalInit();
    std::ostringstream soap;
    request.save(soap, "", pugi::format_raw);
    const std::string payload = soap.str();

    CURL* curl = curl_easy_init();
    if (curl == nullptr) return Fail(EWSACCESS_TRANSPORT, std::string(operation) + ": no transfer handle");
    Received received;
    received.limit = limit;
    char curlError[CURL_ERROR_SIZE] = {};
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: text/xml; charset=utf-8");
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!caFile_.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, caFile_.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(curl, CURLOPT_USERNAME, account_.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, password_.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &OnData);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, curlError);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 600L);
    CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);

    cut = received.cut;
    if (received.cut) return Fail(EWSACCESS_TOO_LARGE, std::string(operation) + ": the answer exceeds the size limit");
    if (code != CURLE_OK) {
      return Fail(EWSACCESS_TRANSPORT, std::string(operation) + " to " + url_ + " failed: " +
                                           (curlError[0] ? curlError : curl_easy_strerror(code)));
    }
    pugi::xml_parse_result parsed =
        response.load_buffer(received.body.data(), received.body.size(), pugi::parse_default & ~pugi::parse_doctype);
    pugi::xml_node body = parsed ? FindLocal(response, "Body") : pugi::xml_node();
    if (pugi::xml_node fault = ChildLocal(body, "Fault")) {
      std::string rc = FindLocal(fault, "ResponseCode").text().get();
      return Fail(EWSACCESS_EWS_ERROR, std::string(operation) + " failed: " + (rc.empty() ? "SOAP fault" : rc) + " " +
                                           ChildLocal(fault, "faultstring").text().get());
    }
    if (status != 200) {
      return Fail(EWSACCESS_HTTP_STATUS, std::string(operation) + " to " + url_ + " answered HTTP status " +
                                             std::to_string(status));
    }
    message = FindLocal(body, (std::string(operation) + "ResponseMessage").c_str());
    if (!message) return Fail(EWSACCESS_BAD_RESPONSE, std::string(operation) + ": the answer holds no response message");
    if (std::strcmp(message.attribute("ResponseClass").value(), "Success") != 0) {
      return Fail(EWSACCESS_EWS_ERROR, std::string(operation) + " failed: " + ChildLocal(message, "ResponseCode").text().get() +
                                           " " + ChildLocal(message, "MessageText").text().get());
    }
    return EWSACCESS_OK;
  }

  LONG MessageInfo(const std::string& itemId, const std::string& attachmentId, Bstr& messageId, Bstr& fileName) {
    if (!initialized_) return Fail(EWSACCESS_NOT_INITIALIZED, "GetMessgageInfo: the component is not initialized");
    if (itemId.empty()) return Fail(EWSACCESS_BAD_ARGUMENT, "GetMessgageInfo: no item id");
    pugi::xml_document request;
    pugi::xml_node body;
    LONG rc = EWSACCESS_OK;
    if (!Envelope(request, body, rc)) return rc;
    pugi::xml_node getItem = body.append_child("m:GetItem");
    pugi::xml_node shape = getItem.append_child("m:ItemShape");
    shape.append_child("t:BaseShape").text() = "IdOnly";
    pugi::xml_node props = shape.append_child("t:AdditionalProperties");
    props.append_child("t:FieldURI").append_attribute("FieldURI") = "message:InternetMessageId";
    props.append_child("t:FieldURI").append_attribute("FieldURI") = "item:Attachments";
    getItem.append_child("m:ItemIds").append_child("t:ItemId").append_attribute("Id") = itemId.c_str();

    pugi::xml_document response;
    pugi::xml_node message;
    bool cut = false;
    rc = Call("GetItem", request, kItemResponseLimit, response, message, cut);
    if (rc != EWSACCESS_OK) return rc;
    pugi::xml_node items = ChildLocal(message, "Items");
    pugi::xml_node item = items.first_child();
    if (!item) return Fail(EWSACCESS_BAD_RESPONSE, "GetItem: the answer holds no item");
    if (pugi::xml_node id = ChildLocal(item, "InternetMessageId")) messageId = Wide(id.text().get());
    if (!attachmentId.empty()) {
      for (pugi::xml_node a = ChildLocal(item, "Attachments").first_child(); a; a = a.next_sibling()) {
        if (attachmentId == ChildLocal(a, "AttachmentId").attribute("Id").value()) {
          if (pugi::xml_node name = ChildLocal(a, "Name")) fileName = Wide(name.text().get());
          break;
        }
      }
    }
    return EWSACCESS_OK;
  }

  LONG Download(const std::string& attachmentId, const std::string& path, LONG maxSize, Bstr& text, LONG& size) {
    if (!initialized_) return Fail(EWSACCESS_NOT_INITIALIZED, "DownloadAttachment: the component is not initialized");
    if (attachmentId.empty() || path.empty()) return Fail(EWSACCESS_BAD_ARGUMENT, "DownloadAttachment: no id or path");
    pugi::xml_document request;
    pugi::xml_node body;
    LONG rc = EWSACCESS_OK;
    if (!Envelope(request, body, rc)) return rc;
    body.append_child("m:GetAttachment").append_child("m:AttachmentIds").append_child("t:AttachmentId").append_attribute(
        "Id") = attachmentId.c_str();

    const std::size_t limit =
        maxSize > 0 ? (static_cast<std::size_t>(maxSize) + 2) / 3 * 4 + kEnvelopeAllowance + 2 * attachmentId.size() : 0;
    pugi::xml_document response;
    pugi::xml_node message;
    bool cut = false;
    rc = Call("GetAttachment", request, limit, response, message, cut);
    if (cut) {
      size = maxSize < 0x7FFFFFFF ? maxSize + 1 : maxSize;
      return rc;
    }
    if (rc != EWSACCESS_OK) return rc;
    pugi::xml_node attachment = ChildLocal(message, "Attachments").first_child();
    pugi::xml_node content = ChildLocal(attachment, "Content");
    if (!content) return Fail(EWSACCESS_BAD_RESPONSE, "GetAttachment: the answer holds no file content");
    const std::string name = ChildLocal(attachment, "Name").text().get();
    std::string bytes;
    if (!DecodeBase64(content.text().get(), bytes, Base64Others::Refuse))
      return Fail(EWSACCESS_BAD_RESPONSE, "GetAttachment: the file content is not Base64");
    size = bytes.size() > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<LONG>(bytes.size());
    text = Wide(name);
    if (maxSize > 0 && bytes.size() > static_cast<std::size_t>(maxSize)) {
      return Fail(EWSACCESS_TOO_LARGE, "GetAttachment: " + name + " has " + std::to_string(bytes.size()) +
                                           " bytes, more than the maximum of " + std::to_string(maxSize));
    }
    return WriteWhole(path + SafeExtension(name), bytes);
  }

  // Writes the file whole: no reader sees half of it.
  LONG WriteWhole(const std::string& target, const std::string& bytes) {
    const DWORD err = platform::win32::ReplaceFileWhole(target, bytes, 0600);
    if (err != ERROR_SUCCESS)
      return Fail(EWSACCESS_FILE, "DownloadAttachment: cannot store " + target + " (error " + std::to_string(err) + ")");
    return EWSACCESS_OK;
  }

  std::atomic<ULONG> refs_{1};
  bool (*threadUser_)(platform::com::ThreadUser*) = nullptr;
  bool initialized_ = false;
  LONG version_ = 0;
  LONG connection_ = 0;
  std::string url_;
  std::string mailbox_;
  std::string account_;
  std::string password_;
  std::string caFile_;
  LONG errorNumber_ = 0;
  std::string errorText_;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT QdCreateInstance(const platform::com::ComponentSite* site,
                                                                           const Guid* iid, void** object) {
  if (object == nullptr || iid == nullptr) return E_POINTER;
  *object = nullptr;
  // This object carries its own copy of the configuration layer: point it at the caller's tree.
  if (site != nullptr && site->size >= sizeof(platform::com::ComponentSite) && site->installRoot != nullptr &&
      platform::config::InstallRoot() != fs::path(site->installRoot)) {
    platform::config::SetInstallRoot(site->installRoot);
  }
  ExchangeAccess* component = new (std::nothrow) ExchangeAccess(site);
  if (component == nullptr) return E_OUTOFMEMORY;
  HRESULT hr = component->QueryInterface(*iid, object);
  component->Release();
  return hr;
}
