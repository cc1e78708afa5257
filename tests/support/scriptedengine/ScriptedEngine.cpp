/*
 * Lets a test steer the scripted engine and read its records by two routes with matching methods.
 * ScriptedEngine calls the hub of a library loaded into the same process, while
 * ScriptedEngineFiles exchanges files with an engine through a control folder. The waits on both
 * routes poll a condition until it holds or the limit passes. Either route yields EngineCall
 * lists, which CallsOf() and OptionIds() then filter.
 */
#include "tests/support/scriptedengine/ScriptedEngine.h"

#include <dlfcn.h>

#include <fstream>
#include <stdexcept>
#include <system_error>

#include "platform/registry/ClassRegistry.h"
#include "tests/support/files/ControlFiles.h"

namespace quodeck::test {

namespace fs = std::filesystem;


std::string ScriptedEngineLibraryPath() { return QD_SCRIPTED_ENGINE_PATH; }

DWORD RegisterScriptedEngine(const std::string& clsid, const std::string& libraryPath) {
  // The last argument names the factory function the component library exports; the two must stay
  // the same.
  return platform::registry::RegisterClassId(clsid, libraryPath, "QdCreateInstance");
}

fs::path PlaceScriptedEngine(const fs::path& folder) {
  fs::create_directories(folder);
  const fs::path copy = folder / kScriptedEngineLibrary;
  fs::copy_file(ScriptedEngineLibraryPath(), copy, fs::copy_options::overwrite_existing);
  return copy;
}

std::vector<EngineCall> CallsOf(const std::vector<EngineCall>& calls, const std::string& method) {
  std::vector<EngineCall> out;
  for (const EngineCall& call : calls) {
    if (method.empty() || call.method == method) out.push_back(call);
  }
  return out;
}

std::vector<LONG> OptionIds(const std::vector<EngineCall>& calls, int instance) {
  std::vector<LONG> ids;
  for (const EngineCall& call : calls) {
    // Engine objects are numbered from 1, which leaves 0 free to mean every object.
    if (call.method == "SetOption" && (instance == 0 || call.instance == instance)) ids.push_back(call.id);
  }
  return ids;
}

ScriptedEngine::ScriptedEngine(const std::string& libraryPath) {
  // The same absolute path CoCreateInstance opens gives the same loaded object; it stays loaded
  // for the process's life, as the class factory keeps it.
  void* library = ::dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) throw std::runtime_error("cannot load the scripted engine: " + libraryPath);
  auto get = reinterpret_cast<GetScriptedEngineHubFunction>(::dlsym(library, kScriptedEngineHubSymbol));
  if (get == nullptr) throw std::runtime_error("the scripted engine has no hub: " + libraryPath);
  hub_ = get();
  // The hub lives as long as the loaded library, so scripts and calls of an earlier test in this
  // process are still there until this clears them.
  hub_->Reset();
}

ScriptedEngine::~ScriptedEngine() {
  // A held call of an engine still running goes on.
  hub_->Release();
  hub_->Reset();
}

void ScriptedEngine::SetScript(const EngineScript& script, const std::string& document) {
  // An empty document name is the key of the default script, used when no named one matches.
  hub_->SetScript(document, script);
}
std::vector<EngineCall> ScriptedEngine::Calls() const { return hub_->Calls(); }
void ScriptedEngine::Hold() { hub_->Hold(); }
void ScriptedEngine::Release() { hub_->Release(); }
bool ScriptedEngine::WaitHeld(std::size_t count, std::chrono::milliseconds limit) const {
  return WaitFor([&] { return hub_->HeldCount() >= count; }, limit);
}

ScriptedEngineFiles::ScriptedEngineFiles(const fs::path& libraryFolder)
    : folder_(libraryFolder / kScriptedEngineControlFolder) {
  // This also creates the control folder itself, and its mere existence switches the engine beside
  // it to file mode.
  fs::create_directories(folder_ / "held");
}

void ScriptedEngineFiles::SetScript(const EngineScript& script, const std::string& document) {
  // Document "report.docx" is written to "script.report.docx" and the default to "script", the
  // names the engine looks up.
  WriteControlFile(folder_ / (document.empty() ? std::string("script") : "script." + document), script.ToText());
}

void ScriptedEngineFiles::Hold() {
  std::error_code ec;
  // Holding is the absence of the "release" file, so there is nothing to undo when it does not
  // exist, and the error is ignored.
  fs::remove(folder_ / "release", ec);
}

void ScriptedEngineFiles::Release() { WriteControlFile(folder_ / "release", "released\n"); }

bool ScriptedEngineFiles::WaitHeld(std::size_t count, std::chrono::milliseconds limit) const {
  return WaitFor(
      [&] {
        std::error_code ec;
        std::size_t held = 0;
        // Each held engine object keeps one marker file here while it waits, so the number of
        // entries is the number held.
        for (fs::directory_iterator it(folder_ / "held", ec), end; !ec && it != end; it.increment(ec)) ++held;
        return held >= count;
      },
      limit);
}

std::vector<EngineCall> ScriptedEngineFiles::Calls() const {
  std::vector<EngineCall> calls;
  std::ifstream in(folder_ / "calls.log");
  for (std::string line; std::getline(in, line);) {
    EngineCall call;
    // Lines that do not parse are skipped, and a log not yet created gives an empty list.
    if (EngineCall::FromLine(line, call)) calls.push_back(std::move(call));
  }
  return calls;
}

bool ScriptedEngineFiles::WaitCalls(const std::string& method, std::size_t count,
                                    std::chrono::milliseconds limit) const {
  return WaitFor([&] { return CallsOf(Calls(), method).size() >= count; }, limit);
}

}  // namespace quodeck::test
