#include "platform/process/CleanExec.h"

namespace platform::process {

pid_t Spawn(const ExecRequest& request, std::string& error) {
  error = "cannot run " + request.program + ": not implemented yet";
  return -1;
}

std::string DescribeWaitStatus(int) { return {}; }

}  // namespace platform::process
