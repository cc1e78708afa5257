// The helper processes a test's host started, found in /proc: the real engines run their
// office and PDF helpers as child processes of the host's conversion threads, and a test
// proves that none of them outlives the host.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace quodeck::test::e2e {

struct ProcessEntry {
  pid_t pid = 0;
  std::string program;               // file name of argv[0] ("quodeck-office-helper")
  unsigned long long startTicks = 0;  // start time since boot (clock ticks): tells a reused pid
};

// The processes whose parent chain reaches `ancestor` and whose program is one of `programs`,
// with every process below those (whatever its program: a helper's own children count as the
// helper's).
std::vector<ProcessEntry> HelpersBelow(pid_t ancestor, const std::vector<std::string>& programs);

// True while `entry`'s process exists (the same pid, started at the same time), a zombie that
// nobody reaped included.
bool StillThere(const ProcessEntry& entry);

// "<program> <pid>, ..." for a failure message.
std::string Describe(const std::vector<ProcessEntry>& entries);

// Sends `signal` to each of `entries` that is still there (StillThere): SIGSTOP holds a helper
// as a machine that gives it no processor would, SIGCONT lets it go on, SIGKILL ends it.
void SignalEach(const std::vector<ProcessEntry>& entries, int signal);

// True when process `pid` holds open a file below `folder` (one of its descriptors links there):
// an office helper holds the document it converts open.
bool HoldsFileBelow(pid_t pid, const std::filesystem::path& folder);

}  // namespace quodeck::test::e2e
