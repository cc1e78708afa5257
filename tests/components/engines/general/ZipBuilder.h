// Writes small ZIP archives for the tests of the archive check and the general engine: well
// formed by default, with a knob for each way an archive can lie or break.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quodeck::test {

struct ZipItem {
  ZipItem(std::string n, std::string d, bool compress = false)
      : name(std::move(n)), data(std::move(d)), deflate(compress) {}

  std::string name;
  std::string data;
  bool deflate = false;
  std::uint16_t flags = 0;                          // both headers
  std::optional<std::uint16_t> method;              // both headers: instead of 0/8
  std::optional<std::uint32_t> declaredSize;        // directory: uncompressed size claimed
  std::optional<std::uint32_t> declaredCompressed;  // directory: compressed size claimed
  std::string extra;                                // directory extra field
  std::optional<std::string> localName;             // local header: instead of `name`
  std::uint16_t startDisk = 0;
};

struct ZipShape {
  std::uint16_t disk = 0;
  bool zip64Locator = false;
  std::string trailing;  // bytes after the end record
  std::optional<std::uint16_t> entriesClaimed;
};

inline std::string RawDeflate(const std::string& data) {
  z_stream stream{};
  deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

inline void Put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
inline void Put32(std::string& out, std::uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

inline std::string BuildZip(const std::vector<ZipItem>& items, const ZipShape& shape = ZipShape{}) {
  std::string out;
  std::string directory;
  for (const ZipItem& item : items) {
    const std::string stored = item.deflate ? RawDeflate(item.data) : item.data;
    const std::uint16_t method = item.method.value_or(item.deflate ? 8 : 0);
    const std::uint32_t crc =
        static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(item.data.data()),
                                         static_cast<uInt>(item.data.size())));
    const std::string localName = item.localName.value_or(item.name);
    const auto offset = static_cast<std::uint32_t>(out.size());
    Put32(out, 0x04034b50);
    Put16(out, 20);
    Put16(out, item.flags);
    Put16(out, method);
    Put16(out, 0);
    Put16(out, 0x21);
    Put32(out, crc);
    Put32(out, static_cast<std::uint32_t>(stored.size()));
    Put32(out, static_cast<std::uint32_t>(item.data.size()));
    Put16(out, static_cast<std::uint32_t>(localName.size()));
    Put16(out, 0);
    out += localName;
    out += stored;

    Put32(directory, 0x02014b50);
    Put16(directory, 20);
    Put16(directory, 20);
    Put16(directory, item.flags);
    Put16(directory, method);
    Put16(directory, 0);
    Put16(directory, 0x21);
    Put32(directory, crc);
    Put32(directory, item.declaredCompressed.value_or(static_cast<std::uint32_t>(stored.size())));
    Put32(directory, item.declaredSize.value_or(static_cast<std::uint32_t>(item.data.size())));
    Put16(directory, static_cast<std::uint32_t>(item.name.size()));
    Put16(directory, static_cast<std::uint32_t>(item.extra.size()));
    Put16(directory, 0);
    Put16(directory, item.startDisk);
    Put16(directory, 0);
    Put32(directory, 0);
    Put32(directory, offset);
    directory += item.name;
    directory += item.extra;
  }
  const auto directoryOffset = static_cast<std::uint32_t>(out.size());
  out += directory;
  if (shape.zip64Locator) {
    Put32(out, 0x07064b50);
    Put32(out, 0);
    Put32(out, 0);
    Put32(out, 0);
    Put32(out, 1);
  }
  const std::uint16_t entries = shape.entriesClaimed.value_or(static_cast<std::uint16_t>(items.size()));
  Put32(out, 0x06054b50);
  Put16(out, shape.disk);
  Put16(out, shape.disk);
  Put16(out, entries);
  Put16(out, entries);
  // With a locator, the directory no longer ends where the end record starts; the locator is
  // what must be refused first.
  Put32(out, static_cast<std::uint32_t>(directory.size()));
  Put32(out, directoryOffset);
  Put16(out, 0);
  out += shape.trailing;
  return out;
}

// The smallest archive that reads as a word processing document of Office Open XML.
inline std::vector<ZipItem> WordPackage(const std::string& body = "<w:document/>") {
  return {ZipItem{"[Content_Types].xml", "<Types/>"}, ZipItem{"word/document.xml", body, true}};
}

// An Office Open XML word document whose one part unpacks 2 MiB of zeros from a few KB.
inline std::string RatioBomb() {
  return BuildZip(WordPackage(std::string(std::size_t{2} << 20, '\0')));
}

}  // namespace quodeck::test
