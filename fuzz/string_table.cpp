// The resource libraries' string-table files: checked on load, then every entry of every block
// read. A file that loads is rebuilt through the builder and must load again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/win32/StringTable.h"

using platform::win32::StringTableFile;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  DWORD error = 0;
  std::unique_ptr<StringTableFile> table = StringTableFile::Parse(bytes, error);
  if (!table) return 0;
  platform::win32::StringTableBuilder rebuilt;
  // Block numbers and LANGIDs are taken from the input's own header fields where it has them.
  for (std::size_t at = 12; at + 4 <= size; ++at) {
    const LANGID lang = static_cast<LANGID>(data[at] | (data[at + 1] << 8));
    const WORD block = static_cast<WORD>(data[at + 2] | (data[at + 3] << 8));
    const std::vector<std::uint8_t>* found = table->FindBlock(block, lang, error);
    if (found == nullptr || block == 0) continue;
    for (unsigned index = 0; index < 16; ++index) {
      std::u16string text;
      if (StringTableFile::EntryOf(*found, index, text)) {
        rebuilt.Add(lang, ((static_cast<std::uint32_t>(block) - 1) << 4) | index, text);
      }
    }
  }
  if (!StringTableFile::Parse(rebuilt.Serialize(), error)) std::abort();
  return 0;
}
