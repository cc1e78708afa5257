// The per-install secret: 32 random bytes in "<root>/var/quodeck.secret" (owner read and
// write only), made by the first process that needs it and read by every later one (the
// extension and the handler key their password proofs with it). Never log or show it.
#pragma once

#include <filesystem>
#include <string>

// Reads the secret of `varFolder`, creating it when there is none. Two processes starting
// together end with the same secret: the file appears whole, with its final mode, or not at
// all. `varFolder` is made private first (MakePrivateFolder: created 0700, a wider one
// narrowed, which is logged and reported as a warning event). False (and `secret` cleared,
// the reason logged) when the folder or the file cannot be made or read, or when the file
// there is not a plain file of 32 bytes that belongs to this process's user and is closed to
// group and others; such a file is never used or replaced.
bool LoadOrCreateInstallSecret(const std::filesystem::path& varFolder, std::string& secret);

inline constexpr const char* kInstallSecretFileName = "quodeck.secret";
inline constexpr std::size_t kInstallSecretSize = 32;
