// qd_make_office_fixtures <outdir> [<sources folder>]: makes the office fixtures (OfficeFixtures.h)
// from the flat sources with the office suite itself, loaded once through LibreOfficeKit with
// a profile of its own under <outdir>.
//
// A run whose sources are unchanged since the last complete run (a stamp of their content and
// of this maker's recipe) and whose outputs are all present does nothing, so repeated test runs
// pay the office start once.
#include <LibreOfficeKit/LibreOfficeKitInit.h>
#include <LibreOfficeKit/LibreOfficeKit.hxx>

#include <openssl/sha.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/officefixtures/StandardEncryption.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kProgramFolder = "/usr/lib/libreoffice/program";
constexpr const char* kPassword = "Quodeck-7";
// Changes whenever the recipe below changes, so the stamp no longer matches.
constexpr const char* kRecipe = "office-fixtures-1";

struct Output {
  const char* source;   // flat source in the sources folder
  const char* name;     // fixture file in outdir
  const char* format;   // the office suite's save format
  const char* options;  // its filter options, or null
};

const std::string kPdfEncryption = std::string("{\"EncryptFile\":{\"type\":\"boolean\",\"value\":\"true\"},") +
                                   "\"DocumentOpenPassword\":{\"type\":\"string\",\"value\":\"" + kPassword + "\"}}";

const std::vector<Output> kOutputs = {
    {"letter.fodt", "letter.docx", "docx", nullptr},
    {"letter.fodt", "letter.odt", "odt", nullptr},
    {"letter.fodt", "letter.rtf", "rtf", nullptr},
    {"cv.fodt", "cv.docx", "docx", nullptr},
    {"figures.fods", "figures.xlsx", "xlsx", nullptr},
    {"slides.fodp", "slides.pptx", "pptx", nullptr},
    {"placeholders.fodp", "placeholders.pptx", "pptx", nullptr},
    {"manual.fodt", "manual.pdf", "pdf", nullptr},
    {"manual.fodt", "protected.pdf", "pdf", kPdfEncryption.c_str()},
};
// The flat sources the outputs are made from.
constexpr const char* kSources[] = {"letter.fodt", "cv.fodt", "figures.fods", "slides.fodp", "placeholders.fodp",
                                    "manual.fodt"};
// Made from letter.docx after the office suite is done.
constexpr const char* kProtectedDocx = "protected.docx";

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string FileUrl(const fs::path& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string url = "file://";
  for (unsigned char c : path.string()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.') {
      url += static_cast<char>(c);
    } else {
      url += '%';
      url += hex[c >> 4];
      url += hex[c & 15];
    }
  }
  return url;
}

std::string Stamp(const fs::path& sources) {
  std::string all = kRecipe;
  for (const char* name : kSources) {
    all += '\0';
    all += name;
    all += '\0';
    all += ReadFile(sources / name);
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(all.data()), all.size(), digest);
  std::string hex;
  char buf[3];
  for (unsigned char c : digest) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    hex += buf;
  }
  return hex;
}

bool UpToDate(const fs::path& outdir, const std::string& stamp) {
  if (ReadFile(outdir / "stamp") != stamp) return false;
  for (const Output& o : kOutputs)
    if (!fs::is_regular_file(outdir / o.name)) return false;
  return fs::is_regular_file(outdir / kProtectedDocx);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: qd_make_office_fixtures <outdir> [<sources folder>]\n");
    return 2;
  }
  const fs::path outdir = fs::absolute(argv[1]);
#ifdef QD_OFFICE_FIXTURE_SOURCES
  const fs::path sources = fs::absolute(argc > 2 ? argv[2] : QD_OFFICE_FIXTURE_SOURCES);
#else
  if (argc < 3) {
    std::fprintf(stderr, "no sources folder given\n");
    return 2;
  }
  const fs::path sources = fs::absolute(argv[2]);
#endif
  std::error_code ec;
  fs::create_directories(outdir, ec);
  const std::string stamp = Stamp(sources);
  if (UpToDate(outdir, stamp)) {
    std::printf("office fixtures up to date in %s\n", outdir.c_str());
    return 0;
  }
  fs::remove(outdir / "stamp", ec);

  // The office suite writes lock files beside what it opens: it opens copies in outdir, never
  // the source tree's files.
  const fs::path copies = outdir / "sources";
  fs::create_directories(copies, ec);
  for (const char* name : kSources) {
    fs::copy_file(sources / name, copies / name, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      std::fprintf(stderr, "cannot copy %s: %s\n", name, ec.message().c_str());
      return 1;
    }
  }
  setenv("SAL_USE_VCLPLUGIN", "svp", 1);
  setenv("SAL_ENABLE_FILE_LOCKING", "0", 1);
  const fs::path profile = outdir / "profile";
  std::unique_ptr<lok::Office> office(lok::lok_cpp_init(kProgramFolder, FileUrl(profile).c_str()));
  if (!office) {
    std::fprintf(stderr, "cannot start the office suite from %s\n", kProgramFolder);
    return 1;
  }
  std::string loaded;
  std::unique_ptr<lok::Document> doc;
  for (const Output& o : kOutputs) {
    if (loaded != o.source) {
      doc.reset();
      doc.reset(office->documentLoad(FileUrl(copies / o.source).c_str()));
      if (!doc) {
        std::fprintf(stderr, "cannot load %s: %s\n", o.source, office->getError());
        return 1;
      }
      loaded = o.source;
    }
    if (!doc->saveAs(FileUrl(outdir / o.name).c_str(), o.format, o.options)) {
      std::fprintf(stderr, "cannot save %s: %s\n", o.name, office->getError());
      return 1;
    }
    std::printf("made %s\n", o.name);
  }
  doc.reset();

  std::string error;
  const std::string encrypted = quodeck::test::EncryptOfficePackage(ReadFile(outdir / "letter.docx"), kPassword, error);
  if (encrypted.empty()) {
    std::fprintf(stderr, "cannot encrypt %s: %s\n", kProtectedDocx, error.c_str());
    return 1;
  }
  std::ofstream(outdir / kProtectedDocx, std::ios::binary | std::ios::trunc) << encrypted;
  std::ofstream(outdir / "stamp", std::ios::binary | std::ios::trunc) << stamp;
  std::printf("made %s\n", kProtectedDocx);
  std::fflush(stdout);
  // Leave without the office suite's shutdown: it can take seconds and gains nothing here.
  std::_Exit(0);
}
