// The shape check of a document URL of a file-share or web download. It splits the URL as
//   (scheme:)?(//server)?(:port)?/(virtual folder)?(path)
// and refuses: a scheme other than http, https or file (an empty one too); a port that is not
// all digits; an empty virtual folder or ".."; an empty path; a path that holds "/../", begins
// with "../", ends with "/..", or has 3 characters or fewer. A text that does not have that
// shape (a share path written with backslashes) is accepted unless one of its "/"-separated
// pieces is "..". Only a shape check: the View command confines the real path separately.
#pragma once

#include <string_view>

namespace quodeck::extension {

bool Canonicalize(std::string_view url);

}  // namespace quodeck::extension
