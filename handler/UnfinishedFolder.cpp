#include "handler/UnfinishedFolder.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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

// One thread, started by the first post, that runs the posted jobs in order.
struct Turns {
  std::mutex lock;
  std::condition_variable wake;
  std::deque<std::function<void()>> waiting;
  std::thread thread;
  bool draining = false;

  ~Turns() { Drain(); }

  void Run() {
    std::unique_lock<std::mutex> hold(lock);
    for (;;) {
      wake.wait(hold, [this] { return !waiting.empty() || draining; });
      if (waiting.empty()) return;  // draining, and nothing is left
      std::function<void()> next = std::move(waiting.front());
      waiting.pop_front();
      hold.unlock();
      next();
      next = nullptr;  // what the job holds goes before the next wait
      hold.lock();
    }
  }

  // False when the caller must do the job itself: too many wait already, or a drain runs.
  bool Post(std::function<void()> job) {
    std::lock_guard<std::mutex> hold(lock);
    if (draining || waiting.size() >= kMaxFoldersWaiting) return false;
    if (!thread.joinable()) {
      try {
        thread = std::thread([this] { Run(); });
      } catch (const std::system_error&) {
        return false;
      }
    }
    waiting.push_back(std::move(job));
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

// The marks' flushes have a thread of their own: one queued behind a large folder's finish
// would hold up the pages of its conversion.
Turns& TheMarkFlusher() {
  static Turns turns;
  return turns;
}

Turns& TheFinisher() {
  static Turns turns;
  return turns;
}

// The outcome of each marking's flush still running or failed, by generation; a flush that
// succeeded leaves no entry. Failures nobody asked about are dropped past kMaxGenerations.
struct MarkFlushes {
  std::mutex lock;
  std::condition_variable ended;
  std::unordered_map<std::uint64_t, std::optional<DWORD>> outcome;  // none while running
};

MarkFlushes& TheMarkFlushes() {
  static MarkFlushes flushes;
  return flushes;
}

void FlushMark(platform::win32::HeldFile& mark, const std::string& folder, std::uint64_t generation) {
  const DWORD flushed = mark.Flush();
  // Let go only after the outcome is recorded: a page writer that waited for the mark and the
  // view that asks for the outcome afterwards see the same result.
  MarkFlushes& f = TheMarkFlushes();
  {
    std::lock_guard<std::mutex> hold(f.lock);
    if (flushed == ERROR_SUCCESS) {
      f.outcome.erase(generation);
    } else {
      f.outcome[generation] = flushed;
    }
  }
  f.ended.notify_all();
  mark.LetGo();
  if (flushed != ERROR_SUCCESS) {
    LogPrintError(flushed, " MarkFolderUnfinished can not flush the mark of folder %s", folder.c_str());
  }
}

}  // namespace

std::uint64_t MarkFolderUnfinished(const std::string& folder) {
  // The generation is taken before the mark is made: a finish that compares after this sees the
  // folder marked again, even while the mark file is still the older one.
  const std::uint64_t generation = NewGeneration(folder);
  auto mark = std::make_shared<platform::win32::HeldFile>();
  const DWORD made = platform::win32::HeldFile::Create(MarkPath(folder), 0600, *mark);
  if (made != ERROR_SUCCESS) {
    LogPrintError(made, " MarkFolderUnfinished can not mark folder %s", folder.c_str());
    return 0;
  }
  MarkFlushes& f = TheMarkFlushes();
  {
    std::lock_guard<std::mutex> hold(f.lock);
    if (f.outcome.size() >= kMaxGenerations) {
      std::erase_if(f.outcome, [](const auto& entry) { return entry.second.has_value(); });
    }
    f.outcome[generation] = std::nullopt;
  }
  // The flush runs while the conversion goes on: the engine waits for the held mark before its
  // first page, so no page is written before the mark is on disk.
  if (!TheMarkFlusher().Post([mark, folder, generation] { FlushMark(*mark, folder, generation); })) {
    FlushMark(*mark, folder, generation);
  }
  return generation;
}

bool AwaitMarkFlushed(std::uint64_t generation) {
  if (generation == 0) return false;
  MarkFlushes& f = TheMarkFlushes();
  std::unique_lock<std::mutex> hold(f.lock);
  f.ended.wait(hold, [&] {
    const auto found = f.outcome.find(generation);
    return found == f.outcome.end() || found->second.has_value();
  });
  const auto found = f.outcome.find(generation);
  if (found == f.outcome.end()) return true;
  f.outcome.erase(found);
  return false;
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
  if (!TheFinisher().Post([folder, generation] { FinishMarkedAt(folder, generation); })) {
    FinishMarkedAt(folder, generation);
  }
}

void DrainFolderFinisher() {
  TheMarkFlusher().Drain();
  TheFinisher().Drain();
}

}  // namespace quodeck::handler
