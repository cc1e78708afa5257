// Registration of a converted folder in the extension's caches (the record, its expiry, the
// mark files, the secure id) and the clean-up after a failed view (this request's folder and
// download only).
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "abi/ConversionMarks.h"
#include "common/CQDUtil.h"
#include "handler/UnfinishedFolder.h"
#include "platform/win32/FileTime.h"
#include "tests/handler/ViewTestBed.h"
#include "tests/support/files/TempDir.h"

namespace quodeck::test::view {
namespace {

namespace fs = std::filesystem;

// Runs the handler's folder and clean-up methods directly against recording caches and real files
// in a temp folder, then compares what the caches were told with what is left on disk. A test
// makes a handler for a settings set, plants the members the method reads, calls it and inspects
// the result. The recorders folders_, downloads_ and security_ belong to the test and outlive the
// handlers made in a loop, so a table-driven test clears those whose counts it checks before each
// case. Expiry times are checked as a window between two clock readings taken around the call.
constexpr std::uint64_t kTicksPerMinute = 600000000ULL;
// The part after "show/file/" is what the record must hold as pagePath, here CACHE-77/Doc/Doc.htm.
// A URL without that part is still registered, with an empty pagePath, as the refusal table below
// shows.
constexpr const char* kResultUrl = "http://viewer.quodeck.test/X-View/cmd/show/file/CACHE-77/Doc/Doc.htm";

// FILETIME counts 100-nanosecond ticks, so a minute is 600,000,000 of them and 45 minutes are
// 27,000,000,000. That no longer fits 32 bits, which is why times and products here stay in
// std::uint64_t.
std::uint64_t Now() {
  FILETIME now;
  GetSystemTimeAsFileTime(now);
  return FileTimeToUInt64(now);
}

using HandlerFoldersTest = ViewTestBed;

// Checks every part of a plain registration at once: the cache entry, the record inside it, the
// absence of marks, the security listing and the log line. The record keeps the id as CACHE-77,
// while the security listing is expected with cache-77 in lower case.
TEST_F(HandlerFoldersTest, AConvertedFolderIsRegisteredWithItsRecordAndTheUsersSecureId) {
  HandlerPtr handler = NewHandler(kCommandViewAttachment, kSetPlain, 0);
  // The amount and the language are changed after the handler was made, so they reach the record
  // only if registration reads them from request_ when it runs.
  request_.nPartialAmount = 3;
  std::strcpy(request_.szLanguage, "de");
  const std::string page = MakeConvertedPage("Doc", "<html></html>");
  // The handler reads the clock itself, so the exact expiry is unknown. It must lie between this
  // reading plus 45 minutes and the later one plus 45 minutes.
  const std::uint64_t before = Now();
  ASSERT_TRUE(handler->AddFolderToCache(kResultUrl, page));
  const std::uint64_t after = Now();

  ASSERT_EQ(folders_.added.size(), 1u);
  const PeerRecordingCache::Added& entry = folders_.added[0];
  const std::string folder = TempFolder() + "/4711/Doc";
  EXPECT_EQ(entry.viewName, "CACHE-77");
  EXPECT_EQ(entry.fileName, folder);
  EXPECT_GE(entry.expiry, before + 45 * kTicksPerMinute);
  EXPECT_LE(entry.expiry, after + 45 * kTicksPerMinute);
  // The record is held in an optional. The test has to stop here when it is empty, because the
  // reference below would otherwise refer to nothing.
  ASSERT_TRUE(entry.folder.has_value());
  const PeerInfo& record = *entry.folder;
  EXPECT_EQ(record.fileNameHash, "5581");
  EXPECT_EQ(record.messageIdHash, "4711");
  EXPECT_EQ(record.secureId, "CACHE-77");
  EXPECT_EQ(record.folderPath, folder);
  // The page written above is only 13 bytes long, yet the size must come out as 1 and not be cut
  // down to 0.
  EXPECT_EQ(record.folderSizeKB, 1u);
  EXPECT_EQ(record.pagePath, "CACHE-77/Doc/Doc.htm");
  EXPECT_EQ(record.host, "viewer.quodeck.test");
  EXPECT_EQ(record.scheme, "http");
  EXPECT_EQ(record.language, "de");
  EXPECT_EQ(record.partialAmount, 3);
  EXPECT_EQ(record.passwordFlag, 0u);
  EXPECT_TRUE(record.passwordHash.empty());
  EXPECT_TRUE(record.password.empty());
  EXPECT_GE(FileTimeToUInt64(record.created), before);
  EXPECT_LE(FileTimeToUInt64(record.lastAccess), after);
  // With no document password and pages not enciphered, neither mark may appear. A stray mark
  // would contradict the record's passwordFlag of 0.
  EXPECT_FALSE(fs::exists(folder + "/" + kProtectedMarkName));
  EXPECT_FALSE(fs::exists(folder + "/" + kEncipheredMarkName));
  // Comparing the whole set also proves that nothing besides this one user and id was listed.
  EXPECT_EQ(security_.listed, (std::set<std::string>{Listing("9001", "quodeck\\alice", "cache-77")}));
  // The expiry's log line as operators' rules know it: six numbers, down to the second.
  bool logged = false;
  for (const std::string& line : log_->Lines()) {
    // regex_match has to cover the whole line, so a prefix, a trailing word or a seventh number
    // for the milliseconds would make the line fail the rule.
    logged = logged || std::regex_match(line, std::regex(R"(Set Expiry time dd/mm/yyyy:h:m:s:ms \d+/\d+/\d+:\d+:\d+:\d+)"));
  }
  EXPECT_TRUE(logged) << log_->Text();
}

// The two marks are independent: a non-empty password calls for the protected mark,
// m_bPagesEnciphered for the enciphered one, and the third case has both. The record describes
// only the password side, through its flag, proof and password.
TEST_F(HandlerFoldersTest, AProtectedOrEncipheredFolderIsMarkedBeforeItIsRegistered) {
  struct Case {
    const char* what;
    std::string password;
    bool enciphered;
  };
  const Case cases[] = {
      {"protected", "s3cret pass", false},
      {"enciphered", "", true},
      {"both", "pw", true},
  };
  for (const Case& c : cases) {
    folders_.added.clear();
    HandlerPtr handler = NewHandler(kCommandViewAttachment, kSetPlain, 0);
    handler->m_strDocPassword = c.password;
    handler->m_bPagesEnciphered = c.enciphered;
    // Each case gets its own folder, such as Doc_protected or Doc_both, so a mark left by one case
    // cannot satisfy or spoil the checks of the next.
    const std::string page = MakeConvertedPage(std::string("Doc_") + c.what, "x");
    const std::string folder = fs::path(page).parent_path().string();
    ASSERT_TRUE(handler->AddFolderToCache(kResultUrl, page)) << c.what;
    ASSERT_EQ(folders_.added.size(), 1u) << c.what;
    const PeerInfo& record = *folders_.added[0].folder;
    const bool isProtected = !c.password.empty();
    EXPECT_EQ(fs::is_regular_file(folder + "/" + kProtectedMarkName), isProtected) << c.what;
    EXPECT_EQ(fs::is_regular_file(folder + "/" + kEncipheredMarkName), c.enciphered) << c.what;
    EXPECT_EQ(record.passwordFlag, isProtected ? 1u : 0u) << c.what;
    EXPECT_EQ(record.password, c.password) << c.what;
    if (isProtected) {
      // The keyed proof under the install's secret, never the product hash of the password.
      EXPECT_EQ(record.passwordHash, DocumentPasswordProof(Settings().InstallSecret(), c.password)) << c.what;
      EXPECT_NE(record.passwordHash, CQDUtil::Hash(c.password.c_str())) << c.what;
    } else {
      // An empty password must give an empty proof, not the proof of an empty string, or an
      // unprotected folder would carry a value that looks like protection.
      EXPECT_TRUE(record.passwordHash.empty()) << c.what;
    }
  }
}

// A protected folder without its mark must not be served, so failure to write the mark ends the
// registration before either cache is told. Only the page's own folder is removed; the sibling
// Other under the same message folder 4711 has to survive.
TEST_F(HandlerFoldersTest, AFolderWhoseMarkCannotBeWrittenIsRemovedNotRegistered) {
  HandlerPtr handler = NewHandler(kCommandViewAttachment, kSetPlain, 0);
  // The password is what makes the protected mark necessary, and so brings the registration to the
  // blocked name.
  handler->m_strDocPassword = "pw";
  const std::string page = MakeConvertedPage("Doc", "x");
  const std::string folder = fs::path(page).parent_path().string();
  fs::create_directory(folder + "/" + kProtectedMarkName);  // the mark's name is taken by a folder
  MakeConvertedPage("Other", "another conversion of the message");

  EXPECT_FALSE(handler->AddFolderToCache(kResultUrl, page));
  EXPECT_TRUE(folders_.added.empty());
  EXPECT_TRUE(security_.listed.empty());
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(fs::exists(TempFolder() + "/4711/Other/Other.htm"));
}

// Registration flushes the folder and only then drops the unfinished mark: a registered
// folder comes back after a restart, a folder still marked never does. A view into a folder
// converted before finishes it the same way.
TEST_F(HandlerFoldersTest, RegisteringOrReusingAFolderFinishesIt) {
  struct Case {
    const char* what;
    bool reuse;  // a view into an existing folder: nothing registered, the folder finished
    bool marked;
  };
  // The middle case has no mark to drop, and finishing must succeed all the same. The last case
  // goes through FinishPageFolder instead of AddFolderToCache.
  const Case cases[] = {
      {"registered", false, true},
      {"registered, never marked", false, false},
      {"reused", true, true},
  };
  for (const Case& c : cases) {
    folders_.added.clear();
    HandlerPtr handler = NewHandler(kCommandViewAttachment, kSetPlain, 0);
    // Gives the registered folders a second mark, to show that finishing drops the unfinished mark
    // alone and leaves the enciphered one in place.
    handler->m_bPagesEnciphered = true;
    const std::string page = MakeConvertedPage(std::string("Doc_") + (c.reuse ? "reused" : "new"), "x");
    const std::string folder = fs::path(page).parent_path().string();
    // Creates an empty mark file. The temporary stream closes at the end of the statement, so no
    // open handle is in the way when the mark is removed.
    if (c.marked) std::ofstream(folder + "/" + kUnfinishedMarkName).flush();
    if (c.reuse) {
      // FinishPageFolder takes no argument and finds the folder through this member, whereas
      // AddFolderToCache is given the page.
      handler->m_strOutputPagePath = page;
      handler->FinishPageFolder();
      EXPECT_TRUE(folders_.added.empty()) << c.what;
    } else {
      ASSERT_TRUE(handler->AddFolderToCache(kResultUrl, page)) << c.what;
      EXPECT_TRUE(fs::is_regular_file(folder + "/" + kEncipheredMarkName)) << c.what;
    }
    EXPECT_FALSE(fs::exists(folder + "/" + kUnfinishedMarkName)) << c.what;
    EXPECT_TRUE(fs::is_regular_file(page)) << c.what;
  }
}

// A view finishes its folder only once its answer went out, when the framework lets the
// handler go, and then on the finisher thread: until then the folder serves still marked,
// registered or reused alike.
TEST_F(HandlerFoldersTest, AViewFinishesItsFolderWhenTheHandlerGoes) {
  for (const bool reuse : {false, true}) {
    const char* const what = reuse ? "reused" : "registered";
    folders_.added.clear();
    HandlerPtr handler = NewHandler(kCommandViewAttachment, kSetPlain, 0);
    // Switches this handler to late finishing. The test above leaves this call out, and there the
    // mark is gone as soon as the method returns.
    handler->FinishAfterAnswer();
    const std::string page = MakeConvertedPage(std::string("Late_") + what, "x");
    const std::string folder = fs::path(page).parent_path().string();
    // As the view's conversion marks it.
    handler->m_nMarkGeneration = quodeck::handler::MarkFolderUnfinished(folder);
    // A generation of 0 would mean that no mark was set, and the checks that follow would then say
    // nothing about when it is dropped.
    ASSERT_NE(handler->m_nMarkGeneration, 0u) << what;
    if (reuse) {
      handler->m_strOutputPagePath = page;
      handler->FinishPageFolder();
    } else {
      ASSERT_TRUE(handler->AddFolderToCache(kResultUrl, page)) << what;
      EXPECT_EQ(folders_.added.size(), 1u) << what;
    }
    // This is the half of the rule that matters before the answer: registration or reuse has
    // succeeded, and the folder still carries its mark.
    EXPECT_TRUE(fs::exists(folder + "/" + kUnfinishedMarkName)) << what;
    // Resetting the pointer calls Release, which lets the handler go and hands over the finishing.
    // That work runs on another thread, so the drain has to come before the next check, which
    // could otherwise still find the mark.
    handler.reset();
    quodeck::handler::DrainFolderFinisher();
    EXPECT_FALSE(fs::exists(folder + "/" + kUnfinishedMarkName)) << what;
    EXPECT_TRUE(fs::is_regular_file(page)) << what;
  }
}

// The long-lived set guards the arithmetic: 5,000,000 minutes are 300,000,000,000 milliseconds,
// far beyond 32 bits, and 3,000,000,000,000,000 ticks, which fit 64 bits. A product formed in 32
// bits would wrap and give an expiry much too early.
TEST_F(HandlerFoldersTest, ExpiryIsTheSettingsMinutesAheadWithoutWrapping) {
  struct Case {
    std::int32_t set;
    std::uint64_t minutes;
  };
  const Case cases[] = {{kSetPlain, 45}, {kSetBare, 30}, {kSetLongLived, 5000000}};
  for (const Case& c : cases) {
    folders_.added.clear();
    downloads_.added.clear();
    HandlerPtr handler = NewHandler(kCommandViewAttachment, c.set, 0);
    const std::string page = MakeConvertedPage("Doc", "x");
    const std::uint64_t before = Now();
    ASSERT_TRUE(handler->AddFolderToCache(kResultUrl, page)) << c.set;
    // The result is false even though the file is entered in the download cache, as the count
    // below shows, so false does not mean that nothing was recorded.
    EXPECT_FALSE(handler->AddDownloadedFileToCache(TempFolder() + "/download.doc"));
    const std::uint64_t after = Now();
    ASSERT_EQ(folders_.added.size(), 1u);
    ASSERT_EQ(downloads_.added.size(), 1u);
    // Both entries share one window, because the first reading precedes both calls and the second
    // follows them.
    for (const std::uint64_t expiry : {folders_.added[0].expiry, downloads_.added[0].expiry}) {
      EXPECT_GE(expiry, before + c.minutes * kTicksPerMinute) << c.set;
      EXPECT_LE(expiry, after + c.minutes * kTicksPerMinute) << c.set;
    }
  }
}

// The three outcomes vary separately. A refusal by the folder cache stops the listing. A security
// cache that refuses or is absent makes the result false although the folder has already been
// entered. A page path without a folder, plain "Doc.htm", reaches neither cache.
TEST_F(HandlerFoldersTest, RefusalsAndMissingPartsOfARegistration) {
  struct Case {
    const char* what;
    std::string url;
    bool pageHasFolder;
    HRESULT folderAnswer;
    HRESULT securityAnswer;
    bool securityOffered;
    bool result;
    // True when the folder cache was called, not when it accepted: the recorder keeps the entry
    // even in the case where it answers E_OUTOFMEMORY.
    bool registered;
    bool listed;
    // Null leaves the path unchecked, while an empty string demands an empty path.
    const char* pagePath;
  };
  const Case cases[] = {
      {"all well", kResultUrl, true, S_OK, S_OK, true, true, true, true, "CACHE-77/Doc/Doc.htm"},
      {"no show-file path", "http://viewer.quodeck.test/elsewhere/Doc.htm", true, S_OK, S_OK, true, true, true, true, ""},
      {"folder cache refuses", kResultUrl, true, E_OUTOFMEMORY, S_OK, true, false, true, false, nullptr},
      {"security cache refuses", kResultUrl, true, S_OK, E_FAIL, true, false, true, false, "CACHE-77/Doc/Doc.htm"},
      {"no security cache", kResultUrl, true, S_OK, S_OK, false, false, true, false, "CACHE-77/Doc/Doc.htm"},
      {"page without a folder", kResultUrl, false, S_OK, S_OK, true, false, false, false, nullptr},
  };
  for (const Case& c : cases) {
    folders_.added.clear();
    security_.listed.clear();
    // The answers stay in the recorders from case to case, so each case sets them all again,
    // including the plain S_OK ones.
    folders_.answer = c.folderAnswer;
    security_.addAnswer = c.securityAnswer;
    provider_.security = c.securityOffered ? &security_ : nullptr;
    HandlerPtr handler = NewHandler(kCommandViewAttachment, kSetPlain, 0);
    const std::string page = c.pageHasFolder ? MakeConvertedPage("Doc", "x") : std::string("Doc.htm");
    EXPECT_EQ(handler->AddFolderToCache(c.url, page), c.result) << c.what;
    EXPECT_EQ(folders_.added.size(), c.registered ? 1u : 0u) << c.what;
    EXPECT_EQ(security_.listed.size(), c.listed ? 1u : 0u) << c.what;
    if (c.pagePath != nullptr && !folders_.added.empty()) {
      EXPECT_EQ(folders_.added[0].folder->pagePath, c.pagePath) << c.what;
    }
  }
}

// Plain http needs three signs together: HTTPS is "off" in either letter case, the front end's
// value is empty or "off", and SSL is not offloaded. An empty HTTPS value or an unknown front-end
// value such as "yes" gives HTTPS. The expected spelling is mixed, "HTTPS" in capitals but "http"
// in small letters, and the comparison is exact.
TEST_F(HandlerFoldersTest, TheSchemeIsHttpsUnlessEverySignSaysPlainHttp) {
  struct Case {
    const char* https;
    const char* frontEnd;
    bool offloaded;
    const char* scheme;
  };
  const Case cases[] = {
      {"on", "", false, "HTTPS"},  {"ON", "", false, "HTTPS"},  {"", "", false, "HTTPS"},
      {"off", "", false, "http"},  {"OFF", "", false, "http"},  {"off", "on", false, "HTTPS"},
      {"off", "off", false, "http"}, {"off", "yes", false, "HTTPS"}, {"off", "", true, "HTTPS"},
  };
  for (const Case& c : cases) {
    Settings().m_bSSLOffloaded = c.offloaded;
    HandlerPtr handler = NewHandler(kCommandViewAttachment, kSetPlain, 0);
    // Overwrites what the handler holds from the request, so only the table's values decide the
    // scheme.
    handler->m_RequestParams.m_strHTTPS = c.https;
    handler->m_RequestParams.m_strFrontEndHTTPS = c.frontEnd;
    EXPECT_EQ(handler->ProductScheme(), c.scheme) << c.https << " " << c.frontEnd << " " << c.offloaded;
  }
}

TEST_F(HandlerFoldersTest, ADownloadThatCannotBeDeletedGoesToTheDownloadCache) {
  HandlerPtr handler = NewHandler(kCommandViewAttachment, kSetPlain, 0);
  const std::string file = TempFolder() + "/stuck.doc";
  EXPECT_FALSE(handler->AddDownloadedFileToCache(file));
  ASSERT_EQ(downloads_.added.size(), 1u);
  const PeerRecordingCache::Added& entry = downloads_.added[0];
  EXPECT_EQ(entry.fileName, file);
  // A GUID in text form has 32 hexadecimal digits and 4 hyphens, 36 characters in all.
  EXPECT_EQ(entry.viewName.size(), 36u) << entry.viewName;  // a fresh GUID, not the path
  ASSERT_TRUE(entry.download.has_value());
  EXPECT_EQ(entry.download->filePath, file);
  EXPECT_EQ(entry.download->deleteFile, 1u);

  // Without a download cache the call must still return false quietly, and the count stays at the
  // one entry from before.
  handler->m_spDownloadCache.Reset();
  EXPECT_FALSE(handler->AddDownloadedFileToCache(file));
  EXPECT_EQ(downloads_.added.size(), 1u);
}

// Removal is allowed only for a page at <temp>/4711/<folder>/<page>, spelled without dot steps.
// The ".." case starts with the right prefix but leads to message 4712, and a page directly in
// 4711 would take all conversions of the message with it. The "./" case names the right folder and
// is refused too. A reused folder counts as success but stays.
TEST_F(HandlerFoldersTest, CleanFolderRemovesOnlyTheFolderThisRequestMade) {
  TempDir outside("outside");
  const std::string elsewhere = outside.Write("Doc/Doc.htm", "not ours");
  struct Case {
    const char* what;
    std::string page;     // the output page path the conversion left
    bool existingFolder;  // the view reused a converted folder
    bool result;
    bool removed;  // <temp>/4711/Doc is gone
  };
  const std::string temp = TempFolder();
  const Case cases[] = {
      {"this request's folder", temp + "/4711/Doc/Doc.htm", false, true, true},
      {"an existing folder", temp + "/4711/Doc/Doc.htm", true, true, false},
      {"the message's folder itself", temp + "/4711/Doc.htm", false, false, false},
      {"a folder of another message", temp + "/4711/../4712/Doc/Doc.htm", false, false, false},
      {"a folder outside the temp folder", elsewhere, false, false, false},
      {"dot steps", temp + "/4711/Doc/./Doc.htm", false, false, false},
      {"no page", "", false, false, false},
  };
  for (const Case& c : cases) {
    // Built again for each case, since the first one removes Doc. Without it, later cases would
    // find Doc missing and fail their checks that it was kept.
    MakeConvertedPage("Doc", "x");
    MakeConvertedPage("Other", "another conversion of the message");
    const fs::path otherMessage = fs::path(temp) / "4712" / "Doc";
    fs::create_directories(otherMessage);
    HandlerPtr handler = NewHandler(kCommandViewAttachment, kSetPlain, 0);
    handler->m_strOutputPagePath = c.page;
    handler->m_RequestParams.m_bExistingFolder = c.existingFolder;
    EXPECT_EQ(handler->CleanFolder(), c.result) << c.what;
    EXPECT_EQ(!fs::exists(temp + "/4711/Doc"), c.removed) << c.what;
    EXPECT_TRUE(fs::exists(temp + "/4711/Other/Other.htm")) << c.what;
    EXPECT_TRUE(fs::exists(otherMessage)) << c.what;
    EXPECT_TRUE(fs::exists(elsewhere)) << c.what;
  }
}

// The source is deleted only when a context is attached and its localFileGiven is false. If the
// delete fails, the result is false and the path goes to the download cache. The converted page's
// folder is removed in all four cases, even when the source stays behind.
TEST_F(HandlerFoldersTest, CleanFolderDeletesTheSourceOnlyWhenThisRequestDownloadedIt) {
  struct Case {
    const char* what;
    bool context;
    bool given;          // the file came from a cache at intake
    bool sourceIsFolder;  // cannot be deleted as a file
    bool result;
    bool deleted;
    bool handedOver;
  };
  const Case cases[] = {
      {"downloaded", true, false, false, true, true, false},
      {"from the download cache", true, true, false, true, false, false},
      {"no context", false, false, false, true, false, false},
      {"cannot be deleted", true, false, true, false, false, true},
  };
  for (const Case& c : cases) {
    downloads_.added.clear();
    const std::string page = MakeConvertedPage("Doc", "x");
    const std::string source = TempFolder() + "/source.doc";
    // Earlier cases may leave a file here, and the last one needs a folder of the same name, which
    // create_directory could not make over a file. remove_all clears either kind.
    fs::remove_all(source);
    if (c.sourceIsFolder) {
      fs::create_directory(source);
    } else {
      std::ofstream(source) << "document";
    }
    HandlerPtr handler = NewHandler(kCommandViewAttachment, kSetPlain, 0);
    if (c.context) AttachContext(kSetPlain, 0).localFileGiven = c.given;
    handler->m_strOutputPagePath = page;
    handler->m_strSourceFilePath = source;
    EXPECT_EQ(handler->CleanFolder(), c.result) << c.what;
    EXPECT_EQ(!fs::exists(source), c.deleted) << c.what;
    EXPECT_EQ(downloads_.added.size(), c.handedOver ? 1u : 0u) << c.what;
    EXPECT_FALSE(fs::exists(fs::path(page).parent_path())) << c.what;
  }
}

}  // namespace
}  // namespace quodeck::test::view
