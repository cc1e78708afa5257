#include "handler/UnfinishedFolder.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "abi/ConversionMarks.h"
#include "common/FileSystem.h"
#include "common/Log.h"
#include "handler/FolderLock.h"
#include "platform/win32/Errors.h"
#include "platform/win32/WholeFile.h"

namespace quodeck::handler {

namespace {

// Folders waiting for the finisher beyond which a view finishes its own: the flushes then pace
// the views instead of a queue growing behind a slow disk.
constexpr std::size_t kMaxFoldersWaiting = 256;
// Generations remembered at most; past it they are forgotten, and a finish that finds its
// folder's generation forgotten leaves the mark (the folder goes at the next start, never torn).
constexpr std::size_t kMaxGenerations = 4096;

std::string MarkPath(const std::string& folder) {
  return !folder.empty() && folder.back() == '/' ? folder + kUnfinishedMarkName : folder + "/" + kUnfinishedMarkName;
}

// The latest marking of each folder (by its lexical key), under one lock: a marking takes a new
// generation before its mark file is made, and a deferred finish compares and removes the mark
// under the same lock, so a mark made again in between is never removed by the older finish.
struct Generations {
  std::mutex lock;
  std::uint64_t last = 0;
  std::unordered_map<std::string, std::uint64_t> byFolder;
};

Generations& TheGenerations() {
  static Generations generations;
  return generations;
}

std::uint64_t NewGeneration(const std::string& folder) {
  Generations& g = TheGenerations();
  std::lock_guard<std::mutex> hold(g.lock);
  if (g.byFolder.size() >= kMaxGenerations) g.byFolder.clear();
  const std::uint64_t generation = ++g.last;
  g.byFolder[FolderLock::KeyOf(folder)] = generation;
  return generation;
}

// The flush of every file of a marked folder, before its mark may go; false (logged) when it
// failed: the mark stays and the folder goes at the next start.
bool FlushMarkedFolder(const std::string& folder) {
  const DWORD synced = platform::win32::SyncFolderFiles(folder);
  if (synced == ERROR_SUCCESS) return true;
  LogPrintError(synced, " FinishFolder can not flush folder %s: it goes at the next start", folder.c_str());
  return false;
}

// FinishFolder, but the mark is removed only while `generation` is still the folder's latest.
void FinishMarkedAt(const std::string& folder, std::uint64_t generation) {
  const std::string mark = MarkPath(folder);
  if (!FileExists(mark) || !FlushMarkedFolder(folder)) return;
  Generations& g = TheGenerations();
  std::lock_guard<std::mutex> hold(g.lock);
  const auto found = g.byFolder.find(FolderLock::KeyOf(folder));
  if (generation == 0 || found == g.byFolder.end() || found->second != generation) {
    LogPrint(" FinishFolder leaves the unfinished mark of %s to the conversion that marked it last", folder.c_str());
    return;
  }
  g.byFolder.erase(found);
  // Losing this removal in a crash only costs the folder, never lets a torn one back.
  if (!DeleteFileIfExists(mark)) LogPrint(" FinishFolder can not remove the unfinished mark of %s", folder.c_str());
}

// The finisher: one thread, started by the first post, that finishes the posted folders in order.
struct Finisher {
  std::mutex lock;
  std::condition_variable wake;
  std::deque<std::pair<std::string, std::uint64_t>> waiting;
  std::thread thread;
  bool draining = false;

  ~Finisher() { Drain(); }

  void Run() {
    std::unique_lock<std::mutex> hold(lock);
    for (;;) {
      wake.wait(hold, [this] { return !waiting.empty() || draining; });
      if (waiting.empty()) return;  // draining, and nothing is left
      const std::pair<std::string, std::uint64_t> next = std::move(waiting.front());
      waiting.pop_front();
      hold.unlock();
      FinishMarkedAt(next.first, next.second);
      hold.lock();
    }
  }

  // False when the caller must finish the folder itself.
  bool Post(const std::string& folder, std::uint64_t generation) {
    std::lock_guard<std::mutex> hold(lock);
    if (draining || waiting.size() >= kMaxFoldersWaiting) return false;
    if (!thread.joinable()) {
      try {
        thread = std::thread([this] { Run(); });
      } catch (const std::system_error&) {
        return false;
      }
    }
    waiting.emplace_back(folder, generation);
    wake.notify_one();
    return true;
  }

  void Drain() {
    std::thread ending;
    {
      std::lock_guard<std::mutex> hold(lock);
      if (!thread.joinable()) return;
      draining = true;
      wake.notify_one();
      ending = std::move(thread);
    }
    ending.join();
    std::lock_guard<std::mutex> hold(lock);
    draining = false;
  }
};

Finisher& TheFinisher() {
  static Finisher finisher;
  return finisher;
}

}  // namespace

std::uint64_t MarkFolderUnfinished(const std::string& folder) {
  // The generation is taken before the mark is made: a finish that compares after this sees the
  // folder marked again, even while the mark file is still the older one.
  const std::uint64_t generation = NewGeneration(folder);
  const DWORD made = platform::win32::CreateFileDurably(MarkPath(folder), 0600);
  if (made != ERROR_SUCCESS) LogPrintError(made, " MarkFolderUnfinished can not mark folder %s", folder.c_str());
  return made == ERROR_SUCCESS ? generation : 0;
}

bool FinishFolder(const std::string& folder) {
  const std::string mark = MarkPath(folder);
  if (!FileExists(mark)) return true;
  if (!FlushMarkedFolder(folder)) return false;
  // Losing this removal in a crash only costs the folder, never lets a torn one back.
  if (!DeleteFileIfExists(mark)) {
    LogPrint(" FinishFolder can not remove the unfinished mark of %s", folder.c_str());
    return false;
  }
  return true;
}

void FinishFolderLater(const std::string& folder, std::uint64_t generation) {
  if (!TheFinisher().Post(folder, generation)) FinishMarkedAt(folder, generation);
}

void DrainFolderFinisher() { TheFinisher().Drain(); }

}  // namespace quodeck::handler
