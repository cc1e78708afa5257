/*
 * Reads a request's variables by two routes: the record's Lookup, which may fall back to a request
 * header, and its FindVariable, whose result is copied into a string or becomes an empty one.
 */
#include "filter/pipeline/RequestVariables.h"

namespace tervalis {

const CHeadersAndIISVariables* VariablesOf(const CFilterContext* context) noexcept {
  return context != nullptr ? context->m_HeadersAndVariables.Get() : nullptr;
}

bool LookupVariable(const CHeadersAndIISVariables* variables, std::string_view name, std::string& value) {
  // The record's own lookup, less its exception for an empty name.
  if (variables == nullptr || name.empty()) return false;
  return variables->Lookup(name, value);
}

std::string VariableOf(const CHeadersAndIISVariables* variables, std::string_view name) {
  std::string value;
  // The result can be dropped: a miss leaves `value` untouched, so it is still empty.
  LookupVariable(variables, name, value);
  return value;
}

std::string CollectedVariableOf(const CHeadersAndIISVariables* variables, std::string_view name) {
  const SwText* value = variables != nullptr ? variables->FindVariable(name) : nullptr;
  return value != nullptr ? std::string(value->View()) : std::string();
}

}  // namespace tervalis
