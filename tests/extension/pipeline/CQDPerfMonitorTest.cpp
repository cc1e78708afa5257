/*
 * Checks performance figures from their arithmetic to their publication. A monitor hands out queue
 * and general objects that live in a named block, and a reader opened on the same name prints what
 * was written through them. The remaining tests use plain objects to follow the sums, counts and
 * averages, and a counter that passes conversion times on only while an object is set.
 */
#include "extension/pipeline/CQDPerfMonitor.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/win32/Errors.h"
#include "platform/win32/Process.h"

namespace {

using namespace quodeck::extension;

// A block of this process's own: tests run in parallel processes, and a loaded library publishes
// "Quodeck_Performance".
TEST(CQDPerfMonitorTest, PublishesBothCategoriesWithEveryCounterReadingItsOwnField) {
  const std::string appName = "Quodeck_Performance_monitor_" + std::to_string(GetCurrentProcessId());
  CQDPerfMonitor monitor(appName);
  EXPECT_EQ(CQDPerfMonitor().GetAppName(), "Quodeck_Performance");
  EXPECT_EQ(monitor.GetAppName(), appName);
  // The block has to exist before instances can be created in it. The pointers they return lead
  // into the block, so plain assignments below are what the reader sees.
  ASSERT_EQ(monitor.Initialize(), S_OK);
  CQDQueuePerfObject* queue = nullptr;
  CQDGeneralPerfObject* general = nullptr;
  ASSERT_EQ(monitor.CreateInstance(kQueueCategoryId, 0, "fast", &queue), S_OK);
  ASSERT_EQ(monitor.CreateInstance(kGeneralCategoryId, 0, "General", &general), S_OK);
  // A distinct value in every field: a counter bound to a neighbour shows the wrong number.
  *queue = {1, 2, 3, 4, 5, 0, 0, 0};
  *general = {10, 11, 12, 13, 14, 15, 0, 0, 0, 0, 0, 0};

  platform::framework::PerfMonReader reader;
  ASSERT_EQ(reader.Open(appName), ERROR_SUCCESS);
  std::string dump;
  ASSERT_EQ(reader.Collect(dump), ERROR_SUCCESS);
  // The text follows the order in which counters are published, not the order of the fields: the
  // queue counter, second field of its object, comes first, and 15 is printed before 14.
  EXPECT_EQ(dump,
            "category 1 QD Queue Object\n"
            "instance 0 fast\n"
            "counter Queue Counter = 2\n"
            "counter LastWaitTime = 1\n"
            "counter AverageWaitTime = 3\n"
            "counter NoTimeOutRequests = 4\n"
            "counter AverageNoTimeOutRequests = 5\n"
            "category 2 Quodeck General Performance\n"
            "instance 0 General\n"
            "counter Last Conversion Time = 10\n"
            "counter Last Response Time = 11\n"
            "counter Last Retrieve Time = 12\n"
            "counter Average Response Time = 13\n"
            "counter Average Retrieve Time = 15\n"
            "counter Average Conversion Time = 14\n");
}

TEST(CQDQueuePerfObjectTest, WaitsAndQueueChangesKeepTheAveragesOverTheRequestTotal) {
  CQDQueuePerfObject queue{};
  queue.Added();
  queue.Added();
  EXPECT_EQ(queue.QueueCounter, 2u);
  queue.Removed();
  queue.UpdateWaitTime(5, false);
  queue.Removed();
  queue.Removed();  // never below 0
  EXPECT_EQ(queue.QueueCounter, 0u);
  queue.UpdateWaitTime(7, true);
  // Two adds and two waits: a request total of 4, a wait sum of 12, one timeout.
  EXPECT_EQ(queue.LastWaitTime, 7u);
  EXPECT_EQ(queue.requestTotal, 4u);
  EXPECT_EQ(queue.waitSum, 12u);
  // The sum is divided by the request total, not by the number of waits: 12 / 4 = 3, where 12 / 2
  // would give 6.
  EXPECT_EQ(queue.AverageWaitTime, 3u);
  EXPECT_EQ(queue.NoTimeOutRequests, 1u);
  // A percentage of the request total: 1 × 100 / 4.
  EXPECT_EQ(queue.AverageNoTimeOutRequests, 25u);

  queue.Added();
  // An expiry lowers the queue counter, records the wait and counts a timeout, but does not raise
  // the request total, which the Add before it brought to 5.
  queue.Expired(42);
  EXPECT_EQ(queue.QueueCounter, 0u);
  EXPECT_EQ(queue.LastWaitTime, 42u);
  EXPECT_EQ(queue.NoTimeOutRequests, 2u);
  EXPECT_EQ(queue.AverageNoTimeOutRequests, 40u);  // 2 of 5
  queue.Added();
  queue.Cleared();
  EXPECT_EQ(queue.QueueCounter, 0u);

  CQDQueuePerfObject many{};
  many.NoTimeOutRequests = 50'000'000;  // × 100 overflows 32 bits
  many.requestTotal = 99'999'999;
  // The call makes it 50,000,001 timeouts of 100,000,000 requests. The product 5,000,000,100 needs
  // more than 32 bits before the division brings it back to 50.
  many.UpdateWaitTime(1, true);
  EXPECT_EQ(many.AverageNoTimeOutRequests, 50u);
}

TEST(CQDCounterTest, ConversionTimesReachTheGeneralBlockOnlyOnceItIsSet) {
  CQDCounter counter;
  CQDGeneralPerfObject general{};
  // With no object set the time is dropped and S_FALSE says so; it is not saved up for later.
  EXPECT_EQ(counter.UpdateConversionTime(100), S_FALSE);
  EXPECT_EQ(general.conversionCount, 0u);

  counter.SetPerfObject(&general);
  EXPECT_EQ(counter.UpdateConversionTime(100), S_OK);
  EXPECT_EQ(counter.UpdateConversionTime(300), S_OK);
  EXPECT_EQ(general.LastConversionTime, 300u);
  // (100 + 300) / 2 = 200. Had the earlier, dropped 100 been counted, the average would be 166.
  EXPECT_EQ(general.AverageConversionTime, 200u);
  EXPECT_EQ(general.LastResponseTime, 0u);

  general.UpdateResponseTime(50);
  general.UpdateResponseTime(150);
  EXPECT_EQ(general.LastResponseTime, 150u);
  // (50 + 150) / 2 = 100. Responses and conversions keep separate sums and counts, so neither
  // average disturbs the other.
  EXPECT_EQ(general.AverageResponseTime, 100u);
  EXPECT_EQ(general.AverageConversionTime, 200u);

  // A null object detaches the counter, and the block keeps its last figures.
  counter.SetPerfObject(nullptr);
  EXPECT_EQ(counter.UpdateConversionTime(900), S_FALSE);
  EXPECT_EQ(general.LastConversionTime, 300u);

  void* object = nullptr;
  EXPECT_EQ(counter.QueryInterface(IQDCounter::IID, &object), S_OK);
  EXPECT_EQ(object, static_cast<IQDCounter*>(&counter));
  // The pointer still holds the counter from the call above, so the null below shows that a
  // refused query clears its output.
  EXPECT_EQ(counter.QueryInterface(platform::com::Guid{}, &object), E_NOINTERFACE);
  EXPECT_EQ(object, nullptr);
}

}  // namespace
