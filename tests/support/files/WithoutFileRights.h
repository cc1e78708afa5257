// For tests of paths a user meets when the file system refuses him, run where the tests may be
// root (CI is): a folder of mode 0 refuses root only when root lacks the rights that pass over
// file modes.
#pragma once

#include <functional>

namespace quodeck::test {

// Runs `work` on a thread of its own whose effective capabilities lack CAP_DAC_OVERRIDE,
// CAP_DAC_READ_SEARCH and CAP_FOWNER, so file modes hold for it as for any other user, root
// included. Capabilities are kept per thread: the test's own thread and the rest of the process
// keep theirs. False, `work` not run, when the thread could not drop them.
bool RunWithoutFileRights(const std::function<void()>& work);

}  // namespace quodeck::test
