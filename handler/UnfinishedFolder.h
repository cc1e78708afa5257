// The unfinished mark of a conversion folder (kUnfinishedMarkName): converted pages go to disk
// without a flush each, so a crash may leave them torn. The mark, flushed before the first
// page, tells start-up to delete the folder; it is removed only once the folder's files have
// been flushed together, so a folder start-up keeps is whole.
#pragma once

#include <cstdint>
#include <string>

namespace quodeck::handler {

// Puts the mark into `folder` (which exists) and flushes it. The mark's generation (never 0)
// names this marking: a later FinishFolderLater removes the mark only while no conversion has
// marked the folder again since. 0 when it cannot: the conversion must not write the folder
// then.
std::uint64_t MarkFolderUnfinished(const std::string& folder);

// Flushes every file of `folder` (its marks too) and then removes the unfinished mark. False,
// with the mark left in place, when the flush fails: the folder still serves now but does not
// outlive a restart. Nothing to do (true) when the folder carries no mark.
bool FinishFolder(const std::string& folder);

// FinishFolder on the library's finisher thread, after the caller (a view's handler, let go
// once its answer went out) has returned, so that the view's session ends without waiting for
// the flush: a browser's next request on the same connection waits for that session. Folders
// are finished in the order they were posted. The mark goes only if its generation is still
// `generation` (MarkFolderUnfinished): a conversion that marked the folder again meanwhile may
// still be writing it, and its own finish removes the mark. Generation 0 (this conversion made
// no mark) flushes and leaves any mark in place. Done here and now when too many folders wait
// already or the finisher is being drained.
void FinishFolderLater(const std::string& folder, std::uint64_t generation);

// Finishes every folder posted, then ends the finisher thread (a later post starts another).
// The library's release calls it, so that no thread of the library runs past it.
void DrainFolderFinisher();

}  // namespace quodeck::handler
