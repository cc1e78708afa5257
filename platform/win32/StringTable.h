// The resource libraries' string tables ("qdckres64.dll", "TervalisRes.dll"): our own data
// file, loaded as plain data (nothing in it is ever run). It holds string-table blocks in the
// Windows RT_STRING layout, each under a block number and a LANGID:
//
//   string id k lies in block (k >> 4) + 1 at index k & 15; a block is 16 entries one after
//   the other, each a 16-bit count followed by that many UTF-16 code units (no terminator);
//   a count of 0 is an empty entry.
//
// File layout (all numbers little-endian):
//   "QDSTRTB1"                      8-byte magic
//   u32 block count
//   per block: u16 LANGID, u16 block number, u32 byte length, then the block's bytes
//
// Loading checks every block (its 16 entries lie inside its length), so lookups never read
// past a block. Files are built at build time by the resource compiler (components/resources).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/win32/Types.h"

namespace platform::win32 {

class StringTableFile {
 public:
  // Reads and checks the file. Null with the Win32 error (file errors,
  // ERROR_BAD_FORMAT for a file that is not a well-formed string table).
  static std::unique_ptr<StringTableFile> Load(const std::string& path, DWORD& error);
  // Same for bytes in memory.
  static std::unique_ptr<StringTableFile> Parse(const std::string& bytes, DWORD& error);

  // The block `blockNumber` in exactly `langId`: null with ERROR_RESOURCE_NAME_NOT_FOUND when
  // no language has that block, ERROR_RESOURCE_LANG_NOT_FOUND when it lacks that language.
  const std::vector<std::uint8_t>* FindBlock(WORD blockNumber, LANGID langId, DWORD& error) const;

  // Entry `index` (0-15) of a checked block: false when the entry is empty.
  static bool EntryOf(const std::vector<std::uint8_t>& block, unsigned index, std::u16string& text);

 private:
  std::map<std::pair<WORD, LANGID>, std::vector<std::uint8_t>> blocks_;
};

// Collects (LANGID, id, text) entries and writes them as a string-table file.
class StringTableBuilder {
 public:
  // False for a duplicate (LANGID, id), an id beyond 0xFFFEF or a text of over 65535 units.
  bool Add(LANGID langId, std::uint32_t id, const std::u16string& text);
  std::string Serialize() const;
  // Writes the file whole (ReplaceFileWhole), mode 0644. 0 or the Win32 error.
  DWORD Write(const std::string& path) const;

 private:
  std::map<std::pair<WORD, LANGID>, std::map<unsigned, std::u16string>> entries_;
};

}  // namespace platform::win32
