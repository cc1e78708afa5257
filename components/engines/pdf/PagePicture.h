// The PNG file of a rendered page. A page's picture is mostly text: shades of grey on white.
// Stored as such (8-bit grey when every pixel is grey and opaque, else 8-bit RGB, and RGBA only
// when some pixel is not opaque), it is a quarter of the bytes to compress and to send that
// 32-bit RGBA would be; compressed at zlib's default level (a high level costs several times
// the time for a few per cent of size), rows unfiltered for grey (text compresses best so) and
// with the "up" filter for colour (pictures within the page).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quodeck::pdfengine {

// A picture in memory: `height` rows `stride` bytes apart, each pixel a 32-bit value 0xAARRGGBB
// in the machine's byte order (as poppler renders: alpha not premultiplied on opaque pages).
struct PixelRows {
  const unsigned char* data = nullptr;
  int width = 0, height = 0;
  std::size_t stride = 0;
};

enum class PngColour { Grey, Rgb, Rgba };

// The colour type the picture needs (see above).
PngColour ColourOf(const PixelRows& rows);

// The whole PNG file of `rows`; empty when the sizes are not those of a picture (width or height
// below 1 or above 100000, a stride below 4 * width, no data) or the compressor fails. Throws
// std::bad_alloc when out of memory.
std::string EncodePng(const PixelRows& rows);

}  // namespace quodeck::pdfengine
