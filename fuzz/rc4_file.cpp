// Cached-file encryption: a key text (refused unless it is 16 characters) and a file's content.
// The file is enciphered whole on disk in chunks, then deciphered in one piece from memory,
// and must give the content back; deciphering chunk by chunk must give the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "common/CCryptRandom.h"
#include "fuzz/support/FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quodeck::fuzz::Fields fields(data, size);
  const std::string key = fields.Next();
  const std::string content(fields.Rest());

  CCryptRandom crypt;
  if (crypt.Init(key) != 0) {
    if (key.size() == 16 || crypt.IsReady()) std::abort();
    DWORD length = static_cast<DWORD>(content.size());
    std::string out(content.size(), '\0');
    if (crypt.Decrypt(out.data(), content.data(), length) == 0) std::abort();
    return 0;
  }
  const std::string path = quodeck::fuzz::WriteInput("cache/file.bin", content);
  if (FAILED(crypt.EncryptFile(path))) std::abort();
  std::ifstream in(path, std::ios::binary);
  const std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (stored.size() != content.size()) std::abort();

  std::string whole(stored.size(), '\0');
  DWORD length = static_cast<DWORD>(stored.size());
  if (crypt.Decrypt(whole.data(), stored.data(), length) != 0 || whole != content) std::abort();

  std::string pieces = stored;
  const std::size_t chunk = 1 + (content.empty() ? 0 : static_cast<unsigned char>(content[0]) % 37);
  for (std::size_t at = 0; at < pieces.size(); at += chunk) {
    DWORD n = static_cast<DWORD>(std::min(chunk, pieces.size() - at));
    crypt.Encrypt(pieces.data() + at, pieces.data() + at, n, at + n >= pieces.size());
  }
  if (pieces != content) std::abort();
  return 0;
}
