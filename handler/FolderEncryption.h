// The conversion's output files kept enciphered on disk (the extension deciphers them when it
// serves them): single files and whole folder trees enciphered or deciphered in place, and the
// plain work copy a conversion into an existing output folder writes into.
//
// The cipher is CCryptRandom's RC4 stream (common/CCryptRandom.h): one stream per file, the
// length unchanged, and deciphering the same operation as enciphering. Every rewrite goes to a
// temporary file renamed over the file, so a failure leaves the file as it was. Links are
// never followed: a link inside a folder is neither enciphered, deciphered nor copied.
//
// `keyText` is the settings' FileEncryptionKey(); the folder operations import it into `crypt`
// unless `crypt` holds a key already. Results are HRESULTs; a Win32 error e shows as
// 0x80070000 | (e & 0xFFFF).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/win32/Types.h"

class CCryptRandom;

namespace quodeck::handler {

// The number of the next work copy ("Sub_<n>"), the first being 1. One counter serves every
// Sub_ folder of the library, the conversion's and the print's alike.
std::uint32_t NextWorkCopyNumber();

// Deciphers the regular file `source` into the file `destination` (replaced whole); the
// source stays. On failure nothing new is left at `destination`.
HRESULT DecryptFileTo(CCryptRandom& crypt, const std::string& source, const std::string& destination);
// Deciphers the regular file at `path` in place.
HRESULT DecryptFile(CCryptRandom& crypt, const std::string& path);

// Every regular file of the folder tree at `folder`, enciphered (deciphered) in place. Every
// entry is tried; S_OK when all succeeded, else the first failure. A folder that cannot be
// listed (missing, a link) fails; an empty folder succeeds.
HRESULT EncryptFolderFiles(CCryptRandom& crypt, const std::string& folder);
HRESULT DecryptFolderFiles(CCryptRandom& crypt, const std::string& folder);

// Makes `workCopy` = folder + "/Sub_<n>", a new folder holding plain copies of the files
// directly in `folder`. On failure the work copy is removed (no deciphered copy stays behind)
// and `workCopy` is empty; the reason is logged. The caller removes the work copy when done.
HRESULT UnencryptFolder(CCryptRandom& crypt, std::string_view keyText, const std::string& folder,
                        std::string& workCopy);

// Enciphers the files of `workCopy` in place and copies the files directly in it over those of
// `folder`. On failure `folder` holds no plain file this call wrote. The caller removes the
// work copy afterwards, on every path.
HRESULT EncryptFolderTo(CCryptRandom& crypt, std::string_view keyText, const std::string& workCopy,
                        const std::string& folder);

}  // namespace quodeck::handler
