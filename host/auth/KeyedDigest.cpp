#include "host/auth/KeyedDigest.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstdint>

namespace host::auth {

namespace {

// Numbers the started objects, so that a thread's copy is never taken for another object's that
// happens to live at the same address later.
std::atomic<std::uint64_t> g_serials{0};

// A thread's own copy of one object's prepared state: reset (the key kept) instead of copied
// again for each digest.
struct ThreadCopy {
  std::uint64_t serial = 0;
  EVP_MAC_CTX* ctx = nullptr;
  ~ThreadCopy() { EVP_MAC_CTX_free(ctx); }
};

}  // namespace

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
  serial_ = g_serials.fetch_add(1, std::memory_order_relaxed) + 1;
  return true;
}

std::string KeyedDigest::Digest(std::string_view text) const {
  if (keyed_ == nullptr) return {};
  thread_local ThreadCopy copy;
  if (copy.serial != serial_ || copy.ctx == nullptr) {
    EVP_MAC_CTX_free(copy.ctx);
    copy.ctx = EVP_MAC_CTX_dup(keyed_);
    copy.serial = copy.ctx != nullptr ? serial_ : 0;
    if (copy.ctx == nullptr) return {};
  } else if (EVP_MAC_init(copy.ctx, nullptr, 0, nullptr) != 1) {  // the same key, afresh
    return {};
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  std::size_t length = 0;
  const bool ok = EVP_MAC_update(copy.ctx, reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1 &&
                  EVP_MAC_final(copy.ctx, out, &length, sizeof out) == 1;
  if (!ok) {
    // A copy left mid-way is not reused.
    EVP_MAC_CTX_free(copy.ctx);
    copy.ctx = nullptr;
    copy.serial = 0;
  }
  return ok ? std::string(reinterpret_cast<const char*>(out), length) : std::string();
}

}  // namespace host::auth
