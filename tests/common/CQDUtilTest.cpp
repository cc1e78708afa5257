/*
 * Checks the free helper functions and the Hash of CQDUtil: folder names from user names, keyed
 * session hashes, file digests, GUIDs, content types from the registry, error texts and checks on
 * request text. Most tests are tables of input and expected output. Those built on CapturedLog
 * also read the log, both for messages that must appear and for secrets that must not. The content
 * type tests point the registry store at a temporary folder and fill it before each run.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "common/CQDUtil.h"
#include "common/Log.h"
#include "platform/registry/ClassRegistry.h"
#include "platform/registry/Store.h"
#include "platform/win32/Errors.h"
#include "tests/support/files/TempDir.h"
#include "tests/support/logging/LogCapture.h"

namespace {

namespace fs = std::filesystem;

// Gives a test its own log capture, so AllLines returns what was logged during that test.
class CapturedLog : public ::testing::Test {
 protected:
  std::string AllLines() { return capture_.Text(); }

  quodeck::test::LogCapture capture_;
};

TEST(CQDUtilHash, Values) {
  struct Case {
    const char* text;
    const char* hash;
  };
  // Each step multiplies by 33 and adds the character: "abc" goes 97, 97*33+98 = 3299, 3299*33+99
  // = 108966. Characters count as signed, so 0xE9 adds -23, which is 4294967273 modulo 2^32. Null
  // hashes like an empty text.
  const Case cases[] = {
      {"abc", "108966"}, {"\xE9", "4294967273"}, {"", "0"}, {nullptr, "0"}, {"a", "97"},
      // 33^7 overflows 32 bits: the sum wraps modulo 2^32.
      {"zzzzzzzz", "1813671632"},
  };
  for (const Case& c : cases) EXPECT_EQ(CQDUtil::Hash(c.text), c.hash) << (c.text ? c.text : "(null)");
}

TEST_F(CapturedLog, CalculateHashFolderOneFolderPerUserWhateverTheCase) {
  // The inputs are variables because CalculateHashFolder lowers the user name and the cookie in
  // place, as the checks below confirm.
  std::string user1 = "Alice", user2 = "ALICE", cookie = "SessionID=Secret1", folder1, folder2;
  ASSERT_TRUE(CalculateHashFolder(user1, cookie, folder1));
  std::string cookie2 = cookie;
  ASSERT_TRUE(CalculateHashFolder(user2, cookie2, folder2));
  EXPECT_EQ(folder1, folder2);
  EXPECT_EQ(folder1, CQDUtil::Hash("alice"));
  EXPECT_EQ(user1, "alice");
  EXPECT_EQ(cookie, "sessionid=secret1");

  // Without a user name a folder that is already set is kept and accepted; only when both are
  // empty does the call fail.
  std::string empty, preset = "12345";
  EXPECT_TRUE(CalculateHashFolder(empty, cookie, preset));
  EXPECT_EQ(preset, "12345");
  std::string none;
  EXPECT_FALSE(CalculateHashFolder(empty, cookie, none));
  EXPECT_TRUE(none.empty());
  // The cookie is lower case by now, so the lower-case form is the one to look for in the log.
  EXPECT_EQ(AllLines().find("secret1"), std::string::npos);
}

TEST(HmacSha256Base64, PublishedVectors) {
  EXPECT_EQ(HmacSha256Base64(std::string(20, '\x0b'), "Hi There"), "sDRMYdjbOFNcqK/OrwvxK4gdwgDJgz2nJuk3bC4yz/c=");
  EXPECT_EQ(HmacSha256Base64("Jefe", "what do ya want for nothing?"), "W9zBRr9gdU5qBCQmCJV1x1oAPwidJzmDnexYuWTsOEM=");
  // HMAC itself allows an empty key, but here it gives an empty text, so a missing secret can
  // never produce a value that looks valid.
  EXPECT_EQ(HmacSha256Base64("", "x"), "");
  EXPECT_TRUE(ConstantTimeEquals("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEquals("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEquals("abc", "abcd"));
  EXPECT_TRUE(ConstantTimeEquals("", ""));
}

// Published SHA-256 values; a file of more than one read block; no file at all.
TEST(Sha256OfFile, PublishedVectorsAndAMissingFile) {
  quodeck::test::TempDir dir;
  struct Case {
    const char* name;
    std::string content;
    const char* hex;
  };
  const Case cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"a million a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path file = dir.path() / c.name;
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is hashed.
    std::ofstream(file, std::ios::binary) << c.content;
    std::string hex;
    ASSERT_TRUE(Sha256OfFile(file.string(), hex));
    EXPECT_EQ(hex, c.hex);
  }
  // Starts with old content to show that a failure clears the output instead of leaving an earlier
  // digest in it.
  std::string hex = "left";
  EXPECT_FALSE(Sha256OfFile((dir.path() / "none").string(), hex));
  EXPECT_TRUE(hex.empty());
}

TEST_F(CapturedLog, SessionPasswordKeyIsAnHmacUnderTheSecret) {
  const std::string secret = "per-install secret 0123456789abcdef";
  std::string key = GetBase64SessionPasswordHash("a=1; SessionID=S1; b=2", "pw", secret);
  // A SHA-256 digest has 32 bytes, and Base64 turns those into 44 characters including one of
  // padding.
  ASSERT_EQ(key.size(), 44u);
  // The cookie name matches in any case and its value ends at the next semicolon or at the end of
  // the text, so these spellings must all give the same key.
  EXPECT_EQ(GetBase64SessionPasswordHash("sessionid=S1", "pw", secret), key);  // runs to the end
  EXPECT_EQ(GetBase64SessionPasswordHash("SESSIONID=S1;", "pw", secret), key);
  struct Case {
    const char* what;
    const char* cookie;
    const char* password;
    std::string secret;
  };
  // Each row changes one input. The shifted boundary guards against plain joining: "S1p" with "w"
  // and "S1" with "pw" would both read "S1pw", so the two parts must stay distinguishable inside
  // the hashed text.
  const Case differing[] = {
      {"other secret", "sessionid=S1", "pw", "another secret"},
      {"other password", "sessionid=S1", "pW", secret},
      {"other session", "sessionid=S2", "pw", secret},
      {"shifted boundary", "sessionid=S1p", "w", secret},
  };
  for (const Case& c : differing) {
    std::string other = GetBase64SessionPasswordHash(c.cookie, c.password, c.secret);
    EXPECT_EQ(other.size(), 44u) << c.what;
    EXPECT_NE(other, key) << c.what;
  }
  // It is not the old product hash of session and password.
  std::string legacy = CQDUtil::Hash("S1") + "_" + CQDUtil::Hash("pw");
  EXPECT_NE(key, legacy);

  // A missing password, session or secret gives an empty text and not a hash of what is left;
  // callers have to treat empty as no key.
  EXPECT_EQ(GetBase64SessionPasswordHash("sessionid=S1", "", secret), "");
  EXPECT_EQ(GetBase64SessionPasswordHash("other=1", "pw", secret), "");
  EXPECT_EQ(GetBase64SessionPasswordHash("sessionid=;x", "pw", secret), "");
  EXPECT_EQ(GetBase64SessionPasswordHash("sessionid=S1", "pw", ""), "");
  std::string log = AllLines();
  EXPECT_NE(log.find("didn't find sessionid"), std::string::npos);
  EXPECT_NE(log.find("EMPTY PASSWORD"), std::string::npos);
  // The log explains why a key could not be made, but neither the session value nor the secret may
  // appear in it.
  EXPECT_EQ(log.find("S1"), std::string::npos);
  EXPECT_EQ(log.find("0123456789abcdef"), std::string::npos);
}

TEST(CreateGUID, LowerCaseTextWithHyphens) {
  std::string a, b;
  ASSERT_TRUE(CreateGUID(a));
  ASSERT_TRUE(CreateGUID(b));
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"))) << a;
  EXPECT_NE(a, b);
}

// Each key stands for one case of the table below. The store is redirected to the temporary folder
// before the first write, so the order in SetUp matters.
class ContentTypeTest : public CapturedLog {
 protected:
  void SetUp() override {
    platform::registry::SetRegistryFolder(folder_.path());
    using platform::registry::Hive;
    ASSERT_EQ(platform::registry::SetContentType(".pdf", "application/pdf"), ERROR_SUCCESS);
    ASSERT_EQ(platform::registry::SetString(Hive::ClassesRoot, ".txt", "Content Type", "text/plain", REG_EXPAND_SZ),
              ERROR_SUCCESS);
    ASSERT_EQ(platform::registry::SetDword(Hive::ClassesRoot, ".bad", "Content Type", 1), ERROR_SUCCESS);
    ASSERT_EQ(platform::registry::SetString(Hive::ClassesRoot, ".none", "Other", "x"), ERROR_SUCCESS);
    ASSERT_EQ(platform::registry::SetContentType(".long", std::string(300, 'a')), ERROR_SUCCESS);
    ASSERT_EQ(platform::registry::SetContentType(".empty", ""), ERROR_SUCCESS);
    // This key really exists, so the refusal of ".pdf\sub" comes from the backslash and not from a
    // missing key.
    ASSERT_EQ(platform::registry::SetString(Hive::ClassesRoot, ".pdf\\sub", "Content Type", "text/evil"),
              ERROR_SUCCESS);
  }
  void TearDown() override {
    // Members are destroyed after TearDown, so the store is turned away from folder_ while that
    // still exists.
    platform::registry::SetRegistryFolder(fs::path());
  }
  quodeck::test::TempDir folder_{"contenttype"};
};

TEST_F(ContentTypeTest, ReadsTheExtensionsContentType) {
  struct Case {
    const char* extension;
    bool result;
    const char* out;  // the output starts as "unchanged"
  };
  const Case cases[] = {
      {".pdf", true, "application/pdf"},
      {".PDF", true, "application/pdf"},
      {".txt", true, "text/plain"},
      {".bad", true, "unchanged"},   // not a text value
      {".none", true, "unchanged"},  // no "Content Type"
      {".long", true, "unchanged"},  // more than 256 bytes
      {".empty", true, ""},
      {".missing", false, "unchanged"},
      {".pdf\\sub", false, "unchanged"},  // a backslash would name another key
      {"", false, "unchanged"},
  };
  for (const Case& c : cases) {
    std::string out = "unchanged";
    EXPECT_EQ(IdentifyContentType(c.extension, out), c.result) << c.extension;
    EXPECT_EQ(out, c.out) << c.extension;
  }
  std::string out;
  EXPECT_FALSE(IdentifyContentType(nullptr, out));
  EXPECT_NE(AllLines().find("IdentifyContentType error. Can not open  HKEY_CLASSES_ROOT for .missing error 2"),
            std::string::npos);
}

TEST(FormatErrorText, AppendsCodeAndSystemText) {
  std::string text = "prefix";
  // 0x80070005 is an HRESULT that wraps Win32 error 5. It is printed as the signed number
  // -2147024891, while the text is that of error 5, without its closing line break.
  ASSERT_TRUE(FormatErrorText(static_cast<std::int32_t>(0x80070005), text));
  EXPECT_EQ(text, "prefix Error: -2147024891 Access is denied.");
  std::string text2;
  ASSERT_TRUE(FormatErrorText(2, text2));
  EXPECT_EQ(text2, " Error: 2 The system cannot find the file specified.");
  // With no system text for the code nothing is appended, not even the number.
  std::string none = "x";
  EXPECT_FALSE(FormatErrorText(0x7FFF1234, none));
  EXPECT_EQ(none, "x");
}

TEST(IsInternetExplorer, Agents) {
  struct Case {
    const char* agent;
    bool ie;
  };
  // MSIE 5.01 and 8.0 pass while 4.01 and 10.0 do not. Opera, owaauth or X11 turns away an agent
  // that names MSIE, and an MSIE without a version does not count. Four agents pass without naming
  // MSIE at all, by a marker of their own.
  const Case cases[] = {
      {"Mozilla/4.0 (compatible; MSIE 8.0; Windows NT 6.1; Trident/4.0)", true},
      {"Mozilla/4.0 (compatible; msie 8.0; windows nt 6.1)", true},
      {"Mozilla/4.0 (compatible; MSIE 4.01; Windows 98)", false},
      {"Mozilla/5.0 (compatible; MSIE 10.0; Windows NT 6.2)", false},
      {"Mozilla/4.0 (compatible; MSIE 8.0; Windows NT 5.1) Opera 9.5", false},
      {"Mozilla/4.0 (compatible; MSIE 7.0; Windows NT 5.1) owaauth", false},
      {"Mozilla/4.0 (compatible; MSIE 8.0; X11)", false},
      {"Something OWAMIMECTL", true},
      {"Microsoft Data Access Internet Publishing Provider DAV", true},
      {"DHTML Editing Control", true},
      {"Exchange Admin", true},
      {"MSIE 5.01", true},  // no Windows needed
      {"Mozilla/5.0 (X11; Linux) Firefox/100", false},
      {"Windows MSIE ", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsInternetExplorer(c.agent), c.ie) << c.agent;
}

TEST(HasNoSpecialChars, Characters) {
  struct Case {
    const char* text;
    bool clean;
  };
  // An empty text passes, so a caller that needs a value has to test for that separately.
  const Case cases[] = {{"john.smith@example.com", true}, {"a*b", false}, {"", true}, {"a|b", false},
                        {"(cn=x)", false}, {"a,b", false}, {"a!b", false}, {"a&b", false}, {"a_b-c 1", true}};
  for (const Case& c : cases) EXPECT_EQ(HasNoSpecialChars(c.text), c.clean) << c.text;
}

}  // namespace
