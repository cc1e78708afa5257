// A picture the office helper drew, read back as 8-bit RGB through libpng's simplified reader,
// for tests that look at what a slide's picture shows.
#pragma once

#include <png.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace quodeck::office::test {

struct RgbPicture {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> pixels;  // rows top down, 3 bytes a pixel

  const unsigned char* At(int x, int y) const {
    return pixels.data() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 3;
  }
};

// Nothing when `path` is not a PNG libpng reads. An alpha channel is composed over white.
inline std::optional<RgbPicture> ReadPng(const std::string& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return std::nullopt;
  image.format = PNG_FORMAT_RGB;
  RgbPicture picture;
  picture.width = static_cast<int>(image.width);
  picture.height = static_cast<int>(image.height);
  picture.pixels.resize(PNG_IMAGE_SIZE(image));
  const png_color white = {255, 255, 255};
  if (!png_image_finish_read(&image, &white, picture.pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return picture;
}

}  // namespace quodeck::office::test
