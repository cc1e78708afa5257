#include "platform/registry/Store.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <sstream>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pugixml.hpp>

#include "platform/config/ModuleObjects.h"
#include "platform/config/PlatformConfig.h"
#include "platform/process/ProcessState.h"
#include "platform/text/ci_string.h"
#include "platform/win32/Errors.h"
#include "platform/win32/LastError.h"
#include "platform/win32/WholeFile.h"

namespace platform::registry {
namespace {

namespace fs = std::filesystem;

constexpr int kHiveCount = 4;

// A key path without its tolerated trailing backslash; false when malformed: a leading
// backslash, two in a row, or one more at the end ("S\\\\" would be "S\\", whose last part is
// empty: written, it would read back from the file as another key).
bool NormalizeKeyPath(const std::string& keyPath, std::string& out) {
  std::string path = keyPath;
  if (!path.empty() && path.back() == '\\') path.pop_back();
  if (path.empty()) {
    out.clear();
    return keyPath.size() <= 1;  // "" or "\" alone would be odd; "" is the root
  }
  if (path.front() == '\\' || path.back() == '\\') return false;
  if (path.find("\\\\") != std::string::npos) return false;
  if (path.find('\0') != std::string::npos) return false;
  out = path;
  return true;
}

struct NamedValue {
  std::string name;  // spelling as first written
  Value value;
};

struct KeyRecord {
  std::string path;                          // spelling as first written
  std::map<std::string, NamedValue> values;  // by lower-case name
};

// One hive in memory: keys by lower-case path.
struct Model {
  std::map<std::string, KeyRecord> keys;
};

struct FileIdentity {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};

  bool operator==(const FileIdentity& o) const {
    return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

using Clock = std::chrono::steady_clock;

// How long a hive read from its file is answered from memory before the file is looked at
// again. Every show reads the class registry several times (content types, class ids) and the
// machine hive once; a stat per read cost more than the rest of those reads together. Another
// process's change to a hive is an administrator's edit or an installer's run, for which a
// second's delay does not matter; a change made in this process is seen at once (the change
// count of platform/process/ProcessState.h).
constexpr Clock::duration kChangeCheckInterval = std::chrono::seconds(1);

Clock::time_point DefaultCheckNow() {
  // The process's skewed clock, as the framework's caches read it: a test that moves it moves
  // this check too.
  return Clock::now() + std::chrono::milliseconds(platform::process::ClockSkew());
}

std::atomic<testing::CheckClock> g_checkClock{nullptr};

Clock::time_point CheckNow() {
  testing::CheckClock clock = g_checkClock.load(std::memory_order_acquire);
  return clock ? clock() : DefaultCheckNow();
}

struct CachedHive {
  bool loaded = false;
  fs::path file;  // the file it was read from (the folder can be overridden)
  FileIdentity identity;
  bool corrupt = false;
  Model model;
  // The process's registry change count when it was read: another count means some module of
  // this process changed a hive since, and the file is read again.
  std::uint64_t generation = 0;
  // The install root's version (platform::config::InstallRootVersion) read before `file` was
  // derived from it: while it is unchanged (and no folder override came, which resets the hive)
  // `file` is still the hive's file, and a read need not derive it again.
  std::uint64_t rootVersion = ~std::uint64_t{0};
  // Names this content of the hive (HiveVersion): a new number each time the model is read or
  // written, 0 while nothing is held.
  std::uint64_t content = 0;
  // When the file is next looked at for another process's change (nanoseconds of CheckNow's
  // clock). Readers move it forward under the shared lock, hence atomic.
  std::atomic<Clock::rep> nextCheck{0};

  void Reset() {
    loaded = false;
    file.clear();
    identity = FileIdentity{};
    corrupt = false;
    model.keys.clear();
    generation = 0;
    rootVersion = ~std::uint64_t{0};
    content = 0;
    nextCheck.store(0, std::memory_order_relaxed);
  }
  void CheckAgainAfter(Clock::time_point now) {
    nextCheck.store((now + kChangeCheckInterval).time_since_epoch().count(), std::memory_order_relaxed);
  }
  bool CheckDue(Clock::time_point now) const {
    return now.time_since_epoch().count() >= nextCheck.load(std::memory_order_relaxed);
  }
};

// The last content number handed out (CachedHive::content); numbers are never reused.
std::atomic<std::uint64_t> g_contents{0};
std::uint64_t NewContent() { return g_contents.fetch_add(1, std::memory_order_relaxed) + 1; }

// Readers share the lock; loading a changed hive, writing and moving the folder take it alone.
struct State {
  std::shared_mutex mutex;
  fs::path override;
  CachedHive hives[kHiveCount];
};

// A module object (platform/config/ModuleObjects.h): used from other static destructors.
constinit platform::config::ModuleObject<State> g_state;

State& TheState() { return g_state.Get(); }

fs::path FolderLocked(const State& state) {
  if (!state.override.empty()) return state.override;
  fs::path root = platform::config::InstallRoot();
  if (root.empty()) return fs::path();
  return root / "registry";
}

fs::path HiveFile(const fs::path& folder, Hive hive) { return folder / (std::string(HiveName(hive)) + ".xml"); }

FileIdentity Identify(const fs::path& file) {
  FileIdentity id;
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0) {
    id.exists = true;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.size = st.st_size;
    id.mtime = st.st_mtim;
  }
  return id;
}

bool ParseType(const std::string& text, DWORD& type) {
  if (text == "REG_SZ") type = REG_SZ;
  else if (text == "REG_EXPAND_SZ") type = REG_EXPAND_SZ;
  else if (text == "REG_DWORD") type = REG_DWORD;
  else return false;
  return true;
}

const char* TypeName(DWORD type) {
  switch (type) {
    case REG_SZ: return "REG_SZ";
    case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
    default: return "REG_DWORD";
  }
}

bool ParseDword(const std::string& text, DWORD& number) {
  if (text.empty()) return false;
  const char* begin = text.c_str();
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    begin += 2;
    base = 16;
  }
  if (*begin == '\0' || *begin == '-' || *begin == '+' || *begin == ' ') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long value = std::strtoull(begin, &end, base);
  if (errno != 0 || *end != '\0' || value > 0xFFFFFFFFull) return false;
  number = static_cast<DWORD>(value);
  return true;
}

// Reads a hive file. A missing file is an empty hive; a file that does not parse, or holds
// something this layer does not understand, is corrupt.
bool LoadModel(const fs::path& file, Model& model) {
  model.keys.clear();
  std::error_code ec;
  if (!fs::exists(file, ec)) return true;
  pugi::xml_document doc;
  // No DTD processing, no entity expansion (pugixml never expands custom entities); keep
  // line ends and whitespace-only values exactly as written.
  unsigned flags = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_ws_pcdata_single;
  if (!doc.load_file(file.c_str(), flags)) return false;
  pugi::xml_node hive = doc.child("hive");
  if (!hive) return false;
  for (pugi::xml_node keyNode : hive.children()) {
    if (keyNode.type() != pugi::node_element) continue;
    if (std::string(keyNode.name()) != "key") return false;
    pugi::xml_attribute pathAttr = keyNode.attribute("path");
    std::string path;
    if (!pathAttr || !NormalizeKeyPath(pathAttr.value(), path) || path.empty()) return false;
    KeyRecord& record = model.keys[quodeck::ToLowerAscii(path)];
    if (record.path.empty()) record.path = path;
    for (pugi::xml_node valueNode : keyNode.children()) {
      if (valueNode.type() != pugi::node_element) continue;
      if (std::string(valueNode.name()) != "value") return false;
      NamedValue named;
      named.name = valueNode.attribute("name").value();
      if (!ParseType(valueNode.attribute("type").value(), named.value.type)) return false;
      std::string text = valueNode.text().get();
      if (named.value.type == REG_DWORD) {
        if (!ParseDword(text, named.value.number)) return false;
      } else {
        named.value.text = text;
      }
      record.values.emplace(quodeck::ToLowerAscii(named.name), std::move(named));  // first one wins
    }
  }
  return true;
}

std::string Serialize(Hive hive, const Model& model) {
  pugi::xml_document doc;
  pugi::xml_node decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "utf-8";
  pugi::xml_node root = doc.append_child("hive");
  root.append_attribute("name") = HiveName(hive);
  for (const auto& [lower, record] : model.keys) {
    pugi::xml_node keyNode = root.append_child("key");
    keyNode.append_attribute("path") = record.path.c_str();
    for (const auto& [lowerName, named] : record.values) {
      pugi::xml_node valueNode = keyNode.append_child("value");
      valueNode.append_attribute("name") = named.name.c_str();
      valueNode.append_attribute("type") = TypeName(named.value.type);
      std::string text =
          named.value.type == REG_DWORD ? std::to_string(named.value.number) : named.value.text;
      if (!text.empty()) valueNode.text().set(text.c_str());
    }
  }
  std::ostringstream out;
  doc.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
  return out.str();
}

// Reads the hive's file into `cached`, as of the change count `generation`. Caller holds the
// mutex alone.
void LoadLocked(CachedHive& cached, const fs::path& file, std::uint64_t generation, Clock::time_point now) {
  cached.loaded = true;
  cached.file = file;
  cached.identity = Identify(file);
  cached.corrupt = !LoadModel(file, cached.model);
  if (cached.corrupt) cached.model.keys.clear();
  cached.generation = generation;
  cached.content = NewContent();
  cached.CheckAgainAfter(now);
}

// The hive as the file holds it, read again when this process changed the registry since
// (`generation` is the change count the caller read before calling) or, once the check
// interval has passed, when the file changed. Caller holds the mutex alone.
CachedHive& CurrentLocked(State& state, Hive hive, std::uint64_t generation, Clock::time_point now) {
  CachedHive& cached = state.hives[static_cast<int>(hive)];
  const std::uint64_t rootVersion = platform::config::InstallRootVersion();
  fs::path folder = FolderLocked(state);
  if (folder.empty()) {
    cached.Reset();
    cached.loaded = true;
    cached.generation = generation;
    cached.rootVersion = rootVersion;
    cached.content = NewContent();
    cached.CheckAgainAfter(now);
    return cached;
  }
  fs::path file = HiveFile(folder, hive);
  // A hive read at a later count than the caller's (another reader got here first) is as
  // fresh as the caller needs; going back to the older count would only read it again.
  if (!cached.loaded || cached.file != file || cached.generation < generation) {
    LoadLocked(cached, file, generation, now);
  } else if (cached.CheckDue(now)) {
    if (Identify(file) == cached.identity) cached.CheckAgainAfter(now);
    else LoadLocked(cached, file, generation, now);
  }
  cached.rootVersion = rootVersion;
  return cached;
}

bool KeyExistsIn(const Model& model, const std::string& lowerPath) {
  if (lowerPath.empty()) return true;
  auto it = model.keys.lower_bound(lowerPath);
  if (it == model.keys.end()) return false;
  if (it->first == lowerPath) return true;
  // A stored descendant makes the key exist. Descendants sort after "path\" and before
  // "path]" ("\" is 0x5C, "]" 0x5D), so the first key at or after "path\" decides.
  it = model.keys.lower_bound(lowerPath + "\\");
  return it != model.keys.end() && it->first.compare(0, lowerPath.size() + 1, lowerPath + "\\") == 0;
}

// Runs `change` on a fresh copy of the hive read under the cross-process lock, then writes it.
template <class Change>
DWORD Modify(Hive hive, Change change) {
  State& state = TheState();
  std::lock_guard<std::shared_mutex> guard(state.mutex);
  const std::uint64_t rootVersion = platform::config::InstallRootVersion();
  fs::path folder = FolderLocked(state);
  if (folder.empty()) return ERROR_PATH_NOT_FOUND;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return Win32ErrorFromErrno(ec.value());
  fs::path file = HiveFile(folder, hive);
  std::string lockPath = file.string() + ".lock";
  int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (lockFd < 0) return Win32ErrorFromErrno(errno);
  while (::flock(lockFd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      DWORD err = Win32ErrorFromErrno(errno);
      ::close(lockFd);
      return err;
    }
  }
  DWORD result = ERROR_SUCCESS;
  Model model;
  // Read before the file: a change another module makes after this read moves the count on.
  const std::uint64_t generation = platform::process::RegistryGeneration();
  FileIdentity before = Identify(file);
  if (!LoadModel(file, model)) {
    result = ERROR_REGISTRY_CORRUPT;
  } else {
    bool changed = false;
    result = change(model, changed);
    if (result == ERROR_SUCCESS && changed) {
      // A hive may hold settings as private as any settings file: owner-only.
      result = platform::win32::ReplaceFileWhole(file.string(), Serialize(hive, model), 0600);
    }
    CachedHive& cached = state.hives[static_cast<int>(hive)];
    if (result == ERROR_SUCCESS) {
      cached.loaded = true;
      cached.file = file;
      cached.rootVersion = rootVersion;
      cached.identity = changed ? Identify(file) : before;
      cached.corrupt = false;
      cached.model = std::move(model);
      cached.content = NewContent();
      // Every other module of the process reads the hive again at its next read; this one
      // already holds what it wrote.
      cached.generation = changed ? platform::process::NoteRegistryChange() : generation;
      cached.CheckAgainAfter(CheckNow());
    } else {
      cached.loaded = false;  // re-read on next access
    }
  }
  ::flock(lockFd, LOCK_UN);
  ::close(lockFd);
  return result;
}

// Runs `use` on the hive as current as reads answer it, and returns what `use` returns.
template <class Use>
auto WithHive(Hive hive, Use use) {
  State& state = TheState();
  // The hot path: the hive read at the current change count, within its check interval, is
  // answered under the shared lock with no look at the file. Once the interval has passed the
  // file is stat'ed outside the lock, and only a hive that changed (or was never read, or that
  // this process changed) is loaded under the lock alone. The count is read before anything
  // else: a change made after this read leaves a count that the next read sees.
  const std::uint64_t generation = platform::process::RegistryGeneration();
  const Clock::time_point now = CheckNow();
  fs::path fileToCheck;
  {
    std::shared_lock<std::shared_mutex> shared(state.mutex);
    const CachedHive& cached = state.hives[static_cast<int>(hive)];
    if (cached.loaded && cached.generation >= generation) {
      // The file is derived again (a lock, allocations, a path compare) only when the install
      // root may have moved since the hive was read.
      bool sameFile = cached.rootVersion == platform::config::InstallRootVersion();
      if (!sameFile) {
        const fs::path folder = FolderLocked(state);
        sameFile = folder.empty() ? cached.file.empty() : cached.file == HiveFile(folder, hive);
      }
      if (sameFile) {
        if (!cached.CheckDue(now) || cached.file.empty()) return use(cached);
        fileToCheck = cached.file;
      }
    }
  }
  if (!fileToCheck.empty()) {
    const FileIdentity id = Identify(fileToCheck);
    std::shared_lock<std::shared_mutex> shared(state.mutex);
    CachedHive& cached = state.hives[static_cast<int>(hive)];
    if (cached.loaded && cached.generation >= generation && cached.file == fileToCheck && cached.identity == id) {
      cached.CheckAgainAfter(now);
      return use(cached);
    }
  }
  std::unique_lock<std::shared_mutex> alone(state.mutex);
  return use(CurrentLocked(state, hive, generation, now));
}

template <class Read>
DWORD Query(Hive hive, const std::string& keyPath, Read read) {
  std::string path;
  if (!NormalizeKeyPath(keyPath, path)) return ERROR_BAD_PATHNAME;
  const std::string lower = quodeck::ToLowerAscii(path);
  return WithHive(hive, [&](const CachedHive& cached) -> DWORD {
    if (!KeyExistsIn(cached.model, lower)) return ERROR_FILE_NOT_FOUND;
    return read(cached.model, lower);
  });
}

}  // namespace

const char* HiveName(Hive hive) {
  switch (hive) {
    case Hive::ClassesRoot: return "HKEY_CLASSES_ROOT";
    case Hive::CurrentUser: return "HKEY_CURRENT_USER";
    case Hive::LocalMachine: return "HKEY_LOCAL_MACHINE";
    case Hive::Users: return "HKEY_USERS";
  }
  return "HKEY_LOCAL_MACHINE";
}

std::uint64_t HiveVersion(Hive hive) {
  return WithHive(hive, [](const CachedHive& cached) { return cached.content; });
}

fs::path RegistryFolder() {
  State& state = TheState();
  std::shared_lock<std::shared_mutex> guard(state.mutex);
  return FolderLocked(state);
}

void SetRegistryFolder(const fs::path& folder) {
  State& state = TheState();
  std::lock_guard<std::shared_mutex> guard(state.mutex);
  state.override = folder;
  for (CachedHive& cached : state.hives) cached.Reset();
  // The other modules of the process forget theirs too: whoever moves the folder (a test
  // laying out a tree) expects the next read of any module to come from the files.
  platform::process::NoteRegistryChange();
}

namespace testing {
void SetChangeCheckClock(CheckClock clock) { g_checkClock.store(clock, std::memory_order_release); }
}  // namespace testing

bool IsValidKeyPath(const std::string& keyPath) {
  std::string path;
  return NormalizeKeyPath(keyPath, path);
}

bool KeyExists(Hive hive, const std::string& keyPath) {
  return Query(hive, keyPath, [](const Model&, const std::string&) { return ERROR_SUCCESS; }) == ERROR_SUCCESS;
}

DWORD GetValue(Hive hive, const std::string& keyPath, const std::string& name, Value& out) {
  return Query(hive, keyPath, [&](const Model& model, const std::string& lower) -> DWORD {
    auto key = model.keys.find(lower);
    if (key == model.keys.end()) return ERROR_FILE_NOT_FOUND;
    auto value = key->second.values.find(quodeck::ToLowerAscii(name));
    if (value == key->second.values.end()) return ERROR_FILE_NOT_FOUND;
    out = value->second.value;
    return ERROR_SUCCESS;
  });
}

std::optional<std::string> GetString(Hive hive, const std::string& keyPath, const std::string& name) {
  Value value;
  if (GetValue(hive, keyPath, name, value) != ERROR_SUCCESS) return std::nullopt;
  if (value.type != REG_SZ && value.type != REG_EXPAND_SZ) return std::nullopt;
  return value.text;
}

std::optional<DWORD> GetDword(Hive hive, const std::string& keyPath, const std::string& name) {
  Value value;
  if (GetValue(hive, keyPath, name, value) != ERROR_SUCCESS || value.type != REG_DWORD) return std::nullopt;
  return value.number;
}

DWORD ListValueNames(Hive hive, const std::string& keyPath, std::vector<std::string>& names) {
  names.clear();
  return Query(hive, keyPath, [&](const Model& model, const std::string& lower) -> DWORD {
    auto key = model.keys.find(lower);
    if (key != model.keys.end()) {
      for (const auto& [lowerName, named] : key->second.values) names.push_back(named.name);
    }
    return ERROR_SUCCESS;
  });
}

DWORD ListSubKeys(Hive hive, const std::string& keyPath, std::vector<std::string>& names) {
  names.clear();
  return Query(hive, keyPath, [&](const Model& model, const std::string& lower) -> DWORD {
    std::string prefix = lower.empty() ? std::string() : lower + "\\";
    std::map<std::string, std::string> children;  // lower -> spelling
    for (auto it = model.keys.lower_bound(prefix); it != model.keys.end(); ++it) {
      if (it->first.compare(0, prefix.size(), prefix) != 0) break;
      std::size_t end = it->first.find('\\', prefix.size());
      std::string childLower = it->first.substr(prefix.size(), end - prefix.size());
      std::string childSpelling = it->second.path.substr(prefix.size(), childLower.size());
      children.emplace(childLower, childSpelling);
    }
    for (auto& [childLower, spelling] : children) names.push_back(spelling);
    return ERROR_SUCCESS;
  });
}

DWORD CreateKey(Hive hive, const std::string& keyPath) {
  std::string path;
  if (!NormalizeKeyPath(keyPath, path)) return ERROR_BAD_PATHNAME;
  if (path.empty()) return ERROR_SUCCESS;
  return Modify(hive, [&](Model& model, bool& changed) -> DWORD {
    std::string lower = quodeck::ToLowerAscii(path);
    if (KeyExistsIn(model, lower)) return ERROR_SUCCESS;
    model.keys[lower].path = path;
    changed = true;
    return ERROR_SUCCESS;
  });
}

DWORD SetValue(Hive hive, const std::string& keyPath, const std::string& name, const Value& value) {
  std::string path;
  if (!NormalizeKeyPath(keyPath, path)) return ERROR_BAD_PATHNAME;
  if (value.type != REG_SZ && value.type != REG_EXPAND_SZ && value.type != REG_DWORD) return ERROR_INVALID_PARAMETER;
  if (value.type != REG_DWORD && value.text.find('\0') != std::string::npos) return ERROR_INVALID_PARAMETER;
  if (name.find('\0') != std::string::npos) return ERROR_INVALID_PARAMETER;
  if (path.empty()) return ERROR_ACCESS_DENIED;  // a hive's root holds no values
  return Modify(hive, [&](Model& model, bool& changed) -> DWORD {
    KeyRecord& record = model.keys[quodeck::ToLowerAscii(path)];
    if (record.path.empty()) record.path = path;
    NamedValue& named = record.values[quodeck::ToLowerAscii(name)];
    if (named.name.empty()) named.name = name;
    named.value = value;
    if (named.value.type == REG_DWORD) named.value.text.clear();
    else named.value.number = 0;
    changed = true;
    return ERROR_SUCCESS;
  });
}

DWORD SetString(Hive hive, const std::string& keyPath, const std::string& name, const std::string& text,
                DWORD type) {
  if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_INVALID_PARAMETER;
  Value value;
  value.type = type;
  value.text = text;
  return SetValue(hive, keyPath, name, value);
}

DWORD SetDword(Hive hive, const std::string& keyPath, const std::string& name, DWORD number) {
  Value value;
  value.type = REG_DWORD;
  value.number = number;
  return SetValue(hive, keyPath, name, value);
}

DWORD DeleteValue(Hive hive, const std::string& keyPath, const std::string& name) {
  std::string path;
  if (!NormalizeKeyPath(keyPath, path)) return ERROR_BAD_PATHNAME;
  return Modify(hive, [&](Model& model, bool& changed) -> DWORD {
    auto key = model.keys.find(quodeck::ToLowerAscii(path));
    if (key == model.keys.end()) return ERROR_FILE_NOT_FOUND;
    if (key->second.values.erase(quodeck::ToLowerAscii(name)) == 0) return ERROR_FILE_NOT_FOUND;
    changed = true;
    return ERROR_SUCCESS;
  });
}

DWORD DeleteKeyTree(Hive hive, const std::string& keyPath) {
  std::string path;
  if (!NormalizeKeyPath(keyPath, path)) return ERROR_BAD_PATHNAME;
  if (path.empty()) return ERROR_ACCESS_DENIED;
  return Modify(hive, [&](Model& model, bool& changed) -> DWORD {
    std::string lower = quodeck::ToLowerAscii(path);
    if (!KeyExistsIn(model, lower)) return ERROR_FILE_NOT_FOUND;
    model.keys.erase(lower);
    std::string prefix = lower + "\\";
    auto it = model.keys.lower_bound(prefix);
    while (it != model.keys.end() && it->first.compare(0, prefix.size(), prefix) == 0) it = model.keys.erase(it);
    changed = true;
    return ERROR_SUCCESS;
  });
}

}  // namespace platform::registry
