// The default install tree as the build lays it out (<build>/install), copied for a test as a
// fresh install of it, so a test never touches the build's tree nor the run command's ports.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "tests/support/files/TempDir.h"

namespace quodeck::test::e2e {

// Lays a copy of the build's default tree out in `dir` (empty): everything but its
// runtime state (var/, made again empty and owner-only), with the tree's absolute root in its
// configuration files (the templates' @QD_INSTALL_ROOT@, the components' paths in the class
// registry, the directory's slapd.conf) moved to the copy, the host listening on 127.0.0.2 on a
// port of its own choice (port 0: the host says which), the tree's directory on
// `directoryPort`, `extraExtensions` in the host's <extensions>, and the users file holding
// `user` with `password` (an empty `user`: no users file, the host makes it at its first
// start). An error text, or empty.
std::string CopyDefaultTree(const TempDir& dir, const std::string& extraExtensions, int directoryPort,
                            const std::string& user, const std::string& password);

// Replaces every `from` in `text` by `to`; how many.
std::size_t ReplaceEvery(std::string& text, const std::string& from, const std::string& to);

// Starts the copy's directory at `root` as the run command does (scripts/default-directory.sh);
// slapd's pid, or 0 with the reason in `error`. slapd is not this process's child.
int StartDefaultDirectory(const std::filesystem::path& root, std::string& error);

// Ends the directory StartDefaultDirectory started (SIGTERM, SIGKILL after 5 s).
void StopDefaultDirectory(int pid);

}  // namespace quodeck::test::e2e
