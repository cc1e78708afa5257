// The test handler library: a handler library with one handler "Default" that stands in for the
// conversion handler on a conversion thread. For a view request it "converts" the document: it
// writes a one-page folder where the extension keeps converted folders
// ("<temp folder>/<message-id hash>/<name>_I<counter>"), registers that folder with the
// extension's folder cache and lists the cache id for the user in the security cache (what the
// real handler does after a conversion), then answers a page naming what it saw: the document
// file and its size, the user it ran as, the cache id, the queue, and last the request variable
// "ZB_CRITERIA" ("criteria=<value>", empty when none). Other commands get a page naming the
// command (and the criterion). A test steers it through the control folder (TestHandlerControl.h).
// It registers no document password (a folder of a protected document would need the password's
// keyed proof) and leaves the close command's security-cache removal to the real handler.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <system_error>
#include <thread>

#include "abi/ISecurityCache.h"
#include "abi/PeerInfo.h"
#include "abi/QuodeckContext.h"
#include "abi/RequestInfo.h"
#include "common/CQDUtil.h"
#include "common/Log.h"
#include "extension/settings/CQDGeneralSettings.h"
#include "extension/settings/SettingIds.h"
#include "platform/com/Variant.h"
#include "platform/framework/HandlerLibrary.h"
#include "platform/framework/RequestHandler.h"
#include "platform/security/Token.h"
#include "platform/win32/FileTime.h"
#include "tests/support/testhandler/TestHandlerControl.h"

namespace {

namespace fs = std::filesystem;

constexpr std::int32_t kDefaultCacheMinutes = 30;
constexpr std::uint64_t kFileTimeMinute = 600000000ull;

// The control folder: "TestHandler" beside this library, wherever it was copied.
fs::path ControlFolder() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&ControlFolder), &info) == 0 || info.dli_fname == nullptr) return {};
  return fs::path(info.dli_fname).parent_path() / quodeck::test::kTestHandlerControlFolder;
}

std::string ReadWord(const fs::path& file) {
  std::ifstream in(file);
  std::string word;
  in >> word;
  return word;
}

// One line appended with one write, so lines of concurrent requests never mix.
void AppendSeen(const fs::path& folder, const std::string& line) {
  const std::string text = line + "\n";
  const int fd = ::open((folder / "seen.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  [[maybe_unused]] const ssize_t written = ::write(fd, text.data(), text.size());
  ::close(fd);
}

std::string Mode(const fs::path& folder, const std::string& documentName) {
  std::error_code ec;
  if (!documentName.empty() && documentName.find('/') == std::string::npos &&
      fs::exists(folder / ("mode." + documentName), ec)) {
    return ReadWord(folder / ("mode." + documentName));
  }
  const std::string mode = ReadWord(folder / "mode");
  return mode.empty() ? "answer" : mode;
}

// Waits for "release" while the request's marker says it is held.
void HoldUntilReleased(const fs::path& folder, const std::string& cacheId) {
  std::error_code ec;
  fs::create_directories(folder / "held", ec);
  const fs::path marker = folder / "held" / (cacheId.empty() ? "unknown" : cacheId);
  std::ofstream(marker).put('\n');
  const auto limit = std::chrono::steady_clock::now() + quodeck::test::kHoldLimit;
  while (!fs::exists(folder / "release", ec) && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  fs::remove(marker, ec);
}

// The document's first line, at most 64 bytes, in underscores for blanks ("-" when there is no
// such printable line: none, or an enciphered file).
std::string FirstLine(const std::string& path) {
  std::string line;
  if (path.empty() || !std::getline(std::ifstream(path), line)) return "-";
  if (line.size() > 64) line.resize(64);
  for (char& c : line) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x21 || byte > 0x7E) {
      if (c != ' ') return "-";
      c = '_';
    }
  }
  return line.empty() ? "-" : line;
}

std::string Text(const char* field, std::size_t size) { return std::string(field, ::strnlen(field, size)); }

class CTestHandler : public platform::framework::CRequestHandlerT<CTestHandler> {
 public:
  HTTP_CODE ValidateAndExchange() {
    RequestInfo* request = AsRequestInfo(m_pRequestInfo);
    if (request == nullptr) return HTTP_FAIL;
    auto* context = static_cast<QuodeckContext*>(request->base.pUserData);
    const fs::path control = ControlFolder();
    std::error_code ec;
    fs::create_directories(control, ec);

    const std::string cacheId = Text(request->szCacheID, sizeof request->szCacheID);
    const std::string documentName = context != nullptr ? platform::com::Utf16ToUtf8(context->fileName) : std::string();
    const std::string mode = Mode(control, documentName);
    if (mode == "hold") HoldUntilReleased(control, cacheId);

    std::string line = "command=" + std::to_string(request->nCommand) + " cache=" + cacheId + " mode=" + mode;
    if (const auto token = platform::security::CurrentThreadToken()) {
      line += " user=" + token->Info().domain + "\\" + token->Info().user;
    } else {
      line += " user=-";
    }
    HTTP_CODE result = HTTP_SUCCESS;
    if (request->nCommand == kCommandViewAttachment && context != nullptr) {
      std::uintmax_t size = 0;
      const bool exists = !context->localFilePath.empty() && fs::is_regular_file(context->localFilePath, ec);
      if (exists) size = fs::file_size(context->localFilePath, ec);
      line += " logon=" + context->userName + " name=" + documentName + " queue=" + std::to_string(context->queue) +
              " source=" + context->localFilePath + " exists=" + (exists ? "1" : "0") + " size=" + std::to_string(size) +
              " text=" + FirstLine(exists ? context->localFilePath : std::string());
      if (mode == "fail") {
        result = HTTP_FAIL;
      } else {
        line += Convert(*request, *context, cacheId);
      }
    }
    // The criterion the request carries, read as the product's handler reads it.
    line += " criteria=" + ServerVariable("ZB_CRITERIA");
    AppendSeen(control, line);
    if (result != HTTP_SUCCESS) return result;
    m_HttpResponse.SetContentType("text/html");
    m_HttpResponse.AppendHeader("Cache-control", "no-cache");
    return m_HttpResponse.Write("<html><body><pre>test handler\n" + line + "\n</pre></body></html>");
  }

 private:
  // The folder base of a conversion: the one whose cache id the extension's folder scan
  // recomputes as this request's ("<file-name hash>_<type>_4_<language id>"), so a restart
  // without the cache table finds the folder under the same id; `rescanned` says whether one
  // did (else the first candidate is taken).
  static std::string FolderBase(const RequestInfo& request, const QuodeckContext& context, const std::string& cacheId,
                                bool& rescanned) {
    rescanned = false;
    const std::string msgIdHash = Text(request.szMsgIDHash, sizeof request.szMsgIDHash);
    const std::string fileNameHash = Text(request.szFileNameHash, sizeof request.szFileNameHash);
    // A web conversion's id is its address id and the hash of its bytes ("<id>W<hex>"): the
    // scan recomputes the address id.
    const std::string addressId = cacheId.substr(0, cacheId.find('W'));
    std::string first;
    for (const LONG type : {context.conversionType, context.queue, request.nEngineID}) {
      for (const unsigned language : {unsigned{request.wLangID}, unsigned{context.languageId}}) {
        std::string base = fileNameHash + "_" + std::to_string(type) + "_4_" + std::to_string(language);
        if (request.nPartialAmount != -1) base += "_" + std::to_string(request.nPartialAmount);
        if (first.empty()) first = base;
        if (CQDUtil::Hash((msgIdHash + "_" + base).c_str()) == addressId) {
          rescanned = true;
          return base;
        }
      }
    }
    return first;
  }

  std::string ServerVariable(const char* name) {
    char buffer[512] = {};
    DWORD size = sizeof buffer;
    if (!m_spServerContext || !m_spServerContext->GetServerVariable(name, buffer, &size)) return {};
    return buffer;
  }

  // Writes the converted folder and registers it; the text added to the seen line.
  std::string Convert(RequestInfo& request, QuodeckContext& context, const std::string& cacheId) {
    CQDGeneralSettings* settings = GeneralSettingsOf(&request);
    const std::string msgIdHash = Text(request.szMsgIDHash, sizeof request.szMsgIDHash);
    if (settings == nullptr || cacheId.empty() || msgIdHash.empty()) return " folder=- registered=no-settings";
    bool rescanned = false;
    const std::string name =
        FolderBase(request, context, cacheId, rescanned) + "_I" + std::to_string(settings->GetNextCounter());
    const fs::path folder = fs::path(settings->m_strTempFolder) / msgIdHash / name;
    std::error_code ec;
    fs::create_directories(folder, ec);
    {
      std::ofstream page(folder / (name + ".htm"));
      page << "<html><body>converted " << cacheId << "</body></html>\n";
      if (!page) return " folder=" + folder.string() + " registered=write-failed";
    }

    std::int32_t minutes = kDefaultCacheMinutes;
    if (!settings->GetSettingFromID(ID_CACHE_MINUTES, minutes, SettingsSetId(request.nSettingID),
                                    EngineId(request.nEngineID))) {
      minutes = kDefaultCacheMinutes;
    }
    FILETIME now{};
    GetSystemTimeAsFileTime(now);
    const FILETIME expiry =
        UInt64ToFileTime(FileTimeToUInt64(now) + static_cast<std::uint64_t>(minutes > 0 ? minutes : 0) * kFileTimeMinute);

    PeerInfo record;
    record.secureId = cacheId;
    record.created = now;
    record.lastAccess = now;
    record.fileNameHash = Text(request.szFileNameHash, sizeof request.szFileNameHash);
    record.messageIdHash = msgIdHash;
    record.partialAmount = request.nPartialAmount;
    record.language = Text(request.szLanguage, sizeof request.szLanguage);
    record.pagePath = cacheId + "/" + name + "/" + name + ".htm";
    record.host = ServerVariable("HTTP_HOST");
    record.scheme = ServerVariable("HTTPS") == "on" ? "HTTPS" : "http";
    record.folderPath = folder.string();
    std::uintmax_t bytes = 0;
    for (const fs::directory_entry& file : fs::directory_iterator(folder, ec)) {
      if (file.is_regular_file(ec)) bytes += file.file_size(ec);
    }
    record.folderSizeKB = static_cast<DWORD>((bytes + 1023) / 1024);

    // The extension's caches through its service provider, as the real handler reaches them.
    platform::com::ComPtr<IServiceProvider> provider;
    if (request.base.pExtension == nullptr ||
        FAILED(request.base.pExtension->QueryInterface(IServiceProvider::IID, provider.PutVoid()))) {
      return " folder=" + folder.string() + " registered=no-provider";
    }
    platform::com::ComPtr<IFileCache> cache;
    platform::com::ComPtr<ISecurityCache> security;
    if (FAILED(provider->QueryService(IFileCache::IID, IFileCache::IID, cache.PutVoid())) ||
        FAILED(provider->QueryService(ISecurityCache::IID, ISecurityCache::IID, security.PutVoid()))) {
      return " folder=" + folder.string() + " registered=no-service";
    }
    const HRESULT added = cache->AddFile(cacheId.c_str(), record.folderPath.c_str(), &expiry, &record, nullptr);
    if (FAILED(added)) {
      LogPrint(" AddFolderToCache can not add folder to cache %s  -  %s ", cacheId.c_str(), record.folderPath.c_str());
      char code[16];
      std::snprintf(code, sizeof code, "0x%08x", static_cast<unsigned>(added));
      return " folder=" + folder.string() + " registered=" + code;
    }
    LogPrint(" AddFolderToCache added folder to cache %s  -  %s  minutes %d", cacheId.c_str(),
             record.folderPath.c_str(), minutes);
    const HRESULT listed = security->Add(context.userHash.c_str(), context.userName.c_str(), cacheId.c_str());
    return " folder=" + folder.string() + " registered=1 listed=" + (SUCCEEDED(listed) ? "1" : "0") +
           " rescan=" + (rescanned ? "1" : "0");
  }
};

const platform::framework::HandlerMapEntry kHandlers[] = {
    {"Default", &platform::framework::CreateHandler<CTestHandler>}};

}  // namespace

QD_HANDLER_MAP_EXPORT(kHandlers)
