/*
 * Copies a fixed list of charset names and code pages into a map that ignores case, and answers
 * lookups from it. Until Init has run, every lookup fails.
 */
#include "common/CPageCharSet.h"

#include <iterator>

namespace {

struct Entry {
  const char* name;
  UINT codePage;
};

// The names as pages spell them, with the Windows code page each one means.
constexpr Entry kCharSets[] = {
    {"utf-8", 65001},        {"us-ascii", 20127},     {"iso-8859-1", 28591},   {"iso-8859-2", 28592},
    {"iso-8859-5", 28595},   {"iso-8859-7", 28597},   {"iso-8859-8", 28598},   {"iso-8859-9", 28599},
    {"iso-8859-15", 28605},  {"windows-1250", 1250},  {"windows-1251", 1251},  {"windows-1252", 1252},
    {"windows-1253", 1253},  {"windows-1254", 1254},  {"windows-1255", 1255},  {"windows-1256", 1256},
    {"windows-1257", 1257},  {"shift_jis", 932},      {"euc-jp", 51932},       {"gb2312", 936},
    {"big5", 950},           {"ks_c_5601-1987", 949}, {"koi8-r", 20866},
};
// Adding or removing a row stops the build until this count is changed too.
static_assert(std::size(kCharSets) == 23);

}  // namespace

void CPageCharSet::Init() {
  for (const Entry& entry : kCharSets) m_map.insert_or_assign(ci_string(entry.name), entry.codePage);
}

bool CPageCharSet::CodePageOf(std::string_view name, UINT& codePage) const {
  // The key is built from pointer and length because a view need not end in a null. "UTF-8" finds
  // 65001, while " utf-8" finds nothing.
  auto it = m_map.find(ci_string(name.data(), name.size()));
  if (it == m_map.end()) return false;
  codePage = it->second;
  return true;
}
