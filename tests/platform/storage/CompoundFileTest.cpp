/*
 * Checks the compound file reader against files made in memory by CompoundFileWriter. The writer
 * also reports a layout, which tells where each sector, FAT entry and directory entry landed, so a
 * test can damage one exact field. Good files are read in both format versions and compared byte
 * for byte with known patterns. Corrupt ones must fail with a fixed code, either when the file is
 * opened or, for damage in a single stream's chain, when that stream is read. The last test goes
 * through the file system to cover links, folders and missing files.
 */
#include "platform/storage/CompoundFile.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/win32/Errors.h"
#include "tests/support/files/TempDir.h"
#include "tests/support/storage/CompoundFileWriter.h"

namespace {

using platform::storage::CompoundFile;
using platform::storage::EntryType;
using quodeck::test::CompoundFileWriter;
using quodeck::test::PutU16;
using quodeck::test::PutU32;
using quodeck::test::PutU64;
using quodeck::test::TempDir;
namespace fs = std::filesystem;

// The FAT's mark for a sector that belongs to no chain; a chain that leads to it is broken.
constexpr std::uint32_t kFree = 0xFFFFFFFF;

// Bytes that tell where they came from: a shifted sector shows as a mismatch.
std::string Pattern(std::size_t size, unsigned seed) {
  // The i / 251 term breaks the 256-byte period that i * 31 alone would have, without which all
  // 512-byte sectors of a stream would look alike. With seed 1, byte 0 is 7 and byte 512 is 15872
  // + 7 + 2, which is 9 in the low eight bits.
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 31 + seed * 7 + i / 251) & 0xFF);
  return s;
}

// The sample document: a small (mini) stream, a large one, an empty one and a storage with a
// stream inside. Entry indices: 1 small, 2 large, 3 empty, 4 storage, 5 inner.
struct Sample {
  // Sizes are chosen around the 4096-byte mini stream cutoff. The 700 bytes of `small` take 11
  // mini sectors of 64 bytes, and the 9000 of `large` take 18 sectors of 512 in version 3 or 3 of
  // 4096 in version 4.
  std::string bytes;
  CompoundFileWriter::Layout layout;
  std::string small = Pattern(700, 1), large = Pattern(9000, 2), inner = Pattern(100, 3);
};

// The order of the Add calls fixes the entry indices, with 0 for the root. Tests use these numbers
// directly, so an entry inserted before the last one would shift them, and the corrupt cases also
// count on slot 7 staying unused.
Sample BuildSample(unsigned version) {
  Sample s;
  CompoundFileWriter w(version);
  w.AddStream(u"\u0005SummaryInformation", s.small);
  w.AddStream(u"WordDocument", s.large);
  w.AddStream(u"Empty", "");
  const std::uint32_t pool = w.AddStorage(u"ObjectPool");
  w.AddStream(u"Inner", s.inner, pool);
  s.bytes = w.Build(&s.layout);
  return s;
}

// The bound of 1 MiB lies above every sample stream, so it does not affect the result.
std::string Read(const CompoundFile& file, std::uint32_t entry) {
  std::string bytes;
  EXPECT_EQ(file.ReadStream(entry, 1 << 20, bytes), S_OK);
  return bytes;
}

// The parameter is the major version: 3 has sectors of 512 bytes, 4 has sectors of 4096.
class CompoundFileVersions : public ::testing::TestWithParam<unsigned> {};

TEST_P(CompoundFileVersions, ReadsTheTreeAndEveryStreamOfAGoodFile) {
  const Sample s = BuildSample(GetParam());
  std::unique_ptr<CompoundFile> file;
  ASSERT_EQ(CompoundFile::FromBytes(s.bytes, file), S_OK);

  std::vector<std::uint32_t> children;
  // Only direct children are listed, in the order BuildSample added them; Inner is left out
  // because it belongs to ObjectPool.
  ASSERT_EQ(file->Children(CompoundFile::kRootEntry, children), S_OK);
  std::vector<std::u16string> names;
  for (std::uint32_t c : children) names.push_back(file->Entries()[c].name);
  EXPECT_EQ(names, (std::vector<std::u16string>{u"\u0005SummaryInformation", u"WordDocument", u"Empty", u"ObjectPool"}));

  std::uint32_t entry = 0;
  ASSERT_EQ(file->Find(CompoundFile::kRootEntry, u"\u0005SummaryInformation", entry), S_OK);
  EXPECT_EQ(Read(*file, entry), s.small);
  // ASCII letters compare without case.
  ASSERT_EQ(file->Find(CompoundFile::kRootEntry, u"WORDdocument", entry), S_OK);
  EXPECT_EQ(Read(*file, entry), s.large);
  ASSERT_EQ(file->Find(CompoundFile::kRootEntry, u"Empty", entry), S_OK);
  EXPECT_EQ(Read(*file, entry), "");

  std::uint32_t pool = 0, inner = 0;
  ASSERT_EQ(file->Find(CompoundFile::kRootEntry, u"ObjectPool", pool), S_OK);
  EXPECT_EQ(file->Entries()[pool].type, EntryType::Storage);
  ASSERT_EQ(file->Find(pool, u"Inner", inner), S_OK);
  EXPECT_EQ(Read(*file, inner), s.inner);
  // An entry is found only in its own storage.
  EXPECT_EQ(file->Find(CompoundFile::kRootEntry, u"Inner", entry), STG_E_FILENOTFOUND);
}

TEST_P(CompoundFileVersions, RefusesMisuseWithClearCodes) {
  const Sample s = BuildSample(GetParam());
  std::unique_ptr<CompoundFile> file;
  ASSERT_EQ(CompoundFile::FromBytes(s.bytes, file), S_OK);
  // Starts non-empty to show that a failed read clears the output and does not leave earlier
  // content behind.
  std::string bytes = "left over";
  std::vector<std::uint32_t> children;
  std::uint32_t entry = 0;
  EXPECT_EQ(file->ReadStream(4, 1 << 20, bytes), STG_E_INVALIDFUNCTION);  // a storage
  EXPECT_EQ(file->ReadStream(999, 1 << 20, bytes), STG_E_FILENOTFOUND);
  EXPECT_EQ(file->ReadStream(2, s.large.size() - 1, bytes), STG_E_DOCFILETOOLARGE);  // the caller's bound
  EXPECT_EQ(bytes, "");
  // Entry 1 is a stream, which has no children to list.
  EXPECT_EQ(file->Children(1, children), STG_E_INVALIDFUNCTION);
  EXPECT_EQ(file->Find(CompoundFile::kRootEntry, u"Missing", entry), STG_E_FILENOTFOUND);
  // A failed search resets the index, so the caller cannot go on with the one from an earlier
  // search.
  EXPECT_EQ(entry, CompoundFile::kNoEntry);
}

INSTANTIATE_TEST_SUITE_P(Storage, CompoundFileVersions, ::testing::Values(3u, 4u));

TEST(CompoundFile, FollowsTheDifatPastTheHeadersFatSectors) {
  // More than 109 FAT sectors of 512 bytes: the rest are listed in DIFAT sectors.
  CompoundFileWriter w(3);
  // The header lists 109 FAT sectors, each covering 128 sectors, which is 13952 sectors or 7143424
  // bytes. This stream needs 14844 sectors and so at least 116 FAT sectors.
  const std::string big = Pattern(7600000, 9);
  w.AddStream(u"Big", big);
  CompoundFileWriter::Layout layout;
  const std::string bytes = w.Build(&layout);
  // Without a DIFAT sector in the file the test would pass and prove nothing.
  ASSERT_GT(layout.difatSectors, 0u);
  std::unique_ptr<CompoundFile> file;
  ASSERT_EQ(CompoundFile::FromBytes(bytes, file), S_OK);
  std::string read;
  // A bound equal to the stream's size is enough; one byte less is refused, as the misuse test
  // shows.
  ASSERT_EQ(file->ReadStream(1, big.size(), read), S_OK);
  // Compared as a bool so that a failure does not print millions of bytes.
  EXPECT_TRUE(read == big);
}

TEST(CompoundFile, IgnoresTheUpperSizeBitsOfAVersion3Entry) {
  Sample s = BuildSample(3);
  // The size field is 8 bytes at offset 120 of the entry, so 124 is its upper half. Taken at face
  // value it would make the 700-byte stream larger than any file.
  PutU32(s.bytes, s.layout.EntryOffset(1) + 124, 0xDEADBEEF);  // left unset by old writers
  std::unique_ptr<CompoundFile> file;
  ASSERT_EQ(CompoundFile::FromBytes(s.bytes, file), S_OK);
  EXPECT_EQ(Read(*file, 1), s.small);
}

// Corrupt files: each gives its code at the open or, for what only a stream's read walks, at
// that read (of entry `entry`); nothing crashes, nothing is allocated beyond the file's size.
struct CorruptCase {
  const char* name;
  unsigned version;
  // Damages the finished bytes in place, using the layout to find the field.
  std::function<void(std::string&, const CompoundFileWriter::Layout&)> corrupt;
  HRESULT atOpen;
  // Used only when the open succeeds; cases that fail at the open leave this and atRead at their
  // defaults.
  std::uint32_t entry = 0;
  HRESULT atRead = S_OK;
};

// Lets the test framework name the case in its messages instead of dumping the struct's bytes.
void PrintTo(const CorruptCase& c, std::ostream* os) { *os << c.name; }

class CompoundFileCorrupt : public ::testing::TestWithParam<CorruptCase> {};

TEST_P(CompoundFileCorrupt, GivesItsErrorCode) {
  const CorruptCase& c = GetParam();
  Sample s = BuildSample(c.version);
  c.corrupt(s.bytes, s.layout);
  std::unique_ptr<CompoundFile> file;
  // The open must give exactly the expected code, so damage that only a read should notice must
  // not fail here.
  ASSERT_EQ(CompoundFile::FromBytes(s.bytes, file), c.atOpen);
  if (FAILED(c.atOpen)) {
    EXPECT_EQ(file, nullptr);
    return;
  }
  std::string bytes;
  // The bound of 16 MiB exceeds every size that reaches this read, so a corrupt chain is not
  // hidden behind STG_E_DOCFILETOOLARGE.
  EXPECT_EQ(file->ReadStream(c.entry, 1 << 24, bytes), c.atRead);
  EXPECT_EQ(bytes, "");
}

using L = CompoundFileWriter::Layout;
// Small offsets are header fields; those added to EntryOffset lie in a 128-byte directory entry:
// 64 name length, 66 type, 68 and 72 siblings, 76 child, 116 start, 120 size. HugeStreamSize needs
// version 4, because version 3 ignores the upper half and would see 0. Six entries fill two
// sectors of four, so slot 7 exists unused while 4000 is past the directory.
// StreamLongerThanItsChain claims 10024 bytes where 18 sectors hold 9216.
// MiniSectorPastTheMiniStream leaves 4 mini sectors where the stream needs 11.
const CorruptCase kCorruptCases[] = {
    {"EmptyFile", 3, [](std::string& b, const L&) { b.clear(); }, STG_E_INVALIDHEADER},
    {"TruncatedHeader", 3, [](std::string& b, const L&) { b.resize(300); }, STG_E_INVALIDHEADER},
    {"NotACompoundFile", 3, [](std::string& b, const L&) { b.replace(0, 5, "%PDF-"); }, STG_E_INVALIDHEADER},
    {"UnknownVersion", 3, [](std::string& b, const L&) { PutU16(b, 26, 5); }, STG_E_INVALIDHEADER},
    {"SectorSizeOfTheOtherVersion", 3, [](std::string& b, const L&) { PutU16(b, 30, 12); }, STG_E_INVALIDHEADER},
    {"WrongByteOrder", 4, [](std::string& b, const L&) { PutU16(b, 28, 0xFEFF); }, STG_E_INVALIDHEADER},
    {"MiniCutoffChanged", 3, [](std::string& b, const L&) { PutU32(b, 56, 1 << 30); }, STG_E_INVALIDHEADER},
    {"NoFatSector", 3, [](std::string& b, const L&) { PutU32(b, 44, 0); }, STG_E_DOCFILECORRUPT},
    {"HugeFatSectorCount", 3, [](std::string& b, const L&) { PutU32(b, 44, 0xFFFFFFF0); }, STG_E_DOCFILECORRUPT},
    {"HugeDifatSectorCount", 4, [](std::string& b, const L&) { PutU32(b, 72, 0x7FFFFFFF); }, STG_E_DOCFILECORRUPT},
    {"FatSectorPastTheFile", 3, [](std::string& b, const L&) { PutU32(b, 76, 0x00FFFFFF); }, STG_E_DOCFILECORRUPT},
    {"DirectoryStartPastTheFile", 4, [](std::string& b, const L&) { PutU32(b, 48, 5000); }, STG_E_DOCFILECORRUPT},
    {"NoDirectory", 3, [](std::string& b, const L&) { PutU32(b, 48, 0xFFFFFFFE); }, STG_E_DOCFILECORRUPT},
    {"DirectoryChainLoops", 3,
     [](std::string& b, const L& l) { PutU32(b, l.FatEntryOffset(l.directoryStart + l.directorySectors - 1), l.directoryStart); },
     STG_E_DOCFILECORRUPT},
    {"DirectoryChainRunsIntoAFreeSector", 3,
     [](std::string& b, const L& l) { PutU32(b, l.FatEntryOffset(l.directoryStart), kFree); }, STG_E_DOCFILECORRUPT},
    {"MiniFatStartPastTheFile", 3, [](std::string& b, const L&) { PutU32(b, 60, 0x10000); }, STG_E_DOCFILECORRUPT},
    {"MiniStreamLongerThanItsChain", 3,
     [](std::string& b, const L& l) { PutU32(b, l.EntryOffset(0) + 120, (l.miniStreamSectors + 1) * 512); }, STG_E_DOCFILECORRUPT},
    {"RootIsNotARoot", 3, [](std::string& b, const L& l) { b[l.EntryOffset(0) + 66] = 1; }, STG_E_DOCFILECORRUPT},
    {"UnknownEntryType", 3, [](std::string& b, const L& l) { b[l.EntryOffset(2) + 66] = 3; }, STG_E_DOCFILECORRUPT},
    {"NameLongerThanItsField", 4, [](std::string& b, const L& l) { PutU16(b, l.EntryOffset(1) + 64, 66); }, STG_E_DOCFILECORRUPT},
    {"HugeStreamSize", 4, [](std::string& b, const L& l) { PutU64(b, l.EntryOffset(2) + 120, 1ull << 40); }, STG_E_DOCFILECORRUPT},
    {"SiblingIsItself", 3, [](std::string& b, const L& l) { PutU32(b, l.EntryOffset(2) + 72, 2); }, STG_E_DOCFILECORRUPT},
    {"ChildIsTheRoot", 3, [](std::string& b, const L& l) { PutU32(b, l.EntryOffset(4) + 76, 0); }, STG_E_DOCFILECORRUPT},
    {"SubtreeSharedByTwoStorages", 3, [](std::string& b, const L& l) { PutU32(b, l.EntryOffset(4) + 76, 1); }, STG_E_DOCFILECORRUPT},
    {"SiblingPastTheDirectory", 3, [](std::string& b, const L& l) { PutU32(b, l.EntryOffset(3) + 68, 4000); }, STG_E_DOCFILECORRUPT},
    {"UnusedEntryInTheTree", 3, [](std::string& b, const L& l) { PutU32(b, l.EntryOffset(3) + 68, 7); }, STG_E_DOCFILECORRUPT},
    // Found when the stream is read.
    {"StreamChainLoops", 3,
     [](std::string& b, const L& l) { PutU32(b, l.FatEntryOffset(l.startSector[2] + 5), l.startSector[2]); }, S_OK, 2,
     STG_E_DOCFILECORRUPT},
    {"StreamChainRunsIntoAFreeSector", 4,
     [](std::string& b, const L& l) { PutU32(b, l.FatEntryOffset(l.startSector[2]), kFree); }, S_OK, 2, STG_E_DOCFILECORRUPT},
    {"StreamStartPastTheFile", 3, [](std::string& b, const L& l) { PutU32(b, l.EntryOffset(2) + 116, 0x00FFFFFF); }, S_OK, 2,
     STG_E_DOCFILECORRUPT},
    {"StreamLongerThanItsChain", 3, [](std::string& b, const L& l) { PutU32(b, l.EntryOffset(2) + 120, 9000 + 1024); }, S_OK,
     2, STG_E_DOCFILECORRUPT},
    {"StreamCutShortByTheFilesEnd", 3, [](std::string& b, const L&) { b.resize(b.size() - 600); }, S_OK, 2,
     STG_E_DOCFILECORRUPT},
    {"MiniChainLoops", 3,
     [](std::string& b, const L& l) { PutU32(b, l.SectorOffset(l.miniFatStart) + 4 * (l.startSector[1] + 3), l.startSector[1]); },
     S_OK, 1, STG_E_DOCFILECORRUPT},
    {"MiniSectorPastTheMiniStream", 3, [](std::string& b, const L& l) { PutU32(b, l.EntryOffset(0) + 120, 64 * 4); }, S_OK, 1,
     STG_E_DOCFILECORRUPT},
};

// The case name becomes part of the test's name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Storage, CompoundFileCorrupt, ::testing::ValuesIn(kCorruptCases),
                         [](const ::testing::TestParamInfo<CorruptCase>& info) { return std::string(info.param.name); });

TEST(CompoundFileOpen, OpensARegularFileAndNothingThroughALink) {
  TempDir dir("compound");
  const std::string path = dir.Write("report.doc", BuildSample(3).bytes);
  std::unique_ptr<CompoundFile> file;
  ASSERT_EQ(CompoundFile::Open(path, file), S_OK);
  std::uint32_t entry = 0;
  ASSERT_EQ(file->Find(CompoundFile::kRootEntry, u"WordDocument", entry), S_OK);
  EXPECT_EQ(Read(*file, entry), Pattern(9000, 2));

  // The opening's refusals (platform::win32::OpenFileForReading) as storage codes.
  fs::create_symlink(path, dir / "link.doc");
  struct Refusal {
    std::string path;
    HRESULT expected;
  };
  // A link is refused even though its target is a good file, and a folder gives the same code. The
  // four bytes of short.doc begin the right signature but are no full header.
  const Refusal refusals[] = {
      {dir / "link.doc", STG_E_ACCESSDENIED},
      {dir.str(), STG_E_ACCESSDENIED},
      {dir / "missing.doc", STG_E_FILENOTFOUND},
      {dir.Write("short.doc", "\xD0\xCF\x11\xE0"), STG_E_INVALIDHEADER},
  };
  for (const Refusal& r : refusals) {
    // `file` still holds the document opened above when the first refusal runs, so the null check
    // shows that a failed open drops the old object.
    EXPECT_EQ(CompoundFile::Open(r.path, file), r.expected) << r.path;
    EXPECT_EQ(file, nullptr);
  }
}

}  // namespace
