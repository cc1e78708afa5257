// The growable byte array the extension builds its HTTP answers in (pages, menus, scripts)
// before writing them in one piece. 8-bit text goes in unchanged, UTF-16 text as UTF-8.
// Growth: when an append does not fit, the capacity becomes the larger of twice the old one
// and what is needed. An allocation failure throws std::bad_alloc (the caller's page builder
// catches it at its entry point). The data is not zero-terminated except after Terminate().
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

class CByteBuffer {
 public:
  explicit CByteBuffer(std::uint64_t initialCapacity = 256);
  CByteBuffer(const CByteBuffer&) = delete;
  CByteBuffer& operator=(const CByteBuffer&) = delete;

  // Appends one byte; returns the position it was written at.
  std::uint64_t PushByte(std::uint8_t byte);
  void Append(const void* bytes, std::size_t count);
  // A zero-terminated 8-bit text without its terminator (null appends nothing).
  void AppendString(const char* text);
  // A zero-terminated UTF-16 text as UTF-8, each 16-bit unit on its own (1 to 3 bytes;
  // surrogate pairs are not combined, so a character outside the BMP gives two 3-byte
  // sequences).
  void AppendUTF8(const char16_t* text);
  // The same with the double quote, less-than and greater-than as "&quot;", "&lt;", "&gt;"
  // (the ampersand and the apostrophe stay).
  void AppendHTMLUTF8(const char16_t* text);
  // Writes a zero after the data (the length does not change) and returns the data.
  char* Terminate();

  const std::uint8_t* Data() const { return data_.get(); }
  std::uint64_t Length() const { return length_; }
  std::uint64_t Capacity() const { return capacity_; }

 private:
  void Reserve(std::uint64_t needed);
  void AppendUnit(char16_t unit);

  std::unique_ptr<std::uint8_t[]> data_;
  std::uint64_t capacity_ = 0;
  std::uint64_t length_ = 0;
};
