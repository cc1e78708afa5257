#include "handler/FolderLock.h"

#include <filesystem>
#include <map>
#include <mutex>

namespace quodeck::handler {

// One per folder that someone holds or waits for; removed when the last of them leaves.
struct FolderLockSlot {
  std::mutex folder;  // held by the FolderLock that owns the folder
  int users = 0;      // holders and waiters; guarded by the table's lock
};

namespace {

struct SlotTable {
  // Lock order: taken alone, never while waiting for a folder.
  std::mutex lock;
  std::map<std::string, FolderLockSlot> slots;  // nodes stay put while others come and go
};

SlotTable& Slots() {
  static SlotTable table;
  return table;
}

}  // namespace

std::string FolderLock::KeyOf(const std::string& folder) {
  std::string key = std::filesystem::path(folder).lexically_normal().string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

int FolderLock::Users(const std::string& folder) {
  SlotTable& table = Slots();
  std::lock_guard<std::mutex> guard(table.lock);
  const auto found = table.slots.find(KeyOf(folder));
  return found == table.slots.end() ? 0 : found->second.users;
}

FolderLock::FolderLock(const std::string& folder) : key_(KeyOf(folder)) {
  SlotTable& table = Slots();
  {
    std::lock_guard<std::mutex> guard(table.lock);
    slot_ = &table.slots[key_];
    ++slot_->users;
  }
  slot_->folder.lock();
}

FolderLock::~FolderLock() {
  slot_->folder.unlock();
  SlotTable& table = Slots();
  std::lock_guard<std::mutex> guard(table.lock);
  if (--slot_->users == 0) table.slots.erase(key_);
}

}  // namespace quodeck::handler
