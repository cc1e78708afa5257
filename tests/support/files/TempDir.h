// A temporary folder for one test: made fresh (mode 0700) under $TMPDIR or /tmp, removed with
// everything below it when the object goes. Links inside it are removed, never followed.
#pragma once

#include <filesystem>
#include <string>

namespace quodeck::test {

class TempDir {
 public:
  // `tag` names the folder ("qd-<tag>-XXXXXX") so a leftover tells which test made it.
  explicit TempDir(const std::string& tag = "test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  // path() / relative, as a text.
  std::string operator/(const std::string& relative) const { return (path_ / relative).string(); }

  // Writes `content` to path()/relative, making the parent folders; returns the full path.
  std::string Write(const std::string& relative, const std::string& content) const;
  // Makes path()/relative and its parents; returns the full path.
  std::string MakeDir(const std::string& relative) const;

 private:
  std::filesystem::path path_;
};

// The whole content of the file at `path` (empty when it cannot be read).
std::string ReadFileText(const std::filesystem::path& path);

}  // namespace quodeck::test
