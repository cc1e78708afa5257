// The check an OOXML or ODF document (a ZIP archive) passes before the office helper may open
// it: its central directory is read whole, each entry's local header is matched against it,
// and the archive is refused when unpacking it could cost more than a document may.
//
// The point is that the helper unpacks what this check read, and nothing else: every place
// where two ZIP readers could see different archives is refused, not guessed at:
// - the end record must be the last thing in the file (its comment reaching exactly the end),
//   the central directory must end exactly where the end record starts, and every entry's
//   local header must name the same entry, method and flags-for-encryption as its directory
//   record; entries' data may not overlap (the overlapping-entries bomb) nor reach into the
//   directory; a name may not appear twice or hold a NUL byte;
// - ZIP64 (a locator, an extra field 0x0001 or a field at its ZIP64 marker value), archives
//   split over disks, and encrypted entries are refused, as are compression methods other
//   than stored (0) and deflated (8): no office document needs them.
// Limits (ZipLimits): the number of entries, the sum of the declared uncompressed sizes, and
// the ratio of uncompressed to compressed size of each entry above a size. The declared sizes
// are what the directory says, so once they pass, every deflated entry is unpacked (into
// nothing, counted) and must give exactly its declared size: an entry that lies is damaged,
// and unpacking stops one byte past the declared size, so the check costs at most what the
// limits allow.
//
// Bounds: one pass over the directory, no recursion; memory grows with the entries' names;
// CPU time with the declared sizes (at most maxTotalUncompressed unpacked).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quodeck::general {

struct ZipLimits {
  std::size_t maxEntries = 10000;
  std::uint64_t maxTotalUncompressed = std::uint64_t{512} << 20;
  std::uint64_t ratioCheckedAbove = std::uint64_t{1} << 20;  // entries larger than this unpacked...
  std::uint64_t maxRatio = 200;                              // ...unpack to at most this many times their size
};

enum class ZipVerdict {
  Ok,
  Damaged,    // not a well-formed archive (or one two readers could read differently)
  OverLimit,  // well-formed, but over a limit of ZipLimits
  Refused,    // well-formed, but of a kind no office document needs (ZIP64, disks, encryption)
};

struct ZipSummary {
  ZipVerdict verdict = ZipVerdict::Damaged;
  std::string description;  // why, in words for the user, when not Ok
  std::size_t entries = 0;
  std::uint64_t totalUncompressed = 0;
  bool contentTypes = false;       // an entry "[Content_Types].xml" (Office Open XML)
  bool mimetypeEntry = false;      // an entry "mimetype" (OpenDocument)
  std::string mimetype;            // its content when stored uncompressed and at most 256 bytes
  std::vector<std::string> roots;  // the distinct first path parts of folders ("word", "xl", ...), at most 64
};

// Whether `bytes` begin as a ZIP archive does: a local header ("PK\3\4") or, for an empty
// archive, the end record ("PK\5\6").
bool LooksLikeZip(std::string_view bytes);

// Checks the whole archive `archive` (the file's bytes).
ZipSummary CheckZipDirectory(std::string_view archive, const ZipLimits& limits = ZipLimits{});

}  // namespace quodeck::general
