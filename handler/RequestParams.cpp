#include "handler/RequestParams.h"

#include "common/TextHelpers.h"

bool RequestParams::GetParam(const ci_string& name, ci_string& value) const {
  const auto found = m_mapParams.find(name);
  if (found == m_mapParams.end()) return false;
  value = found->second;
  return true;
}

bool RequestParams::GetParamInt(const ci_string& name, std::int32_t& value) const {
  ci_string text;
  if (!GetParam(name, text)) return false;
  value = SaturatingToInt(text.c_str());
  return true;
}
