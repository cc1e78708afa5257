// The text engine object (components/engines/text/TextEngine.h) on files: each kind of input
// to its pages, the option that names the file, pictures, paging and its links, the fallback
// page, Print, the limits, and what a failure leaves.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "abi/ConversionMarks.h"
#include "abi/EngineOptions.h"
#include "abi/IConversionEngine.h"
#include "components/engines/text/PageWriter.h"
#include "components/engines/text/TextConversion.h"
#include "components/engines/text/TextEngine.h"
#include "platform/com/ErrorInfo.h"
#include "platform/win32/Errors.h"
#include "platform/win32/WholeFile.h"
#include "tests/support/files/TempDir.h"

namespace {

namespace fs = std::filesystem;
using namespace quodeck::textengine;
using platform::com::Bstr;
using platform::com::ComPtr;
using platform::com::Utf8ToUtf16;
using platform::com::Variant;
using quodeck::test::ReadFileText;

// The length is given because the data holds NULs: 8 signature bytes, 4 for the chunk length, 4
// for the chunk type and 4 for the width make 20. The picture is cut off there, so recognition
// cannot depend on a complete file.
const std::string kPng("\x89PNG\r\n\x1A\n\0\0\0\rIHDR\0\0\0\x01", 20);
const std::string kJpeg("\xFF\xD8\xFF\xE0\0\x10JFIF\0", 11);
const std::string kGif("GIF89a\x01\0\x01\0\0\0\0;", 14);
// The URL ends in a slash because file names are appended to it directly, in the pages and in the
// expected links below.
constexpr const char* kShowUrl = "http://mail.quodeck.test/X-Quodeck/cmd/show/file/C42/doc/";

// The description of the thread's error object, taken; "" when there is none.
std::string TakeErrorDescription() {
  ComPtr<platform::com::IErrorInfo> info;
  // Taking the object empties the thread's slot, so a second call gives "" until another failure.
  // Tests use this to tie a description to the call just made.
  if (platform::com::GetErrorInfo(0, info.Put()) != S_OK || !info) return {};
  Bstr description;
  info->GetDescription(&description);
  return platform::com::BstrToUtf8(description);
}

// A source, the file name option 206 gives it, and the content of its one page.
struct PageCase {
  const char* name;
  std::string bytes;
  // An empty name means that option 206 is not set at all, which differs from naming a file
  // without an extension.
  const char* fileName;
  std::string content;
};

class TextEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    in_ = dir_.MakeDir("in");
    out_ = dir_.MakeDir("out");
    // The error slot belongs to the thread, not to the fixture, so an object left by an earlier
    // test would otherwise be found in this one.
    platform::com::SetErrorInfo(0, nullptr);
  }

  ComPtr<IConversionEngine> Engine(const EngineLimits& limits = {}) {
    // The new object's reference is stored straight through Put, so the ComPtr releases it without
    // having added one of its own.
    ComPtr<IConversionEngine> engine;
    *engine.Put() = CreateTextEngine(limits);
    return engine;
  }
  // The function is void because ASSERT needs it. A failed ASSERT leaves only this helper, and the
  // calling test goes on.
  static void SetText(const ComPtr<IConversionEngine>& engine, LONG id, const std::string& text) {
    ASSERT_EQ(engine->SetOption(id, Variant::StrUtf8(text)), S_OK) << id;
  }
  std::string Source(const std::string& name, const std::string& bytes) const { return dir_.Write("in/" + name, bytes); }
  std::string Out(const std::string& name = "doc.htm") const { return out_ + "/" + name; }
  // The result is returned unchecked, so tests that expect a failure can use the same path as
  // those that expect a page.
  HRESULT Convert(const ComPtr<IConversionEngine>& engine, const std::string& source, const std::string& name = "doc.htm") {
    return engine->Convert(Utf8ToUtf16(source), Utf8ToUtf16(Out(name)));
  }
  // The content section of the page `name` in the output folder.
  std::string Content(const std::string& name = "doc.htm") const {
    PageParts parts;
    EXPECT_TRUE(ParsePage(ReadFileText(Out(name)), parts)) << name;
    return parts.content;
  }
  std::vector<std::string> OutputFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(out_)) names.push_back(entry.path().filename().string());
    // A directory is listed in no fixed order, so the names are sorted to be compared with a fixed
    // list.
    std::sort(names.begin(), names.end());
    return names;
  }
  // Converts `bytes`, named `fileName` by option 206 when not empty, with a fresh engine.
  HRESULT ConvertBytes(const std::string& bytes, const std::string& fileName, const EngineLimits& limits = {}) {
    // A fresh engine for each conversion keeps options set for one case from reaching the next.
    auto engine = Engine(limits);
    SetText(engine, engine_option::kShowFileUrl, kShowUrl);
    if (!fileName.empty()) SetText(engine, engine_option::kFileName, fileName);
    // The source file is called "source", without an extension, so the kind of document can come
    // only from option 206 or from the bytes.
    return Convert(engine, Source("source", bytes));
  }

  // Converts the case's source and checks its page, which holds nothing active of any source.
  void ExpectPage(const PageCase& c) {
    // A failed conversion ends this helper but not the caller's loop, so the stale page of the
    // previous case is not compared and later cases still run.
    ASSERT_EQ(ConvertBytes(c.bytes, c.fileName), S_OK) << c.name;
    EXPECT_EQ(Content(), c.content) << c.name;
    const std::string page = ReadFileText(Out());
    // The search covers the whole page, head included. The words are those the hostile cases
    // plant, so a case with such a word in its visible text would fail here as well.
    for (const char* forbidden : {"<script", "alert", "onload", "onerror", "evil", "javascript"}) {
      EXPECT_EQ(page.find(forbidden), std::string::npos) << c.name << ": " << forbidden;
    }
  }

  quodeck::test::TempDir dir_{"textengine"};
  std::string in_, out_;
};

TEST_F(TextEngineTest, TextAndHtmlOfEveryEncodingBecomeEscapedPages) {
  // Decoding comes before escaping, so the UTF-16 bytes of "<x>" end as &lt;x&gt;. An empty text
  // gives empty content, not an empty pre element. In the hostile page the link keeps its words
  // and loses its address, the image and frame vanish, and the open list items are closed.
  const PageCase cases[] = {
      {"UTF-8 text", "a <b> & \"c\"\r\nnext", "notes.txt", "<pre>a &lt;b&gt; &amp; &quot;c&quot;\nnext</pre>\n"},
      {"UTF-8 text with its mark", "\xEF\xBB\xBF\xE2\x82\xAC", "notes.txt", "<pre>\xE2\x82\xAC</pre>\n"},
      {"UTF-16 text", std::string("\xFF\xFE<\0x\0>\0", 8), "notes.txt", "<pre>&lt;x&gt;</pre>\n"},
      {"Windows-1252 text", "na\xEFve \x80 \x96", "notes.txt", "<pre>na\xC3\xAFve \xE2\x82\xAC \xE2\x80\x93</pre>\n"},
      {"invalid UTF-8 with a mark", "\xEF\xBB\xBFok\xFE", "notes.txt", "<pre>ok\xEF\xBF\xBD</pre>\n"},
      {"empty text", "", "empty.txt", ""},
      {"hostile HTML",
       "<html><head><title>T</title><style>body{}</style><script>alert(1)</script></head>"
       "<body onload=\"evil()\"><h1>Head &amp; line</h1><p>Text <a href=\"javascript:alert(2)\">link</a>"
       "<img src=x onerror=alert(3)></p><iframe src=\"http://evil\"></iframe><ul><li>one<li>two</ul>",
       "page.html", "<h1>Head &amp; line</h1>\n<p>Text link</p>\n<ul>\n<li>one</li>\n<li>two</li>\n</ul>\n"},
      {"HTML in Windows-1252", "<p>caf\xE9</p>", "page.htm", "<p>caf\xC3\xA9</p>\n"},
      {"HTML in UTF-16", std::string("\xFE\xFF\0<\0p\0>\0x", 10), "page.htm", "<p>x</p>\n"},
  };
  for (const PageCase& c : cases) ExpectPage(c);
}

TEST_F(TextEngineTest, TheTitleIsTheHtmlTitleElseTheFileName) {
  ASSERT_EQ(ConvertBytes("<title>A &lt;T&gt;</title>x", "p.html"), S_OK);
  // The title's entities are decoded and then escaped once for the page. Escaping without decoding
  // would give &amp;lt; here.
  EXPECT_NE(ReadFileText(Out()).find("<title>A &lt;T&gt;</title>"), std::string::npos);
  // Only the part after the last backslash becomes the title, so the sender's folders do not
  // appear in the page.
  ASSERT_EQ(ConvertBytes("x", "C:\\Users\\m\\<r>.txt"), S_OK);
  EXPECT_NE(ReadFileText(Out()).find("<title>&lt;r&gt;.txt</title>"), std::string::npos);
}

TEST_F(TextEngineTest, TheFileNameOverridesWhatTheBytesSuggest) {
  // A name with a known extension decides first, even over a picture signature, as GIF89a in a.txt
  // shows. The bytes decide only when the extension is unknown or there is no name. A tag alone is
  // not enough for that: "plain <b>" stays text, while a leading html tag or doctype makes it
  // HTML.
  const PageCase cases[] = {
      {"HTML named as text stays text", "<html><b>x</b></html>", "a.txt",
       "<pre>&lt;html&gt;&lt;b&gt;x&lt;/b&gt;&lt;/html&gt;</pre>\n"},
      {"HTML of an unknown name is sniffed", "<html><b>x</b></html>", "a.dat", "<p>x</p>\n"},
      {"HTML without a name is sniffed", "  <!DOCTYPE html><p>x", "", "<p>x</p>\n"},
      {"text named as HTML is read as HTML", "plain <b>bold</b>", "a.htm", "<p>plain bold</p>\n"},
      {"text without a name", "plain <b>", "", "<pre>plain &lt;b&gt;</pre>\n"},
      {"a picture named as text is text", "GIF89a<x>", "a.txt", "<pre>GIF89a&lt;x&gt;</pre>\n"},
  };
  for (const PageCase& c : cases) ExpectPage(c);
}

TEST_F(TextEngineTest, PicturesAreRecognisedByTheirBytesAndCopiedBesideThePage) {
  struct Case {
    const std::string* bytes;
    const char* fileName;
    // The copy takes the page's stem and the extension its bytes call for, so neither the source's
    // name nor the one in option 206 reaches the file system.
    const char* copy;
  };
  const Case cases[] = {{&kPng, "", "doc.png"},
                        {&kJpeg, "", "doc.jpg"},
                        {&kGif, "", "doc.gif"},
                        {&kPng, "Holiday \"1\".gif", "doc.png"},  // the bytes decide the extension
                        {&kJpeg, "scan.dat", "doc.jpg"}};
  for (const Case& c : cases) {
    // The folder is emptied for each case, or the copy of the case before would still be listed.
    // It has to be made again because Convert does not create a missing output folder.
    fs::remove_all(out_);
    fs::create_directory(out_);
    ASSERT_EQ(ConvertBytes(*c.bytes, c.fileName), S_OK) << c.copy;
    // Without option 206 the alternative text falls back to the source file's own name.
    const std::string alt = *c.fileName ? c.fileName : "source";
    // The escaped form is written out by hand, so the expected value does not depend on the
    // escaping under test.
    const std::string escapedAlt = alt == "Holiday \"1\".gif" ? "Holiday &quot;1&quot;.gif" : alt;
    EXPECT_EQ(Content(), "<p class=\"qd-picture\"><img src=\"" + std::string(kShowUrl) + c.copy + "\" alt=\"" +
                             escapedAlt + "\"></p>\n");
    EXPECT_EQ(ReadFileText(Out(c.copy)), *c.bytes);
    std::vector<std::string> expected = {c.copy, "doc.htm"};
    // The picture's place in the list changes with its extension: doc.gif sorts before doc.htm,
    // but doc.jpg and doc.png sort after it.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(OutputFiles(), expected);
  }
}

TEST_F(TextEngineTest, WhatIsNeitherTextNorAPictureFailsWithItsNumber) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* fileName;
    std::uint32_t number;
  };
  // The number depends on what the name promised. A picture extension over bytes without a whole
  // signature is damaged, and 5 of the PNG signature's 8 bytes count as none. Binary bytes under a
  // name that promises nothing are not recognised.
  const Case cases[] = {
      {"a picture name over other bytes", "just text", "photo.png", text_error::kDamaged},
      {"a picture name over a cut signature", kPng.substr(0, 5), "photo.png", text_error::kDamaged},
      {"binary bytes of no known kind", std::string("MZ\0\0\x90\0", 6), "setup.exe", text_error::kNotRecognised},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConvertBytes(c.bytes, c.fileName), EngineErrorHresult(c.number)) << c.name;
    // Taking the description also clears it, so the next case cannot pass on this one's error.
    EXPECT_FALSE(TakeErrorDescription().empty()) << c.name;
    EXPECT_TRUE(OutputFiles().empty()) << c.name;
  }
}

TEST_F(TextEngineTest, LongDocumentsArePagedAndLinkedThroughTheShowFileUrl) {
  EngineLimits limits;
  // Pages break at line ends when they can. "line one\n" is 9 bytes and the next line would make
  // 18, over the 16 allowed, so each line gets a page of its own.
  limits.pageBytes = 16;
  ASSERT_EQ(ConvertBytes("line one\nline two\nline three\n", "long.txt", limits), S_OK);
  EXPECT_EQ(OutputFiles(), (std::vector<std::string>{"doc.htm", "doc_2.htm", "doc_3.htm"}));
  EXPECT_EQ(Content("doc.htm"), "<pre>line one\n</pre>\n");
  EXPECT_EQ(Content("doc_2.htm"), "<pre>line two\n</pre>\n");
  EXPECT_EQ(Content("doc_3.htm"), "<pre>line three\n</pre>\n");
  const std::string base = std::string("<a href=\"") + kShowUrl;
  const std::string first = ReadFileText(Out("doc.htm"));
  // The first page has a link forward and none back. The base is the show-file URL, since the
  // browser fetches the pages through it.
  EXPECT_NE(first.find("1 / 3 " + base + "doc_2.htm\">&raquo;</a>"), std::string::npos);
  const std::string middle = ReadFileText(Out("doc_2.htm"));
  EXPECT_NE(middle.find(base + "doc.htm\">&laquo;</a> 2 / 3 " + base + "doc_3.htm\">&raquo;</a>"), std::string::npos);
  const std::string last = ReadFileText(Out("doc_3.htm"));
  // The closing tag right after the count shows that the last page has no link forward.
  EXPECT_NE(last.find(base + "doc_2.htm\">&laquo;</a> 3 / 3</p>"), std::string::npos);

  // Converting again into the same names leaves no page of the longer document behind.
  ASSERT_EQ(ConvertBytes("short\n", "long.txt", limits), S_OK);
  EXPECT_EQ(OutputFiles(), (std::vector<std::string>{"doc.htm"}));
  // A document of one page gets no navigation line at all.
  EXPECT_EQ(ReadFileText(Out()).find("<p class=\"qd-nav\""), std::string::npos);

  // Without a usable show-file URL the links are relative to the page.
  auto engine = Engine(limits);
  // The option is accepted when it is set, as SetText checks, and the address is passed over only
  // when links are built. The conversion therefore still succeeds.
  SetText(engine, engine_option::kShowFileUrl, "javascript:alert(1)//");
  ASSERT_EQ(Convert(engine, Source("t.txt", "line one\nline two\n")), S_OK);
  EXPECT_NE(ReadFileText(Out()).find("<a href=\"doc_2.htm\">&raquo;</a>"), std::string::npos);
  EXPECT_EQ(ReadFileText(Out()).find("javascript"), std::string::npos);
}

TEST_F(TextEngineTest, TheFirstPageIsTheOutputPathItself) {
  EngineLimits limits;
  limits.pageBytes = 16;
  auto engine = Engine(limits);
  // The first page has exactly the path the caller gave, because that is the file the caller will
  // open. Later pages put their number before the extension, or at the end when there is none:
  // page, then page_2.
  ASSERT_EQ(Convert(engine, Source("a.txt", "line one\nline two\n"), "page"), S_OK);
  EXPECT_EQ(OutputFiles(), (std::vector<std::string>{"page", "page_2"}));
  // The same engine converts a second document, so one conversion does not use the object up.
  ASSERT_EQ(Convert(engine, Source("a.txt", "x"), "report.v2.htm"), S_OK);
  EXPECT_EQ(Content("report.v2.htm"), "<pre>x</pre>\n");
}

// The handler holds a folder's unfinished mark while the mark's flush runs: no page may reach
// the folder before the mark is on disk.
TEST_F(TextEngineTest, NoPageGoesIntoAMarkedFolderBeforeItsMarkIsLetGo) {
  platform::win32::HeldFile mark;
  // The mark is created in the output folder and stays held by this thread until LetGo.
  ASSERT_EQ(platform::win32::HeldFile::Create(Out(kUnfinishedMarkName), 0600, mark), static_cast<DWORD>(ERROR_SUCCESS));
  const std::string source = Source("a.txt", "held back");
  // The conversion blocks while the mark is held, so it needs a thread of its own. The async
  // policy forces one: a deferred task would not have started, and the wait below would report
  // deferred instead of timeout.
  std::future<HRESULT> converted = std::async(std::launch::async, [&] {
    // The error slot is per thread, so clearing it in SetUp does not reach this one.
    platform::com::SetErrorInfo(0, nullptr);
    return Convert(Engine(), source);
  });
  // These two checks are EXPECT because the mark is still held. Returning here would destroy the
  // future first, and its destructor waits for a conversion that is itself waiting for the mark.
  EXPECT_EQ(converted.wait_for(std::chrono::milliseconds(150)), std::future_status::timeout);
  EXPECT_EQ(OutputFiles(), (std::vector<std::string>{kUnfinishedMarkName})) << "a page went in before the mark was let go";
  mark.LetGo();
  // The ten seconds are only an upper bound. The wait ends as soon as the conversion does, and a
  // conversion that never wakes fails the test with a message.
  ASSERT_EQ(converted.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(converted.get(), S_OK);
  EXPECT_EQ(Content(), "<pre>held back</pre>\n");
}

TEST_F(TextEngineTest, TheSizeAndPageLimitsRefuseTheDocumentAndLeaveNothing) {
  EngineLimits pages;
  pages.pageBytes = 16;
  pages.maxPages = 2;
  // A line longer than a page is cut at the page size, so 32 bytes fill exactly two pages of 16.
  // The limit itself is still allowed.
  EXPECT_EQ(ConvertBytes(std::string(16 * 2, 'x'), "a.txt", pages), S_OK);
  // The success above left pages, which would hide whether the refused conversion below leaves
  // any.
  fs::remove_all(out_);
  fs::create_directory(out_);
  // One more byte needs a third page, and the whole document is refused instead of being cut to
  // the first two.
  EXPECT_EQ(ConvertBytes(std::string(16 * 2 + 1, 'x'), "a.txt", pages), EngineErrorHresult(text_error::kTooLarge));
  EXPECT_NE(TakeErrorDescription().find("2 pages"), std::string::npos);
  EXPECT_TRUE(OutputFiles().empty());

  // The page limits stay at their defaults here, so only the input size can refuse the document.
  EngineLimits bytes;
  bytes.maxInputBytes = 100;
  EXPECT_EQ(ConvertBytes(std::string(101, 'x'), "a.txt", bytes), EngineErrorHresult(text_error::kTooLarge));
  EXPECT_TRUE(OutputFiles().empty());
  EXPECT_EQ(ConvertBytes(std::string(100, 'x'), "a.txt", bytes), S_OK);

  // Option 214, the settings' size limit in KB, lowers the engine's own.
  auto engine = Engine();
  // The option counts in units of 1024 bytes: with 1, a source of 1025 bytes is refused and one of
  // 1024 is converted.
  ASSERT_EQ(engine->SetOption(engine_option::kSetting6, Variant::I4(1)), S_OK);
  EXPECT_EQ(Convert(engine, Source("big.txt", std::string(1025, 'x')), "big.htm"),
            EngineErrorHresult(text_error::kTooLarge));
  // The engine that has just refused a document can convert the next one, with the same limit
  // still in force.
  EXPECT_EQ(Convert(engine, Source("fits.txt", std::string(1024, 'x')), "fits.htm"), S_OK);
}

TEST_F(TextEngineTest, AMissingOrUnreadableSourceFailsWithNumber8) {
  const std::string real = Source("real.txt", "x");
  // The link's target is a readable file, so the failure can only come from the refusal to follow
  // a link.
  fs::create_symlink(real, in_ + "/link.txt");
  fs::create_directory(in_ + "/folder.txt");
  // Nothing ever writes to this pipe. A plain blocking open for reading would wait for a writer,
  // so the engine has to turn the pipe away without waiting.
  ASSERT_EQ(::mkfifo((in_ + "/fifo.txt").c_str(), 0600), 0);
  // All of these give the same number and text, so the caller does not learn from the error
  // whether a path exists.
  for (const char* name : {"missing.txt", "link.txt", "folder.txt", "fifo.txt", "missing/below.txt"}) {
    auto engine = Engine();
    EXPECT_EQ(Convert(engine, in_ + "/" + name), EngineErrorHresult(text_error::kUnreadable)) << name;
    EXPECT_EQ(TakeErrorDescription(), "The document could not be read.") << name;
    EXPECT_TRUE(OutputFiles().empty()) << name;
  }
}

TEST_F(TextEngineTest, AMissingOutputFolderFailsWithNumber48) {
  auto engine = Engine();
  const std::string source = Source("a.txt", "x");
  EXPECT_EQ(engine->Convert(Utf8ToUtf16(source), Utf8ToUtf16(out_ + "/gone/doc.htm")),
            EngineErrorHresult(text_error::kNotWritten));
  // A bare file name has no folder part and is refused too, instead of being written into the
  // process's current folder.
  EXPECT_EQ(engine->Convert(Utf8ToUtf16(source), Utf8ToUtf16("doc.htm")), EngineErrorHresult(text_error::kNotWritten));
  EXPECT_FALSE(fs::exists(out_ + "/gone"));
}

TEST_F(TextEngineTest, TheFallbackPageShowsTheMessageEscapedWithoutReadingTheSource) {
  auto engine = Engine();
  SetText(engine, engine_option::kFileName, "report<1>.doc");
  SetText(engine, engine_option::kFallbackMessage, "<script>alert(1)</script> & more (0x80004005)");
  // The source does not exist, so success shows that the fallback message is acted on before any
  // reading.
  ASSERT_EQ(Convert(engine, in_ + "/missing.doc"), S_OK);
  EXPECT_EQ(Content(), "<p class=\"qd-fallback\">&lt;script&gt;alert(1)&lt;/script&gt; &amp; more (0x80004005)</p>\n");
  EXPECT_NE(ReadFileText(Out()).find("<title>report&lt;1&gt;.doc</title>"), std::string::npos);
  EXPECT_EQ(TakeErrorDescription(), "");  // a success leaves no error object

  auto empty = Engine();
  // Setting the option is what asks for the fallback page, even with an empty value. The engine
  // then supplies its own sentence, so the page is never blank.
  SetText(empty, engine_option::kFallbackMessage, "");
  ASSERT_EQ(Convert(empty, in_ + "/missing.doc"), S_OK);
  EXPECT_EQ(Content(), "<p class=\"qd-fallback\">This document cannot be shown.</p>\n");
}

// With option 230 the fallback page links to that address: the message's end, when it is the
// address, becomes the link, else the link follows the message; address and text escaped as the
// page's. An address that is no web address (another scheme, one from "//") is not linked.
TEST_F(TextEngineTest, TheFallbackPageLinksToTheAddressItIsGiven) {
  const std::string view = "http://mail.quodeck.test/X-Quodeck/Quodeck.srf?cmd=viewattachment&fn=a%3Cb&1tig62=1";
  // Only the ampersands change for HTML. The %3C is already encoded for the URL and must stay, or
  // the link would name another file.
  const std::string escaped = "http://mail.quodeck.test/X-Quodeck/Quodeck.srf?cmd=viewattachment&amp;fn=a%3Cb&amp;1tig62=1";
  // The address is escaped the same way as attribute and as visible text.
  const std::string anchor = "<a href=\"" + escaped + "\">" + escaped + "</a>";
  struct Case {
    const char* name;
    std::string message, link, content;
  };
  // A message that ends with the address has that end replaced by the link, so the address is
  // shown once. Otherwise a space and the link are added. A refused address stays in the message
  // as plain text. The escaped quote keeps the rest of its address inside the attribute, and a
  // line feed becomes a br element.
  const Case cases[] = {
      {"the message ends with it", "Cannot <show> (0x31)\nOpen the text view: " + view, view,
       "Cannot &lt;show&gt; (0x31)<br>Open the text view: " + anchor},
      {"the message does not name it", "Cannot show (0x31)", view, "Cannot show (0x31) " + anchor},
      {"a link from the server's root", "See: /X-Quodeck/Quodeck.srf?a=1", "/X-Quodeck/Quodeck.srf?a=1",
       "See: <a href=\"/X-Quodeck/Quodeck.srf?a=1\">/X-Quodeck/Quodeck.srf?a=1</a>"},
      {"a script address", "Open: javascript:alert(1)", "javascript:alert(1)", "Open: javascript:alert(1)"},
      {"another host's address without a scheme", "Open: //evil.test/x", "//evil.test/x", "Open: //evil.test/x"},
      {"a quote in the address", "Open: http://h/\"onmouseover=x", "http://h/\"onmouseover=x",
       "Open: <a href=\"http://h/&quot;onmouseover=x\">http://h/&quot;onmouseover=x</a>"},
      {"no link", "Cannot show (0x31)", "", "Cannot show (0x31)"},
  };
  for (const Case& c : cases) {
    // The trace names the case in failures raised inside SetText too, where the case is not known.
    SCOPED_TRACE(c.name);
    auto engine = Engine();
    SetText(engine, engine_option::kFallbackMessage, c.message);
    // The option is set in the last case as well, so an empty address has to count as no link.
    SetText(engine, engine_option::kFallbackLink, c.link);
    ASSERT_EQ(Convert(engine, in_ + "/missing.doc"), S_OK);
    EXPECT_EQ(Content(), "<p class=\"qd-fallback\">" + c.content + "</p>\n");
  }
  EXPECT_EQ(Engine()->SetOption(engine_option::kFallbackLink, Variant::I4(1)), DISP_E_TYPEMISMATCH);
}

TEST_F(TextEngineTest, TheViewerOptionsPutThePagesInTheViewersWindow) {
  auto engine = Engine();
  SetText(engine, engine_option::kShowFileUrl, kShowUrl);
  SetText(engine, engine_option::kProductUrl, "http://mail.quodeck.test/X-Quodeck");
  SetText(engine, engine_option::kCloseUrl, "http://mail.quodeck.test/X-Quodeck/zbmo/close.html?C42");
  SetText(engine, engine_option::kOwaBuild, "8.1.240.5");
  SetText(engine, engine_option::kOwaTheme, "blue");
  SetText(engine, engine_option::kLanguage, "en");
  ASSERT_EQ(engine->SetOption(engine_option::kPrexp, Variant::I4(1)), S_OK);
  ASSERT_EQ(Convert(engine, Source("a.txt", "hello")), S_OK);
  const std::string page = ReadFileText(Out());
  // Each option fills one field of the menu address: the build is bld, the theme thm, the language
  // 313, and the number from kPrexp is prexp. Eng is 0 for an ordinary conversion.
  EXPECT_NE(page.find("\"http://mail.quodeck.test/X-Quodeck/zbmo/menu.html?AB3t54Ne=1&Eng=0&bld=8.1.240.5&thm=blue"
                      "&prexp=1&313=en\";"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("var g_szZBQDClose = \"http://mail.quodeck.test/X-Quodeck/zbmo/close.html?C42\";"),
            std::string::npos);
  EXPECT_NE(page.find("src=\"http://mail.quodeck.test/X-Quodeck/images/zb_qdViewer.js\"></script>\n</HEAD>"),
            std::string::npos);

  // A viewer option of another type is left out; the conversion goes on. The fallback page is
  // the fallback engine's (6), in the menu and for its print.
  auto fallback = Engine();
  SetText(fallback, engine_option::kProductUrl, "/X-Quodeck");
  // These options only dress the page, so a value of the wrong type is answered with S_OK, whereas
  // the file name option reports a type mismatch.
  EXPECT_EQ(fallback->SetOption(engine_option::kOwaBuild, Variant::I4(3)), S_OK);
  EXPECT_EQ(fallback->SetOption(engine_option::kPrexp, Variant::StrUtf8("1")), S_OK);
  SetText(fallback, engine_option::kFallbackMessage, "cannot show");
  ASSERT_EQ(Convert(fallback, in_ + "/missing.doc"), S_OK);
  const std::string fallbackPage = ReadFileText(Out());
  // The refused values fall back to defaults: bld=default, thm=base and prexp=0. The quote right
  // after prexp=0 shows that the language field is left out when no language is set.
  EXPECT_NE(fallbackPage.find("menu.html?AB3t54Ne=1&Eng=6&bld=default&thm=base&prexp=0\";"), std::string::npos)
      << fallbackPage;
  EXPECT_NE(fallbackPage.find("var g_nZBQDEngine = 6;"), std::string::npos);
}

TEST_F(TextEngineTest, PrintJoinsThePagesOfTheFolder) {
  EngineLimits limits;
  limits.pageBytes = 16;
  ASSERT_EQ(ConvertBytes("line one\nline two\nline three\n", "long.txt", limits), S_OK);
  // Two files that are not converter pages lie among the real ones. The first has the outline of a
  // page, so its extension alone must not bring it into the print.
  dir_.Write("out/other.htm", "<html><HEAD>x</HEAD><BODY>not ours</BODY></html>");
  dir_.Write("out/notes.txt", "not a page");
  PageParts first;
  // The first page's head is kept for comparison, since Print returns that one head for the joined
  // body.
  ASSERT_TRUE(ParsePage(ReadFileText(Out()), first));

  // Printing uses a new engine that converted nothing. All it knows comes from the folder it is
  // given, so a print can happen long after the conversion.
  auto engine = Engine(limits);
  SetText(engine, engine_option::kPrintFolder, out_);
  Bstr body, head;
  ASSERT_EQ(engine->Print(&body, &head), S_OK);
  // The break stands between pages only: three pages have two breaks and nothing follows the last.
  EXPECT_EQ(platform::com::BstrToUtf8(body),
            "<pre>line one\n</pre>\n<hr class=\"qd-page-break\">\n<pre>line two\n</pre>\n"
            "<hr class=\"qd-page-break\">\n<pre>line three\n</pre>\n");
  EXPECT_EQ(platform::com::BstrToUtf8(head), first.head);

  // A missing page, no print folder, or no page of ours: number 47, both texts null.
  fs::remove(Out("doc_2.htm"));
  // The outputs start with old text, so the null checks show that a failed Print clears them.
  body = u"stale";
  head = u"stale";
  // With page 2 of 3 gone the print is refused as a whole. A shorter document that looked complete
  // would mislead the reader.
  EXPECT_EQ(engine->Print(&body, &head), EngineErrorHresult(text_error::kNothingToPrint));
  EXPECT_FALSE(body.has_value());
  EXPECT_FALSE(head.has_value());
  EXPECT_EQ(TakeErrorDescription(), "The converted pages are incomplete.");
  // Now only the third page and the foreign files are left, so there is no first page to start
  // from.
  fs::remove(Out("doc.htm"));
  EXPECT_EQ(engine->Print(&body, &head), EngineErrorHresult(text_error::kNothingToPrint));
  auto none = Engine();
  EXPECT_EQ(none->Print(&body, &head), EngineErrorHresult(text_error::kNothingToPrint));
  EXPECT_EQ(TakeErrorDescription(), "No converted document was named for printing.");
  SetText(none, engine_option::kPrintFolder, in_ + "/missing");
  EXPECT_EQ(none->Print(&body, &head), EngineErrorHresult(text_error::kNothingToPrint));
  EXPECT_EQ(none->Print(nullptr, &head), E_POINTER);
}

TEST_F(TextEngineTest, PrintReturnsAFallbackOrPicturePageToo) {
  auto engine = Engine();
  SetText(engine, engine_option::kFallbackMessage, "cannot <show>");
  ASSERT_EQ(Convert(engine, in_ + "/missing.doc"), S_OK);
  // The printer gets the folder but not the fallback message, so the text it returns must come
  // from the written page.
  auto printer = Engine();
  SetText(printer, engine_option::kPrintFolder, out_);
  Bstr body, head;
  ASSERT_EQ(printer->Print(&body, &head), S_OK);
  // The content comes back as it stands in the page. Escaping it again would turn &lt; into
  // &amp;lt;.
  EXPECT_EQ(platform::com::BstrToUtf8(body), "<p class=\"qd-fallback\">cannot &lt;show&gt;</p>\n");
}

TEST_F(TextEngineTest, CallsWithBadArgumentsFailWithAnErrorObject) {
  auto engine = Engine();
  // A default Bstr is null, and a null source or output path is refused before any conversion
  // begins.
  EXPECT_EQ(engine->Convert(Bstr(), Utf8ToUtf16(Out())), E_INVALIDARG);
  EXPECT_FALSE(TakeErrorDescription().empty());
  EXPECT_EQ(engine->Convert(Utf8ToUtf16(Out()), Bstr()), E_INVALIDARG);

  // For an option the engine acts on, the type must match exactly: a number is not turned into a
  // name, nor the text "1" into a size.
  EXPECT_EQ(engine->SetOption(engine_option::kFileName, Variant::I4(3)), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(TakeErrorDescription(), "Option 206 has a value of the wrong type.");
  EXPECT_EQ(engine->SetOption(engine_option::kSetting6, Variant::StrUtf8("1")), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(engine->SetOption(engine_option::kFallbackMessage, Variant::I4(1)), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(engine->SetOption(engine_option::kUserAgent, Variant::StrUtf8("Mozilla")), S_OK);
  // An unknown option number is accepted with any value, here an empty one, so a caller can send
  // one set of options to different engines.
  EXPECT_EQ(engine->SetOption(9999, Variant()), S_OK);

  // A value that is no array is refused, while a 2 by 2 array whose cells were never filled is
  // accepted.
  EXPECT_EQ(engine->SetBunchOptions(0, Variant()), E_INVALIDARG);
  EXPECT_EQ(engine->SetBunchOptions(0, Variant::Array(platform::com::SafeArray::Create2D(VT_VARIANT, 2, 2))), S_OK);

  // A wrong-typed option left the earlier value: the type still comes from the name.
  SetText(engine, engine_option::kFileName, "a.txt");
  EXPECT_EQ(engine->SetOption(engine_option::kFileName, Variant::I4(3)), DISP_E_TYPEMISMATCH);
  ASSERT_EQ(Convert(engine, Source("s", "<b>x</b>")), S_OK);
  EXPECT_EQ(Content(), "<pre>&lt;b&gt;x&lt;/b&gt;</pre>\n");
}

TEST_F(TextEngineTest, TheObjectOffersErrorInfoForItsInterfaceOnly) {
  auto engine = Engine();
  ComPtr<platform::com::ISupportErrorInfo> support;
  ASSERT_EQ(engine->QueryInterface(platform::com::ISupportErrorInfo::IID, support.PutVoid()), S_OK);
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(IConversionEngine::IID), S_OK);
  // S_FALSE is COM's answer for an interface without error objects. It counts as a success code,
  // so the exact value is compared and not merely whether the call failed.
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(IPDFEngine::IID), S_FALSE);
  ComPtr<IPDFEngine> pdf;
  // The failed query leaves pdf empty, so there is nothing to release.
  EXPECT_EQ(engine->QueryInterface(IPDFEngine::IID, pdf.PutVoid()), E_NOINTERFACE);
}

// The one writer of a conversion's files the engines share (the text and PDF conversions):
// what it wrote goes again unless the conversion is kept, and a file it could not write is
// not its own to remove.
TEST(WrittenTest, AConversionsFilesGoAgainUnlessItIsKept) {
  // Both outcomes run through the same steps, so the flag is also the expected answer to whether
  // the files exist.
  for (const bool keep : {false, true}) {
    quodeck::test::TempDir dir("written");
    const std::string foreign = dir.Write("foreign.htm", "not ours");
    {
      // The writer lives in an inner block because its destructor does the removing, and the
      // checks after the block need that to have happened.
      Written written;
      ASSERT_TRUE(written.Write(dir / "doc.htm", "<p>1</p>"));
      ASSERT_TRUE(written.Write(dir / "doc_2.htm", "<p>2</p>"));
      // The folder is missing, so this write returns false. The two earlier files are still
      // tracked, and Keep below still applies to them.
      EXPECT_FALSE(written.Write(dir / "missing/doc_3.htm", "<p>3</p>"));
      // The text is on disk at once under its final name. Keep does not write anything, it only
      // stops the removal.
      EXPECT_EQ(ReadFileText(dir / "doc_2.htm"), "<p>2</p>");
      if (keep) written.Keep();
    }
    EXPECT_EQ(fs::exists(dir / "doc.htm"), keep) << keep;
    EXPECT_EQ(fs::exists(dir / "doc_2.htm"), keep) << keep;
    EXPECT_EQ(ReadFileText(foreign), "not ours");
    struct stat info {};
    if (keep) {
      ASSERT_EQ(::stat((dir / "doc.htm").c_str(), &info), 0);
      // The mask drops the file type bits. What remains must be read and write for the owner
      // alone, since the pages hold the contents of users' documents.
      EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
  }
}

}  // namespace
