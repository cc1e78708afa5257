// A small compound-file writer for tests: streams and storages under the root, laid out as
// [FAT][DIFAT][directory][MiniFAT][mini stream][streams of 4096 bytes and more], each stream's
// chain contiguous. Siblings are chained through their right links (a valid, if unbalanced,
// tree). The layout of the result tells a test where to corrupt it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quodeck::test {

class CompoundFileWriter {
 public:
  static constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;
  static constexpr std::uint32_t kNoEntry = 0xFFFFFFFF;

  // Major version 3 (512-byte sectors) or 4 (4096-byte sectors).
  explicit CompoundFileWriter(unsigned majorVersion = 3);

  // Adds an entry inside `parent` (0: the root; else an index AddStorage returned) and returns
  // its directory index.
  std::uint32_t AddStream(const std::u16string& name, std::string content, std::uint32_t parent = 0);
  std::uint32_t AddStorage(const std::u16string& name, std::uint32_t parent = 0);

  struct Layout {
    std::uint32_t sectorSize = 0;
    std::uint32_t fatStart = 0, fatSectors = 0;
    std::uint32_t difatStart = 0, difatSectors = 0;
    std::uint32_t directoryStart = 0, directorySectors = 0;
    std::uint32_t miniFatStart = 0, miniFatSectors = 0;
    std::uint32_t miniStreamStart = 0, miniStreamSectors = 0;
    // Per directory entry: its first sector (or mini sector); kEndOfChain when empty.
    std::vector<std::uint32_t> startSector;
    // The file offset of sector n.
    std::uint64_t SectorOffset(std::uint32_t n) const { return (std::uint64_t{n} + 1) * sectorSize; }
    // The file offset of directory entry i (the directory's sectors are contiguous).
    std::uint64_t EntryOffset(std::uint32_t i) const { return SectorOffset(directoryStart) + std::uint64_t{i} * 128; }
    // The file offset of FAT entry n (the FAT's sectors are contiguous).
    std::uint64_t FatEntryOffset(std::uint32_t n) const { return SectorOffset(fatStart) + std::uint64_t{n} * 4; }
  };

  std::string Build(Layout* layout = nullptr) const;

 private:
  struct Entry {
    std::u16string name;
    unsigned type = 0;
    std::string content;
    std::uint32_t child = kNoEntry, right = kNoEntry, lastChild = kNoEntry;
  };
  std::uint32_t Add(Entry entry, std::uint32_t parent);

  unsigned majorVersion_;
  std::vector<Entry> entries_;
};

// Little-endian patches of a built file or stream.
void PutU16(std::string& bytes, std::uint64_t offset, std::uint16_t value);
void PutU32(std::string& bytes, std::uint64_t offset, std::uint32_t value);
void PutU64(std::string& bytes, std::uint64_t offset, std::uint64_t value);

}  // namespace quodeck::test
