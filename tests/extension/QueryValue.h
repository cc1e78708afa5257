#pragma once

#include <string>

#include "common/TextHelpers.h"

namespace quodeck::test {

// Base64 of a text, as the viewer puts a name or an address in a query value.
inline std::string B64(std::string text) {
  Encode64(text);
  return text;
}

}  // namespace quodeck::test
