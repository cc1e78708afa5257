// The unfinished mark of a conversion folder (kUnfinishedMarkName): converted pages go to disk
// without a flush each, so a crash may leave them torn. The mark, flushed before the first
// page, tells start-up to delete the folder; it is removed only once the folder's files have
// been flushed together, so a folder start-up keeps is whole.
//
// The mark's flush runs on a thread of its own while the conversion goes on (an office helper
// takes tens of milliseconds before the first page exists). The mark is held (HeldFile) until
// its flush has ended, and an engine waits for it (AwaitFileLetGo) before it writes the first
// page of a marked folder: "flushed before the first page" holds without the conversion
// waiting for the disk at its start.
#pragma once

#include <cstdint>
#include <string>

namespace quodeck::handler {

// Puts the mark into `folder` (which exists), held, and starts its flush; the mark is let go
// once the flush has ended. The mark's generation (never 0) names this marking: a later
// FinishFolderLater removes the mark only while no conversion has marked the folder again
// since. 0 when the mark cannot be made: the conversion must not write the folder then.
std::uint64_t MarkFolderUnfinished(const std::string& folder);

// Waits for the flush of the marking `generation` to end and says whether the mark reached the
// disk (false for generation 0). Asked once per marking, after its conversion: a conversion
// whose mark did not reach the disk must not keep what it wrote.
bool AwaitMarkFlushed(std::uint64_t generation);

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

// Ends every mark's flush started and finishes every folder posted, then ends both threads (a
// later post starts them again). The library's release calls it, so that no thread of the
// library runs past it.
void DrainFolderFinisher();

}  // namespace quodeck::handler
