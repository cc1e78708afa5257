// Debian's chromium, headless, driven as a user drives a browser: over its DevTools protocol on
// a pipe (--remote-debugging-pipe), so a test opens pages, clicks where a user clicks, follows
// the windows a page opens and reads their DOM while they live, with nothing listening on a port.
//
//   DevToolsBrowser browser;
//   ASSERT_TRUE(browser.Start(error)) << error;
//   const Json target = browser.Call("Target.createTarget", R"({"url":"about:blank"})");
//   ...
//
// The protocol's messages are JSON texts, each ended by a zero byte, on the child's descriptors
// 3 (commands in) and 4 (answers and events out); here they pass through two FIFOs in the
// browser's profile folder. Every wait is bounded: a call or a wait that runs out fails the
// calling test (ADD_FAILURE, saying what was awaited) and gives an empty result.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/files/TempDir.h"
#include "tests/support/process/ChildProcess.h"

namespace quodeck::test::e2e {

// A JSON value as the protocol sends it (numbers as doubles).
class Json {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object };

  // Parses `text` whole; nullopt when it is not one JSON value.
  static std::optional<Json> Parse(std::string_view text);

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::Null; }
  // The member `key` of an object, else a null value (also for a value that is no object).
  const Json& operator[](std::string_view key) const;
  // Element `index` of an array, else a null value.
  const Json& at(std::size_t index) const;
  std::size_t size() const { return kind_ == Kind::Array ? items_.size() : 0; }
  // A string's text ("" for any other kind), a number's value (0 otherwise), a bool's value.
  const std::string& Text() const;
  double Number() const { return kind_ == Kind::Number ? number_ : 0; }
  bool Bool() const { return kind_ == Kind::Bool && flag_; }

 private:
  friend class JsonReader;
  Kind kind_ = Kind::Null;
  bool flag_ = false;
  double number_ = 0;
  std::string text_;
  std::vector<Json> items_;
  std::vector<std::pair<std::string, Json>> members_;
};

// `text` as a JSON string literal, quotes included.
std::string JsonString(std::string_view text);

class DevToolsBrowser {
 public:
  using Duration = std::chrono::milliseconds;

  DevToolsBrowser();
  ~DevToolsBrowser();  // Stop()

  // Starts chromium headless with a fresh profile, pop-ups allowed only as a user's click
  // allows them, and the window `width` x `height`. False, with the reason, when it does not
  // start or does not take the pipe within 60 s.
  bool Start(std::string& error, int width = 1280, int height = 900);

  // Sends `method` with `params` (a JSON object's text) to the browser, or to the target
  // attached as `sessionId`, and waits for its answer: the "result" object. A protocol error or
  // no answer within `bound` gives a null value, and fails the test when `required` (a page
  // that is between two documents may drop a call; a poll asks again).
  Json Call(const std::string& method, const std::string& params = "{}", const std::string& sessionId = "",
            Duration bound = std::chrono::seconds(30), bool required = true);
  // Sends without waiting for the answer (for answering the browser's paused requests).
  void Send(const std::string& method, const std::string& params, const std::string& sessionId);

  // The first event `method` (of any session, since the last Start) not yet taken whose message
  // `match` accepts; it is taken. nullopt, and a failure of the test when `required`, when none
  // comes within `bound`.
  std::optional<Json> WaitForEvent(const std::string& method, const std::function<bool(const Json&)>& match,
                                   Duration bound, bool required = true);

  // Called with every event as it arrives (before it is kept for WaitForEvent), e.g. to answer
  // the browser's paused requests. One handler; a new one replaces the old.
  void OnEvent(std::function<void(const Json& message)> handler);

  // What chromium wrote to its log (for failure messages).
  std::string Log() const;

  void Stop();

 private:
  // Sends one message; its id.
  int SendMessage(const std::string& method, const std::string& params, const std::string& sessionId);
  // Reads what is there (waiting at most `bound` for something); false when the pipe ended.
  bool Pump(Duration bound);
  void Take(std::string message);

  std::unique_ptr<TempDir> profile_;
  ChildProcess chromium_;
  int in_ = -1;   // commands to the browser
  int out_ = -1;  // the browser's answers and events
  std::string pending_;
  int nextId_ = 1;
  std::map<int, Json> answers_;
  std::set<int> unawaited_;  // ids of Send's messages: their answers are dropped
  std::deque<Json> events_;
  std::function<void(const Json&)> handler_;
};

}  // namespace quodeck::test::e2e
