// Compound files and their property-set streams: the input is read as a compound file (every
// storage listed, every stream read, every stream also read as a property set) and, on its
// own, as a property-set stream, so that the fuzzer reaches the property parser directly too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/storage/CompoundFile.h"
#include "platform/storage/PropertySet.h"
#include "platform/win32/Errors.h"

using platform::storage::CompoundFile;
using platform::storage::EntryType;
using platform::storage::PropertySet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  PropertySet set;
  if (FAILED(platform::storage::ReadPropertySet(input, set)) && !set.sections.empty()) std::abort();

  std::unique_ptr<CompoundFile> file;
  if (FAILED(CompoundFile::FromBytes(std::string(input), file))) {
    if (file) std::abort();
    return 0;
  }
  const auto& entries = file->Entries();
  std::vector<std::uint32_t> children;
  std::string bytes;
  for (std::uint32_t i = 0; i < entries.size(); ++i) {
    if (entries[i].type == EntryType::Storage || entries[i].type == EntryType::Root) {
      if (FAILED(file->Children(i, children))) std::abort();
      for (std::uint32_t child : children) {
        if (child >= entries.size() || child == CompoundFile::kRootEntry) std::abort();
      }
    } else if (entries[i].type == EntryType::Stream) {
      if (SUCCEEDED(file->ReadStream(i, 1 << 20, bytes))) {
        if (bytes.size() != entries[i].size) std::abort();
        platform::storage::ReadPropertySet(bytes, set);
      } else if (!bytes.empty()) {
        std::abort();
      }
    }
  }
  platform::storage::ReadPropertySetStream(*file, platform::storage::kSummaryInformationName, set);
  platform::storage::ReadPropertySetStream(*file, platform::storage::kDocSummaryInformationName, set);
  return 0;
}
