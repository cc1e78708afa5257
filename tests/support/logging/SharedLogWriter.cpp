// qd_test_shared_log_writer <log path> <text>: a second process that writes one line into the
// shared-memory log named after <log path>, as another module of the server would, and exits.
// Exit code 0 when the shared view was mapped.
#include "common/Log.h"
#include "common/LogSinks.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  SetLogPath(argv[1]);
  UseProcessLocalLogLock();
  SetLogCallback(&WriteLogShared);
  LogControl.mode.store(LOG_MODE_STORE);
  LogPrint("%s", argv[2]);
  return LogControl.view.load() != nullptr ? 0 : 1;
}
