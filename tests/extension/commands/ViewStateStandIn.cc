// Stands in for the view state's own steps while their source is not in the tree, so that the
// factory (which makes view states) links into these tests. CMakeLists.txt builds this file
// only when extension/commands/CQDCMDStateView.cpp is missing; no test relies on what it does.
#include "extension/commands/CQDCMDStateView.h"

namespace quodeck::extension {

bool CQDCMDStateView::ValidateRequest(CommonInfo& info) { return CQDCMDState::ValidateRequest(info); }
bool CQDCMDStateView::DetectEngine(CommonInfo& info) { return DetectCriteria(info); }

}  // namespace quodeck::extension
