/*
 * Serves one script file from a fixed folder as a single hand-built HTTP answer. ValidateRequest
 * judges the requested name as text, without touching the disk. ProcessRequest then chooses the
 * file by browser, checks where the path really leads, reads the file behind the answer's head and
 * writes the block in one call.
 */
#include "extension/commands/CQDCMDStateGF.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <string_view>
#include <system_error>

#include "abi/ErrorNumbers.h"
#include "common/CQDUtil.h"
#include "common/CThreadTokenGuard.h"
#include "common/FileSystem.h"
#include "common/Log.h"
#include "extension/commands/CQDCMDStateView.h"
#include "extension/commands/ResponsePages.h"
#include "extension/settings/CQDGeneralSettings.h"

namespace quodeck::extension {

namespace {

namespace fs = std::filesystem;

constexpr char kImagesFolder[] = "vdir/images/";
constexpr char kOtherBrowsersFile[] = "zb_qdWinSizeN.js";
// Files of 4 GB or more are not sent; the whole block's length must fit a DWORD too.
constexpr std::uintmax_t kMaxBlock = 0xFFFFFFFFull;

// The answer's head up to the length's digits: the status line, the product's no-cache lines,
// the script's type.
std::string AnswerHead() {
  std::string head = "HTTP/1.1 200 OK\r\n";
  head.append(NoCacheHeaderLines()).append("Content-Type: application/x-javascript\r\nContent-Length: ");
  return head;
}

// The file's bytes after the answer's head; false (logged) when it cannot be read whole.
bool AppendFile(const std::string& path, std::uintmax_t size, std::string& block) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    LogPrint("CQDCMDStateGF::ProcessRequest failed to open %s", path.c_str());
    return false;
  }
  // The block already holds the head, so the file's bytes go in behind its old end.
  const std::size_t at = block.size();
  block.resize(at + static_cast<std::size_t>(size));
  file.read(block.data() + at, static_cast<std::streamsize>(size));
  // The Content-Length in the block was written from size. If the file shrank since it was
  // measured, sending the short read would contradict that header, so it fails.
  if (static_cast<std::uintmax_t>(file.gcount()) != size) {
    LogPrint("CQDCMDStateGF::ProcessRequest failed to read %s", path.c_str());
    return false;
  }
  return true;
}

}  // namespace

bool CQDCMDStateGF::ValidateRequest(CommonInfo& info) {
  ci_string name;
  if (!CQDCMDState::ValidateRequest(info) || !info.GetParam("JF37M", name) || name.empty()) {
    LogPrint("SZ_PARAM_GET_FILE file param not found");
    return AnswerWithError(info, error_number::kBadRequest);
  }
  const CQDGeneralSettings* settings = RequestSettings(info);
  // Without general settings the reserved names cannot be judged, so the request is refused.
  if (settings == nullptr || !settings->CheckReservedNames(name) ||
      !IsPlainRelativePath(std::string_view(name.data(), name.size()))) {
    LogPrint("FilePath %s is not in a canonical format", name.c_str());
    return AnswerWithError(info, error_number::kBadRequest);
  }
  return true;
}

bool CQDCMDStateGF::DetectEngine(CommonInfo&) { return true; }

bool CQDCMDStateGF::ProcessRequest(CommonInfo& info) {
  RequestInfo* request = info.Request();
  const CQDGeneralSettings* settings = RequestSettings(info);
  EXTENSION_CONTROL_BLOCK* ecb = request != nullptr ? request->base.pECB : nullptr;
  if (settings == nullptr || ecb == nullptr || ecb->WriteClient == nullptr) return false;

  std::string agent;
  info.GetServerVariable("HTTP_USER_AGENT", agent);
  ci_string name;
  info.GetParam("JF37M", name);
  // Other browsers get the fixed script whatever JF37M says, though the name still had to pass
  // ValidateRequest.
  const std::string file =
      IsInternetExplorer(ci_string(agent.c_str(), agent.size())) ? to_std_string(name) : std::string(kOtherBrowsersFile);
  // The parts are joined without adding a separator, so ModuleFolder() has to end with one.
  const std::string root = settings->ModuleFolder() + kImagesFolder;
  const std::string path = root + file;

  // The folder is the product's, not the user's: read as the process identity.
  CThreadTokenGuard asProcess;
  // This comes before the file is examined or opened, so a path leading out of the folder is
  // answered the same way whether or not its target exists.
  if (!ResolvesInside(root, path)) {
    LogPrint("CQDCMDStateGF::ProcessRequest refused %s: it resolves outside %s", path.c_str(), root.c_str());
    return AnswerWithError(info, error_number::kBadRequest);
  }
  std::error_code error;
  if (!fs::is_regular_file(path, error)) {
    LogPrint("CQDCMDStateGF::ProcessRequest failed to open %s (%d)", path.c_str(), error.value());
    return false;
  }
  const std::uintmax_t size = fs::file_size(path, error);
  // The 32 spare bytes cover what follows the head: at most 10 length digits plus the 4 bytes of
  // the two line ends. The total therefore still fits the DWORD given to WriteClient.
  if (error || size >= kMaxBlock - AnswerHead().size() - 32) {
    LogPrint("CQDCMDStateGF::ProcessRequest can not send %s (%d)", path.c_str(), error.value());
    return false;
  }
  // The whole file is held in memory, so a large one can exhaust it; the exception must not leave
  // this method.
  try {
    std::string block = AnswerHead();
    block += std::to_string(size);
    block += "\r\n\r\n";
    if (!AppendFile(path, size, block)) return false;
    DWORD bytes = static_cast<DWORD>(block.size());
    // WriteClient puts the count it wrote into bytes, so a call that succeeds but writes less than
    // the block also counts as a failure.
    return ecb->WriteClient(ecb->ConnID, block.data(), &bytes, 0) != FALSE && bytes == block.size();
  } catch (const std::bad_alloc&) {
    LogPrint("CQDCMDStateGF::ProcessRequest has no memory for %s", path.c_str());
    return false;
  }
}

}  // namespace quodeck::extension
