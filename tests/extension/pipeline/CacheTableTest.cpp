// The folder cache across a restart: "CacheTable.txt" written from one cache and read into a
// fresh one, the folder scan without a table, and tables written by someone else.
#include "extension/pipeline/CCacheTable.h"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "abi/ConversionMarks.h"
#include "abi/PeerInfo.h"
#include "common/CQDUtil.h"
#include "extension/pipeline/CFileCacheAttach.h"
#include "extension/pipeline/CacheTableLine.h"
#include "extension/pipeline/LoadSharedCache.h"
#include "extension/pipeline/PersistenceCache.h"
#include "platform/framework/FileCache.h"
#include "platform/win32/FileTime.h"
#include "tests/support/files/FileTimeUnits.h"
#include "tests/support/files/TempDir.h"
#include "tests/support/logging/LogCapture.h"

namespace {

namespace fs = std::filesystem;
using quodeck::extension::CCacheTable;
using quodeck::extension::CFileCacheAttach;
using quodeck::extension::LoadSharedCache;
using quodeck::extension::SharedCacheSource;
using quodeck::test::LogCapture;
using quodeck::test::TempDir;

using quodeck::test::kFileTimeMinute;
constexpr std::uint64_t kNow = 133500000000000000;  // a fixed UTC instant in 2024

// What one cache entry held when it was visited. The folder comes from the entry's fileName, while
// its viewName, the document id, becomes the map key in Entries.
struct Seen {
  std::string folder;
  std::uint64_t expiry = 0;
  PeerInfo record;
};

// Every entry of the folder cache with its copy of the record.
std::map<std::string, Seen> Entries(const CFileCacheAttach& cache) {
  std::map<std::string, Seen> seen;
  cache.ForEachEntry([&](const platform::framework::CFileCache::Entry& entry) {
    // The cache hands out the record as an untyped pointer; the cast holds because the entries are
    // PeerInfo records. Dereferencing copies the record during the visit, so the result stays
    // valid when the cache changes later.
    seen[entry.viewName] = {entry.fileName, entry.expiry, *static_cast<const PeerInfo*>(entry.peerInfo)};
  });
  return seen;
}

// Gives the Base64 form that IsPasswordProof accepts. That check takes no key, so any fixed text
// will do as the secret here.
std::string Proof(const std::string& password) {
  return HmacSha256Base64("an install secret of the test", password);
}

// The plain password is not compared, since the table does not carry it; the restart test checks
// that field itself. Times are compared as single 64-bit numbers because FILETIME is a struct of
// two halves without a comparison of its own.
void ExpectSameRecord(const PeerInfo& a, const PeerInfo& b) {
  EXPECT_EQ(a.fileNameHash, b.fileNameHash);
  EXPECT_EQ(a.messageIdHash, b.messageIdHash);
  EXPECT_EQ(a.secureId, b.secureId);
  EXPECT_EQ(a.folderSizeKB, b.folderSizeKB);
  EXPECT_EQ(a.folderPath, b.folderPath);
  EXPECT_EQ(a.pagePath, b.pagePath);
  EXPECT_EQ(a.host, b.host);
  EXPECT_EQ(a.scheme, b.scheme);
  EXPECT_EQ(a.language, b.language);
  EXPECT_EQ(a.partialAmount, b.partialAmount);
  EXPECT_EQ(a.passwordFlag, b.passwordFlag);
  EXPECT_EQ(a.passwordHash, b.passwordHash);
  EXPECT_EQ(FileTimeToUInt64(a.created), FileTimeToUInt64(b.created));
  EXPECT_EQ(FileTimeToUInt64(a.lastAccess), FileTimeToUInt64(b.lastAccess));
}

class CacheTableTest : public ::testing::Test {
 protected:
  // temp_ is built from dir_, which has to stay declared before it, as members are initialised in
  // the order of their declaration. The path is made canonical so that the only symbolic links
  // below are those a test creates.
  CacheTableTest() : temp_(fs::canonical(dir_.path()).string() + "/Temp") { fs::create_directories(temp_); }

  // A converted folder with its start page; returns its path.
  std::string Folder(const std::string& relative) {
    const std::string folder = temp_ + "/" + relative;
    fs::create_directories(folder);
    // The start page bears the folder's own name: 111/500_I7 gets 500_I7.htm. The scan without a
    // table builds its page path from the same pattern.
    const std::string name = fs::path(folder).filename().string();
    dir_.Write("Temp/" + relative + "/" + name + ".htm", "<html>page</html>");
    return folder;
  }
  // An empty file is enough, because the mark is its name and not its content.
  void Mark(const std::string& relative, const char* mark) { dir_.Write("Temp/" + relative + "/" + mark, ""); }

  SharedCacheSource Source() {
    SharedCacheSource source;
    source.tempFolder = temp_;
    // The expected expiries below are the last access plus these 30 minutes.
    source.lifetimeMinutes = 30;
    source.clock = [] { return kNow; };
    // The callback writes into the fixture, so a source must not be used after its test has ended.
    source.setCounter = [this](std::int64_t counter) { counter_ = counter; };
    return source;
  }

  std::string Table() const { return temp_ + "/CacheTable.txt"; }

  TempDir dir_{"cachetable"};
  std::string temp_;
  std::int64_t counter_ = 0;
  LogCapture log_;
};

PeerInfo Record(const std::string& id, const std::string& messageId, const std::string& folder,
                std::uint64_t lastAccess) {
  PeerInfo record;
  // Takes the last character of the id, so 1001 gives 501. The id must not be empty: size() - 1
  // would wrap around and substr would throw.
  record.fileNameHash = "50" + id.substr(id.size() - 1);
  record.messageIdHash = messageId;
  record.secureId = id;
  record.folderSizeKB = 12;
  record.folderPath = folder;
  const std::string name = fs::path(folder).filename().string();
  record.pagePath = id + "/" + name + "/" + name + ".htm";
  record.host = "mail.example.test";
  record.scheme = "HTTPS";
  record.language = "en";
  // Created and last access differ by five minutes, so a reader or writer that mixed up the two
  // fields would be noticed.
  record.created = UInt64ToFileTime(lastAccess - 5 * kFileTimeMinute);
  record.lastAccess = UInt64ToFileTime(lastAccess);
  return record;
}

// Writing a cache and reading it into a fresh one gives back the same entries, but the
// passwords; the entry that cannot be written safely stays out.
TEST_F(CacheTableTest, RestartKeepsEntriesButPasswords) {
  CFileCacheAttach before([] { return kNow; });
  std::vector<PeerInfo> records;
  records.push_back(Record("1001", "111", Folder("111/500_2_4_1033_I7"), kNow - 3 * kFileTimeMinute));
  PeerInfo protectedRecord = Record("1002", "111", Folder("111/501_2_4_1033_I12"), kNow - 10 * kFileTimeMinute);
  protectedRecord.passwordFlag = 1;
  protectedRecord.password = "s3cret";
  protectedRecord.passwordHash = Proof("s3cret");
  // The mark on disk has to agree with passwordFlag. Reading drops a line that calls a marked
  // folder unprotected.
  Mark("111/501_2_4_1033_I12", kProtectedMarkName);
  records.push_back(protectedRecord);
  PeerInfo partial = Record("1003", "222", Folder("222/502_2_4_1033_5_I40"), kNow - 1 * kFileTimeMinute);
  partial.partialAmount = 5;
  records.push_back(partial);
  PeerInfo semicolon = Record("1004", "333", Folder("333/503_2_4_1033_I99"), kNow - 2 * kFileTimeMinute);
  // The semicolon separates the fields of a table line, so this host would shift all fields after
  // it. The writer has to leave out the whole entry.
  semicolon.host = "mail;evil";
  records.push_back(semicolon);
  for (const PeerInfo& record : records) {
    // This expiry is not the one that comes back. Reading works it out afresh from the last
    // access, as the check after the load shows.
    const FILETIME expiry = UInt64ToFileTime(kNow + 20 * kFileTimeMinute);
    // AddFile takes a pointer to a record that is not const, so it gets a copy and the originals
    // stay as they are for the comparison after the load.
    PeerInfo copy = record;
    ASSERT_EQ(before.AddFile(record.secureId.c_str(), record.folderPath.c_str(), &expiry, &copy, nullptr), S_OK);
  }

  CCacheTable writer;
  writer.SetFolderCache(&before);
  DWORD error = 0;
  ASSERT_TRUE(writer.WriteCache(temp_, error));
  std::string written = quodeck::test::ReadFileText(Table());
  // The temporary path changes from run to run and is replaced by a fixed word before the
  // comparison. The search starts from the beginning each time and still ends, because the
  // replacement does not contain the path.
  for (std::size_t at = written.find(temp_); at != std::string::npos; at = written.find(temp_)) {
    written.replace(at, temp_.size(), "@TEMP@");
  }
  // The whole text is compared, so a change to the order of fields, the separators or the line
  // ends fails here and needs a new golden file as well.
  EXPECT_EQ(written, quodeck::test::ReadFileText(std::string(QD_SOURCE_DIR) +
                                                 "/tests/extension/pipeline/golden/CacheTable.txt"));
  EXPECT_TRUE(log_.Contains("WriteCache left out 1004"));
  // Exactly read and write for the owner, and nothing for group or others: the table carries
  // password proofs.
  EXPECT_EQ(fs::status(Table()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // The second cache plays the restarted process. It shares nothing with the first but the files
  // on disk.
  CFileCacheAttach after([] { return kNow; });
  ASSERT_TRUE(LoadSharedCache(&after, Source()));
  EXPECT_TRUE(log_.Contains("LoadSharedCache was read via  CacheTable for " + temp_));
  // Reading uses the table up. If the process ended without writing a new one, the next start
  // would find none and scan the folders.
  EXPECT_FALSE(fs::exists(Table()));
  // The folder left out of the table still holds its counter: new names pass it; the folder
  // itself goes, as no line names it.
  EXPECT_EQ(counter_, 99);
  EXPECT_FALSE(fs::exists(temp_ + "/333"));
  const auto entries = Entries(after);
  ASSERT_EQ(entries.size(), 3u);
  for (const PeerInfo& record : {records[0], records[1], records[2]}) {
    SCOPED_TRACE(record.secureId);
    const auto found = entries.find(record.secureId);
    ASSERT_NE(found, entries.end());
    EXPECT_EQ(found->second.folder, record.folderPath);
    // For 1001, last used 3 minutes before kNow, this is kNow plus 27 minutes, although the entry
    // was added with an expiry of kNow plus 20.
    EXPECT_EQ(found->second.expiry, FileTimeToUInt64(record.lastAccess) + 30 * kFileTimeMinute);
    PeerInfo expected = record;
    expected.password.clear();
    ExpectSameRecord(found->second.record, expected);
    EXPECT_TRUE(found->second.record.password.empty());
  }
}

// Without a table the folders themselves are the cache: ids are computed again, expired,
// protected and emptied folders go, and the counter passes every folder's.
TEST_F(CacheTableTest, ScanWithoutTableRebuildsIdsAndDeletesWhatCannotReturn) {
  const std::string fresh = Folder("111/500_2_4_1033_I7");
  const std::string expired = Folder("111/504_2_4_1033_I3");
  const std::string expiredAlone = Folder("222/505_2_4_1033_I50");
  const std::string marked = Folder("333/506_2_4_1033_I60");
  // The two marks have different effects in a scan: a folder with the protected mark is deleted,
  // while one with the enciphered mark comes back as an entry.
  Mark("333/506_2_4_1033_I60", kProtectedMarkName);
  const std::string enciphered = Folder("444/507_2_4_1033_I8");
  Mark("444/507_2_4_1033_I8", kEncipheredMarkName);
  dir_.Write("Temp/loose.tmp", "a loose download");
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(2);
  for (const std::string& folder : {expired, expiredAlone}) {
    // The age is set on the files inside, not on the folder, because the scan judges a folder by
    // its files. Two hours is well past the lifetime of 30 minutes.
    for (const auto& file : fs::directory_iterator(folder)) fs::last_write_time(file.path(), old);
  }

  CFileCacheAttach cache(nullptr);
  SharedCacheSource source = Source();
  source.clock = nullptr;  // the files carry the system's times
  ASSERT_TRUE(LoadSharedCache(&cache, source));
  EXPECT_TRUE(log_.Contains("LoadSharedCache was read via  PersistenceCache for " + temp_));

  const auto entries = Entries(cache);
  // The id is the hash of the message folder, an underscore and the folder name without its
  // counter: 111/500_2_4_1033_I7 becomes 111_500_2_4_1033. Leaving out the counter gives a
  // document the same id whatever number its folder got.
  const std::string freshId = CQDUtil::Hash("111_500_2_4_1033");
  const std::string encipheredId = CQDUtil::Hash("444_507_2_4_1033");
  ASSERT_EQ(entries.size(), 2u);
  ASSERT_EQ(entries.count(freshId), 1u);
  ASSERT_EQ(entries.count(encipheredId), 1u);
  const PeerInfo& record = entries.at(freshId).record;
  EXPECT_EQ(record.folderPath, fresh);
  EXPECT_EQ(record.messageIdHash, "111");
  EXPECT_EQ(record.pagePath, freshId + "/500_2_4_1033_I7/500_2_4_1033_I7.htm");
  EXPECT_EQ(entries.at(freshId).expiry, FileTimeToUInt64(record.lastAccess) + 30 * kFileTimeMinute);
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(enciphered + "/" + kEncipheredMarkName));
  EXPECT_FALSE(fs::exists(expired));
  EXPECT_FALSE(fs::exists(expiredAlone));
  // The message folder 222 held nothing but the expired folder and goes with it. 111 also lost a
  // folder but still holds the fresh one, so it stays.
  EXPECT_FALSE(fs::exists(temp_ + "/222"));
  EXPECT_FALSE(fs::exists(marked));
  EXPECT_FALSE(fs::exists(temp_ + "/333"));
  EXPECT_TRUE(fs::exists(temp_ + "/loose.tmp"));
  // The highest counter, I60, belongs to a folder that this very scan deleted. Deleted folders
  // count too, so that a new folder does not get a number already used.
  EXPECT_EQ(counter_, 60);
}

// Stopping with an empty cache leaves nothing behind: no table and an empty temp folder.
TEST_F(CacheTableTest, EmptyCacheDeletesTableAndEmptiesTempFolder) {
  Folder("111/500_2_4_1033_I7");
  dir_.Write("Temp/CacheTable.txt", "stale");
  CFileCacheAttach cache(nullptr);
  CCacheTable writer;
  writer.SetFolderCache(&cache);
  DWORD error = 0;
  EXPECT_TRUE(writer.WriteCache(temp_, error));
  EXPECT_TRUE(fs::is_empty(temp_));
  // The second call has neither a table nor a folder left to remove. It still succeeds although
  // error is set to 3, so a caller has to go by the return value and not by error.
  EXPECT_TRUE(writer.WriteCache(temp_, error));
  EXPECT_EQ(error, 3u);
  // A writer that was never given a cache fails. It does not treat the missing cache as an empty
  // one, which would mean emptying the temp folder as above.
  CCacheTable orphan;
  EXPECT_FALSE(orphan.WriteCache(temp_, error));
  EXPECT_EQ(error, 13u);
}

// A snapshot of a tree without following links: each entry's kind, content or target.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
  std::map<std::string, std::string> seen;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& path = it->path();
    // Links have to be tested first, because is_directory follows a link and would report a link
    // to a folder as a folder. The iterator does not descend into linked folders by default.
    if (it->is_symlink()) {
      seen[path.string()] = "link:" + fs::read_symlink(path).string();
    } else if (it->is_directory()) {
      seen[path.string()] = "folder";
    } else {
      seen[path.string()] = quodeck::test::ReadFileText(path);
    }
  }
  return seen;
}

// Each field is followed by a semicolon and the line by one more, so the fields a and b give
// "a;b;;" and CR LF. Nothing is escaped or checked, which lets the tests put bad characters into a
// table.
std::string Line(const std::vector<std::string>& fields) {
  std::string line;
  for (const std::string& field : fields) line += field + ";";
  return line + ";\r\n";
}

// Every field of a good line, for `folder` under message id `messageId`, last used a minute ago.
std::vector<std::string> Fields(const std::string& folder, const std::string& messageId, const std::string& id) {
  // Tests overwrite single fields by index, so the order must stay: 0 is the last access, 1 the
  // folder, 5 the page path, 8 and 9 the password flag and proof, 12 the host. The page.htm named
  // here is not the file that Folder writes; a line comes back even though its page does not
  // exist.
  const std::string name = fs::path(folder).filename().string();
  return {std::to_string(kNow - kFileTimeMinute), folder, id, messageId, "500", id + "/" + name + "/page.htm", "12",
          std::to_string(kNow - 2 * kFileTimeMinute), "0", "", "HTTPS", "en", "mail.example.test", "-1"};
}

// A folder whose conversion never finished (its pages were written without a flush and may be
// torn after a crash) never comes back, whether start-up reads a table or scans the folders;
// a finished folder beside it does.
TEST_F(CacheTableTest, AFolderStillMarkedUnfinishedNeverComesBack) {
  for (const bool withTable : {false, true}) {
    SCOPED_TRACE(withTable ? "table" : "scan");
    // Both rounds use the same folder names, so the second has to start from an empty temp folder.
    fs::remove_all(temp_);
    fs::create_directories(temp_);
    const std::string finished = Folder("111/500_2_4_1033_I7");
    const std::string unfinished = Folder("111/501_2_4_1033_I8");
    Mark("111/501_2_4_1033_I8", kUnfinishedMarkName);
    const std::string unfinishedAlone = Folder("222/502_2_4_1033_I9");
    Mark("222/502_2_4_1033_I9", kUnfinishedMarkName);
    if (withTable) {
      // All three lines are well formed and recent. Only the mark on disk can keep the second and
      // third folder out.
      dir_.Write("Temp/CacheTable.txt", Line(Fields(finished, "111", "1001")) + Line(Fields(unfinished, "111", "1002")) +
                                            Line(Fields(unfinishedAlone, "222", "1003")));
    }

    CFileCacheAttach cache([] { return kNow; });
    SharedCacheSource source = Source();
    if (!withTable) source.clock = nullptr;  // the scan reads the files' own times
    ASSERT_TRUE(LoadSharedCache(&cache, source));
    const auto entries = Entries(cache);
    ASSERT_EQ(entries.size(), 1u);
    // The check goes by the folder because the key differs between the rounds: 1001 from the
    // table, a computed hash from the scan.
    EXPECT_EQ(entries.begin()->second.folder, finished);
    EXPECT_TRUE(fs::exists(finished));
    EXPECT_FALSE(fs::exists(unfinished));
    EXPECT_FALSE(fs::exists(unfinishedAlone));
    EXPECT_FALSE(fs::exists(temp_ + "/222"));
  }
}

// Tables someone else wrote: nothing outside the temp folder changes, the good lines come
// back, and each bad one is logged.
TEST_F(CacheTableTest, HostileTablesTouchNothingOutsideTheTempFolder) {
  TempDir sentinelDir("sentinel");
  const std::string sentinel = fs::canonical(sentinelDir.path()).string();
  sentinelDir.Write("keep/file.txt", "keep me");
  // This tree is laid out like a message folder with a converted folder in it, so only its place
  // outside the temp folder can protect it, not its shape.
  sentinelDir.Write("123/500_I1/500_I1.htm", "outside");
  // The links stand at both levels of the layout: 777 is itself a link in place of a message
  // folder, while 888 is a real message folder with a link in place of the converted one.
  fs::create_directory_symlink(sentinel + "/123", temp_ + "/777");
  fs::create_directories(temp_ + "/888");
  fs::create_directory_symlink(sentinel + "/keep", temp_ + "/888/500_I2");
  const std::string good = Folder("111/good_I20");
  const std::string dupFirst = Folder("111/a_I5");
  const std::string dupSecond = Folder("111/b_I6");
  const std::string huge = Folder("111/h_I99999999999999999999999");
  const std::string hashed = Folder("555/p_I3");
  const std::string marked = Folder("556/m_I4");
  Mark("556/m_I4", kProtectedMarkName);
  const auto sentinelBefore = Snapshot(sentinel);

  // Ninety minutes is past the lifetime of 30, so such a line cannot bring back an entry. What it
  // could do is get the folder it names deleted, and that is what the outside paths are tried
  // with.
  const std::string expired = std::to_string(kNow - 90 * kFileTimeMinute);
  struct Case {
    const char* name;
    std::vector<std::string> fields;  // empty: `raw` is the line
    std::string raw;
    std::string logged;
  };
  // All these lines share the id x. That causes no clash, because none of them gets as far as
  // being added to the cache.
  auto expiredFields = [&](const std::string& folder, const std::string& messageId) {
    std::vector<std::string> fields = Fields(folder, messageId, "x");
    fields[0] = expired;
    return fields;
  };
  // Takes the fields by value, so changing one of them leaves the caller's good line as it was.
  auto with = [&](std::vector<std::string> fields, std::size_t index, const std::string& value) {
    fields[index] = value;
    return fields;
  };
  const std::string outside = "ReadCache left alone a folder outside the cache layout ";
  std::vector<Case> cases = {
      {"absolute", expiredFields(sentinel + "/123/500_I1", "123"), "", outside + sentinel + "/123/500_I1"},
      {"dot-dot", expiredFields(temp_ + "/123/../../../" + fs::path(sentinel).filename().string() + "/123/500_I1", "123"),
       "", outside + temp_ + "/123/../../../"},
      {"temp itself", expiredFields(temp_, "Temp"), "", outside + temp_},
      {"message folder alone", expiredFields(temp_ + "/111", "111"), "", outside + temp_ + "/111"},
      {"linked message folder", expiredFields(temp_ + "/777/500_I1", "777"), "", outside + temp_ + "/777/500_I1"},
      {"link leading out", Fields(temp_ + "/888/500_I2", "888", "link"), "", outside + temp_ + "/888/500_I2"},
      {"NUL", with(Fields(good, "111", "nul"), 12, std::string("ho\0st", 5)), "", "ReadCache skipped line 7: control"},
      {"overlong field", with(Fields(good, "111", "long"), 12, std::string(2048, 'h')), "",
       "ReadCache skipped line 8: field over 2047"},
      {"overlong line", {}, std::string(40000, 'x') + "\r\n", "ReadCache skipped line 9: line too long"},
      {"missing fields", {}, "1;2;3;\r\n", "ReadCache skipped line 10: "},
      {"last access past 64 bits", with(Fields(good, "111", "max"), 0, "18446744073709551610"), "",
       "ReadCache skipped line 11: last access"},
      {"expiry past 64 bits", with(Fields(good, "111", "max2"), 0, "9223372036854775800"), "",
       "ReadCache skipped line 12: expiry out of range"},
      {"huge counter", Fields(huge, "111", "huge"), "", "ReadCache skipped line 13: conversion counter"},
      {"CR in a field", with(Fields(good, "111", "cr"), 4, "50\r0"), "", "ReadCache skipped line 14: control"},
      {"protected with a product hash", with(with(Fields(hashed, "555", "hashed"), 8, "1"), 9, CQDUtil::Hash("pw")),
       "", "ReadCache dropped line 15: a protected folder without a password proof"},
      {"unprotected for a marked folder", Fields(marked, "556", "marked"), "",
       "ReadCache dropped line 16: a protected folder on an unprotected line"},
      {"good", Fields(good, "111", "good"), "", ""},
      {"duplicate key, first", Fields(dupFirst, "111", "dup"), "", ""},
      {"duplicate key, second", Fields(dupSecond, "111", "dup"), "", "ReadCache AddFile failed " + dupSecond},
      {"same folder twice", Fields(good, "111", "again"), "", "ReadCache skipped line 20: its folder is cached"},
  };
  std::string table;
  for (const Case& c : cases) table += c.fields.empty() ? c.raw : Line(c.fields);
  dir_.Write("Temp/CacheTable.txt", table);

  CFileCacheAttach cache([] { return kNow; });
  ASSERT_TRUE(LoadSharedCache(&cache, Source()));

  for (const Case& c : cases) {
    // The good line and the first of the two duplicates have no text to look for; the entries
    // checked below speak for them.
    if (!c.logged.empty()) {
      EXPECT_TRUE(log_.Contains(c.logged)) << c.name;
    }
  }
  EXPECT_EQ(Snapshot(sentinel), sentinelBefore);
  const auto entries = Entries(cache);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries.at("good").folder, good);
  // The first line with a key wins. The second is refused by AddFile, and its folder goes because
  // no entry refers to it.
  EXPECT_EQ(entries.at("dup").folder, dupFirst);
  EXPECT_TRUE(fs::exists(dupFirst));
  EXPECT_FALSE(fs::exists(dupSecond));
  EXPECT_FALSE(fs::exists(hashed));
  EXPECT_FALSE(fs::exists(marked));
  EXPECT_FALSE(fs::exists(huge));  // no line brought it back
  EXPECT_TRUE(fs::is_symlink(temp_ + "/777"));
  EXPECT_TRUE(fs::is_symlink(temp_ + "/888/500_I2"));
  // The highest counter that can be used is that of good_I20. The one of
  // h_I99999999999999999999999 does not fit into 64 bits and is passed over.
  EXPECT_EQ(counter_, 20);
  EXPECT_FALSE(fs::exists(Table()));
}

// A table that names only some of the folders on disk (cut short by a crash, or written before
// conversions a stop interrupted): the folders it names come back, every other folder of the
// layout goes, unfinished or not, with its message folder when nothing is left there; links,
// loose files and everything outside the temporary folder stay.
TEST_F(CacheTableTest, FoldersNoLineNamesGoAtStart) {
  TempDir sentinelDir("sentinel");
  const std::string sentinel = fs::canonical(sentinelDir.path()).string();
  sentinelDir.Write("123/500_I1/500_I1.htm", "outside");
  const auto sentinelBefore = Snapshot(sentinel);
  fs::create_directory_symlink(sentinel, temp_ + "/777");
  fs::create_directories(temp_ + "/888");
  fs::create_directory_symlink(sentinel + "/123", temp_ + "/888/500_I2");
  // The real folder beside the link is removed, but 888 itself stays, since the link is still in
  // it.
  const std::string extra888 = Folder("888/501_I3");
  const std::string named = Folder("111/500_2_4_1033_I7");
  const std::string besideNamed = Folder("111/501_2_4_1033_I8");
  const std::string unfinished = Folder("111/502_2_4_1033_I9");
  Mark("111/502_2_4_1033_I9", kUnfinishedMarkName);
  const std::string cutLine = Folder("222/503_2_4_1033_I10");
  const std::string alone = Folder("333/504_2_4_1033_I11");
  Mark("333/504_2_4_1033_I11", kUnfinishedMarkName);
  // Message folder 444 holds no converted folder, only this file, and is removed together with it.
  // The loose file directly in the temp folder stays.
  dir_.Write("Temp/444/loose-in-message-folder.txt", "x");
  dir_.Write("Temp/loose.tmp", "a loose download");
  // The last line was cut by the crash: it names its folder, but is no line.
  const std::string cut = Line(Fields(cutLine, "222", "1002"));
  // Only the first line is complete, so one entry is expected even though the cut line was written
  // for a folder that exists.
  dir_.Write("Temp/CacheTable.txt", Line(Fields(named, "111", "1001")) + cut.substr(0, cut.size() / 2));

  CFileCacheAttach cache([] { return kNow; });
  ASSERT_TRUE(LoadSharedCache(&cache, Source()));
  const auto entries = Entries(cache);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries.at("1001").folder, named);
  EXPECT_TRUE(fs::exists(named + "/500_2_4_1033_I7.htm"));
  for (const std::string& gone : {besideNamed, unfinished, cutLine, alone, extra888, temp_ + "/222", temp_ + "/333",
                                  temp_ + "/444"}) {
    EXPECT_FALSE(fs::exists(gone)) << gone;
  }
  EXPECT_TRUE(log_.Contains("ReadCache removed folder " + besideNamed + ": no line of the table names it"));
  EXPECT_TRUE(fs::is_symlink(temp_ + "/777"));
  EXPECT_TRUE(fs::is_symlink(temp_ + "/888/500_I2"));
  EXPECT_TRUE(fs::exists(temp_ + "/loose.tmp"));
  EXPECT_EQ(Snapshot(sentinel), sentinelBefore);
  EXPECT_EQ(counter_, 11);  // the counter still passes every folder that was there
}

// A line whose page path would send the show out of its folder is skipped (its folder then goes
// with the other folders no line names); a page inside the folder, however it is spelt, passes.
TEST_F(CacheTableTest, ALineWhosePagePathLeavesItsFolderIsSkipped) {
  struct Case {
    const char* name;
    const char* page;  // after "<id>/"; "@" stands for the line's own folder name
    bool kept;
  };
  const std::vector<Case> cases = {
      {"page in its folder", "@/@.htm", true},
      {"page in a sub-folder", "@/img/p1.png", true},
      {"escaped name", "@/%70age.htm", true},
      {"no page path", nullptr, true},
      {"dot-dot out", "@/../../../etc/passwd.htm", false},
      {"dot-dot to a sibling", "@/../other_I1/other_I1.htm", false},
      {"escaped dot-dot", "@/%2e%2e/other_I1/p.htm", false},
      {"backslash dot-dot", "@\\..\\other_I1\\p.htm", false},
      {"another folder", "other_I1/p.htm", false},
      {"the folder itself", "@", false},
      {"absolute", "/etc/passwd", false},
      {"no cache id", "", false},
      {"a mark file", "@/.qd-unfinished", false},
  };
  std::string table;
  std::vector<std::string> folders;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string name = "50" + std::to_string(i) + "_I" + std::to_string(i + 1);
    folders.push_back(Folder("111/" + name));
    std::vector<std::string> fields = Fields(folders.back(), "111", "id" + std::to_string(i));
    if (cases[i].page == nullptr) {
      fields[5].clear();
    } else if (std::string(cases[i].page).empty()) {
      fields[5] = name + ".htm";
    } else {
      std::string page = cases[i].page;
      // For the first case "@/@.htm" becomes "500_I1/500_I1.htm", and the id goes in front of it
      // below. The loop ends because a folder name contains no "@".
      for (std::size_t at = page.find('@'); at != std::string::npos; at = page.find('@')) page.replace(at, 1, name);
      fields[5] = "id" + std::to_string(i) + "/" + page;
    }
    table += Line(fields);
  }
  dir_.Write("Temp/CacheTable.txt", table);
  CFileCacheAttach cache([] { return kNow; });
  ASSERT_TRUE(LoadSharedCache(&cache, Source()));
  const auto entries = Entries(cache);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // Entry, folder and log line have to agree. A skipped line counts as no line at all, so its
    // folder is deleted like any other that the table does not name.
    EXPECT_EQ(entries.count("id" + std::to_string(i)), cases[i].kept ? 1u : 0u);
    EXPECT_EQ(fs::exists(folders[i]), cases[i].kept);
    EXPECT_EQ(log_.Contains("ReadCache skipped line " + std::to_string(i + 1) + ": its page path leaves its folder " +
                            folders[i]),
              !cases[i].kept);
  }
}

// The line format on its own: what is written reads back, a field that would break the line is
// refused, and only an HMAC's Base64 passes as a password proof.
TEST(CacheTableLineTest, FormatAndParseAgree) {
  PeerInfo record = Record("9", "42", "/t/42/f_I1", kNow);
  record.passwordFlag = 1;
  record.passwordHash = Proof("pw");
  record.password = "pw";
  std::string line;
  ASSERT_TRUE(quodeck::extension::FormatCacheTableLine(record, line));
  // The proof cannot cause a false hit, as its Base64 ends in "=" right before the separator.
  EXPECT_EQ(line.find("pw;"), std::string::npos);
  quodeck::extension::CacheTableLine parsed;
  std::string problem;
  // The parser gets the line without its final character, as a reader that splits the table at
  // line feeds would pass it on.
  ASSERT_TRUE(quodeck::extension::ParseCacheTableLine(line.substr(0, line.size() - 1), parsed, problem)) << problem;
  record.password.clear();
  ExpectSameRecord(parsed.record, record);
  // Each of these would end the field or the line too early when read back, so the record is
  // refused as a whole and not written in an altered form.
  for (const char* bad : {"a;b", "a\rb", "a\nb"}) {
    PeerInfo broken = record;
    broken.language = bad;
    EXPECT_FALSE(quodeck::extension::FormatCacheTableLine(broken, line)) << bad;
  }
  EXPECT_TRUE(quodeck::extension::IsPasswordProof(Proof("x")));
  EXPECT_FALSE(quodeck::extension::IsPasswordProof(CQDUtil::Hash("x")));
  // An HMAC-SHA256 has 32 bytes, which in Base64 are 43 characters and one "=". Forty-four times A
  // has the right length but lacks the padding, so length alone does not make a proof.
  EXPECT_FALSE(quodeck::extension::IsPasswordProof(std::string(44, 'A')));
}

}  // namespace
