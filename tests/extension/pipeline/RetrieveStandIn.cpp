// The retrieve engines' base as the pipeline tests need it while the engines themselves are not
// in the tree: the one out-of-line member that anchors the base's virtual table. The test
// build leaves this file out once the commands define it (tests/extension/pipeline/CMakeLists.txt).
#include "extension/commands/CRetrieve.h"

#include "platform/win32/Errors.h"

namespace quodeck::extension {

LONG CRetrieve::GetCacheID(std::string&, std::string&, std::string&, std::int32_t, std::int32_t, WORD, std::int32_t,
                           const std::u16string&) {
  return E_NOTIMPL;
}

}  // namespace quodeck::extension
