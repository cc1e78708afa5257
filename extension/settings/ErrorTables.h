// The error-number table (error number of a failed request -> string id of its page text in
// "qdckres64.dll") and the summary-label table (document summary item number -> string id of
// its label). The settings singleton fills both once at construction
// (CQDGeneralSettings::InitErrorTables, through FillErrorTables) and empties them at
// uninitialisation; in between they are only read, without a lock.
#pragma once

#include <map>

using ResourceIdTable = std::map<int, int>;

// Fills `errors` (error number -> page text id) and `summary` (summary item number -> label
// id); an entry already present keeps its id (the first insertion wins).
void FillErrorTables(ResourceIdTable& errors, ResourceIdTable& summary);

// The string id of `errorNumber`: true and `stringId` set when listed; false and `stringId`
// untouched otherwise.
bool LookupResourceID(const ResourceIdTable& table, int number, int& stringId);
