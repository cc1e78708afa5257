// The views benchmark (scripts/bench-views.sh; disabled tests, never run by ctest). Two
// processes meet in the folder QD_BENCH_DIR:
//   Serve  the extension over isapi-host (ShimHost.h) with the test handler answering at once;
//          writes "port" when it listens and stops when "stop" appears; then prints the time the
//          handler library took per conversion (its dispatch, timed around it) and the process's
//          RSS.
//          The clients run in the other process, so that RSS is the host's own.
//   Drive  the browsers: 200 views at once of 200 new documents, the same 200 again (converted
//          before: answered from the caches), then 50 new documents one after another; per round
//          the throughput, p50 and p99, and what the answers said. Writes "stop" at the end.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/extensionfixtures/ShimHost.h"

namespace quodeck::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kConcurrent = 200;
constexpr int kSequential = 50;

fs::path BenchDir() {
  const char* dir = std::getenv("QD_BENCH_DIR");
  return dir != nullptr ? fs::path(dir) : fs::path();
}

// "VmRSS" or "VmHWM" of this process, in kB.
long StatusKb(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

double Percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(share * static_cast<double>(values.size())))];
}

class BenchViewsTest : public ShimHostTest {};

TEST_F(BenchViewsTest, DISABLED_Serve) {
  const fs::path dir = BenchDir();
  ASSERT_FALSE(dir.empty()) << "QD_BENCH_DIR names the folder the two processes share";
  // Queues that take every view of the rounds: the figures are the pipeline's, not refusals.
  SetUpTree(
      "<ITEM ID=\"53\" DESCR=\"retrieve queue\" VALUE=\"400\"/>"
      "<ITEM ID=\"55\" DESCR=\"fast queue\" VALUE=\"400\"/>"
      "<ITEM ID=\"54\" DESCR=\"slow queue\" VALUE=\"400\"/>");
  for (int i = 0; i < kConcurrent; ++i) AddDocument("new" + std::to_string(i) + ".txt", "bench document\n");
  for (int i = 0; i < kSequential; ++i) AddDocument("seq" + std::to_string(i) + ".txt", "bench document\n");

  std::mutex timesLock;
  std::vector<double> handlerMs;
  StartServing([&](extension::CQuodeckExtension& extension) {
    extension.SetDispatchForTesting([&](FrameworkRequest* request) {
      const Clock::time_point start = Clock::now();
      const BOOL result = extension.CIsapiExtension::DispatchStencilCall(request);
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      std::lock_guard<std::mutex> hold(timesLock);
      handlerMs.push_back(ms);
      return result;
    });
  });
  const long rssIdle = StatusKb("VmRSS");
  std::ofstream(dir / "port.tmp") << Port() << "\n";
  fs::rename(dir / "port.tmp", dir / "port");
  while (!fs::exists(dir / "stop")) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const long rssEnd = StatusKb("VmRSS");
  const long rssPeak = StatusKb("VmHWM");
  StopServing();

  std::lock_guard<std::mutex> hold(timesLock);
  double sum = 0;
  for (double ms : handlerMs) sum += ms;
  std::printf("host: RSS %ld kB started, %ld kB after the rounds, peak %ld kB\n", rssIdle, rssEnd, rssPeak);
  std::printf("handler: %zu conversions, %.3f ms mean, p50 %.3f ms, p99 %.3f ms\n", handlerMs.size(),
              handlerMs.empty() ? 0.0 : sum / static_cast<double>(handlerMs.size()), Percentile(handlerMs, 0.5),
              Percentile(handlerMs, 0.99));
  // The sequential round's conversions came last: the handler's share of a sequential view.
  double last = 0;
  const std::size_t tail = std::min<std::size_t>(kSequential, handlerMs.size());
  for (std::size_t i = handlerMs.size() - tail; i < handlerMs.size(); ++i) last += handlerMs[i];
  std::ofstream(dir / "handler-mean-ms") << (tail == 0 ? 0.0 : last / static_cast<double>(tail));
}

// What an answer was: the test handler's page, the redirect to converted pages, or the text of a
// product page.
std::string Kind(const host::CurlAnswer& answer) {
  if (!answer.error.empty()) return "transfer failed: " + answer.error;
  if (answer.body.find("test handler\n") != std::string::npos) return "converted";
  if (answer.body.find("window.location.href = zbAddress;") != std::string::npos) return "sent to the converted pages";
  const std::size_t text = answer.body.find("<P><b>");
  if (text != std::string::npos) return answer.body.substr(text + 6, answer.body.find("</b>", text) - text - 6);
  const std::size_t popup = answer.body.find("g_szServerIsBusyText = \"");
  if (popup != std::string::npos) return answer.body.substr(popup + 24, answer.body.find('"', popup + 24) - popup - 24);
  return "status " + std::to_string(answer.status);
}

struct Round {
  std::vector<double> ms;
  std::map<std::string, int> kinds;
  double seconds = 0;

  void Print(const char* name) const {
    std::printf("%s: %zu views in %.3f s, %.1f views/s, p50 %.2f ms, p99 %.2f ms\n", name, ms.size(), seconds,
                static_cast<double>(ms.size()) / seconds, Percentile(ms, 0.5), Percentile(ms, 0.99));
    for (const auto& [kind, count] : kinds) std::printf("  %4d x %s\n", count, kind.c_str());
  }
};

// `count` views of `document(i)`, all at once (each browser starts when all are ready).
Round AtOnce(std::uint16_t port, int count, const std::function<std::string(int)>& document) {
  Round round;
  round.ms.resize(count);
  std::vector<host::CurlAnswer> answers(count);
  std::mutex lock;
  std::condition_variable go;
  int ready = 0;
  bool started = false;
  Clock::time_point begin;
  std::vector<std::thread> browsers;
  for (int i = 0; i < count; ++i) {
    browsers.emplace_back([&, i] {
      host::CurlClient client;
      const std::string path = ShareView(document(i));
      const std::vector<std::string> headers = Headers();
      {
        std::unique_lock<std::mutex> hold(lock);
        ++ready;
        go.notify_all();
        go.wait(hold, [&] { return started; });
      }
      const Clock::time_point start = Clock::now();
      answers[i] = client.GetWith(port, path, headers);
      round.ms[i] = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    });
  }
  {
    std::unique_lock<std::mutex> hold(lock);
    go.wait(hold, [&] { return ready == count; });
    started = true;
    begin = Clock::now();
    go.notify_all();
  }
  for (std::thread& browser : browsers) browser.join();
  round.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  for (const host::CurlAnswer& answer : answers) ++round.kinds[Kind(answer)];
  return round;
}

TEST(BenchViewsDriveTest, DISABLED_Drive) {
  const fs::path dir = BenchDir();
  ASSERT_FALSE(dir.empty()) << "QD_BENCH_DIR names the folder the two processes share";
  while (!fs::exists(dir / "port")) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::uint16_t port = 0;
  std::ifstream(dir / "port") >> port;
  ASSERT_NE(port, 0);

  const Round fresh = AtOnce(port, kConcurrent, [](int i) { return "new" + std::to_string(i) + ".txt"; });
  const Round cached = AtOnce(port, kConcurrent, [](int i) { return "new" + std::to_string(i) + ".txt"; });
  Round sequential;
  host::CurlClient client;
  const Clock::time_point begin = Clock::now();
  for (int i = 0; i < kSequential; ++i) {
    const Clock::time_point start = Clock::now();
    const host::CurlAnswer answer =
        client.GetWith(port, ShareView("seq" + std::to_string(i) + ".txt"), Headers());
    sequential.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    ++sequential.kinds[Kind(answer)];
  }
  sequential.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  std::ofstream(dir / "stop") << "\n";

  fresh.Print("new, 200 at once");
  cached.Print("cached, 200 at once");
  sequential.Print("new, one after another");
  double sum = 0;
  for (double ms : sequential.ms) sum += ms;
  std::ofstream(dir / "sequential-mean-ms") << sum / static_cast<double>(sequential.ms.size());
}

}  // namespace
}  // namespace quodeck::test
