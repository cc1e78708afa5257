/*
 * Composes premultiplied 32-bit pixels over white one row at a time and hands each 3-byte RGB row
 * to libpng, which writes it to the file opened here.
 */
#include "components/engines/office/PngWriter.h"

#include <png.h>

#include <cstdio>
#include <vector>

namespace quodeck::office {

bool WritePng(const std::string& path, const unsigned char* pixels, int width, int height, bool bgra) {
  if (width <= 0 || height <= 0) return false;
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  // Allocated before setjmp, so a libpng error that jumps back there skips no destructor of the
  // vector.
  std::vector<unsigned char> row(static_cast<std::size_t>(width) * 3);
  bool ok = false;
  if (png && info && setjmp(png_jmpbuf(png)) == 0) {
    png_init_io(png, file);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y) {
      const unsigned char* in = pixels + static_cast<std::size_t>(y) * width * 4;
      for (int x = 0; x < width; ++x, in += 4) {
        const int r = bgra ? in[2] : in[0], g = in[1], b = bgra ? in[0] : in[2], a = in[3];
        // Premultiplied over white: c + (255 - a).
        auto over = [a](int c) { int v = c + 255 - a; return static_cast<unsigned char>(v > 255 ? 255 : v); };
        // Half-covered black (c = 0, a = 128) becomes 127; the clamp holds a colour above its
        // alpha to 255.
        row[x * 3] = over(r);
        row[x * 3 + 1] = over(g);
        row[x * 3 + 2] = over(b);
      }
      png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    ok = true;
  }
  png_destroy_write_struct(png ? &png : nullptr, info ? &info : nullptr);
  // fclose comes first so the file is closed on failure too, and a failed last flush gives false.
  return std::fclose(file) == 0 && ok;
}

}  // namespace quodeck::office
