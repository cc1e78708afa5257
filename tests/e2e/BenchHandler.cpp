// The handler benchmark (scripts/bench-handler.sh; a disabled test, never run by ctest): 200
// conversions through isapi-host by the built handler library, each of a new share document
// that the scripted engine converts at once, one after another. Prints the handler's time per
// view (request sent to answer received, as the browser sees it: the extension's intake, the
// share copy and the queue included) beside the engine's own time per Convert (the scripted
// engine's record of each call), as p50 and p99, and what the views that did not convert said.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/HandlerE2E.h"
#include "tests/support/scriptedengine/ScriptedEngine.h"

namespace {

namespace e2e = quodeck::test::e2e;
using Clock = std::chrono::steady_clock;

constexpr int kConversions = 200;

double Percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(share * static_cast<double>(values.size())))];
}

TEST(HandlerBench, DISABLED_Conversions) {
  e2e::ViewsTree tree;
  ASSERT_TRUE(e2e::StartProductTree(tree)) << tree.Error();
  quodeck::test::ScriptedEngine engine;  // answers at once: the default script
  std::vector<std::string> names;
  for (int i = 0; i < kConversions; ++i) {
    names.push_back("bench" + std::to_string(i) + "." + e2e::kScriptedExtension);
    std::ofstream(tree.ShareRoot() / names.back()) << "bench document " << i << "\n";
  }
  // One view first, so that the figures hold no first load of the handler or the engine.
  std::ofstream(tree.ShareRoot() / "warm.txt") << "warm\n";
  ASSERT_TRUE(e2e::ShowAddressIn(e2e::ViewShareDocument(tree, "warm.txt", "alice").body).valid);

  std::vector<double> viewMs;
  int failed = 0;
  std::string firstFailure;
  for (const std::string& name : names) {
    const Clock::time_point start = Clock::now();
    const quodeck::test::host::CurlAnswer answer = e2e::ViewShareDocument(tree, name, "alice");
    viewMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!e2e::ShowAddressIn(answer.body).valid) {
      if (failed++ == 0) firstFailure = std::to_string(answer.status) + " " + answer.body.substr(0, 300);
    }
  }
  std::vector<double> engineMs;
  for (const quodeck::test::EngineCall& call : quodeck::test::CallsOf(engine.Calls(), "Convert")) {
    if (call.micros >= 0) engineMs.push_back(static_cast<double>(call.micros) / 1000.0);
  }
  std::printf("handler: %d conversions, p50 %.3f ms, p99 %.3f ms (request to answer)\n", kConversions,
              Percentile(viewMs, 0.50), Percentile(viewMs, 0.99));
  std::printf("engine: %zu Convert calls, p50 %.3f ms, p99 %.3f ms (the engine's own time)\n", engineMs.size(),
              Percentile(engineMs, 0.50), Percentile(engineMs, 0.99));
  std::printf("not converted: %d%s%s\n", failed, failed != 0 ? ", the first: " : "", firstFailure.c_str());
  EXPECT_EQ(failed, 0);
  tree.Stop();
  e2e::ViewsTree::ForgetProcessLogging();
}

}  // namespace
