#include "tests/e2e/HelperProcesses.h"

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

namespace quodeck::test::e2e {

namespace fs = std::filesystem;

namespace {

struct Stat {
  pid_t parent = 0;
  unsigned long long startTicks = 0;
};

// The parent and start time of `pid` from /proc/<pid>/stat; false once it is gone. The command
// name in parentheses may hold spaces and parentheses itself: the fields follow the last ')'.
bool ReadStat(pid_t pid, Stat& out) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(file, line)) return false;
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  // Fields after the name, counted from 3 (state) as proc(5) does: ppid is 4, starttime 22.
  for (int index = 3; fields >> field; ++index) {
    if (index == 4) out.parent = static_cast<pid_t>(std::atol(field.c_str()));
    if (index == 22) {
      out.startTicks = std::strtoull(field.c_str(), nullptr, 10);
      return true;
    }
  }
  return false;
}

// The file name of argv[0] of `pid`; empty when it cannot be read (a kernel thread, gone).
std::string ProgramOf(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string first;
  std::getline(file, first, '\0');
  return fs::path(first).filename().string();
}

}  // namespace

std::vector<ProcessEntry> HelpersBelow(pid_t ancestor, const std::vector<std::string>& programs) {
  std::map<pid_t, Stat> all;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](unsigned char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    Stat stat;
    const pid_t pid = static_cast<pid_t>(std::atol(name.c_str()));
    if (ReadStat(pid, stat)) all[pid] = stat;
  }
  // A process counts when its chain reaches `ancestor` through a helper (or is the helper).
  auto counts = [&](pid_t pid) {
    bool throughHelper = false;
    for (int depth = 0; pid > 1 && depth < 64; ++depth) {
      if (pid == ancestor) return throughHelper;
      const auto found = all.find(pid);
      if (found == all.end()) return false;
      const std::string program = ProgramOf(pid);
      throughHelper = throughHelper || std::find(programs.begin(), programs.end(), program) != programs.end();
      pid = found->second.parent;
    }
    return false;
  };
  std::vector<ProcessEntry> out;
  for (const auto& [pid, stat] : all) {
    if (pid != ancestor && counts(pid)) out.push_back({pid, ProgramOf(pid), stat.startTicks});
  }
  return out;
}

bool StillThere(const ProcessEntry& entry) {
  Stat stat;
  return ReadStat(entry.pid, stat) && stat.startTicks == entry.startTicks;
}

std::string Describe(const std::vector<ProcessEntry>& entries) {
  std::string out;
  for (const ProcessEntry& entry : entries) {
    if (!out.empty()) out += ", ";
    out += (entry.program.empty() ? std::string("?") : entry.program) + " " + std::to_string(entry.pid);
  }
  return out.empty() ? "none" : out;
}

void SignalEach(const std::vector<ProcessEntry>& entries, int signal) {
  for (const ProcessEntry& entry : entries) {
    if (StillThere(entry)) ::kill(entry.pid, signal);
  }
}

bool HoldsFileBelow(pid_t pid, const fs::path& folder) {
  std::error_code ec;
  const std::string below = fs::weakly_canonical(folder, ec).string() + "/";
  for (const fs::directory_entry& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const fs::path target = fs::read_symlink(fd.path(), ec);
    if (!ec && target.string().rfind(below, 0) == 0) return true;
  }
  return false;
}

}  // namespace quodeck::test::e2e
