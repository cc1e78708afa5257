// A rendered page's PNG: grey when every pixel is grey and opaque, RGB when some is coloured,
// RGBA when some is not opaque; the file decodes to exactly the pixels given.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "components/engines/pdf/PagePicture.h"

namespace {

using namespace quodeck::pdfengine;

// Encodes small pixel buffers as PNG and reads them back with a decoder written here on top of
// zlib, so the encoder is checked against the file format and not against its own code. The
// decoder walks the chunks, joins the compressed data, inflates it and undoes the row filters, and
// it returns an empty list when a check fails. The tests compare that list with the pixels put in,
// look at the colour type chosen, and try dimensions that must yield no file.
std::uint32_t Be32(const std::string& bytes, std::size_t at) {
  // Each byte passes through unsigned char first, since a plain char of 0x80 or more may be
  // negative and would spread its sign over the higher bits.
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3]));
}

// Decodes the PNG `png` (8-bit grey, RGB or RGBA; filters none and up) back to 0xAARRGGBB
// pixels, checking every chunk's CRC; empty on anything else.
std::vector<std::uint32_t> Decode(const std::string& png, int& width, int& height) {
  if (png.size() < 8 || png.compare(0, 8, std::string("\x89PNG\r\n\x1a\n", 8)) != 0) return {};
  std::string idat;
  int type = -1;
  // A chunk takes 12 bytes besides its data: 4 for the length, 4 for the name and 4 for the CRC.
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const std::uint32_t length = Be32(png, at);
    if (at + 12 + length > png.size()) return {};
    const std::string name = png.substr(at + 4, 4);
    const std::string data = png.substr(at + 8, length);
    uLong crc = crc32(0L, Z_NULL, 0);
    // The CRC covers the name and the data but not the length field, hence the start at 4 and the
    // length plus 4.
    crc = crc32(crc, reinterpret_cast<const Bytef*>(png.data() + at + 4), length + 4);
    if (crc != Be32(png, at + 8 + length)) return {};
    if (name == "IHDR") {
      width = static_cast<int>(Be32(data, 0));
      height = static_cast<int>(Be32(data, 4));
      if (data[8] != 8) return {};
      type = data[9];
    } else if (name == "IDAT") {
      // One zlib stream may be split over several IDAT chunks, so the pieces are joined before
      // inflating.
      idat += data;
    } else if (name == "IEND") {
      break;
    }
    at += 12 + length;
  }
  // A file without an IHDR leaves type at -1, which gives 0 channels and is refused here.
  const int channels = type == 0 ? 1 : type == 2 ? 3 : type == 6 ? 4 : 0;
  if (channels == 0) return {};
  const std::size_t rowBytes = static_cast<std::size_t>(width) * channels;
  // Each row is preceded by one filter byte. An RGB picture 37 wide and 23 high needs (111 + 1) *
  // 23 = 2576 bytes.
  std::vector<unsigned char> raw((rowBytes + 1) * height);
  uLongf size = raw.size();
  if (uncompress(raw.data(), &size, reinterpret_cast<const Bytef*>(idat.data()), idat.size()) != Z_OK ||
      size != raw.size()) {
    return {};
  }
  // The up filter treats the row above the first one as zeros, so this must start zeroed.
  std::vector<unsigned char> above(rowBytes, 0), row(rowBytes);
  std::vector<std::uint32_t> pixels;
  for (int y = 0; y < height; ++y) {
    const unsigned char* line = raw.data() + y * (rowBytes + 1);
    for (std::size_t i = 0; i < rowBytes; ++i) {
      // The sum wraps at 256, as the filter requires: 200 + 100 gives 44.
      row[i] = line[0] == 2 ? static_cast<unsigned char>(line[1 + i] + above[i]) : line[1 + i];
    }
    if (line[0] != 0 && line[0] != 2) return {};
    for (int x = 0; x < width; ++x) {
      const unsigned char* p = row.data() + x * channels;
      const std::uint32_t r = p[0], g = channels == 1 ? p[0] : p[1], b = channels == 1 ? p[0] : p[2];
      const std::uint32_t a = channels == 4 ? p[3] : 0xFF;
      pixels.push_back(a << 24 | r << 16 | g << 8 | b);
    }
    // The filter refers to restored bytes, not to the filtered ones in the file, so the finished
    // row is kept for the next pass.
    above = row;
  }
  return pixels;
}

TEST(PagePictureTest, APictureIsStoredInTheLeastColourItNeedsAndDecodesToItsPixels) {
  struct Case {
    const char* name;
    // The coloured value has different red, green and blue, so swapped channels would show. The
    // translucent one is grey, so only its alpha can call for RGBA.
    std::uint32_t odd;  // one pixel unlike the grey others
    PngColour colour;
    int typeByte;
  };
  const Case cases[] = {
      {"grey text", 0xFF404040u, PngColour::Grey, 0},
      {"a coloured pixel", 0xFF2080C0u, PngColour::Rgb, 2},
      {"a pixel not opaque", 0x80101010u, PngColour::Rgba, 6},
  };
  for (const Case& c : cases) {
    constexpr int kWidth = 37, kHeight = 23;
    constexpr std::size_t kStride = kWidth * 4 + 12;  // rows padded, as a renderer may
    // The stride is 37 * 4 + 12 = 160 bytes. The padding keeps the 0xEE fill, so an encoder that
    // took rows as tightly packed would yield wrong pixels.
    std::vector<unsigned char> buffer(kStride * kHeight, 0xEE);
    std::vector<std::uint32_t> expected;
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        const std::uint32_t shade = static_cast<std::uint32_t>((x * 7 + y * 3) & 0xFF);
        std::uint32_t pixel = 0xFF000000u | shade << 16 | shade << 8 | shade;
        if (x == 20 && y == 11) pixel = c.odd;
        std::memcpy(buffer.data() + y * kStride + x * 4, &pixel, 4);
        expected.push_back(pixel);
      }
    }
    const PixelRows rows{buffer.data(), kWidth, kHeight, kStride};
    EXPECT_EQ(ColourOf(rows), c.colour) << c.name;
    const std::string png = EncodePng(rows);
    // The signature (8 bytes) and the IHDR chunk (25) make 33 bytes. The colour type sits at 25,
    // after the signature, chunk length, name, width, height and bit depth, and the assertion
    // stops the test before a too short string is indexed.
    ASSERT_GT(png.size(), 33u) << c.name;
    EXPECT_EQ(png[25], static_cast<char>(c.typeByte)) << c.name;
    int width = 0, height = 0;
    EXPECT_EQ(Decode(png, width, height), expected) << c.name;
    // The pixel list is flat and does not show the picture's shape, so the dimensions are checked
    // separately.
    EXPECT_EQ(width, kWidth);
    EXPECT_EQ(height, kHeight);
  }
}

TEST(PagePictureTest, SizesThatAreNoPictureGiveNoFile) {
  std::vector<unsigned char> buffer(64, 0xFF);
  EXPECT_TRUE(EncodePng(PixelRows{buffer.data(), 0, 1, 64}).empty());
  EXPECT_TRUE(EncodePng(PixelRows{buffer.data(), 4, 0, 64}).empty());
  // Four pixels of 4 bytes need 16, so a stride of 15 is one byte short.
  EXPECT_TRUE(EncodePng(PixelRows{buffer.data(), 4, 1, 15}).empty());  // stride below a row
  EXPECT_TRUE(EncodePng(PixelRows{nullptr, 4, 1, 16}).empty());
  // The counterpart that must succeed: 4 rows of exactly 16 bytes, without padding, fill the
  // 64-byte buffer.
  EXPECT_FALSE(EncodePng(PixelRows{buffer.data(), 4, 4, 16}).empty());
}

}  // namespace
