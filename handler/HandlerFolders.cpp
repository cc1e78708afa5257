// Registration of converted folders in the extension's caches, and clean-up after a failure.
#include "handler/CQuodeckHandler.h"

bool CQuodeckHandler::AddFolderToCache(const std::string&, const std::string&) { return false; }
bool CQuodeckHandler::AddDownloadedFileToCache(const std::string&) { return false; }
bool CQuodeckHandler::CleanFolder() { return false; }
