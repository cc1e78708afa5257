// The handler library's log set-up and event-log writers.
#include "handler/CQuodeckHandler.h"

void CQuodeckHandler::InitLogging() {}
