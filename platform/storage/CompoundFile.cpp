/*
 * Reads the storages and streams of a compound file, the OLE structured storage format, from a
 * path or a memory buffer. Both factories run Load, which checks the header and then fills the
 * FAT, the directory, the mini FAT and the child lists in that order, each step using earlier
 * ones. Afterwards the const methods find entries by index or name and read a stream by following
 * its sector chain. Numbers taken from the file are checked against its size or a table's length
 * before they serve as an index, and the caller receives an object only when the whole load has
 * succeeded.
 */
#include "platform/storage/CompoundFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/storage/LittleEndian.h"
#include "platform/win32/Errors.h"
#include "platform/win32/FileOps.h"

namespace platform::storage {
namespace {

constexpr unsigned char kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
constexpr std::size_t kHeaderSize = 512;
// These entries start at byte 76 of the header and fill it to the end: 76 + 109 * 4 = 512.
constexpr std::size_t kHeaderDifatEntries = 109;
// Divides both accepted sector sizes, 512 and 4096, so a directory entry does not straddle two
// sectors.
constexpr std::size_t kEntrySize = 128;
constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr std::uint32_t kMiniSectorSize = 64;
constexpr std::uint32_t kMiniStreamCutoff = 4096;

// Folds only the letters a to z: "ROOT" matches "root", while accented letters must match exactly.
// No locale is involved, so the result is the same on every system.
bool SameName(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'a' && x <= u'z') x = static_cast<char16_t>(x - u'a' + u'A');
    if (y >= u'a' && y <= u'z') y = static_cast<char16_t>(y - u'a' + u'A');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// Where the bytes come from: an open descriptor (read with pread, never mapped, so a file
// that shrinks meanwhile gives a read fault, not a signal) or a buffer.
class CompoundFile::Source {
 public:
  // Takes over the descriptor, which the destructor closes. Copying is deleted below because two
  // copies would close it twice.
  explicit Source(int fd) : fd_(fd) {}
  // Here fd_ stays -1, and that is how the other methods know to use the buffer.
  explicit Source(std::string bytes) : bytes_(std::move(bytes)) {}
  ~Source() {
    if (fd_ >= 0) ::close(fd_);
  }
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  HRESULT Size(std::uint64_t& size) const {
    if (fd_ < 0) {
      size = bytes_.size();
      return S_OK;
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return STG_E_READFAULT;
    size = static_cast<std::uint64_t>(st.st_size);
    return S_OK;
  }

  // Exactly `length` bytes at `offset` into `out`; the caller has checked the range against
  // the size, so a short read means the file changed or failed.
  HRESULT Read(std::uint64_t offset, std::size_t length, char* out) const {
    if (fd_ < 0) {
      // The offset is tested first because the subtraction after it would wrap around for an
      // offset past the end.
      if (offset > bytes_.size() || length > bytes_.size() - offset) return STG_E_READFAULT;
      std::memcpy(out, bytes_.data() + offset, length);
      return S_OK;
    }
    while (length > 0) {
      const ssize_t got = ::pread(fd_, out, length, static_cast<off_t>(offset));
      // A signal that interrupts the call before any byte is read is no failure, so the same range
      // is tried again. A result of 0 is the end of the file and counts as a fault, since the loop
      // still owes bytes.
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return STG_E_READFAULT;
      out += got;
      offset += static_cast<std::uint64_t>(got);
      length -= static_cast<std::size_t>(got);
    }
    return S_OK;
  }

 private:
  int fd_ = -1;
  std::string bytes_;
};

CompoundFile::CompoundFile(std::unique_ptr<Source> source) : source_(std::move(source)) {}
// Defined here, where Source is a complete type, because the unique_ptr needs that to delete it.
CompoundFile::~CompoundFile() = default;

HRESULT CompoundFile::Open(const std::string& path, std::unique_ptr<CompoundFile>& file) {
  // Cleared first, so after any failure the caller holds null and not an earlier file.
  file.reset();
  int fd = -1;
  const DWORD opened = win32::OpenFileForReading(path, fd);
  if (opened == ERROR_FILE_NOT_FOUND || opened == ERROR_PATH_NOT_FOUND) return STG_E_FILENOTFOUND;
  if (opened != ERROR_SUCCESS) return STG_E_ACCESSDENIED;
  // From here the Source owns the descriptor, so a failed Load closes it when `loaded` goes out of
  // scope.
  std::unique_ptr<CompoundFile> loaded(new CompoundFile(std::make_unique<Source>(fd)));
  const HRESULT hr = loaded->Load();
  if (FAILED(hr)) return hr;
  file = std::move(loaded);
  return S_OK;
}

// Behaves as Open does, but the bytes are moved into the Source and no descriptor is involved.
HRESULT CompoundFile::FromBytes(std::string bytes, std::unique_ptr<CompoundFile>& file) {
  file.reset();
  std::unique_ptr<CompoundFile> loaded(new CompoundFile(std::make_unique<Source>(std::move(bytes))));
  const HRESULT hr = loaded->Load();
  if (FAILED(hr)) return hr;
  file = std::move(loaded);
  return S_OK;
}

// The order of the steps is fixed: the directory is found through the FAT, the mini FAT needs the
// root entry from the directory, and CheckTree needs all entries. Sector size and count must be
// set before any of them, since ReadSector and Chain use both.
HRESULT CompoundFile::Load() {
  HRESULT hr = source_->Size(fileSize_);
  if (FAILED(hr)) return hr;
  if (fileSize_ < kHeaderSize) return STG_E_INVALIDHEADER;
  if (fileSize_ > kMaxFileSize) return STG_E_DOCFILETOOLARGE;
  std::string header(kHeaderSize, '\0');
  if (FAILED(hr = source_->Read(0, kHeaderSize, header.data()))) return hr;
  const auto* h = reinterpret_cast<const unsigned char*>(header.data());
  if (std::memcmp(h, kSignature, sizeof kSignature) != 0) return STG_E_INVALIDHEADER;
  majorVersion_ = ReadU16(h + 26);
  const unsigned byteOrder = ReadU16(h + 28);
  const unsigned sectorShift = ReadU16(h + 30);
  const unsigned miniShift = ReadU16(h + 32);
  if (byteOrder != 0xFFFE) return STG_E_INVALIDHEADER;
  // Only two pairs are accepted: version 3 with 1 << 9 = 512-byte sectors and version 4 with 1 <<
  // 12 = 4096-byte sectors.
  if (!((majorVersion_ == 3 && sectorShift == 9) || (majorVersion_ == 4 && sectorShift == 12))) return STG_E_INVALIDHEADER;
  // 1 << 6 is 64, the fixed kMiniSectorSize that the rest of the code counts with.
  if (miniShift != 6) return STG_E_INVALIDHEADER;
  miniCutoff_ = ReadU32(h + 56);
  if (miniCutoff_ != kMiniStreamCutoff) return STG_E_INVALIDHEADER;
  // The header takes up the first sector-sized block, so sector 0 starts at offset sectorSize_ and
  // the count leaves that block out. With 512-byte sectors, a file of 1300 bytes has (1300 - 512 +
  // 511) / 512 = 2 sectors, the second holding only 276 bytes.
  sectorSize_ = 1u << sectorShift;
  // The last sector may be short: a stream ending in it is read as far as it goes.
  sectorCount_ = fileSize_ <= sectorSize_
                     ? 0
                     : static_cast<std::uint32_t>((fileSize_ - sectorSize_ + sectorSize_ - 1) / sectorSize_);

  if (FAILED(hr = LoadFat(header))) return hr;
  if (FAILED(hr = LoadDirectory(ReadU32(h + 48)))) return hr;
  if (FAILED(hr = LoadMiniFat(ReadU32(h + 60)))) return hr;
  return CheckTree();
}

// Used for the FAT, the directory and the mini FAT, whose sectors must be whole. ReadStream does
// not go through here, because stream data may end in a short last sector.
HRESULT CompoundFile::ReadSector(std::uint32_t sector, std::string& bytes) const {
  if (sector >= sectorCount_) return STG_E_DOCFILECORRUPT;
  // Sector 3 of 512 bytes starts at (3 + 1) * 512 = 2048. The cast makes the product 64 bits wide;
  // in 32 bits, sector 8388607 would give 2^32 and wrap to 0.
  const std::uint64_t offset = (static_cast<std::uint64_t>(sector) + 1) * sectorSize_;
  if (offset + sectorSize_ > fileSize_) return STG_E_DOCFILECORRUPT;  // a short last sector
  bytes.resize(sectorSize_);
  return source_->Read(offset, sectorSize_, bytes.data());
}

HRESULT CompoundFile::LoadFat(const std::string& header) {
  const auto* h = reinterpret_cast<const unsigned char*>(header.data());
  const std::uint32_t fatSectors = ReadU32(h + 44);
  const std::uint32_t firstDifat = ReadU32(h + 68);
  const std::uint32_t difatSectors = ReadU32(h + 72);
  // Every FAT and DIFAT sector is a sector of its own in the file.
  if (fatSectors == 0 || fatSectors > sectorCount_ || difatSectors > sectorCount_) return STG_E_DOCFILECORRUPT;

  std::vector<std::uint32_t> fatIds;
  // The count was checked against the sectors in the file, so a made-up number in the header
  // cannot ask for a huge reservation.
  fatIds.reserve(fatSectors);
  // The header's list comes first, and reading stops once `fatSectors` ids are known, so unused
  // slots are not looked at.
  for (std::size_t i = 0; i < kHeaderDifatEntries && fatIds.size() < fatSectors; ++i) {
    fatIds.push_back(ReadU32(h + 76 + 4 * i));
  }
  // The DIFAT chain: each sector lists FAT sectors and ends with the next DIFAT sector. It is
  // walked at most `difatSectors` times, so a chain that loops cannot hold the walk.
  std::string sector;
  std::uint32_t next = firstDifat;
  // The last four bytes of a DIFAT sector hold the link, which leaves 512 / 4 - 1 = 127 ids in a
  // 512-byte one. With 200 FAT sectors, 109 ids come from the header and 91 from a single DIFAT
  // sector.
  const std::size_t perSector = sectorSize_ / 4 - 1;
  for (std::uint32_t d = 0; d < difatSectors && fatIds.size() < fatSectors; ++d) {
    HRESULT hr = ReadSector(next, sector);
    if (FAILED(hr)) return hr;
    const auto* s = reinterpret_cast<const unsigned char*>(sector.data());
    for (std::size_t i = 0; i < perSector && fatIds.size() < fatSectors; ++i) fatIds.push_back(ReadU32(s + 4 * i));
    next = ReadU32(s + 4 * perSector);
  }
  // The lists ended before giving as many ids as the header promised.
  if (fatIds.size() < fatSectors) return STG_E_DOCFILECORRUPT;

  fat_.clear();
  fat_.reserve(static_cast<std::size_t>(fatSectors) * (sectorSize_ / 4));
  // The order of the ids matters, because an index into fat_ is a sector number: with 512-byte
  // sectors the first FAT sector describes sectors 0 to 127 and the second 128 to 255. A bad id is
  // refused by ReadSector.
  for (std::uint32_t id : fatIds) {
    HRESULT hr = ReadSector(id, sector);
    if (FAILED(hr)) return hr;
    const auto* s = reinterpret_cast<const unsigned char*>(sector.data());
    for (std::size_t i = 0; i < sectorSize_ / 4; ++i) fat_.push_back(ReadU32(s + 4 * i));
  }
  return S_OK;
}

// Follows the links from `start` and collects the sector numbers in stream order: with table[4] =
// 5 and table[5] the end mark, a start of 4 gives 4, 5. It serves the FAT and the mini FAT alike.
// After a failure `sectors` may hold the part walked so far.
HRESULT CompoundFile::Chain(const std::vector<std::uint32_t>& table, std::uint32_t count, std::uint32_t start,
                            std::vector<std::uint32_t>& sectors) const {
  sectors.clear();
  // A table usually has more slots than there are sectors, as its last sector is padded, and a
  // damaged one may have fewer. The smaller number keeps both table[s] and the sector itself in
  // range.
  const std::size_t valid = std::min<std::size_t>(count, table.size());
  // A start that is already the end mark gives an empty chain and success. LoadDirectory refuses
  // that, while LoadMiniFat takes it as a file without a mini FAT.
  for (std::uint32_t s = start; s != kEndOfChain; s = table[s]) {
    if (s >= valid) return STG_E_DOCFILECORRUPT;               // out of range, free or special
    if (sectors.size() >= valid) return STG_E_DOCFILECORRUPT;  // longer than distinct sectors: a loop
    sectors.push_back(s);
  }
  return S_OK;
}

HRESULT CompoundFile::LoadDirectory(std::uint32_t firstSector) {
  std::vector<std::uint32_t> chain;
  HRESULT hr = Chain(fat_, sectorCount_, firstSector, chain);
  if (FAILED(hr)) return hr;
  if (chain.empty()) return STG_E_DOCFILECORRUPT;  // no root entry
  const std::size_t perSector = sectorSize_ / kEntrySize;
  // Tested on the chain length before anything is reserved or read. A sector holds 4 entries at
  // 512 bytes and 32 at 4096.
  if (chain.size() > kMaxDirectoryEntries / perSector) return STG_E_DOCFILETOOLARGE;

  entries_.clear();
  entries_.reserve(chain.size() * perSector);
  std::string sector;
  for (std::uint32_t id : chain) {
    if (FAILED(hr = ReadSector(id, sector))) return hr;
    for (std::size_t i = 0; i < perSector; ++i) {
      const auto* e = reinterpret_cast<const unsigned char*>(sector.data()) + i * kEntrySize;
      DirectoryEntry entry;
      const unsigned type = e[66];
      if (type == 0) {  // unallocated: its other fields mean nothing
        // The blank entry still takes its slot, because the left, right and child links are
        // indexes counted over all slots.
        entries_.push_back(std::move(entry));
        continue;
      }
      // Checked before the cast, so no other number becomes an EntryType.
      if (type != 1 && type != 2 && type != 5) return STG_E_DOCFILECORRUPT;
      entry.type = static_cast<EntryType>(type);
      const unsigned nameBytes = ReadU16(e + 64);
      // The name field is 64 bytes, so up to 32 UTF-16 units, and an odd length would split a
      // unit.
      if (nameBytes > 64 || nameBytes % 2 != 0) return STG_E_DOCFILECORRUPT;
      for (unsigned c = 0; c + 2 <= nameBytes; c += 2) {
        const char16_t ch = static_cast<char16_t>(ReadU16(e + c));
        // The stored length includes the terminator, which must not end up in the name or SameName
        // would find no match. A length of 10 stands for four characters and the terminator.
        if (ch == 0) break;
        entry.name.push_back(ch);
      }
      entry.left = ReadU32(e + 68);
      entry.right = ReadU32(e + 72);
      entry.child = ReadU32(e + 76);
      entry.startSector = ReadU32(e + 116);
      // For version 3 only the low four bytes of the size field are read; the upper four are
      // ignored.
      entry.size = majorVersion_ == 3 ? ReadU32(e + 120) : ReadU64(e + 120);
      // This also bounds what ReadStream allocates later: a stream's buffer is at most as large as
      // the file.
      if (entry.size > fileSize_) return STG_E_DOCFILECORRUPT;  // no stream outgrows its file
      entries_.push_back(std::move(entry));
    }
  }
  if (entries_[kRootEntry].type != EntryType::Root) return STG_E_DOCFILECORRUPT;
  return S_OK;
}

// The root entry's start sector and size describe the mini stream, an ordinary FAT chain whose
// content is cut into 64-byte mini sectors. The mini FAT links those in the same way as the FAT
// links full sectors.
HRESULT CompoundFile::LoadMiniFat(std::uint32_t firstSector) {
  const DirectoryEntry& root = entries_[kRootEntry];
  HRESULT hr = S_OK;
  miniStreamSectors_.clear();
  if (root.size > 0) {
    if (FAILED(hr = Chain(fat_, sectorCount_, root.startSector, miniStreamSectors_))) return hr;
    // ReadStream indexes miniStreamSectors_ without a test of its own and relies on the chain
    // covering the whole root size.
    if (static_cast<std::uint64_t>(miniStreamSectors_.size()) * sectorSize_ < root.size) return STG_E_DOCFILECORRUPT;
  }
  std::vector<std::uint32_t> chain;
  if (FAILED(hr = Chain(fat_, sectorCount_, firstSector, chain))) return hr;
  miniFat_.clear();
  miniFat_.reserve(chain.size() * (sectorSize_ / 4));
  std::string sector;
  for (std::uint32_t id : chain) {
    if (FAILED(hr = ReadSector(id, sector))) return hr;
    const auto* s = reinterpret_cast<const unsigned char*>(sector.data());
    for (std::size_t i = 0; i < sectorSize_ / 4; ++i) miniFat_.push_back(ReadU32(s + 4 * i));
  }
  // Rounded up, so a last partial mini sector counts: a root size of 200 gives (200 + 63) / 64 =
  // 4.
  const std::uint64_t inStream = (root.size + kMiniSectorSize - 1) / kMiniSectorSize;
  // A mini sector needs both a slot in the mini FAT and a place in the mini stream. With an empty
  // mini stream the count is 0, and Chain then refuses any start but the end mark.
  miniSectorCount_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(inStream, miniFat_.size()));
  return S_OK;
}

// Walks each storage's sibling tree in order, iteratively. Every entry may be reached once:
// a second visit is a cycle or a shared subtree, and the file is refused.
HRESULT CompoundFile::CheckTree() {
  // One list per directory slot, indexed like entries_; for streams and blank slots it stays
  // empty.
  children_.assign(entries_.size(), {});
  std::vector<bool> visited(entries_.size(), false);
  visited[kRootEntry] = true;
  // Storages still to be walked. Keeping them in a list, and the path through a sibling tree in
  // `stack`, means that deep nesting in a file cannot exhaust the call stack.
  std::vector<std::uint32_t> storages{kRootEntry};
  std::vector<std::uint32_t> stack;
  while (!storages.empty()) {
    const std::uint32_t storage = storages.back();
    storages.pop_back();
    std::uint32_t node = entries_[storage].child;
    stack.clear();
    while (node != kNoEntry || !stack.empty()) {
      while (node != kNoEntry) {
        // The range test comes first, as `node` is a raw number from the file and visited[node]
        // depends on it.
        if (node >= entries_.size() || visited[node]) return STG_E_DOCFILECORRUPT;
        const EntryType type = entries_[node].type;
        // A link to a blank slot or to a second root is refused.
        if (type != EntryType::Storage && type != EntryType::Stream) return STG_E_DOCFILECORRUPT;
        visited[node] = true;
        stack.push_back(node);
        // Goes down the left links and stacks the nodes passed. They come off again after their
        // left subtree, so B with left A and right C is listed as A, B, C.
        node = entries_[node].left;
      }
      node = stack.back();
      stack.pop_back();
      children_[storage].push_back(node);
      // Only noted here; its own children are walked after this sibling tree is finished. A
      // stream's child link is not followed.
      if (entries_[node].type == EntryType::Storage) storages.push_back(node);
      node = entries_[node].right;
    }
  }
  return S_OK;
}

HRESULT CompoundFile::Children(std::uint32_t storage, std::vector<std::uint32_t>& children) const {
  children.clear();
  if (storage >= entries_.size()) return STG_E_FILENOTFOUND;
  const EntryType type = entries_[storage].type;
  // A blank slot or a stream has no children to list, which is reported differently from an index
  // past the end.
  if (type != EntryType::Root && type != EntryType::Storage) return STG_E_INVALIDFUNCTION;
  children = children_[storage];
  return S_OK;
}

// Looks through one level only, so a nested path takes one call per storage. The scan is linear
// and does not rely on the file having sorted its sibling trees by name. On failure `entry` is
// kNoEntry.
HRESULT CompoundFile::Find(std::uint32_t storage, std::u16string_view name, std::uint32_t& entry) const {
  entry = kNoEntry;
  std::vector<std::uint32_t> children;
  HRESULT hr = Children(storage, children);
  if (FAILED(hr)) return hr;
  for (std::uint32_t child : children) {
    if (SameName(entries_[child].name, name)) {
      entry = child;
      return S_OK;
    }
  }
  return STG_E_FILENOTFOUND;
}

HRESULT CompoundFile::ReadStream(std::uint32_t entry, std::size_t maxBytes, std::string& bytes) const {
  bytes.clear();
  if (entry >= entries_.size()) return STG_E_FILENOTFOUND;
  const DirectoryEntry& e = entries_[entry];
  if (e.type != EntryType::Stream) return STG_E_INVALIDFUNCTION;
  // Refused before any allocation; a stream of exactly `maxBytes` is still read.
  if (e.size > maxBytes) return STG_E_DOCFILETOOLARGE;
  // Returns before the start sector is looked at, since it means nothing for an empty stream.
  if (e.size == 0) return S_OK;
  // The size alone decides where the data lies: 4095 bytes are in the mini stream, 4096 in full
  // sectors. Load has made sure the cutoff is 4096.
  const bool mini = e.size < miniCutoff_;
  const std::uint32_t unit = mini ? kMiniSectorSize : sectorSize_;
  std::vector<std::uint32_t> chain;
  HRESULT hr = mini ? Chain(miniFat_, miniSectorCount_, e.startSector, chain)
                    : Chain(fat_, sectorCount_, e.startSector, chain);
  if (FAILED(hr)) return hr;
  // Makes chain[i] valid for every round of the loop below. A chain longer than needed is accepted
  // and its surplus is not read.
  if (static_cast<std::uint64_t>(chain.size()) * unit < e.size) return STG_E_DOCFILECORRUPT;

  const std::size_t size = static_cast<std::size_t>(e.size);
  bytes.resize(size);
  std::size_t done = 0;
  for (std::size_t i = 0; done < size; ++i) {
    // The last piece may be shorter: 5000 bytes in 512-byte sectors are nine full pieces and one
    // of 392.
    const std::size_t piece = std::min<std::size_t>(unit, size - done);
    std::uint64_t offset;
    if (mini) {
      // A mini sector lies inside one sector of the mini stream (64 divides the sector size).
      const std::uint64_t inStream = static_cast<std::uint64_t>(chain[i]) * kMiniSectorSize;
      // Mini sector 10 starts at byte 640 of the mini stream. With 512-byte sectors that is entry
      // 1 of the list, 128 bytes in; if that entry is sector 7, the file offset is 8 * 512 + 128 =
      // 4224.
      const std::uint32_t sector = miniStreamSectors_[inStream / sectorSize_];
      offset = (static_cast<std::uint64_t>(sector) + 1) * sectorSize_ + inStream % sectorSize_;
    } else {
      offset = (static_cast<std::uint64_t>(chain[i]) + 1) * sectorSize_;
    }
    // Tests the piece and not the whole sector, which lets a stream end in a short last sector.
    // The offset goes first so that the subtraction cannot wrap.
    if (offset > fileSize_ || piece > fileSize_ - offset) {
      // The buffer already has its full size, so it is emptied on failure; otherwise the caller
      // would see data padded with zero bytes.
      bytes.clear();
      return STG_E_DOCFILECORRUPT;
    }
    if (FAILED(hr = source_->Read(offset, piece, bytes.data() + done))) {
      bytes.clear();
      return hr;
    }
    done += piece;
  }
  return S_OK;
}

}  // namespace platform::storage
