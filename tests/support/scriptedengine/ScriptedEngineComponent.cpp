// The scripted conversion engine: a component loaded by class id, whose objects answer
// IConversionEngine, IPDFEngine and ISupportErrorInfo as their script says and record every
// call (ScriptedEngineScript.h). Steered in-process through the hub, or through the control
// folder beside this library when that folder exists.
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <initializer_list>
#include <fstream>
#include <map>
#include <mutex>
#include <new>
#include <sstream>
#include <system_error>

#include "abi/EngineOptions.h"
#include "abi/IConversionEngine.h"
#include "platform/com/ClassFactory.h"
#include "platform/com/ErrorInfo.h"
#include "tests/support/scriptedengine/ScriptedEngineScript.h"

namespace {

namespace fs = std::filesystem;
using platform::com::Bstr;
using platform::com::Guid;
using platform::com::ISupportErrorInfo;
using platform::com::Variant;
using quodeck::test::EngineCall;
using quodeck::test::EngineScript;

// Asks the loader which file this very function came from, so a copied library finds the folder
// beside the copy. An empty path means the file is unknown and turns file mode off.
fs::path FindControlFolder() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&FindControlFolder), &info) == 0 || info.dli_fname == nullptr) return {};
  return fs::absolute(info.dli_fname).parent_path() / quodeck::test::kScriptedEngineControlFolder;
}

// `found` separates a missing file from an empty one: an empty script file still counts as found
// and stops the search for another.
std::string ReadWhole(const fs::path& file, bool& found) {
  std::ifstream in(file, std::ios::binary);
  found = static_cast<bool>(in);
  std::ostringstream text;
  if (found) text << in.rdbuf();
  return text.str();
}

// State shared by all engine objects of the process: the scripts, the recorded calls and the gate
// that held calls wait at. mutex_ guards everything in memory; fileMutex_ only keeps log lines of
// different threads from mixing.
class Hub final : public quodeck::test::ScriptedEngineHub {
 public:
  Hub() : control_(FindControlFolder()) {}

  void SetScript(const std::string& document, const EngineScript& script) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Applies from the next lookup on. ScriptFor() returns a copy, so a call already under way
    // keeps the script it began with.
    scripts_[document] = script;
  }
  std::vector<EngineCall> Calls() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  void Hold() override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The gate also starts closed, so a script with `hold` set waits even if Hold() was never
    // called.
    released_ = false;
  }
  void Release() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }
  std::size_t HeldCount() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_;
  }
  void Reset() override {
    std::lock_guard<std::mutex> lock(mutex_);
    scripts_.clear();
    calls_.clear();
    // Makes every ticket handed out so far stale. held_ is left alone, because calls still waiting
    // lower it themselves when they leave.
    ++generation_;
    released_ = false;
  }

  // True while the control folder decides.
  bool FileMode() const {
    // Checked afresh on each use, so a folder created after the library was loaded still takes
    // effect.
    std::error_code ec;
    return !control_.empty() && fs::is_directory(control_, ec);
  }

  // The script of the first of `documents` that has one, else the default script.
  EngineScript ScriptFor(std::initializer_list<std::string> documents) const {
    EngineScript script;
    // With a control folder the scripts set through the hub are ignored. The files are read again
    // on every lookup, so a rewritten script counts for the next call.
    if (FileMode()) {
      bool found = false;
      std::string text;
      for (const std::string& document : documents) {
        // For {"job.tmp", "report.docx"} this tries script.job.tmp, then script.report.docx, and
        // the plain script only when neither exists.
        if (!found && !document.empty()) text = ReadWhole(control_ / ("script." + document), found);
      }
      if (!found) text = ReadWhole(control_ / "script", found);
      if (found) EngineScript::FromText(text, script);
      return script;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = scripts_.end();
    for (const std::string& document : documents) {
      // Empty names are passed over, since "" is the key of the default script and would otherwise
      // win over a named script later in the list.
      if (it == scripts_.end() && !document.empty()) it = scripts_.find(document);
    }
    if (it == scripts_.end()) it = scripts_.find(std::string());
    if (it != scripts_.end()) script = it->second;
    return script;
  }

  // Where a recorded call is kept: its place in the records of one generation (a Reset starts
  // the next, so a call that answers after a Reset times nothing).
  struct Ticket {
    std::size_t generation = 0;
    std::size_t index = 0;
  };

  Ticket Record(EngineCall call) {
    if (FileMode()) {
      std::lock_guard<std::mutex> lock(fileMutex_);
      // The stream closes at the end of the statement, so the line is in the file before the call
      // goes on and another process can wait for it. It is written before the call has answered;
      // Finish() later updates only the record in memory.
      std::ofstream(control_ / "calls.log", std::ios::app) << call.ToLine() << "\n";
    }
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(call));
    // The index is taken under the same lock as the push, so another thread's record cannot slip
    // in between.
    return {generation_, calls_.size() - 1};
  }

  // The recorded call's own time, once it has answered.
  void Finish(const Ticket& ticket, std::int64_t micros) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A ticket {0, 3} no longer matches once a Reset has raised the generation to 1, so it cannot
    // put its time on the new record 3.
    if (ticket.generation == generation_ && ticket.index < calls_.size()) calls_[ticket.index].micros = micros;
  }

  // Waits for the release (at most the hold limit).
  void WaitRelease(int instance) {
    // The mode is read once, so a call that wrote a marker also removes it, even if the folder's
    // state changes meanwhile.
    const bool files = FileMode();
    const fs::path marker = control_ / "held" / std::to_string(instance);
    if (files) {
      std::error_code ec;
      fs::create_directories(marker.parent_path(), ec);
      std::ofstream(marker) << instance << "\n";
    }
    const auto end = std::chrono::steady_clock::now() + quodeck::test::kScriptedEngineHoldLimit;
    std::unique_lock<std::mutex> lock(mutex_);
    ++held_;
    for (;;) {
      std::error_code ec;
      if (files ? fs::exists(control_ / "release", ec) : released_) break;
      // A release file sends no notification, so the wait is cut into slices of 5 ms and the gate
      // checked after each. With 3 ms left until the limit the slice is 3 ms. The gate is also
      // checked before the first slice, so an open one costs no wait.
      if (changed_.wait_until(lock, std::min(end, std::chrono::steady_clock::now() + std::chrono::milliseconds(5))) ==
              std::cv_status::timeout &&
          std::chrono::steady_clock::now() >= end) {
        break;
      }
    }
    --held_;
    lock.unlock();
    if (files) {
      std::error_code ec;
      fs::remove(marker, ec);
    }
  }

 private:
  const fs::path control_;
  mutable std::mutex mutex_;
  std::mutex fileMutex_;
  std::condition_variable changed_;
  std::map<std::string, EngineScript> scripts_;
  std::vector<EngineCall> calls_;
  std::size_t generation_ = 0;
  bool released_ = false;
  std::size_t held_ = 0;
};

Hub& TheHub() {
  static Hub* hub = new Hub;  // never destroyed: engine objects may outlive static destruction
  return *hub;
}

// The thread-user entry of the site the first factory call gave.
std::atomic<bool (*)(platform::com::ThreadUser*)> g_threadUser{nullptr};
// Raised before use, so the first object is number 1. A Reset does not restart it, so numbers keep
// growing over the tests of one process.
std::atomic<int> g_instances{0};

std::string ThreadUserText() {
  auto fn = g_threadUser.load();
  platform::com::ThreadUser user{};
  if (fn == nullptr || !fn(&user)) return {};
  return std::string(user.domain) + "\\" + user.user;
}

std::string FileName(const std::string& path) {
  // Takes either separator: "C:\in\a.docx" and "/in/a.docx" both give "a.docx", and a bare name
  // comes back whole.
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Times the call recorded under `ticket` from here to the end of the scope (its answer).
class CallTimer {
 public:
  explicit CallTimer(Hub::Ticket ticket) : ticket_(ticket), start_(std::chrono::steady_clock::now()) {}
  ~CallTimer() {
    const auto spent = std::chrono::steady_clock::now() - start_;
    // Runs on every way out of the method, so refused calls are timed too, and time spent held is
    // included.
    TheHub().Finish(ticket_, std::chrono::duration_cast<std::chrono::microseconds>(spent).count());
  }
  CallTimer(const CallTimer&) = delete;
  CallTimer& operator=(const CallTimer&) = delete;

 private:
  const Hub::Ticket ticket_;
  const std::chrono::steady_clock::time_point start_;
};

// One engine object. The document calls record themselves first, then fetch their script, wait if
// it says so, and only then answer, so a test sees refused calls as well. Options belong to the
// object; scripts and records are shared through the hub.
class ScriptedEngine final
    : public platform::com::Counted<IConversionEngine, IPDFEngine, ISupportErrorInfo> {
 public:
  // A creation refused by the script never gets here and so leaves no "Create" record.
  ScriptedEngine() : instance_(++g_instances) { Record(Call("Create")); }
  ~ScriptedEngine() override { Record(Call("Destroy")); }

  HRESULT Convert(const Bstr& source, const Bstr& output) override {
    EngineCall call = Call("Convert");
    call.source = platform::com::BstrToUtf8(source);
    call.output = platform::com::BstrToUtf8(output);
    const CallTimer timer(Record(call));
    // A handler hands the engine its download under a name of its own: the document's name is
    // option 206's.
    const EngineScript script = TheHub().ScriptFor({FileName(call.source), OptionText(engine_option::kFileName)});
    // Comes before the checks below, so a call that is going to fail can be held too.
    if (script.hold) TheHub().WaitRelease(instance_);
    if (!source || !output) return Fail(IConversionEngine::IID, "A path is missing.", E_INVALIDARG);
    // Lets a failing script succeed on a second try: with fallbackAnswers set, a run that carries
    // a non-empty fallback message is answered.
    const bool fallbackRun = script.fallbackAnswers && !OptionText(engine_option::kFallbackMessage).empty();
    // With failRichOnly set only conversion type 2 fails. An object that was never sent the type
    // reads as 0 and is spared.
    const bool spared = script.failRichOnly && OptionNumber(engine_option::kConversionType) != 2;
    if (script.mode == EngineScript::Mode::kFail && !fallbackRun && !spared) {
      return Fail(IConversionEngine::IID, script.description, script.failure);
    }
    if (Locked(script)) return PasswordNeeded(IConversionEngine::IID);
    std::ofstream page(call.output, std::ios::binary | std::ios::trunc);
    page << script.page;
    // Closed before the test, because buffered bytes may fail to reach the file only at this
    // point.
    page.close();
    if (!page) return Fail(IConversionEngine::IID, "The page could not be written.", E_FAIL);
    return S_OK;
  }

  HRESULT Print(Bstr* body, Bstr* head) override {
    const CallTimer timer(Record(Call("Print")));
    if (body == nullptr || head == nullptr) return E_POINTER;
    // Both outputs are emptied before anything can fail, so a caller never reads old text after an
    // error.
    body->reset();
    head->reset();
    const EngineScript script = TheHub().ScriptFor({OptionText(engine_option::kFileName)});
    if (script.hold) TheHub().WaitRelease(instance_);
    if (script.mode == EngineScript::Mode::kFail) return Fail(IConversionEngine::IID, script.description, script.failure);
    if (Locked(script)) return PasswordNeeded(IConversionEngine::IID);
    // Only failure codes take this path; a success code other than S_OK is returned as it is,
    // together with the body and head.
    if (FAILED(script.printResult)) return Fail(IConversionEngine::IID, script.description, script.printResult);
    *body = platform::com::Utf8ToUtf16(script.printBody);
    *head = platform::com::Utf8ToUtf16(script.printHead);
    return script.printResult;
  }

  HRESULT SetBunchOptions(LONG settingsSetId, const Variant& options) override {
    RecordValue("SetBunchOptions", settingsSetId, options);
    if (options.vt() != (VT_ARRAY | VT_VARIANT) || !options.AsArray()) {
      return Fail(IConversionEngine::IID, "The option bundle is not an array.", E_INVALIDARG);
    }
    // An empty name selects the default script, so a bunchResult set for a single document has no
    // effect here.
    const HRESULT hr = TheHub().ScriptFor({std::string()}).bunchResult;
    if (FAILED(hr)) return Fail(IConversionEngine::IID, "The option bundle was refused.", hr);
    return S_OK;
  }

  HRESULT SetOption(LONG optionId, const Variant& value) override {
    RecordValue("SetOption", optionId, value);
    const EngineScript script = TheHub().ScriptFor({std::string()});
    // An entry with a success code does not reject. A rejected option is recorded but not stored,
    // so later calls act as if it had not been sent.
    if (auto it = script.rejectOptions.find(optionId); it != script.rejectOptions.end() && FAILED(it->second)) {
      return Fail(IConversionEngine::IID, "Option " + std::to_string(optionId) + " was refused.", it->second);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // The last value sent for an id replaces the earlier one.
    options_[optionId] = value;
    return S_OK;
  }

  HRESULT ScanDocument(const Bstr& file, Bstr* text, VARIANT_BOOL* scanned) override {
    EngineCall call = Call("ScanDocument");
    call.source = platform::com::BstrToUtf8(file);
    const CallTimer timer(Record(call));
    if (text == nullptr || scanned == nullptr) return E_POINTER;
    text->reset();
    *scanned = VARIANT_FALSE;
    const EngineScript script = TheHub().ScriptFor({FileName(call.source), OptionText(engine_option::kFileName)});
    if (script.hold) TheHub().WaitRelease(instance_);
    // Set before the failure check, so a script can hand back text together with a failing result.
    if (script.scanText) *text = platform::com::Utf8ToUtf16(*script.scanText);
    if (FAILED(script.scanResult)) return Fail(IPDFEngine::IID, script.description, script.scanResult);
    return script.scanResult;
  }

  HRESULT InterfaceSupportsErrorInfo(const Guid& iid) override {
    // S_FALSE is a success code as well, so a caller has to compare with S_OK and not use
    // SUCCEEDED.
    return iid == IConversionEngine::IID || iid == IPDFEngine::IID ? S_OK : S_FALSE;
  }

 private:
  EngineCall Call(const char* method) const {
    EngineCall call;
    call.method = method;
    call.instance = instance_;
    // Read on the calling thread at the time of the call, so each record shows the user that
    // thread had then.
    call.user = ThreadUserText();
    return call;
  }
  static Hub::Ticket Record(EngineCall call) { return TheHub().Record(std::move(call)); }
  // A call that carries an id and a value.
  void RecordValue(const char* method, LONG id, const Variant& value) const {
    EngineCall call = Call(method);
    call.id = id;
    call.vt = value.vt();
    call.value = quodeck::test::DescribeValue(value);
    call.variant = value;
    Record(std::move(call));
  }

  static HRESULT Fail(const Guid& iid, const std::string& description, HRESULT hr) {
    return platform::com::ReportError(iid, description, hr, "ScriptedEngine");
  }
  static HRESULT PasswordNeeded(const Guid& iid) {
    return Fail(iid, "The document is protected by a password.", EngineErrorHresult(engine_error::kPasswordRequired));
  }

  std::string OptionText(LONG id) const {
    // mutex_ is not recursive: code that already holds it, as Locked() does, must read options_
    // directly and not call this.
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = options_.find(id);
    return it == options_.end() ? std::string() : it->second.AsUtf8();
  }
  // The VT_I4 option `id`, 0 when none was sent or it is of another type.
  LONG OptionNumber(LONG id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = options_.find(id);
    return it == options_.end() || it->second.vt() != VT_I4 ? 0 : it->second.AsI4();
  }
  // A protected script whose password option 203 does not carry.
  bool Locked(const EngineScript& script) const {
    if (script.mode != EngineScript::Mode::kProtected) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = options_.find(engine_option::kPassword);
    // A password sent as another type than VT_BSTR counts as missing, and the text must match
    // exactly.
    return it == options_.end() || it->second.vt() != VT_BSTR || it->second.AsUtf8() != script.password;
  }

  const int instance_;
  mutable std::mutex mutex_;
  std::map<LONG, Variant> options_;
};

}  // namespace

// C linkage keeps the name unmangled, so dlsym can find it. The hub stays the library's own;
// callers must not delete it.
extern "C" __attribute__((visibility("default"))) quodeck::test::ScriptedEngineHub* QdScriptedEngineHub() {
  return &TheHub();
}

extern "C" __attribute__((visibility("default"))) HRESULT QdCreateInstance(const platform::com::ComponentSite* site,
                                                                           const Guid* iid, void** object) {
  // The size is checked before threadUser is read, since a caller with a shorter structure may not
  // have that field. Each call with a usable site replaces the stored function.
  if (site != nullptr && site->size >= sizeof(platform::com::ComponentSite) && site->threadUser != nullptr) {
    g_threadUser.store(site->threadUser);
  }
  const EngineScript script = TheHub().ScriptFor({std::string()});
  if (FAILED(script.createResult)) {
    // Cleared so the caller does not take an old pointer for a new object after the refusal.
    if (object != nullptr) *object = nullptr;
    return platform::com::ReportError(IConversionEngine::IID, script.description, script.createResult, "ScriptedEngine");
  }
  // The nothrow form yields null when memory runs out, so the allocation itself throws nothing
  // across the C interface.
  return platform::com::ServeFactory(site, iid, object, [] { return new (std::nothrow) ScriptedEngine; });
}
