// The RC4 stream cipher (key scheduling and key stream), for the cached-file format that
// stored files rely on. Not a cipher to choose for anything new.
#pragma once

#include <cstddef>
#include <cstdint>

class Rc4 {
 public:
  // key: 1 to 256 bytes.
  Rc4(const std::uint8_t* key, std::size_t length);
  ~Rc4();
  // XORs the next `length` bytes of the key stream into `data`.
  void Apply(std::uint8_t* data, std::size_t length);

 private:
  std::uint8_t s_[256];
  std::uint8_t i_ = 0;
  std::uint8_t j_ = 0;
};
