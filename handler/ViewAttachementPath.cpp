// The conversion session's output page and server URLs: BuildPath and SetServer.
//
// Every request-given part of the page path (T354r324e23, the folder named in WR340U1) is
// checked after its last decoding step, and the page always lies inside
// <temp>/<message-id hash>/ (symlinks resolved), so that no request can make the engine write
// outside the message's own folder.
#include <cctype>

#include "abi/ISettingsReader.h"
#include "abi/QuodeckContext.h"
#include "abi/RequestInfo.h"
#include "common/FileSystem.h"
#include "common/Log.h"
#include "common/LogRedact.h"
#include "common/TextHelpers.h"
#include "extension/settings/SettingIds.h"
#include "handler/CViewAttachement.h"
#include "handler/RequestParams.h"

namespace quodeck::handler {
namespace {

// A page path and its ".htm" fit in 260 characters.
constexpr std::size_t kMaxPagePath = 256;
// Digits of a page index (T354r324e23): enough for any page number, never a path.
constexpr std::size_t kMaxIndexDigits = 9;

// One path component a request may name: not empty, ".", or "..", no separator of either
// kind, no control byte (NUL included).
bool IsSafeComponent(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

bool IsPageIndex(const std::string& index) {
  if (index.empty() || index.size() > kMaxIndexDigits) return false;
  for (unsigned char c : index) {
    if (!std::isdigit(c)) return false;
  }
  return true;
}

// The first `length` bytes of `text`, shortened so that no UTF-8 character is cut.
std::string CutAtCharacter(const std::string& text, std::size_t length) {
  if (length >= text.size()) return text;
  while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
  return text.substr(0, length);
}

std::string Param(const RequestParams* params, const char* name) {
  ci_string value;
  if (params != nullptr) params->GetParam(name, value);
  return to_std_string(value);
}

// WR340U1 as the log may show it: the address its Base64 stands for, URL-unescaped as the path
// step reads it, with its query's secrets masked (the Base64 text itself would carry them
// readably to anyone who decodes it), also when the Base64 came %XX-escaped once more; a value
// that is no Base64 is masked as an address.
std::string LoggableAddressParameter(std::string_view value) {
  std::string text(value);
  while (!text.empty()) {
    std::string decoded;
    if (DecodeBase64(text, decoded, Base64Others::Refuse)) return RedactSecretUrl(UnescapeURL(decoded));
    std::string unescaped = UnescapeURL(text);
    if (unescaped == text) break;
    text = std::move(unescaped);
  }
  return RedactSecretUrl(value);
}

}  // namespace

template <class CopyTraits>
bool CViewAttachement<CopyTraits>::BuildPath(std::string& page, std::string& name, std::string& folderPath,
                                             QuodeckContext* context) {
  if (m_pSettings == nullptr || m_pSettings->TempFolder().empty()) {
    LogPrint(" BuildPath has no temp folder");
    return false;
  }
  // The message's folder: the one level of the temp folder that this request may write below.
  if (!IsSafeComponent(m_strMsgIdHash)) {
    LogPrint(" BuildPath refuses the message-id hash %s", m_strMsgIdHash.c_str());
    return false;
  }
  std::string temp = m_pSettings->TempFolder();
  while (temp.size() > 1 && temp.back() == '/') temp.pop_back();
  const std::string messageFolder = temp + "/" + m_strMsgIdHash + "/";
  page = messageFolder;
  std::string folder;
  std::string url;
  const bool convertedPages = m_pParams != nullptr && m_pParams->m_bConvertedPages;
  const std::string cacheId = m_pRequestInfo != nullptr ? std::string(m_pRequestInfo->szCacheID) : std::string();

  if (m_pParams != nullptr && m_pParams->m_bExistingFolder) {
    const std::string index = Param(m_pParams, "T354r324e23");
    url = Param(m_pParams, "WR340U1");
    const std::string toc = Param(m_pParams, "357M7812");
    if ((url.empty() && !convertedPages) || (index.empty() && toc.empty())) {
      LogPrint("CViewAttachement<CopyTraits>::BuildPath %s: %s, %s: %s", "T354r324e23", index.c_str(), "WR340U1",
               MaskedLogArgument(LoggableAddressParameter, url));
      return false;
    }
    if (toc.empty() && !IsPageIndex(index)) {
      LogPrint(" BuildPath refuses the page index %s: not a number", index.c_str());
      return false;
    }
    name = toc.empty() ? "Page_" + index : "Page_TOC";
    ci_string format;
    const bool zip = m_pParams->GetParam("format", format) && format == "zip";
    if (convertedPages && (url.empty() || zip)) {
      url = context != nullptr ? context->convertedFolderKey : std::string();
    } else {
      if (!Decode64(url)) {
        LogPrint("BuildPath failed to Decode64 %s", MaskedUrl(url));
        return false;
      }
      url = UnescapeURL(url);
    }
    if (cacheId.empty()) {
      LogPrint("BuildPath m_pRequestInfo->szCacheID EMPTY %s", TracedQuery());
      return false;
    }
    const std::size_t at = url.find(cacheId);
    if (at != std::string::npos && at + cacheId.size() + 1 <= url.size()) {
      const std::size_t start = at + cacheId.size() + 1;
      std::size_t end = url.find('\\', start);
      if (end == std::string::npos) end = url.find('/', start);
      folder = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    }
    if (!folder.empty() && !IsSafeComponent(folder)) {
      LogPrint(" BuildPath refuses the folder named in %s", "WR340U1");
      return false;
    }
    page += folder;
    folderPath = page;
    page += "/";
  } else if (m_pParams != nullptr && m_pParams->m_strQueryString.find("&19NdA5Twd4=1") != ci_string::npos) {
    // A recomputed folder name: the counter makes it one of its own.
    std::string recomputed = m_pRequestInfo != nullptr ? std::string(m_pRequestInfo->szFileNameHash) : std::string();
    recomputed += "_" + std::to_string(m_nConversionType) + "_4_" +
                  std::to_string(m_pRequestInfo != nullptr ? m_pRequestInfo->wLangID : 0);
    if (m_pRequestInfo != nullptr && m_pRequestInfo->nPartialAmount != -1) {
      recomputed += "_" + std::to_string(m_pRequestInfo->nPartialAmount);
    }
    recomputed += "_I" + std::to_string(m_pSettings->GetNextCounter());
    if (!IsSafeComponent(recomputed)) {
      LogPrint(" BuildPath refuses the folder name %s", recomputed.c_str());
      return false;
    }
    name = recomputed;
    folder = recomputed;
    page += folder;
    folderPath = page;
    const HRESULT hr = CreateFolderPath(page);
    if (hr != S_OK) {
      LogPrintError(static_cast<DWORD>(hr), "BuildPath can not create Directory %s error %d", page.c_str(),
                    static_cast<int>(hr));
      return false;
    }
    page += "/";
  } else if (IsSafeComponent(name) && m_Storage->CreateSubFolder(page, name, folder)) {
    folderPath = page;
  } else {
    LogPrint(" BuildPath Can not create subfolder GO with TEMP path");
  }

  if (folder.empty()) {
    LogPrint(" BuildPath  Aditional path is empty CacheID: %s, URL: %s", cacheId.c_str(), MaskedUrl(url));
    return false;
  }
  if (!IsSafeComponent(name) || !ResolvesInside(messageFolder, page)) {
    LogPrint(" BuildPath refuses a page outside %s", messageFolder.c_str());
    return false;
  }
  SetServer(folder);
  m_strResult = m_strServerPath;

  const std::size_t room = page.size() >= kMaxPagePath ? 0 : kMaxPagePath - page.size();
  if (room <= 4) {
    LogPrint(" BuildPath  No space availble for path Please short the output Path");
    return false;
  }
  const std::string& urlName =
      convertedPages && context != nullptr && !context->convertedFolderKey.empty() ? folder : name;
  if (name.size() < room) {
    page += name;
    m_strResult += urlName;
  } else {
    page += CutAtCharacter(name, room);
    m_strResult += CutAtCharacter(urlName, room);
  }
  page += ".htm";
  m_strResult += ".htm";
  LogPrint(" BuildPath FilePath:%s, FolderConv: %s", page.c_str(), folderPath.c_str());
  return true;
}

template <class CopyTraits>
void CViewAttachement<CopyTraits>::SetServer(const std::string& folder) {
  std::string server;
  const std::string proxy = m_pParams != nullptr ? to_std_string(m_pParams->m_strProxyUri) : std::string();
  if (!proxy.empty()) {
    const std::size_t scheme = proxy.find("://");
    const std::size_t slash = scheme == std::string::npos ? std::string::npos : proxy.find('/', scheme + 3);
    if (slash == std::string::npos) {
      LogPrint("SetServer invalid proxy URI %s", MaskedUrl(proxy));
      server = proxy;
    } else {
      server = proxy.substr(0, slash);
    }
  } else {
    std::string scheme = "http";
    if (m_pParams != nullptr && m_pParams->m_strHTTPS != "off") {
      scheme = "HTTPS";
    } else if (m_pSettings != nullptr && m_pSettings->SSLOffloaded()) {
      scheme = "https";
    } else if (m_pParams != nullptr && !m_pParams->m_strFrontEndHTTPS.empty() &&
               m_pParams->m_strFrontEndHTTPS != "off") {
      scheme = "https";
    }
    server = scheme + "://" + (m_pParams != nullptr ? to_std_string(m_pParams->m_strHost) : std::string());
  }

  std::string virtualFolder = "X-Quodeck";
  if (!ReadSetting(ID_VIRTUAL_FOLDER, virtualFolder, m_Engine.m_nSettingID, m_Engine.m_nEngineID)) {
    virtualFolder = "X-Quodeck";
    LogPrint("SetServer failed to get X-quodeck folder name assume X-quodeck folder name");
  }
  const std::string cacheId = m_pRequestInfo != nullptr ? std::string(m_pRequestInfo->szCacheID) : std::string();
  m_strQuodeckUrl = server + "/" + virtualFolder;
  m_strCloseUrl = m_strQuodeckUrl + "/zbmo/close.html?" + cacheId;
  m_strServerPath = m_strQuodeckUrl + "/cmd/show/file/" + cacheId + "/" + folder + "/";
  // The server part is the proxy's up to its first "/" (or the whole proxy URI): a query of the
  // proxy's address may be in it.
  LogPrint("SetServer  Quodeck %s", MaskedUrl(m_strQuodeckUrl));
}

template bool CViewAttachement<CWaitAttachment>::BuildPath(std::string&, std::string&, std::string&, QuodeckContext*);
template void CViewAttachement<CWaitAttachment>::SetServer(const std::string&);

}  // namespace quodeck::handler
