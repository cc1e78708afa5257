/*
 * Keeps the install root and the parsed platform.xml in one module object behind one mutex.
 * Changing the root drops the document, and the next Document() call parses again; Text runs its
 * queries on that result. A failed load is cached too, as an empty document, so the file is not
 * retried until the root changes or Reload is called.
 */
#include "platform/config/PlatformConfig.h"

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/config/ModuleObjects.h"

namespace platform::config {
namespace {

struct State {
  std::mutex mutex;
  std::filesystem::path root;
  std::shared_ptr<const pugi::xml_document> document;
  std::string lastError;
  std::atomic<std::uint64_t> rootVersion{0};  // counts SetInstallRoot calls; read without the mutex
};

constinit ModuleObject<State> g_state;

State& TheState() { return g_state.Get(); }

// The caller must hold state.mutex, since this reads the root and rewrites lastError.
std::shared_ptr<const pugi::xml_document> LoadLocked(State& state) {
  auto document = std::make_shared<pugi::xml_document>();
  state.lastError.clear();
  if (state.root.empty()) {
    state.lastError = "install root not set";
    return document;
  }
  // parse_default has no DTD processing; entities other than the five XML ones stay unexpanded.
  pugi::xml_parse_result result =
      document->load_file((state.root / "platform.xml").c_str(), pugi::parse_default & ~pugi::parse_doctype);
  if (!result) {
    state.lastError = std::string(result.description()) + " at offset " + std::to_string(result.offset);
    // A parse error can leave part of the tree behind; the reset makes sure readers see none of
    // it.
    document->reset();
  }
  return document;
}

}  // namespace

void SetInstallRoot(const std::filesystem::path& root) {
  State& state = TheState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.root = root;
  state.document.reset();
  // Counted after the root is stored, so whoever sees the new number also gets the new root or a
  // later one.
  state.rootVersion.fetch_add(1, std::memory_order_release);
}

std::uint64_t InstallRootVersion() { return TheState().rootVersion.load(std::memory_order_acquire); }

std::filesystem::path InstallRoot() {
  State& state = TheState();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.root;
}

std::filesystem::path PlatformFilePath() { return InstallRoot() / "platform.xml"; }

std::shared_ptr<const pugi::xml_document> Document() {
  State& state = TheState();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (!state.document) state.document = LoadLocked(state);
  return state.document;
}

void Reload() {
  State& state = TheState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.document = LoadLocked(state);
}

std::string LastError() {
  State& state = TheState();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.lastError;
}

std::string Text(const std::string& xpath, const std::string& fallback) {
  // This reference keeps the document alive while the query runs without the lock, even if Reload
  // replaces it.
  std::shared_ptr<const pugi::xml_document> document = Document();
  try {
    pugi::xpath_node node = document->select_node(xpath.c_str());
    // An attribute that exists but is empty gives an empty string, not the fallback.
    if (node.attribute()) return node.attribute().value();
    if (node.node()) return node.node().text().get();
  } catch (const pugi::xpath_exception&) {
  }
  return fallback;
}

}  // namespace platform::config
