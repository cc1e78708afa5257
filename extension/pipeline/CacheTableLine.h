// One line of "CacheTable.txt", the folder cache written at shut-down and read back at the next
// start: 14 fields, each followed by ";", the line ended by ";" CR LF (the last field's ";" and
// the line's own). Fields, in order: last access, folder path, cache id, message-id hash,
// file-name hash, page path, folder size in KB, created, password protected ("1" or "0"),
// password proof, scheme, language, host, partial-conversion amount. Times are UTC FILETIME
// counts in decimal. The document password is never written.
//
// The file lies in the temporary folder and is read after a restart: every line is untrusted.
// The parser takes a line whole and refuses (with a reason to log) anything that is not exactly
// what FormatCacheTableLine writes: a missing or extra field, a field over 2047 bytes, a
// control byte, a number that is not whole or out of its range, a password flag other than "1"
// or "0", or a message-id hash that is not one plain folder name of 1 to 255 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "abi/PeerInfo.h"

namespace quodeck::extension {

inline constexpr const char* kCacheTableFileName = "CacheTable.txt";
inline constexpr std::size_t kCacheTableFieldCount = 14;
inline constexpr std::size_t kCacheTableMaxField = 2047;
// The longest line the reader takes: every field at its maximum, its ";", and CR LF.
inline constexpr std::size_t kCacheTableMaxLine = kCacheTableFieldCount * (kCacheTableMaxField + 1) + 2;

// A parsed line: the record (its password empty) with the entry's last access and folder.
struct CacheTableLine {
  PeerInfo record;
  std::uint64_t lastAccess = 0;  // at most INT64_MAX
};

// The line for `record` (with its ";" CR LF); false, and `line` empty, when a field it writes
// holds ";", CR or LF (such an entry is not persisted) or another control byte, or is longer
// than 2047 bytes.
bool FormatCacheTableLine(const PeerInfo& record, std::string& line);

// Parses one line without its line feed; a final CR is taken off first. False with `problem`
// set (a short text for the log, never a field's content) when the line is malformed.
bool ParseCacheTableLine(std::string_view line, CacheTableLine& parsed, std::string& problem);

// True when `text` has the form of a password proof: the Base64 text (44 characters) of a
// 32-byte HMAC-SHA-256. A plain product hash (decimal digits) is not one.
bool IsPasswordProof(std::string_view text);

// `time` (a UTC FILETIME count, at most INT64_MAX) plus `minutes`; false when the sum passes
// INT64_MAX. A negative lifetime gives an earlier time (0 at the least).
bool ExpiryAfter(std::uint64_t time, std::int32_t minutes, std::uint64_t& expiry);

// The clock's UTC FILETIME count; the system's when `clock` is null.
std::uint64_t UtcNow(const std::function<std::uint64_t()>& clock);

// The conversion counter of a conversion folder's name: the decimal digits after the last
// "_I" (0 when the name has no "_I" or no digit follows it). False when the digits do not fit
// a signed 64-bit number.
bool ConversionCounterOf(std::string_view folderName, std::int64_t& counter);

}  // namespace quodeck::extension
