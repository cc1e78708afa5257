#include "handler/RequestParams.h"

bool RequestParams::GetParam(const ci_string& name, ci_string& value) const {
  const auto found = m_mapParams.find(name);
  if (found == m_mapParams.end()) return false;
  value = found->second;
  return true;
}

bool RequestParams::GetParamInt(const ci_string&, std::int32_t&) const { return false; }
