// The file operations that never follow a link: each test builds a tree with links pointing at
// an "outside" folder beside it and proves that nothing outside is read, changed or removed.
#include "platform/win32/FileOps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win32/Errors.h"
#include "tests/support/files/TempDir.h"

namespace {

namespace fs = std::filesystem;
using platform::win32::EntryKind;
using platform::win32::FolderEntry;
using quodeck::test::TempDir;

// Runs the platform::win32 file operations on a small tree made anew for each test, then compares
// the returned code and what is on disk afterwards. SetUp makes the two folders, and tests that
// need the full mix of entries call Populate before anything else. StatOf uses lstat, so it
// describes a link and not its target, and MakeOld gives an entry a known past time against which
// a later change shows. For the transform operations a Recorder travels as the context pointer:
// its callback logs and inverts each chunk, and Inverted computes the content to expect.
struct stat StatOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Sets the last-write (and last-access) time of `path` to 5 March 2011 07:04:09.008 UTC.
constexpr time_t kOldSeconds = 1299308649;
// A multiple of 100, so the time converts to a FILETIME without rounding: 8000000 ns are 80000
// intervals of 100 ns.
constexpr long kOldNanoseconds = 8000000;
void MakeOld(const fs::path& path) {
  // The first element is the access time, the second the write time. Both start out equal, so a
  // test can tell which of them an operation moved.
  struct timespec times[2] = {{kOldSeconds, kOldNanoseconds}, {kOldSeconds, kOldNanoseconds}};
  // With AT_SYMLINK_NOFOLLOW a link given here would get the time itself and its target would keep
  // its own.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// <tmp>/tree (what the operations get) and <tmp>/outside (what the links in the tree point at).
class FileOpsTest : public ::testing::Test {
 protected:
  // Populate is not called here, so a test that skips it starts with an empty tree and can count
  // the entries it makes.
  void SetUp() override {
    dir_.Write("outside/keep.txt", "keep");
    dir_.Write("outside/deep/keep2.txt", "keep2");
    dir_.MakeDir("tree");
  }
  // Compares the content of the two files and does not look for additional entries. A test in
  // which something could be created outside has to check for that name itself, as the
  // MakeNewFolder test does with "made".
  void ExpectOutsideIntact() const {
    EXPECT_EQ(quodeck::test::ReadFileText(outside_ / "keep.txt"), "keep");
    EXPECT_EQ(quodeck::test::ReadFileText(outside_ / "deep" / "keep2.txt"), "keep2");
  }
  // A file, a sub-folder with a file, links to an outside file and folder, a dangling link.
  void Populate() {
    // The listing test relies on this content being 5 bytes long and on Populate leaving exactly
    // five entries directly in the tree.
    dir_.Write("tree/file.txt", "12345");
    dir_.Write("tree/sub/inner.txt", "inner");
    fs::create_symlink(outside_ / "keep.txt", tree_ / "file-link");
    fs::create_directory_symlink(outside_, tree_ / "folder-link");
    // The target is never created, so following this link fails while looking at the link itself
    // succeeds.
    fs::create_symlink(tree_ / "nowhere", tree_ / "dangling");
  }

  // Must stay declared before tree_ and outside_: members are initialised in the order of
  // declaration, and both paths are derived from this one.
  TempDir dir_{"fileops"};
  const fs::path tree_ = dir_.path() / "tree";
  const fs::path outside_ = dir_.path() / "outside";
};

TEST_F(FileOpsTest, EntryKindOfNamesTheEntryItself) {
  Populate();
  ASSERT_EQ(::mkfifo((tree_ / "fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    DWORD result;
    EntryKind kind;
  };
  // A missing name gives ERROR_FILE_NOT_FOUND, but a name below a regular file gives
  // ERROR_PATH_NOT_FOUND. An empty path counts as missing.
  const Case cases[] = {
      {(tree_ / "file.txt").string(), ERROR_SUCCESS, EntryKind::File},
      {(tree_ / "sub").string(), ERROR_SUCCESS, EntryKind::Folder},
      {(tree_ / "file-link").string(), ERROR_SUCCESS, EntryKind::Link},
      {(tree_ / "folder-link").string(), ERROR_SUCCESS, EntryKind::Link},
      {(tree_ / "dangling").string(), ERROR_SUCCESS, EntryKind::Link},
      {(tree_ / "fifo").string(), ERROR_SUCCESS, EntryKind::Other},
      {(tree_ / "missing").string(), ERROR_FILE_NOT_FOUND, EntryKind::Other},
      {(tree_ / "file.txt" / "below").string(), ERROR_PATH_NOT_FOUND, EntryKind::Other},
      {"", ERROR_FILE_NOT_FOUND, EntryKind::Other},
  };
  for (const Case& c : cases) {
    EntryKind kind = EntryKind::Other;
    EXPECT_EQ(platform::win32::EntryKindOf(c.path, kind), c.result) << c.path;
    // The kind is compared on success alone; in the failing rows the Other column is a filler.
    if (c.result == ERROR_SUCCESS) {
      EXPECT_EQ(kind, c.kind) << c.path;
    }
  }
}

TEST_F(FileOpsTest, ListFolderListsLinksAsLinksAndRefusesAFolderLink) {
  Populate();
  std::vector<FolderEntry> entries;
  ASSERT_EQ(platform::win32::ListFolder(tree_.string(), entries), ERROR_SUCCESS);
  // A directory is read in no particular order. Sorting by name makes the fixed indexes valid: 1
  // is "file-link" and 2 is "file.txt".
  std::sort(entries.begin(), entries.end(), [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  ASSERT_EQ(entries.size(), 5u);
  const std::pair<const char*, EntryKind> expected[] = {{"dangling", EntryKind::Link},
                                                        {"file-link", EntryKind::Link},
                                                        {"file.txt", EntryKind::File},
                                                        {"folder-link", EntryKind::Link},
                                                        {"sub", EntryKind::Folder}};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].name, expected[i].first);
    EXPECT_EQ(entries[i].kind, expected[i].second) << entries[i].name;
  }
  EXPECT_EQ(entries[2].size, 5u);  // the file's size; a link's is never its target's
  EXPECT_EQ(entries[1].size, 0u);

  // The vector still holds the five entries of the first call. A size of 5, not 10, shows that the
  // list is replaced and not appended to.
  ASSERT_EQ(platform::win32::ListFolder(tree_.string() + "/", entries), ERROR_SUCCESS);
  EXPECT_EQ(entries.size(), 5u);

  // A folder given as a link is not listed, with or without a trailing separator: nothing
  // outside the named folder shows.
  for (const std::string& link : {(tree_ / "folder-link").string(), (tree_ / "folder-link").string() + "//"}) {
    // Puts something into the list beforehand, so that finding it empty proves that a refused call
    // clears it.
    entries.push_back({"stale", EntryKind::File, 1});
    EXPECT_EQ(platform::win32::ListFolder(link, entries), ERROR_BAD_PATHNAME) << link;
    EXPECT_TRUE(entries.empty()) << link;
  }
  EXPECT_EQ(platform::win32::ListFolder((tree_ / "missing").string(), entries), ERROR_FILE_NOT_FOUND);
}

TEST_F(FileOpsTest, RemoveTreeRemovesLinksAsLinksAndNeverTheirTargets) {
  Populate();
  // A link given itself is removed as a link.
  ASSERT_EQ(platform::win32::RemoveTree((tree_ / "folder-link").string()), ERROR_SUCCESS);
  // symlink_status looks at the entry itself. A plain exists would follow the link and report a
  // dangling one as absent although it is still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree_ / "folder-link")));
  ExpectOutsideIntact();
  // A tree holding links to the outside goes whole; the outside stays.
  fs::create_directory_symlink(outside_, tree_ / "sub" / "deep-link");
  // The link made just above sits one level down, so the rule has to hold in the recursion too,
  // not just for the path given.
  ASSERT_EQ(platform::win32::RemoveTree(tree_.string()), ERROR_SUCCESS);
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree_)));
  ExpectOutsideIntact();
  // A trailing separator names the same folder.
  dir_.Write("tree/again.txt", "x");
  ASSERT_EQ(platform::win32::RemoveTree(tree_.string() + "/"), ERROR_SUCCESS);
  EXPECT_FALSE(fs::exists(tree_));

  // A path ending in "." or ".." is refused as a parameter before anything goes; the ".." row
  // names the parent of the temporary folder.
  const std::pair<std::string, DWORD> refused[] = {{"", ERROR_INVALID_PARAMETER},
                                                   {(dir_.path() / ".").string(), ERROR_INVALID_PARAMETER},
                                                   {(dir_.path() / "..").string(), ERROR_INVALID_PARAMETER},
                                                   {(dir_.path() / "missing").string(), ERROR_FILE_NOT_FOUND}};
  for (const auto& [path, result] : refused) EXPECT_EQ(platform::win32::RemoveTree(path), result) << path;
  ExpectOutsideIntact();
}

TEST_F(FileOpsTest, RemoveFolderContentsKeepsTheFolderAndSubFoldersOnRequest) {
  Populate();
  bool allRemoved = false;
  ASSERT_EQ(platform::win32::RemoveFolderContents(tree_.string(), /*includeSubFolders=*/false, allRemoved),
            ERROR_SUCCESS);
  // Keeping "sub" does not count as a failure: allRemoved speaks of what was asked for.
  // "folder-link" was removed as a link, although sub-folders were excluded.
  EXPECT_TRUE(allRemoved);
  std::vector<FolderEntry> entries;
  ASSERT_EQ(platform::win32::ListFolder(tree_.string(), entries), ERROR_SUCCESS);
  ASSERT_EQ(entries.size(), 1u);  // files and links gone, the sub-folder kept with its file
  EXPECT_EQ(entries[0].name, "sub");
  EXPECT_EQ(quodeck::test::ReadFileText(tree_ / "sub" / "inner.txt"), "inner");
  ExpectOutsideIntact();

  // Placed inside the sub-folder that the first call kept, so the call with includeSubFolders
  // meets a link while it descends.
  fs::create_directory_symlink(outside_, tree_ / "sub" / "deep-link");
  ASSERT_EQ(platform::win32::RemoveFolderContents(tree_.string(), /*includeSubFolders=*/true, allRemoved),
            ERROR_SUCCESS);
  EXPECT_TRUE(allRemoved);
  // The emptied folder itself remains, unlike with RemoveTree.
  EXPECT_TRUE(fs::is_directory(tree_));
  EXPECT_TRUE(fs::is_empty(tree_));
  ExpectOutsideIntact();
}

TEST_F(FileOpsTest, RemoveFolderContentsRefusesAFolderLink) {
  fs::create_directory_symlink(outside_, tree_ / "folder-link");
  bool allRemoved = false;
  // RemoveTree accepts such a link and removes the link itself. Here the contents are meant, and
  // those would be the target's, so the link is refused. The second spelling matters because a
  // trailing separator makes the system resolve the link.
  for (const std::string& link : {(tree_ / "folder-link").string(), (tree_ / "folder-link").string() + "/"}) {
    EXPECT_EQ(platform::win32::RemoveFolderContents(link, true, allRemoved), ERROR_BAD_PATHNAME) << link;
  }
  EXPECT_EQ(platform::win32::RemoveFolderContents((tree_ / "missing").string(), true, allRemoved),
            ERROR_FILE_NOT_FOUND);
  ExpectOutsideIntact();
}

TEST_F(FileOpsTest, TouchLastWriteTimeSetsNowOnAFileOnly) {
  Populate();
  const fs::path file = tree_ / "file.txt";
  // Without this the file's write time would already be about now, and a touch could not be told
  // from no touch.
  MakeOld(file);
  ASSERT_EQ(platform::win32::TouchLastWriteTime(file.string()), ERROR_SUCCESS);
  const struct stat touched = StatOf(file);
  EXPECT_GT(touched.st_mtim.tv_sec, kOldSeconds);
  EXPECT_EQ(touched.st_atim.tv_sec, kOldSeconds);  // the last access stays
  EXPECT_EQ(touched.st_atim.tv_nsec, kOldNanoseconds);

  // A link is refused and its target keeps its time; so is a folder.
  MakeOld(outside_ / "keep.txt");
  EXPECT_EQ(platform::win32::TouchLastWriteTime((tree_ / "file-link").string()), ERROR_ACCESS_DENIED);
  // The target was aged just before, so a touch that went through the link would show here as a
  // newer time.
  EXPECT_EQ(StatOf(outside_ / "keep.txt").st_mtim.tv_sec, kOldSeconds);
  EXPECT_EQ(platform::win32::TouchLastWriteTime((tree_ / "sub").string()), ERROR_ACCESS_DENIED);
  EXPECT_EQ(platform::win32::TouchLastWriteTime((tree_ / "missing").string()), ERROR_FILE_NOT_FOUND);
  ExpectOutsideIntact();
}

TEST_F(FileOpsTest, LastWriteTimeIsAFileTimeAndFollowsLinks) {
  Populate();
  // Only the target is aged; the link keeps its own recent time. Equal results for both paths
  // therefore prove that the link is followed.
  MakeOld(outside_ / "keep.txt");
  // (1299308649 + 11644473600) seconds and 80000 intervals of 100 ns since 1601-01-01.
  const std::uint64_t expected = 129437822490080000ull;
  std::uint64_t fileTime = 0;
  ASSERT_EQ(platform::win32::LastWriteTime((outside_ / "keep.txt").string(), fileTime), ERROR_SUCCESS);
  EXPECT_EQ(fileTime, expected);
  // Cleared so that the second call has to store the value again and cannot pass on the first
  // one's result.
  fileTime = 0;
  ASSERT_EQ(platform::win32::LastWriteTime((tree_ / "file-link").string(), fileTime), ERROR_SUCCESS);
  EXPECT_EQ(fileTime, expected);

  // A failed call must leave the output alone: 7 has to survive all three failures. The dangling
  // link fails as not found because its target is what gets looked up.
  fileTime = 7;
  EXPECT_EQ(platform::win32::LastWriteTime((tree_ / "missing").string(), fileTime), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(platform::win32::LastWriteTime("", fileTime), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(platform::win32::LastWriteTime((tree_ / "dangling").string(), fileTime), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(fileTime, 7u);
}

// The room left is the device's: a folder, a file in it and a link to it all tell a figure no
// larger than the device's size; a path that is not there tells none.
TEST_F(FileOpsTest, DeviceAvailableBytesTellsTheRoomLeftOnThePathsDevice) {
  Populate();
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(tree_.c_str(), &vfs), 0);
  // f_blocks counts units of f_frsize, not of f_bsize. The cast comes before the multiplication so
  // that the product is computed in 64 bits.
  const std::uint64_t size = static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize;
  for (const fs::path& path : {tree_, tree_ / "file.txt", tree_ / "folder-link"}) {
    // Starts at the largest possible value, so a call that reports success without storing
    // anything fails the comparison. Just an upper bound is checked, since free space can change
    // between two calls.
    std::uint64_t available = ~0ull;
    ASSERT_EQ(platform::win32::DeviceAvailableBytes(path.string(), available), ERROR_SUCCESS) << path;
    EXPECT_LE(available, size) << path;
  }
  std::uint64_t untouched = 7;
  // The exact code is left open here; what counts is that the call fails and does not touch the
  // output.
  EXPECT_NE(platform::win32::DeviceAvailableBytes((tree_ / "missing").string(), untouched), ERROR_SUCCESS);
  EXPECT_NE(platform::win32::DeviceAvailableBytes((tree_ / "dangling").string(), untouched), ERROR_SUCCESS);
  EXPECT_NE(platform::win32::DeviceAvailableBytes("", untouched), ERROR_SUCCESS);
  EXPECT_EQ(untouched, 7u);
}

// Inverts each byte and records the chunks it saw; fails on chunk `failAt` (1-based) if set.
struct Recorder {
  std::vector<std::pair<std::size_t, bool>> chunks;  // length, final
  // Zero means no failure: the count it is compared with is at least 1 once a chunk has been
  // logged.
  std::size_t failAt = 0;
  // The TransformFileTo test relies on this default when it expects ERROR_INVALID_DATA.
  DWORD failure = ERROR_INVALID_DATA;

  // Static, so that it fits a plain function pointer; the object it works on arrives through
  // `context`. The caller must therefore pass the address of a Recorder along with it.
  static DWORD Transform(void* context, std::uint8_t* data, std::size_t length, bool final) {
    auto* self = static_cast<Recorder*>(context);
    // Logged before the failure check, so the failing chunk counts as well: with failAt = 2 the
    // list ends with two entries.
    self->chunks.emplace_back(length, final);
    if (self->chunks.size() == self->failAt) return self->failure;
    // Works in place and keeps the length. The operator promotes to int, hence the cast back to
    // one byte: '0' (0x30) becomes 0xCF.
    for (std::size_t i = 0; i < length; ++i) data[i] = static_cast<std::uint8_t>(~data[i]);
    return ERROR_SUCCESS;
  }
};

// Gives the same result whatever the chunk size, since no byte depends on another. Inverting twice
// restores the original, so a chunk transformed twice would show as a mismatch.
std::string Inverted(std::string text) {
  for (char& c : text) c = static_cast<char>(~static_cast<unsigned char>(c));
  return text;
}

TEST_F(FileOpsTest, TransformFileRewritesInOrderedChunksAndKeepsTheMode) {
  struct Case {
    std::size_t size;
    std::size_t chunk;
    std::vector<std::pair<std::size_t, bool>> chunks;
  };
  // 10 bytes in chunks of 4 arrive as 4, 4 and 2. A file shorter than the chunk size arrives as
  // one final chunk of its own length, and no empty chunk follows to mark the end.
  const Case cases[] = {
      {10, 4, {{4, false}, {4, false}, {2, true}}},
      {8, 4, {{4, false}, {4, true}}},  // the chunk that reaches the end is final, though full
      {3, 16, {{3, true}}},
  };
  for (const Case& c : cases) {
    const std::string content = std::string("0123456789abcdef").substr(0, c.size);
    const std::string path = dir_.Write("tree/data.bin", content);
    // Sets 0640 explicitly, so the mode checked below does not depend on the umask under which the
    // file was made.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    Recorder recorder;
    ASSERT_EQ(platform::win32::TransformFile(path, c.chunk, &Recorder::Transform, &recorder), ERROR_SUCCESS) << c.size;
    EXPECT_EQ(recorder.chunks, c.chunks) << c.size;
    EXPECT_EQ(quodeck::test::ReadFileText(path), Inverted(content)) << c.size;
    EXPECT_EQ(StatOf(path).st_mode & 07777, 0640u) << c.size;
    // The tree holds data.bin alone in this test, so a count above 1 means that something was left
    // beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(tree_), fs::directory_iterator()), 1) << "a temporary file stayed";
  }
}

TEST_F(FileOpsTest, TransformFileFailureLeavesTheFileAsItWas) {
  const std::string path = dir_.Write("tree/data.bin", "0123456789");
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  const struct stat before = StatOf(path);
  Recorder recorder;
  // The first chunk has been inverted by then. The old content afterwards shows that no partial
  // result reaches the file.
  recorder.failAt = 2;
  recorder.failure = 0x80090005;  // the transform's own code comes back as it is
  EXPECT_EQ(platform::win32::TransformFile(path, 4, &Recorder::Transform, &recorder), 0x80090005u);
  // Of the chunks 4, 4 and 2 the last is never handed over: the first failure ends the run.
  EXPECT_EQ(recorder.chunks.size(), 2u);
  EXPECT_EQ(quodeck::test::ReadFileText(path), "0123456789");
  const struct stat after = StatOf(path);
  // The same inode means that the file was not even replaced by an identical copy.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(std::distance(fs::directory_iterator(tree_), fs::directory_iterator()), 1) << "a temporary file stayed";
}

TEST_F(FileOpsTest, TransformFileLeavesAnEmptyFileUntouched) {
  const std::string path = dir_.Write("tree/empty.bin", "");
  // Aged so that any rewrite, even one that writes nothing new, would show in the write time.
  MakeOld(path);
  const struct stat before = StatOf(path);
  Recorder recorder;
  EXPECT_EQ(platform::win32::TransformFile(path, 4, &Recorder::Transform, &recorder), ERROR_SUCCESS);
  // An empty file produces no call at all, not even a final one of length 0. A transform that has
  // to emit something at the end gets no chance to do so here.
  EXPECT_TRUE(recorder.chunks.empty());
  const struct stat after = StatOf(path);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_size, 0);
  EXPECT_EQ(after.st_mtim.tv_sec, kOldSeconds);
}

TEST_F(FileOpsTest, TransformFileRefusesLinksAndWhatIsNoRegularFile) {
  Populate();
  ASSERT_EQ(::mkfifo((tree_ / "fifo").c_str(), 0600), 0);  // opening it must not wait for a writer
  struct Case {
    std::string path;
    std::size_t chunk;
    bool transform;
    DWORD result;
  };
  // Whatever exists but is no regular file gives ERROR_ACCESS_DENIED. An empty path, a chunk size
  // of 0 and a null transform are parameter errors, the latter two even though the file is a good
  // one.
  const Case cases[] = {
      {(tree_ / "file-link").string(), 4, true, ERROR_ACCESS_DENIED},
      {(tree_ / "dangling").string(), 4, true, ERROR_ACCESS_DENIED},
      {(tree_ / "sub").string(), 4, true, ERROR_ACCESS_DENIED},
      {(tree_ / "fifo").string(), 4, true, ERROR_ACCESS_DENIED},
      {(tree_ / "missing").string(), 4, true, ERROR_FILE_NOT_FOUND},
      {"", 4, true, ERROR_INVALID_PARAMETER},
      {(tree_ / "file.txt").string(), 0, true, ERROR_INVALID_PARAMETER},
      {(tree_ / "file.txt").string(), 4, false, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    Recorder recorder;
    EXPECT_EQ(platform::win32::TransformFile(c.path, c.chunk, c.transform ? &Recorder::Transform : nullptr, &recorder),
              c.result)
        << c.path << " chunk " << c.chunk;
    // Every row is refused before the callback sees any data.
    EXPECT_TRUE(recorder.chunks.empty()) << c.path;
  }
  EXPECT_EQ(quodeck::test::ReadFileText(tree_ / "file.txt"), "12345");
  ExpectOutsideIntact();
}

TEST_F(FileOpsTest, TransformFileToWritesTheTargetWholeAndLeavesTheSource) {
  Populate();
  const std::string source = dir_.Write("tree/data.bin", "0123456789");
  fs::permissions(source, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  struct Case {
    std::string target;
    std::size_t failAt;  // 0: no failure
    bool written;
  };
  // The rows run in order on one tree, and the second leaves a lasting change: "file-link" is a
  // regular file from then on, which a call further down relies on.
  const Case cases[] = {
      {(tree_ / "copy.bin").string(), 0, true},
      {(tree_ / "file-link").string(), 0, true},  // the link is replaced; its target stays
      {(tree_ / "failed.bin").string(), 2, false},
  };
  for (const Case& c : cases) {
    Recorder recorder;
    recorder.failAt = c.failAt;
    const DWORD result = platform::win32::TransformFileTo(source, c.target, 4, &Recorder::Transform, &recorder);
    EXPECT_EQ(result, c.written ? ERROR_SUCCESS : ERROR_INVALID_DATA) << c.target;
    // Checked after success and failure alike, since the source is read and never written.
    EXPECT_EQ(quodeck::test::ReadFileText(source), "0123456789") << c.target;
    if (c.written) {
      EXPECT_EQ(quodeck::test::ReadFileText(c.target), Inverted("0123456789")) << c.target;
      // StatOf does not follow links, so a regular file here proves that the link was replaced,
      // not written through.
      EXPECT_TRUE(S_ISREG(StatOf(c.target).st_mode)) << c.target;
      // The new file takes the source's mode, 0640; the mask drops the file type bits.
      EXPECT_EQ(StatOf(c.target).st_mode & 07777, 0640u) << c.target;
    } else {
      // The run failed on its second chunk, after the first had been transformed, and still
      // nothing may appear under the target's name.
      EXPECT_FALSE(fs::exists(fs::symlink_status(c.target))) << c.target;
    }
  }
  // An empty source still yields a target, an empty one, without a single call to the transform.
  const std::string empty = dir_.Write("tree/empty.bin", "");
  Recorder recorder;
  EXPECT_EQ(platform::win32::TransformFileTo(empty, (tree_ / "empty-copy.bin").string(), 4, &Recorder::Transform,
                                             &recorder),
            ERROR_SUCCESS);
  // Has to come before the next call, which passes the same recorder and fills its list.
  EXPECT_TRUE(recorder.chunks.empty());
  EXPECT_EQ(fs::file_size(tree_ / "empty-copy.bin"), 0u);
  EXPECT_EQ(platform::win32::TransformFileTo((tree_ / "file-link").string(), (tree_ / "x.bin").string(), 4,
                                             &Recorder::Transform, &recorder),
            ERROR_SUCCESS) << "the replaced link is a regular file now";
  // A link as the source is refused, whereas a link as the target was replaced above.
  EXPECT_EQ(platform::win32::TransformFileTo((tree_ / "dangling").string(), (tree_ / "y.bin").string(), 4,
                                             &Recorder::Transform, &recorder),
            ERROR_ACCESS_DENIED);
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree_ / "y.bin")));
  ExpectOutsideIntact();
}

TEST_F(FileOpsTest, MakeNewFolderMakesOnlyAFolderThatIsNotThere) {
  Populate();
  struct Case {
    std::string path;
    DWORD result;
  };
  // One level is made per call, so a missing parent is an error. Any entry already under the last
  // name, of whatever kind, gives ERROR_ALREADY_EXISTS, while a link earlier in the path gives
  // ERROR_BAD_PATHNAME.
  const Case cases[] = {
      {(tree_ / "new").string(), ERROR_SUCCESS},
      {(tree_ / "sub/new/").string(), ERROR_SUCCESS},
      {(tree_ / "sub").string(), ERROR_ALREADY_EXISTS},
      {(tree_ / "file.txt").string(), ERROR_ALREADY_EXISTS},
      {(tree_ / "folder-link").string(), ERROR_ALREADY_EXISTS},
      {(tree_ / "dangling").string(), ERROR_ALREADY_EXISTS},  // never made through the link
      {(tree_ / "folder-link/made").string(), ERROR_BAD_PATHNAME},
      {(tree_ / "missing/new").string(), ERROR_FILE_NOT_FOUND},
      {(tree_ / "sub/..").string(), ERROR_INVALID_PARAMETER},
      {"", ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::win32::MakeNewFolder(c.path), c.result) << c.path;
    if (c.result == ERROR_SUCCESS) {
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(c.path))) << c.path;
    }
  }
  // "nowhere" is what the dangling link points at; it would exist now if the folder had been made
  // through the link.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree_ / "nowhere")));
  EXPECT_FALSE(fs::exists(outside_ / "made"));
  EXPECT_EQ(quodeck::test::ReadFileText(tree_ / "file.txt"), "12345");
  ExpectOutsideIntact();
}

}  // namespace
