#include "extension/commands/PagePostProcess.h"

namespace quodeck::extension {

// Pages go out as stored until the rewriting steps are in place.
bool CheckFile(CommonInfo& /*info*/, std::string& response, std::size_t bodyOffset) {
  return bodyOffset <= response.size();
}

}  // namespace quodeck::extension
