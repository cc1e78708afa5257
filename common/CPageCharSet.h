// The page charset table: the charset names a page or a Content-Type header may carry, mapped
// to the Windows code page numbers the rest of the system speaks (the filter reads a page's
// charset to know how its text is encoded). Names compare ignoring ASCII case.
//
// Filled once by Init before the table is shared; read-only afterwards, so any number of
// threads may look names up at once.
#pragma once

#include <cstddef>
#include <map>
#include <string_view>

#include "platform/text/ci_string.h"
#include "platform/win32/Types.h"

class CPageCharSet {
 public:
  CPageCharSet() = default;
  CPageCharSet(const CPageCharSet&) = delete;
  CPageCharSet& operator=(const CPageCharSet&) = delete;

  virtual ~CPageCharSet() = default;
  // Fills the table with the 23 known names: utf-8, us-ascii, iso-8859-1/2/5/7/8/9/15,
  // windows-1250 to windows-1257, shift_jis, euc-jp, gb2312, big5, ks_c_5601-1987, koi8-r.
  // Never fails; calling it again leaves the same table.
  virtual void Init();

  // The code page of `name` (any case, nothing trimmed): true with it, or false and `codePage`
  // untouched for a name the table does not hold.
  bool CodePageOf(std::string_view name, UINT& codePage) const;
  std::size_t Size() const { return m_map.size(); }

 private:
  std::map<ci_string, UINT> m_map;
};
