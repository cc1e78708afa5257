// What the scripted conversion engine (ScriptedEngine.cpp) is told and what it records, shared
// by the engine's shared object and the tests' side (ScriptedEngine.h). Both travel as text
// too, so that a test can steer an engine loaded by another process through files:
//
//   EngineScript::ToText   "key value" lines (values escaped: \\ \n \r \t)
//   EngineCall::ToLine     one tab-separated line per call
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/com/Variant.h"
#include "platform/win32/Types.h"

namespace quodeck::test {

// How the engine answers. The script of a document wins over the default script: for Convert
// and ScanDocument the script of the source's file name, else that of option 206 (the name the
// document had before the handler downloaded it); for Print that of option 206.
struct EngineScript {
  enum class Mode {
    kAnswer,     // Convert writes `page` into the output file and succeeds
    kFail,       // Convert fails with `failure`, leaving an error object with `description`
    kProtected,  // Convert and Print fail with EngineErrorHresult(100) ("needs its password")
                 // unless option 203 equals `password`; then as kAnswer
  };
  Mode mode = Mode::kAnswer;
  // Convert, Print and ScanDocument wait for the release before they answer.
  bool hold = false;
  HRESULT failure = E_FAIL;
  // kFail: an engine object sent option 205 (the fallback engine's message: the handler's
  // fallback run after a failure) answers with `page` instead, as the fallback engine does.
  bool fallbackAnswers = false;
  // kFail: only a rich conversion (option 178 is 2) fails; any other answers as kAnswer (a
  // document whose text view works where its rich view does not).
  bool failRichOnly = false;
  std::string description = "The scripted engine failed.";
  std::string password;
  std::string page = "<html><body><p>scripted page</p></body></html>";
  // Print: its result, and the body and head it answers with when that result succeeds.
  HRESULT printResult = S_OK;
  std::string printBody = "<p>printed</p>";
  std::string printHead;
  // ScanDocument: its result and text (none: a null text).
  HRESULT scanResult = S_OK;
  std::optional<std::string> scanText = std::string("<DATA/>");
  // Options the engine rejects (SetOption answers the HRESULT with an error object).
  std::map<LONG, HRESULT> rejectOptions;
  HRESULT bunchResult = S_OK;
  // The factory's answer (default script only): a failure leaves an error object with
  // `description` and creates nothing.
  HRESULT createResult = S_OK;

  std::string ToText() const;
  // Unknown keys are skipped; false for a line that does not parse (`out` keeps what parsed).
  static bool FromText(const std::string& text, EngineScript& out);
};

// One call the engine received.
struct EngineCall {
  // "Create", "SetOption", "SetBunchOptions", "Convert", "Print", "ScanDocument", "Destroy"
  std::string method;
  int instance = 0;            // the engine object, numbered from 1 in creation order
  LONG id = 0;                 // option id (SetOption), settings-set id (SetBunchOptions)
  VARTYPE vt = VT_EMPTY;       // the value's type (SetOption, SetBunchOptions)
  std::string value;           // DescribeValue of the value
  platform::com::Variant variant;  // the value itself (in-process records only)
  std::string source;          // Convert and ScanDocument: the source path (UTF-8)
  std::string output;          // Convert: the output path
  std::string user;            // "DOMAIN\user" of the calling thread's token; "" when none
  // Convert, Print and ScanDocument: the call's own time in microseconds, from its entry to its
  // answer (a hold included), once it has answered; -1 while it runs and for the other calls.
  // In-process records only: a file record is written when the call starts.
  std::int64_t micros = -1;

  std::string ToLine() const;
  static bool FromLine(const std::string& line, EngineCall& out);
};

// A value as text: VT_I4 and the other numbers in decimal, VT_BSTR and VT_LPSTR as UTF-8 ("(null)"
// for a null BSTR), VT_EMPTY as "", arrays as "[n1xn2]{cell|cell|...}" with the cells in index
// order (first index fastest), each cell described the same way.
std::string DescribeValue(const platform::com::Variant& value);

// The engine's state inside its shared object, reached in-process through the exported
// function kScriptedEngineHubSymbol (ScriptedEngine.h wraps it). Thread-safe.
class ScriptedEngineHub {
 public:
  // Replaces the script of `document` (empty: the default script).
  virtual void SetScript(const std::string& document, const EngineScript& script) = 0;
  virtual std::vector<EngineCall> Calls() const = 0;
  // Later holds wait again / every hold now and later goes on.
  virtual void Hold() = 0;
  virtual void Release() = 0;
  virtual std::size_t HeldCount() const = 0;
  // Forgets scripts and calls, and holds again.
  virtual void Reset() = 0;

 protected:
  ~ScriptedEngineHub() = default;
};

using GetScriptedEngineHubFunction = ScriptedEngineHub* (*)();
inline constexpr const char* kScriptedEngineHubSymbol = "QdScriptedEngineHub";
// The folder beside the engine's library through which a test in another process steers it:
//   script              the default script (EngineScript::ToText)
//   script.<document>   the script of one document
//   release             while it is missing, a held call waits (at most kScriptedEngineHoldLimit)
//   held/<instance>     exists while that engine object holds
//   calls.log           one EngineCall::ToLine per call, appended
// While the folder exists the files decide and the in-process scripts are not read.
inline constexpr const char* kScriptedEngineControlFolder = "ScriptedEngine";
inline constexpr std::chrono::seconds kScriptedEngineHoldLimit{60};

}  // namespace quodeck::test
