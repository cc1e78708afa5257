// Header blocks, query strings, addresses and free texts on their way into a trace or an event:
// whatever the client sent, a Cookie, Authorization or X-OWA-Canary value and a password or
// canary parameter's value (a referrer's too, folded or not; a path parameter's; one inside a
// Base64 document address, in either alphabet, past an inserted "+", three layers deep; an
// address's password; a JSON member's; a pair's escaped into a name) never come out in any form
// a reader could decode; a secret planted in a nested spelling the input's bytes choose (Base64
// of either alphabet, padded or not, escaped or not, in a query value under any name, a JSON
// member or a path segment, layer after layer, at any depth) never comes out either; masking
// twice changes nothing, on every entry point (the event writer's too) and past the work budget;
// a harmless address or text passes as it is; and no masking looks at more than a fixed multiple
// of its input's bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/Base64.h"
#include "common/CEventLog.h"
#include "common/LogRedact.h"
#include "platform/eventlog/EventLog.h"
#include "tests/support/logging/SecretSearch.h"

namespace {

// A secret planted behind each masked name must not survive the masking (inputs that hold
// the secret themselves are passed over: their own copy may rightly pass through).
const std::string kSecret("s3cr\0et", 7);

void MustNotLeak(const std::string& out) {
  if (out.find(kSecret) != std::string::npos) std::abort();
}

// The Base64 value as a query may carry it: "=", "/" and "+" %XX-escaped.
std::string Escaped(std::string_view base64) {
  std::string out;
  for (char c : base64) {
    if (c == '=') {
      out += "%3D";
    } else if (c == '/') {
      out += "%2F";
    } else if (c == '+') {
      out += "%2B";
    } else {
      out += c;
    }
  }
  return out;
}

// A document address with a secret, carried Base64-encoded in URL, fn or WR340U1 (plain, and
// with its "=", "/" and "+" escaped once and twice) behind the input's own parameters: neither
// the secret nor the Base64 value comes out.
void Base64AddressMustNotLeak(const std::string& input, const std::string& address) {
  const std::string value = platform::text::EncodeBase64(address);
  const std::string forms[] = {value, Escaped(value), Escaped(Escaped(value))};
  // An input that holds one of the forms itself may rightly have it pass through.
  for (const std::string& form : forms) {
    if (input.find(form) != std::string::npos) return;
  }
  const char* names[] = {"&URL=", "&fn=", "&WR340U1="};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string& carried = forms[i];
    const std::string out = RedactSecretParameters(input + names[i] + carried);
    MustNotLeak(out);
    if (out.find(value) != std::string::npos || out.find(carried) != std::string::npos) std::abort();
    if (RedactSecretBase64(carried) != kRedactedText) std::abort();
  }
  const std::string url = RedactSecretUrl("/qd/Quodeck.dll?cmd=view&url=" + forms[1] + "&tt=wss");
  if (url.find(value) != std::string::npos || url.find(forms[1]) != std::string::npos) std::abort();
}

// The input's text without "=", "%", ":" and "@", with a "." after every third character, holds
// no secret (a secret needs a "=" after its name, a ":" after a JSON name or an address's "@", no
// escape can make one, and it holds no Base64 run of four letters that a further layer would
// decode): its Base64 value passes byte for byte.
void HarmlessBase64MustPass(const std::string& input) {
  std::string text;
  for (char c : input) {
    if (c == '=' || c == '%' || c == ':' || c == '@') continue;
    text += c;
    if (text.size() % 4 == 3) text += '.';
  }
  text += '.';
  const std::string value = platform::text::EncodeBase64(text);
  for (const char* name : {"URL=", "fn=", "WR340U1=", "aid="}) {
    if (RedactSecretParameters(name + value) != name + value) std::abort();
  }
  if (RedactSecretUrl("/qd/Quodeck.dll?cmd=view&URL=" + value) != "/qd/Quodeck.dll?cmd=view&URL=" + value) std::abort();
  if (RedactSecretBase64(value) != value) std::abort();
}

// The same harmless text as prose, a "." after each of its characters (so that no piece of it is
// Base64 or a carried value): a free text passes byte for byte, its blanks and line breaks too.
void HarmlessTextMustPass(const std::string& input) {
  std::string text;
  for (char c : input) {
    if (c == '=' || c == '%' || c == ':' || c == '@') continue;
    text += c;
    text += '.';
  }
  if (RedactSecretText(text) != text) std::abort();
}

// The masker's work is linear in its input: each entry point looks at no more than a fixed
// multiple of the bytes it is given (plus a little for an empty one), whatever their shape.
constexpr std::uint64_t kLookedAtPerByte = 1536;

void CostIsLinear(const std::string& input) {
  std::string (*const entries[])(std::string_view) = {RedactSecretHeaders, RedactSecretParameters, RedactSecretUrl,
                                                      RedactSecretText, RedactSecretBase64};
  for (auto* mask : entries) {
    const std::uint64_t before = RedactSecretBytesLookedAt();
    mask(input);
    if (RedactSecretBytesLookedAt() - before > kLookedAtPerByte * (input.size() + 256)) std::abort();
  }
}

// What the deliverables' event source writes of `text` (common/CEventLog.h): every event's text
// goes through the masker there.
std::string WrittenAsEvent(const std::string& text) {
  static CEventLog* const source = [] {
    auto* log = new CEventLog();
    if (!log->Register("fuzz")) std::abort();
    return log;
  }();
  static platform::eventlog::ScopedRecordingSink* const events = new platform::eventlog::ScopedRecordingSink();
  (**events).Clear();
  source->Report(EVENTLOG_WARNING_TYPE, 0, EVENT_ID_MESSAGE, 0, nullptr, text.c_str(), nullptr);
  const std::vector<platform::eventlog::EventRecord> records = (**events).Records();
  if (records.size() != 1 || records[0].strings.size() != 1) std::abort();
  return records[0].strings[0];
}

// Masking what was masked changes nothing, on every entry point and the event writer.
void MaskingTwiceChangesNothing(const std::string& input) {
  const std::string event = WrittenAsEvent(input);
  if (WrittenAsEvent(event) != event) std::abort();
  const std::string text = RedactSecretText(input);
  if (RedactSecretText(text) != text) std::abort();
  const std::string url = RedactSecretUrl(input);
  if (RedactSecretUrl(url) != url) std::abort();
  const std::string query = RedactSecretParameters(input);
  if (RedactSecretParameters(query) != query) std::abort();
  const std::string headers = RedactSecretHeaders(input);
  if (RedactSecretHeaders(headers) != headers) std::abort();
  const std::string base64 = RedactSecretBase64(input);
  if (RedactSecretBase64(base64) != base64) std::abort();
}

// What a reader of the output could decode from it (SecretSearch.h) holds no `secret`.
void MustNotLeakDecoded(const std::string& out, const std::string& secret = kSecret) {
  if (quodeck::test::HoldsSecret(out, secret)) std::abort();
}

std::string UrlSafe(std::string text) {
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

// A secret of this input's own: kSecret tagged with the input's hash, which the input cannot hold
// in any spelling (it would have to spell its own hash). A masking that cuts the input's own text
// into new pieces may let a reader decode what the input held in another alignment; only a secret
// the input cannot hold tells a leak from that. The tag is chosen so that the secret's address
// in Base64 holds no "+" of its own (the spellings put one in).
std::string SecretOf(const std::string& input) {
  for (std::size_t tag = std::hash<std::string>{}(input) % 1000000007;; ++tag) {
    std::string secret = kSecret + "-" + std::to_string(tag);
    if (platform::text::EncodeBase64("http://w/d.txt?sessionid=" + secret).find('+') == std::string::npos) {
      return secret;
    }
  }
}

// A document address with the secret, in each spelling a view may carry it: Base64 in either
// alphabet, with and without padding, with a "+" put in, two and three layers deep (escaped
// between the layers too), and an address whose user part holds it.
std::vector<std::string> CarriedSpellings(const std::string& secret) {
  using platform::text::EncodeBase64;
  // "?>>>" makes the standard form hold "+" or "/"; the plain one has no "+" of its own.
  const std::string address = "http://w/d.txt?>>>sessionid=" + secret;
  const std::string plain = EncodeBase64("http://w/d.txt?sessionid=" + secret);
  const std::string standard = EncodeBase64(address);
  return std::vector<std::string>{
      standard,
      UrlSafe(standard),
      standard.substr(0, standard.find('=')),
      plain.substr(0, 9) + "+" + plain.substr(9),
      EncodeBase64(EncodeBase64(address)),
      EncodeBase64(EncodeBase64(EncodeBase64(plain))),
      UrlSafe(EncodeBase64(UrlSafe(EncodeBase64(address)))),
      Escaped(EncodeBase64(Escaped(EncodeBase64(address)))),
      EncodeBase64("http://alice:" + secret + "@w/d.txt"),
  };
}

// The secret in the new spellings behind or around the input's own text: in a query, in a free
// text and in an address. Of the carried spellings, the input's size picks one (each input
// costs a few maskings only; the fuzzer tries every size).
void NewSpellingsMustNotLeak(const std::string& input, const std::string& line) {
  const std::string secret = SecretOf(input);
  const std::vector<std::string> spellings = CarriedSpellings(secret);
  const std::string& carried = spellings[input.size() % spellings.size()];
  auto mustNotLeak = [&](const std::string& out) { MustNotLeakDecoded(out, secret); };
  mustNotLeak(RedactSecretParameters(input + "&URL=" + carried));
  mustNotLeak(RedactSecretParameters(input + "&aid=" + carried));
  mustNotLeak(RedactSecretText(line + " URL=" + carried + " " + line));
  mustNotLeak(RedactSecretUrl("http://alice:" + secret + "@h/" + line));
  mustNotLeak(RedactSecretUrl(line + "/go//alice:" + secret + "@h/x"));
  mustNotLeak(RedactSecretText(input + " retrieve http://alice:" + secret + "@h/x failed " + input));
  mustNotLeak(RedactSecretParameters(input + "&q={\"canary\":\"" + secret + "\"}"));
  mustNotLeak(RedactSecretParameters(input + "&q=%7B%22canary%22%3A%22" + secret + "%22%7D"));
  mustNotLeak(RedactSecretText(input + " {\"canary\": \"" + secret + "\"} " + input));
  mustNotLeak(RedactSecretParameters(input + "&a%3D1%26passwd%3D" + secret + "=x"));
  mustNotLeak(RedactSecretText(input + " password=" + secret + " " + input));
  mustNotLeak(RedactSecretText(input + " x%3FszSdfhbsd%3D" + secret + " " + input));
}

// A secret planted in a nested spelling, every layer's choice (its kind, alphabet, padding and
// escape) taken from the input's bytes: the innermost text holds it as a pair, a JSON member, an
// address's password or a path parameter; each layer above is that text's Base64 (standard or
// URL-safe, padded or not, escaped once or not) as it stands, as an address's query value under
// any name, as a JSON member's value or as a path segment (URL-safe, as a path carries one).
// `layers` are the Base64 texts on the way out, innermost first.
struct Planted {
  std::string value;
  std::vector<std::string> layers;
};

Planted PlantedSecret(std::string_view choices, const std::string& secret) {
  std::size_t next = 0;
  auto pick = [&](unsigned n) {
    const unsigned byte = next < choices.size() ? static_cast<unsigned char>(choices[next]) : next * 7u;
    ++next;
    return byte % n;
  };
  const std::string inner[] = {
      "http://h/?password=" + secret,   "{\"password\":\"" + secret + "\"}", "a=1&txtPwd=" + secret,
      "http://u:" + secret + "@h/x",     "/x?access_token=" + secret,     "/d;jsessionid=" + secret + "/x.txt",
  };
  const char* names[] = {"u", "data", "URL", "fn", "x", "aid", "next"};
  Planted planted{inner[pick(std::size(inner))], {}};
  const unsigned depth = 1 + pick(5);
  for (unsigned layer = 0; layer < depth; ++layer) {
    const unsigned kind = pick(4);
    std::string base64 = platform::text::EncodeBase64(planted.value);
    if (kind == 3 || pick(2) == 0) base64 = UrlSafe(base64);  // UrlSafe drops the padding too
    if (pick(2) == 0) {
      while (!base64.empty() && base64.back() == '=') base64.pop_back();
    }
    if (pick(3) == 0) base64 = Escaped(base64);
    planted.layers.push_back(base64);
    switch (kind) {
      case 0:
        planted.value = base64;
        break;
      case 1:
        planted.value = std::string("http://a/x?") + names[pick(std::size(names))] + "=" + base64;
        break;
      case 2:
        planted.value = "{\"d\":\"" + base64 + "\"}";
        break;
      default:
        planted.value = "/v/" + base64 + "/y.txt";
        break;
    }
  }
  return planted;
}

// Nothing of the planted secret in `out`: not the secret, not one of its Base64 layers, not a form
// a reader could decode.
void PlantedMustNotLeak(const std::string& out, const Planted& planted, const std::string& secret) {
  if (out.find(secret) != std::string::npos) std::abort();
  for (const std::string& layer : planted.layers) {
    if (out.find(layer) != std::string::npos) std::abort();
  }
  if (quodeck::test::HoldsSecret(out, secret)) std::abort();
}

// The planted secret behind the input's own text on every entry point, as the value of a carrier and
// of any other parameter; each masking masked again changes nothing.
void PlantedSecretsMustNotLeak(const std::string& input, const std::string& line) {
  const std::string secret = "Pl4nt3d" + SecretOf(input).substr(kSecret.size());
  const Planted planted = PlantedSecret(input, secret);
  const std::string name = input.size() % 2 == 0 ? "URL" : "u";
  const std::string outputs[] = {
      RedactSecretParameters(line + "&" + name + "=" + planted.value),
      RedactSecretUrl("/qd/x?" + name + "=" + planted.value + "&tt=wss"),
      RedactSecretText(line + " " + name + "=" + planted.value + " " + line),
      RedactSecretHeaders("Referer: /x?" + name + "=" + planted.value + "\r\n"),
      WrittenAsEvent("view of " + name + "=" + planted.value + " failed"),
      RedactSecretBase64(planted.value),
  };
  for (const std::string& out : outputs) PlantedMustNotLeak(out, planted, secret);
  if (RedactSecretText(outputs[2]) != outputs[2] || RedactSecretParameters(outputs[0]) != outputs[0] ||
      RedactSecretUrl(outputs[1]) != outputs[1] || RedactSecretHeaders(outputs[3]) != outputs[3] ||
      WrittenAsEvent(outputs[4]) != outputs[4]) {
    std::abort();
  }
}

// The input as one header line's text: no line break of its own.
std::string OneLine(const std::string& input) {
  std::string line;
  for (char c : input) {
    if (c != '\r' && c != '\n') line += c;
  }
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  CostIsLinear(input);
  // An input that holds the secret, also once its line breaks are taken out (as the spellings put
  // its text into one line), may rightly have it pass through.
  const std::string line = OneLine(input);
  if (input.find(kSecret) != std::string::npos || line.find(kSecret) != std::string::npos) return 0;
  // The input's own lines followed by a Cookie header (folded too) that holds the secret.
  MustNotLeak(RedactSecretHeaders(input + "\r\nCookie: " + kSecret + "\r\n\t" + kSecret + "\r\n"));
  MustNotLeak(RedactSecretHeaders(input + "\nauthorization: Basic " + kSecret));
  MustNotLeak(RedactSecretHeaders(input + "\r\nProxy-Authorization: Basic\t" + kSecret + "\r\n"));
  // The webmail's anti-forgery token: its header as ALL_RAW and ALL_HTTP spell it.
  MustNotLeak(RedactSecretHeaders(input + "\r\nX-OWA-Canary: " + kSecret + "\r\n"));
  MustNotLeak(RedactSecretHeaders(input + "\nHTTP_X_OWA_CANARY:" + kSecret + "\n"));
  // A referrer's query, and an address traced on its own.
  MustNotLeak(RedactSecretHeaders(input + "\r\nReferer: http://h/a=b/x?szSdfhbsd=" + kSecret + "\r\n"));
  MustNotLeak(RedactSecretUrl("/x?" + input + "&szSdfhbsd=" + kSecret));
  MustNotLeak(RedactSecretUrl("/x?" + input + "&UrlCanary=" + kSecret));
  MustNotLeak(RedactSecretHeaders(input + "\r\nReferer: /owa/?ae=Item&UrlCanary=" + kSecret + "\r\n"));
  // The input's parameters followed by password parameters, plain and percent-encoded.
  MustNotLeak(RedactSecretParameters(input + "&txtPwd=" + kSecret));
  MustNotLeak(RedactSecretParameters(input + "&sz%53dfhbsd=" + kSecret));
  MustNotLeak(RedactSecretParameters(input + "&X-OWA-CANARY=" + kSecret));
  // The secret nested in a value: an address whose query holds it, plain, percent-encoded,
  // escaped twice and two levels deep, and the input's own text nested in front of it.
  MustNotLeak(RedactSecretParameters(input + "&url=/x.htm?a=1&szSdfhbsd=" + kSecret));
  MustNotLeak(RedactSecretParameters(input + "&url=/x.htm?szSdfhbsd=" + kSecret + "&b=2"));
  MustNotLeak(RedactSecretParameters(input + "&url=%2Fx.htm%3FszSdfhbsd%3D" + kSecret + "%26b%3D2"));
  MustNotLeak(RedactSecretParameters(input + "&url=%2Fx%3Fsz%2553dfhbsd%3D" + kSecret));
  MustNotLeak(RedactSecretParameters(input + "&n=%2Fa%3Fu%3D%252Fx%253FUrlCanary%253D" + kSecret));
  MustNotLeak(RedactSecretParameters(input + "%26txtPwd%3D" + kSecret + "&b=2"));
  MustNotLeak(RedactSecretParameters(input + "%2526szSdfhbsd%253D" + kSecret));
  MustNotLeak(RedactSecretUrl("/x?u=/y?" + input + "%3BtxtPwd%3D" + kSecret));
  MustNotLeak(RedactSecretHeaders(input + "\r\nReferer: /a?u=%2Fx%3FszSdfhbsd%3D" + kSecret + "\r\n"));
  // A line folded under Referer belongs to its address: a secret parameter on it, or split
  // over the fold, and the input's own text in the address before it.
  MustNotLeak(RedactSecretHeaders(input + "\r\nReferer: /owa/x?a=1\r\n &password=" + kSecret + "\r\n"));
  MustNotLeak(
      RedactSecretHeaders(input + "\r\nReferer: /owa/x?" + line + "\r\n\t&UrlCanary=" + kSecret + "\r\nHost: h\r\n"));
  MustNotLeak(RedactSecretHeaders(input + "\nreferer: /x?" + line + "&pass\n word=" + kSecret));
  MustNotLeak(RedactSecretHeaders(input + "\r\nReferer: /x?" + line + "&txtPwd=\r\n  " + kSecret + "\r\n"));
  MustNotLeak(RedactSecretHeaders(input + "\r\nReferer: /x\r\n ?" + line + "&szSdfhbsd=" + kSecret + "\r\n"));
  // A path parameter, before the input's own path and after it.
  MustNotLeak(RedactSecretUrl("/owa/;UrlCanary=" + kSecret + "/" + input));
  MustNotLeak(RedactSecretUrl(input + "/;UrlCanary=" + kSecret));
  MustNotLeak(RedactSecretUrl(input + ";szSdfhbsd=" + kSecret + "/x.txt"));
  MustNotLeak(RedactSecretUrl(line + "/w.txt%3BtxtPwd%3D" + kSecret));
  // Base64 document addresses with a secret in their query, path, escaped or behind a zero byte
  // (the input's head: these properties are about the value's forms, not the input's length).
  const std::string head = input.substr(0, 256);
  Base64AddressMustNotLeak(head, "http://w/d.txt?password=" + kSecret);
  Base64AddressMustNotLeak(head, head + "?UrlCanary=" + kSecret);
  Base64AddressMustNotLeak(head, "/owa/;szSdfhbsd=" + kSecret + "/" + head);
  Base64AddressMustNotLeak(head, std::string("\0", 1) + head + "%26txtPwd%3D" + kSecret);
  HarmlessBase64MustPass(input);
  HarmlessTextMustPass(input);
  MaskingTwiceChangesNothing(input);
  NewSpellingsMustNotLeak(input, line);
  PlantedSecretsMustNotLeak(input, line);
  return 0;
}
