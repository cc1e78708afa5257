// The example worker's reading of a webmail page's marker comment (components/sampleworker/
// OwaPageComment.h) over arbitrary bytes: the name it gives is a part of the comment without
// blanks at its ends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "components/sampleworker/OwaPageComment.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view comment(reinterpret_cast<const char*>(data), size);
  const std::string name = sampleworker::OwaPageName(comment);
  if (!name.empty()) {
    if (comment.find(name) == std::string_view::npos) std::abort();
    for (const char blank : {' ', '\t', '\r', '\n'}) {
      if (name.front() == blank || name.back() == blank) std::abort();
    }
  }
  return 0;
}
