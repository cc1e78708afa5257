/*
 * Turns a document's summary properties into an array of labels and values. BuildSummaryArray
 * reads the properties, picks those whose keys are configured, then fills one row per pick, with
 * Label supplying the first cell's text. A failed read or a failed cell returns false, while
 * having nothing to show returns true with an empty value.
 */
#include "handler/SummaryArray.h"

#include <algorithm>
#include <vector>

#include "abi/ISettingsReader.h"
#include "common/CResource.h"
#include "common/Log.h"
#include "handler/CSummaryInfo.h"

using platform::com::SafeArray;
using platform::com::SafeArrayPtr;
using platform::com::Variant;

namespace quodeck::handler {

namespace {

// The label of `item`: its string resource in `langId` (else in English), else its name.
std::u16string Label(const SummaryItem& item, LANGID langId, const ISettingsReader* settings) {
  int stringId = 0;
  if (settings == nullptr || !settings->GetSummaryResourceID(item.key, stringId)) {
    LogPrint("Can not find ResID for ID %d", item.key);
    return platform::com::Utf8ToUtf16(item.name);
  }
  std::u16string label;
  // An empty string resource counts as missing, so the row shows the item's name instead of a
  // blank label.
  if (settings->LoadString(static_cast<std::uint32_t>(stringId), label, langId) && !label.empty()) return label;
  return platform::com::Utf8ToUtf16(item.name);
}

}  // namespace

bool BuildSummaryArray(const std::string& path, LANGID langId, std::int32_t settingsSetId,
                       ISettingsReader* settings, Variant& value) {
  value.Clear();
  // Set before m_lcid, so that the summary reader and the labels use the same language.
  if (langId == 0) langId = CResource::kEnglish;
  CSummaryInfo summary;
  summary.m_lcid = langId;
  std::vector<SummaryItem> items;
  const HRESULT hr = summary.ReadSummary(path, items);
  if (FAILED(hr)) {
    LogPrintError(static_cast<DWORD>(hr), "CreateSummary error HR 0x%x", static_cast<unsigned>(hr));
    return false;
  }
  if (items.empty()) {
    LogPrint("CreateSummary No summary");
    return true;
  }

  std::vector<std::int32_t> keys;
  if (settings != nullptr) {
    keys = settings->GetEngineSummaryIds(settingsSetId);
  }
  // The configured order; a key configured twice is taken once.
  std::vector<SummaryItem> selection;
  for (std::int32_t key : keys) {
    // Taking an item also erases it, which is what stops duplicates: keys 4, 2, 4 over items 2, 3,
    // 4 select 4, 2, and the second 4 finds nothing.
    auto it = std::find_if(items.begin(), items.end(), [key](const SummaryItem& item) { return item.key == key; });
    if (it == items.end()) continue;
    selection.push_back(std::move(*it));
    items.erase(it);
  }
  if (selection.empty()) {
    LogPrint("CreateSummary no matching summary available");
    return true;
  }

  const auto rows = static_cast<ULONG>(selection.size());
  SafeArrayPtr array = SafeArray::Create(VT_VARIANT, {{2, 0}, {rows, 0}});
  if (!array || FAILED(array->Lock())) {
    LogPrintError(static_cast<DWORD>(E_OUTOFMEMORY), "Failed to create Safearray in Load");
    value = Variant::Array(array);
    return true;
  }
  for (ULONG i = 0; i < rows; ++i) {
    const LONG row = static_cast<LONG>(i);
    HRESULT put = array->PutElement({0, row}, Variant::Str(Label(selection[i], langId, settings)));
    if (FAILED(put)) {
      LogPrintError(static_cast<DWORD>(put), "Create Summary Can not add in safearray index elem index %d", row);
      array->Unlock();
      return false;
    }
    put = array->PutElement({1, row}, Variant::Str(selection[i].value));
    if (FAILED(put)) {
      LogPrintError(static_cast<DWORD>(put), "CreateSummary Can not Set in safearray elem index %d", row);
      array->Unlock();
      return false;
    }
  }
  array->Unlock();
  // Assigned only once each cell is stored, so a failure in the loop leaves the value empty; the
  // unlock comes first because the move gives the array away.
  value = Variant::Array(std::move(array));
  return true;
}

}  // namespace quodeck::handler
