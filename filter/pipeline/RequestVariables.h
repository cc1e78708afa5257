// The lookups of a request's collected variables (CHeadersAndIISVariables): the one place the
// filter's steps read a variable from.
#pragma once

#include <string>
#include <string_view>

#include "abi/ServiceWorker.h"

namespace tervalis {

// The request's variables record, or null (also for a null context).
const CHeadersAndIISVariables* VariablesOf(const CFilterContext* context) noexcept;

// The variable `name` of the request, else the request header "name:" (a name that already
// ends with ":" is looked up only as it stands): true with the value. False, `value` untouched,
// for an empty name, a null record or a name not collected.
bool LookupVariable(const CHeadersAndIISVariables* variables, std::string_view name, std::string& value);
// LookupVariable's value; empty when it finds none.
std::string VariableOf(const CHeadersAndIISVariables* variables, std::string_view name);

// The variable `name` exactly as collected, never a request header of that name; empty when
// there is none. For what a worker's callback and the request trace read: a header a client
// sends must not stand in for a variable the web server left empty there.
std::string CollectedVariableOf(const CHeadersAndIISVariables* variables, std::string_view name);

}  // namespace tervalis
