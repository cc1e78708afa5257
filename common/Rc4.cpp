/*
 * Mixes the key into a 256-byte permutation, which Apply keeps shuffling to draw its key stream.
 * The indexes persist, so applying 3 bytes and then 5 equals applying 8 at once.
 */
#include "common/Rc4.h"

#include <utility>

#include <openssl/crypto.h>

Rc4::Rc4(const std::uint8_t* key, std::size_t length) {
  for (int n = 0; n < 256; ++n) s_[n] = static_cast<std::uint8_t>(n);
  std::uint8_t j = 0;
  for (int n = 0; n < 256; ++n) {
    // The modulo repeats a short key and requires a nonzero length.
    j = static_cast<std::uint8_t>(j + s_[n] + key[static_cast<std::size_t>(n) % length]);
    std::swap(s_[n], s_[j]);
  }
}

Rc4::~Rc4() { OPENSSL_cleanse(s_, sizeof(s_)); }

void Rc4::Apply(std::uint8_t* data, std::size_t length) {
  for (std::size_t n = 0; n < length; ++n) {
    i_ = static_cast<std::uint8_t>(i_ + 1);
    j_ = static_cast<std::uint8_t>(j_ + s_[i_]);
    std::swap(s_[i_], s_[j_]);
    data[n] ^= s_[static_cast<std::uint8_t>(s_[i_] + s_[j_])];
  }
}
