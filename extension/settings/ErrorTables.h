// The error-number table (error number of a failed request -> string id of its page text in
// "qdckres64.dll") and the summary-label table (document summary item number -> string id of
// its label). The settings singleton fills both once at construction
// (CQDGeneralSettings::InitErrorTables, defined in ErrorTables.cpp) and empties them at
// uninitialisation; in between they are only read, without a lock.
#pragma once

#include <map>

using ResourceIdTable = std::map<int, int>;

// The string id of `errorNumber`: true and `stringId` set when listed; false and `stringId`
// untouched otherwise.
bool LookupResourceID(const ResourceIdTable& table, int number, int& stringId);
