// The test extension's "do=cacheprobe" road (TestExtensionCaches.cpp).
#pragma once

#include <string>

// step "start": loads `library` through the framework's library cache and lets it go at once,
// and adds a file-cache entry "probe" that expires in one minute; answers "started".
// Any other step: "loaded=<0|1> entry=<0|1> destroyed=<n>": whether `library` is still loaded,
// whether the entry is still found, and how many entries were destroyed.
std::string CacheProbe(const std::string& step, const std::string& library);

// Stops the worker thread and the caches (TerminateExtension).
void StopCacheProbe();
