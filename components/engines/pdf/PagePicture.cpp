/*
 * Builds a whole PNG file in memory from 32-bit pixels. EncodePng checks the sizes, scans the
 * picture with ColourOf to choose 1, 3 or 4 bytes a pixel, then repacks each row, puts a filter
 * byte before it and feeds it to the Deflater. The compressed rows gather in one string, since a
 * chunk starts with its length, and PutChunk frames them after the header. A compressor failure
 * gives an empty string.
 */
#include "components/engines/pdf/PagePicture.h"

#include <zlib.h>

#include <cstring>
#include <new>
#include <vector>

namespace quodeck::pdfengine {

namespace {

constexpr int kMaxSide = 100000;
constexpr int kLevel = Z_DEFAULT_COMPRESSION;
constexpr unsigned char kFilterNone = 0;
constexpr unsigned char kFilterUp = 2;

// Copies the four bytes, since data and stride need not be aligned for a 32-bit read.
std::uint32_t PixelAt(const PixelRows& rows, int x, int y) {
  std::uint32_t pixel = 0;
  std::memcpy(&pixel, rows.data + static_cast<std::size_t>(y) * rows.stride + static_cast<std::size_t>(x) * 4, 4);
  return pixel;
}

// PNG numbers are big-endian: 300 goes out as 00 00 01 2C on any machine.
void Put32(std::string& out, std::uint32_t value) {
  out += static_cast<char>(value >> 24);
  out += static_cast<char>(value >> 16);
  out += static_cast<char>(value >> 8);
  out += static_cast<char>(value);
}

// Appends one chunk: its length, type and data, and the CRC of type and data.
void PutChunk(std::string& out, const char (&type)[5], const std::string& data) {
  Put32(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t from = out.size();
  out.append(type, 4);
  out += data;
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(out.data() + from), static_cast<uInt>(out.size() - from));
  Put32(out, static_cast<std::uint32_t>(crc));
}

// Deflates rows fed one at a time into `out`.
class Deflater {
 public:
  Deflater() {
    // stream_ is zeroed, so zlib uses its own allocator; 15 window bits give the zlib wrapper PNG
    // asks for.
    ok_ = deflateInit2(&stream_, kLevel, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ok_) deflateEnd(&stream_);
  }
  // zlib's state belongs to this one z_stream; with a copy, deflateEnd would run twice on it.
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  bool Feed(const std::vector<unsigned char>& row, std::string& out) { return Run(row.data(), row.size(), Z_NO_FLUSH, out); }
  bool Finish(std::string& out) { return Run(nullptr, 0, Z_FINISH, out); }

 private:
  bool Run(const unsigned char* data, std::size_t size, int flush, std::string& out) {
    if (!ok_) return false;
    stream_.next_in = const_cast<Bytef*>(data);
    stream_.avail_in = static_cast<uInt>(size);
    unsigned char buffer[64 * 1024];
    while (true) {
      stream_.next_out = buffer;
      stream_.avail_out = sizeof(buffer);
      const int status = deflate(&stream_, flush);
      if (status == Z_STREAM_ERROR) return false;
      out.append(reinterpret_cast<const char*>(buffer), sizeof(buffer) - stream_.avail_out);
      // Spare room in the buffer shows that deflate holds back no output for want of space. When
      // the input ends just as the buffer fills, one more round may add nothing, report
      // Z_BUF_ERROR and still return true here, which is why this test stands before the next.
      if (flush == Z_FINISH ? status == Z_STREAM_END : (stream_.avail_in == 0 && stream_.avail_out != 0)) return true;
      if (status == Z_BUF_ERROR && stream_.avail_out != 0) return false;  // no progress possible
    }
  }
  z_stream stream_{};
  bool ok_ = false;
};

}  // namespace

PngColour ColourOf(const PixelRows& rows) {
  PngColour colour = PngColour::Grey;
  for (int y = 0; y < rows.height; ++y) {
    for (int x = 0; x < rows.width; ++x) {
      const std::uint32_t pixel = PixelAt(rows, x, y);
      if ((pixel >> 24) != 0xFF) return PngColour::Rgba;
      const std::uint32_t r = (pixel >> 16) & 0xFF, g = (pixel >> 8) & 0xFF, b = pixel & 0xFF;
      if (r != g || g != b) colour = PngColour::Rgb;
    }
  }
  return colour;
}

std::string EncodePng(const PixelRows& rows) {
  if (rows.data == nullptr || rows.width < 1 || rows.height < 1 || rows.width > kMaxSide || rows.height > kMaxSide ||
      rows.stride < static_cast<std::size_t>(rows.width) * 4) {
    return {};
  }
  const PngColour colour = ColourOf(rows);
  const int channels = colour == PngColour::Grey ? 1 : colour == PngColour::Rgb ? 3 : 4;
  std::string header;
  Put32(header, static_cast<std::uint32_t>(rows.width));
  Put32(header, static_cast<std::uint32_t>(rows.height));
  header += static_cast<char>(8);                                                          // bit depth
  header += static_cast<char>(colour == PngColour::Grey ? 0 : colour == PngColour::Rgb ? 2 : 6);  // colour type
  header.append(3, '\0');  // deflate, adaptive filtering, no interlace

  // Each row: its filter byte, then its pixels; "up" takes each byte less the one above it.
  const std::size_t rowBytes = static_cast<std::size_t>(rows.width) * channels;
  // above starts as zeros because PNG's "up" filter takes the row over the first one as zero.
  std::vector<unsigned char> row(rowBytes + 1), raw(rowBytes), above(rowBytes, 0);
  std::string data;
  Deflater deflater;
  for (int y = 0; y < rows.height; ++y) {
    for (int x = 0; x < rows.width; ++x) {
      const std::uint32_t pixel = PixelAt(rows, x, y);
      unsigned char* at = raw.data() + static_cast<std::size_t>(x) * channels;
      if (channels == 1) {
        // Grey means r, g and b are equal, so the low byte serves for all three.
        at[0] = static_cast<unsigned char>(pixel);
        continue;
      }
      at[0] = static_cast<unsigned char>(pixel >> 16);
      at[1] = static_cast<unsigned char>(pixel >> 8);
      at[2] = static_cast<unsigned char>(pixel);
      if (channels == 4) at[3] = static_cast<unsigned char>(pixel >> 24);
    }
    if (channels == 1) {
      row[0] = kFilterNone;
      std::memcpy(row.data() + 1, raw.data(), rowBytes);
    } else {
      row[0] = kFilterUp;
      // Wraps modulo 256, as PNG's filters do: 10 below 12 is stored as 254, and a reader adding
      // 12 gets 10 again.
      for (std::size_t i = 0; i < rowBytes; ++i) row[i + 1] = static_cast<unsigned char>(raw[i] - above[i]);
      above.swap(raw);
    }
    if (!deflater.Feed(row, data)) return {};
  }
  if (!deflater.Finish(data)) return {};

  std::string png("\x89PNG\r\n\x1a\n", 8);
  // 64 covers all but the compressed data: signature 8, IHDR 25, IDAT framing 12 and IEND 12 make
  // 57 bytes.
  png.reserve(data.size() + 64);
  PutChunk(png, "IHDR", header);
  PutChunk(png, "IDAT", data);
  PutChunk(png, "IEND", std::string());
  return png;
}

}  // namespace quodeck::pdfengine
