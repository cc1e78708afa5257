// The conversion engines' work folders, "<install root>/var/engines/work/<slot>": the general
// engine gives each living conversion thread one, and while a conversion runs it holds the
// user's copy of his document and the office suite's lock file beside it. A conversion empties
// its folder when it ends, but a process that was killed or stopped mid-conversion leaves them
// behind, and a slot may never be taken again: the start removes them all, before any
// conversion runs.
#pragma once

#include <filesystem>

namespace quodeck::extension {

// The work root below the install root.
inline constexpr const char* kEngineWorkRoot = "var/engines/work";

// Removes everything below "<installRoot>/var/engines/work" (the root itself stays). Links are
// removed as links, never followed; a work root that is itself a link, or is reached through
// one, is left alone, so nothing outside the install tree is touched. True when nothing is
// left (also when there is no work root, or no install root); false when something could not
// be removed.
bool RemoveEngineWorkFolders(const std::filesystem::path& installRoot);

}  // namespace quodeck::extension
