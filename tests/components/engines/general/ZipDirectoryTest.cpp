// The archive check an office document passes before the office helper may open it.
#include "components/engines/general/ZipDirectory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/components/engines/general/ZipBuilder.h"

namespace {

using namespace quodeck::general;
using quodeck::test::BuildZip;
using quodeck::test::WordPackage;
using quodeck::test::ZipItem;
using quodeck::test::ZipShape;

// Takes both arguments by value, so a named item can be added without being changed. The extra
// entry comes last, behind a package that passes on its own, which leaves it as the one reason for
// the verdict.
std::vector<ZipItem> With(std::vector<ZipItem> items, ZipItem item) {
  items.push_back(std::move(item));
  return items;
}

// The count includes the two entries of the word package, so 10000 adds 9998 small ones. Their
// numbered names differ, as a repeated name would be judged damaged before the entry limit could
// be tested.
std::string ManyEntries(std::size_t count) {
  std::vector<ZipItem> items = WordPackage();
  for (std::size_t i = items.size(); i < count; ++i) items.push_back(ZipItem{"p/" + std::to_string(i), "x"});
  return BuildZip(items);
}

struct Case {
  const char* what;
  std::string archive;
  ZipVerdict verdict;
};

// Each archive departs from a valid one in one respect, so the verdict can be traced to it.
TEST(ZipDirectoryTest, EachArchiveGetsItsVerdict) {
  const std::string word = BuildZip(WordPackage());
  ZipItem encrypted{"word/secret.xml", "x"};
  // Bit 0 of the general purpose flags marks an entry as encrypted. The data itself stays plain;
  // the flag is enough for the refusal.
  encrypted.flags = 1;
  ZipItem bzip2{"word/b.xml", "x"};
  bzip2.method = 12;
  ZipItem zip64Extra{"word/z.xml", "x"};
  // An extra field record with id 1, the ZIP64 one, and a length of 8 in little-endian order,
  // followed by its 8 bytes. The literal needs its length given because it contains zero bytes.
  zip64Extra.extra = std::string("\x01\x00\x08\x00", 4) + std::string(8, '\0');
  ZipItem zip64Size{"word/z.xml", "x"};
  // All bits set is the ZIP format's sign that the real size stands in a ZIP64 field. It must be
  // refused as that and not judged as a size of nearly 4 GiB over the limit.
  zip64Size.declaredSize = 0xFFFFFFFF;
  ZipItem otherDisk{"word/d.xml", "x"};
  otherDisk.startDisk = 1;
  ZipItem liar{"word/big.xml", std::string(4096, 'a'), true};
  liar.declaredSize = 300u << 20;  // claims 300 MiB from a few bytes
  ZipItem storedLiar{"word/s.xml", "abc"};
  // A stored entry is not compressed, so its two sizes must agree. Here the directory gives 3
  // compressed bytes and 4 uncompressed ones.
  storedLiar.declaredSize = 4;
  ZipItem renamed{"word/a.xml", "x"};
  renamed.localName = "word/b.xml";
  ZipItem pastDirectory{"word/p.xml", "x"};
  // Both sizes are raised together so that they still agree for a stored entry. What remains wrong
  // is that 1 MiB of data would reach past the start of the directory.
  pastDirectory.declaredCompressed = 1u << 20;
  pastDirectory.declaredSize = 1u << 20;
  ZipItem understated{"word/u.xml", std::string(100000, 'u'), true};
  understated.declaredSize = 1000;  // unpacks to 100 times what it declares
  ZipItem overstated{"word/o.xml", std::string(1000, 'o'), true};
  overstated.declaredSize = 2000;
  ZipItem notDeflate{"word/n.xml", "plain bytes, not a deflate stream"};
  // The builder writes the bytes as they are, since deflate is not set, while both headers name
  // method 8. The fault shows when the data is unpacked.
  notDeflate.method = 8;
  ZipShape split;
  split.disk = 1;
  ZipShape locator;
  locator.zip64Locator = true;
  ZipShape trailing;
  trailing.trailing = "junk";
  ZipShape fewer;
  fewer.entriesClaimed = 1;

  // The pair with 10000 and 10001 entries shows that the limit itself is still allowed. The entry
  // claiming 300 MiB also disagrees with its data, but is expected as over the limit and not as
  // damaged.
  const std::vector<Case> cases = {
      {"a small word document", word, ZipVerdict::Ok},
      {"an empty archive", BuildZip({}), ZipVerdict::Ok},
      {"10000 entries", ManyEntries(10000), ZipVerdict::Ok},
      {"a bomb by ratio", quodeck::test::RatioBomb(), ZipVerdict::OverLimit},
      {"a part that claims 300 MiB", BuildZip(With(WordPackage(), liar)), ZipVerdict::OverLimit},
      {"too many entries", ManyEntries(10001), ZipVerdict::OverLimit},
      {"a ZIP64 locator", BuildZip(WordPackage(), locator), ZipVerdict::Refused},
      {"a ZIP64 extra field", BuildZip(With(WordPackage(), zip64Extra)), ZipVerdict::Refused},
      {"a size at its ZIP64 marker", BuildZip(With(WordPackage(), zip64Size)), ZipVerdict::Refused},
      {"an archive split over disks", BuildZip(WordPackage(), split), ZipVerdict::Refused},
      {"an entry on another disk", BuildZip(With(WordPackage(), otherDisk)), ZipVerdict::Refused},
      {"an encrypted entry", BuildZip(With(WordPackage(), encrypted)), ZipVerdict::Refused},
      {"a bzip2 entry", BuildZip(With(WordPackage(), bzip2)), ZipVerdict::Refused},
      {"truncated in its data", word.substr(0, word.size() / 2), ZipVerdict::Damaged},
      {"truncated by one byte", word.substr(0, word.size() - 1), ZipVerdict::Damaged},
      {"bytes after the end record", BuildZip(WordPackage(), trailing), ZipVerdict::Damaged},
      {"fewer entries than the directory holds", BuildZip(WordPackage(), fewer), ZipVerdict::Damaged},
      {"a name twice", BuildZip(With(WordPackage(), ZipItem{"word/document.xml", "y"})), ZipVerdict::Damaged},
      {"a local header naming another entry", BuildZip(With(WordPackage(), renamed)), ZipVerdict::Damaged},
      {"a stored entry whose sizes differ", BuildZip(With(WordPackage(), storedLiar)), ZipVerdict::Damaged},
      {"data that runs into the directory", BuildZip(With(WordPackage(), pastDirectory)), ZipVerdict::Damaged},
      {"an entry that unpacks to more than it declares", BuildZip(With(WordPackage(), understated)),
       ZipVerdict::Damaged},
      {"an entry that unpacks to less than it declares", BuildZip(With(WordPackage(), overstated)),
       ZipVerdict::Damaged},
      {"a deflated entry that is no deflate stream", BuildZip(With(WordPackage(), notDeflate)), ZipVerdict::Damaged},
      {"no archive at all", "PK\x03\x04 hello", ZipVerdict::Damaged},
      {"nothing", "", ZipVerdict::Damaged},
  };
  for (const Case& c : cases) {
    const ZipSummary summary = CheckZipDirectory(c.archive);
    EXPECT_EQ(summary.verdict, c.verdict) << c.what << ": " << summary.description;
    // The description is filled exactly when the verdict is not Ok, so a caller can show it for
    // any refusal and never finds one on success.
    EXPECT_EQ(summary.description.empty(), c.verdict == ZipVerdict::Ok) << c.what;
  }
}

// The three entries unpack to 8 + 13 + 3000 = 3021 bytes, which pass the default limits. Each step
// then tightens one limit until the same archive fails.
TEST(ZipDirectoryTest, TheLimitsAreTheCallersOwn) {
  std::vector<ZipItem> items = WordPackage();
  items.push_back(ZipItem{"word/media/a.bin", std::string(3000, 'q'), true});
  const std::string archive = BuildZip(items);
  ZipLimits limits;
  EXPECT_EQ(CheckZipDirectory(archive, limits).verdict, ZipVerdict::Ok);
  limits.maxTotalUncompressed = 2048;
  EXPECT_EQ(CheckZipDirectory(archive, limits).verdict, ZipVerdict::OverLimit);
  // Back to the defaults first, since the total of 2048 would otherwise go on failing the archive
  // and hide what the ratio does.
  limits = ZipLimits{};
  // Lowered so that the 3000 bytes are large enough for the ratio to be looked at. A run of one
  // letter deflates far better than 5 to 1, so it fails at that ratio and passes once the ratio is
  // 1048576.
  limits.ratioCheckedAbove = 1000;
  limits.maxRatio = 5;
  EXPECT_EQ(CheckZipDirectory(archive, limits).verdict, ZipVerdict::OverLimit);
  limits.maxRatio = 1u << 20;
  EXPECT_EQ(CheckZipDirectory(archive, limits).verdict, ZipVerdict::Ok);
  limits = ZipLimits{};
  limits.maxEntries = 2;
  EXPECT_EQ(CheckZipDirectory(archive, limits).verdict, ZipVerdict::OverLimit);
}

TEST(ZipDirectoryTest, TheSummaryNamesTheKindOfPackage) {
  const ZipSummary word = CheckZipDirectory(BuildZip(WordPackage()));
  ASSERT_EQ(word.verdict, ZipVerdict::Ok);
  EXPECT_TRUE(word.contentTypes);
  EXPECT_FALSE(word.mimetypeEntry);
  // Roots are the top-level folders and not the files beside them: [Content_Types].xml is missing
  // here, as are mimetype and content.xml in the OpenDocument case below.
  EXPECT_EQ(word.roots, std::vector<std::string>{"word"});
  EXPECT_EQ(word.entries, 2u);

  // The mimetype entry is stored without compression, so its text can be read straight from the
  // archive and is reported as the kind.
  const ZipSummary odf = CheckZipDirectory(BuildZip({ZipItem{"mimetype", "application/vnd.oasis.opendocument.text"},
                                                     ZipItem{"content.xml", "<office:document-content/>", true},
                                                     ZipItem{"META-INF/manifest.xml", "<m/>", true}}));
  ASSERT_EQ(odf.verdict, ZipVerdict::Ok);
  EXPECT_FALSE(odf.contentTypes);
  EXPECT_TRUE(odf.mimetypeEntry);
  EXPECT_EQ(odf.mimetype, "application/vnd.oasis.opendocument.text");
  EXPECT_EQ(odf.roots, std::vector<std::string>{"META-INF"});

  // A compressed mimetype is still an OpenDocument archive, without the kind it names.
  const ZipSummary packed = CheckZipDirectory(BuildZip({ZipItem{"mimetype", "application/x", true}}));
  EXPECT_TRUE(packed.mimetypeEntry);
  EXPECT_EQ(packed.mimetype, "");
}

TEST(ZipDirectoryTest, OnlyTheArchiveSignaturesLookLikeZip) {
  EXPECT_TRUE(LooksLikeZip(BuildZip(WordPackage())));
  // An archive without entries begins with its end record and not with a local header, so both
  // signatures have to be recognised.
  EXPECT_TRUE(LooksLikeZip(BuildZip({})));
  // Two bytes are shorter than a signature, which has four, so the letters alone are not enough.
  EXPECT_FALSE(LooksLikeZip("PK"));
  EXPECT_FALSE(LooksLikeZip("%PDF-1.4"));
}

}  // namespace
