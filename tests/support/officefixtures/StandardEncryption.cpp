/*
 * Encrypts a package under a key derived from a password and returns the bytes of a compound file.
 * EncryptOfficePackage draws a random salt and verifier, hashes salt and password into one AES
 * key, and encrypts the verifier, its hash and the package with it. The salt is stored in the
 * clear beside the encrypted verifier pair, so a reader can derive the key again and check a
 * password before it decrypts the package. Fresh random bytes make the result differ between runs
 * on equal input.
 */
#include "tests/support/officefixtures/StandardEncryption.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <cstdint>

#include "tests/support/storage/CompoundFileWriter.h"

namespace quodeck::test {
namespace {

using Bytes = std::string;

Bytes Sha1(const Bytes& data) {
  Bytes out(SHA_DIGEST_LENGTH, '\0');
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

// Low byte first whatever the host's byte order: 0x660E becomes 0E 66 00 00.
Bytes Le32(std::uint32_t v) {
  Bytes b(4, '\0');
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return b;
}

Bytes Le64(std::uint64_t v) {
  Bytes b(8, '\0');
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return b;
}

// AES-128-ECB over whole blocks, no padding (the caller pads with zeros).
bool AesEcb(const Bytes& key, const Bytes& in, Bytes& out) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return false;
  // The spare block is cut off again below, where n1 + n2 gives the bytes really written. With
  // padding off, the final call fails if the input is not a multiple of 16.
  out.assign(in.size() + 16, '\0');
  int n1 = 0, n2 = 0;
  bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n1,
                              reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n1, &n2) == 1;
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(n1 + n2));
  return ok;
}

// Rounds up to whole blocks: a 20-byte SHA-1 becomes 32 bytes, while 16 bytes stay 16.
Bytes PadTo16(Bytes b) {
  b.resize((b.size() + 15) / 16 * 16, '\0');
  return b;
}

}  // namespace

std::string EncryptOfficePackage(const std::string& package, const std::string& password, std::string& error) {
  Bytes salt(16, '\0'), verifier(16, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), 16) != 1 ||
      RAND_bytes(reinterpret_cast<unsigned char*>(verifier.data()), 16) != 1) {
    error = "no random bytes";
    return {};
  }
  Bytes utf16;
  // A zero byte after each character gives UTF-16LE for ASCII only.
  for (char c : password) {
    utf16 += c;
    utf16 += '\0';
  }
  // Key: H0 = SHA1(salt + password), Hn = SHA1(n + Hn-1) for 50000 rounds, then
  // SHA1(Hn + block 0), stretched through the 0x36 pad; the key is its first 16 bytes.
  Bytes hash = Sha1(salt + utf16);
  // The counter goes before the hash here, but the block number goes after it below; swapping
  // either order gives another key.
  for (std::uint32_t i = 0; i < 50000; ++i) hash = Sha1(Le32(i) + hash);
  hash = Sha1(hash + Le32(0));
  Bytes pad(64, '\x36');
  // Only the first 20 of the 64 pad bytes change, as the hash is that long.
  for (std::size_t i = 0; i < hash.size(); ++i) pad[i] = static_cast<char>(pad[i] ^ hash[i]);
  const Bytes key = Sha1(pad).substr(0, 16);

  Bytes encryptedVerifier, encryptedVerifierHash, encryptedPackage;
  if (!AesEcb(key, verifier, encryptedVerifier) || !AesEcb(key, PadTo16(Sha1(verifier)), encryptedVerifierHash) ||
      !AesEcb(key, PadTo16(package), encryptedPackage)) {
    error = "AES failed";
    return {};
  }

  const char* provider = "Microsoft Enhanced RSA and AES Cryptographic Provider";
  Bytes cspName;
  for (const char* p = provider; *p; ++p) {
    cspName += *p;
    cspName += '\0';
  }
  cspName += std::string(2, '\0');
  constexpr std::uint32_t kFlags = 0x24;  // CryptoAPI | AES
  Bytes header = Le32(kFlags) + Le32(0) + Le32(0x660E) + Le32(0x8004) + Le32(128) + Le32(0x18) + Le32(0) + Le32(0) + cspName;
  Bytes info;
  info += '\x04';
  info += '\0';
  info += '\x02';
  info += '\0';  // version 4.2
  info += Le32(kFlags) + Le32(static_cast<std::uint32_t>(header.size())) + header;
  // 20 is the hash's length before padding; the encrypted field after it takes 32 bytes.
  info += Le32(16) + salt + encryptedVerifier + Le32(20) + encryptedVerifierHash;

  CompoundFileWriter writer;
  writer.AddStream(u"EncryptionInfo", info);
  // The unpadded size comes first so that a reader can drop the zero padding: a 100-byte package
  // is stored as 8 + 112 bytes.
  writer.AddStream(u"EncryptedPackage", Le64(package.size()) + encryptedPackage);
  return writer.Build();
}

}  // namespace quodeck::test
