#include "tests/support/storage/CompoundFileWriter.h"

#include <algorithm>
#include <stdexcept>

namespace quodeck::test {
namespace {

constexpr std::uint32_t kFreeSector = 0xFFFFFFFF;
constexpr std::uint32_t kFatSector = 0xFFFFFFFD;
constexpr std::uint32_t kDifatSector = 0xFFFFFFFC;
constexpr std::uint32_t kMiniCutoff = 4096;

std::uint32_t Ceil(std::uint64_t value, std::uint64_t unit) { return static_cast<std::uint32_t>((value + unit - 1) / unit); }

}  // namespace

void PutU16(std::string& bytes, std::uint64_t offset, std::uint16_t value) {
  for (int i = 0; i < 2; ++i) bytes.at(offset + i) = static_cast<char>(value >> (8 * i));
}
void PutU32(std::string& bytes, std::uint64_t offset, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes.at(offset + i) = static_cast<char>(value >> (8 * i));
}
void PutU64(std::string& bytes, std::uint64_t offset, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) bytes.at(offset + i) = static_cast<char>(value >> (8 * i));
}

CompoundFileWriter::CompoundFileWriter(unsigned majorVersion) : majorVersion_(majorVersion) {
  Entry root;
  root.name = u"Root Entry";
  root.type = 5;
  entries_.push_back(std::move(root));
}

std::uint32_t CompoundFileWriter::Add(Entry entry, std::uint32_t parent) {
  if (parent >= entries_.size() || (entries_[parent].type != 1 && entries_[parent].type != 5)) {
    throw std::invalid_argument("CompoundFileWriter: parent is not a storage");
  }
  const auto index = static_cast<std::uint32_t>(entries_.size());
  entries_.push_back(std::move(entry));
  Entry& p = entries_[parent];
  if (p.lastChild == kNoEntry) p.child = index;
  else entries_[p.lastChild].right = index;
  p.lastChild = index;
  return index;
}

std::uint32_t CompoundFileWriter::AddStream(const std::u16string& name, std::string content, std::uint32_t parent) {
  Entry e;
  e.name = name;
  e.type = 2;
  e.content = std::move(content);
  return Add(std::move(e), parent);
}

std::uint32_t CompoundFileWriter::AddStorage(const std::u16string& name, std::uint32_t parent) {
  Entry e;
  e.name = name;
  e.type = 1;
  return Add(std::move(e), parent);
}

std::string CompoundFileWriter::Build(Layout* layoutOut) const {
  Layout l;
  l.sectorSize = majorVersion_ == 4 ? 4096 : 512;
  const std::uint32_t ss = l.sectorSize;
  const std::uint32_t perFat = ss / 4;

  // Where each stream goes: the mini stream or sectors of its own.
  std::uint32_t miniSectors = 0, regularSectors = 0;
  l.startSector.assign(entries_.size(), kEndOfChain);
  for (const Entry& e : entries_) {
    if (e.type != 2 || e.content.empty()) continue;
    if (e.content.size() < kMiniCutoff) miniSectors += Ceil(e.content.size(), 64);
    else regularSectors += Ceil(e.content.size(), ss);
  }
  l.directorySectors = Ceil(entries_.size(), ss / 128);
  l.miniFatSectors = Ceil(std::uint64_t{miniSectors} * 4, ss);
  l.miniStreamSectors = Ceil(std::uint64_t{miniSectors} * 64, ss);
  const std::uint32_t data = l.directorySectors + l.miniFatSectors + l.miniStreamSectors + regularSectors;
  for (l.fatSectors = 1;; ++l.fatSectors) {
    l.difatSectors = l.fatSectors > 109 ? Ceil(l.fatSectors - 109, perFat - 1) : 0;
    if (std::uint64_t{l.fatSectors} * perFat >= data + l.fatSectors + l.difatSectors) break;
  }
  l.fatStart = 0;
  l.difatStart = l.fatSectors;
  l.directoryStart = l.difatStart + l.difatSectors;
  l.miniFatStart = l.directoryStart + l.directorySectors;
  l.miniStreamStart = l.miniFatStart + l.miniFatSectors;
  const std::uint32_t total = l.miniStreamStart + l.miniStreamSectors + regularSectors;

  std::vector<std::uint32_t> fat(std::size_t{l.fatSectors} * perFat, kFreeSector);
  auto chain = [&fat](std::uint32_t start, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) fat[start + i] = i + 1 < count ? start + i + 1 : kEndOfChain;
  };
  for (std::uint32_t i = 0; i < l.fatSectors; ++i) fat[l.fatStart + i] = kFatSector;
  for (std::uint32_t i = 0; i < l.difatSectors; ++i) fat[l.difatStart + i] = kDifatSector;
  chain(l.directoryStart, l.directorySectors);
  chain(l.miniFatStart, l.miniFatSectors);
  chain(l.miniStreamStart, l.miniStreamSectors);

  std::string out(l.SectorOffset(total), '\0');
  std::vector<std::uint32_t> miniFat(std::size_t{l.miniFatSectors} * perFat, kFreeSector);
  std::uint32_t nextMini = 0, nextRegular = l.miniStreamStart + l.miniStreamSectors;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const Entry& e = entries_[i];
    if (e.type != 2 || e.content.empty()) continue;
    if (e.content.size() < kMiniCutoff) {
      const std::uint32_t count = Ceil(e.content.size(), 64);
      l.startSector[i] = nextMini;
      for (std::uint32_t k = 0; k < count; ++k) miniFat[nextMini + k] = k + 1 < count ? nextMini + k + 1 : kEndOfChain;
      out.replace(l.SectorOffset(l.miniStreamStart) + std::uint64_t{nextMini} * 64, e.content.size(), e.content);
      nextMini += count;
    } else {
      const std::uint32_t count = Ceil(e.content.size(), ss);
      l.startSector[i] = nextRegular;
      chain(nextRegular, count);
      out.replace(l.SectorOffset(nextRegular), e.content.size(), e.content);
      nextRegular += count;
    }
  }

  // Header.
  const unsigned char signature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(signature[i]);
  PutU16(out, 24, 0x3E);
  PutU16(out, 26, static_cast<std::uint16_t>(majorVersion_));
  PutU16(out, 28, 0xFFFE);
  PutU16(out, 30, majorVersion_ == 4 ? 12 : 9);
  PutU16(out, 32, 6);
  PutU32(out, 40, majorVersion_ == 4 ? l.directorySectors : 0);
  PutU32(out, 44, l.fatSectors);
  PutU32(out, 48, l.directoryStart);
  PutU32(out, 56, kMiniCutoff);
  PutU32(out, 60, l.miniFatSectors ? l.miniFatStart : kEndOfChain);
  PutU32(out, 64, l.miniFatSectors);
  PutU32(out, 68, l.difatSectors ? l.difatStart : kEndOfChain);
  PutU32(out, 72, l.difatSectors);
  for (std::uint32_t i = 0; i < 109; ++i) PutU32(out, 76 + 4 * i, i < l.fatSectors ? l.fatStart + i : kFreeSector);
  // DIFAT sectors: the FAT sectors past the header's 109, then the next DIFAT sector.
  for (std::uint32_t d = 0; d < l.difatSectors; ++d) {
    const std::uint64_t at = l.SectorOffset(l.difatStart + d);
    for (std::uint32_t k = 0; k < perFat - 1; ++k) {
      const std::uint64_t fatIndex = 109 + std::uint64_t{d} * (perFat - 1) + k;
      PutU32(out, at + 4 * k, fatIndex < l.fatSectors ? l.fatStart + static_cast<std::uint32_t>(fatIndex) : kFreeSector);
    }
    PutU32(out, at + 4 * (perFat - 1), d + 1 < l.difatSectors ? l.difatStart + d + 1 : kEndOfChain);
  }
  for (std::size_t i = 0; i < fat.size(); ++i) PutU32(out, l.FatEntryOffset(0) + 4 * i, fat[i]);
  for (std::size_t i = 0; i < miniFat.size(); ++i) PutU32(out, l.SectorOffset(l.miniFatStart) + 4 * i, miniFat[i]);

  // Directory: every slot of its sectors, the unused ones with no links.
  for (std::uint32_t i = 0; i < l.directorySectors * (ss / 128); ++i) {
    const std::uint64_t at = l.EntryOffset(i);
    PutU32(out, at + 68, kNoEntry);
    PutU32(out, at + 72, kNoEntry);
    PutU32(out, at + 76, kNoEntry);
    if (i >= entries_.size()) continue;
    const Entry& e = entries_[i];
    for (std::size_t c = 0; c < e.name.size() && c < 31; ++c) PutU16(out, at + 2 * c, e.name[c]);
    PutU16(out, at + 64, static_cast<std::uint16_t>(2 * (std::min<std::size_t>(e.name.size(), 31) + 1)));
    out[at + 66] = static_cast<char>(e.type);
    out[at + 67] = 1;  // black
    PutU32(out, at + 72, e.right);
    PutU32(out, at + 76, e.child);
    if (e.type == 5) {
      PutU32(out, at + 116, l.miniStreamSectors ? l.miniStreamStart : kEndOfChain);
      PutU64(out, at + 120, std::uint64_t{nextMini} * 64);
    } else if (e.type == 2) {
      PutU32(out, at + 116, l.startSector[i]);
      PutU64(out, at + 120, e.content.size());
    }
  }
  if (layoutOut) *layoutOut = l;
  return out;
}

}  // namespace quodeck::test
