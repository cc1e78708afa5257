/*
 * Collects bytes in one heap array that grows as needed. The text methods reduce their input to
 * bytes and pass them to Append, which, like PushByte and Terminate, calls Reserve before it
 * writes. Growth moves the data, so a pointer from Data or Terminate holds only until the next
 * call that grows the array.
 */
#include "common/CByteBuffer.h"

#include <algorithm>
#include <cstring>

CByteBuffer::CByteBuffer(std::uint64_t initialCapacity)
    : data_(new std::uint8_t[initialCapacity ? initialCapacity : 1]), capacity_(initialCapacity ? initialCapacity : 1) {}

void CByteBuffer::Reserve(std::uint64_t needed) {
  if (needed <= capacity_) return;
  // With capacity 256, needing 260 gives 512, while needing 1250 gives 1250.
  std::uint64_t capacity = std::max(capacity_ * 2, needed);
  std::unique_ptr<std::uint8_t[]> grown(new std::uint8_t[capacity]);
  if (length_) std::memcpy(grown.get(), data_.get(), length_);
  data_ = std::move(grown);
  capacity_ = capacity;
}

std::uint64_t CByteBuffer::PushByte(std::uint8_t byte) {
  Reserve(length_ + 1);
  data_[length_] = byte;
  return length_++;
}

void CByteBuffer::Append(const void* bytes, std::size_t count) {
  if (!count) return;
  // Growing frees the old array before the copy below, so `bytes` must not point into this buffer.
  Reserve(length_ + count);
  std::memcpy(data_.get() + length_, bytes, count);
  length_ += count;
}

void CByteBuffer::AppendString(const char* text) {
  if (text) Append(text, std::strlen(text));
}

void CByteBuffer::AppendUnit(char16_t unit) {
  std::uint8_t bytes[3];
  std::size_t n;
  if (unit < 0x80) {
    bytes[0] = static_cast<std::uint8_t>(unit);
    n = 1;
  } else if (unit < 0x800) {
    bytes[0] = static_cast<std::uint8_t>(0xC0 | (unit >> 6));
    bytes[1] = static_cast<std::uint8_t>(0x80 | (unit & 0x3F));
    n = 2;
  } else {
    // For example, 0x20AC becomes E2 82 AC.
    bytes[0] = static_cast<std::uint8_t>(0xE0 | (unit >> 12));
    bytes[1] = static_cast<std::uint8_t>(0x80 | ((unit >> 6) & 0x3F));
    bytes[2] = static_cast<std::uint8_t>(0x80 | (unit & 0x3F));
    n = 3;
  }
  Append(bytes, n);
}

void CByteBuffer::AppendUTF8(const char16_t* text) {
  if (!text) return;
  for (; *text; ++text) AppendUnit(*text);
}

void CByteBuffer::AppendHTMLUTF8(const char16_t* text) {
  if (!text) return;
  for (; *text; ++text) {
    switch (*text) {
      case u'"': AppendString("&quot;"); break;
      case u'<': AppendString("&lt;"); break;
      case u'>': AppendString("&gt;"); break;
      default: AppendUnit(*text);
    }
  }
}

char* CByteBuffer::Terminate() {
  Reserve(length_ + 1);
  // The zero lies past length_, so the next append overwrites it.
  data_[length_] = 0;
  return reinterpret_cast<char*>(data_.get());
}
