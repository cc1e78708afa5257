// Owner of one byte array for the length of a scope: frees it with delete[] at scope exit when
// it owns it. Used by routines that need a temporary zeroed work buffer.
#pragma once

#include <cstddef>
#include <cstdint>

class CBufferHolder {
 public:
  // Holds `data` (from new[]); frees it at scope exit only when `owns`.
  CBufferHolder(char* data, bool owns) noexcept : m_owns(owns), m_data(data) {}
  // Allocates `size` zeroed bytes and owns them (null data for size 0).
  explicit CBufferHolder(std::size_t size)
      : m_owns(size != 0), m_data(size != 0 ? new char[size]() : nullptr) {}
  ~CBufferHolder() {
    if (m_owns) delete[] m_data;
  }
  CBufferHolder(const CBufferHolder&) = delete;
  CBufferHolder& operator=(const CBufferHolder&) = delete;

  char* Get() const noexcept { return m_data; }
  std::uint8_t* Bytes() const noexcept { return reinterpret_cast<std::uint8_t*>(m_data); }
  bool Owns() const noexcept { return m_owns; }

 private:
  bool m_owns;
  char* m_data;
};
