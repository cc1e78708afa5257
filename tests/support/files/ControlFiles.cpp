/*
 * Puts a control file in place in one step.
 */
#include "tests/support/files/ControlFiles.h"

#include <fstream>

namespace quodeck::test {

void WriteControlFile(const std::filesystem::path& file, const std::string& text) {
  const std::filesystem::path temp = file.string() + ".new";
  // The unnamed stream closes at the end of this statement, so the text is written out before the
  // rename.
  std::ofstream(temp, std::ios::binary) << text;
  std::filesystem::rename(temp, file);
}

}  // namespace quodeck::test
