// Reading of INI ("private profile") files by the rules of the Windows profile functions, which
// the administrators' engine option files are written for:
//   - a section starts at a line whose first non-blank character is "[" and is named by the text
//     up to the last "]" of that line; keys are the text before the first "=" of a line, with
//     blanks around them removed; the value is the rest of the line;
//   - section and key names compare without regard to the case of ASCII letters;
//   - the first section of a name and, inside it, the first key of a name win; later
//     duplicates are never read;
//   - blanks around a value are removed, and then one pair of enclosing quotes (both " or both ')
//     is stripped;
//   - a value is cut to its buffer: a buffer of n characters holds at most n - 1 of them;
//   - a missing file, section or key gives the caller's default as it stands (a default of " "
//     stays one blank: the engine options rely on it).
// Lines whose first non-blank character is ";" are comments. Lines before the first section
// belong to no section and are never found. A UTF-8 byte-order mark at the start is skipped.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

class ProfileFile {
 public:
  // The buffer size the product reads every value into.
  static constexpr std::size_t kValueBufferSize = 2048;

  ProfileFile() = default;

  // Reads and parses the file. False (and an empty profile, so every read gives its default)
  // when the file cannot be read or is not a regular file (a FIFO or a device is never read).
  bool Open(const std::string& path);
  // Parses INI text held in memory.
  void Parse(std::string_view text);

  // The value of `key` in `section`, or `defaultValue` when either is missing, cut to
  // `bufferSize` - 1 characters (a size of 0 gives an empty text).
  std::string GetString(std::string_view section, std::string_view key, std::string_view defaultValue,
                        std::size_t bufferSize = kValueBufferSize) const;

  // True when the section and the key exist (for tests and diagnostics).
  bool HasKey(std::string_view section, std::string_view key) const;

 private:
  struct Entry {
    std::string key;
    std::string value;
  };
  struct Section {
    std::string name;
    std::vector<Entry> entries;
  };

  const Entry* Find(std::string_view section, std::string_view key) const;

  std::vector<Section> sections_;
};
