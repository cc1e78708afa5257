// The engines' ids in the settings (ENGINE ID="..."): the one set of names the engines, the
// extension and the handler use for them, never a bare number or a constant of their own. An
// engine learns its place in the viewer's window by these ids (ViewerPlace), the handler picks
// and retries engines by them.
#pragma once

#include <cstdint>

inline constexpr std::int32_t kEngineGeneral = 0;   // the general engine; a request's engine until one is detected
inline constexpr std::int32_t kEnginePdf = 2;       // PDF documents: partial conversion, a password, pages in the shared cache
inline constexpr std::int32_t kEngineTiff = 3;      // documents that may carry a password too
inline constexpr std::int32_t kEngineFallback = 6;  // the page that says a document cannot be shown
inline constexpr std::int32_t kEngineMedia = 7;     // media files (the show command's "media" parameter)
