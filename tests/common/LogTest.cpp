#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>

#include "common/EventWriter.h"
#include "common/Log.h"
#include "common/LogRedact.h"
#include "common/LogSinks.h"
#include "platform/text/Base64.h"
#include "platform/win32/Clock.h"
#include "tests/support/logging/LogCapture.h"

namespace {

using quodeck::test::LogCapture;

std::string SystemText(DWORD code) {
  char buffer[513] = {};
  FormatSystemMessage(code, buffer);
  return buffer;
}

TEST(LogPrefix, DateTimeMillisecondsAndHexThreadId) {
  char prefix[259];
  int length = FormatLogPrefix(prefix);
  EXPECT_EQ(length, static_cast<int>(std::strlen(prefix)));
  std::regex shape("\r\n[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} [ 0-9A-F]{4,} ");
  EXPECT_TRUE(std::regex_match(prefix, shape)) << prefix;
  char thread[32];
  std::snprintf(thread, sizeof thread, "%4X ", GetCurrentThreadId());
  EXPECT_EQ(std::string(prefix).substr(26), thread);
}

TEST(LogTrace, TextsAreCutAtTheirBufferLimits) {
  LogCapture capture;
  std::string longText(5000, 'a');
  LogPrint("%s", longText.c_str());
  LogPrintFile("%s", longText.c_str());
  LogPrintError(2, "%s", longText.c_str());
  ASSERT_EQ(capture.Lines().size(), 2u);
  EXPECT_EQ(capture.Lines()[0], std::string(4095, 'a'));
  EXPECT_EQ(capture.FileLines().at(0), std::string(2047, 'a'));
  EXPECT_EQ(capture.Lines()[1], std::string(511, 'a') + "   " + SystemText(2));

  // The system part is cut to 510 characters, and the caller's buffer is never overrun.
  char buffer[600];
  std::memset(buffer, 'Z', sizeof buffer);
  FormatSystemMessage(2, buffer);
  EXPECT_LE(std::strlen(buffer), 510u);
  EXPECT_EQ(buffer[511], 'Z');
}

TEST(LogTrace, ModeZeroStoresNothingButLogPrintFileStillReachesTheFileSink) {
  LogCapture capture;
  LogControl.mode = 0;
  LogPrint("off %d", 1);
  LogPrintError(5, "off %d", 2);
  LogPrintFile("file %d", 3);
  EXPECT_TRUE(capture.Lines().empty());
  EXPECT_EQ(capture.FileLines(), std::vector<std::string>{"file 3"});
}

TEST(LogTrace, ErrorLinesCarryTheSystemTextWithoutLineBreaks) {
  LogCapture capture;
  LogPrintError(2, "Open %s failed", "x.txt");
  LogPrintError(0xDEAD1234, "Unknown code");
  std::string system = SystemText(2);
  EXPECT_FALSE(system.empty());
  EXPECT_EQ(system.find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(capture.Lines().at(0), "Open x.txt failed   " + system);
  EXPECT_EQ(capture.Lines().at(1), "Unknown code   ");
  LogPrint("%s", "");
  EXPECT_EQ(capture.Lines().at(2), "");
}

TEST(LogTrace, SystemMessageTextTrimsAndReportsWhetherTheCodeIsKnown) {
  std::string text = "kept";
  ASSERT_TRUE(GetSystemMessageText(5, text));
  EXPECT_EQ(text, "Access is denied.");
  text = "kept";
  EXPECT_FALSE(GetSystemMessageText(0xDEAD1234, text));
  EXPECT_EQ(text, "kept");
}

TEST(LogTrace, LogPrintEventGoesToTheEventCallbackOnly) {
  LogCapture capture;
  LogPrintEvent(5, 2, "no callback");  // none is set: nothing happens
  capture.CaptureEvents();
  EXPECT_TRUE(capture.Events().empty());
  LogPrintEvent(5, 2, "Load %s", std::string(600, 'r').c_str());
  const std::vector<quodeck::test::CapturedEvent> events = capture.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, 2);
  EXPECT_EQ(events[0].text, std::string("Load ") + std::string(506, 'r') + "   Access is denied.");
  EXPECT_TRUE(capture.Lines().empty());
}

// A deliverable installs one event writer: the libraries' event texts and LogPrintEvent reach
// the same writer, and uninstalling it silences both.
TEST(LogTrace, EventTextsAndLogPrintEventShareTheInstalledWriter) {
  LogCapture capture;
  capture.CaptureEvents();  // installs the capture's writer with quodeck::InstallEventWriter
  quodeck::WriteEventFormat(EVENTLOG_ERROR_TYPE, "cache %d", 7);
  quodeck::WriteEventText(EVENTLOG_WARNING_TYPE, "plain");
  LogPrintEvent(5, EVENTLOG_INFORMATION_TYPE, "load");
  quodeck::InstallEventWriter(nullptr);
  quodeck::WriteEventText(EVENTLOG_ERROR_TYPE, "dropped");
  LogPrintEvent(5, EVENTLOG_ERROR_TYPE, "dropped");
  EXPECT_EQ(capture.Events(), (std::vector<quodeck::test::CapturedEvent>{{EVENTLOG_ERROR_TYPE, "cache 7"},
                                                                         {EVENTLOG_WARNING_TYPE, "plain"},
                                                                         {EVENTLOG_INFORMATION_TYPE, "load   Access is denied."}}));
}

TEST(LogTrace, LogStateIsSwappedWhole) {
  std::string longPath = "/var/" + std::string(400, 'p');
  SetLogPath(longPath);
  EXPECT_EQ(GetLogPath(), longPath.substr(0, 260));
  SetLogPath("");
  EXPECT_EQ(GetLogPath(), DefaultLogPath());
  SetProductTag("[quodeckISAPI.dll] ");
  EXPECT_EQ(GetProductTag(), "[quodeckISAPI.dll] ");
  SetProductTag("");
}

TEST(LogRedaction, NoPasswordOrCookieTextInACapturedLog) {
  LogCapture capture;
  const std::string raw =
      "Host: mail.quodeck.test\r\nCookie: sessionid=S3cr3tC00kie; cadata=Zz9\r\n"
      "authorization: Basic YWxpY2U6UGFzc3cwcmQh\r\nUser-Agent: test\r\nProxy-Authorization: Negotiate T0k3n\n";
  LogPrint("ALL_RAW %s", RedactSecretHeaders(raw).c_str());
  LogPrint("Query %s", RedactSecretParameters("fn=a.doc&txtPwd=Passw0rd!&SessionId=abc123&x=1").c_str());
  for (const char* secret : {"S3cr3tC00kie", "Zz9", "YWxpY2U6UGFzc3cwcmQh", "T0k3n", "Passw0rd!", "abc123"}) {
    EXPECT_FALSE(capture.Contains(secret)) << secret;
  }
  EXPECT_TRUE(capture.Contains("Host: mail.quodeck.test\r\nCookie: *****\r\nauthorization: *****\r\n"));
  EXPECT_TRUE(capture.Contains("Proxy-Authorization: *****\n"));
  EXPECT_TRUE(capture.Contains("Query fn=a.doc&txtPwd=*****&SessionId=*****&x=1"));
}

// A masked argument is masked only when its line is written: with the log off a trace line that
// carries one masks nothing (the masker's own counter does not move), with the log on the line
// holds the masked text in place of its "%s", beside printf's own arguments.
TEST(LogRedaction, AMaskedArgumentIsMaskedOnlyWhenItsLineIsWritten) {
  LogCapture capture;
  const std::string url = "/x?szSdfhbsd=K3y&a=1";
  LogControl.mode = 0;
  const std::uint64_t before = RedactSecretBytesLookedAt();
  LogPrint("view %s of %d", MaskedUrl(url), 3);
  LogPrintError(5, "view %s: %s", MaskedParameters("a=1&txtPwd=P"), "x");
  LogPrint("%s", MaskedText("Cookie: c"));
  EXPECT_EQ(RedactSecretBytesLookedAt(), before);
  EXPECT_TRUE(capture.Lines().empty());

  LogControl.mode = LOG_MODE_STORE;
  LogPrint("view %s of %d %s", MaskedUrl(url), 3, MaskedBase64(platform::text::EncodeBase64("/x?password=P")));
  LogPrintError(5, "view %s: %s", MaskedParameters("a=1&txtPwd=P"), "x");
  LogPrint("%s|%s", MaskedHeaders("Cookie: c\r\n"), MaskedText("see http://a:pw@h/"));
  EXPECT_GT(RedactSecretBytesLookedAt(), before);
  ASSERT_EQ(capture.Lines().size(), 3u);
  EXPECT_EQ(capture.Lines()[0], "view /x?szSdfhbsd=*****&a=1 of 3 *****");
  EXPECT_EQ(capture.Lines()[1], "view a=1&txtPwd=*****: x   " + SystemText(5));
  EXPECT_EQ(capture.Lines()[2], "Cookie: *****\r\n|see http://a:*****@h/");
}

TEST(LogRedaction, FoldedSecretHeadersAreMaskedLineByLine) {
  struct Case {
    const char* raw;
    const char* logged;
  };
  const Case cases[] = {
      {"Cookie: a=1;\r\n sessionid=S3cr3t;\r\n\tcadata=Zz9\r\nHost: x\r\n",
       "Cookie: *****\r\n *****\r\n\t*****\r\nHost: x\r\n"},
      {"Authorization: Basic\n   YWxpY2U6UGFzc3cwcmQh\n", "Authorization: *****\n   *****\n"},
      {"Host: x\r\nCOOKIE: a\r\n  b\r\n", "Host: x\r\nCOOKIE: *****\r\n  *****\r\n"},
      // The folding ends with the next header; a folded harmless header stays as it is.
      {"Cookie: a\r\nX-Note: one\r\n two\r\n", "Cookie: *****\r\nX-Note: one\r\n two\r\n"},
      {"X-Note: one\r\n\ttwo\r\n", "X-Note: one\r\n\ttwo\r\n"},
      // A line folded under Referer is part of its address: its parameters are the address's.
      {"Referer: /owa/x?a=1\r\n &password=SECRET1\r\nHost: x\r\n",
       "Referer: /owa/x?a=1\r\n &password=*****\r\nHost: x\r\n"},
      {"Referer: /owa/x\n\t?UrlCanary=T0k\n  &fn=a\n", "Referer: /owa/x\n\t?UrlCanary=*****\n  &fn=a\n"},
      {"Referer: /x?a=1&pass\r\n word=SECRET2\r\n", "Referer: /x?a=1&pass\r\n word=*****\r\n"},  // name split
      {"referer: /x?txtPwd=\r\n SECRET3\r\n", "referer: /x?txtPwd=\r\n *****\r\n"},          // value folded
      {"HTTP_REFERER:/x?a=1\n &szSdfhbsd=K\nHTTP_HOST:h\n", "HTTP_REFERER:/x?a=1\n &szSdfhbsd=*****\nHTTP_HOST:h\n"},
      {"Referer: /owa/x?a=1\r\n &b=2\r\n", "Referer: /owa/x?a=1\r\n &b=2\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactSecretHeaders(c.raw), c.logged) << c.raw;
}

TEST(LogRedaction, AnAddressKeepsItselfWithItsQuerysSecretsMasked) {
  struct Case {
    const char* text;
    const char* logged;
  };
  const Case cases[] = {
      {"/owa/x.aspx?fn=a&szSdfhbsd=K3y", "/owa/x.aspx?fn=a&szSdfhbsd=*****"},
      {"http://h/a=b/x?szSdfhbsd=K3y", "http://h/a=b/x?szSdfhbsd=*****"},  // a "=" before the query
      {"/owa/x.aspx", "/owa/x.aspx"},
      {"/owa/?", "/owa/?"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactSecretUrl(c.text), c.logged) << c.text;
  // A referrer in a header block.
  EXPECT_EQ(RedactSecretHeaders("Host: x\r\nReferer: http://h/a=b/show?szSdfhbsd=K3y&fn=a\r\nreferer:/x?txtPwd=p\n"),
            "Host: x\r\nReferer: http://h/a=b/show?szSdfhbsd=*****&fn=a\r\nreferer:/x?txtPwd=*****\n");
}

// The webmail's anti-forgery token, wherever a request carries it: its header (as ALL_RAW and
// ALL_HTTP spell it), its query parameter, a form's field, its cookie, a referrer's query.
// Each value becomes the one fixed mask, whatever its length.
TEST(LogRedaction, AntiForgeryTokensAreMaskedWithOneFixedMask) {
  struct Case {
    std::string text;
    std::string logged;
  };
  const std::string token = "Qc4nAry-0123456789abcdef0123456789abcdef.aBcDeF";
  const Case headers[] = {
      {"Host: h\r\nX-OWA-Canary: " + token + "\r\nAccept: */*\r\n", "Host: h\r\nX-OWA-Canary: *****\r\nAccept: */*\r\n"},
      {"x-owa-canary:" + token + "\n", "x-owa-canary: *****\n"},
      {"HTTP_X_OWA_CANARY:" + token + "\nHTTP_HOST:h\n", "HTTP_X_OWA_CANARY: *****\nHTTP_HOST:h\n"},
      {"Cookie: X-OWA-CANARY=" + token + "; cadata=z\r\n", "Cookie: *****\r\n"},
      {"Set-Cookie: X-OWA-CANARY=" + token + "; path=/\r\n", "Set-Cookie: *****\r\n"},
      {"Referer: https://h/owa/?ae=Item&UrlCanary=" + token + "&t=IPM.Note\r\n",
       "Referer: https://h/owa/?ae=Item&UrlCanary=*****&t=IPM.Note\r\n"},
  };
  for (const Case& c : headers) EXPECT_EQ(RedactSecretHeaders(c.text), c.logged) << c.text;
  const Case parameters[] = {
      {"ae=Item&UrlCanary=" + token + "&t=IPM.Note", "ae=Item&UrlCanary=*****&t=IPM.Note"},
      {"urlcanary=" + token, "urlcanary=*****"},
      {"Url%43anary=" + token, "Url%43anary=*****"},  // %43 is C
      {"X-OWA-CANARY=" + token + "&fn=a", "X-OWA-CANARY=*****&fn=a"},
  };
  for (const Case& c : parameters) EXPECT_EQ(RedactSecretParameters(c.text), c.logged) << c.text;
  EXPECT_EQ(RedactSecretUrl("/owa/attachment.ashx?id=1&X-OWA-CANARY=" + token),
            "/owa/attachment.ashx?id=1&X-OWA-CANARY=*****");
}

TEST(LogRedaction, ParameterNamesAreJudgedAfterDecoding) {
  struct Case {
    const char* query;
    const char* logged;
  };
  const Case cases[] = {
      {"fn=a.doc&szSdfhbsd=K3y", "fn=a.doc&szSdfhbsd=*****"},
      {"SZSDFHBSD=K3y&x=1", "SZSDFHBSD=*****&x=1"},
      {"sz%53dfhbsd=K3y", "sz%53dfhbsd=*****"},      // %53 is S
      {"sz%2553dfhbsd=K3y", "sz%2553dfhbsd=*****"},  // escaped twice
      {"txt%50wd=Passw0rd", "txt%50wd=*****"},
      {"%73ession%49d=abc", "%73ession%49d=*****"},
      {"http://h/show?fn=a&sz%53dfhbsd=K3y#top", "http://h/show?fn=a&sz%53dfhbsd=*****"},
      {"fn=a%2Edoc&%zz=1&sz%5=2", "fn=a%2Edoc&%zz=1&sz%5=2"},  // nothing secret, stray "%" kept
  };
  for (const Case& c : cases) EXPECT_EQ(RedactSecretParameters(c.query), c.logged) << c.query;
}

// A parameter whose value is itself an address or a list of pairs carrying a secret (the
// viewer's return address, a referrer handed on): the whole value is masked, whether the
// nesting is plain, percent-encoded or several levels deep; a harmless nested address stays.
TEST(LogRedaction, ASecretNestedInAValueMasksThatValue) {
  struct Case {
    const char* query;
    const char* logged;
  };
  const Case cases[] = {
      {"a=1&url=/x.htm?szSdfhbsd=K&b=2", "a=1&url=*****&b=2"},
      {"url=%2Fx.htm%3FszSdfhbsd%3DK%26UrlCanary%3DT", "url=*****"},
      {"url=%2Fx.htm%3Ffn%3Da%26sz%2553dfhbsd%3DK&b=2", "url=*****&b=2"},  // the name escaped again
      {"next=%2Fa%3Furl%3D%252Fx.htm%253FtxtPwd%253DP&b=2", "next=*****&b=2"},  // nested twice
      {"next=/a?url=/x.htm%3Fsession%3DS", "next=*****"},
      {"r=http%3A%2F%2Fh%2Fx%3Fa%3D1%3Bpassword%3DP", "r=*****"},  // any separator
      {"list=fn%3Da%26txtPwd%3DP", "list=*****"},                  // a list of pairs, no address
      {"a=1&%2Fx%3FszSdfhbsd%3DK", "a=1&*****"},                   // a pair without "="
      // Harmless nested addresses and words pass byte for byte.
      {"url=%2Fx.htm%3Ffn%3Da.doc%26page%3D2&b=2", "url=%2Fx.htm%3Ffn%3Da.doc%26page%3D2&b=2"},
      {"url=/x.htm?fn=a.doc&b=2", "url=/x.htm?fn=a.doc&b=2"},
      {"subject=Password+reset&fn=session.doc", "subject=Password+reset&fn=session.doc"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactSecretParameters(c.query), c.logged) << c.query;
  EXPECT_EQ(RedactSecretUrl("/owa/show.aspx?fn=a&url=%2Fx.htm%3FszSdfhbsd%3DK"), "/owa/show.aspx?fn=a&url=*****");
  EXPECT_EQ(RedactSecretHeaders("Referer: http://h/show?u=%2Fx%3FUrlCanary%3DT&fn=a\r\n"),
            "Referer: http://h/show?u=*****&fn=a\r\n");
}

std::string Base64(std::string_view text) { return platform::text::EncodeBase64(text); }

// A document address a view carries travels Base64-encoded in URL, fn or WR340U1: a query
// traced as it came masks such a value whole when what it decodes to holds a secret, whatever
// %XX escapes the query put on it; the Base64 text itself would give the secret to anyone who
// decodes it. A harmless address passes byte for byte.
TEST(LogRedaction, ABase64AddressHoldingASecretIsMaskedWhole) {
  const std::string secret = Base64("http://w/d.txt?password=P4ss&UrlCanary=T0k");
  const std::string escaped = Base64("http://w/d.txt?a=1%26szSdfhbsd%3DK3y");  // the secret escaped inside
  const std::string path = Base64("http://w/owa/;UrlCanary=T0k/d.txt");
  const std::string harmless = Base64("http://w/docs/report.doc?version=2");
  const std::string zeroFirst = Base64(std::string("\0/x?txtPwd=P", 12));  // a reader's Decode64 stops at the zero
  const std::string inner = Base64("/x.txt?session=S");
  const std::string nested = Base64("/qd/view?cmd=1&URL=" + inner);  // Base64 inside the Base64 address
  // The "=" padding and "+" and "/" letters escaped as a query carries them.
  auto escape = [](std::string text) {
    std::string out;
    for (char c : text) out += c == '=' ? std::string("%3D") : c == '/' ? std::string("%2F") : std::string(1, c);
    return out;
  };
  struct Case {
    std::string query;
    std::string logged;
  };
  const Case cases[] = {
      {"cmd=ViewAttachment&tt=wss&URL=" + secret + "&fn=x", "cmd=ViewAttachment&tt=wss&URL=*****&fn=x"},
      {"url=" + escape(secret), "url=*****"},
      {"URL=" + escape(escape(secret)), "URL=*****"},  // escaped twice
      {"fn=" + escaped + "&a=1", "fn=*****&a=1"},
      {"WR340U1=" + path, "WR340U1=*****"},
      {"%55RL=" + secret, "%55RL=*****"},  // the name as the server decodes it
      {"URL=" + zeroFirst, "URL=*****"},
      {"URL=" + nested, "URL=*****"},
      {"next=%2Fqd%2Fview%3FURL%3D" + escape(secret), "next=*****"},  // a nested address's own URL
      // A plain (not Base64) fn is judged as any value.
      {"cmd=show&fn=w.txt%3FUrlCanary%3DT0k", "cmd=show&fn=*****"},
      // Harmless: passes byte for byte, padding and escapes included.
      {"URL=" + harmless + "&fn=" + Base64("report.doc"), "URL=" + harmless + "&fn=" + Base64("report.doc")},
      {"URL=" + escape(harmless), "URL=" + escape(harmless)},
      {"fn=report.doc&WR340U1=" + Base64("\\0A1B\\page1.htm"), "fn=report.doc&WR340U1=" + Base64("\\0A1B\\page1.htm")},
      {"note=" + secret, "note=*****"},  // any parameter's Base64 value is read as the carriers' are
  };
  for (const Case& c : cases) EXPECT_EQ(RedactSecretParameters(c.query), c.logged) << c.query;
  EXPECT_EQ(RedactSecretUrl("/qd/Quodeck.dll?cmd=view&URL=" + escape(secret) + "&tt=wss"),
            "/qd/Quodeck.dll?cmd=view&URL=*****&tt=wss");
  EXPECT_EQ(RedactSecretHeaders("Referer: http://h/qd?URL=" + secret + "\r\n"), "Referer: http://h/qd?URL=*****\r\n");
  // A value on its own, as a failed decoding logs it.
  EXPECT_EQ(RedactSecretBase64(secret), "*****");
  EXPECT_EQ(RedactSecretBase64(escape(secret)), "*****");
  EXPECT_EQ(RedactSecretBase64(harmless), harmless);
  EXPECT_EQ(RedactSecretBase64("w.txt?password=P"), "*****");
  EXPECT_EQ(RedactSecretBase64(""), "");
}

// A decoded document address or file name in a log line: its query's secrets and its path's
// ";" parameters are masked alike; a path segment that holds an escaped query with a secret
// goes whole.
TEST(LogRedaction, ADecodedAddressMasksItsPathParametersAsQueryOnes) {
  struct Case {
    const char* text;
    const char* logged;
  };
  const Case cases[] = {
      {"/owa/;UrlCanary=T0k/x.aspx", "/owa/;UrlCanary=*****/x.aspx"},
      {"http://w/d;jsessionid=S1;v=2/d.txt?a=1", "http://w/d;jsessionid=*****;v=2/d.txt?a=1"},
      {"/a;u=%2Fx%3FtxtPwd%3DP/b", "/a;u=*****/b"},
      {"/a/x.txt%3FUrlCanary%3DT0k/b", "/a/*****/b"},
      {"/a/;password", "/a/;password"},  // a name alone carries no value
      {"w.txt?UrlCanary=T0k&password=P4ss", "w.txt?UrlCanary=*****&password=*****"},
      {"w.txt;szSdfhbsd=K3y", "w.txt;szSdfhbsd=*****"},
      {"\\\\srv\\share\\a;b.doc", "\\\\srv\\share\\a;b.doc"},
      {"http://h/a=b/x;v=1", "http://h/a=b/x;v=1"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactSecretUrl(c.text), c.logged) << c.text;
}

// The URL-safe form of a standard Base64 text ("-" for "+", "_" for "/"), without padding.
std::string UrlSafe(std::string text) {
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

// The password of an address's user part goes, the user stays; a user part without a password,
// and an "@" or ":" after the authority, are no password.
TEST(LogRedaction, AnAddresssUserPartKeepsItsNameAndLosesItsPassword) {
  struct Case {
    std::string text;
    std::string logged;
  };
  const Case cases[] = {
      {"http://alice:MKA31@127.0.0.10:18069/a/a31.txt", "http://alice:*****@127.0.0.10:18069/a/a31.txt"},
      {"https://bob:@h/x", "https://bob:*****@h/x"},  // even its length is not told
      {"//carol:pw@h", "//carol:*****@h"},
      {"http://a:b:c@d@h/x?fn=1", "http://a:*****@h/x?fn=1"},
      {"http://alice:p%40ss@h/x;v=1?a=1", "http://alice:*****@h/x;v=1?a=1"},
      {"http://h/x?next=http://a:b@h2/", "http://h/x?next=*****"},  // a nested address goes whole
      {"http://h/x?next=http%3A%2F%2Fa%3Ab%40h2%2F", "http://h/x?next=*****"},
      // Harmless: pass byte for byte.
      {"http://alice@h/x", "http://alice@h/x"},
      {"http://h/a@b:c?x=y@z:w", "http://h/a@b:c?x=y@z:w"},
      {"http://[::1]:8080/x", "http://[::1]:8080/x"},
      {"file:\\\\quodeck\\samples\\a:b@c.txt", "file:\\\\quodeck\\samples\\a:b@c.txt"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactSecretUrl(c.text), c.logged) << c.text;
  // Carried in Base64, the address goes whole.
  const std::string carried = Base64("http://alice:MKA31@127.0.0.10:18069/a/a31.txt");
  EXPECT_EQ(RedactSecretParameters("cmd=viewattachment&tt=wss&URL=" + carried + "&fn=YTMxLnR4dA%3D%3D"),
            "cmd=viewattachment&tt=wss&URL=*****&fn=YTMxLnR4dA%3D%3D");
  EXPECT_EQ(RedactSecretBase64(carried), "*****");
  EXPECT_EQ(RedactSecretBase64(Base64("http://alice@127.0.0.10/a/a31.txt")), Base64("http://alice@127.0.0.10/a/a31.txt"));
}

// A carried Base64 value is read in either alphabet, with or without its padding, past a "+" or
// a blank put into it, and layer after layer (escaped or not between the layers): whichever way
// it is written, an address with a secret goes whole, and a harmless one passes byte for byte.
TEST(LogRedaction, ACarriedValueIsReadInEitherAlphabetAndLayerAfterLayer) {
  // "?>>>" and "~~~" make the standard form hold "+" and "/", so the URL-safe form differs.
  const std::string secret = "http://w/d?>>>password=MKB01&a=~~~";
  const std::string harmless = "http://w/d?>>>page=2&a=~~~";
  const std::string standard = Base64(secret);
  ASSERT_NE(standard.find_first_of("+/"), std::string::npos) << standard;
  const std::string plain = Base64("http://w/d.txt?sessionid=S1&password=MKB01");  // no "+" of its own
  ASSERT_EQ(plain.find('+'), std::string::npos) << plain;
  auto escape = [](const std::string& text) {
    std::string out;
    for (char c : text) out += c == '=' ? std::string("%3D") : c == '/' ? std::string("%2F") : c == '+' ? std::string("%2B") : std::string(1, c);
    return out;
  };
  struct Case {
    std::string what;
    std::string value;
  };
  const Case secrets[] = {
      {"standard", standard},
      {"URL-safe", UrlSafe(standard)},
      {"URL-safe, escaped", escape(UrlSafe(standard) + "==")},
      {"standard, no padding", standard.substr(0, standard.find('='))},
      {"a + put in", plain.substr(0, 5) + "+" + plain.substr(5)},
      {"a + put in, escaped", plain.substr(0, 5) + "%2B" + plain.substr(5)},
      {"a blank put in, escaped", plain.substr(0, 7) + "%20" + plain.substr(7)},
      {"a line break put in", plain.substr(0, 7) + "%0D%0A" + plain.substr(7)},
      {"two layers", Base64(plain)},
      {"three layers", Base64(Base64(plain))},
      {"three layers, URL-safe", UrlSafe(Base64(UrlSafe(Base64(standard))))},
      {"three layers, escaped between", escape(Base64(escape(Base64(standard))))},
      {"four layers", Base64(Base64(Base64(plain)))},
      {"five layers", Base64(Base64(Base64(Base64(plain))))},
      {"six layers, escaped between", escape(Base64(escape(Base64(Base64(Base64(Base64(standard)))))))},
  };
  for (const Case& c : secrets) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(RedactSecretBase64(c.value), "*****") << c.value;
    EXPECT_EQ(RedactSecretParameters("tt=wss&URL=" + c.value + "&x=1"), "tt=wss&URL=*****&x=1");
    EXPECT_EQ(RedactSecretParameters("aid=" + c.value), "aid=*****");
  }
  // An Exchange attachment id is judged as an address: its Base64 with a secret pair goes.
  EXPECT_EQ(RedactSecretParameters("mid=x&aid=" + Base64("a=1&sessionid=S9") + "&fn=a"), "mid=x&aid=*****&fn=a");
  const Case harmlessValues[] = {
      {"standard", Base64(harmless)},
      {"URL-safe", UrlSafe(Base64(harmless))},
      {"three layers", Base64(Base64(Base64(harmless)))},
      {"an Exchange id", "BAAAAAAA"},
      {"an Exchange id with its padding", "AAMkAGI2TG93AAA%3D"},
  };
  for (const Case& c : harmlessValues) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(RedactSecretBase64(c.value), c.value);
    EXPECT_EQ(RedactSecretParameters("URL=" + c.value + "&aid=" + c.value), "URL=" + c.value + "&aid=" + c.value);
  }
}

// A JSON member under a secret's name in a query's value masks that value, plain or escaped; a
// secret word elsewhere in JSON does not.
TEST(LogRedaction, AJsonMemberUnderASecretsNameMasksItsValue) {
  struct Case {
    std::string query;
    std::string logged;
  };
  const Case cases[] = {
      {"q={\"canary\":\"CANA17\"}&a=1", "q=*****&a=1"},
      {"q=%7B%22canary%22%3A%22CANA17%22%7D", "q=*****"},
      {"q=%257B%2522canary%2522%253A%2522CANA17%2522%257D", "q=*****"},  // escaped twice
      {"q={'X-OWA-Canary': 'CANA17'}", "q=*****"},
      {"q={\\\"sessionId\\\":\\\"S1\\\"}", "q=*****"},  // an escaped JSON text
      {"u=/x?d=%7B%22pwd%22%3A1%7D", "u=*****"},
      // Harmless.
      {"q={\"note\":\"canary bird\"}", "q={\"note\":\"canary bird\"}"},
      {"q={\"canary\"}", "q={\"canary\"}"},
      {"subject=Cookie: none", "subject=Cookie: none"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactSecretParameters(c.query), c.logged) << c.query;
}

// A parameter whose name itself holds a secret pair (escaped into the name) goes whole: the
// name would give the secret away.
TEST(LogRedaction, ANameThatHoldsASecretPairIsMaskedWhole) {
  struct Case {
    std::string query;
    std::string logged;
  };
  const Case cases[] = {
      {"a%3D1%26passwd%3DSECRET=x&b=2", "*****&b=2"},
      {"b=2&x%3FszSdfhbsd%3DK=1", "b=2&*****"},
      {"a%253D1%2526UrlCanary%253DT=", "*****"},
      {"%7B%22canary%22%3A%22T%22%7D=1", "*****"},
      // Harmless names stay, whatever they decode to.
      {"a%3D1=x", "a%3D1=x"},
      {"fn%3Dpassword=x", "fn%3Dpassword=*****"},  // a secret's name with no value of its own
  };
  for (const Case& c : cases) EXPECT_EQ(RedactSecretParameters(c.query), c.logged) << c.query;
  EXPECT_EQ(RedactSecretUrl("/owa/?a%3D1%26passwd%3DSECRET=x"), "/owa/?*****");
}

// Escapes are undone up to eight rounds: a value (or name) escaped more often than that is
// masked whole, whatever it decodes to, so that no depth of escapes hides a secret and a
// hostile one costs a few passes only.
TEST(LogRedaction, AValueEscapedBeyondEightRoundsIsMaskedWhole) {
  // "A" escaped `rounds` times: "%", then "25" for each round but the last, then "41".
  auto escapedTimes = [](int rounds) {
    std::string text = "%";
    for (int i = 1; i < rounds; ++i) text += "25";
    return text + "41";
  };
  struct Case {
    std::string query;
    std::string logged;
  };
  const Case cases[] = {
      {"a=" + escapedTimes(7), "a=" + escapedTimes(7)},
      {"a=" + escapedTimes(8), "a=" + escapedTimes(8)},
      {"a=" + escapedTimes(9), "a=*****"},
      {"a=" + escapedTimes(2000), "a=*****"},
      {"URL=" + escapedTimes(9), "URL=*****"},
      {"n" + escapedTimes(9) + "=1&b=2", "*****&b=2"},  // a name: the pair goes
  };
  for (const Case& c : cases) EXPECT_EQ(RedactSecretParameters(c.query), c.logged) << c.query.substr(0, 80);
  EXPECT_EQ(RedactSecretText("see " + escapedTimes(9)), "see *****");
}

// A free text (an event's prose) with addresses, pairs and Base64 values in it: each is masked
// where it stands, the prose around it kept; masking again changes nothing; harmless prose and
// addresses pass byte for byte.
TEST(LogRedaction, AFreeTextMasksTheSecretsInItAndKeepsItsProse) {
  const std::string busy = Base64("http://127.0.0.1:8080/busy1.txt?sessionid=S1&password=MKB01");
  const std::string harmless = Base64("http://127.0.0.1:8080/busy1.txt?page=2");
  struct Case {
    std::string text;
    std::string logged;
  };
  const Case cases[] = {
      {" Your share of the Fast Queue is full /X-Quodeck/Quodeck.srf?cmd=viewattachment&tt=wss&URL=" + busy + "&fn=YS50eHQ%3D",
       " Your share of the Fast Queue is full /X-Quodeck/Quodeck.srf?cmd=viewattachment&tt=wss&URL=*****&fn=YS50eHQ%3D"},
      {"full for http://h/x?URL=" + busy, "full for http://h/x?URL=*****"},
      {"(URL=" + busy + ")", "(URL=*****)"},
      {"URL=" + busy.substr(0, 9) + " " + busy.substr(9) + " next", "URL=***** next"},  // split by a blank
      {"url: " + busy + ", status 3", "url: *****, status 3"},                           // bare Base64
      {"retrieve http://alice:MKA31@127.0.0.10:18069/a/a31.txt failed (5)",
       "retrieve http://alice:*****@127.0.0.10:18069/a/a31.txt failed (5)"},
      {"Can not retrieve file:\\\\store\\docs\\a;sessionid=S1.qdp Return code 31",
       "Can not retrieve file:\\\\store\\docs\\a;sessionid=***** Return code 31"},
      {"the cookie sessionid=S3; cadata=Z was refused", "the cookie sessionid=***** cadata=Z was refused"},
      {"body {\"canary\": \"CANA17\", \"a\": 1} end", "body {\"canary\": *****, \"a\": 1} end"},
      {"query q=%7B%22canary%22%3A%22CANA17%22%7D end", "query q=***** end"},
      {"pair x%3FszSdfhbsd%3DK end", "pair ***** end"},
      {"Host: h\r\nCookie: sessionid=S; cadata=Z\r\n", "Host: h\r\nCookie: *****\r\n"},
      {"ERROR: Access is denied. . Quodeck failed to impersonate /X?URL=" + busy,
       "ERROR: Access is denied. . Quodeck failed to impersonate /X?URL=*****"},
      // Harmless: byte for byte.
      {" Your share of the Fast Queue is full /X-Quodeck/Quodeck.srf?cmd=viewattachment&URL=" + harmless,
       " Your share of the Fast Queue is full /X-Quodeck/Quodeck.srf?cmd=viewattachment&URL=" + harmless},
      {"Password reset: the session of 10:00 ended (see http://h/help?topic=cookies)",
       "Password reset: the session of 10:00 ended (see http://h/help?topic=cookies)"},
      {"Load failed   The system cannot find the file specified.\r\n\tat x=1, y=2",
       "Load failed   The system cannot find the file specified.\r\n\tat x=1, y=2"},
      {"", ""},
  };
  for (const Case& c : cases) {
    const std::string logged = RedactSecretText(c.text);
    EXPECT_EQ(logged, c.logged) << c.text;
    EXPECT_EQ(RedactSecretText(logged), logged) << "masked twice: " << c.text;
  }
}

}  // namespace
