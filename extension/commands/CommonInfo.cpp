/*
 * Gives the commands of one request access to its query parameters, server variables and raw
 * headers. ParseQueryString fills m_mapParams, so it has to run before GetParam and GetParamInt
 * can find what the query holds. GetServerVariable remembers both values and known absences.
 * GetRawHeader builds on it, since reading ALL_RAW also fills m_strRawHeaders.
 */
#include "extension/commands/CommonInfo.h"

#include <algorithm>

#include "common/Log.h"
#include "common/QueryString.h"
#include "common/ServerVariableReader.h"
#include "common/TextHelpers.h"
#include "platform/win32/Errors.h"

namespace quodeck::extension {

namespace {

bool IsHeaderLineStart(const std::string& raw, std::size_t pos) {
  return pos == 0 || raw[pos - 1] == '\n';
}

}  // namespace

CommonInfo::CommonInfo(RequestInfo* request) : m_pRequest(request) {}

bool CommonInfo::ParseQueryString(std::string_view query) { return ::ParseQueryString(query, m_mapParams); }

bool CommonInfo::GetParam(const ci_string& name, ci_string& value) const {
  return FindParam(m_mapParams, name, value);
}

bool CommonInfo::GetParamInt(const ci_string& name, std::int32_t& value) const {
  return FindParamInt(m_mapParams, name, value);
}

int CommonInfo::GetServerVariable(const std::string& name, std::string& value) {
  int result = 0;
  const auto cached = m_mapServerVariables.find(name);
  if (cached != m_mapServerVariables.end()) {
    value = cached->second;
    result = 1;
  } else if (std::find(m_absentServerVariables.begin(), m_absentServerVariables.end(), name) !=
             m_absentServerVariables.end()) {
    // Asked before, and the server has none: `value` is left as a miss leaves it.
  } else if (m_pRequest == nullptr || m_pRequest->base.pServerContext == nullptr) {
    LogPrint(" CommonInfo GetECBServerVariable IHttpServerContext = NULL");
  } else {
    IHttpServerContext* context = m_pRequest->base.pServerContext;
    const ServerVariableResult read = ReadServerVariable(
        [&](char* buffer, DWORD* size) { return context->GetServerVariable(name.c_str(), buffer, size); }, value);
    if (read.outcome == ServerVariableRead::Value) {
      result = 1;
    } else if (read.outcome == ServerVariableRead::Failed && read.error != ERROR_NO_DATA &&
               read.error != ERROR_INVALID_INDEX) {
      LogPrint(" GetServerVariable %s failed Code: %u", name.c_str(), read.error);
    }
    if (result == 1) {
      m_mapServerVariables[name] = value;
    } else if (read.outcome == ServerVariableRead::Missing &&
               (read.error == ERROR_INVALID_INDEX || read.error == ERROR_NO_DATA)) {
      // Only a definite absence is remembered; after another kind of failure the name is asked for
      // again next time.
      m_absentServerVariables.push_back(name);
    }
  }
  if (name == "ALL_RAW") m_strRawHeaders = value;
  return result;
}

bool CommonInfo::GetRawHeader(const std::string& name, std::string& value) {
  if (m_strRawHeaders.empty()) {
    std::string raw;
    // The local raw is not used further; the call is made for its side effect on m_strRawHeaders.
    const bool read = GetServerVariable("ALL_RAW", raw) == 1;
    if (m_strRawHeaders.empty()) return read;
  }
  value.clear();
  if (name.empty()) return true;
  // These copies compare without regard to case and keep the length, so a position found in raw
  // also fits m_strRawHeaders.
  const ci_string raw(m_strRawHeaders.c_str(), m_strRawHeaders.size());
  const ci_string wanted(name.c_str(), name.size());
  for (std::size_t pos = raw.find(wanted); pos != ci_string::npos; pos = raw.find(wanted, pos + 1)) {
    // "X-ZB_CRITERIA:" holds "ZB_CRITERIA:" at 2, after a "-" and not a line feed, so the search
    // moves on.
    if (!IsHeaderLineStart(m_strRawHeaders, pos)) continue;
    // For a 12-character name found at 20 the value starts at 32; a space after the colon stays in
    // it.
    const std::size_t start = pos + name.size();
    std::size_t end = m_strRawHeaders.find("\r\n", start);
    if (end == std::string::npos) end = m_strRawHeaders.size();
    value = m_strRawHeaders.substr(start, end - start);
    break;
  }
  return true;
}

bool CommonInfo::GetRawHeaderInt(const std::string& name, std::int32_t& value) {
  std::string text;
  if (!GetRawHeader(name, text)) return false;
  // An absent header also ends in true, so the caller must give value its default first.
  if (!text.empty()) value = SaturatingToInt(text);
  return true;
}

}  // namespace quodeck::extension
