/*
 * Starts chromium on two FIFOs, exchanges zero-terminated JSON messages with it and sorts what
 * comes back. SendMessage numbers and writes a command. No thread reads in the background: only
 * Pump reads, and it runs only inside Call and WaitForEvent, so events and answers move on only
 * while one of these waits. Pump cuts the byte stream into messages and Take files each as an
 * awaited answer, a dropped one or an event. JsonReader builds the Json values that all of this
 * looks into. Start must succeed before anything can be sent.
 */
#include "tests/e2e/DevTools.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/com/Variant.h"
#include "tests/e2e/Chromium.h"

namespace quodeck::test::e2e {

namespace {

using Clock = std::chrono::steady_clock;

// One static value serves every failed lookup, so the returned reference stays valid and lookups
// chain without checks: message["error"]["message"] is simply null when "error" is missing.
const Json& NullJson() {
  static const Json null;
  return null;
}

}  // namespace

// A recursive reader of one JSON text; nesting deeper than kMaxDepth is refused.
class JsonReader {
 public:
  // Only the view is kept, so the text must outlive the reader.
  explicit JsonReader(std::string_view text) : text_(text) {}

  // Anything but white space after the value refuses the text: "1 2" fails although 1 alone
  // parses.
  std::optional<Json> ReadWhole() {
    Json value;
    if (!Value(value, 0)) return std::nullopt;
    Space();
    if (at_ != text_.size()) return std::nullopt;
    return value;
  }

 private:
  // The outermost value has depth 0, so depth 256 is still read and 257 is refused. The bound
  // keeps the recursion from using up the stack.
  static constexpr int kMaxDepth = 256;

  void Space() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }
  // Moves on only when the whole word matches, so a caller can try one word after another from the
  // same place. Near the end substr gives a shorter piece, which compares unequal.
  bool Literal(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }
  // Each digit shifts the earlier ones up by four bits: "00e9" gives 0, 0, 0xe, then 0xe9 = 233.
  // On failure at_ may stand in the middle of the digits, which is harmless because the whole
  // parse then fails.
  bool Hex4(unsigned& code) {
    if (at_ + 4 > text_.size()) return false;
    code = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[at_++];
      code <<= 4;
      if (c >= '0' && c <= '9') {
        code |= static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        code |= static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        code |= static_cast<unsigned>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }
  // Appends to `out`, so the caller passes an empty string. Reaching the end of the text before
  // the closing quote is a failure.
  bool String(std::string& out) {
    if (at_ >= text_.size() || text_[at_] != '"') return false;
    ++at_;
    while (at_ < text_.size()) {
      const char c = text_[at_++];
      if (c == '"') return true;
      // JSON wants control characters escaped. The cast matters where char is signed: without it
      // the bytes of UTF-8 sequences would be negative and be refused here.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_ >= text_.size()) return false;
      const char e = text_[at_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned code = 0;
          if (!Hex4(code)) return false;
          std::u16string units(1, static_cast<char16_t>(code));
          if (code >= 0xD800 && code < 0xDC00 && Literal("\\u")) {
            unsigned low = 0;
            if (!Hex4(low) || low < 0xDC00 || low >= 0xE000) return false;
            units += static_cast<char16_t>(low);
          }
          out += platform::com::Utf16ToUtf8(units);
          break;
        }
        default: return false;
      }
    }
    return false;
  }
  // Expects `value` freshly made: null and false set only what differs from the defaults. The
  // first character picks the kind, and each nested value goes one level deeper.
  bool Value(Json& value, int depth) {
    if (depth > kMaxDepth) return false;
    Space();
    if (at_ >= text_.size()) return false;
    const char c = text_[at_];
    if (c == '{') {
      ++at_;
      value.kind_ = Json::Kind::Object;
      Space();
      if (at_ < text_.size() && text_[at_] == '}') {
        ++at_;
        return true;
      }
      for (;;) {
        // After a comma another key must follow, so {"a":1,} fails in String at the brace.
        Space();
        std::string key;
        if (!String(key)) return false;
        Space();
        if (at_ >= text_.size() || text_[at_++] != ':') return false;
        Json member;
        if (!Value(member, depth + 1)) return false;
        // Members stay in the order of the text and duplicates are kept; the lookup then finds the
        // first.
        value.members_.emplace_back(std::move(key), std::move(member));
        Space();
        if (at_ >= text_.size()) return false;
        if (text_[at_] == ',') {
          ++at_;
          continue;
        }
        if (text_[at_++] != '}') return false;
        return true;
      }
    }
    if (c == '[') {
      ++at_;
      value.kind_ = Json::Kind::Array;
      Space();
      if (at_ < text_.size() && text_[at_] == ']') {
        ++at_;
        return true;
      }
      for (;;) {
        Json item;
        if (!Value(item, depth + 1)) return false;
        value.items_.push_back(std::move(item));
        Space();
        if (at_ >= text_.size()) return false;
        if (text_[at_] == ',') {
          ++at_;
          continue;
        }
        if (text_[at_++] != ']') return false;
        return true;
      }
    }
    if (c == '"') {
      value.kind_ = Json::Kind::String;
      return String(value.text_);
    }
    if (Literal("true")) {
      value.kind_ = Json::Kind::Bool;
      value.flag_ = true;
      return true;
    }
    if (Literal("false")) {
      value.kind_ = Json::Kind::Bool;
      return true;
    }
    if (Literal("null")) return true;
    const std::size_t start = at_;
    while (at_ < text_.size() && std::strchr("+-0123456789.eE", text_[at_]) != nullptr) ++at_;
    // No number character at all: this also refuses a stray bracket, as after the comma in [1,].
    if (start == at_) return false;
    // strtod needs a terminated string, which a view does not promise, hence the copy.
    const std::string number(text_.substr(start, at_ - start));
    char* end = nullptr;
    value.kind_ = Json::Kind::Number;
    value.number_ = std::strtod(number.c_str(), &end);
    // The scan above takes any mix of number characters; strtod must use all of them. For "1-2" it
    // stops after the 1, and the text is refused.
    return end == number.c_str() + number.size();
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

std::optional<Json> Json::Parse(std::string_view text) { return JsonReader(text).ReadWhole(); }

const Json& Json::operator[](std::string_view key) const {
  for (const auto& [name, value] : members_) {
    if (name == key) return value;
  }
  return NullJson();
}

// size() is 0 for anything but an array, so every index into another kind gives null.
const Json& Json::at(std::size_t index) const { return index < size() ? items_[index] : NullJson(); }

const std::string& Json::Text() const {
  static const std::string empty;
  return kind_ == Kind::String ? text_ : empty;
}

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    // Unsigned, so that bytes from 0x80 up are not taken for control characters and pass
    // unchanged.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

DevToolsBrowser::DevToolsBrowser() = default;

DevToolsBrowser::~DevToolsBrowser() { Stop(); }

// A failed start may leave a FIFO open or the child running; the next Stop, by a new Start or the
// destructor, clears that up. The handler is kept across starts, so it can be set before the first
// one.
bool DevToolsBrowser::Start(std::string& error, int width, int height) {
  Stop();
  profile_ = std::make_unique<TempDir>("e2e-devtools");
  const std::filesystem::path in = profile_->path() / "commands";
  const std::filesystem::path out = profile_->path() / "events";
  if (::mkfifo(in.c_str(), 0600) != 0 || ::mkfifo(out.c_str(), 0600) != 0) {
    error = std::string("cannot make the pipes: ") + std::strerror(errno);
    return false;
  }
  // The events' reading end first: the browser's opening of its writing end then never waits.
  out_ = ::open(out.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (out_ < 0) {
    error = std::string("cannot open the events pipe: ") + std::strerror(errno);
    return false;
  }
  ChildOptions options;
  // The "sh" after the script is its $0, so "$@" begins with chromium. exec puts the browser in
  // the shell's place, so chromium_ watches the browser itself and not a shell around it.
  options.argv = {"/bin/sh",
                  "-c",
                  "exec \"$@\" 3<" + ShellQuoted(in.string()) + " 4>" + ShellQuoted(out.string()) + " 2>" +
                      ShellQuoted((profile_->path() / "chromium.log").string()),
                  "sh",
                  kChromium,
                  "--headless",
                  "--no-sandbox",
                  "--disable-gpu",
                  "--disable-quic",
                  "--no-first-run",
                  "--no-default-browser-check",
                  "--disable-background-networking",
                  "--disable-component-update",
                  "--disable-sync",
                  "--disable-features=Translate,MediaRouter",
                  "--window-size=" + std::to_string(width) + "," + std::to_string(height),
                  "--user-data-dir=" + (profile_->path() / "profile").string(),
                  "--remote-debugging-pipe",
                  "about:blank"};
  options.env = {"HOME=" + profile_->path().string()};
  if (!chromium_.Start(options, error)) return false;
  // The browser's reading end is opened by the shell before chromium runs; a writer that opens
  // without waiting finds it there once the shell got that far.
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  // ENXIO means that no reader has opened the FIFO yet, and is the only error worth another try.
  // Opening without waiting lets the loop notice a child that has died, where a blocking open
  // could hang.
  while ((in_ = ::open(in.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
    if (errno != ENXIO || !chromium_.Running() || Clock::now() >= deadline) {
      error = "chromium did not take its pipe (" + chromium_.Describe() + "): " + Log();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::fcntl(in_, F_SETFL, ::fcntl(in_, F_GETFL) & ~O_NONBLOCK);
  // The first answer says the protocol is there.
  const Json version = Call("Browser.getVersion", "{}", "", std::chrono::seconds(60));
  if (version["product"].Text().empty()) {
    error = "chromium does not answer on its pipe (" + chromium_.Describe() + "): " + Log();
    return false;
  }
  return true;
}

// May be called at any time and repeatedly: each step checks whether there is something to end.
// nextId_ runs on, so ids are not used again after a restart.
void DevToolsBrowser::Stop() {
  if (in_ >= 0) {
    ::close(in_);  // the browser ends when its pipe closes
    in_ = -1;
  }
  // The browser gets ten seconds to end by itself before it is stopped. Its events pipe stays open
  // meanwhile, so its last writes still find a reader.
  if (chromium_.Running() && !chromium_.WaitForExit(std::chrono::seconds(10))) chromium_.Stop();
  if (out_ >= 0) {
    ::close(out_);
    out_ = -1;
  }
  pending_.clear();
  answers_.clear();
  unawaited_.clear();
  events_.clear();
  // Last, because the browser uses the folder until it ends. From here on Log() gives an empty
  // text.
  profile_.reset();
}

std::string DevToolsBrowser::Log() const {
  if (!profile_) return {};
  return ReadFileText(profile_->path() / "chromium.log").substr(0, 4000);
}

void DevToolsBrowser::OnEvent(std::function<void(const Json&)> handler) { handler_ = std::move(handler); }

void DevToolsBrowser::Send(const std::string& method, const std::string& params, const std::string& sessionId) {
  // Noting the id after sending is early enough: answers are read only in Pump, which cannot run
  // in between.
  unawaited_.insert(SendMessage(method, params, sessionId));
}

// `params` goes in as it is and must be JSON already. The first message of a new object reads
// {"id":1,"method":"Browser.getVersion","params":{}} and a zero byte. With no pipe open an id is
// still given, and a Call then ends at once, since Pump reports the end.
int DevToolsBrowser::SendMessage(const std::string& method, const std::string& params, const std::string& sessionId) {
  const int id = nextId_++;
  if (in_ < 0) return id;
  std::string message = "{\"id\":" + std::to_string(id) + ",\"method\":" + JsonString(method) +
                        ",\"params\":" + params;
  if (!sessionId.empty()) message += ",\"sessionId\":" + JsonString(sessionId);
  message += "}";
  message.push_back('\0');
  std::size_t sent = 0;
  // A write may take only part of a long message; the rest follows from `sent`.
  while (sent < message.size()) {
    const ssize_t n = ::write(in_, message.data() + sent, message.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ADD_FAILURE() << "chromium's pipe is closed (" << chromium_.Describe() << ")";
      return id;
    }
    sent += static_cast<std::size_t>(n);
  }
  return id;
}

Json DevToolsBrowser::Call(const std::string& method, const std::string& params, const std::string& sessionId,
                           Duration bound, bool required) {
  const int id = SendMessage(method, params, sessionId);
  const auto deadline = Clock::now() + bound;
  for (;;) {
    // Looked up before the deadline is checked, so an answer brought by the last Pump still
    // counts.
    if (const auto answer = answers_.find(id); answer != answers_.end()) {
      Json message = std::move(answer->second);
      answers_.erase(answer);
      if (!message["error"].IsNull()) {
        if (required) ADD_FAILURE() << method << " " << params << " failed: " << message["error"]["message"].Text();
        return Json();
      }
      return message["result"];
    }
    const auto now = Clock::now();
    if (now >= deadline || !Pump(std::chrono::duration_cast<Duration>(deadline - now))) {
      // A negative in_ means the browser has gone, so there is no point in waiting out the bound.
      if (Clock::now() >= deadline || in_ < 0) {
        unawaited_.insert(id);  // a late answer is dropped
        if (required) {
          ADD_FAILURE() << method << " got no answer within " << bound.count() << " ms (" << chromium_.Describe()
                        << "): " << Log();
        }
        return Json();
      }
    }
  }
}

std::optional<Json> DevToolsBrowser::WaitForEvent(const std::string& method,
                                                  const std::function<bool(const Json&)>& match, Duration bound,
                                                  bool required) {
  const auto deadline = Clock::now() + bound;
  for (;;) {
    // Oldest first. Events that do not match stay for later waits, and `match` sees them again on
    // each round, so it should not count its calls.
    for (auto it = events_.begin(); it != events_.end(); ++it) {
      if ((*it)["method"].Text() == method && match(*it)) {
        Json event = std::move(*it);
        events_.erase(it);
        return event;
      }
    }
    const auto now = Clock::now();
    if (now >= deadline || (!Pump(std::chrono::duration_cast<Duration>(deadline - now)) && Clock::now() >= deadline)) {
      if (required) ADD_FAILURE() << "no event " << method << " within " << bound.count() << " ms";
      return std::nullopt;
    }
  }
}

bool DevToolsBrowser::Pump(Duration bound) {
  if (out_ < 0) return false;
  pollfd wait{out_, POLLIN, 0};
  // One wait lasts at most a second, which also keeps the value within poll's int; callers loop
  // until their own deadline.
  const int ready = ::poll(&wait, 1, static_cast<int>(std::min<long long>(bound.count(), 1000)));
  if (ready <= 0) return true;  // nothing yet (or interrupted): the caller looks at its deadline
  char buffer[65536];
  const ssize_t n = ::read(out_, buffer, sizeof buffer);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
  if (n <= 0) {
    // The browser closed its end: it has ended.
    ::close(out_);
    // Both descriptors become -1 here, which is how later sends and reads know that the browser
    // has ended.
    out_ = -1;
    if (in_ >= 0) ::close(in_);
    in_ = -1;
    return false;
  }
  pending_.append(buffer, static_cast<std::size_t>(n));
  // One read can hold several messages or part of one. After "A", zero, "B" the first goes to Take
  // and "B" waits in pending_ for its own zero byte.
  for (std::size_t end = pending_.find('\0'); end != std::string::npos; end = pending_.find('\0')) {
    std::string message = pending_.substr(0, end);
    // Removed before Take runs, so a handler that sends or calls from there finds the buffer in
    // order.
    pending_.erase(0, end + 1);
    Take(std::move(message));
  }
  return true;
}

void DevToolsBrowser::Take(std::string text) {
  std::optional<Json> message = Json::Parse(text);
  if (!message) {
    ADD_FAILURE() << "chromium sent a message that is not JSON: " << text.substr(0, 400);
    return;
  }
  // An answer carries the id of its command; a message without a numeric id is an event.
  if (const Json& id = (*message)["id"]; id.kind() == Json::Kind::Number) {
    const int number = static_cast<int>(id.Number());
    // An id found in unawaited_ is removed with its answer dropped; any other answer is kept until
    // its Call picks it up. `number` was copied first because `id` refers into the message moved
    // here.
    if (unawaited_.erase(number) == 0) answers_[number] = std::move(*message);
    return;
  }
  // The handler runs before the move, while the message is still whole. What it handles stays
  // available to WaitForEvent as well.
  if (handler_) handler_(*message);
  events_.push_back(std::move(*message));
}

}  // namespace quodeck::test::e2e
