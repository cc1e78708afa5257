// The sniffers that choose a document's road before any reader opens it: the general engine's
// (the name's extension, the bytes' signature, a ZIP package's kind) and the text engine's (the
// name's kind, a picture's signature, binary or HTML). The first field is the file name the
// handler sends, the rest the document's bytes. Each answer agrees with the bytes and the name
// it was given: a signature is reported only when the bytes begin with it, an office road from
// a name carries that name's extension, a package road only for an archive that passed its check.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "components/engines/general/DocumentRoad.h"
#include "components/engines/general/ZipDirectory.h"
#include "components/engines/text/DocumentKind.h"
#include "components/engines/text/TextDecode.h"
#include "fuzz/support/FuzzInput.h"

namespace {

using namespace quodeck::general;
namespace textengine = quodeck::textengine;

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::string LowerExtension(std::string_view name) {
  name.remove_prefix(std::min(name.size(), name.find_last_of("/\\") + 1));
  const std::size_t dot = name.rfind('.');
  std::string out(dot == std::string_view::npos ? std::string_view() : name.substr(dot));
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quodeck::fuzz::Fields fields(data, size);
  const std::string name = fields.Next();
  const std::string_view bytes = fields.Rest();

  const std::optional<RoadChoice> named = RoadFromFileName(name);
  if (named) {
    if (named->road == Road::Office) {
      if (named->extension != LowerExtension(name)) std::abort();
    } else if (!named->extension.empty() || named->archive || named->family != OfficeFamily::Unknown) {
      std::abort();
    }
  }
  const std::optional<textengine::DocumentKind> kind = textengine::KindFromFileName(name);
  if (kind && !(named && *named == RoadChoice{})) std::abort();

  const Signature signature = SniffSignature(bytes);
  switch (signature) {
    case Signature::OleCompound:
      if (!StartsWith(bytes, std::string_view("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8))) std::abort();
      break;
    case Signature::Zip:
      if (!LooksLikeZip(bytes)) std::abort();
      break;
    case Signature::Rtf:
      if (!StartsWith(bytes, "{\\rtf")) std::abort();
      break;
    case Signature::Pdf:
      if (!StartsWith(bytes, "%PDF-")) std::abort();
      break;
    case Signature::None:
      if (LooksLikeZip(bytes) || StartsWith(bytes, "%PDF-") || StartsWith(bytes, "{\\rtf")) std::abort();
      break;
  }
  const RoadChoice bySignature = RoadFromSignature(signature);
  if ((signature == Signature::Zip || signature == Signature::None) && !(bySignature == RoadChoice{})) std::abort();

  if (signature == Signature::Zip) {
    ZipLimits limits;
    limits.maxEntries = 16;
    limits.maxTotalUncompressed = 1 << 16;
    const ZipSummary summary = CheckZipDirectory(bytes, limits);
    if (summary.verdict == ZipVerdict::Ok) {
      const RoadChoice package = RoadFromPackage(summary);
      if (package.road == Road::Pdf) std::abort();
      if ((package.road == Road::Office) != package.archive) std::abort();
      if (package.road == Road::Office && !summary.contentTypes && !summary.mimetypeEntry) std::abort();
    }
  }

  const std::optional<textengine::PictureType> picture = textengine::SniffPicture(bytes);
  if (picture) {
    const std::string_view extension = textengine::PictureExtension(*picture);
    if (extension != ".png" && extension != ".jpg" && extension != ".gif") std::abort();
    if (*picture == textengine::PictureType::Jpeg && !StartsWith(bytes, "\xFF\xD8\xFF")) std::abort();
    if (*picture == textengine::PictureType::Gif && !StartsWith(bytes, "GIF8")) std::abort();
  }
  textengine::LooksBinary(bytes);
  textengine::LooksLikeHtml(textengine::DecodeText(bytes).utf8);
  return 0;
}
