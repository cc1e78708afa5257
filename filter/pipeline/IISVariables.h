// Reading the web server's server variables and request headers into a request's variable
// map, the request trace, and the decimal text of a number.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "abi/HttpFilter.h"
#include "abi/ServiceWorker.h"

// The getter both kinds of read go through: pfc->GetServerVariable or a notification's GetHeader.
using IISParameterGetter = BOOL (*)(HTTP_FILTER_CONTEXT* pfc, char* name, void* buffer, DWORD* size);

// One value through `getter` (common/ServerVariableReader.h): true with the value, read into a
// 1 KiB buffer first and again at the size the getter asks for when it is longer; false, with
// `value` unchanged, when the name is unknown or has no data, or when the longer read fails
// (traced).
bool GetIISParmT(HTTP_FILTER_CONTEXT* pfc, IISParameterGetter getter, const std::string& name, std::string& value);

// The server variable `name`, else (pre-processing, send response and authentication complete,
// with a notification record) the request header "name:" when the variable is unknown or empty.
// Variables the web server defines itself (REMOTE_ADDR, AUTH_USER, LOGON_USER, URL, ...) never
// fall back to a header: a client cannot name itself through one. Other notification types and
// a null pfc read nothing and give true.
bool GetIISVariable(HTTP_FILTER_CONTEXT* pfc, DWORD notificationType, const std::string& name, std::string& value,
                    void* notification);

// Is `name` a variable the web server defines itself (compared ignoring case)?
bool IsServerDefinedVariable(std::string_view name);

// Reads each of `names` with GetIISVariable into `variables`; a name already in the map keeps
// its first value for the whole request.
void GetHeadersAndIISVariables(HTTP_FILTER_CONTEXT* pfc, const std::vector<std::string>& names,
                               CHeadersAndIISVariables& variables, DWORD notificationType, void* notification);

// One trace line (at most 2048 characters of formatted text), with the request's URL, query
// string, user and user agent from the context's variables when `addRequestDetails`; also an
// error event when `writeEvent`. Never throws.
void TraceRequest(bool writeEvent, bool addRequestDetails, CFilterContext* context, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Decimal digits of `value`.
std::string ToDecimalString(std::uint32_t value);
