// The GetFile command: one script file of the module folder's "vdir/images/", sent byte for
// byte in one block with its exact head; nothing for a missing file; never a byte from outside
// the folder, whatever the name says.
#include "extension/commands/CQDCMDStateGF.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/extension/commands/CommandFixture.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kExplorer = "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; SV1)";
constexpr const char* kChromium = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/120.0 Safari/537.36";

// Stops right after "Content-Length: " so that Sent can add the number, the blank line and the
// body. The comparison is exact, so the order, case and spacing of these lines count.
constexpr const char* kHead =
    "HTTP/1.1 200 OK\r\n"
    "Pragma: no-cache\r\n"
    "Cache-control: no-cache\r\n"
    "Cache-control: must-revalidate\r\n"
    "Cache-control: max-age=0\r\n"
    "Cache-control: no-store\r\n"
    "Cache-control: private\r\n"
    "Cache-control: proxy-revalidate\r\n"
    "Cache-control: s-maxage=0\r\n"
    "Content-Type: application/x-javascript\r\n"
    "Content-Length: ";

class GFStateTest : public quodeck::test::CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so this one has to stop
    // by itself before it uses the settings.
    if (HasFatalFailure()) return;
    // The closing slash matters: the tests append file names to this path directly.
    images_ = settings_->ModuleFolder() + "vdir/images/";
    fs::create_directories(images_);
    // Bytes a text reader would change: CR LF, a NUL, a byte above 0x7F.
    Write(images_ + "zb_qdContSec.js", std::string("var a = 1;\r\n\0b\xE9\n", 16));
    Write(images_ + "zb_qdWinSizeN.js", "function zbSize() { return 1; }\n");
    Write(images_ + "empty.js", "");
    outside_ = tree_.Root().string() + "/secret.js";
    Write(outside_, "SECRET-OUTSIDE");
  }
  // Binary mode keeps CR LF and the NUL as given. The temporary stream closes at the end of the
  // statement, so the file is complete before a request reads it.
  static void Write(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  // GetFile of `name` (the query's raw text) from a browser with `agent`: the driver's result.
  bool Get(const std::string& name, const char* agent = kExplorer) {
    // The name goes into the query unescaped, so a case can pass its own %XX sequences and have
    // the parser decode them.
    auto& info = NewRequest(kCommandGetFile, "Host: mail\r\n");
    variables_.variables["HTTP_USER_AGENT"] = agent;
    info.ParseQueryString("cmd=GetFile&JF37M=" + name);
    quodeck::extension::RequestDataPtr job;
    bool hit = false;
    return info.ProcessCommandState(job, hit);
  }
  // The length is the body's size in bytes: an empty file gives "Content-Length: 0", a blank line
  // and nothing more.
  static std::string Sent(const std::string& bytes) {
    return kHead + std::to_string(bytes.size()) + "\r\n\r\n" + bytes;
  }

  std::string images_;
  std::string outside_;
};

TEST_F(GFStateTest, TheFileGoesOutByteForByteInOneBlockWithItsHead) {
  struct Case {
    const char* name;
    const char* agent;
    std::string expected;
  };
  // The explicit 16 counts the NUL and the bytes after it: 10 for the statement, 2 for CR LF, then
  // NUL, b, 0xE9 and LF. Without it the string would end at the NUL.
  const Case cases[] = {
      {"zb_qdContSec.js", kExplorer, std::string("var a = 1;\r\n\0b\xE9\n", 16)},
      {"empty.js", kExplorer, ""},
      // Any other browser gets the window-size script, whatever it named.
      {"zb_qdContSec.js", kChromium, "function zbSize() { return 1; }\n"},
      {"no-such-file.js", kChromium, "function zbSize() { return 1; }\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " for " + c.agent);
    EXPECT_FALSE(Get(c.name, c.agent)) << "answered on this thread";
    EXPECT_EQ(fake_.written, Sent(c.expected));
    EXPECT_EQ(Answer(), 0) << "no page besides the block";
  }
}

TEST_F(GFStateTest, AMissingFileGetsAnEmptyAnswerAndTheLogLine) {
  // Relies on the default Explorer agent: the other browser would get the window-size script for
  // this name and never reach the missing file.
  EXPECT_FALSE(Get("zb_qdRich.js"));
  EXPECT_TRUE(fake_.written.empty());
  EXPECT_EQ(Answer(), 0);
  EXPECT_TRUE(log_->Contains("CQDCMDStateGF::ProcessRequest failed to open " + images_ + "zb_qdRich.js"));
  // A folder is no file either.
  fs::create_directories(images_ + "sub");
  EXPECT_FALSE(Get("sub"));
  EXPECT_TRUE(fake_.written.empty());
  EXPECT_EQ(Answer(), 0);
}

TEST_F(GFStateTest, NoNameReachesAByteOutsideTheImagesFolder) {
  // Both links have plain names without dots or a leading slash, so a check of the name's text
  // alone would let them through; the target has to be looked at. "deeper/up/secret.js" leads to
  // the same outside file.
  fs::create_symlink(outside_, images_ + "link.js");
  fs::create_directories(images_ + "deeper");
  fs::create_directory_symlink(tree_.Root(), images_ + "deeper/up");
  struct Case {
    const char* name;
    std::string query;
    int error;  // 0: nothing sent at all
  };
  // 32 marks a refused name, 0 one that is accepted but matches no file. Decoded once, "%252e"
  // becomes the literal text "%2e", not a dot, so that name stays inside the folder and is merely
  // missing.
  const Case cases[] = {
      {"dot dot", "../../secret.js", 32},
      {"escaped dot dot", "%2e%2e/%2e%2e/secret.js", 32},
      {"escaped twice: a name of its own, not found", "%252e%252e/%252e%252e/secret.js", 0},
      {"backslash dot dot", "..\\..\\secret.js", 32},
      {"absolute", outside_, 32},
      {"a NUL", "zb_qdContSec.js%00.png", 32},
      {"a control byte", "zb%01.js", 32},
      {"a device name", "COM1", 32},
      {"a link out", "link.js", 32},
      {"a folder link out", "deeper/up/secret.js", 32},
      {"empty", "", 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Get(c.query));
    // Checked before the emptiness test so that a leak shows up as such and not just as unexpected
    // output.
    EXPECT_EQ(fake_.written.find("SECRET-OUTSIDE"), std::string::npos);
    EXPECT_TRUE(fake_.written.empty());
    EXPECT_EQ(Answer(), c.error);
  }
}

TEST_F(GFStateTest, AWriteThatFailsIsTheResult) {
  fake_.failWrites = true;
  auto& info = NewRequest(kCommandGetFile, "Host: mail\r\n");
  variables_.variables["HTTP_USER_AGENT"] = kExplorer;
  info.ParseQueryString("cmd=GetFile&JF37M=zb_qdContSec.js");
  // The state is called directly because the driver returns false for a file that was sent too,
  // which would hide the result of the write.
  quodeck::extension::CQDCMDStateGF state;
  ASSERT_TRUE(state.ValidateRequest(info));
  EXPECT_FALSE(state.ProcessRequest(info));
  // The same request then succeeds with writes restored, which shows that the failed write alone
  // caused the false.
  fake_.failWrites = false;
  EXPECT_TRUE(state.ProcessRequest(info));
}

}  // namespace
