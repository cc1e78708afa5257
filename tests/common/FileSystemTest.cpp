/*
 * Runs the folder, copy, delete, size and module path helpers on real files and checks both the
 * returned status and what is left on disk. The FileSystemTest fixture lays out a fresh "root" and
 * "outside" for each of its tests, which build paths with R, make files with Write and, where
 * links are in play, often finish with ExpectOutsideIntact. The link test at the end builds its
 * own temporary folder. The module path test touches process-wide state, the module path resolver,
 * and has to put the default back before it looks up really loaded modules.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "common/FileSystem.h"
#include "platform/win32/Errors.h"
#include "platform/win32/Module.h"
#include "tests/support/files/TempDir.h"

namespace {

namespace fs = std::filesystem;

// A scratch folder with an "outside" folder beside it that links point to; the tests prove
// that nothing in "outside" is ever touched.
class FileSystemTest : public ::testing::Test {
 protected:
  // The paths are filled in here because base_ is already set when SetUp runs. Creating
  // "outside/deep" creates "outside" as well, so one call is enough.
  void SetUp() override {
    root_ = (base_ / "root").string();
    outside_ = (base_ / "outside").string();
    fs::create_directories(root_);
    fs::create_directories(outside_ + "/deep");
    Write(outside_ + "/keep.txt", 10);
    Write(outside_ + "/deep/keep2.txt", 10);
  }
  // An output stream does not create folders, so the parents are made first. An existing file is
  // truncated, which leaves it exactly the given number of bytes long; 0 gives an empty file.
  static void Write(const std::string& path, std::size_t bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary);
    out << std::string(bytes, 'x');
  }
  // One file lies at the top and one a level down, so both a shallow and a recursive deletion that
  // went through a link would show.
  void ExpectOutsideIntact() {
    EXPECT_TRUE(fs::exists(outside_ + "/keep.txt"));
    EXPECT_TRUE(fs::exists(outside_ + "/deep/keep2.txt"));
  }
  std::string R(const std::string& rel) { return root_ + "/" + rel; }

  // Must stay declared before base_: members are initialised in declaration order, and base_ reads
  // the path from this one.
  quodeck::test::TempDir dir_{"fs"};
  const fs::path base_ = dir_.path();
  std::string root_;
  std::string outside_;
};

TEST_F(FileSystemTest, FileExistsAndDeleteFileIfExists) {
  Write(R("f.txt"), 1);
  fs::create_directory(R("d"));
  fs::create_symlink(outside_ + "/keep.txt", R("link"));
  // Expected to exist although its target does not, so FileExists has to look at the entry itself.
  // A check that follows links would answer false here.
  fs::create_symlink(R("nowhere"), R("dangling"));
  struct Case {
    std::string path;
    bool exists;
  };
  const Case cases[] = {{"", false}, {R("f.txt"), true}, {R("d"), true}, {R("link"), true},
                        {R("dangling"), true}, {R("missing"), false}};
  for (const Case& c : cases) EXPECT_EQ(FileExists(c.path), c.exists) << c.path;

  // True means that no file is left at the path, not that one was removed, so a missing file
  // counts as success.
  EXPECT_TRUE(DeleteFileIfExists(R("missing")));
  EXPECT_TRUE(DeleteFileIfExists(R("f.txt")));
  EXPECT_FALSE(fs::exists(R("f.txt")));
  EXPECT_TRUE(DeleteFileIfExists(R("link")));  // the link goes, its target stays
  EXPECT_FALSE(fs::is_symlink(R("link")));
  EXPECT_FALSE(DeleteFileIfExists(R("d")));    // a folder is not a file
  EXPECT_TRUE(fs::exists(R("d")));
  ExpectOutsideIntact();
}

TEST_F(FileSystemTest, ResolvesInsideFollowsLinksAndGivesThePathToOpen) {
  Write(R("f.txt"), 1);
  fs::create_symlink(outside_ + "/keep.txt", R("out"));
  fs::create_symlink(R("f.txt"), R("in"));
  fs::create_directory_symlink(outside_, R("away"));
  struct Case {
    std::string path;
    std::string root;
    bool inside;
    std::string resolved;
  };
  // The root itself is not inside the root, with or without a trailing slash. The "x/f.txt" case
  // begins with the same characters as the root but names a sibling folder, so a plain prefix
  // comparison would wrongly accept it. An empty root contains nothing.
  const Case cases[] = {
      {R("f.txt"), root_, true, R("f.txt")},
      {R("missing/x.txt"), root_, true, R("missing/x.txt")},  // need not exist
      {R("in"), root_, true, R("f.txt")},
      {R("sub/../f.txt"), root_, true, R("f.txt")},
      {R("f.txt"), root_ + "/", true, R("f.txt")},
      {R("out"), root_, false, ""},
      {R("away/deep/keep2.txt"), root_, false, ""},
      {R("../outside/keep.txt"), root_, false, ""},
      {root_, root_, false, ""},
      {root_ + "/", root_, false, ""},
      {root_ + "x/f.txt", root_, false, ""},
      {R("f.txt"), "", false, ""},
  };
  for (const Case& c : cases) {
    // Starts with leftover text to prove that a refusal empties the output instead of leaving the
    // caller with an old path.
    std::string resolved = "stale";
    EXPECT_EQ(ResolvesInside(c.root, c.path, &resolved), c.inside) << c.path << " in " << c.root;
    EXPECT_EQ(resolved, c.resolved) << c.path;
  }
}

TEST_F(FileSystemTest, DeleteFolderRemovesLinksNotTheirTargets) {
  Write(R("tree/a.txt"), 5);
  Write(R("tree/sub/b.txt"), 5);
  // A folder link deep in the tree and a file link at its top make the recursion meet both kinds.
  fs::create_directory_symlink(outside_, R("tree/sub/to-outside"));
  fs::create_symlink(outside_ + "/keep.txt", R("tree/file-link"));
  EXPECT_TRUE(DeleteFolder(R("tree")));
  EXPECT_FALSE(fs::exists(R("tree")));
  ExpectOutsideIntact();

  fs::create_directory_symlink(outside_, R("folder-link"));
  EXPECT_TRUE(DeleteFolder(R("folder-link")));  // the link itself, never what it points to
  EXPECT_FALSE(fs::is_symlink(R("folder-link")));
  ExpectOutsideIntact();
  // Unlike DeleteFileIfExists, a missing folder is reported as a failure.
  EXPECT_FALSE(DeleteFolder(R("missing")));
  EXPECT_FALSE(DeleteFolder(""));
}

TEST_F(FileSystemTest, RemoveEmptyParentFolder) {
  // "Empty" here means without sub-folders: u1 holds two plain files and still goes, the one not
  // named in the call included. Only one level is removed, so "cache" stays although nothing is
  // left in it.
  Write(R("cache/u1/f1"), 1);
  Write(R("cache/u1/other.txt"), 1);
  EXPECT_TRUE(RemoveEmptyParentFolder(R("cache/u1/f1")));
  EXPECT_FALSE(fs::exists(R("cache/u1")));
  EXPECT_TRUE(fs::exists(R("cache")));

  Write(R("cache/u2/f1/x"), 1);
  fs::create_directories(R("cache/u2/f2"));
  // The result is true although the parent stays, so callers cannot read it as proof of removal.
  EXPECT_TRUE(RemoveEmptyParentFolder(R("cache/u2/f1")));  // another folder inside: kept
  EXPECT_TRUE(fs::exists(R("cache/u2/f2")));

  // A parent that is a link is kept, and so is everything it points to.
  fs::create_directory_symlink(outside_, R("cache/u3"));
  EXPECT_TRUE(RemoveEmptyParentFolder(R("cache/u3/keep.txt")));
  EXPECT_TRUE(fs::is_symlink(R("cache/u3")));
  // A link to a folder inside the parent is an entry, not a sub-folder: the parent goes, the
  // target stays.
  Write(R("cache/u4/f"), 1);
  fs::create_directory_symlink(outside_, R("cache/u4/lnk"));
  EXPECT_TRUE(RemoveEmptyParentFolder(R("cache/u4/f")));
  EXPECT_FALSE(fs::exists(R("cache/u4")));
  ExpectOutsideIntact();

  EXPECT_FALSE(RemoveEmptyParentFolder("no-separator"));
  EXPECT_FALSE(RemoveEmptyParentFolder(R(std::string(260, 'a'))));
  EXPECT_TRUE(RemoveEmptyParentFolder(R("never/made/f")));  // a parent it cannot list is kept
}

TEST_F(FileSystemTest, DeleteFolderContents) {
  Write(R("c/a.txt"), 1);
  Write(R("c/sub/b.txt"), 1);
  fs::create_directory_symlink(outside_, R("c/to-outside"));
  // Without the sub-folder flag, files and links directly in the folder go, and "sub" stays with
  // its content. The link to a folder counts as an entry, not as a sub-folder. With the flag "sub"
  // goes too, but "c" itself remains.
  EXPECT_TRUE(DeleteFolderContents(R("c"), false));
  EXPECT_FALSE(fs::exists(R("c/a.txt")));
  EXPECT_FALSE(fs::is_symlink(R("c/to-outside")));
  EXPECT_TRUE(fs::exists(R("c/sub/b.txt")));
  EXPECT_TRUE(DeleteFolderContents(R("c"), true));
  EXPECT_TRUE(fs::is_empty(R("c")));

  fs::create_directory_symlink(outside_, R("c-link"));
  EXPECT_TRUE(DeleteFolderContents(R("c-link"), true));  // not listed through the link
  EXPECT_TRUE(DeleteFolderContents(R("missing"), true));
  ExpectOutsideIntact();
}

TEST_F(FileSystemTest, CreateFolderPath) {
  fs::create_directory(R("a"));
  // Two levels are missing below "a", so both "b" and "c" have to be made in one call. Repeating
  // the call on the finished path is a success as well.
  EXPECT_EQ(CreateFolderPath(R("a/b/c")), S_OK);
  EXPECT_TRUE(fs::is_directory(R("a/b/c")));
  EXPECT_EQ(CreateFolderPath(R("a/x/y/")), S_OK);
  EXPECT_TRUE(fs::is_directory(R("a/x/y")));
  EXPECT_EQ(CreateFolderPath(R("a/b/c")), S_OK);
  EXPECT_EQ(CreateFolderPath(""), E_INVALIDARG);
  Write(R("file"), 1);
  EXPECT_EQ(CreateFolderPath(R("file/sub")), HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
  // The superuser is not held back by permission bits, so the refusal can only be provoked as an
  // ordinary user.
  if (::geteuid() != 0) {
    fs::create_directory(R("locked"));
    fs::permissions(R("locked"), fs::perms::owner_read | fs::perms::owner_exec);
    // The HRESULT form of Win32 error 5, access denied. The cast is needed because the literal is
    // too large for a signed 32-bit value.
    EXPECT_EQ(CreateFolderPath(R("locked/new")), static_cast<HRESULT>(0x80070005));
    fs::permissions(R("locked"), fs::perms::owner_all);
  }
}

TEST_F(FileSystemTest, CopyFileShellNeverCopiesThroughALink) {
  // The three files differ in size, so the size of a copy tells which source it came from: 3 bytes
  // after the first copy, 4 after the overwrite.
  Write(R("src/a.txt"), 3);
  Write(R("src/b.log"), 4);
  Write(R("src/sub/c.txt"), 5);
  fs::create_symlink(outside_ + "/keep.txt", R("src/secret.txt"));
  fs::create_directory_symlink(outside_, R("src/sub/outside"));

  EXPECT_TRUE(CopyFileShell(R("src/a.txt"), R("copy.txt")));
  EXPECT_EQ(fs::file_size(R("copy.txt")), 3u);
  EXPECT_TRUE(CopyFileShell(R("src/b.log"), R("copy.txt")));  // overwrites
  EXPECT_EQ(fs::file_size(R("copy.txt")), 4u);
  fs::create_directory(R("into"));
  // An existing folder as destination receives the file under its own name.
  EXPECT_TRUE(CopyFileShell(R("src/a.txt"), R("into")));
  EXPECT_TRUE(fs::exists(R("into/a.txt")));

  // The destination does not exist yet, so it becomes the copy of "src" itself: the result is
  // "tree/sub", not "tree/src/sub".
  EXPECT_TRUE(CopyFileShell(R("src"), R("tree")));
  EXPECT_TRUE(fs::exists(R("tree/sub/c.txt")));
  // The status is read without following links, so a link that had been copied as a link would be
  // noticed too. Skipped links do not make the whole copy fail.
  EXPECT_FALSE(fs::exists(fs::symlink_status(R("tree/secret.txt"))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(R("tree/sub/outside"))));

  EXPECT_TRUE(CopyFileShell(R("src/*.txt"), R("pattern")));
  EXPECT_TRUE(fs::exists(R("pattern/a.txt")));
  EXPECT_FALSE(fs::exists(R("pattern/b.log")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(R("pattern/secret.txt"))));

  // A link named directly as the source is a failure, whereas one met inside a folder or pattern
  // is passed over.
  EXPECT_FALSE(CopyFileShell(R("src/secret.txt"), R("stolen.txt")));
  EXPECT_FALSE(fs::exists(R("stolen.txt")));
  EXPECT_FALSE(CopyFileShell(R("missing"), R("x")));
}

TEST_F(FileSystemTest, UpdateLastAccesTimeFileSetsOnlyTheWriteTime) {
  Write(R("f.txt"), 1);
  // Two days back leaves ample room for the check below, which wants the write time to advance by
  // more than an hour.
  auto old = fs::file_time_type::clock::now() - std::chrono::hours(48);
  fs::last_write_time(R("f.txt"), old);
  struct stat before {};
  ASSERT_EQ(::stat(R("f.txt").c_str(), &before), 0);
  EXPECT_TRUE(UpdateLastAccesTimeFile(R("f.txt")));
  struct stat after {};
  ASSERT_EQ(::stat(R("f.txt").c_str(), &after), 0);
  EXPECT_GT(after.st_mtim.tv_sec, before.st_mtim.tv_sec + 3600);
  // Seconds and nanoseconds must both match, so even a rewrite of the access time within the same
  // second is caught.
  EXPECT_EQ(after.st_atim.tv_sec, before.st_atim.tv_sec);
  EXPECT_EQ(after.st_atim.tv_nsec, before.st_atim.tv_nsec);

  fs::last_write_time(outside_ + "/keep.txt", old);
  fs::create_symlink(outside_ + "/keep.txt", R("link"));
  EXPECT_FALSE(UpdateLastAccesTimeFile(R("link")));
  EXPECT_EQ(fs::last_write_time(outside_ + "/keep.txt"), old);
  EXPECT_FALSE(UpdateLastAccesTimeFile(R("missing")));
  fs::create_directory(R("d"));
  EXPECT_FALSE(UpdateLastAccesTimeFile(R("d")));
}

TEST_F(FileSystemTest, GetFolderSizeKB) {
  // The sizes add up to 6143 bytes, one short of 6 KB, and 6 is expected. Rounding each file down
  // would give 4 and rounding each one up would give 7.
  const std::size_t sizes[] = {0, 1, 1023, 1024, 2047, 2048};
  for (std::size_t i = 0; i < 6; ++i) Write(R("m/f" + std::to_string(i)), sizes[i]);
  std::int32_t kb = 0;
  EXPECT_TRUE(GetFolderSizeKB(R("m"), kb));
  EXPECT_EQ(kb, 6);
  Write(R("m/sub/big"), 10 * 1024);
  Write(outside_ + "/huge", 100 * 1024);
  fs::create_symlink(outside_ + "/huge", R("m/sub/link"));
  fs::create_directory_symlink(outside_, R("m/dirlink"));
  // The size is added to what the caller passes in: 100 + 6 for the first files + 10 for "big" =
  // 116. Following either link would add at least the 100 KB of "huge".
  kb = 100;  // the caller's start value
  EXPECT_TRUE(GetFolderSizeKB(R("m"), kb));
  EXPECT_EQ(kb, 116);
  EXPECT_FALSE(GetFolderSizeKB(R("missing"), kb));
  // One below the 32-bit maximum, so adding the folder's 16 KB would overflow.
  kb = 2147483647 - 1;
  EXPECT_TRUE(GetFolderSizeKB(R("m"), kb));
  EXPECT_EQ(kb, 2147483647);  // stops at the largest value, never wraps
}

TEST(GetModulePath, LogicalNamesAndLevels) {
  SetModulePathResolver([](const std::string& name, std::string& full) {
    if (name != "m.dll") return false;
    full = "/opt/P/bin/m.so";
    return true;
  });
  struct Case {
    int levels;
    const char* folder;
  };
  // Each level strips one more folder from the module's own. Level 3 arrives at "/"; level 4 asks
  // for more than the path has and, like a negative level, gives the module's folder unchanged.
  const Case cases[] = {{0, "/opt/P/bin/"}, {-1, "/opt/P/bin/"}, {1, "/opt/P/"},
                        {2, "/opt/"},        {3, "/"},           {4, "/opt/P/bin/"}};
  for (const Case& c : cases) {
    std::string folder;
    EXPECT_TRUE(GetModulePath(folder, "m.dll", c.levels)) << c.levels;
    EXPECT_EQ(folder, c.folder) << c.levels;
  }
  std::string untouched = "x";
  EXPECT_FALSE(GetModulePath(untouched, "other.dll", 0));
  EXPECT_EQ(untouched, "x");
  EXPECT_FALSE(GetModulePath(untouched, nullptr, 0));
  // Puts the default resolver back, which the lookups below rely on.
  SetModulePathResolver(nullptr);

  // The default resolver matches loaded objects by stem, ignoring case.
  std::string self;
  // Ties this test to the name of its executable: the stem has to be "common_tests" in some mix of
  // case.
  ASSERT_TRUE(GetModulePath(self, "COMMON_TESTS.exe", 0));
  EXPECT_EQ(self, fs::canonical("/proc/self/exe").parent_path().string() + "/");
  HMODULE module = LoadLibraryA(QD_LOADABLE_PATH);
  ASSERT_NE(module, nullptr);
  std::string stem = fs::path(QD_LOADABLE_PATH).stem().string();
  // The inner cast matters because toupper is undefined for negative values other than EOF, which
  // a plain char may hold.
  for (char& ch : stem) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string loaded;
  EXPECT_TRUE(GetModulePath(loaded, (stem + ".dll").c_str(), 1));
  EXPECT_EQ(loaded, fs::path(QD_LOADABLE_PATH).parent_path().parent_path().string() + "/");
  // Freed only after the lookup, since the resolver searches loaded objects.
  FreeLibrary(module);
  EXPECT_FALSE(GetModulePath(loaded, "no-such-module.dll", 0));
}

// A copy never writes where a link at its destination points: not when the destination file
// is a link, not when a folder on the destination's path is one (the shell copy's pattern and
// folder forms too), and deletion never follows a link in the middle of its path.
TEST(FileSystemLinks, CopyFileShellAndDeleteFolderNeverReachThroughADestinationLink) {
  quodeck::test::TempDir dir("fs-links");
  dir.Write("outside/precious.txt", "precious");
  dir.Write("outside/sub/keep.txt", "keep");
  dir.Write("src/a.txt", "new");
  fs::create_symlink(dir / "outside/precious.txt", dir / "file-link");
  fs::create_directory_symlink(dir / "outside", dir / "folder-link");
  struct Case {
    const char* source;
    const char* destination;
  };
  const Case cases[] = {
      {"src/a.txt", "file-link"},                     // replaces a file that is a link
      {"src/a.txt", "folder-link/precious.txt"},      // a linked folder on the way
      {"src/a.txt", "folder-link/sub/a.txt"},
      {"src/*.txt", "folder-link/sub"},               // a pattern into a linked folder
      {"src/*.txt", "folder-link/made"},              // ... that the copy would create
      {"src", "folder-link/tree"},                    // a folder tree under a linked folder
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(CopyFileShell(dir / c.source, dir / c.destination)) << c.source << " -> " << c.destination;
  }
  EXPECT_FALSE(DeleteFolder(dir / "folder-link/sub"));
  EXPECT_TRUE(DeleteFolderContents(dir / "folder-link/sub", true));  // not listed: nothing to do
  // False here, because the link lies further up the path; a parent that is itself a link is kept
  // with a true result.
  EXPECT_FALSE(RemoveEmptyParentFolder(dir / "folder-link/sub/keep.txt"));

  EXPECT_TRUE(fs::is_symlink(dir / "file-link"));
  // Comparing the full listing also reveals files that were added, such as "sub/a.txt" or "made",
  // not only ones that vanished.
  std::set<std::string> outside;
  for (const auto& entry : fs::recursive_directory_iterator(dir / "outside"))
    outside.insert(fs::relative(entry.path(), dir / "outside").string());
  EXPECT_EQ(outside, (std::set<std::string>{"precious.txt", "sub", "sub/keep.txt"}));
  // An overwrite would keep the name, so the content is read too; a copy through the link would
  // have left "new".
  std::ifstream in(dir / "outside/precious.txt");
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "precious");
}

}  // namespace
