// Stencil texts as they lie on disk: a parsed stencil always names a library that stays in the
// stencil's folder and a handler, and its tags are names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/framework/Stencil.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  platform::framework::Stencil stencil;
  std::string error;
  if (!platform::framework::ParseStencil(text, stencil, error)) {
    if (error.empty()) std::abort();
    return 0;
  }
  if (!platform::framework::IsStencilLibraryName(stencil.library) || stencil.handler.empty()) std::abort();
  const std::string file = platform::framework::StencilLibraryFileName(stencil.library);
  if (file.find('/') != std::string::npos || file.find("..") != std::string::npos) std::abort();
  for (const auto& piece : stencil.pieces) {
    if (piece.kind == platform::framework::StencilPiece::kTag &&
        piece.text.find_first_of("{} \t") != std::string::npos) {
      std::abort();
    }
  }
  return 0;
}
