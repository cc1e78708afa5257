// Output files kept enciphered: files and folder trees enciphered and deciphered (round trips
// of every chunk shape), the plain work copy of an existing output folder and its way back,
// links never followed or copied, and failures that leave no plain "uf" file or Sub_ copy.
#include "handler/FolderEncryption.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/CCryptRandom.h"
#include "platform/win32/Errors.h"
#include "tests/support/files/TempDir.h"
#include "tests/support/files/WithoutFileRights.h"
#include "tests/support/logging/LogCapture.h"

namespace {

namespace fs = std::filesystem;
using namespace quodeck::handler;
using quodeck::test::ReadFileText;
using quodeck::test::RunWithoutFileRights;
using quodeck::test::TempDir;

// Every test imports this key and Enciphered uses it too, so the expected bytes and the code under
// test always share one key. The failure cases pass a different text where the import itself has
// to be refused.
constexpr const char* kKey = "f7e2c9a4b1d8e3f6";

// The letters step by 7 modulo 26, giving a, h, o, v, c and so on, and repeat only after 26 bytes.
// As 2048 is not a multiple of 26, byte 2048 is 'k' and not 'a' again, so a block written twice or
// at the wrong offset changes the text.
std::string Content(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7) % 26);
  return text;
}

// The stored form: the whole content enciphered as one stream with a fresh key.
std::string Enciphered(const std::string& plain) {
  // A new object for each call starts the cipher stream from its beginning, which lets two calls
  // with the same text be compared byte for byte.
  CCryptRandom crypt;
  // EXPECT is used because the fatal ASSERT macros need a function returning void; after a failed
  // import the helper still goes on and returns a string.
  EXPECT_EQ(crypt.ImportFileKey(kKey), ERROR_SUCCESS);
  std::string out = plain;
  DWORD length = static_cast<DWORD>(out.size());
  // The bytes are enciphered in place and the string is never resized, so the stored form is
  // exactly as long as the plain text.
  EXPECT_EQ(crypt.Encrypt(out.data(), out.data(), length, true), ERROR_SUCCESS);
  return out;
}

// The names of the entries of `folder` that start with "Sub_", sorted.
std::vector<std::string> WorkCopies(const fs::path& folder) {
  std::vector<std::string> found;
  // Only the folder's direct entries are listed, and by name alone, so a link or a plain file
  // starting with "Sub_" counts as well.
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("Sub_", 0) == 0) found.push_back(name);
  }
  // Directory order is unspecified, so callers can compare the result with a list only if both are
  // sorted.
  std::sort(found.begin(), found.end());
  return found;
}

TEST(FolderEncryptionTest, FilesRoundTripInEveryChunkShape) {
  TempDir dir("crypt");
  // The sizes lie on and around 2048 and its double: nothing, one byte, one short, exact, one
  // over, two exact blocks, and 5000 = 2 * 2048 + 904 for a partial tail.
  for (std::size_t size : {0u, 1u, 2047u, 2048u, 2049u, 4096u, 5000u}) {
    const std::string plain = Content(size);
    const std::string stored = dir.Write("stored.htm", Enciphered(plain));
    CCryptRandom crypt;
    ASSERT_EQ(crypt.ImportFileKey(kKey), ERROR_SUCCESS);
    // From the second size on, the target still exists from the round before, so this also covers
    // replacing an existing plain copy.
    EXPECT_EQ(DecryptFileTo(crypt, stored, dir / "storeduf.htm"), S_OK) << size;
    EXPECT_EQ(ReadFileText(dir / "storeduf.htm"), plain) << size;
    // This has to be checked before DecryptFile below, which turns the same file into plain text
    // in place.
    EXPECT_EQ(ReadFileText(stored), Enciphered(plain)) << size << ": the source stays as it was";
    // The object that has just deciphered one file is used again, so nothing left over from the
    // first stream may affect the second.
    EXPECT_EQ(DecryptFile(crypt, stored), S_OK) << size;
    EXPECT_EQ(ReadFileText(stored), plain) << size;
  }
}

TEST(FolderEncryptionTest, AFailedDecryptionLeavesNoPlainCopy) {
  TempDir dir("crypt");
  const std::string stored = dir.Write("in/stored.htm", Enciphered("secret page"));
  dir.Write("outside/keep.htm", Enciphered("outside page"));
  fs::create_symlink(dir.path() / "outside" / "keep.htm", dir.path() / "in" / "link.htm");
  struct Case {
    std::string source;
    bool keyed;
    HRESULT result;
  };
  // Each row fails for one reason: no source, a link whose target could be read, a folder as
  // source, and a good source with no key imported.
  const Case cases[] = {
      {dir / "in/missing.htm", true, static_cast<HRESULT>(0x80070002)},
      {dir / "in/link.htm", true, static_cast<HRESULT>(0x80070005)},  // never read through
      {dir / "in", true, static_cast<HRESULT>(0x80070005)},
      {stored, false, NTE_NO_KEY},
  };
  for (const Case& c : cases) {
    // A fresh object for each row keeps a key imported for an earlier row from reaching the one
    // that must run without.
    CCryptRandom crypt;
    if (c.keyed) {
      ASSERT_EQ(crypt.ImportFileKey(kKey), ERROR_SUCCESS);
    }
    EXPECT_EQ(DecryptFileTo(crypt, c.source, dir / "in/storeduf.htm"), c.result) << c.source;
    // symlink_status looks at the entry itself; plain exists would follow a link and report a
    // dangling one as absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "in" / "storeduf.htm"))) << c.source;
  }
  // The two entries are stored.htm and link.htm. Counting finds leftovers under any name, which
  // the check in the loop can't, and it must run before target-link.htm is added.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "in"), fs::directory_iterator()), 2)
      << "no temporary file stays";
  // A link where the plain copy goes is replaced, never written through.
  fs::create_symlink(dir.path() / "outside" / "keep.htm", dir.path() / "in" / "target-link.htm");
  CCryptRandom crypt;
  ASSERT_EQ(crypt.ImportFileKey(kKey), ERROR_SUCCESS);
  EXPECT_EQ(DecryptFileTo(crypt, stored, dir / "in/target-link.htm"), S_OK);
  // Reading the text back would succeed through a link too, so the entry's own type and the
  // outside file are checked separately.
  EXPECT_FALSE(fs::is_symlink(dir.path() / "in" / "target-link.htm"));
  EXPECT_EQ(ReadFileText(dir.path() / "in" / "target-link.htm"), "secret page");
  EXPECT_EQ(ReadFileText(dir.path() / "outside" / "keep.htm"), Enciphered("outside page"));
}

TEST(FolderEncryptionTest, FolderTreesRoundTripAndLinksInsideAreLeftAlone) {
  TempDir dir("crypt");
  dir.Write("outside/keep.htm", "outside");
  const std::string folder = dir.MakeDir("out");
  const std::vector<std::pair<std::string, std::string>> files = {
      {"page.htm", Content(5000)}, {"empty.htm", ""}, {"images/a.png", Content(3000)}, {"images/deep/b.png", "b"}};
  for (const auto& [name, content] : files) dir.Write("out/" + name, content);
  fs::create_symlink(dir.path() / "outside" / "keep.htm", dir.path() / "out" / "file-link.htm");
  fs::create_directory_symlink(dir.path() / "outside", dir.path() / "out" / "folder-link");

  // One object serves all files in both directions, yet each file must equal a stream begun
  // afresh, so the cipher has to start over for every file.
  CCryptRandom crypt;
  ASSERT_EQ(crypt.ImportFileKey(kKey), ERROR_SUCCESS);
  ASSERT_EQ(EncryptFolderFiles(crypt, folder), S_OK);
  for (const auto& [name, content] : files) EXPECT_EQ(ReadFileText(dir / ("out/" + name)), Enciphered(content)) << name;
  // The trailing slash shows that a folder path is accepted in either form.
  ASSERT_EQ(DecryptFolderFiles(crypt, folder + "/"), S_OK);
  for (const auto& [name, content] : files) EXPECT_EQ(ReadFileText(dir / ("out/" + name)), content) << name;
  EXPECT_TRUE(fs::is_symlink(dir.path() / "out" / "file-link.htm"));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "out" / "folder-link"));
  EXPECT_EQ(ReadFileText(dir.path() / "outside" / "keep.htm"), "outside");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "outside"), fs::directory_iterator()), 1);

  EXPECT_EQ(EncryptFolderFiles(crypt, dir.MakeDir("empty")), S_OK);
  struct Case {
    std::string folder;
    HRESULT result;
  };
  // A link given as the folder itself is an error, while links met inside a tree are passed over
  // and the walk still succeeds.
  const Case failures[] = {
      {dir / "missing", static_cast<HRESULT>(0x80070002)},  // a folder that cannot be listed fails
      {dir / "out/folder-link", static_cast<HRESULT>(0x800700A1)},
      {"", E_INVALIDARG},
  };
  for (const Case& c : failures) {
    EXPECT_EQ(EncryptFolderFiles(crypt, c.folder), c.result) << c.folder;
    EXPECT_EQ(DecryptFolderFiles(crypt, c.folder), c.result) << c.folder;
  }
  EXPECT_EQ(ReadFileText(dir.path() / "outside" / "keep.htm"), "outside");
}

// The locked folder refuses the walk also where the tests run as root: the walk runs on a
// thread without root's rights over file modes.
TEST(FolderEncryptionTest, EveryFileIsTriedWhenOneSubFolderFails) {
  TempDir dir("crypt");
  // By name, one file comes before "locked" and one after it, so a walk in that order that stopped
  // at the failure would leave z.htm plain.
  dir.Write("out/a.htm", "a");
  dir.Write("out/z.htm", "z");
  dir.Write("out/locked/c.htm", "c");
  fs::permissions(dir.path() / "out" / "locked", fs::perms::none);
  CCryptRandom crypt;
  ASSERT_EQ(crypt.ImportFileKey(kKey), ERROR_SUCCESS);
  HRESULT result = S_OK;
  const bool ran = RunWithoutFileRights([&] { result = EncryptFolderFiles(crypt, dir / "out"); });
  // The rights come back before any assertion, because a failed ASSERT leaves the test at once and
  // c.htm could not be read below.
  fs::permissions(dir.path() / "out" / "locked", fs::perms::owner_all);
  ASSERT_TRUE(ran);
  // The sub folder's error is still reported although the files beside it were enciphered.
  EXPECT_EQ(result, static_cast<HRESULT>(0x80070005));
  EXPECT_EQ(ReadFileText(dir / "out/a.htm"), Enciphered("a"));
  EXPECT_EQ(ReadFileText(dir / "out/z.htm"), Enciphered("z"));
  EXPECT_EQ(ReadFileText(dir / "out/locked/c.htm"), "c");
}

TEST(FolderEncryptionTest, TheWorkCopyIsPlainAndGoesBackEnciphered) {
  TempDir dir("crypt");
  dir.Write("outside/keep.htm", "outside");
  const std::string folder = dir.MakeDir("out");
  dir.Write("out/page.htm", Enciphered("page one"));
  dir.Write("out/old.htm", Enciphered("old"));
  dir.Write("out/images/a.png", Enciphered("png"));
  fs::create_symlink(dir.path() / "outside" / "keep.htm", dir.path() / "out" / "link.htm");

  quodeck::test::LogCapture log;
  CCryptRandom crypt;  // without a key: the operation imports it
  std::string work;
  ASSERT_EQ(UnencryptFolder(crypt, kKey, folder, work), S_OK) << log.Text();
  // The work copy lies directly inside the output folder it was made from.
  ASSERT_EQ(fs::path(work).parent_path(), fs::path(folder));
  EXPECT_EQ(fs::path(work).filename().string().rfind("Sub_", 0), 0u) << work;
  EXPECT_EQ(ReadFileText(work + "/page.htm"), "page one");
  EXPECT_EQ(ReadFileText(work + "/old.htm"), "old");
  // Only the folder's own regular files are copied; sub folders and links stay out of the work
  // copy.
  for (const char* absent : {"images", "link.htm"}) EXPECT_FALSE(fs::exists(fs::symlink_status(work + "/" + absent)));
  EXPECT_EQ(ReadFileText(dir / "out/page.htm"), Enciphered("page one")) << "the output folder stays enciphered";

  // The engine writes into the work copy; its pages go back enciphered.
  dir.Write(fs::relative(work, dir.path()).string() + "/page.htm", "page two");
  // TempDir::Write is given paths below the temporary folder, so the work copy's full path is made
  // relative first.
  dir.Write(fs::relative(work, dir.path()).string() + "/new.htm", "new");
  CCryptRandom other;
  ASSERT_EQ(EncryptFolderTo(other, kKey, work, folder), S_OK) << log.Text();
  EXPECT_EQ(ReadFileText(dir / "out/page.htm"), Enciphered("page two"));
  EXPECT_EQ(ReadFileText(dir / "out/new.htm"), Enciphered("new"));
  // old.htm went out and back unchanged and gets the same bytes again; images was never in the
  // work copy, so its file must simply be left in place.
  EXPECT_EQ(ReadFileText(dir / "out/old.htm"), Enciphered("old"));
  EXPECT_EQ(ReadFileText(dir / "out/images/a.png"), Enciphered("png"));
  EXPECT_EQ(ReadFileText(dir.path() / "outside" / "keep.htm"), "outside");
  EXPECT_NE(log.Text().find("EncryptFolderTo copied folder from " + work + " to " + folder), std::string::npos);
}

TEST(FolderEncryptionTest, AFailedWorkCopyLeavesNoSubFolder) {
  TempDir dir("crypt");
  dir.MakeDir("outside");
  const std::string folder = dir.MakeDir("out");
  dir.Write("out/page.htm", Enciphered("page"));
  dir.MakeDir("out/Sub_kept");  // not this call's: stays
  fs::create_directory_symlink(dir.path() / "out", dir.path() / "out-link");
  fs::create_directory_symlink(dir.path() / "outside", dir.path() / "to-outside");
  // The next work copy's name is taken by a link: it is neither used nor followed.
  const std::string next = "Sub_" + std::to_string(NextWorkCopyNumber() + 1);
  // If NextWorkCopyNumber returns 7, the link is named Sub_8. The first case depends on that still
  // being the next name, so nothing may draw a number in between.
  fs::create_directory_symlink(dir.path() / "outside", dir.path() / "out" / next);
  std::vector<std::string> before = {"Sub_kept", next};
  std::sort(before.begin(), before.end());
  struct Case {
    std::string folder;
    std::string key;
    HRESULT result;
    const char* logged;
  };
  // After the taken name come a refused key, a missing folder and two links to folders. Those
  // links end in a slash, which normally makes the system resolve them, and must still be refused.
  const Case cases[] = {
      {folder, kKey, static_cast<HRESULT>(0x800700B7), "UnecryptFolder can not create Directory"},
      {folder, "short key", static_cast<HRESULT>(0x8007000D), "UnencryptFolder failed to create encryption"},
      {dir / "missing", kKey, static_cast<HRESULT>(0x80070002), "UnecryptFolder can not create Directory"},
      {dir / "out-link/", kKey, static_cast<HRESULT>(0x800700A1), "UnecryptFolder can not create Directory"},
      {dir / "to-outside/", kKey, static_cast<HRESULT>(0x800700A1), "UnecryptFolder can not create Directory"},
      {"", kKey, E_INVALIDARG, ""},
  };
  for (const Case& c : cases) {
    quodeck::test::LogCapture log;
    CCryptRandom crypt;
    // The old value proves that a failing call clears the output path, so a caller can't go on
    // with a stale folder.
    std::string work = "stale";
    EXPECT_EQ(UnencryptFolder(crypt, c.key, c.folder, work), c.result) << c.folder << " " << c.key;
    EXPECT_TRUE(work.empty()) << work;
    EXPECT_NE(log.Text().find(c.logged), std::string::npos) << log.Text();
    // Comparing the whole list shows both that no new copy stays and that Sub_kept and the link
    // were not removed.
    EXPECT_EQ(WorkCopies(dir.path() / "out"), before)
        << c.folder << " " << c.key;
    EXPECT_TRUE(fs::is_symlink(dir.path() / "out" / next));
    EXPECT_TRUE(fs::is_empty(dir.path() / "outside"));
  }
  EXPECT_EQ(ReadFileText(dir / "out/page.htm"), Enciphered("page"));
}

TEST(FolderEncryptionTest, AFailedWayBackWritesNoPlainFileIntoTheFolder) {
  TempDir dir("crypt");
  dir.MakeDir("outside");
  const std::string folder = dir.MakeDir("out");
  dir.Write("out/page.htm", Enciphered("page"));
  const std::string work = dir.MakeDir("out/Sub_work");
  // The text differs from the page in the output folder, so a copy made despite the failure would
  // show, plain or enciphered.
  dir.Write("out/Sub_work/page.htm", "new page");
  fs::create_directory_symlink(dir.path() / "outside", dir.path() / "to-outside");
  struct Case {
    std::string key;
    std::string workCopy;
    std::string folder;
    HRESULT result;
    const char* logged;
  };
  // The rows fail at successive stages: importing the key, enciphering the work copy, and copying
  // into a target that is a link.
  const Case cases[] = {
      {"short key", work, folder, static_cast<HRESULT>(0x8007000D), "EncryptFolderTo failed to create encryption"},
      {kKey, dir / "out/missing", folder, static_cast<HRESULT>(0x80070002), "EncryptFolderTo failed to encrypt folder"},
      {kKey, work, dir / "to-outside", static_cast<HRESULT>(0x800700A1), "EncryptFolderTo copy folder failed"},
  };
  for (const Case& c : cases) {
    quodeck::test::LogCapture log;
    CCryptRandom crypt;
    EXPECT_EQ(EncryptFolderTo(crypt, c.key, c.workCopy, c.folder), c.result) << c.workCopy << " " << c.folder;
    EXPECT_NE(log.Text().find(c.logged), std::string::npos) << log.Text();
    // The output page must keep its old enciphered bytes whichever stage failed.
    EXPECT_EQ(ReadFileText(dir / "out/page.htm"), Enciphered("page"));
    EXPECT_TRUE(fs::is_empty(dir.path() / "outside"));
  }
}

}  // namespace
