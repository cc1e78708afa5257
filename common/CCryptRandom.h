// Encryption of cached files: RC4 with a 128-bit key made of the 16 bytes of the configured
// key text, in text order; no salt, no IV, no header. Byte n of a stored file is byte n of the
// content XOR byte n of the key stream counted from the start for every file, so deciphering
// in one piece or chunk by chunk (the stream continuing) gives the same bytes. The extension
// and the handler library decipher each other's files, so both hand in the same key text.
//
// The key text comes from the caller (the configured FileEncryptionKey); nothing is built in.
// A key text that is not exactly 16 characters is refused (ERROR_INVALID_DATA) with an error
// event, and the object stays not ready. The key is never logged.
//
// One object serves one caller at a time (the stream state lives in it).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/win32/Types.h"

class Rc4;

class CCryptRandom {
 public:
  CCryptRandom();
  virtual ~CCryptRandom();
  CCryptRandom(const CCryptRandom&) = delete;
  CCryptRandom& operator=(const CCryptRandom&) = delete;

  // Takes the key text; 0 or ERROR_INVALID_DATA (not 16 characters).
  DWORD ImportFileKey(std::string_view keyText);
  // 0 at once when the object is ready; otherwise ImportFileKey.
  DWORD Init(std::string_view keyText);
  bool IsReady() const { return ready_; }

  // Copies `length` bytes from source to destination (which may be the same buffer) and
  // enciphers them in place, continuing the stream of the previous unfinished call; after a
  // final call the next one starts the key stream again. Result: Win32 error code (NTE_NO_KEY,
  // "Key does not exist.", without a key; ERROR_INVALID_PARAMETER for a null buffer with a non-zero length).
  DWORD Encrypt(const void* source, void* destination, DWORD& length, bool final);
  // The same, always as the final piece.
  DWORD Decrypt(void* destination, const void* source, DWORD& length);
  // Decrypt with its error as an HRESULT: 0 stays 0, a positive error e becomes
  // 0x80070000 | (e & 0xFFFF), a negative (already an HRESULT) stays.
  HRESULT DecryptHResult(void* destination, const void* source, DWORD& length);

  // Enciphers the whole file in 2048-byte chunks, one stream, final on the chunk that reaches
  // the end. The enciphered bytes go to a temporary file that replaces the file by rename, so
  // a reader never sees half a file and a failure leaves the file as it was. An empty file
  // stays and gives S_OK; a link is refused. Result: HRESULT.
  HRESULT EncryptFile(const std::string& path);
  // The same stream of chunks read from `source` and written as the file `destination`
  // (replaced whole; a link there is replaced, never written through; an empty source gives
  // an empty destination). A failure leaves nothing new at `destination`. The cipher is its own
  // inverse, so this deciphers a stored file into a plain copy as well.
  HRESULT EncryptFileTo(const std::string& source, const std::string& destination);

  static HRESULT ToHResult(DWORD error);

 private:
  void ResetStream();

  bool ready_ = false;
  std::uint8_t key_[16] = {};
  std::unique_ptr<Rc4> stream_;
};
