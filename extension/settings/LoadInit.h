// Engine INI option files: the HTML export options an administrator gives the conversion
// engines of a settings set, read from an INI file and packed, followed by rows the caller
// supplies, into the option array the engines take.
//
// The option array is a two-dimensional VARIANT array of R x R cells (lower bounds 0) of which
// only the first two cells of each row are used: row r holds the option id (VT_I4) at (0, r) and
// the value at (1, r). That shape is what the engines are given; do not "fix" it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/com/Variant.h"

// One option row supplied by the caller: option id and value.
using OptionRow = std::pair<LONG, platform::com::Variant>;
using OptionRowList = std::vector<OptionRow>;

// The texts kept while an INI file is read: zero-filled blocks, each held by a counted handle,
// that the records point into. They live from the read until the option array is built; the
// array holds copies.
using KeptTextList = std::vector<std::shared_ptr<char[]>>;

// One style of the KVStyle table; the texts point into the records' kept texts (empty when the
// file gives none).
struct KVStyleRecord {
  std::string_view styleName;
  std::string_view markUpStart;
  std::string_view markUpEnd;
  LONG flags = 0;
};

// Everything one read of an INI file gives. A default-constructed value is the "zeroed"
// record set: every option reads 0 or an empty text, no styles, no author styles.
struct IniOptionRecords {
  // Option id -> value (VT_I4 or VT_BSTR) of every single-valued option read.
  std::map<LONG, platform::com::Variant> values;
  // The KVStyle table; present only when NumStyles was above 0 (an empty table otherwise).
  bool hasStyleTable = false;
  std::vector<KVStyleRecord> styles;
  // The RMAuthorStyle texts of the AUTHORSTYLE section, pointing into the kept texts.
  std::vector<std::string_view> authorStyles;
  // Every non-empty text the read kept (CLoadInitINI::SaveINIFileString).
  KeptTextList keptTexts;
};

// The abstract option-file reader.
class CLoadInit {
 public:
  virtual ~CLoadInit() = default;
  // Rebuilds `array` (in: the rows to carry over; out: the new option array). 0 when the file
  // was read and the array built, 1 otherwise.
  virtual LONG Load(platform::com::SafeArrayPtr& array, const OptionRowList& extraRows) = 0;
  // Reads the option file into `records`. 0 when read, 1 when it could not be.
  virtual LONG ReadINI(IniOptionRecords& records) = 0;

 protected:
  // The kept-texts list of the read in progress (not owned); null outside a read.
  KeptTextList* m_pKeptTexts = nullptr;
};

class CLoadInitINI : public CLoadInit {
 public:
  // Paths of this many characters or more are refused.
  static constexpr std::size_t kMaxPath = 260;
  // Option 180 is a four-dimensional array whose every dimension is max(N, 4) long, so its
  // size grows with N^4; tables beyond this many styles are refused (reported, no option 180).
  static constexpr LONG kMaxStyles = 32;
  // The AUTHORSTYLE list is refused (reported, option 247 empty) beyond this many entries.
  static constexpr LONG kMaxAuthorStyles = 1024;

  CLoadInitINI() = default;

  // False, keeping the old path, for a path of kMaxPath characters or more.
  bool SetPath(const std::string& path);
  const std::string& GetPath() const { return m_strPath; }

  // `array` must hold a two-dimensional VARIANT array whose rows are (id, value) in the
  // engine-option layout: row k holds the id at (k, 0) and the value at (k, 1). A null or other
  // array is refused with 1 and left as it is. Otherwise the array is replaced by the new option
  // array, filled in this order: the INI options (185 rows, one more for a style table), the
  // carried-over rows whose id is a VT_I4, then `extraRows`. The new array is handed back
  // locked once. The result is 1 when the INI file could not be read (empty path) or a part of
  // it was refused; the array is built in every case but a refused argument.
  LONG Load(platform::com::SafeArrayPtr& array, const OptionRowList& extraRows) override;
  // Makes `records.keptTexts` the kept-texts list for the read (and none afterwards), then
  // reads every section; each non-empty text is kept through SaveINIFileString.
  LONG ReadINI(IniOptionRecords& records) override;

  // A copy of `text` in a new zero-filled block added to the kept-texts list of the read in
  // progress, living as long as that list. Null for an empty text; null and "CLoadInitINI::
  // SaveINIFileString Unexpected NULL vector" outside a read; null and "CLoadInitINI::
  // SaveINIFileString can not allocate memory " when no memory is left.
  const char* SaveINIFileString(std::string_view text);

  // The value of an enumeration name (exact case); 0 for an empty or unknown name (an unknown
  // one is logged).
  static LONG GetEnumValue(const std::string& name);

  // Writes one row of the option array: id at (0, row), value at (1, row).
  static HRESULT AddElement(LONG row, LONG optionId, const platform::com::Variant& value,
                            platform::com::SafeArray& array);
  // Appends the (id, value) rows of `source` (engine-option layout, see Load) from `row` on.
  static void FillAditionalOptions(LONG& row, platform::com::SafeArray& array,
                                   const platform::com::SafeArray& source);
  // Appends one row per pair from `row` on.
  static void AddOptionList(LONG& row, platform::com::SafeArray& array, const OptionRowList& rows);

  // The rows the INI options occupy (without a style table) before any carried-over row.
  static constexpr LONG kIniRows = 185;

 private:
  std::string m_strPath;
};
