// Events the code under fuzzing writes (refusals and the like) are kept nowhere: a sink that
// drops them, installed once per process.
#pragma once

#include <memory>

#include "platform/eventlog/EventLog.h"

namespace quodeck::fuzz {

// Call at the start of each input; the first call installs the sink.
inline void DropEvents() {
  class NullSink : public platform::eventlog::EventSink {
   public:
    DWORD Write(const platform::eventlog::EventRecord&) override { return 0; }
  };
  static const bool installed = [] {
    platform::eventlog::InstallSink(std::make_shared<NullSink>());
    return true;
  }();
  (void)installed;
}

}  // namespace quodeck::fuzz
