// HMAC-SHA256 under a key of this process's own (random, made at Start, never stored or shown):
// a text such as "source NUL user NUL password" becomes a digest that can key a map in memory
// without the map holding the password or anything from which it could be tried offline.
//
// The MAC and its key are prepared once; each thread copies the prepared state once and resets
// its copy per digest, so the algorithm is not looked up again per call (that lookup, in the
// library's one-shot form, cost more than the hashing). Thread-safe after Start: Digest only
// reads the prepared state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

typedef struct evp_mac_st EVP_MAC;
typedef struct evp_mac_ctx_st EVP_MAC_CTX;

namespace host::auth {

class KeyedDigest {
 public:
  KeyedDigest() = default;
  ~KeyedDigest();
  KeyedDigest(const KeyedDigest&) = delete;
  KeyedDigest& operator=(const KeyedDigest&) = delete;

  // Draws the key and prepares the MAC; false when either cannot be done (nothing is then
  // digested). Called once, before any Digest.
  bool Start();
  // The 32-byte digest of `text`; "" when it cannot be computed (or before Start).
  std::string Digest(std::string_view text) const;

 private:
  EVP_MAC* mac_ = nullptr;
  EVP_MAC_CTX* keyed_ = nullptr;  // initialised with the key; copied per thread, never used itself
  std::uint64_t serial_ = 0;      // this object's number among all started ones
};

}  // namespace host::auth
