#include "platform/directory/NameTranslate.h"

#include <memory>
#include <vector>

#include "platform/directory/FilterEscape.h"
#include "platform/directory/LdapConnection.h"

using platform::com::Bstr;
using platform::com::Utf16ToUtf8;
using platform::directory::EscapeFilterValue;
using platform::directory::LdapConnection;
using platform::directory::LdapEntry;
using platform::directory::Server;
using platform::directory::SetLastDirectoryError;

namespace {

HRESULT NameError(DWORD error, const std::string& text) {
  SetLastDirectoryError(error, text);
  return HRESULT_FROM_WIN32(error);
}

class NameTranslate : public platform::com::Counted<IADsNameTranslate> {
 public:
  HRESULT Init(long initType, const std::u16string& server) override {
    connection_.reset();
    dn_.clear();
    if (!server.empty()) return E_INVALIDARG;
    Server which;
    if (initType == ADS_NAME_INITTYPE_GC) which = Server::GlobalCatalog;
    else if (initType == ADS_NAME_INITTYPE_DOMAIN || initType == ADS_NAME_INITTYPE_SERVER) which = Server::Ldap;
    else return E_INVALIDARG;
    return LdapConnection::Open(which, connection_);
  }

  HRESULT Set(long format, const std::u16string& name16) override {
    if (!connection_) return E_UNEXPECTED;
    dn_.clear();
    const std::string name = Utf16ToUtf8(name16);
    if (name.empty()) return E_INVALIDARG;
    if (format == ADS_NAME_TYPE_UNKNOWN) {
      if (name.find('\\') != std::string::npos) format = ADS_NAME_TYPE_NT4;
      else if (name.find('=') != std::string::npos) format = ADS_NAME_TYPE_1779;
      else if (name.find('@') != std::string::npos) format = ADS_NAME_TYPE_USER_PRINCIPAL_NAME;
      else return NameError(ERROR_DS_NAME_ERROR_NOT_FOUND, "\"" + name + "\" is a name of no known format");
    }
    switch (format) {
      case ADS_NAME_TYPE_1779:
        return Find(name, 0, "(objectClass=*)", name);
      case ADS_NAME_TYPE_NT4: {
        const std::string::size_type slash = name.find('\\');
        if (slash == std::string::npos || slash + 1 == name.size()) return E_INVALIDARG;
        return Find(connection_->ServerSettings().base, 2,
                    "(sAMAccountName=" + EscapeFilterValue(name.substr(slash + 1)) + ")", name);
      }
      case ADS_NAME_TYPE_USER_PRINCIPAL_NAME:
        return Find(connection_->ServerSettings().base, 2, "(userPrincipalName=" + EscapeFilterValue(name) + ")",
                    name);
      default:
        return E_INVALIDARG;
    }
  }

  HRESULT Get(long format, Bstr* name) override {
    if (!name) return E_POINTER;
    if (!connection_ || dn_.empty()) return E_UNEXPECTED;
    if (format != ADS_NAME_TYPE_1779) return E_INVALIDARG;
    *name = platform::com::Utf8ToUtf16(dn_);
    return S_OK;
  }

 private:
  // Exactly one entry below `base` (scope 0 base, 2 subtree) matching `filter`.
  HRESULT Find(const std::string& base, int scope, const std::string& filter, const std::string& name) {
    std::vector<LdapEntry> entries;
    // Two entries are enough to tell that a name is not unique.
    HRESULT hr = connection_->Search(base, scope, filter, {"1.1"}, 2, entries);
    if (hr == HRESULT_FROM_WIN32(ERROR_DS_NO_SUCH_OBJECT) || (SUCCEEDED(hr) && entries.empty()))
      return NameError(ERROR_DS_NAME_ERROR_NOT_FOUND, "no object is named \"" + name + "\"");
    if (FAILED(hr)) return hr;
    if (entries.size() > 1) return NameError(ERROR_DS_NAME_ERROR_NOT_UNIQUE, "several objects are named \"" + name + "\"");
    dn_ = entries[0].dn;
    return S_OK;
  }

  std::unique_ptr<LdapConnection> connection_;
  std::string dn_;
};

}  // namespace

HRESULT CreateNameTranslate(IADsNameTranslate** translate) {
  if (!translate) return E_POINTER;
  *translate = new NameTranslate();
  return S_OK;
}
