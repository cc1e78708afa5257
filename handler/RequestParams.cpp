/*
 * Both lookups hand the parameter map to the query-string helpers and change no member state.
 */
#include "handler/RequestParams.h"

#include "common/QueryString.h"

bool RequestParams::GetParam(const ci_string& name, ci_string& value) const {
  return FindParam(m_mapParams, name, value);
}

bool RequestParams::GetParamInt(const ci_string& name, std::int32_t& value) const {
  return FindParamInt(m_mapParams, name, value);
}
