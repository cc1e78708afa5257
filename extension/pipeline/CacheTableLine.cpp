/*
 * Turns a cache record into one text line of 14 fields and back, and holds small helpers for
 * password proofs, expiry times and folder counters. FormatCacheTableLine refuses what would break
 * the line's layout; ParseCacheTableLine checks the layout first, then the values, and fills the
 * record last. Nothing here keeps state between calls.
 */
#include "extension/pipeline/CacheTableLine.h"

#include <array>
#include <charconv>
#include <limits>

#include "common/TextHelpers.h"

namespace quodeck::extension {

namespace {

// Times are capped at the signed 64-bit maximum, so that ExpiryAfter can cast them to a signed
// type without changing their value.
constexpr std::uint64_t kMaxTime = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// The cast to unsigned matters where char is signed: a byte of 0x80 or more would be negative
// there, pass as below 0x20, and get non-ASCII text refused.
bool HasControlByte(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return true;
  }
  return false;
}

// A whole unsigned decimal number (digits only, no sign) of at most `max`.
bool ParseUnsigned(std::string_view text, std::uint64_t max, std::uint64_t& value) {
  // The largest 64-bit value has 20 digits. A 20-digit number can still be too large, which
  // from_chars reports. Leading zeros are accepted. `value` may be written even when the result is
  // false, if only `max` was exceeded.
  if (text.empty() || text.size() > 20) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && value <= max;
}

// A whole signed decimal number in [min, max].
bool ParseSigned(std::string_view text, std::int64_t min, std::int64_t max, std::int64_t& value) {
  // The sign is set aside only to count and check the digits; from_chars reads the whole text. A
  // lone "-" and a leading "+" are refused, and "-0" reads as 0, so it passes a minimum of 0.
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty() || digits.size() > 19) return false;
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && value >= min && value <= max;
}

// Accepts a single path component: "ab12" passes, while "..", "a/b" and "a\b" do not, so the name
// cannot lead out of its parent folder.
bool IsPlainFolderName(std::string_view name) {
  return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos;
}

bool Fail(std::string& problem, const char* text) {
  problem = text;
  return false;
}

}  // namespace

bool FormatCacheTableLine(const PeerInfo& record, std::string& line) {
  line.clear();
  const std::array<std::string, kCacheTableFieldCount> fields = {
      std::to_string(FileTimeToUInt64(record.lastAccess)),
      record.folderPath,
      record.secureId,
      record.messageIdHash,
      record.fileNameHash,
      record.pagePath,
      std::to_string(static_cast<std::int32_t>(record.folderSizeKB)),
      std::to_string(FileTimeToUInt64(record.created)),
      record.passwordFlag != 0 ? "1" : "0",
      record.passwordHash,
      record.scheme,
      record.language,
      record.host,
      std::to_string(record.partialAmount),
  };
  std::string text;
  for (const std::string& field : fields) {
    // The format has no escaping: a ";" inside a field would shift the later fields, and a line
    // break would split the line.
    if (field.size() > kCacheTableMaxField || HasControlByte(field) || field.find(';') != std::string::npos) {
      return false;
    }
    text += field;
    text += ';';
  }
  text += ";\r\n";
  // Assigned only once all fields have passed, so a refused record leaves `line` empty.
  line = std::move(text);
  return true;
}

bool ParseCacheTableLine(std::string_view line, CacheTableLine& parsed, std::string& problem) {
  parsed = CacheTableLine{};
  problem.clear();
  // Accepts a line with or without its "\r", but not one that still has its "\n", as that would
  // hide the closing ";;".
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() > kCacheTableMaxLine) return Fail(problem, "line too long");
  // Fields end at each ";"; the line's own ";" follows the last one, and nothing after it.
  if (line.size() < 2 || line.substr(line.size() - 2) != ";;") return Fail(problem, "line not ended by \";;\"");
  // With the line's own ";" gone, each field ends in exactly one: "a;b;;" becomes "a;b;" and gives
  // the fields "a" and "b".
  line.remove_suffix(1);
  std::array<std::string_view, kCacheTableFieldCount> fields;
  std::size_t count = 0;
  while (!line.empty()) {
    // Always found: the rest of the line keeps its final ";" until the last field is taken.
    const std::size_t end = line.find(';');
    // Checked before the write, so a 15th field cannot land past the end of the array.
    if (count == kCacheTableFieldCount) return Fail(problem, "more than 14 fields");
    fields[count] = line.substr(0, end);
    if (fields[count].size() > kCacheTableMaxField) return Fail(problem, "field over 2047 bytes");
    if (HasControlByte(fields[count])) return Fail(problem, "control byte in a field");
    ++count;
    line.remove_prefix(end + 1);
  }
  if (count != kCacheTableFieldCount) return Fail(problem, "missing fields");

  PeerInfo& record = parsed.record;
  std::uint64_t created = 0;
  std::int64_t size = 0;
  std::int64_t partial = 0;
  if (!ParseUnsigned(fields[0], kMaxTime, parsed.lastAccess)) return Fail(problem, "last access not a time");
  if (fields[1].empty()) return Fail(problem, "empty folder path");
  if (fields[2].empty()) return Fail(problem, "empty cache id");
  if (!IsPlainFolderName(fields[3])) return Fail(problem, "message-id hash not a folder name");
  if (!ParseSigned(fields[6], 0, std::numeric_limits<std::int32_t>::max(), size)) {
    return Fail(problem, "folder size out of range");
  }
  if (!ParseUnsigned(fields[7], kMaxTime, created)) return Fail(problem, "created not a time");
  if (fields[8] != "1" && fields[8] != "0") return Fail(problem, "password flag not 1 or 0");
  if (!ParseSigned(fields[13], -1, std::numeric_limits<std::int32_t>::max(), partial)) {
    return Fail(problem, "partial amount out of range");
  }
  // The record is filled only after the last check, so a refused line leaves it at its defaults.
  // `parsed.lastAccess` may already be set by then.
  record.folderPath = fields[1];
  record.secureId = fields[2];
  record.messageIdHash = fields[3];
  record.fileNameHash = fields[4];
  record.pagePath = fields[5];
  record.folderSizeKB = static_cast<DWORD>(size);
  record.created = UInt64ToFileTime(created);
  record.lastAccess = UInt64ToFileTime(parsed.lastAccess);
  record.passwordFlag = fields[8] == "1" ? 1 : 0;
  record.passwordHash = fields[9];
  record.scheme = fields[10];
  record.language = fields[11];
  record.host = fields[12];
  record.partialAmount = static_cast<LONG>(partial);
  return true;
}

bool IsPasswordProof(std::string_view text) {
  // 32 bytes are 43 characters and one "=" of padding.
  if (text.size() != 44 || text.back() != '=') return false;
  // Checking the first 43 characters rules out padding or other characters inside the text before
  // the decoder sees it.
  for (const char c : text.substr(0, 43)) {
    const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                          c == '/';
    if (!alphabet) return false;
  }
  std::string bytes;
  return DecodeBase64(text, bytes, Base64Others::Refuse) && bytes.size() == 32;
}

// Adds minutes to a time in 100 ns ticks: 1000000000 plus 1 minute gives 1600000000, while minus 2
// minutes would give -200000000 and is raised to 0. False, with `expiry` untouched, when the time
// or the sum exceeds the signed 64-bit maximum.
bool ExpiryAfter(std::uint64_t time, std::int32_t minutes, std::uint64_t& expiry) {
  constexpr std::int64_t kTicksPerMinute = 600000000;
  // Widened before multiplying: any 32-bit count of minutes times 600000000 fits in 64 bits.
  const std::int64_t lifetime = static_cast<std::int64_t>(minutes) * kTicksPerMinute;
  if (time > kMaxTime) return false;
  const auto start = static_cast<std::int64_t>(time);
  if (lifetime > 0 && start > std::numeric_limits<std::int64_t>::max() - lifetime) return false;
  const std::int64_t sum = start + lifetime;
  expiry = sum < 0 ? 0 : static_cast<std::uint64_t>(sum);
  return true;
}

// A given clock replaces the system time and must count in the same FILETIME ticks.
std::uint64_t UtcNow(const std::function<std::uint64_t()>& clock) {
  if (clock) return clock();
  FILETIME now{};
  GetSystemTimeAsFileTime(now);
  return FileTimeToUInt64(now);
}

// Reads the digits after the last "_I" and ignores what follows them: "a_I12_I7x" gives 7. Without
// the mark, or without a digit right after it, as in "a_I12_Ix", the counter is 0 and the result
// still true.
bool ConversionCounterOf(std::string_view folderName, std::int64_t& counter) {
  counter = 0;
  const std::size_t mark = folderName.rfind("_I");
  if (mark == std::string_view::npos) return true;
  std::string_view digits = folderName.substr(mark + 2);
  std::size_t length = 0;
  while (length < digits.size() && digits[length] >= '0' && digits[length] <= '9') ++length;
  if (length == 0) return true;
  digits = digits.substr(0, length);
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), counter);
  // With only digits left, this fails just for a number too large for 64 signed bits.
  if (error != std::errc() || end != digits.data() + digits.size()) {
    counter = 0;
    return false;
  }
  return true;
}

}  // namespace quodeck::extension
