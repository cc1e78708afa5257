// The extension's performance counters: one instance block per request queue
// (`CQDQueuePerfObject`, category 1 "QD Queue Object") and one general block
// (`CQDGeneralPerfObject`, category 2 "Quodeck General Performance"), published by
// `CQDPerfMonitor` under "Quodeck_Performance", and `CQDCounter`, the IQDCounter service through
// which a handler reports a conversion time.
//
// The blocks live in the counter host's shared memory and are changed in place with atomic
// operations from any thread (a queue's block is changed by its queue under the queue's lock);
// readers in other processes see each field change whole. Every counter is bound to its field by
// name, so the registration order (what a reader shows) and the field order may differ.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

#include "abi/IQDCounter.h"
#include "platform/framework/PerfMon.h"

namespace quodeck::extension {

inline constexpr DWORD kQueueCategoryId = 1;
inline constexpr DWORD kGeneralCategoryId = 2;

struct CQDQueuePerfObject {
  std::uint32_t LastWaitTime;
  std::uint32_t QueueCounter;
  std::uint32_t AverageWaitTime;
  std::uint32_t NoTimeOutRequests;
  std::uint32_t AverageNoTimeOutRequests;
  std::uint32_t reserved;
  std::uint32_t requestTotal;
  std::uint64_t waitSum;

  // One recorded wait of `seconds`: LastWaitTime, the request total, the timeouts when
  // `timedOut`, the sum and both averages (the timeout average is a percentage).
  void UpdateWaitTime(DWORD seconds, bool timedOut);
  // The queue's own changes: an entry added (Queue Counter and the request total up), an entry
  // removed (Queue Counter down, never below 0), an entry that expired after `ageSeconds`
  // (Queue Counter down, LastWaitTime = age, one more timeout, timeout average anew), the
  // queue emptied (Queue Counter 0).
  void Added();
  void Removed();
  // An entry that Added counted left after waiting `seconds` (canceled: `timedOut`): Queue
  // Counter down, LastWaitTime, the timeouts when `timedOut`, the sum and both averages over
  // the request total, which Added raised already and this leaves alone.
  void Left(DWORD seconds, bool timedOut);
  void Expired(DWORD ageSeconds);
  void Cleared();
};

struct CQDGeneralPerfObject {
  std::uint32_t LastConversionTime;
  std::uint32_t LastResponseTime;
  std::uint32_t LastRetrieveTime;
  std::uint32_t AverageResponseTime;
  std::uint32_t AverageConversionTime;
  std::uint32_t AverageRetrieveTime;
  std::uint32_t responseCount;
  std::uint32_t retrieveCount;
  std::uint32_t conversionCount;
  std::uint64_t responseSum;
  std::uint64_t conversionSum;
  std::uint64_t retrieveSum;

  // One request answered after `milliseconds`: sum, count, Last and Average Response Time.
  void UpdateResponseTime(DWORD milliseconds);
  // One conversion of `time` milliseconds: sum, count, Last and Average Conversion Time.
  void UpdateConversionTime(DWORD time);
};

class CQDPerfMonitor : public platform::framework::CPerfMon {
 public:
  static constexpr const char* kAppName = "Quodeck_Performance";

  // `appName` names the shared block; tests that run in parallel processes give each their own.
  explicit CQDPerfMonitor(std::string appName = kAppName) : appName_(std::move(appName)) {}
  // "Quodeck_Performance" unless constructed otherwise.
  std::string GetAppName() const override;
  // Registers the queue category and the general category (after clearing an earlier map);
  // E_FAIL when either is refused.
  HRESULT CreateMap() override;

 private:
  std::string appName_;
};

// The IQDCounter service: one object for the whole extension, never deleted by Release.
class CQDCounter : public IQDCounter {
 public:
  HRESULT QueryInterface(const platform::com::Guid& iid, void** object) override;
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  // S_FALSE (and nothing changes) while no general block is set; else records the time, S_OK.
  HRESULT UpdateConversionTime(DWORD time) override;
  // The general block the service updates; null stops the updates.
  void SetPerfObject(CQDGeneralPerfObject* block) { block_.store(block); }

 private:
  std::atomic<CQDGeneralPerfObject*> block_{nullptr};
};

}  // namespace quodeck::extension
