// The Exchange access component's face: the COM-style object the class-id registry hands out.
// It checks how to connect, names the calling thread's user for impersonation, and puts the
// SOAP layer (EwsSoap.h) and the transport (EwsTransport.h) together; a download is written
// whole or not at all.
#include <strings.h>

#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "components/exchange/EwsSoap.h"
#include "components/exchange/EwsTransport.h"
#include "abi/IExchangeAccess.h"
#include "platform/com/ClassFactory.h"
#include "platform/config/PlatformConfig.h"
#include "platform/win32/Errors.h"
#include "platform/win32/WholeFile.h"

namespace {

using platform::com::Bstr;
using platform::com::Guid;
using platform::com::SafeArray;
using platform::com::SafeArrayPtr;
using platform::com::Variant;
namespace fs = std::filesystem;
namespace ews = quodeck::ews;

constexpr std::size_t kPasswordFileLimit = 4096;

std::string Narrow(const Bstr& b) { return b ? platform::com::Utf16ToUtf8(*b) : std::string(); }
Bstr Wide(const std::string& s) { return platform::com::Utf8ToUtf16(s); }

void Wipe(std::string& secret) {
  volatile char* p = secret.data();
  for (std::size_t i = 0; i < secret.size(); ++i) p[i] = 0;
  secret.clear();
}

class ExchangeAccess final : public platform::com::Counted<IExchangeAccess> {
 public:
  explicit ExchangeAccess(const platform::com::ComponentSite* site) {
    if (site != nullptr && site->size >= sizeof(platform::com::ComponentSite)) threadUser_ = site->threadUser;
  }
  ~ExchangeAccess() override { Wipe(endpoint_.password); }

  HRESULT Initialize(LONG version, LONG connection, const Bstr& ewsUrl, const Bstr& mailbox, const Bstr& user,
                     const Bstr& password, const Bstr& domain, LONG* returnCode) override {
    if (returnCode == nullptr) return E_POINTER;
    try {
      initialized_ = false;
      Wipe(endpoint_.password);
      version_ = version;
      connection_ = connection;
      endpoint_.url = Narrow(ewsUrl);
      mailbox_ = Narrow(mailbox);
      std::string secret = Narrow(password);
      *returnCode = Configure(Narrow(user), secret, Narrow(domain));
      Wipe(secret);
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

  HRESULT GetCustomProperties(SafeArrayPtr* values, const SafeArrayPtr& guids, const SafeArrayPtr& types,
                              const SafeArrayPtr& ids, LONG* errorCount) override {
    if (values == nullptr || errorCount == nullptr) return E_POINTER;
    return Guarded([&]() -> HRESULT {
      values->reset();
      *errorCount = 0;
      PropertyRequest request;
      if (!ReadPropertyArrays("GetCustomProperties", nullptr, guids, types, ids, request)) return E_INVALIDARG;
      std::vector<std::optional<std::string>> read;
      if (PropertiesRequest("GetCustomProperties", request, &read) != EWSACCESS_OK) {
        *errorCount = static_cast<LONG>(request.count);
        return S_OK;
      }
      SafeArrayPtr out = SafeArray::Create(VT_BSTR, {{static_cast<ULONG>(request.count), 0}});
      if (!out) return E_OUTOFMEMORY;
      for (std::size_t k = 0; k < request.sent.size(); ++k) {
        if (read[k]) out->PutElement({static_cast<LONG>(request.sent[k])}, Variant::StrUtf8(*read[k]));
      }
      *values = std::move(out);
      *errorCount = request.errors;
      if (request.errors == 0) ClearError();
      return S_OK;
    });
  }

  HRESULT SetCustomProperties(const SafeArrayPtr& values, const SafeArrayPtr& guids, const SafeArrayPtr& types,
                              const SafeArrayPtr& ids, LONG* errorCount) override {
    if (errorCount == nullptr) return E_POINTER;
    return Guarded([&]() -> HRESULT {
      *errorCount = 0;
      PropertyRequest request;
      if (!values || !ReadPropertyArrays("SetCustomProperties", &values, guids, types, ids, request)) return E_INVALIDARG;
      // A write is whole: one property that cannot be sent keeps every value as it was.
      if (request.errors != 0) {
        *errorCount = request.errors;
        return S_OK;
      }
      if (PropertiesRequest("SetCustomProperties", request, nullptr) != EWSACCESS_OK) {
        *errorCount = static_cast<LONG>(request.count);
        return S_OK;
      }
      *errorCount = request.errors;
      if (request.errors == 0) ClearError();
      return S_OK;
    });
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
  LONG Fail(const ews::ParseResult& result) { return Fail(result.error, result.text); }
  void ClearError() {
    errorNumber_ = 0;
    errorText_.clear();
  }

  LONG Configure(const std::string& user, const std::string& password, const std::string& domain) {
    const std::string& url = endpoint_.url;
    if (url.size() < 9 || strncasecmp(url.c_str(), "https://", 8) != 0)
      return Fail(EWSACCESS_BAD_URL, "The EWS URL is not an https URL: " + url);
    if (connection_ == 0) {
      if (user.empty() || password.empty() || domain.empty())
        return Fail(EWSACCESS_BAD_ARGUMENT, "Connection 0 needs a user, a password and a domain");
      endpoint_.account = domain + "\\" + user;
      endpoint_.password = password;
      endpoint_.caFile = platform::config::Text("/platform/ews/caFile");
      return EWSACCESS_OK;
    }
    if (connection_ != 2) return Fail(EWSACCESS_BAD_ARGUMENT, "Unknown connection " + std::to_string(connection_));
    platform::config::Reload();
    const std::string name = platform::config::Text("/platform/ews/serviceAccount/@name");
    const std::string accountDomain = platform::config::Text("/platform/ews/serviceAccount/@domain");
    const std::string file = platform::config::Text("/platform/ews/serviceAccount/@passwordFile");
    if (name.empty() || file.empty())
      return Fail(EWSACCESS_CONFIGURATION, "No EWS service account in " + platform::config::PlatformFilePath().string());
    fs::path passwordPath = file;
    if (passwordPath.is_relative()) passwordPath = platform::config::InstallRoot() / passwordPath;
    LONG rc = ReadPasswordFile(passwordPath, endpoint_.password);
    if (rc != EWSACCESS_OK) return rc;
    endpoint_.account = accountDomain.empty() ? name : accountDomain + "\\" + name;
    endpoint_.caFile = platform::config::Text("/platform/ews/caFile");
    platform::com::ThreadUser who{};
    if (threadUser_ == nullptr || !threadUser_(&who))
      return Fail(EWSACCESS_NO_THREAD_USER, "The calling thread is not impersonating a user");
    return EWSACCESS_OK;
  }

  // The password is the file's first line; the file must be the process's own and private.
  LONG ReadPasswordFile(const fs::path& path, std::string& out) {
    std::string content;
    const DWORD err = platform::win32::ReadPrivateFile(path.string(), kPasswordFileLimit, content);
    if (err != ERROR_SUCCESS) {
      return Fail(EWSACCESS_CONFIGURATION,
                  "The EWS password file " + path.string() + " " + platform::win32::PrivateFileProblem(err));
    }
    const std::size_t end = content.find_first_of("\r\n");
    out.assign(content, 0, end == std::string::npos ? content.size() : end);
    Wipe(content);
    if (out.empty()) return Fail(EWSACCESS_CONFIGURATION, "The EWS password file is empty: " + path.string());
    return EWSACCESS_OK;
  }

  // The SID to name in the impersonation header: the calling thread's user on connection 2,
  // none on connection 0. False (with the error set) when connection 2 finds no such user.
  bool ImpersonatedSid(std::string& sid, LONG& rc) {
    sid.clear();
    if (connection_ != 2) return true;
    platform::com::ThreadUser who{};
    if (threadUser_ == nullptr || !threadUser_(&who)) {
      rc = Fail(EWSACCESS_NO_THREAD_USER, "The calling thread is not impersonating a user");
      return false;
    }
    if (who.sid[0] == '\0') {
      rc = Fail(EWSACCESS_NO_THREAD_USER, std::string("The thread's user has no SID: ") + who.domain + "\\" + who.user);
      return false;
    }
    sid = who.sid;
    return true;
  }

  LONG MessageInfo(const std::string& itemId, const std::string& attachmentId, Bstr& messageId, Bstr& fileName) {
    if (!initialized_) return Fail(EWSACCESS_NOT_INITIALIZED, "GetMessgageInfo: the component is not initialized");
    if (itemId.empty()) return Fail(EWSACCESS_BAD_ARGUMENT, "GetMessgageInfo: no item id");
    std::string sid;
    LONG rc = EWSACCESS_OK;
    if (!ImpersonatedSid(sid, rc)) return rc;
    ews::Reply reply;
    std::string error;
    rc = ews::PostSoap(endpoint_, "GetItem", ews::BuildGetItemRequest(version_, sid, itemId), ews::kItemAnswerLimit,
                       reply, error);
    if (rc != EWSACCESS_OK) return Fail(rc, error);
    ews::ItemInfo info;
    const ews::ParseResult parsed = ews::ParseGetItemResponse(reply.body, reply.status, attachmentId, info);
    if (!parsed.Ok()) return Fail(parsed);
    if (info.internetMessageId) messageId = Wide(*info.internetMessageId);
    if (info.attachmentName) fileName = Wide(*info.attachmentName);
    return EWSACCESS_OK;
  }

  LONG Download(const std::string& attachmentId, const std::string& path, LONG maxSize, Bstr& text, LONG& size) {
    if (!initialized_) return Fail(EWSACCESS_NOT_INITIALIZED, "DownloadAttachment: the component is not initialized");
    if (attachmentId.empty() || path.empty()) return Fail(EWSACCESS_BAD_ARGUMENT, "DownloadAttachment: no id or path");
    std::string sid;
    LONG rc = EWSACCESS_OK;
    if (!ImpersonatedSid(sid, rc)) return rc;
    const std::size_t allowed = ews::AttachmentLimit(maxSize);
    auto reported = [](std::size_t n) { return n > 0x7FFFFFFFu ? LONG{0x7FFFFFFF} : static_cast<LONG>(n); };
    ews::Reply reply;
    std::string error;
    rc = ews::PostSoap(endpoint_, "GetAttachment", ews::BuildGetAttachmentRequest(version_, sid, attachmentId),
                       ews::AttachmentAnswerLimit(allowed, attachmentId.size()), reply, error);
    if (rc == EWSACCESS_TOO_LARGE) size = reported(allowed + 1);  // more than allowed: the transfer was cut
    if (rc != EWSACCESS_OK) return Fail(rc, error);
    ews::AttachmentContent attachment;
    const ews::ParseResult parsed = ews::ParseGetAttachmentResponse(reply.body, reply.status, allowed, attachment);
    reply.body.clear();
    if (parsed.Ok() || parsed.error == EWSACCESS_TOO_LARGE) {
      size = reported(attachment.size);
      text = Wide(attachment.name);
    }
    if (!parsed.Ok()) return Fail(parsed);
    const std::string target = path + ews::SafeExtension(attachment.name);
    // A copy for one conversion, fetched again by the next view: not flushed to disk.
    const DWORD written = platform::win32::ReplaceDerivedFileWhole(target, attachment.bytes, 0600);
    if (written == ERROR_DISK_FULL)
      return Fail(EWSACCESS_DISK_FULL, "DownloadAttachment: cannot store " + target + ": no space left on the device");
    if (written != ERROR_SUCCESS)
      return Fail(EWSACCESS_FILE, "DownloadAttachment: cannot store " + target + " (error " + std::to_string(written) + ")");
    return EWSACCESS_OK;
  }

  // Runs a call's body; no exception leaves the component.
  template <class Body>
  static HRESULT Guarded(Body&& body) {
    try {
      return body();
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    } catch (...) {
      return E_UNEXPECTED;
    }
  }

  // The properties of one GetCustomProperties or SetCustomProperties call that can be sent.
  struct PropertyRequest {
    std::size_t count = 0;                     // properties asked for
    std::vector<ews::FolderProperty> folder;   // those sent
    std::vector<std::size_t> sent;             // their positions in the arrays
    LONG errors = 0;                           // those that cannot be sent
  };

  // Element `i` of a one-dimensional array.
  static Variant Element(const SafeArray& array, std::size_t i) {
    LONG lower = 0;
    array.GetLBound(1, lower);
    Variant v;
    array.GetElement({lower + static_cast<LONG>(i)}, v);
    return v;
  }
  static bool OneDimension(const SafeArrayPtr& array, std::size_t count) {
    return array && array->Dimensions() == 1 && array->ElementCount() == count;
  }

  // Checks the arrays' shapes (false: E_INVALIDARG) and turns each property into its EWS form;
  // one that has none is counted and named in the error.
  bool ReadPropertyArrays(const char* operation, const SafeArrayPtr* values, const SafeArrayPtr& guids,
                          const SafeArrayPtr& types, const SafeArrayPtr& ids, PropertyRequest& request) {
    if (!guids || guids->Dimensions() != 1 || guids->ElementType() != VT_BSTR) return false;
    request.count = guids->ElementCount();
    if (!OneDimension(types, request.count) || !OneDimension(ids, request.count)) return false;
    if (values != nullptr && (!OneDimension(*values, request.count) || (*values)->ElementType() != VT_BSTR)) return false;
    for (std::size_t i = 0; i < request.count; ++i) {
      const Variant type = Element(*types, i);
      const Variant id = Element(*ids, i);
      ews::FolderProperty property;
      property.propertyType = ews::PropertyTypeName(type.AsI4(-1));
      property.propertyId = id.AsI4();
      const std::string position = std::string(operation) + ": property " + std::to_string(i);
      if (type.vt() != VT_I4 || id.vt() != VT_I4 || property.propertyType == nullptr) {
        ++request.errors;
        Fail(EWSACCESS_BAD_ARGUMENT, position + " has no id or a type other than 3, 11 or 31");
        continue;
      }
      if (!ews::CanonicalGuid(Element(*guids, i).AsUtf8(), property.propertySetId)) {
        ++request.errors;
        Fail(EWSACCESS_BAD_ARGUMENT, position + " has no property set GUID");
        continue;
      }
      if (values != nullptr && !ews::TypedValue(property.propertyType, Element(**values, i).AsUtf8(), property.value)) {
        ++request.errors;
        Fail(EWSACCESS_BAD_ARGUMENT, position + " has a value its type " + property.propertyType + " cannot hold");
        continue;
      }
      request.folder.push_back(std::move(property));
      request.sent.push_back(i);
    }
    return true;
  }

  // Sends GetFolder (`read` not null: receives the values) or UpdateFolder for the properties
  // that can be sent; nothing to send is no request and no failure.
  LONG PropertiesRequest(const char* operation, const PropertyRequest& request,
                         std::vector<std::optional<std::string>>* read) {
    if (!initialized_) return Fail(EWSACCESS_NOT_INITIALIZED, std::string(operation) + ": the component is not initialized");
    if (read != nullptr) read->clear();
    if (request.folder.empty()) return EWSACCESS_OK;
    std::string sid;
    LONG rc = EWSACCESS_OK;
    if (!ImpersonatedSid(sid, rc)) return rc;
    const std::string payload =
        read != nullptr ? ews::BuildGetFolderPropertiesRequest(version_, sid, mailbox_, request.folder)
                        : ews::BuildUpdateFolderPropertiesRequest(version_, sid, mailbox_, request.folder);
    ews::Reply reply;
    std::string error;
    rc = ews::PostSoap(endpoint_, read != nullptr ? "GetFolder" : "UpdateFolder", payload, ews::kItemAnswerLimit, reply,
                       error);
    if (rc != EWSACCESS_OK) return Fail(rc, error);
    const ews::ParseResult parsed =
        read != nullptr ? ews::ParseGetFolderPropertiesResponse(reply.body, reply.status, request.folder, *read)
                        : ews::ParseUpdateFolderResponse(reply.body, reply.status);
    if (!parsed.Ok()) return Fail(parsed);
    return EWSACCESS_OK;
  }

  bool (*threadUser_)(platform::com::ThreadUser*) = nullptr;
  bool initialized_ = false;
  LONG version_ = 0;
  LONG connection_ = 0;
  std::string mailbox_;
  ews::Endpoint endpoint_;
  LONG errorNumber_ = 0;
  std::string errorText_;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT QdCreateInstance(const platform::com::ComponentSite* site,
                                                                           const Guid* iid, void** object) {
  return platform::com::ServeFactory(site, iid, object, [site] { return new (std::nothrow) ExchangeAccess(site); });
}
