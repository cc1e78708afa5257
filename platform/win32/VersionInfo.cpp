/*
 * Reads the 1024-byte version record out of an ELF file on disk and answers text queries against a
 * copy of it. The size and copy calls both go through LoadRecord, which resolves the name, opens
 * the file and has ReadRecord find the record by its dynamic symbol; nothing is cached, so calling
 * one after the other reads the file twice. VerQueryValueA touches no file: it works on the block
 * the caller got from GetFileVersionInfoA and returns pointers into it, so they last only as long
 * as that block.
 */
#include "platform/win32/VersionInfo.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/text/ci_string.h"
#include "platform/win32/Errors.h"
#include "platform/win32/LastError.h"
#include "platform/win32/ModulePath.h"
#include "platform/win32/VersionRecord.h"

namespace {

// A module file opened for reading. The open never blocks (a FIFO planted at the path is
// not waited on), and only a regular file has a size, so nothing else is ever read.
class File {
 public:
  explicit File(const char* path) : fd_(::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)) {
    struct stat st {};
    // For a folder, FIFO or device size_ stays 0 while Open() is still true, so the first header
    // read fails and the caller reports a missing record, not an open error.
    if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) size_ = static_cast<std::uint64_t>(st.st_size);
  }
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Open() const { return fd_ >= 0; }
  // Whether `count` items of `itemSize` bytes at `offset` lie inside the file. Asked before
  // anything is allocated for them, so a forged offset or size never costs memory.
  bool Holds(std::uint64_t offset, std::uint64_t count, std::uint64_t itemSize) const {
    // Must come first: the subtraction below is unsigned and would wrap for an offset past the
    // end.
    if (offset > size_) return false;
    // Dividing avoids the overflow that count * itemSize could have. With 1000 bytes, offset 872
    // and 64-byte items, 128 / 64 allows two items.
    return itemSize == 0 || count <= (size_ - offset) / itemSize;
  }
  bool Read(std::uint64_t offset, void* data, std::size_t length) const {
    if (!Holds(offset, length, 1)) return false;
    std::size_t done = 0;
    while (done < length) {
      ssize_t n = ::pread(fd_, static_cast<char*>(data) + done, length - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      // Zero means the file became shorter after its size was taken; without this exit the loop
      // would not end.
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  int fd_;
  std::uint64_t size_ = 0;
};

// Finds the exported record in the ELF file and copies it out.
bool ReadRecord(const File& file, QuodeckVersionRecordData& record) {
  Elf64_Ehdr eh{};
  if (!file.Read(0, &eh, sizeof(eh))) return false;
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum == 0) {
    return false;
  }
  if (!file.Holds(eh.e_shoff, eh.e_shnum, sizeof(Elf64_Shdr))) return false;
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  if (!file.Read(eh.e_shoff, sections.data(), sections.size() * sizeof(Elf64_Shdr))) return false;
  const std::string wanted = kQuodeckVersionSymbol;
  for (const Elf64_Shdr& table : sections) {
    if (table.sh_type != SHT_DYNSYM || table.sh_entsize != sizeof(Elf64_Sym)) continue;
    // sh_link of a symbol table is the index of the section holding its names.
    if (table.sh_link >= sections.size()) continue;
    const Elf64_Shdr& strtab = sections[table.sh_link];
    if (strtab.sh_size > (64u << 20) || table.sh_size > (64u << 20)) continue;
    if (!file.Holds(strtab.sh_offset, strtab.sh_size, 1) || !file.Holds(table.sh_offset, table.sh_size, 1)) continue;
    // The extra zero byte ends the last name even if the table in the file lacks its terminator,
    // so the comparison below stays inside the buffer.
    std::vector<char> names(strtab.sh_size + 1, '\0');
    if (!file.Read(strtab.sh_offset, names.data(), strtab.sh_size)) continue;
    std::vector<Elf64_Sym> symbols(table.sh_size / sizeof(Elf64_Sym));
    if (!file.Read(table.sh_offset, symbols.data(), symbols.size() * sizeof(Elf64_Sym))) continue;
    for (const Elf64_Sym& sym : symbols) {
      // The first symbol of this name decides: if a later check on it fails, the search ends
      // instead of trying another table.
      if (sym.st_name >= strtab.sh_size || wanted != &names[sym.st_name]) continue;
      if (sym.st_shndx == SHN_UNDEF || sym.st_shndx >= sections.size()) return false;
      if (sym.st_size != sizeof(QuodeckVersionRecordData)) return false;
      const Elf64_Shdr& holder = sections[sym.st_shndx];
      // Order matters: st_value is known to be at least sh_addr, and the distance at most sh_size,
      // before either subtraction is relied on. With sh_addr 0x4000, sh_size 0x1000 and st_value
      // 0x4c00, the distance is 0xc00 and the 0x400 bytes left just fit the record.
      if (holder.sh_type == SHT_NOBITS || !file.Holds(holder.sh_offset, holder.sh_size, 1) ||
          sym.st_value < holder.sh_addr ||
          sym.st_value - holder.sh_addr > holder.sh_size ||
          holder.sh_size - (sym.st_value - holder.sh_addr) < sizeof(QuodeckVersionRecordData)) {
        return false;
      }
      // Turns the symbol's address into a file position: a section at file offset 0x3000 and a
      // distance of 0xc00 give 0x3c00.
      if (!file.Read(holder.sh_offset + (sym.st_value - holder.sh_addr), &record, sizeof(record))) return false;
      // The final zero byte is required because VerQueryValueA later runs strlen on values in this
      // array.
      return std::memcmp(record.magic, kQuodeckVersionMagic, sizeof(record.magic)) == 0 &&
             record.size == sizeof(QuodeckVersionRecordData) && record.strings[sizeof(record.strings) - 1] == '\0';
    }
  }
  return false;
}

bool LoadRecord(const char* fileName, QuodeckVersionRecordData& record) {
  if (!fileName || !*fileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  // A bare name means a loaded module, found by its logical name as the system would.
  std::string path = fileName;
  if (path.find('/') == std::string::npos && !platform::win32::FindLoadedModule(path, path)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return false;
  }
  File file(path.c_str());
  if (!file.Open()) {
    // errno is still that of the failed open, since the constructor makes no further call when the
    // descriptor is negative.
    SetLastError(Win32ErrorFromErrno(errno));
    return false;
  }
  if (!ReadRecord(file, record)) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return false;
  }
  return true;
}

}  // namespace

DWORD GetFileVersionInfoSizeA(const char* fileName, DWORD* handle) {
  if (handle) *handle = 0;
  QuodeckVersionRecordData record;
  if (!LoadRecord(fileName, record)) return 0;
  return sizeof(record);
}

BOOL GetFileVersionInfoA(const char* fileName, DWORD /*handle*/, DWORD size, void* data) {
  if (!data || size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  QuodeckVersionRecordData record;
  if (!LoadRecord(fileName, record)) return FALSE;
  // A short buffer still receives the first `size` bytes, but the call then fails with
  // ERROR_INSUFFICIENT_BUFFER.
  std::memcpy(data, &record, size < sizeof(record) ? size : sizeof(record));
  if (size < sizeof(record)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  return TRUE;
}

// The block's length is not passed in, so it must be a full record as GetFileVersionInfoA copies
// it. Failures here leave the last error untouched.
BOOL VerQueryValueA(const void* block, const char* subBlock, void** buffer, UINT* length) {
  if (!block || !subBlock || !buffer) return FALSE;
  auto* record = static_cast<const QuodeckVersionRecordData*>(block);
  if (std::memcmp(record->magic, kQuodeckVersionMagic, sizeof(record->magic)) != 0) return FALSE;
  std::string query = subBlock;
  if (query == "\\") {
    *buffer = const_cast<QuodeckVersionRecordData*>(record);
    if (length) *length = sizeof(*record);
    return TRUE;
  }
  if (quodeck::EqualsNoCase(query, "\\VarFileInfo\\Translation")) {
    *buffer = const_cast<std::uint16_t*>(&record->language);  // language, then code page
    if (length) *length = 4;
    return TRUE;
  }
  const std::string prefix = "\\StringFileInfo\\";
  // The prefix has 16 characters, followed by 8 hex digits and a backslash, so a query needs at
  // least 26 to hold a non-empty name.
  if (query.size() <= prefix.size() + 9 || !quodeck::EqualsNoCase(query.substr(0, prefix.size()), prefix)) return FALSE;
  char translation[9];
  // Language 0x0409 and code page 1200 (0x04b0) give "040904b0": 8 digits plus the terminator fill
  // the array.
  std::snprintf(translation, sizeof(translation), "%04x%04x", record->language, record->codePage);
  if (!quodeck::EqualsNoCase(query.substr(prefix.size(), 8), translation) || query[prefix.size() + 8] != '\\') return FALSE;
  std::string name = query.substr(prefix.size() + 9);
  const char* p = record->strings;
  const char* end = record->strings + sizeof(record->strings);
  // Walks name and value in pairs, so a value that happens to equal the wanted name is not taken
  // for a name. An empty name ends the list; an empty value is still a match, with length 1.
  while (p < end && *p) {
    const char* key = p;
    p += strnlen(p, static_cast<std::size_t>(end - p)) + 1;
    if (p >= end) break;
    const char* value = p;
    p += strnlen(p, static_cast<std::size_t>(end - p)) + 1;
    if (quodeck::EqualsNoCase(key, name)) {
      *buffer = const_cast<char*>(value);
      if (length) *length = static_cast<UINT>(std::strlen(value) + 1);
      return TRUE;
    }
  }
  return FALSE;
}
