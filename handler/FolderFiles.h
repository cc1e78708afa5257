// File-name and folder-copy helpers of the conversion's output folders. Paths use "/".
#pragma once

#include <string>

namespace quodeck::handler {

// `folder` ending in "/" (one added unless it ends in one); `folder` must not be empty.
std::string FolderWithSlash(const std::string& folder);

// The file name of `path` without its folder and without its extension (the text from the
// name's last "." on): "/t/report.final.doc" gives "report.final", ".profile" gives "".
std::string SplitFileName(const std::string& path);

// Copies every regular file directly in `source` into `destination` (made when missing), each
// replacing a file of its name whole. Sub-folders are not copied; links are skipped, never
// followed, and a `source` or `destination` that is a link, or lies behind one, is refused.
// Every file is tried; false (with the first failure as the thread's last error) when either
// path is empty, the source cannot be listed or a file could not be copied.
bool CopyFolder(const std::string& source, const std::string& destination);

}  // namespace quodeck::handler
