/*
 * Turns INI text into a list of sections, each with its entries in file order, and answers lookups
 * from it. Open reads a whole file and hands it to Parse, which copies every name and value into
 * strings of its own, so nothing refers to the text afterwards. Duplicates are kept while parsing;
 * it is Find, stopping at the first match, that makes the first one win. GetString then strips
 * quotes and cuts to length at read time, so the stored values stay uncut.
 */
#include "extension/settings/ProfileFile.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/text/ci_string.h"

namespace {

constexpr std::string_view kBlanks = " \t\r\n\v\f";

// The result is a view into `text`, so it is valid only as long as the caller's characters are.
std::string_view Trim(std::string_view text) {
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

using quodeck::EqualsNoCase;

std::string CutToBuffer(std::string_view text, std::size_t bufferSize) {
  // Tested first because 0 - 1 would wrap to the largest size and let the whole text through.
  if (bufferSize == 0) return {};
  if (text.size() > bufferSize - 1) text = text.substr(0, bufferSize - 1);
  return std::string(text);
}

}  // namespace

bool ProfileFile::Open(const std::string& path) {
  // Cleared before any check, so a failed Open cannot leave the previous file's values readable.
  sections_.clear();
  // A FIFO or a device named as an option file could block the read or never end it.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  // The extra parentheses around the first argument keep this from being read as a function
  // declaration.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return false;
  Parse(text);
  return true;
}

void ProfileFile::Parse(std::string_view text) {
  sections_.clear();
  // With the mark left in place the first line would not begin with "[", and its section would be
  // lost.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  // Points into `sections_`, whose storage may move on push_back, so it is set again after each
  // one.
  Section* current = nullptr;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // CR and LF each end a line; a CR LF pair yields an extra empty line, which is skipped below.
    std::size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = Trim(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      // The last bracket counts: "[a]b] x" names the section "a]b". Blanks inside the brackets
      // stay part of the name.
      const std::size_t close = line.rfind(']');
      if (close == std::string_view::npos) continue;  // not a section header: ignored
      sections_.push_back(Section{std::string(line.substr(1, close - 1)), {}});
      current = &sections_.back();
      continue;
    }
    if (current == nullptr) continue;  // keys before the first section are unreachable
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      // A line without "=" is a key with an empty value, so reading it gives empty text, not the
      // default.
      current->entries.push_back(Entry{std::string(line), std::string()});
    } else {
      current->entries.push_back(
          Entry{std::string(Trim(line.substr(0, equals))), std::string(Trim(line.substr(equals + 1)))});
    }
  }
}

// The pointer is good only until the next Open or Parse, which clear the sections.
const ProfileFile::Entry* ProfileFile::Find(std::string_view section, std::string_view key) const {
  for (const Section& s : sections_) {
    if (!EqualsNoCase(s.name, section)) continue;
    // Only the first section of a name is searched, as the profile functions do.
    for (const Entry& e : s.entries) {
      if (EqualsNoCase(e.key, key)) return &e;
    }
    return nullptr;
  }
  return nullptr;
}

bool ProfileFile::HasKey(std::string_view section, std::string_view key) const {
  return Find(section, key) != nullptr;
}

std::string ProfileFile::GetString(std::string_view section, std::string_view key, std::string_view defaultValue,
                                   std::size_t bufferSize) const {
  const Entry* entry = Find(section, key);
  if (entry == nullptr) return CutToBuffer(defaultValue, bufferSize);
  std::string_view value = entry->value;
  // Two characters are needed so that a lone quote is not taken as its own partner. Blanks within
  // the quotes survive, since trimming came earlier, and the quotes are gone before the cut, so
  // they use no buffer space.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return CutToBuffer(value, bufferSize);
}
