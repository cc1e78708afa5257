// The e2e fixture of the filter: the tree of ViewsTree.h (slapd with alice and bob, the built
// QuodeckISAPI.so with the test handler in kFolder, 127.0.0.2 the one trusted front end) with the
// built filter Tervalis.so loaded by the host before the extension, in application pool
// kFilterPool, the host listening on kFilterServerAddress, and the test extension (tests/support/isapi) at
// kProbeFolder, which echoes a server variable ("?do=var&name=<N>" answers "<N>=<value>|needed=<n>" or "<N> unknown").
//
// The filter's settings (<root>/Tervalis/Settings):
//   - workers, in the settings file's order (worker ID: library, order number, pools):
//       1 "Five"        a probe worker copy (tests/support/sworker/ProbeWorker.cpp), order 5;
//                       it takes proxied requests too (item 7 = 0)
//       2 "MinusOne"    a probe worker copy, order -1
//       3 "Three"       a probe worker copy, order 3
//       4 "NoTerminate" the test worker lacking TerminateFilter, order 0
//       5 "OtherPool"   a probe worker copy, order 1, serving pool "EcpPool" only
//       6 "Example"     the example worker (components/sampleworker), order 7; it answers
//                       kExampleAnswerPath itself, and takes "swstatus6" from the query
//     every worker subscribed to "/owa" and kFolder (folder only), and to kProbeFolder with the
//     page kSubscribedPage and sub-page kSubscribedSubPage when the query holds
//     kPageQueryParameter "=1" (then only a page whose "<!-- OwaPage = ... -->" and
//     "<!-- OwaSubPage = ... -->" comments name them is the workers');
//   - item 85 on: the client address the criteria see is a forwarded one where believed;
//   - criteria: bob's SID on the by-pass list; criterion 14 for clients 10.9.9.1 to 10.9.9.9,
//     then criterion 12 for the members of the group Editors (alice), in that order;
// and the link criteria map 12 and 14 to the settings set 2 of the tree (the view's set).
// The probe workers log each call (ProbeWorker.cpp) to a file WorkerCalls() reads. With the
// environment variable QD_FILTER_TRACE_FOLDER set, the filter traces (level 1) to
// "<that folder>/ZorbaneLogs/filter.log", written out at the latest when the process ends: the
// way to see why a request got no worker call.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/eventlog/EventLog.h"
#include "tests/support/viewstree/ViewsTree.h"

namespace quodeck::test::e2e {

inline constexpr const char* kFilterPool = "OwaPool";
// The host listens here: a call to 127.0.0.1 is one the filter answers with a redirect to the
// computer name (a loopback call), so the tree's server has another loopback address.
inline constexpr const char* kFilterServerAddress = "127.0.0.3";
inline constexpr const char* kProbeFolder = "/owa/probe";
inline constexpr const char* kExampleAnswerPath = "/owa/zbexample";
inline constexpr const char* kPageQueryParameter = "owapage";
inline constexpr const char* kSubscribedPage = "Wanted";
inline constexpr const char* kSubscribedSubPage = "Sub";
// The worker IDs of the probe workers, in their call order (orders -1, 3, 5).
inline constexpr unsigned kWorkerMinusOne = 2;
inline constexpr unsigned kWorkerThree = 3;
inline constexpr unsigned kWorkerFive = 1;
inline constexpr unsigned kWorkerOtherPool = 5;
inline constexpr unsigned kWorkerExample = 6;
inline constexpr int kEditorsCriterion = 12;
inline constexpr int kForwardedCriterion = 14;

class FilterTree {
 public:
  // `moreSettings`: more items (whole "<ITEM .../>" elements) of the filter's settings, after
  // the tree's own.
  explicit FilterTree(std::string moreSettings = {});
  ~FilterTree();
  FilterTree(const FilterTree&) = delete;
  FilterTree& operator=(const FilterTree&) = delete;

  // Lays the filter's part out in the tree and starts it all. False with the reason in Error().
  bool Start();
  void Stop();
  const std::string& Error() const { return error_.empty() ? views_.Error() : error_; }

  ViewsTree& Views() { return views_; }
  // The library path of worker `id`'s copy in the tree.
  std::filesystem::path WorkerLibrary(unsigned id);
  // The texts (first insertion string) of the events written while the host started.
  const std::vector<std::string>& StartEvents() const { return startEvents_; }
  // The probe workers' calls since the last ClearWorkerCalls(), one line each (ProbeWorker.cpp).
  std::vector<std::string> WorkerCalls() const;
  void ClearWorkerCalls() const;

 private:
  bool Fail(const std::string& reason);
  bool LayOut();

  ViewsTree views_;
  std::string moreSettings_;
  std::string error_;
  std::filesystem::path callLog_;
  std::vector<std::string> startEvents_;
  bool started_ = false;
};

}  // namespace quodeck::test::e2e
