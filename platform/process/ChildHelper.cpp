#include "platform/process/ChildHelper.h"

namespace platform::process {

ChildHelper::~ChildHelper() { Kill(); }
bool ChildHelper::Start(const ChildSpec& spec, std::string& error) {
  error = "cannot run " + spec.program + ": not implemented yet";
  return false;
}
bool ChildHelper::Running() const { return pid_ > 0; }
pid_t ChildHelper::Pid() const { return pid_; }
ChildHelper::Status ChildHelper::Send(std::string_view, std::chrono::steady_clock::time_point) {
  return Status::NotRunning;
}
ChildHelper::Status ChildHelper::Receive(std::string& frame, std::chrono::steady_clock::time_point,
                                         std::size_t) {
  frame.clear();
  return Status::NotRunning;
}
void ChildHelper::Kill() {}
std::uint64_t ChildHelper::ResidentBytes() const { return 0; }
std::string ChildHelper::End() const { return end_; }
ChildHelper::Status ChildHelper::Fail(Status status) { return status; }
void ChildHelper::CloseChannel() {}
std::string_view StatusName(ChildHelper::Status) { return "?"; }

}  // namespace platform::process
