/*
 * Judges a ZIP archive held in memory before anything else relies on its contents, and gathers a
 * few facts about it on the way. CheckZipDirectory finds the end record, walks the central
 * directory it points to, and holds each record against its local header and the caller's limits.
 * The walk leaves one span per entry; after it the spans are checked for overlap, and only then
 * are deflated entries unpacked to count their bytes. That order matters: unpacking starts only
 * once the declared sizes have passed the limits. The first check that fails ends the work with
 * its verdict.
 */
#include "components/engines/general/ZipDirectory.h"

#include <algorithm>
#include <cstdint>
#include <unordered_set>
#include <utility>

#include <zlib.h>

namespace quodeck::general {

namespace {

// Signatures as U32 reads them, low byte first: the bytes 50 4B 03 04 in the archive give
// 0x04034b50.
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
// The fixed parts of the three records, without name, extra field or comment. A record's fixed
// part must be known to fit before its fields are read, since U16 and U32 check no bounds.
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kLocalSize = 30;
constexpr std::size_t kLongestComment = 0xFFFF;
constexpr std::uint16_t kZip64Extra = 0x0001;
constexpr std::uint16_t kFlagEncrypted = 0x0001;
constexpr std::uint16_t kFlagStrongEncryption = 0x0040;
constexpr std::uint16_t kStored = 0;
constexpr std::uint16_t kDeflated = 8;
constexpr std::size_t kLongestMimetype = 256;
// Further distinct roots are dropped without failing the archive, which also keeps the linear
// search for a known root short.
constexpr std::size_t kMostRoots = 64;

// The caller guarantees that at + 1 is inside `bytes`. Going through unsigned char keeps a byte
// above 0x7F from being sign-extended into the high half.
std::uint16_t U16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

std::uint32_t U32(std::string_view bytes, std::size_t at) {
  // The high half is widened before the shift: a U16 would be promoted to int, and 0x8000 or more
  // shifted by 16 does not fit there.
  return static_cast<std::uint32_t>(U16(bytes, at)) | (static_cast<std::uint32_t>(U16(bytes, at + 2)) << 16);
}

// Takes the summary by value, so a failure still carries what was gathered up to it; the entry
// count is filled in only on success.
ZipSummary Verdict(ZipSummary summary, ZipVerdict verdict, std::string description) {
  summary.verdict = verdict;
  summary.description = std::move(description);
  return summary;
}

// Whether the extra field `extra` holds a ZIP64 block. A malformed tail is left alone: the
// sizes that matter are the directory's, checked on their own.
bool HasZip64Extra(std::string_view extra) {
  std::size_t at = 0;
  while (at + 4 <= extra.size()) {
    const std::uint16_t id = U16(extra, at);
    const std::uint16_t size = U16(extra, at + 2);
    if (id == kZip64Extra) return true;
    // A step is at least 4 even for an empty block, so the loop ends; a size reaching past the
    // field ends it too.
    at += 4 + std::size_t{size};
  }
  return false;
}

// The position of the end record: the last signature whose comment reaches exactly the end.
bool FindEnd(std::string_view archive, std::size_t& end) {
  if (archive.size() < kEndSize) return false;
  const std::size_t last = archive.size() - kEndSize;
  // The comment's length is a 16-bit field, which bounds the search: for 100000 bytes, last is
  // 99978 and first is 34443.
  const std::size_t first = last > kLongestComment ? last - kLongestComment : 0;
  for (std::size_t at = last + 1; at-- > first;) {
    // Signature bytes that merely occur inside a comment are passed over unless the length read
    // behind them also fits the archive's end.
    if (U32(archive, at) == kEndSignature && at + kEndSize + U16(archive, at + 20) == archive.size()) {
      end = at;
      return true;
    }
  }
  return false;
}

// Whether `uncompressed` is more than `maxRatio` times `compressed` (without overflow).
bool OverRatio(std::uint64_t uncompressed, std::uint64_t compressed, std::uint64_t maxRatio) {
  if (compressed == 0) return uncompressed > 0;
  // Here the product would exceed 64 bits, so no `uncompressed` can be larger than it.
  if (maxRatio > UINT64_MAX / compressed) return false;
  return uncompressed > compressed * maxRatio;
}

// The bytes an entry occupies, from its local header (begin) to just past its compressed data
// (end, exclusive), with what the later unpacking needs.
struct Span {
  std::uint64_t begin;
  std::uint64_t end;
  std::uint64_t dataStart;
  std::uint64_t uncompressed;
  std::uint16_t method;
};

// Whether the deflated data unpacks to exactly `declared` bytes and ends there. The output is
// counted and thrown away; unpacking stops one byte past what the entry declares, so a lying
// entry costs no more than an honest one.
bool InflatesTo(std::string_view data, std::uint64_t declared) {
  z_stream stream{};
  // Negative window bits select raw deflate, as ZIP entries carry it, without a zlib header or
  // checksum.
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return false;
  unsigned char sink[64 * 1024];
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  std::uint64_t produced = 0;
  int result = Z_OK;
  // The count is checked once per sink: an entry declaring 10 bytes but holding megabytes stops
  // after at most 64 KiB. Equality goes on, because the end of the stream may be reported only by
  // a call after the last byte.
  while (result == Z_OK && produced <= declared) {
    stream.next_out = sink;
    stream.avail_out = sizeof(sink);
    result = inflate(&stream, Z_NO_FLUSH);
    produced += sizeof(sink) - stream.avail_out;
    if (result == Z_BUF_ERROR && stream.avail_out != 0) break;  // no progress: the data ran out
    if (result == Z_BUF_ERROR) result = Z_OK;
  }
  inflateEnd(&stream);
  // Both are needed: data cut off after the right number of bytes never reaches Z_STREAM_END.
  return result == Z_STREAM_END && produced == declared;
}

}  // namespace

// Looks at the first four bytes only. The end signature is accepted because an archive without
// entries starts with its end record.
bool LooksLikeZip(std::string_view bytes) {
  return bytes.size() >= 4 && (U32(bytes, 0) == kLocalSignature || U32(bytes, 0) == kEndSignature);
}

ZipSummary CheckZipDirectory(std::string_view archive, const ZipLimits& limits) {
  ZipSummary summary;
  constexpr ZipVerdict kDamaged = ZipVerdict::Damaged;
  constexpr ZipVerdict kRefused = ZipVerdict::Refused;
  constexpr ZipVerdict kOverLimit = ZipVerdict::OverLimit;
  const char* const kBroken = "The document's archive is damaged.";
  const char* const kZip64 = "The document's archive uses the ZIP64 format, which is not accepted.";

  std::size_t end = 0;
  if (!FindEnd(archive, end)) return Verdict(summary, kDamaged, kBroken);
  // The ZIP64 locator is 20 bytes long and stands directly before the end record.
  if (end >= 20 && U32(archive, end - 20) == kZip64LocatorSignature) return Verdict(summary, kRefused, kZip64);
  const std::uint16_t disk = U16(archive, end + 4);
  const std::uint16_t directoryDisk = U16(archive, end + 6);
  const std::uint16_t entriesHere = U16(archive, end + 8);
  const std::uint16_t entries = U16(archive, end + 10);
  const std::uint32_t directorySize = U32(archive, end + 12);
  const std::uint32_t directoryOffset = U32(archive, end + 16);
  // All ones means that the real value is in a ZIP64 record, so exactly 65535 entries are refused
  // as well.
  if (entries == 0xFFFF || entriesHere == 0xFFFF || directorySize == 0xFFFFFFFF || directoryOffset == 0xFFFFFFFF) {
    return Verdict(summary, kRefused, kZip64);
  }
  if (disk != 0 || directoryDisk != 0 || entriesHere != entries) {
    return Verdict(summary, kRefused, "The document's archive is split over several parts, which is not accepted.");
  }
  if (entries > limits.maxEntries) {
    return Verdict(summary, kOverLimit,
                   "The document's archive holds more than " + std::to_string(limits.maxEntries) + " entries.");
  }
  // The directory must end where the end record begins, for example offset 1000 and size 200 with
  // end at 1200. The 64-bit sum cannot wrap, and equality also proves that directoryOffset lies
  // inside the archive.
  if (std::uint64_t{directoryOffset} + directorySize != end) return Verdict(summary, kDamaged, kBroken);

  std::unordered_set<std::string_view> names;
  names.reserve(entries);
  std::vector<Span> spans;
  spans.reserve(entries);
  std::size_t at = directoryOffset;
  for (std::size_t index = 0; index < entries; ++index) {
    if (at + kCentralSize > end || U32(archive, at) != kCentralSignature) return Verdict(summary, kDamaged, kBroken);
    const std::uint16_t flags = U16(archive, at + 8);
    const std::uint16_t method = U16(archive, at + 10);
    const std::uint32_t compressed = U32(archive, at + 20);
    const std::uint32_t uncompressed = U32(archive, at + 24);
    const std::size_t nameLength = U16(archive, at + 28);
    const std::size_t extraLength = U16(archive, at + 30);
    const std::size_t commentLength = U16(archive, at + 32);
    const std::uint16_t startDisk = U16(archive, at + 34);
    const std::uint32_t localOffset = U32(archive, at + 42);
    const std::size_t next = at + kCentralSize + nameLength + extraLength + commentLength;
    if (next > end) return Verdict(summary, kDamaged, kBroken);
    const std::string_view name = archive.substr(at + kCentralSize, nameLength);
    const std::string_view extra = archive.substr(at + kCentralSize + nameLength, extraLength);
    at = next;

    if (compressed == 0xFFFFFFFF || uncompressed == 0xFFFFFFFF || localOffset == 0xFFFFFFFF || startDisk == 0xFFFF ||
        HasZip64Extra(extra)) {
      return Verdict(summary, kRefused, kZip64);
    }
    if (startDisk != 0) {
      return Verdict(summary, kRefused, "The document's archive is split over several parts, which is not accepted.");
    }
    if ((flags & (kFlagEncrypted | kFlagStrongEncryption)) != 0) {
      return Verdict(summary, kRefused, "The document's archive holds encrypted entries, which are not accepted.");
    }
    if (method != kStored && method != kDeflated) {
      return Verdict(summary, kRefused, "The document's archive uses a compression method that is not accepted.");
    }
    // Stored data is its own content, so the sizes must agree; this is why the unpacking pass can
    // skip such entries.
    if (method == kStored && compressed != uncompressed) return Verdict(summary, kDamaged, kBroken);
    // Readers could disagree on a name with a NUL or on which of two equal names counts. The set's
    // views point into `archive`, so no name is copied.
    if (name.find('\0') != std::string_view::npos || !names.insert(name).second) {
      return Verdict(summary, kDamaged, kBroken);
    }

    // The local header must tell the same story as the directory record.
    if (std::uint64_t{localOffset} + kLocalSize > directoryOffset || U32(archive, localOffset) != kLocalSignature) {
      return Verdict(summary, kDamaged, kBroken);
    }
    const std::uint16_t localFlags = U16(archive, localOffset + 6);
    const std::uint16_t localMethod = U16(archive, localOffset + 8);
    const std::size_t localNameLength = U16(archive, localOffset + 26);
    const std::size_t localExtraLength = U16(archive, localOffset + 28);
    // The local lengths are used because the local extra field may differ from the directory's. An
    // entry at 0 with the name mimetype and no extra field has its data at 38.
    const std::uint64_t dataStart = std::uint64_t{localOffset} + kLocalSize + localNameLength + localExtraLength;
    const std::uint64_t dataEnd = dataStart + compressed;
    // Comes before the local name and extra field are read, as it proves that both lie inside the
    // archive.
    if (dataEnd > directoryOffset) return Verdict(summary, kDamaged, kBroken);
    if ((localFlags & (kFlagEncrypted | kFlagStrongEncryption)) != 0) {
      return Verdict(summary, kRefused, "The document's archive holds encrypted entries, which are not accepted.");
    }
    if (localMethod != method || archive.substr(localOffset + kLocalSize, localNameLength) != name) {
      return Verdict(summary, kDamaged, kBroken);
    }
    if (HasZip64Extra(archive.substr(localOffset + kLocalSize + localNameLength, localExtraLength))) {
      return Verdict(summary, kRefused, kZip64);
    }
    spans.push_back(Span{localOffset, dataEnd, dataStart, uncompressed, method});

    if (uncompressed > limits.ratioCheckedAbove && OverRatio(uncompressed, compressed, limits.maxRatio)) {
      return Verdict(summary, kOverLimit,
                     "The document's archive unpacks to more than " + std::to_string(limits.maxRatio) +
                         " times its size.");
    }
    // Each size is below 4 GiB and there are fewer than 65535 entries, so the 64-bit total cannot
    // overflow.
    summary.totalUncompressed += uncompressed;
    if (summary.totalUncompressed > limits.maxTotalUncompressed) {
      return Verdict(summary, kOverLimit,
                     "The document's archive unpacks to more than " +
                         std::to_string(limits.maxTotalUncompressed >> 20) + " MB.");
    }

    if (name == "[Content_Types].xml") summary.contentTypes = true;
    if (name == "mimetype") {
      summary.mimetypeEntry = true;
      // Only stored text can be copied straight from the archive; a deflated or longer entry is
      // noted as present without its text.
      if (method == kStored && compressed <= kLongestMimetype) {
        summary.mimetype = std::string(archive.substr(static_cast<std::size_t>(dataStart), compressed));
      }
    }
    const std::size_t slash = name.find('/');
    // word/document.xml gives the root word; a name without a slash, or starting with one, gives
    // none.
    if (slash != std::string_view::npos && slash > 0 && summary.roots.size() < kMostRoots) {
      const std::string root(name.substr(0, slash));
      if (std::find(summary.roots.begin(), summary.roots.end(), root) == summary.roots.end()) {
        summary.roots.push_back(root);
      }
    }
  }
  // Bytes left over mean that the directory's size and its entry count disagree.
  if (at != end) return Verdict(summary, kDamaged, kBroken);

  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  for (std::size_t i = 1; i < spans.size(); ++i) {
    // Once sorted by begin, comparing neighbours finds any overlap: 0 to 100 then 80 to 200 fails,
    // 100 to 200 passes. Without this, entries could share the same compressed bytes. Gaps are
    // allowed.
    if (spans[i].begin < spans[i - 1].end) return Verdict(summary, kDamaged, kBroken);
  }
  // The declared sizes are what the limits judged: each entry must unpack to exactly them.
  for (const Span& span : spans) {
    if (span.method != kDeflated) continue;
    const std::string_view data = archive.substr(static_cast<std::size_t>(span.dataStart),
                                                 static_cast<std::size_t>(span.end - span.dataStart));
    if (!InflatesTo(data, span.uncompressed)) {
      return Verdict(summary, kDamaged, "The document's archive is damaged: an entry does not unpack to its size.");
    }
  }
  summary.entries = entries;
  summary.verdict = ZipVerdict::Ok;
  return summary;
}

}  // namespace quodeck::general
