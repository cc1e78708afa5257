/*
 * Exercises file and folder helpers on a real temporary folder, checking contents, permission bits
 * and the number of entries left afterwards. The whole-file calls let a fill callback write a
 * temporary, which takes the target's name only if the callback succeeds. The private-file and
 * private-folder calls judge type, owner and mode before accepting a path. The HeldFile tests run
 * a second thread against a held file, so there the order of letting go, waiting and joining
 * decides whether a test ends at all.
 */
#include "platform/win32/WholeFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/win32/Errors.h"
#include "tests/support/files/TempDir.h"

namespace {

using platform::win32::AwaitFileLetGo;
using platform::win32::HeldFile;
using platform::win32::CreateFileDurably;
using platform::win32::CreateDerivedFileWhole;
using platform::win32::CreateFileWhole;
using platform::win32::MakePrivateFolder;
using platform::win32::ReadPrivateFile;
using platform::win32::ReplaceDerivedFileWhole;
using platform::win32::ReplaceFileWhole;
using platform::win32::SyncFolderFiles;
using platform::win32::WholeFileWriter;
using quodeck::test::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Asks about the path itself, so a link reports its own mode and not that of its destination. The
// mask keeps the setuid, setgid and sticky bits, so an unexpected one of those fails a comparison
// too.
unsigned ModeOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Counts direct entries only, with a link as one entry and without descending into folders. A
// temporary left behind shows up as one entry too many.
std::size_t EntriesIn(const fs::path& folder) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST(ReplaceFileWhole, WritesWithTheModeGivenAndLeavesNoTemporary) {
  TempDir dir("wholefile");
  const std::string target = dir / "secret";
  ASSERT_EQ(ReplaceFileWhole(target, "first", 0600), ERROR_SUCCESS);
  EXPECT_EQ(quodeck::test::ReadFileText(target), "first");
  EXPECT_EQ(ModeOf(target), 0600u);
  // The second call changes both length and mode, which shows that the mode comes from the
  // argument and is not inherited from the file being replaced.
  ASSERT_EQ(ReplaceFileWhole(target, "second, longer", 0644), ERROR_SUCCESS);
  EXPECT_EQ(quodeck::test::ReadFileText(target), "second, longer");
  EXPECT_EQ(ModeOf(target), 0644u);
  EXPECT_EQ(EntriesIn(dir.path()), 1u);
}

TEST(ReplaceFileWhole, AFailedFillKeepsTheOldFileAndRemovesTheTemporary) {
  TempDir dir("wholefile");
  const std::string target = dir.Write("settings.xml", "old");
  // The fill has already written bytes when it reports failure. Its own error code must come back
  // to the caller, and the half-written bytes must never reach the target's name.
  const DWORD err = ReplaceFileWhole(target, 0600, [](WholeFileWriter& out) {
    out.Write("half of the new");
    return ERROR_DISK_FULL;
  });
  EXPECT_EQ(err, ERROR_DISK_FULL);
  EXPECT_EQ(quodeck::test::ReadFileText(target), "old");
  EXPECT_EQ(EntriesIn(dir.path()), 1u);
  // A throwing fill is a failure too, not an escape.
  EXPECT_EQ(ReplaceFileWhole(target, 0600, [](WholeFileWriter&) -> DWORD { throw 1; }), ERROR_GEN_FAILURE);
  EXPECT_EQ(quodeck::test::ReadFileText(target), "old");
}

TEST(ReplaceFileWhole, ALinkAtTheTargetIsReplacedNotWrittenThrough) {
  TempDir dir("wholefile");
  const std::string victim = dir.Write("victim", "untouched");
  const std::string target = dir / "target";
  fs::create_symlink(victim, target);
  // Renaming over a link replaces the link's own directory entry. Opening the target for writing
  // would have followed it and overwritten the victim.
  ASSERT_EQ(ReplaceFileWhole(target, "new", 0600), ERROR_SUCCESS);
  EXPECT_EQ(quodeck::test::ReadFileText(victim), "untouched");
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(quodeck::test::ReadFileText(target), "new");
}

TEST(ReplaceFileWhole, TheTemporaryHasItsFinalModeFromItsCreation) {
  // Whatever the umask, nobody may open the temporary between its creation and a chmod: while
  // the fill runs, the only other entry in the folder already has exactly the asked mode.
  TempDir dir("wholefile");
  // With a umask of 0 the system strips no bits, so a temporary created too wide would show its
  // real mode. The umask belongs to the whole process, so the old one is put back before the
  // results are judged.
  const mode_t oldMask = ::umask(0);
  const DWORD err = ReplaceFileWhole(dir / "secret", 0600, [&](WholeFileWriter& out) -> DWORD {
    // The folder started empty and the target does not exist yet, so what the loop sees during the
    // fill is the temporary.
    for (const auto& entry : fs::directory_iterator(dir.path())) EXPECT_EQ(ModeOf(entry.path().string()), 0600u);
    return out.Write("s3cret");
  });
  ::umask(oldMask);
  EXPECT_EQ(err, ERROR_SUCCESS);
}

// The durable and the derived (unflushed) creation answer alike.
TEST(CreateFileWhole, KeepsWhateverIsAlreadyThere) {
  using Create = DWORD (*)(const std::string&, unsigned, const std::function<DWORD(WholeFileWriter&)>&);
  // Both functions are converted to one pointer type, so the same checks run against each, with a
  // fresh folder per pass.
  for (const Create create : {Create{CreateFileWhole}, Create{CreateDerivedFileWhole}}) {
    TempDir dir("wholefile");
    const std::string first = dir / "secret";
    ASSERT_EQ(create(first, 0600, [](WholeFileWriter& out) { return out.Write("first"); }), ERROR_SUCCESS);
    EXPECT_EQ(ModeOf(first), 0600u);
    // Creation never overwrites: the second fill's bytes are dropped, and the caller learns that
    // the name was taken.
    EXPECT_EQ(create(first, 0600, [](WholeFileWriter& out) { return out.Write("second"); }), ERROR_FILE_EXISTS);
    EXPECT_EQ(quodeck::test::ReadFileText(first), "first");
    // A link planted at the name stays a link, and its destination is not written.
    const std::string victim = dir.Write("victim", "untouched");
    const std::string link = dir / "link";
    fs::create_symlink(victim, link);
    EXPECT_EQ(create(link, 0600, [](WholeFileWriter& out) { return out.Write("x"); }), ERROR_FILE_EXISTS);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(quodeck::test::ReadFileText(victim), "untouched");
    // A failed fill leaves no file at the name.
    EXPECT_EQ(create(dir / "failed", 0600, [](WholeFileWriter&) -> DWORD { return ERROR_WRITE_FAULT; }), ERROR_WRITE_FAULT);
    // The three entries are the first file, the victim and the link. The refused and failed
    // creations added nothing.
    EXPECT_EQ(EntriesIn(dir.path()), 3u);  // no temporary left behind
  }
}

TEST(MakePrivateFolder, CreatesNarrowsAndRefuses) {
  TempDir dir("privatefolder");
  // The flag starts out true, so finding it false afterwards proves that the call sets it even
  // when there was nothing to narrow.
  bool narrowed = true;
  const mode_t oldMask = ::umask(0077);
  // None of a, a/b and a/b/var exists yet, so the missing parents have to be created along with
  // the folder itself.
  const std::string fresh = dir / "a/b/var";
  EXPECT_EQ(MakePrivateFolder(fresh, narrowed), ERROR_SUCCESS);
  ::umask(oldMask);
  EXPECT_FALSE(narrowed);
  EXPECT_EQ(ModeOf(fresh), 0700u);

  const std::string wide = dir.MakeDir("wide");
  ::chmod(wide.c_str(), 0755);
  // The first call takes 0755 down to 0700 and reports it. The second finds 0700 already there and
  // has to reset the flag to false.
  EXPECT_EQ(MakePrivateFolder(wide, narrowed), ERROR_SUCCESS);
  EXPECT_TRUE(narrowed);
  EXPECT_EQ(ModeOf(wide), 0700u);
  EXPECT_EQ(MakePrivateFolder(wide, narrowed), ERROR_SUCCESS);
  EXPECT_FALSE(narrowed);

  const std::string elsewhere = dir.MakeDir("elsewhere");
  ::chmod(elsewhere.c_str(), 0755);
  const std::string link = dir / "link";
  fs::create_symlink(elsewhere, link);
  // Following the link would have changed the mode of a folder the caller never named, so a link
  // is refused even though it leads to a real folder.
  EXPECT_EQ(MakePrivateFolder(link, narrowed), ERROR_CANT_ACCESS_FILE);
  EXPECT_EQ(ModeOf(elsewhere), 0755u);  // the link's destination is left alone
  EXPECT_EQ(MakePrivateFolder(dir.Write("file", "x"), narrowed), ERROR_CANT_ACCESS_FILE);
}

TEST(MakePrivateFolder, RefusesAFolderOfAnotherUser) {
  // Only a privileged process can give a folder away, so without root the situation cannot be set
  // up and the test is skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  TempDir dir("privatefolder");
  const std::string planted = dir.MakeDir("var");
  ::chmod(planted.c_str(), 0777);
  ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);  // nobody
  bool narrowed = true;
  // Ownership decides before the mode does: the folder is wide open at 0777, yet it is refused and
  // left at 0777 instead of being narrowed and accepted.
  EXPECT_EQ(MakePrivateFolder(planted, narrowed), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(narrowed);
  EXPECT_EQ(ModeOf(planted), 0777u);
}

TEST(ReplaceFileWhole, AMissingFolderFails) {
  TempDir dir("wholefile");
  // Unlike MakePrivateFolder, the replacement does not create missing parent folders.
  EXPECT_NE(ReplaceFileWhole(dir / "no/such/file", "x", 0600), ERROR_SUCCESS);
}

TEST(ReadPrivateFile, ReadsAnOwnerOnlyFile) {
  TempDir dir("privatefile");
  const std::string path = dir.Write("key", "s3cret");
  ::chmod(path.c_str(), 0600);
  std::string bytes;
  // The second argument is the largest size accepted, in bytes; the six bytes here fit well within
  // 64.
  EXPECT_EQ(ReadPrivateFile(path, 64, bytes), ERROR_SUCCESS);
  EXPECT_EQ(bytes, "s3cret");
}

TEST(ReadPrivateFile, RefusesWhatIsNotAPrivateRegularFileOfOurs) {
  TempDir dir("privatefile");
  const std::string good = dir.Write("good", "s3cret");
  ::chmod(good.c_str(), 0600);
  // One stray bit is enough for a refusal: 0640 lets the group read, and 0602 lets others write
  // without letting them read.
  const std::string groupReadable = dir.Write("group", "x");
  ::chmod(groupReadable.c_str(), 0640);
  const std::string worldWritable = dir.Write("world", "x");
  ::chmod(worldWritable.c_str(), 0602);
  const std::string link = dir / "link";
  fs::create_symlink(good, link);
  const std::string fifo = dir / "fifo";
  // A plain blocking open of a FIFO for reading waits for a writer, and none ever comes here, so
  // the type must be found out without such a wait.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // One byte over the limit of 64 used below, so the refusal is tested right at its edge.
  const std::string big = dir.Write("big", std::string(65, 'x'));
  ::chmod(big.c_str(), 0600);

  struct Case {
    std::string path;
    DWORD expected;
  } cases[] = {
      {groupReadable, ERROR_ACCESS_DENIED}, {worldWritable, ERROR_ACCESS_DENIED},
      {link, ERROR_CANT_ACCESS_FILE},       {fifo, ERROR_CANT_ACCESS_FILE},
      {dir.str(), ERROR_CANT_ACCESS_FILE},  {big, ERROR_FILE_TOO_LARGE},
      {dir / "missing", ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    // The buffer starts with old text, so an empty one afterwards shows that a refusal also clears
    // the output and a caller cannot mistake earlier bytes for the file's.
    std::string bytes = "stale";
    EXPECT_EQ(ReadPrivateFile(c.path, 64, bytes), c.expected) << c.path;
    EXPECT_TRUE(bytes.empty()) << c.path;
  }
}

TEST(ReadPrivateFile, RefusesAFileOwnedByAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  TempDir dir("privatefile");
  const std::string path = dir.Write("planted", "not ours");
  ::chmod(path.c_str(), 0600);
  // The mode stays at 0600, so only the owner is wrong. Root could read the file regardless, which
  // means that the refusal has to come from the helper's own ownership check.
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);  // nobody
  std::string bytes;
  EXPECT_EQ(ReadPrivateFile(path, 64, bytes), ERROR_ACCESS_DENIED);
}

}  // namespace

namespace {

// The unflushed replacement still renames a whole file into place: old bytes or new, its mode
// from its creation, a link at the target replaced and its destination left alone.
TEST(ReplaceDerivedFileWhole, ReplacesWholeLikeTheDurableOne) {
  TempDir dir("wholefile");
  const std::string target = dir / "page.htm";
  const std::string elsewhere = dir / "elsewhere";
  struct Step {
    const char* bytes;
    unsigned mode;
  };
  // The steps go from short to long to empty, each with another mode. The last one shows that
  // empty contents are a valid replacement that leaves a file of length zero.
  for (const Step& step : {Step{"first", 0644}, Step{"second, longer", 0600}, Step{"", 0640}}) {
    ASSERT_EQ(ReplaceDerivedFileWhole(target, step.bytes, step.mode), ERROR_SUCCESS) << step.bytes;
    EXPECT_EQ(quodeck::test::ReadFileText(target), step.bytes);
    EXPECT_EQ(ModeOf(target), step.mode) << step.bytes;
  }

  dir.Write("elsewhere", "kept");
  const std::string link = dir / "linked.htm";
  fs::create_symlink(elsewhere, link);
  ASSERT_EQ(ReplaceDerivedFileWhole(link, "page", 0600), ERROR_SUCCESS);
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(quodeck::test::ReadFileText(link), "page");
  EXPECT_EQ(quodeck::test::ReadFileText(elsewhere), "kept");
  // The three entries are the page, the file the link pointed to, and the former link, which is
  // now a regular file.
  EXPECT_EQ(EntriesIn(dir.path()), 3u);  // no temporary left behind
  EXPECT_NE(ReplaceDerivedFileWhole((dir / "missing/page.htm"), "x", 0600), ERROR_SUCCESS);
  // Filled by a writer: a failed fill keeps the old file.
  ASSERT_EQ(ReplaceDerivedFileWhole(target, 0600, [](WholeFileWriter& out) { return out.Write("filled"); }), ERROR_SUCCESS);
  // The fill writes first and then fails, so keeping the old bytes depends on the write having
  // gone to a temporary.
  EXPECT_EQ(ReplaceDerivedFileWhole(target, 0600, [](WholeFileWriter& out) {
              out.Write("half");
              return static_cast<DWORD>(ERROR_WRITE_FAULT);
            }),
            ERROR_WRITE_FAULT);
  EXPECT_EQ(quodeck::test::ReadFileText(target), "filled");
  EXPECT_EQ(EntriesIn(dir.path()), 3u);
}

// A folder of pages, links and sub-folders is flushed without touching what the links name; a
// folder that is a link or missing is refused.
TEST(SyncFolderFiles, FlushesTheFolderAndRefusesWhatIsNoFolder) {
  TempDir dir("wholefile");
  fs::create_directories(dir.path() / "pages/sub");
  for (int i = 0; i < 300; ++i) dir.Write("pages/p" + std::to_string(i) + ".htm", "page");  // more than a batch
  dir.Write("outside", "outside");
  fs::create_symlink(dir / "outside", dir.path() / "pages/link");
  fs::create_symlink(dir.path() / "pages", dir.path() / "linked-folder");
  ::mkfifo((dir / "pages/fifo").c_str(), 0600);  // never opened for reading: that could block

  EXPECT_EQ(SyncFolderFiles(dir / "pages"), ERROR_SUCCESS);
  // A trailing slash on the folder's name makes no difference to the result.
  EXPECT_EQ(SyncFolderFiles(dir / "pages/"), ERROR_SUCCESS);
  EXPECT_EQ(quodeck::test::ReadFileText(dir / "outside"), "outside");
  // A link to a folder and a regular file give the same refusal, while a missing name has its own
  // code, so a caller can tell the two situations apart.
  EXPECT_EQ(SyncFolderFiles(dir / "linked-folder"), ERROR_CANT_ACCESS_FILE);
  EXPECT_EQ(SyncFolderFiles(dir / "pages/p1.htm"), ERROR_CANT_ACCESS_FILE);
  EXPECT_EQ(SyncFolderFiles(dir / "missing"), ERROR_FILE_NOT_FOUND);
}

TEST(CreateFileDurably, CreatesAnEmptyFileKeepsOneThereAndRefusesALink) {
  TempDir dir("wholefile");
  const std::string mark = dir / "mark";
  ASSERT_EQ(CreateFileDurably(mark, 0600), ERROR_SUCCESS);
  EXPECT_TRUE(fs::is_regular_file(mark));
  EXPECT_EQ(fs::file_size(mark), 0u);
  EXPECT_EQ(ModeOf(mark), 0600u);

  dir.Write("kept", "bytes");
  // A file already there counts as success here, where CreateFileWhole answers ERROR_FILE_EXISTS.
  // The caller is promised that the file exists, not that this call made it.
  EXPECT_EQ(CreateFileDurably(dir / "kept", 0600), ERROR_SUCCESS);
  EXPECT_EQ(quodeck::test::ReadFileText(dir / "kept"), "bytes");

  // The link dangles on purpose: an ordinary creating open would follow it and make the target, so
  // the check below that no target appeared is what proves the link was not followed.
  fs::create_symlink(dir / "target", dir.path() / "link");
  EXPECT_EQ(CreateFileDurably(dir / "link", 0600), ERROR_CANT_ACCESS_FILE);
  EXPECT_FALSE(fs::exists(dir / "target"));
  fs::create_directory(dir.path() / "folder");
  EXPECT_NE(CreateFileDurably(dir / "folder", 0600), ERROR_SUCCESS);
  EXPECT_NE(CreateFileDurably(dir / "missing/mark", 0600), ERROR_SUCCESS);
}

// Starts AwaitFileLetGo(path) on another thread; the future is ready once it returned.
std::future<DWORD> AwaitElsewhere(const std::string& path) {
  // The path is captured by value because the thread may outlive the caller's string. A future
  // from std::async waits in its destructor for the call to finish, so a file that is never let go
  // would hang the test instead of failing it.
  return std::async(std::launch::async, [path] { return AwaitFileLetGo(path); });
}

TEST(HeldFile, AWaiterGoesOnOnlyOnceTheFileIsLetGo) {
  TempDir dir("heldfile");
  const std::string path = dir / "mark";
  HeldFile held;
  ASSERT_EQ(HeldFile::Create(path, 0600, held), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_TRUE(held.Held());
  EXPECT_TRUE(fs::is_regular_file(path));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);

  std::future<DWORD> waiter = AwaitElsewhere(path);
  // A timeout is the wanted outcome here, as it means that the waiter is still blocked. The short
  // waits bound how long that is watched, while the ten seconds further down are only a generous
  // limit for a waiter that should already be free.
  EXPECT_EQ(waiter.wait_for(150ms), std::future_status::timeout) << "the waiter went on while the file was held";
  EXPECT_EQ(held.Flush(), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout) << "a flush alone does not let the file go";
  // Letting go is what frees the waiter, and it must come before the long wait below.
  held.LetGo();
  EXPECT_FALSE(held.Held());
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiter.get(), static_cast<DWORD>(ERROR_SUCCESS));
  // Let go, the file stays, and a wait returns at once.
  EXPECT_TRUE(fs::is_regular_file(path));
  EXPECT_EQ(AwaitFileLetGo(path), static_cast<DWORD>(ERROR_SUCCESS));
}

TEST(HeldFile, TheHoldMovesWithTheObjectAndEndsWithIt) {
  TempDir dir("heldfile");
  const std::string path = dir / "mark";
  // Declared outside the block so that it outlives the holder. Inside, it would be destroyed
  // before the holder, and its destructor would wait for a file that could no longer be let go.
  std::future<DWORD> waiter;
  {
    HeldFile first;
    ASSERT_EQ(HeldFile::Create(path, 0600, first), static_cast<DWORD>(ERROR_SUCCESS));
    HeldFile second(std::move(first));
    // After the move the hold has one owner. The emptied object reports nothing held, and its
    // Flush fails with ERROR_INVALID_HANDLE instead of reaching the file.
    EXPECT_FALSE(first.Held());
    EXPECT_TRUE(second.Held());
    EXPECT_EQ(first.Flush(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    waiter = AwaitElsewhere(path);
    EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout);
  }
  // Nothing called LetGo: the end of the block destroyed the second object, and that alone ended
  // the hold.
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiter.get(), static_cast<DWORD>(ERROR_SUCCESS));
}

TEST(HeldFile, ASecondMakerWaitsForTheFirstAndKeepsTheFile) {
  TempDir dir("heldfile");
  const std::string path = dir / "mark";
  HeldFile first;
  ASSERT_EQ(HeldFile::Create(path, 0600, first), static_cast<DWORD>(ERROR_SUCCESS));
  // Writing through a separate stream works during the hold, so a hold keeps out other makers and
  // waiters but not ordinary writes.
  std::ofstream(path, std::ios::app) << "kept";
  // Written by the second thread and read by this one while both run, hence atomic.
  std::atomic<bool> made{false};
  std::thread second([&] {
    // This object's own hold ends with the lambda, so nothing is held any more after the join.
    HeldFile again;
    EXPECT_EQ(HeldFile::Create(path, 0600, again), static_cast<DWORD>(ERROR_SUCCESS));
    made = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(made.load()) << "two makers held the file at once";
  // The first hold has to end before the join. In the other order this thread would wait for the
  // second, and the second for this one.
  first.LetGo();
  second.join();
  EXPECT_TRUE(made.load());
  // The four bytes are the text appended during the first hold; truncating on the second creation
  // would have left 0.
  EXPECT_EQ(fs::file_size(path), 4u) << "an existing file is kept as it is";
}

TEST(HeldFile, RefusesWhatIsNotARegularFileAndWaitsForNothingMissing) {
  TempDir dir("heldfile");
  const std::string target = dir / "target";
  std::ofstream(target) << "x";
  const std::string link = dir / "link";
  fs::create_symlink(target, link);
  const std::string folder = dir / "folder";
  fs::create_directory(folder);
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  // Making and waiting must judge the type alike, so each path goes through both. The FIFO has no
  // other end open, so a call that blocked on it would hang the test.
  struct Case {
    const char* what;
    std::string path;
  } cases[] = {{"a link", link}, {"a folder", folder}, {"a FIFO", fifo}};
  for (const Case& c : cases) {
    HeldFile held;
    EXPECT_EQ(HeldFile::Create(c.path, 0600, held), static_cast<DWORD>(ERROR_CANT_ACCESS_FILE)) << c.what;
    EXPECT_FALSE(held.Held()) << c.what;
    EXPECT_EQ(AwaitFileLetGo(c.path), static_cast<DWORD>(ERROR_CANT_ACCESS_FILE)) << c.what;
  }
  EXPECT_EQ(fs::file_size(target), 1u) << "the link's target was touched";
  // A missing file is reported at once: the waiter does not wait for it to appear.
  EXPECT_EQ(AwaitFileLetGo(dir / "missing"), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  HeldFile none;
  // The missing parent folder is not created, and the failed call leaves the object holding
  // nothing.
  EXPECT_NE(HeldFile::Create(dir / "no-folder/mark", 0600, none), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_FALSE(none.Held());
}

}  // namespace
