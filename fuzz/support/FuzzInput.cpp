/*
 * Turns raw fuzz bytes into files on disk and typed fields. The readers eat one view from the
 * front and never fail: once drained they yield empty text or zero, so a short input still makes a
 * whole instruction.
 */
#include "fuzz/support/FuzzInput.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "tests/support/files/TempDir.h"

namespace quodeck::fuzz {

const std::string& ProcessFolder() {
  static const auto folder = std::make_unique<quodeck::test::TempDir>("fuzz");
  static const std::string path = folder->str();
  return path;
}

std::string WriteInput(const std::string& relative, std::string_view bytes) {
  // An absolute path here would replace the folder in the join.
  const std::filesystem::path full = std::filesystem::path(ProcessFolder()) / relative;
  std::error_code ec;
  std::filesystem::create_directories(full.parent_path(), ec);
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A folder error ignored above surfaces here as an unopened stream; flushing first exposes
  // buffered write errors.
  if (!out.flush()) {
    std::fprintf(stderr, "fuzz harness: cannot write %s\n", full.c_str());
    std::abort();
  }
  return full.string();
}

std::string Fields::Next() {
  const std::size_t zero = rest_.find('\0');
  std::string field(rest_.substr(0, zero));
  rest_ = zero == std::string_view::npos ? std::string_view() : rest_.substr(zero + 1);
  return field;
}

std::uint8_t Fields::Byte() {
  if (rest_.empty()) return 0;
  const auto value = static_cast<std::uint8_t>(rest_.front());
  rest_.remove_prefix(1);
  return value;
}

WantedInstruction NextInstruction(Fields& in) {
  WantedInstruction wanted;
  wanted.add = in.Byte() % 2 == 0;
  // Separate statements fix the read order: bytes 1, 2 give 256 + 2 = 258.
  wanted.position = static_cast<std::size_t>(in.Byte()) * 256;
  wanted.position += in.Byte();
  if (wanted.add) {
    wanted.text = in.Next();
  } else {
    wanted.count = in.Byte();
  }
  return wanted;
}

}  // namespace quodeck::fuzz
