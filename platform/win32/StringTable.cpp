/*
 * Stores strings in blocks of 16, keyed by block number and language. StringTableBuilder collects
 * texts and serializes them; StringTableFile parses the same layout and checks all of it before
 * returning a table. The layout is an 8-byte mark and a 32-bit block count, then per block a
 * 16-bit language, a 16-bit number, a 32-bit byte length and the entries, each a 16-bit count
 * followed by that many 16-bit units. FindBlock picks a block, and EntryOf takes one text from it.
 */
#include "platform/win32/StringTable.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/win32/Errors.h"
#include "platform/win32/LastError.h"
#include "platform/win32/WholeFile.h"

namespace platform::win32 {
namespace {

constexpr char kMagic[8] = {'Q', 'D', 'S', 'T', 'R', 'T', 'B', '1'};
constexpr std::size_t kMaxFileSize = 64u << 20;

// Bytes are combined low first, so neither host byte order nor alignment matters: 34 12 gives
// 0x1234.
std::uint16_t Read16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t Read32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
void Put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void Put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// True when the 16 entries of the block lie exactly inside it.
bool BlockIsWellFormed(const std::vector<std::uint8_t>& block) {
  // The smallest valid block is 32 zero bytes, sixteen empty entries; bytes left over after the
  // sixteenth entry fail it.
  std::size_t pos = 0;
  for (int entry = 0; entry < 16; ++entry) {
    if (pos + 2 > block.size()) return false;
    std::size_t count = Read16(block.data() + pos);
    pos += 2 + count * 2;
    if (pos > block.size()) return false;
  }
  return pos == block.size();
}

}  // namespace

std::unique_ptr<StringTableFile> StringTableFile::Load(const std::string& path, DWORD& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = Win32ErrorFromErrno(errno != 0 ? errno : ENOENT);
    return nullptr;
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) {
    error = ERROR_READ_FAULT;
    return nullptr;
  }
  return Parse(buffer.str(), error);
}

std::unique_ptr<StringTableFile> StringTableFile::Parse(const std::string& bytes, DWORD& error) {
  // Set first, so that each early null return below reports it.
  error = ERROR_BAD_FORMAT;
  if (bytes.size() < 12 || bytes.size() > kMaxFileSize || std::memcmp(bytes.data(), kMagic, 8) != 0) return nullptr;
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::size_t size = bytes.size();
  std::uint32_t count = Read32(data + 8);
  std::size_t pos = 12;
  auto table = std::unique_ptr<StringTableFile>(new StringTableFile);
  for (std::uint32_t i = 0; i < count; ++i) {
    // pos never exceeds size here, so the subtraction cannot wrap.
    if (size - pos < 8) return nullptr;
    LANGID lang = Read16(data + pos);
    WORD number = Read16(data + pos + 2);
    std::uint32_t length = Read32(data + pos + 4);
    pos += 8;
    if (size - pos < length) return nullptr;
    std::vector<std::uint8_t> block(data + pos, data + pos + length);
    pos += length;
    if (!BlockIsWellFormed(block)) return nullptr;
    if (!table->blocks_.emplace(std::make_pair(number, lang), std::move(block)).second) return nullptr;
  }
  if (pos != size) return nullptr;
  error = ERROR_SUCCESS;
  return table;
}

const std::vector<std::uint8_t>* StringTableFile::FindBlock(WORD blockNumber, LANGID langId, DWORD& error) const {
  auto it = blocks_.find({blockNumber, langId});
  if (it != blocks_.end()) {
    error = ERROR_SUCCESS;
    return &it->second;
  }
  // Keys sort by number, then language, so this lands on the number's first block if it has one,
  // which tells a missing language from a missing number.
  auto any = blocks_.lower_bound({blockNumber, 0});
  error = (any != blocks_.end() && any->first.first == blockNumber) ? ERROR_RESOURCE_LANG_NOT_FOUND
                                                                     : ERROR_RESOURCE_NAME_NOT_FOUND;
  return nullptr;
}

bool StringTableFile::EntryOf(const std::vector<std::uint8_t>& block, unsigned index, std::u16string& text) {
  std::size_t pos = 0;
  for (unsigned entry = 0; entry < 16; ++entry) {
    if (pos + 2 > block.size()) return false;
    std::size_t count = Read16(block.data() + pos);
    pos += 2;
    if (pos + count * 2 > block.size()) return false;
    // An empty entry is passed over, so it ends in false like an index above 15, with text
    // unchanged.
    if (count != 0 && entry == index) {
      std::u16string out(count, u'\0');
      for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<char16_t>(Read16(block.data() + pos + 2 * i));
      text = std::move(out);
      return true;
    }
    pos += count * 2;
  }
  return false;
}

bool StringTableBuilder::Add(LANGID langId, std::uint32_t id, const std::u16string& text) {
  // The top id 0xFFFEF lands in block 0xFFFF; the next would need 0x10000, which wraps to 0 in a
  // WORD.
  if (id > 0xFFFEFu || text.size() > 0xFFFFu) return false;
  // Id 100 goes to block 6 + 1 = 7, at index 100 & 15 = 4.
  WORD number = static_cast<WORD>((id >> 4) + 1);
  // An id already added for this language gives false and keeps its first text.
  return entries_[{number, langId}].emplace(id & 15u, text).second;
}

std::string StringTableBuilder::Serialize() const {
  std::string out(kMagic, sizeof kMagic);
  Put32(out, static_cast<std::uint32_t>(entries_.size()));
  for (const auto& [key, texts] : entries_) {
    std::string block;
    for (unsigned index = 0; index < 16; ++index) {
      auto it = texts.find(index);
      const std::u16string empty;
      const std::u16string& text = it == texts.end() ? empty : it->second;
      // A missing id is written as count 0, just like an added empty text, so a reader cannot tell
      // them apart.
      Put16(block, static_cast<std::uint16_t>(text.size()));
      for (char16_t c : text) Put16(block, static_cast<std::uint16_t>(c));
    }
    // The file puts language before number, the reverse of the key's order; Parse reads them the
    // same way.
    Put16(out, key.second);
    Put16(out, key.first);
    Put32(out, static_cast<std::uint32_t>(block.size()));
    out += block;
  }
  return out;
}

DWORD StringTableBuilder::Write(const std::string& path) const {
  return ReplaceFileWhole(path, Serialize(), 0644);  // resources: readable by every process
}

}  // namespace platform::win32
