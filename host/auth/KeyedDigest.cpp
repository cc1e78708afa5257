#include "host/auth/KeyedDigest.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

namespace host::auth {

KeyedDigest::~KeyedDigest() {
  EVP_MAC_CTX_free(keyed_);
  EVP_MAC_free(mac_);
}

bool KeyedDigest::Start() {
  if (keyed_ != nullptr) return true;
  unsigned char key[32];
  if (RAND_bytes(key, sizeof key) != 1) return false;
  mac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = mac_ != nullptr ? EVP_MAC_CTX_new(mac_) : nullptr;
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  const bool ok = ctx != nullptr && EVP_MAC_init(ctx, key, sizeof key, params) == 1;
  OPENSSL_cleanse(key, sizeof key);
  if (!ok) {
    EVP_MAC_CTX_free(ctx);
    return false;
  }
  keyed_ = ctx;
  return true;
}

std::string KeyedDigest::Digest(std::string_view text) const {
  if (keyed_ == nullptr) return {};
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_dup(keyed_);
  if (ctx == nullptr) return {};
  unsigned char out[EVP_MAX_MD_SIZE];
  std::size_t length = 0;
  const bool ok = EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1 &&
                  EVP_MAC_final(ctx, out, &length, sizeof out) == 1;
  EVP_MAC_CTX_free(ctx);
  return ok ? std::string(reinterpret_cast<const char*>(out), length) : std::string();
}

}  // namespace host::auth
