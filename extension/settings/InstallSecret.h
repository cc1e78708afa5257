// The per-install secret: 32 random bytes in "<root>/var/quodeck.secret" (owner read and
// write only), made by the first process that needs it and read by every later one (the
// extension and the handler key their password proofs with it). Never log or show it.
#pragma once

#include <filesystem>
#include <string>

// Reads the secret of `varFolder`, creating it when there is none. Two processes starting
// together end with the same secret: the file appears whole or not at all. False (and
// `secret` cleared) when it cannot be created or read, or when the file there is not a
// plain file of 32 bytes readable by its owner only; such a file is never used or replaced.
bool LoadOrCreateInstallSecret(const std::filesystem::path& varFolder, std::string& secret);

inline constexpr const char* kInstallSecretFileName = "quodeck.secret";
inline constexpr std::size_t kInstallSecretSize = 32;
