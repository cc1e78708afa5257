/*
 * Enciphers memory blocks and whole files with RC4 under one 16-byte key. A key must be imported
 * first; until then the cipher calls return NTE_NO_KEY. The stream state carries over from one
 * Encrypt call to the next, so a long text can go through in pieces, and the final piece rewinds
 * it to the start of the key stream.
 */
#include "common/CCryptRandom.h"

#include <cstring>

#include <openssl/crypto.h>

#include "common/EventWriter.h"
#include "common/Rc4.h"
#include "platform/win32/Errors.h"
#include "platform/win32/FileOps.h"

namespace {
constexpr std::size_t kChunk = 2048;
}

CCryptRandom::CCryptRandom() = default;

// OPENSSL_cleanse is used because a plain memset before destruction could be optimised away.
CCryptRandom::~CCryptRandom() { OPENSSL_cleanse(key_, sizeof(key_)); }

HRESULT CCryptRandom::ToHResult(DWORD error) {
  if (error == 0) return S_OK;
  // Codes such as NTE_NO_KEY are already failing HRESULTs and pass unchanged; a Win32 code is
  // wrapped, so 13 becomes 0x8007000D.
  if (static_cast<HRESULT>(error) < 0) return static_cast<HRESULT>(error);
  return static_cast<HRESULT>(0x80070000u | (error & 0xFFFFu));
}

DWORD CCryptRandom::ImportFileKey(std::string_view keyText) {
  if (keyText.size() != sizeof(key_)) {
    quodeck::WriteEventFormat(EVENTLOG_ERROR_TYPE,
                              "The file encryption key is not 16 characters long; files are not enciphered.");
    return ERROR_INVALID_DATA;
  }
  std::memcpy(key_, keyText.data(), sizeof(key_));
  ResetStream();
  ready_ = true;
  return ERROR_SUCCESS;
}

DWORD CCryptRandom::Init(std::string_view keyText) {
  // Once a key is in place, later calls succeed without looking at `keyText`.
  if (ready_) return ERROR_SUCCESS;
  return ImportFileKey(keyText);
}

void CCryptRandom::ResetStream() { stream_ = std::make_unique<Rc4>(key_, sizeof(key_)); }

DWORD CCryptRandom::Encrypt(const void* source, void* destination, DWORD& length, bool final) {
  if (!ready_) return static_cast<DWORD>(NTE_NO_KEY);
  if (length != 0 && (!source || !destination)) return ERROR_INVALID_PARAMETER;
  if (length != 0) {
    if (source != destination) std::memmove(destination, source, length);
    stream_->Apply(static_cast<std::uint8_t*>(destination), length);
  }
  // A final call with length 0 still rewinds the stream.
  if (final) ResetStream();
  return ERROR_SUCCESS;
}

DWORD CCryptRandom::Decrypt(void* destination, const void* source, DWORD& length) {
  // RC4 XORs data with the key stream, so the same operation deciphers. Passing final means each
  // call must hold a complete text.
  return Encrypt(source, destination, length, true);
}

HRESULT CCryptRandom::DecryptHResult(void* destination, const void* source, DWORD& length) {
  return ToHResult(Decrypt(destination, source, length));
}

HRESULT CCryptRandom::EncryptFile(const std::string& path) { return EncryptFileTo(path, path); }

HRESULT CCryptRandom::EncryptFileTo(const std::string& source, const std::string& destination) {
  // Checked first, so without a key the file transform never starts.
  if (!ready_) return NTE_NO_KEY;
  auto transform = [](void* context, std::uint8_t* data, std::size_t length, bool final) -> DWORD {
    DWORD n = static_cast<DWORD>(length);
    return static_cast<CCryptRandom*>(context)->Encrypt(data, data, n, final);
  };
  DWORD err = platform::win32::TransformFileTo(source, destination, kChunk, transform, this);
  // A failure midway leaves the stream mid-file; the next file starts afresh.
  if (err != ERROR_SUCCESS) ResetStream();
  return ToHResult(err);
}
