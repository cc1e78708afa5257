// The engines' warm-up at the extension's start (EngineWarmUp.h): each engine class the settings
// sets name is asked, once, and none that is switched off; the warm-up's end is told once, however
// it ends.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "abi/IEngineWarmUp.h"

#include "extension/pipeline/EngineWarmUp.h"
#include "extension/settings/CQDSettings.h"
#include "tests/support/swsettings/SettingsBuilder.h"
#include "tests/support/swsettings/SettingsTree.h"

namespace {

TEST(EngineWarmUpTest, EachEngineClassOfTheSettingsOnceAndNoneSwitchedOff) {
  quodeck::test::SettingsBuilder builder;
  builder.Set(0).Engine(0).ClassId("{A}");
  builder.Set(0).Engine(2).ClassId("{B}").Enabled(true);
  builder.Set(0).Engine(6).ClassId("{A}");
  builder.Set(1).Engine(0).ClassId("{C}").Enabled(false);
  builder.Set(1).Engine(3).ClassId("{D}");
  builder.Set(1).Engine(4);  // names no class
  quodeck::test::SettingsTree tree;
  tree.WriteSettings(builder.Text());
  CQDSettings settings;
  ASSERT_EQ(settings.Load(tree.SettingsFile()), S_OK);
  EXPECT_EQ(quodeck::extension::EngineClassIds(*settings.Snapshot()), (std::vector<std::string>{"{A}", "{B}", "{D}"}));
}

}  // namespace

namespace {

using quodeck::extension::EngineWarmUp;
using quodeck::extension::WarmUpEnd;

// An engine class's part in a warm-up: what creating it answers, what its WarmUp answers, and
// what its WaitWarm calls answer in turn (once they are used up: "still starting", each call
// waiting its time, until the warm-up stops).
struct FakeClass {
  HRESULT created = S_OK;
  HRESULT warmUp = S_OK;
  std::vector<HRESULT> waits;
};

// The warm-up's side of a fake engine: the first WaitWarm past the script opens `waiting`.
class FakeEngine final : public platform::com::Counted<IEngineWarmUp> {
 public:
  FakeEngine(FakeClass script, std::promise<void>* waiting) : script_(std::move(script)), waiting_(waiting) {}
  HRESULT WarmUp() override { return script_.warmUp; }
  HRESULT WaitWarm(DWORD milliseconds) override {
    if (next_ < script_.waits.size()) return script_.waits[next_++];
    if (waiting_ != nullptr) std::exchange(waiting_, nullptr)->set_value();
    std::unique_lock<std::mutex> hold(lock_);
    never_.wait_for(hold, std::chrono::milliseconds(milliseconds));
    return S_FALSE;
  }

 private:
  FakeClass script_;
  std::promise<void>* waiting_;
  std::size_t next_ = 0;
  std::mutex lock_;
  std::condition_variable never_;
};

struct Road {
  const char* name;
  std::vector<FakeClass> classes;  // named "{0}", "{1}", ...
  WarmUpEnd end;
};

// Each way the warm-up ends is told once, and only once the engines' starts have ended: ready
// when all that was started is ready; failed when a start failed, even beside a ready one;
// nothing when no engine had anything to start; stopped when the extension stops meanwhile.
TEST(EngineWarmUpTest, TellsItsEndOnceWhicheverWayItEnds) {
  const std::vector<Road> roads = {
      {"ready after a while", {{S_OK, S_OK, {S_FALSE, S_FALSE, S_OK}}}, WarmUpEnd::Ready},
      {"ready beside an engine with nothing to start",
       {{E_NOINTERFACE, S_OK, {}}, {S_OK, S_FALSE, {}}, {S_OK, S_OK, {S_OK}}},
       WarmUpEnd::Ready},
      {"the start failed", {{S_OK, S_OK, {S_FALSE, E_FAIL}}}, WarmUpEnd::Failed},
      {"one of two starts failed", {{S_OK, S_OK, {S_OK}}, {S_OK, S_OK, {E_FAIL}}}, WarmUpEnd::Failed},
      {"the warm-up call failed", {{S_OK, E_UNEXPECTED, {}}}, WarmUpEnd::Failed},
      {"no engine has anything to start", {{E_NOINTERFACE, S_OK, {}}, {S_OK, S_FALSE, {}}}, WarmUpEnd::Nothing},
      {"no engine class", {}, WarmUpEnd::Nothing},
      {"stopped while starting", {{S_OK, S_OK, {S_FALSE}}}, WarmUpEnd::Stopped},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    std::mutex lock;
    std::condition_variable told;
    std::vector<WarmUpEnd> ends;
    std::promise<void> waiting;
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < road.classes.size(); ++i) ids.push_back("{" + std::to_string(i) + "}");
    {
      EngineWarmUp warmUp(
          [&](const std::string& classId, platform::com::ComPtr<IEngineWarmUp>& engine) -> HRESULT {
            const FakeClass& script = road.classes.at(std::stoul(classId.substr(1)));
            if (FAILED(script.created)) return script.created;
            *engine.Put() = new FakeEngine(script, &waiting);
            return S_OK;
          },
          [&](WarmUpEnd end) {
            std::lock_guard<std::mutex> hold(lock);
            ends.push_back(end);
            told.notify_all();
          });
      ASSERT_TRUE(warmUp.Start(ids));
      if (road.end == WarmUpEnd::Stopped) {
        // Stopped only once the warm-up waits for a start that goes on.
        waiting.get_future().wait();
        std::lock_guard<std::mutex> hold(lock);
        EXPECT_TRUE(ends.empty()) << "the end told while an engine still starts";
      } else {
        // Its own end, not a stop's: Join stops a warm-up still under way.
        std::unique_lock<std::mutex> hold(lock);
        told.wait(hold, [&] { return !ends.empty(); });
      }
      warmUp.Join();
      std::lock_guard<std::mutex> hold(lock);
      EXPECT_EQ(ends, std::vector<WarmUpEnd>{road.end});
    }
    EXPECT_EQ(ends.size(), 1u) << "the end told again at the destruction";
  }
}

}  // namespace
