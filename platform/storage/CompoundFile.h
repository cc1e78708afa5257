// A read-only reader of compound files (the structured-storage format of older office
// documents): the header, the FAT with its DIFAT, the MiniFAT, the directory and the streams.
//
// The file is untrusted. Everything is checked when it is opened, so that what an open file
// offers is consistent: every sector index lies inside the file, every chain ends (a chain that
// comes back on itself is a loop), the directory is a tree (an entry reached twice, as a cycle
// or a shared subtree, is refused), and no size exceeds what the file can hold. Walks are
// iterative, whatever the depth of the input. Memory is bounded by the file's size and by the
// fixed limits below; a stream is read only up to the caller's bound.
//
// Results are HRESULTs:
//   STG_E_FILENOTFOUND    no such file, or no such entry
//   STG_E_ACCESSDENIED    a link (at or on the way to the file), or not a regular file
//   STG_E_READFAULT       the file could not be read
//   STG_E_INVALIDHEADER   not a compound file, or a header this reader does not accept
//   STG_E_DOCFILECORRUPT  a chain, a sector index, a size or the directory is inconsistent
//   STG_E_DOCFILETOOLARGE a fixed limit or the caller's bound is exceeded
//   STG_E_INVALIDFUNCTION the entry is not a stream (or not a storage, to list)
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/Types.h"

namespace platform::storage {

enum class EntryType : std::uint8_t { Unused = 0, Storage = 1, Stream = 2, Root = 5 };

// One directory entry, as the file holds it (sizes already checked against the file).
struct DirectoryEntry {
  std::u16string name;
  EntryType type = EntryType::Unused;
  std::uint32_t startSector = 0;
  std::uint64_t size = 0;  // a version 3 file's upper 32 bits are ignored, as writers leave them unset
  std::uint32_t left = 0, right = 0, child = 0;
};

class CompoundFile {
 public:
  static constexpr std::uint32_t kRootEntry = 0;
  static constexpr std::uint32_t kNoEntry = 0xFFFFFFFF;
  // Fixed limits, whatever the file's size.
  static constexpr std::uint64_t kMaxFileSize = 4ull << 30;
  static constexpr std::size_t kMaxDirectoryEntries = 1u << 16;

  ~CompoundFile();
  CompoundFile(const CompoundFile&) = delete;
  CompoundFile& operator=(const CompoundFile&) = delete;

  // Opens the file at `path` (never through a link: platform::win32::OpenFileForReading) and
  // checks its structure. The file stays open, read-only, while the object lives.
  static HRESULT Open(const std::string& path, std::unique_ptr<CompoundFile>& file);
  // The same over bytes in memory (a stream extracted elsewhere, a test, a fuzzer's input).
  static HRESULT FromBytes(std::string bytes, std::unique_ptr<CompoundFile>& file);

  // Every directory entry, by index; entry kRootEntry is the root storage.
  const std::vector<DirectoryEntry>& Entries() const { return entries_; }
  // The entries directly inside the storage `storage` (the root or a storage entry), in the
  // order of its tree; STG_E_INVALIDFUNCTION for a stream, STG_E_FILENOTFOUND out of range.
  HRESULT Children(std::uint32_t storage, std::vector<std::uint32_t>& children) const;
  // The entry named `name` directly inside `storage`. Names compare as the format does:
  // ASCII letters without case, everything else exactly.
  HRESULT Find(std::uint32_t storage, std::u16string_view name, std::uint32_t& entry) const;
  // The content of the stream entry `entry`; a stream longer than `maxBytes` is refused
  // (STG_E_DOCFILETOOLARGE) before anything is read.
  HRESULT ReadStream(std::uint32_t entry, std::size_t maxBytes, std::string& bytes) const;

 private:
  class Source;
  explicit CompoundFile(std::unique_ptr<Source> source);
  HRESULT Load();
  HRESULT ReadSector(std::uint32_t sector, std::string& bytes) const;
  HRESULT LoadFat(const std::string& header);
  HRESULT LoadDirectory(std::uint32_t firstSector);
  HRESULT LoadMiniFat(std::uint32_t firstSector);
  HRESULT CheckTree();
  // The sectors of the chain from `start` in `table` (the FAT or the MiniFAT), of which
  // `count` are valid indices. A chain longer than the table can hold is a loop.
  HRESULT Chain(const std::vector<std::uint32_t>& table, std::uint32_t count, std::uint32_t start,
                std::vector<std::uint32_t>& sectors) const;

  std::unique_ptr<Source> source_;
  std::uint64_t fileSize_ = 0;
  unsigned majorVersion_ = 0;
  std::uint32_t sectorSize_ = 0;
  std::uint32_t sectorCount_ = 0;  // whole sectors after the header
  std::uint32_t miniCutoff_ = 0;
  std::vector<std::uint32_t> fat_;
  std::vector<std::uint32_t> miniFat_;
  std::vector<std::uint32_t> miniStreamSectors_;  // the root entry's chain
  std::uint32_t miniSectorCount_ = 0;  // mini sectors inside the mini stream
  std::vector<DirectoryEntry> entries_;
  std::vector<std::vector<std::uint32_t>> children_;  // per entry (storages and the root)
};

}  // namespace platform::storage
