// The filter's writers of the service-worker records (abi/ServiceWorker.h): the header gives
// workers the readers and the one text writer; growing a list member and filling a map are
// the filter's own work, done here on the same shared C heap the header frees from.
#pragma once

#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string_view>
#include <utility>

#include "abi/ServiceWorker.h"
#include "platform/text/ci_string.h"

namespace tervalis {

// Appends a default-constructed element to `list` and returns it; null, the list unchanged,
// when the storage cannot be had. Elements are moved to larger storage byte for byte: the
// header's records hold no pointers into themselves, so a byte copy relocates them.
template <class T>
T* SwListAppend(SwList<T>& list) noexcept {
  std::size_t size = list.Size();
  std::size_t capacity = list.m_pFirst ? static_cast<std::size_t>(list.m_pEnd - list.m_pFirst) : 0;
  if (size == capacity) {
    std::size_t grown = capacity == 0 ? 4 : capacity * 2;
    if (grown > (static_cast<std::size_t>(-1) / 2) / sizeof(T)) return nullptr;
    T* storage = static_cast<T*>(std::malloc(grown * sizeof(T)));
    if (storage == nullptr) return nullptr;
    if (size != 0) std::memcpy(static_cast<void*>(storage), static_cast<const void*>(list.m_pFirst), size * sizeof(T));
    std::free(static_cast<void*>(list.m_pFirst));
    list.m_pFirst = storage;
    list.m_pLast = storage + size;
    list.m_pEnd = storage + grown;
  }
  T* element = new (static_cast<void*>(list.m_pLast)) T();
  ++list.m_pLast;
  return element;
}

// Stores `value` under `name` in `map` (ordered by `order`): replaces the value of an entry
// of that name, else adds one. False, the map unchanged, when memory runs out.
bool SwMapSet(SwMap& map, SwNameOrder order, std::string_view name, std::string_view value) noexcept;
// Removes the entry of that name; false when there is none.
bool SwMapErase(SwMap& map, SwNameOrder order, std::string_view name) noexcept;

// The same on a request's two maps, each in its own order.
inline bool SetVariable(CHeadersAndIISVariables& variables, std::string_view name, std::string_view value) noexcept {
  return SwMapSet(variables.m_Variables, CHeadersAndIISVariables::kVariableOrder, name, value);
}
inline bool SetQueryParameter(CHeadersAndIISVariables& variables, std::string_view name,
                              std::string_view value) noexcept {
  return SwMapSet(variables.m_QueryParameters, CHeadersAndIISVariables::kQueryOrder, name, value);
}

// A copy of the request's query parameters in the form the URL rules take.
std::map<ci_string, ci_string> QueryParameterMap(const CHeadersAndIISVariables& variables);

}  // namespace tervalis
