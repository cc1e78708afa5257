// The unfinished mark of a conversion folder (kUnfinishedMarkName): converted pages go to disk
// without a flush each, so a crash may leave them torn. The mark, flushed before the first
// page, tells start-up to delete the folder; it is removed only once the folder's files have
// been flushed together, so a folder start-up keeps is whole.
#pragma once

#include <string>

namespace quodeck::handler {

// Puts the mark into `folder` (which exists) and flushes it. False when it cannot: the
// conversion must not write the folder then.
bool MarkFolderUnfinished(const std::string& folder);

// Flushes every file of `folder` (its marks too) and then removes the unfinished mark. False,
// with the mark left in place, when the flush fails: the folder still serves now but does not
// outlive a restart. Nothing to do (true) when the folder carries no mark.
bool FinishFolder(const std::string& folder);

}  // namespace quodeck::handler
