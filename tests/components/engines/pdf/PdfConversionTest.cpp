// The PDF conversion as the engines run it: a helper process per conversion reading hostile
// input, pages written as the text engine's, partial conversion, passwords, the time limit and
// a helper that dies, and the scan.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "abi/ConversionMarks.h"
#include "abi/IConversionEngine.h"
#include "components/engines/pdf/PdfConversion.h"
#include "components/engines/text/PageWriter.h"
#include "platform/win32/Errors.h"
#include "platform/win32/WholeFile.h"
#include "tests/components/engines/pdf/PdfSamples.h"
#include "tests/support/files/TempDir.h"
#include "tests/support/officefixtures/OfficeFixtures.h"

namespace {

namespace fs = std::filesystem;
using namespace quodeck::pdfengine;
namespace textengine = quodeck::textengine;
using quodeck::test::OfficeFixture;
using quodeck::test::ReadFileText;
using quodeck::test::TempDir;
using quodeck::test::pdf::MakePdf;
using quodeck::test::pdf::SampleParts;

// Three pages whose first words (heron, lattice, ember) differ, so a word found in a page tells
// which page it is. The second line of page 1 carries angle brackets, an ampersand and quotes, the
// characters that have to come out as entities.
const std::vector<std::vector<std::string>> kManual = {
    {"heron meadow", "a <b>bold</b> & \"quoted\" line"}, {"lattice river"}, {"ember quarry"}};

// Signal 0 delivers nothing and only asks whether the process exists. A child that ended but was
// not waited for still exists, so true also means that the conversion reaped its helper. The guard
// keeps a pid of 0, left when the hook never ran, from counting as gone; kill would take 0 as the
// caller's own process group.
bool ProcessGone(int pid) { return pid > 0 && ::kill(pid, 0) != 0; }

class PdfConversionTest : public ::testing::Test {
 protected:
  // Gives a complete job that a test then changes field by field. The output is fixed to doc.htm
  // because Pages() reads that name, and the show-file address is the prefix that picture and
  // navigation links are compared with. Type 1 gives text, type 2 a picture of each page with its
  // words over it.
  PdfJob Job(const std::string& source, int type = 1) {
    PdfJob job;
    job.source = source;
    job.output = out_ / "doc.htm";
    job.type = type;
    job.helperProgram = QD_PDF_HELPER;
    job.showFileUrl = "/X-Quodeck/cmd/show/file/C7/";
    job.timeLimit = std::chrono::seconds(60);
    return job;
  }
  std::string Write(const std::string& name, const std::string& bytes) { return in_.Write(name, bytes); }

  // The content sections of the pages at job.output, in order.
  std::vector<std::string> Pages() {
    // The first page states how many there are, and that count drives the reading of the others.
    // When doc.htm is missing or does not parse the list stays empty, so a caller has to check the
    // size before it indexes.
    std::vector<std::string> contents;
    quodeck::textengine::PageParts first;
    if (!quodeck::textengine::ParsePage(ReadFileText(out_ / "doc.htm"), first)) return contents;
    contents.push_back(first.content);
    // The first page has no number in its name: with a count of 3 the loop reads doc_2.htm and
    // doc_3.htm.
    for (std::size_t i = 2; i <= first.count; ++i) {
      quodeck::textengine::PageParts parts;
      // A fatal assertion cannot be used in a function that returns a value. A page that does not
      // parse is recorded as a failure and still takes its slot, so index i stays page i + 1.
      EXPECT_TRUE(quodeck::textengine::ParsePage(ReadFileText(out_ / ("doc_" + std::to_string(i) + ".htm")), parts));
      contents.push_back(parts.content);
    }
    return contents;
  }

  // The conversion of a small good document works (after whatever ran before).
  void ExpectAGoodConversion() {
    // Writes to the same doc.htm as the test that calls it, so a test that later needs an empty
    // folder has to clear it. A fatal assertion here leaves only this method, and the calling test
    // goes on.
    const textengine::Outcome outcome = ConvertPdf(Job(Write("good.pdf", MakePdf({{"after words"}}))));
    ASSERT_EQ(outcome.hr, S_OK) << outcome.description;
    const auto pages = Pages();
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_NE(pages[0].find("after words"), std::string::npos);
  }

  // Sources and results live in separate folders, so a test can demand that the output folder
  // holds exactly the expected files, or none.
  TempDir in_{"pdf-in"};
  TempDir out_{"pdf-out"};
};

// The document LibreOffice exported: each page's marker words on its own page, in both types.
TEST_F(PdfConversionTest, TheExportedManualShowsEachPageInBothTypes) {
  for (const int type : {1, 2}) {
    const textengine::Outcome outcome = ConvertPdf(Job(OfficeFixture("manual.pdf"), type));
    ASSERT_EQ(outcome.hr, S_OK) << outcome.description;
    const auto pages = Pages();
    ASSERT_EQ(pages.size(), quodeck::test::kManualMarkers.size()) << type;
    for (std::size_t i = 0; i < pages.size(); ++i) {
      // Type 2 lays each word out on its own; the first word of each group stands for it.
      const std::string_view markers = quodeck::test::kManualMarkers[i];
      // For a marker such as "heron meadow" type 1 looks for the whole text and type 2 for
      // "heron". A marker without a space is used whole, since substr then takes everything.
      const std::string wanted(type == 1 ? markers : markers.substr(0, markers.find(' ')));
      EXPECT_NE(pages[i].find(wanted), std::string::npos) << type << ": " << pages[i];
      // Finding a page's own words is not enough: text repeated on each page would pass too. So
      // the first word of every other page must be absent.
      for (std::size_t j = 0; j < pages.size(); ++j) {
        const std::string_view other = quodeck::test::kManualMarkers[j];
        if (j != i) {
          EXPECT_EQ(pages[i].find(other.substr(0, other.find(' '))), std::string::npos) << type;
        }
      }
    }
  }
}

TEST_F(PdfConversionTest, TextConversionGivesEachPageItsEscapedText) {
  const textengine::Outcome outcome = ConvertPdf(Job(Write("manual.pdf", MakePdf(kManual))));
  ASSERT_EQ(outcome.hr, S_OK) << outcome.description;
  const auto pages = Pages();
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_NE(pages[0].find("heron meadow"), std::string::npos) << pages[0];
  // Each special character of the document's line has to arrive as an entity, or the browser would
  // take the document's text as markup.
  EXPECT_NE(pages[0].find("a &lt;b&gt;bold&lt;/b&gt; &amp; &quot;quoted&quot; line"), std::string::npos) << pages[0];
  EXPECT_NE(pages[1].find("lattice river"), std::string::npos);
  EXPECT_NE(pages[2].find("ember quarry"), std::string::npos);
  EXPECT_EQ(pages[0].find("lattice"), std::string::npos);
  // Nothing but the pages stays in the folder (the helper's work folder is gone).
  std::vector<std::string> names;
  // The order in which a directory is listed is unspecified, so the names are sorted before they
  // are compared.
  for (const auto& entry : fs::directory_iterator(out_.path())) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"doc.htm", "doc_2.htm", "doc_3.htm"}));
}

TEST_F(PdfConversionTest, RichConversionGivesAPictureOfEachPageWithItsWordsOverIt) {
  const textengine::Outcome outcome = ConvertPdf(Job(Write("manual.pdf", MakePdf(kManual)), 2));
  ASSERT_EQ(outcome.hr, S_OK) << outcome.description;
  const auto pages = Pages();
  ASSERT_EQ(pages.size(), 3u);
  const char* markers[] = {"heron", "lattice", "ember"};
  for (std::size_t i = 0; i < 3; ++i) {
    // Pictures are numbered from the first page on, unlike the page files: page 1 is doc.htm with
    // doc_p1.png, page 2 is doc_2.htm with doc_p2.png.
    const std::string picture = "doc_p" + std::to_string(i + 1) + ".png";
    EXPECT_NE(pages[i].find("<img src=\"/X-Quodeck/cmd/show/file/C7/" + picture + "\""), std::string::npos)
        << pages[i];
    // The closing bracket before the word and the span's end after it show that the word stands
    // alone in its element, not inside a longer run of text.
    EXPECT_NE(pages[i].find(std::string(">") + markers[i] + "</span>"), std::string::npos) << pages[i];
    // The first eight bytes of a PNG file are its fixed signature, so this tells a real picture
    // from an empty or half-made file.
    EXPECT_EQ(ReadFileText(out_ / picture).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  }
  // The marked-up word has no space in it, so it stays one word and can be looked for in one piece
  // even in type 2.
  EXPECT_NE(pages[0].find("&lt;b&gt;bold&lt;/b&gt;"), std::string::npos);
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(out_.path())) {
    // A work folder left behind would fail here, and a stray file would push the count past 3
    // pages and 3 pictures, which make 6.
    EXPECT_TRUE(entry.is_regular_file()) << entry.path();
    ++files;
  }
  EXPECT_EQ(files, 6u);
}

// The handler holds a folder's unfinished mark while the mark's flush runs: not even the first
// page's picture, written as the helper draws it, reaches the folder before the mark is let go.
// (The engine's own work folder in it, which the conversion removes, is not one of its files.)
TEST_F(PdfConversionTest, NothingGoesIntoAMarkedFolderBeforeItsMarkIsLetGo) {
  // Declared before the future, so it is destroyed after it. The future of std::async waits in its
  // destructor, and a fatal assertion between here and LetGo() could therefore wait for a
  // conversion that itself waits for this mark. That is why the checks in between are EXPECT.
  platform::win32::HeldFile mark;
  ASSERT_EQ(platform::win32::HeldFile::Create(out_ / kUnfinishedMarkName, 0600, mark),
            static_cast<DWORD>(ERROR_SUCCESS));
  // The conversion's thread uses this job by reference, so it has to outlive the future declared
  // after it.
  const PdfJob job = Job(Write("manual.pdf", MakePdf(kManual)), 2);
  // The async policy is needed: a deferred call would not start until get(), and wait_for would
  // answer deferred instead of timeout.
  std::future<textengine::Outcome> converted = std::async(std::launch::async, [&] { return ConvertPdf(job); });
  // Still running after 300 ms means that the conversion is held up. The folder is listed only
  // after this wait, so that a file written too early has had time to appear.
  EXPECT_EQ(converted.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(out_.path())) {
    if (!entry.is_directory()) names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{kUnfinishedMarkName}) << "a file went in before the mark was let go";
  mark.LetGo();
  // The wait is bounded, so a conversion that does not notice the released mark is reported by
  // this assertion before get() is called.
  ASSERT_EQ(converted.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const textengine::Outcome outcome = converted.get();
  EXPECT_EQ(outcome.hr, S_OK) << outcome.description;
  EXPECT_EQ(Pages().size(), 3u);
}

TEST_F(PdfConversionTest, PartialConversionStopsAtItsLastPageAndSaysSo) {
  struct Case {
    int first, last;
    std::size_t pages;
    const char* lastMarker;
    const char* note;
  };
  // A bound of 0 is an open one: {0, 2} starts at page 1. A last page past the end is cut to the
  // document, so {0, 9} gives all 3 pages and no note. A first page past the end, as in {5, 0},
  // still succeeds, with one page that carries only the note.
  const Case cases[] = {
      {0, 2, 2, "lattice river", "Pages 1 to 2 of 3 are shown."},
      {2, 3, 2, "ember quarry", "Pages 2 to 3 of 3 are shown."},
      {0, 9, 3, "ember quarry", nullptr},
      {5, 0, 1, nullptr, "The document has 3 pages; none is in the range asked for."},
  };
  const std::string source = Write("manual.pdf", MakePdf(kManual));
  // The rows share one output folder on purpose and their order matters: the third row writes 3
  // pages and the fourth only 1, so its check that doc_2.htm is absent proves that the longer
  // result was removed.
  for (const Case& c : cases) {
    PdfJob job = Job(source);
    job.firstPage = c.first;
    job.lastPage = c.last;
    const textengine::Outcome outcome = ConvertPdf(job);
    ASSERT_EQ(outcome.hr, S_OK) << outcome.description;
    const auto pages = Pages();
    ASSERT_EQ(pages.size(), c.pages) << c.first << "-" << c.last;
    if (c.lastMarker != nullptr) {
      EXPECT_NE(pages.back().find(c.lastMarker), std::string::npos);
    }
    if (c.note != nullptr) {
      EXPECT_NE(pages.back().find(c.note), std::string::npos) << pages.back();
    } else {
      // A conversion that shows the whole document must not carry the note's element at all, not
      // even an empty one.
      EXPECT_EQ(pages.back().find("qd-pdf-note"), std::string::npos);
    }
    // A shorter conversion leaves no page of the longer one before it.
    EXPECT_FALSE(fs::exists(out_ / ("doc_" + std::to_string(c.pages + 1) + ".htm")));
  }
  // Nor a picture of a page it did not draw.
  PdfJob whole = Job(source, 2);
  // Fills the folder with the pictures doc_p1.png to doc_p3.png, so the partial conversion after
  // it has something to remove.
  ASSERT_EQ(ConvertPdf(whole).hr, S_OK);
  ASSERT_TRUE(fs::exists(out_ / "doc_p3.png"));
  PdfJob part = Job(source, 2);
  part.firstPage = 2;
  part.lastPage = 2;
  ASSERT_EQ(ConvertPdf(part).hr, S_OK);
  EXPECT_EQ(Pages().size(), 1u);
  // The single page asked for is written as doc.htm, but its picture keeps the number it has in
  // the document, doc_p2.png. Everything else from the whole conversion has to be gone.
  for (const char* name : {"doc_p1.png", "doc_p3.png", "doc_2.htm"}) {
    EXPECT_FALSE(fs::exists(out_ / name)) << name;
  }
  EXPECT_TRUE(fs::exists(out_ / "doc_p2.png"));
}

TEST_F(PdfConversionTest, AnEncryptedDocumentNeedsItsPassword) {
  const std::string source = OfficeFixture("protected.pdf");
  // No password and a wrong one give the same error number, and both are refused before a page is
  // written.
  for (const char* password : {"", "wrong"}) {
    PdfJob job = Job(source);
    job.password = password;
    const textengine::Outcome outcome = ConvertPdf(job);
    EXPECT_EQ(outcome.hr, EngineErrorHresult(100)) << password;
    EXPECT_FALSE(outcome.description.empty());
    EXPECT_FALSE(fs::exists(out_ / "doc.htm"));
  }
  for (const int type : {1, 2}) {
    PdfJob job = Job(source, type);
    job.password = quodeck::test::kFixturePassword;
    const textengine::Outcome outcome = ConvertPdf(job);
    ASSERT_EQ(outcome.hr, S_OK) << outcome.description;
    // Only the first word is looked for, because type 2 lays words out apart. at(0) throws when
    // there are no pages, which fails the test instead of reading past the end.
    EXPECT_NE(Pages().at(0).find("heron"), std::string::npos);
  }
}

// Every hostile document is refused or converted to text and pictures only; the next
// conversion works.
TEST_F(PdfConversionTest, HostileDocumentsAreRefusedOrConvertedSafely) {
  const std::string script = "app.launchURL('http://scripted.invalid/');";
  struct Case {
    const char* name;
    std::string bytes;
    HRESULT hr;
  };
  // The same script is planted in two places, as the open action and among the names, since a
  // reader may run either without a click.
  SampleParts scripted;
  scripted.openActionScript = script;
  scripted.namesScript = script;
  SampleParts linked;
  linked.linkUri = "http://link-out.invalid/track";
  SampleParts huge;
  // A document of 600 pages is refused with its own number, 30, and not with 46, the number for
  // input that is damaged or no PDF.
  huge.repeatPages = 600;
  const std::string good = MakePdf({{"plain words"}});
  const Case cases[] = {
      {"script", MakePdf({{"scripted words"}}, scripted), S_OK},
      {"link", MakePdf({{"linked words"}}, linked), S_OK},
      {"huge", MakePdf({{"many words"}}, huge), EngineErrorHresult(30)},
      {"corrupt", "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 9 0 R >>\nendobj\ntrailer << /Root 1 0 R >>\n%%EOF\n",
       EngineErrorHresult(46)},
      {"truncated", good.substr(0, good.size() / 3), EngineErrorHresult(46)},
      {"not a pdf", "just some text, no document", EngineErrorHresult(46)},
      {"empty", "", EngineErrorHresult(46)},
  };
  for (const Case& c : cases) {
    for (const int type : {1, 2}) {
      SCOPED_TRACE(std::string(c.name) + " type " + std::to_string(type));
      // The good conversion at the end of each round leaves its doc.htm behind. Without a fresh
      // folder the check that a refused document wrote nothing would fail on that file.
      fs::remove_all(out_.path());
      fs::create_directories(out_.path());
      const textengine::Outcome outcome = ConvertPdf(Job(Write("hostile.pdf", c.bytes), type));
      EXPECT_EQ(outcome.hr, c.hr) << outcome.description;
      if (FAILED(outcome.hr)) {
        EXPECT_FALSE(outcome.description.empty());
        EXPECT_TRUE(fs::is_empty(out_.path()));
      }
      // Reads every file left, pictures included, so planted text is also found if it was copied
      // into a picture's data.
      for (const auto& entry : fs::directory_iterator(out_.path())) {
        const std::string text = ReadFileText(entry.path());
        // Both planted addresses have a host ending in .invalid, so the first word catches either
        // of them wherever it turns up; the others catch script elements and event handlers.
        for (const char* forbidden : {"invalid", "launchURL", "<script", "javascript", "onload", "onclick"}) {
          EXPECT_EQ(text.find(forbidden), std::string::npos) << entry.path() << ": " << forbidden;
        }
        // The only links are the pages' own navigation.
        for (std::size_t at = text.find("<a "); at != std::string::npos; at = text.find("<a ", at + 1)) {
          EXPECT_EQ(text.compare(at, 43, "<a href=\"/X-Quodeck/cmd/show/file/C7/doc_"), 0) << text.substr(at, 80);
        }
      }
      ExpectAGoodConversion();
    }
  }
}

TEST_F(PdfConversionTest, AHelperThatDiesOrIsKilledIsAFailureAndTheNextConversionWorks) {
  struct Case {
    const char* name;
    bool dies, killed;
    const char* end;
  };
  // The two ways to end differ in what the description reports: a helper that exits by itself
  // gives its exit code, here 70, and one that is killed gives the signal, here 9.
  const Case cases[] = {
      {"dies after a page", true, false, "(exited with 70)"},
      {"killed at work", false, true, "(killed by signal 9)"},
  };
  const std::string source = Write("manual.pdf", MakePdf(kManual));
  for (const Case& c : cases) {
    HelperHooks hooks;
    hooks.dieAfterFirstPage = c.dies;
    // Hanging keeps the helper alive until the signal comes; otherwise it could finish the three
    // pages first and the conversion would succeed.
    hooks.hang = c.killed;
    int pid = 0;
    // Runs once the helper has its request, so the kill hits a helper that has work to do. It
    // stores the pid for the check after the call; pid and c are held by reference and have to
    // outlive the conversion.
    hooks.onRequestSent = [&](int started) {
      pid = started;
      if (c.killed) ::kill(started, SIGKILL);
    };
    const textengine::Outcome outcome = ConvertPdfWithHooks(Job(source), hooks);
    // Not the document's doing: a passing failure (the server is busy), whose result is never kept.
    EXPECT_EQ(outcome.hr, PassingEngineErrorHresult(62)) << c.name;
    EXPECT_NE(outcome.description.find(std::string("stopped unexpectedly ") + c.end), std::string::npos)
        << outcome.description;
    // Also proves that the hook ran: with pid still 0, ProcessGone answers false.
    EXPECT_TRUE(ProcessGone(pid)) << c.name;
    EXPECT_TRUE(fs::is_empty(out_.path())) << c.name;
    ExpectAGoodConversion();
    fs::remove_all(out_.path());
    fs::create_directories(out_.path());
  }
}

// A run that stops making progress ends at the time limit and leaves no process. It is the
// document's failure when the helper spent the time working (busy on its processors); one that
// sat asleep (hung, or as stopped or starved) used less than half of the limit in processor
// time: a passing failure, the server busy.
TEST_F(PdfConversionTest, AHelperThatStopsMakingProgressEndsAtTheTimeLimitAndLeavesNoProcess) {
  struct Case {
    const char* name;
    bool hang, stall, spin;
    HRESULT hr;
  };
  // Half of the 2 second limit is 1 second. The two sleeping helpers use next to no processor time
  // and give the passing 62; the spinning one is busy for about the whole limit and gives 49, the
  // document's own failure.
  const Case cases[] = {
      {"no page at all, asleep", true, false, false, PassingEngineErrorHresult(62)},
      {"no page after the first, asleep", false, true, false, PassingEngineErrorHresult(62)},
      {"no page at all, busy", false, false, true, EngineErrorHresult(49)},
  };
  const std::string source = Write("manual.pdf", MakePdf(kManual));
  for (const Case& c : cases) {
    HelperHooks hooks;
    hooks.hang = c.hang;
    hooks.stallAfterFirstPage = c.stall;
    hooks.spin = c.spin;
    int pid = 0;
    hooks.onRequestSent = [&pid](int started) { pid = started; };
    PdfJob job = Job(source);
    job.timeLimit = std::chrono::seconds(2);
    const textengine::Outcome outcome = ConvertPdfWithHooks(job, hooks);
    EXPECT_EQ(outcome.hr, c.hr) << c.name << ": " << outcome.description;
    EXPECT_NE(outcome.description.find("made no progress for 2 seconds"), std::string::npos) << outcome.description;
    EXPECT_TRUE(ProcessGone(pid)) << c.name;
    EXPECT_TRUE(fs::is_empty(out_.path())) << c.name;
    // The scan runs the helper too, under the same limit.
    pid = 0;
    // pid was set back to 0, so the check inside cannot pass on the conversion's helper and needs
    // one started by the scan. A scan is not tried with the helper that stalls after its first
    // page.
    if (!c.stall) {
      const ScanOutcome scan = ScanPdf(job, hooks);
      EXPECT_EQ(scan.outcome.hr, c.hr) << c.name;
      EXPECT_TRUE(ProcessGone(pid));
    }
  }
  ExpectAGoodConversion();
}

// Every file the conversion left in the output folder, by name.
std::map<std::string, std::string> FilesIn(const fs::path& folder) {
  // The map sorts by name, so two folders can be compared as a whole, whatever order their
  // listings had.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    files[entry.path().filename().string()] = ReadFileText(entry.path());
  }
  return files;
}

TEST_F(PdfConversionTest, PagesWorkedOnAtOnceComeOutEachInItsPlaceAsOneAfterTheOther) {
  // 23 pages divide evenly among neither 4 nor 9 workers (3 and 5 are left over), so the last
  // round is one in which some workers have no page.
  constexpr int kPages = 23;
  std::vector<std::vector<std::string>> lines;
  // Page 1 carries 11 and page 10 carries 110, one the start of the other. The words around the
  // number, or the span's brackets in type 2, keep a search for 11 from matching 110.
  for (int page = 1; page <= kPages; ++page) lines.push_back({"marker " + std::to_string(page * 11) + " end"});
  const std::string source = Write("long.pdf", MakePdf(lines));
  for (const int type : {1, 2}) {
    std::map<std::string, std::string> alone;
    // One worker has to come first: its files become the reference that the runs with 4 and 9
    // workers are compared with, anew for each type.
    for (const int workers : {1, 4, 9}) {
      fs::remove_all(out_.path());
      fs::create_directories(out_.path());
      HelperHooks hooks;
      hooks.workers = workers;
      const textengine::Outcome outcome = ConvertPdfWithHooks(Job(source, type), hooks);
      ASSERT_EQ(outcome.hr, S_OK) << outcome.description;
      const auto pages = Pages();
      ASSERT_EQ(pages.size(), static_cast<std::size_t>(kPages)) << workers << " workers, type " << type;
      for (int page = 1; page <= kPages; ++page) {
        // Type 2 lays each word over the picture on its own.
        const std::string number = std::to_string(page * 11);
        EXPECT_NE(pages[page - 1].find(type == 1 ? "marker " + number + " end" : ">" + number + "</span>"),
                  std::string::npos)
            << "page " << page << ", " << workers << " workers, type " << type;
      }
      // The same files, byte for byte, however many workers made them.
      const auto files = FilesIn(out_.path());
      // Type 2 writes a page and a picture for each page, 46 files; type 1 writes 23.
      EXPECT_EQ(files.size(), static_cast<std::size_t>(type == 2 ? 2 * kPages : kPages));
      if (workers == 1) {
        alone = files;
      } else {
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing the whole contents of both
        // folders.
        EXPECT_TRUE(files == alone) << workers << " workers, type " << type;
      }
    }
  }
}

TEST_F(PdfConversionTest, AConversionThatKeepsMakingPagesGoesOnPastTheTimeLimitUpToItsCap) {
  // The limit runs on a clock that moves 5 s each time it is read (a few times a page): far past
  // the 60 s limit while the pages come, with no real wait.
  struct Case {
    const char* name;
    int pages;
    bool completes;
  };
  // At 5 s a reading, the 60 s limit is passed after 12 readings and the 300 s cap, five times the
  // limit, after 60. With a few readings a page, 20 pages end between the two and 200 pages run
  // into the cap.
  const Case cases[] = {{"20 pages", 20, true}, {"200 pages", 200, false}};
  for (const Case& c : cases) {
    fs::remove_all(out_.path());
    fs::create_directories(out_.path());
    SampleParts parts;
    parts.repeatPages = c.pages;
    const std::string source = Write("repeat.pdf", MakePdf({{"the same words"}}, parts));
    std::chrono::steady_clock::time_point fake{std::chrono::hours(1)};
    const auto start = fake;
    HelperHooks hooks;
    hooks.workers = 2;
    // Each reading moves the clock itself, so time passes with the work done and the test does not
    // depend on the machine's speed.
    hooks.clock = [&fake] { return fake += std::chrono::seconds(5); };
    const textengine::Outcome outcome = ConvertPdfWithHooks(Job(source), hooks);
    if (c.completes) {
      EXPECT_EQ(outcome.hr, S_OK) << c.name << ": " << outcome.description;
      EXPECT_EQ(Pages().size(), static_cast<std::size_t>(c.pages)) << c.name;
      // Without this the case could succeed within the limit and prove nothing about going on past
      // it.
      EXPECT_GT(fake - start, std::chrono::seconds(60)) << c.name << ": the conversion outlasted the limit";
    } else {
      // By this clock the helper had 300 s and used next to none of it in processor time: not
      // the document's result, as for a helper stopped for that long.
      EXPECT_EQ(outcome.hr, PassingEngineErrorHresult(62)) << c.name;
      EXPECT_NE(outcome.description.find("longer than 300 seconds"), std::string::npos) << outcome.description;
      EXPECT_TRUE(fs::is_empty(out_.path())) << c.name;
    }
  }
}

TEST(PdfHelperWorkersTest, OneWorkerPerProcessorWithinHalfTheHelpersAddressSpace) {
  constexpr std::uint64_t kMiB = 1ull << 20;
  struct Case {
    const char* name;
    unsigned processors;
    std::uint64_t source, space;
    int workers;
  };
  // Half of 2048 MiB leaves 1024 MiB for the workers. With 64 processors a 1 MiB source gets 8
  // workers, one of 100 MiB gets 2 and one of 1024 MiB gets 1, so a larger source means fewer
  // workers. The result does not fall below 1, even for an unknown processor count, given as 0.
  const Case cases[] = {
      {"two processors", 2, kMiB, 2048 * kMiB, 2},
      {"processors unknown", 0, kMiB, 2048 * kMiB, 1},
      {"many processors", 64, kMiB, 2048 * kMiB, 8},
      {"a large document", 64, 100 * kMiB, 2048 * kMiB, 2},
      {"a huge document", 64, 1024 * kMiB, 2048 * kMiB, 1},
      {"a small address space", 8, kMiB, 256 * kMiB, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(HelperWorkers(c.processors, c.source, c.space), c.workers) << c.name;
}

TEST_F(PdfConversionTest, AMissingHelperOrSourceIsAClearFailure) {
  PdfJob job = Job(Write("manual.pdf", MakePdf(kManual)));
  job.helperProgram = in_ / "no-such-helper";
  EXPECT_EQ(ConvertPdf(job).hr, EngineErrorHresult(8));
  // Each step starts from a fresh job, so the wrong helper path of the step before does not cause
  // this failure. A missing source and a missing helper share the number 8.
  job = Job(in_ / "missing.pdf");
  EXPECT_EQ(ConvertPdf(job).hr, EngineErrorHresult(8));
  job = Job(Write("manual.pdf", MakePdf(kManual)));
  // An output folder that does not exist is not created: the conversion fails with a number of its
  // own, 48.
  job.output = in_ / "no-folder/doc.htm";
  EXPECT_EQ(ConvertPdf(job).hr, EngineErrorHresult(48));
}

TEST_F(PdfConversionTest, TheScanTellsPagesWithoutTextAndThePasswordError) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> pages;
    const char* result;
  };
  // One page without text is enough to set SCANNED: the second document has words on its cover and
  // an empty second page, so 1 of 2. The text is compared whole, line ends included.
  const Case cases[] = {
      {"text", kManual,
       "<DATA>\r\n<ERROR>0</ERROR>\r\n<MESSAGE>3 pages, 0 without text</MESSAGE>\r\n<SCANNED>0</SCANNED>\r\n"
       "<COMMENTS_AND_STICKY>2</COMMENTS_AND_STICKY>\r\n</DATA>"},
      {"scanned", {{"cover words"}, {}},
       "<DATA>\r\n<ERROR>0</ERROR>\r\n<MESSAGE>2 pages, 1 without text</MESSAGE>\r\n<SCANNED>1</SCANNED>\r\n"
       "<COMMENTS_AND_STICKY>2</COMMENTS_AND_STICKY>\r\n</DATA>"},
  };
  for (const Case& c : cases) {
    const ScanOutcome scan = ScanPdf(Job(Write(std::string(c.name) + ".pdf", MakePdf(c.pages))));
    EXPECT_EQ(scan.outcome.hr, S_OK) << scan.outcome.description;
    EXPECT_EQ(ScanResultText(scan), c.result) << c.name;
  }
  // A failed scan gives the same layout, with the HRESULT in decimal as ERROR and the description
  // as MESSAGE. SCANNED is 0 here as well, so it means something only when ERROR is 0.
  const ScanOutcome damaged = ScanPdf(Job(Write("damaged.pdf", "%PDF-1.4\n<<>>")));
  EXPECT_EQ(ScanResultText(damaged),
            "<DATA>\r\n<ERROR>" + std::to_string(EngineErrorHresult(46)) + "</ERROR>\r\n<MESSAGE>The document is damaged or is not a PDF "
            "document.</MESSAGE>\r\n<SCANNED>0</SCANNED>\r\n<COMMENTS_AND_STICKY>2</COMMENTS_AND_STICKY>\r\n</DATA>");
  const std::string locked = OfficeFixture("protected.pdf");
  EXPECT_EQ(ScanPdf(Job(locked)).outcome.hr, EngineErrorHresult(100));
  PdfJob job = Job(locked);
  job.password = quodeck::test::kFixturePassword;
  // With the password the same file is scanned in full, which shows that the refusal before it
  // came from the lock and not from damage.
  const ScanOutcome opened = ScanPdf(job);
  EXPECT_EQ(opened.outcome.hr, S_OK);
  EXPECT_EQ(opened.pageCount, 3);
}

}  // namespace
