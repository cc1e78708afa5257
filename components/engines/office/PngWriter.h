// Writes a rendered tile (the office suite's premultiplied 32-bit pixels) as an opaque RGB PNG,
// composed on white. Part of quodeck-office-helper.
#pragma once

#include <string>

namespace quodeck::office {

// `pixels` holds width*height pixels of 4 bytes, BGRA when `bgra`, else RGBA, premultiplied.
// False when the file cannot be written.
bool WritePng(const std::string& path, const unsigned char* pixels, int width, int height, bool bgra);

}  // namespace quodeck::office
