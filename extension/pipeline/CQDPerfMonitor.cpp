/*
 * Keeps running performance figures in plain memory blocks and describes those blocks to the
 * counter framework, which publishes them. CreateMap registers two category descriptions that tie
 * counter names to block fields. The update methods then raise hidden totals with atomic
 * operations and derive the visible averages from them, so no history is stored. A queued request
 * passes through Added once and then through Left or Expired, which divide by the total that Added
 * raised. CQDCounter forwards a handler's conversion time to whichever general block is currently
 * set.
 */
#include "extension/pipeline/CQDPerfMonitor.h"

#include <cstddef>

#include "platform/win32/Errors.h"

namespace quodeck::extension {

using platform::framework::PerfCategoryDef;
using platform::framework::PerfCounterType;

namespace {

// The block fields are plain integers so that the struct can be laid over shared memory; atomicity
// comes from going through this wrapper at every access.
std::atomic_ref<std::uint32_t> A(std::uint32_t& field) { return std::atomic_ref<std::uint32_t>(field); }
std::atomic_ref<std::uint64_t> A(std::uint64_t& field) { return std::atomic_ref<std::uint64_t>(field); }

// part / total as a 32-bit counter value (total > 0).
std::uint32_t Quotient(std::uint64_t part, std::uint64_t total) { return static_cast<std::uint32_t>(part / total); }

// Lowers a count, never below 0.
void Decrement(std::uint32_t& field) {
  // A failed exchange reloads value, so the zero test is repeated against the current count.
  // Without that test, lowering 0 would wrap to 4294967295.
  std::uint32_t value = A(field).load();
  while (value != 0 && !A(field).compare_exchange_weak(value, value - 1)) {
  }
}

PerfCategoryDef QueueCategory() {
  using Q = CQDQueuePerfObject;
  PerfCategoryDef def;
  def.id = kQueueCategoryId;
  def.name = "QD Queue Object";
  def.help = "Quodeck Queue Object Performance";
  // The size covers the whole struct, including requestTotal and waitSum, which are kept in the
  // block but not listed as fields or counters.
  def.blockSize = sizeof(Q);
  def.fields = {QD_PERF_FIELD(Q, LastWaitTime, "LastWaitTime"), QD_PERF_FIELD(Q, QueueCounter, "Queue Counter"),
                QD_PERF_FIELD(Q, AverageWaitTime, "AverageWaitTime"),
                QD_PERF_FIELD(Q, NoTimeOutRequests, "NoTimeOutRequests"),
                QD_PERF_FIELD(Q, AverageNoTimeOutRequests, "AverageNoTimeOutRequests")};
  // The first string of each counter must match a field name above exactly, spaces included:
  // "Queue Counter" has one, "LastWaitTime" has none.
  def.counters = {{"Queue Counter", "Queue Counter", PerfCounterType::kRaw32, "", ""},
                  {"LastWaitTime", "Last Wait Queue Time", PerfCounterType::kRaw32, "", ""},
                  {"AverageWaitTime", "Average Wait Time in Queue", PerfCounterType::kRaw32, "", ""},
                  {"NoTimeOutRequests", "No of Timeout Requests", PerfCounterType::kRaw32, "", ""},
                  {"AverageNoTimeOutRequests", "Average Number of Timeout Requests", PerfCounterType::kRaw32, "", ""}};
  return def;
}

PerfCategoryDef GeneralCategory() {
  using G = CQDGeneralPerfObject;
  PerfCategoryDef def;
  def.id = kGeneralCategoryId;
  def.name = "Quodeck General Performance";
  def.help = "Quodeck General Performance";
  def.blockSize = sizeof(G);
  def.fields = {QD_PERF_FIELD(G, LastConversionTime, "Last Conversion Time"),
                QD_PERF_FIELD(G, LastResponseTime, "Last Response Time"),
                QD_PERF_FIELD(G, LastRetrieveTime, "Last Retrieve Time"),
                QD_PERF_FIELD(G, AverageResponseTime, "Average Response Time"),
                QD_PERF_FIELD(G, AverageConversionTime, "Average Conversion Time"),
                QD_PERF_FIELD(G, AverageRetrieveTime, "Average Retrieve Time")};
  // Retrieve comes before conversion here, unlike in the fields; binding by name makes that
  // harmless.
  def.counters = {
      {"Last Conversion Time", "Last Conversion Time spend only for converting a file", PerfCounterType::kRaw32, "", ""},
      {"Last Response Time", "Last total response time for a conversion request", PerfCounterType::kRaw32, "", ""},
      {"Last Retrieve Time", "Last time spend for downloading an attachment", PerfCounterType::kRaw32, "", ""},
      {"Average Response Time", "Average total response time for a conversion request", PerfCounterType::kRaw32, "",
       ""},
      {"Average Retrieve Time", "Average Retrieve time for an Attachment", PerfCounterType::kRaw32, "", ""},
      {"Average Conversion Time", "Average Conversion time spend to convert a file", PerfCounterType::kRaw32, "", ""}};
  return def;
}

}  // namespace

// Counts the request itself, so it must not be used for one that Added has already counted. Waits
// of 4 and 7 seconds give a sum of 11 over 2 requests, stored as an average of 5 because the
// division truncates.
void CQDQueuePerfObject::UpdateWaitTime(DWORD seconds, bool timedOut) {
  A(LastWaitTime).store(seconds);
  const std::uint32_t total = A(requestTotal).fetch_add(1) + 1;
  const std::uint32_t timeouts = timedOut ? A(NoTimeOutRequests).fetch_add(1) + 1 : A(NoTimeOutRequests).load();
  const std::uint64_t sum = A(waitSum).fetch_add(seconds) + seconds;
  if (total == 0) return;  // the total wrapped: no average over nothing
  A(AverageWaitTime).store(Quotient(sum, total));
  // Widened before multiplying, since a 32-bit product would overflow above 42949672 timeouts. One
  // timeout in three requests gives 100 / 3 = 33.
  A(AverageNoTimeOutRequests).store(Quotient(std::uint64_t{timeouts} * 100, total));
}

void CQDQueuePerfObject::Added() {
  A(QueueCounter).fetch_add(1);
  A(requestTotal).fetch_add(1);
}

void CQDQueuePerfObject::Removed() { Decrement(QueueCounter); }

void CQDQueuePerfObject::Left(DWORD seconds, bool timedOut) {
  Decrement(QueueCounter);
  A(LastWaitTime).store(seconds);
  const std::uint32_t timeouts = timedOut ? A(NoTimeOutRequests).fetch_add(1) + 1 : A(NoTimeOutRequests).load();
  const std::uint64_t sum = A(waitSum).fetch_add(seconds) + seconds;
  const std::uint32_t total = A(requestTotal).load();
  if (total == 0) return;  // no average over nothing
  A(AverageWaitTime).store(Quotient(sum, total));
  A(AverageNoTimeOutRequests).store(Quotient(std::uint64_t{timeouts} * 100, total));
}

// The age goes only into LastWaitTime; waitSum and AverageWaitTime stay as they were.
void CQDQueuePerfObject::Expired(DWORD ageSeconds) {
  Decrement(QueueCounter);
  A(LastWaitTime).store(ageSeconds);
  const std::uint32_t timeouts = A(NoTimeOutRequests).fetch_add(1) + 1;
  const std::uint32_t total = A(requestTotal).load();
  if (total != 0) A(AverageNoTimeOutRequests).store(Quotient(std::uint64_t{timeouts} * 100, total));
}

// Only the current length is reset; totals, timeouts and averages carry on.
void CQDQueuePerfObject::Cleared() { A(QueueCounter).store(0); }

// Sum and count are raised separately, so with concurrent callers an average may briefly mix two
// updates; the next call recomputes it from the full totals.
void CQDGeneralPerfObject::UpdateResponseTime(DWORD milliseconds) {
  const std::uint64_t sum = A(responseSum).fetch_add(milliseconds) + milliseconds;
  const std::uint32_t count = A(responseCount).fetch_add(1) + 1;
  A(LastResponseTime).store(milliseconds);
  // The count is 0 only after wrapping past its 32-bit maximum; the old average then stays.
  if (count != 0) A(AverageResponseTime).store(Quotient(sum, count));
}

void CQDGeneralPerfObject::UpdateConversionTime(DWORD time) {
  const std::uint64_t sum = A(conversionSum).fetch_add(time) + time;
  const std::uint32_t count = A(conversionCount).fetch_add(1) + 1;
  A(LastConversionTime).store(time);
  if (count != 0) A(AverageConversionTime).store(Quotient(sum, count));
}

std::string CQDPerfMonitor::GetAppName() const { return appName_; }

HRESULT CQDPerfMonitor::CreateMap() {
  ClearMap();
  // Anything but S_OK counts as refusal, and a refused queue category means the general one is not
  // tried.
  if (RegisterCategory(QueueCategory()) != S_OK || RegisterCategory(GeneralCategory()) != S_OK) return E_FAIL;
  return S_OK;
}

HRESULT CQDCounter::QueryInterface(const platform::com::Guid& iid, void** object) {
  if (object == nullptr) return E_POINTER;
  if (iid == platform::com::IID_IUnknown || iid == IQDCounter::IID) {
    *object = static_cast<IQDCounter*>(this);
    // No AddRef is needed, because the reference count is a constant 1.
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

HRESULT CQDCounter::UpdateConversionTime(DWORD time) {
  // Read once, so the null test and the update use the same block even if SetPerfObject runs in
  // between.
  CQDGeneralPerfObject* block = block_.load();
  if (block == nullptr) return S_FALSE;
  block->UpdateConversionTime(time);
  return S_OK;
}

}  // namespace quodeck::extension
