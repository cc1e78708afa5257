// Password protection of an office package the way the office suites' "standard" encryption
// does it (AES-128, SHA-1 key derivation with 50000 rounds), written from scratch for the test
// fixtures: the office suite we run cannot save a password-protected docx from the command
// line, so the fixture maker encrypts the plain docx it made.
//
// The result is a compound file holding the streams "EncryptionInfo" and "EncryptedPackage".
#pragma once

#include <string>

namespace quodeck::test {

// The encrypted form of `package` (the bytes of a .docx/.xlsx/.pptx) under `password` (ASCII).
// Empty with `error` set when the crypto library fails.
std::string EncryptOfficePackage(const std::string& package, const std::string& password, std::string& error);

}  // namespace quodeck::test
