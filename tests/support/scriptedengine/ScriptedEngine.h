// The tests' side of the scripted conversion engine (ScriptedEngineComponent.cpp): a component
// that the handler creates by class id like any engine, that answers as its script says and
// records every call it receives (ScriptedEngineScript.h).
//
//   ScriptedEngine        in-process: the engine library loaded into the test's own process
//                         (the same object CoCreateInstance loads), scripts and records as
//                         C++ values. One per test; it resets the engine at construction.
//   ScriptedEngineFiles   through the control folder beside a copy of the library
//                         (PlaceScriptedEngine), for an engine loaded by another process.
//
// RegisterScriptedEngine writes the class id into the active install tree's registry.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/win32/Types.h"
#include "tests/support/scriptedengine/ScriptedEngineScript.h"

namespace quodeck::test {

inline constexpr const char* kScriptedEngineClassId = "{5C1E7A10-2B4D-4E8F-9A61-3D0C5B7E2F14}";
inline constexpr const char* kScriptedEngineLibrary = "qd_test_scripted_engine.so";

// The built library's absolute path.
std::string ScriptedEngineLibraryPath();
// Registers `clsid` for the library at `libraryPath` (absolute) in the registry of the process's
// install root. 0 on success, else the registry's error.
DWORD RegisterScriptedEngine(const std::string& clsid = kScriptedEngineClassId,
                             const std::string& libraryPath = ScriptedEngineLibraryPath());
// Copies the built library into `folder` (created when missing) and returns the copy's path.
std::filesystem::path PlaceScriptedEngine(const std::filesystem::path& folder);

// The calls of `method` (all calls when empty), in order.
std::vector<EngineCall> CallsOf(const std::vector<EngineCall>& calls, const std::string& method);
// The option ids SetOption received, in order, from engine object `instance` (every object
// when 0).
std::vector<LONG> OptionIds(const std::vector<EngineCall>& calls, int instance = 0);

class ScriptedEngine {
 public:
  // Loads the built library (or the one at `libraryPath`) and resets it.
  explicit ScriptedEngine(const std::string& libraryPath = ScriptedEngineLibraryPath());
  ~ScriptedEngine();
  ScriptedEngine(const ScriptedEngine&) = delete;
  ScriptedEngine& operator=(const ScriptedEngine&) = delete;

  // Every document from now on (or, with `document`, the one of that file name).
  void SetScript(const EngineScript& script, const std::string& document = {});
  std::vector<EngineCall> Calls() const;
  void Hold();
  void Release();
  // Waits until `count` calls hold at once; false after `limit`.
  bool WaitHeld(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  ScriptedEngineHub* hub_ = nullptr;
};

class ScriptedEngineFiles {
 public:
  // The control folder beside the library copy in `libraryFolder` (created).
  explicit ScriptedEngineFiles(const std::filesystem::path& libraryFolder);

  const std::filesystem::path& Folder() const { return folder_; }
  void SetScript(const EngineScript& script, const std::string& document = {});
  void Hold();
  void Release();
  bool WaitHeld(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // The calls recorded so far (values as text; no Variant).
  std::vector<EngineCall> Calls() const;
  // Waits until `count` calls of `method` are recorded; false after `limit`.
  bool WaitCalls(const std::string& method, std::size_t count,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  std::filesystem::path folder_;
};

}  // namespace quodeck::test
