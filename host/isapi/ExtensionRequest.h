// The control block of one extension call and the callbacks behind it.
//
// Ending a request: HttpExtensionProc's return and, for HSE_STATUS_PENDING, the extension's one
// HSE_REQ_DONE_WITH_SESSION may come in either order and from any thread; the request is
// completed by whichever comes second (a non-pending return completes it at once). The control
// block, its texts and the user's token stay valid until then. A DONE_WITH_SESSION that comes
// after completion, or a second one, is ignored: the connection id is a number the host looks
// up, never a pointer, so a late callback finds nothing and fails with ERROR_INVALID_PARAMETER.
//
// The body: the first 48 KiB in lpbData (cbAvailable), the rest through ReadClient; cbTotalBytes
// is the body's length, or 0xFFFFFFFF when the client sent it in chunks.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "abi/HttpExtension.h"
#include "host/isapi/ExtensionModule.h"
#include "host/isapi/HostRequest.h"

namespace host::isapi {

struct RepeatedEnds {
  std::uint64_t answers = 0;
  std::uint64_t completions = 0;
};

class ExtensionRequest : public std::enable_shared_from_this<ExtensionRequest> {
 public:
  inline static constexpr std::size_t kPreRead = 48 * 1024;

  // `owner` tags the request for CloseAllPending (the host object that made it).
  // `bodyHold` keeps the body's share of the server's budget (net::ReceivedBody::hold) for as
  // long as the body is kept.
  ExtensionRequest(std::shared_ptr<HostRequest> request, std::string body, std::shared_ptr<const void> bodyHold,
                   const void* owner);
  ~ExtensionRequest();

  // Runs HttpExtensionProc of `module` on this thread as `token`, then completes the request
  // unless it is pending.
  void Run(ExtensionModule& module, HANDLE token);

  // Completes every request of `owner` that is still waiting for its DONE_WITH_SESSION (the
  // host shuts down): their connections are closed; their callbacks fail from now on.
  static void CloseAllPending(const void* owner);
  // How many requests of `owner` are running or pending.
  static std::size_t Outstanding(const void* owner);
  // How often, in this process, a module answered a request that had its answer already (a
  // second head, or a head after the request ended) and ended one that had ended already (a
  // second DONE_WITH_SESSION): each request is to be answered and completed once.
  static RepeatedEnds Repeated();

  EXTENSION_CONTROL_BLOCK* Block() { return &ecb_; }

 private:
  static std::shared_ptr<ExtensionRequest> Find(HCONN conn);
  static BOOL GetServerVariableCallback(HCONN conn, char* name, void* buffer, DWORD* size);
  static BOOL WriteClientCallback(HCONN conn, void* buffer, DWORD* bytes, DWORD reserved);
  static BOOL ReadClientCallback(HCONN conn, void* buffer, DWORD* size);
  static BOOL ServerSupportFunctionCallback(HCONN conn, DWORD request, void* buffer, DWORD* size, DWORD* dataType);

  // Records an end (the return or DONE_WITH_SESSION); completes when it is the second.
  void Ended(bool fromReturn, DWORD status);
  void Finish(DWORD status);

  std::shared_ptr<HostRequest> request_;
  std::string body_;
  std::shared_ptr<const void> bodyHold_;
  std::size_t readAt_ = 0;
  const void* owner_;
  std::uintptr_t id_ = 0;
  std::atomic<bool> finished_{false};  // set as the request leaves the registry (Finish)
  // The request whose module call runs on this thread (Run), if any.
  static thread_local ExtensionRequest* t_calling;

  EXTENSION_CONTROL_BLOCK ecb_{};
  std::string method_, query_, pathInfo_, pathTranslated_, contentType_;

  std::mutex endMutex_;  // guards the four below
  bool returned_ = false;
  bool pending_ = false;
  bool done_ = false;
  DWORD doneStatus_ = HSE_STATUS_SUCCESS;
  std::mutex readMutex_;  // guards readAt_
};

}  // namespace host::isapi
