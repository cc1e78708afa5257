// The host started while the directory hung (slapd stopped with SIGSTOP: it takes connections
// and answers nothing): the start returns at once, views of share documents are told at once
// that the server cannot check the document's source now, and the host heals by itself once the
// directory answers again, with no restart. The connections it kept to a directory that then
// goes away are closed.
//
// No assertion is on elapsed time. Where a wait is unavoidable (the extension's reader runs on
// a thread of its own) it is bounded by kBound, many times the reader's time limit per
// directory call (3 s) and its retry interval (5 s): the bound ends a test that fails, never
// one that works. (One tree per test binary: this test has a binary of its own.)
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "platform/eventlog/EventLog.h"
#include "tests/e2e/DirectoryViews.h"
#include "tests/support/process/TcpSockets.h"
#include "tests/support/viewstree/ViewsTree.h"

namespace {

namespace e2e = quodeck::test::e2e;
using namespace quodeck::test::e2e::directory;

// The state letter of process `pid` in /proc ("T": stopped by a signal); '?' when unreadable.
char ProcessState(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : '?';
}

TEST(DirectoryHangTest, AHostStartedWhileTheDirectoryHangsAnswersAtOnceAndHealsWhenItAnswers) {
  platform::eventlog::ScopedRecordingSink events;
  e2e::ViewsTree tree;
  e2e::ViewsTreeOptions options;
  options.directoryPausedAtStart = true;
  options.directoryTimeoutSeconds = 600;
  options.usersFile = AliceUsersFile(tree);
  ASSERT_TRUE(tree.Start(options)) << tree.Error();
  const int slapd = tree.Directory().Pid();
  ASSERT_GT(slapd, 0);
  EXPECT_EQ(ProcessState(slapd), 'T') << "the start returned while the directory still answered nothing";
  std::ofstream(tree.ShareRoot() / "letter.txt") << "the sample letter\n";
  std::ofstream(tree.ShareRoot() / "second.txt") << "another letter\n";

  const CurlAnswer first = tree.Get(ShareView("letter.txt"), "alice", kCriterion);
  EXPECT_TRUE(SaysNotAvailable(first)) << Said(first);
  // The reader's first read gives up at its own time limit and tells the administrator.
  ASSERT_TRUE(Eventually([&] { return EventsHolding(*events, "Reading OWA configuration failed") == 1; }));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(tree.AdvanceClock(kRetryMs));
    const CurlAnswer view = tree.Get(ShareView("letter.txt"), "alice", kCriterion);
    EXPECT_TRUE(SaysNotAvailable(view)) << Said(view);
  }
  EXPECT_EQ(ProcessState(slapd), 'T');

  // SIGCONT: the directory answers what waited and what comes; the reader reads the
  // configuration (at the latest when its interval has passed on the host's clock).
  ASSERT_TRUE(tree.Directory().Resume()) << tree.Directory().Error();
  ASSERT_TRUE(tree.AdvanceClock(kRetryMs));
  CurlAnswer healed;
  ASSERT_TRUE(Eventually([&] {
    healed = tree.Get(ShareView("letter.txt"), "alice", kCriterion);
    if (!Converted(healed)) EXPECT_TRUE(SaysNotAvailable(healed)) << Said(healed);
    return Converted(healed);
  })) << Said(healed);
  const CurlAnswer next = tree.Get(ShareView("second.txt"), "alice", kCriterion);
  EXPECT_TRUE(Converted(next)) << Said(next);
  EXPECT_EQ(EventsHolding(*events, "The OWA configuration was read after"), 1);

  // The directory goes away: the host's kept connections to it are closed by the extension's
  // sweep (every few seconds of the host's clock, which the test moves on).
  const int port = tree.Directory().Port();
  ASSERT_GE(quodeck::test::OwnTcpSocketsTo(port).established, 1) << "the host keeps a connection to the directory";
  tree.Directory().Stop();
  quodeck::test::TcpSocketCounts left;
  EXPECT_TRUE(Eventually([&] {
    tree.AdvanceClock(kRetryMs);
    left = quodeck::test::OwnTcpSocketsTo(port);
    return left.Total() == 0;
  })) << left.closeWait << " in CLOSE-WAIT, " << left.established << " established, " << left.other << " other";
  EXPECT_TRUE(tree.EachRequestAnsweredOnce());
  tree.Stop();
  e2e::ViewsTree::ForgetProcessLogging();
}

}  // namespace
