#include "handler/CStorageFolder.h"

#include <atomic>
#include <cstdint>

#include "abi/ISecurityCache.h"
#include "abi/RequestInfo.h"
#include "common/Log.h"
#include "handler/FolderFiles.h"
#include "platform/com/Unknown.h"
#include "platform/win32/Errors.h"
#include "platform/win32/FileOps.h"

namespace quodeck::handler {
namespace {

// A base and its folder fit in this many characters.
constexpr std::size_t kMaxPath = 255;
// Tries of the numbered names before giving up (each takes a fresh number, so only a folder
// crowded by thousands of entries of one stem reaches it).
constexpr int kMaxTries = 10000;

// Counted up once per call and once per name found taken; it lives as long as the library.
std::atomic<std::uint32_t> g_subFolderCounter{0};

bool IsFolderName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    if (c == '/' || c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

// The first `length` bytes of `text`, shortened so that no UTF-8 character is cut.
std::string CutAtCharacter(const std::string& text, std::size_t length) {
  if (length >= text.size()) return text;
  while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
  return text.substr(0, length);
}

// `folder` with its end replaced by the decimal text of `number` (all of it when shorter).
std::string Numbered(const std::string& folder, std::uint32_t number) {
  const std::string digits = std::to_string(number);
  if (digits.size() >= folder.size()) return digits;
  return folder.substr(0, folder.size() - digits.size()) + digits;
}

}  // namespace

bool CStorageFolder::ReleaseFolder(const std::string& userHash, const std::string& logonUser, RequestInfo* request) {
  if (request == nullptr || request->base.pExtension == nullptr) return true;
  platform::com::ComPtr<IServiceProvider> provider;
  if (FAILED(request->base.pExtension->QueryInterface(IServiceProvider::IID, provider.PutVoid()))) return true;
  platform::com::ComPtr<ISecurityCache> security;
  if (FAILED(provider->QueryService(ISecurityCache::IID, ISecurityCache::IID, security.PutVoid()))) return true;
  security->Remove(userHash.c_str(), logonUser.c_str(), request->szCacheID);
  return true;
}

bool CStorageFolder::CreateSubFolder(std::string& base, const std::string& name, std::string& folder) {
  std::uint32_t counter = ++g_subFolderCounter;
  folder.clear();
  if (base.empty() || base.front() != '/') {
    LogPrint(" CreateSubFolder needs an absolute base folder: %s", base.c_str());
    return false;
  }
  if (!IsFolderName(name)) {
    LogPrint(" CreateSubFolder refuses a folder name that is empty, \".\", \"..\" or holds a separator or control byte");
    return false;
  }
  const std::string parent = FolderWithSlash(base);
  const std::size_t room = parent.size() >= kMaxPath ? 0 : kMaxPath - parent.size();
  if (room < 3) {
    LogPrint(" CreateSubfolder error no space available for path %d", static_cast<int>(room));
    return false;
  }
  const std::size_t half = room / 2;
  std::string wanted = name;
  if (name.size() >= half) {
    LogPrint("FolderName has been truncated FreeSpace %d for Name %s", static_cast<int>(room), name.c_str());
    wanted = CutAtCharacter(name, half);
  }
  if (!IsFolderName(wanted)) {
    LogPrint(" CreateSubFolder refuses the cut folder name %s", wanted.c_str());
    return false;
  }
  if (platform::win32::MakeFolderPath(parent) != ERROR_SUCCESS) {
    LogPrint(" CreateSubFolder cannot create folder %s", parent.c_str());
    return false;
  }
  // The folder is made exclusively (any entry of that name, a link too, makes it fail): the
  // thread whose call made it owns it; any other takes the next number.
  for (int tries = 0; tries < kMaxTries; ++tries) {
    const std::string work = parent + wanted;
    const DWORD made = platform::win32::MakeNewFolder(work);
    if (made == ERROR_SUCCESS) {
      folder = wanted;
      base = work + "/";
      return true;
    }
    if (made != ERROR_ALREADY_EXISTS) {
      LogPrint(" CreateSubFolder cannot create folder %s", work.c_str());
      return false;
    }
    wanted = Numbered(wanted, counter);
    counter = ++g_subFolderCounter;
  }
  LogPrint(" CreateSubFolder cannot create folder %s", (parent + wanted).c_str());
  return false;
}

}  // namespace quodeck::handler
