// Small helpers the fuzz targets share: a folder of its own for each fuzzing process (for
// parsers that read only from a path), and a reader that splits one input into several fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quodeck::fuzz {

// A fresh folder (mode 0700, under $TMPDIR or /tmp) made on first use and removed with
// everything in it when the process exits normally.
const std::string& ProcessFolder();

// Writes the bytes to ProcessFolder()/relative (the parent folders are made) and returns the
// full path. A harness that cannot write its input aborts: it must never pass for a parser that
// accepted the input.
std::string WriteInput(const std::string& relative, std::string_view bytes);

// Cuts an input into fields: Next() gives the text up to the next zero byte (or the rest of the
// input), so a corpus file "item\0attachment\0mailbox" hands a target three arguments.
class Fields {
 public:
  Fields(const std::uint8_t* data, std::size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}
  std::string Next();
  // The first byte as a small number (0 when the input is empty), consumed.
  std::uint8_t Byte();
  std::string_view Rest() const { return rest_; }

 private:
  std::string_view rest_;
};

// One buffer instruction of a worker as the rebuild's targets read it: a kind byte (even: ADD,
// odd: DELETE), a position of two bytes (high first), then for an ADD its text up to a zero
// byte, for a DELETE a count byte. The target places the position and bounds the count.
struct WantedInstruction {
  bool add = false;
  std::size_t position = 0;
  std::string text;   // an ADD's
  std::uint8_t count = 0;  // a DELETE's
};
WantedInstruction NextInstruction(Fields& in);

}  // namespace quodeck::fuzz
