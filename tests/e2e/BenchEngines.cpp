// The engines' benchmark (scripts/bench-engines.sh; a disabled test, never run by ctest). For
// each office sample and the PDF of the sample share (deploy/samples, as the build made them),
// the median time of a text view to its first page in three ways (and of a rich view of the
// letter, the workbook and the deck, rows "... rich", in the first two):
//   system  the whole road over isapi-host (ViewsTree with the real engines): the view request
//           until its answer (download, queue, handler, engine, helper, pages), then the first
//           page through the show command, both over one kept connection; each view of a new
//           copy, so nothing is cached;
//   helper  the same conversion by the engine's converter alone, in this process: the office
//           documents through one resident OfficeConverter, the PDF through ConvertPdf (whose
//           helper starts per conversion);
//   cold    a cold "soffice --headless --convert-to html" of the document (a new LibreOffice
//           each time, on a profile made before the runs).
// Each way is warmed first (the office helpers started, the profile made), so the figures hold
// no first start; the system and the helper alone are timed in turn, document by document. Then
// one office helper's resident memory after the runs.
//
// A second run (DISABLED_LongPdfPages) times the whole conversion of a generated text-heavy
// PDF of 250 pages (60 lines of about 90 characters a page) by ConvertPdf: the rich view with
// the helper's page workers as the engine chooses them and with one worker, beside the text
// view, in pages per second (medians of kLongRuns, the three in turn).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "components/engines/office/OfficeConverter.h"
#include "components/engines/pdf/PdfConversion.h"
#include "components/engines/pdf/PdfConvert.h"
#include "tests/e2e/HandlerE2E.h"
#include "tests/support/files/TempDir.h"

namespace {

namespace e2e = quodeck::test::e2e;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The system and the helper alone are quick and scatter with the machine's pace: one pair's
// share moves by 10-20% here, so the median of 21 still moved by about 4% from run to run; 41
// pairs narrow that by a third. A cold office takes seconds a run: fewer.
constexpr int kRuns = 41;
constexpr int kColdRuns = 9;
constexpr const char* kSoffice = "/usr/bin/soffice";

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string PathOf(const std::string& url) {
  const std::size_t scheme = url.find("://");
  const std::size_t path = scheme == std::string::npos ? std::string::npos : url.find('/', scheme + 3);
  return path == std::string::npos ? url : url.substr(path);
}

std::string Quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

fs::path EngineFolder() { return quodeck::test::InstallTree::BuildInstallDir() / "Quodeck" / "Engine"; }

TEST(EnginesBench, DISABLED_ViewToFirstPage) {
  const std::vector<std::string> samples = {"letter.docx", "figures.xlsx", "slides.pptx", "manual.pdf"};
  // The rich views timed beside the text views (no cold figure: soffice's export is the same).
  // The deck's rich view is its slides' pictures, which its text view never draws.
  const std::vector<std::string> richSamples = {"letter.docx", "figures.xlsx", "slides.pptx"};
  const fs::path installed = quodeck::test::InstallTree::BuildInstallDir() / "samples";
  quodeck::test::TempDir work("bench-engines");

  // The whole system and the converters alone, measured in turn (a view, then the same
  // document's conversion alone), so that a change of the machine's pace during the run weighs
  // on both sides alike.
  std::vector<double> system[4];
  std::vector<double> helper[4];
  std::vector<double> richSystem[3];
  std::vector<double> richHelper[3];
  std::uint64_t residentBytes = 0;
  {
    e2e::ViewsTree tree;
    e2e::ViewsTreeOptions options;
    options.realEngines = true;
    options.sampleShare = true;
    options.linkUnmarked = true;
    options.requestTimeout = std::chrono::seconds(240);
    ASSERT_TRUE(e2e::StartProductTree(tree, options)) << tree.Error();
    // The view and its first page over one kept connection, as a browser asks them. Only the
    // system's two answers are timed: not this client's search of the view's answer for the
    // page's address between them.
    quodeck::test::host::CurlClient browser;
    auto view = [&](const std::string& name, bool rich = false) {
      Clock::time_point start = Clock::now();
      const quodeck::test::host::CurlAnswer answer = tree.GetOn(
          browser, e2e::ShareViewPath(name, e2e::kSampleShare) + (rich ? "&1tig62=2" : ""), "alice",
          e2e::CriterionAnd({}));
      double elapsed = MillisecondsSince(start);
      const e2e::ShowAddress show = e2e::ShowAddressIn(answer.body);
      EXPECT_TRUE(show.valid) << name << ": " << answer.body.substr(0, 600);
      if (!show.valid) return -1.0;
      start = Clock::now();
      const quodeck::test::host::CurlAnswer page = tree.GetOn(browser, PathOf(show.url), "alice");
      elapsed += MillisecondsSince(start);
      EXPECT_EQ(page.status, 200) << name;
      return elapsed;
    };
    int copy = 0;
    auto fresh = [&](const std::string& sample) {
      const std::string name = "bench" + std::to_string(++copy) + "-" + sample;
      fs::copy_file(installed / sample, tree.SampleShareRoot() / name, fs::copy_options::overwrite_existing);
      return name;
    };

    quodeck::office::OfficeConverterConfig config;
    config.helperProgram = (EngineFolder() / "quodeck-office-helper").string();
    config.profileFolder = (work.path() / "office-profile").string();
    fs::create_directories(config.profileFolder);
    quodeck::office::OfficeConverter converter(config);
    int folder = 0;
    auto convert = [&](const std::string& sample, bool rich = false) {
      const fs::path out = work.path() / ("out" + std::to_string(++folder));
      fs::create_directories(out);
      const Clock::time_point start = Clock::now();
      if (sample.ends_with(".pdf")) {
        quodeck::pdfengine::PdfJob job;
        job.source = (installed / sample).string();
        job.output = (out / "page.htm").string();
        job.helperProgram = (EngineFolder() / "quodeck-pdf-helper").string();
        const quodeck::textengine::Outcome outcome = quodeck::pdfengine::ConvertPdf(job);
        EXPECT_EQ(outcome.hr, S_OK) << sample << ": " << outcome.description;
      } else {
        quodeck::office::OfficeRequest request;
        request.source = (installed / sample).string();
        request.workFolder = out.string();
        request.type = rich ? 2 : 1;
        const quodeck::office::OfficeResult result = converter.Convert(request);
        EXPECT_EQ(result.status, quodeck::office::OfficeResult::Status::Ok) << sample << ": " << result.description;
      }
      return MillisecondsSince(start);
    };

    // Warm: the system's helpers (one per conversion thread) and the converter's started.
    for (int round = 0; round < 2; ++round) {
      for (const std::string& sample : samples) view(fresh(sample));
    }
    for (const std::string& sample : richSamples) view(fresh(sample), true);
    for (const std::string& sample : samples) convert(sample);
    for (const std::string& sample : richSamples) convert(sample, true);
    for (int run = 0; run < kRuns; ++run) {
      for (std::size_t i = 0; i < samples.size(); ++i) {
        system[i].push_back(view(fresh(samples[i])));
        helper[i].push_back(convert(samples[i]));
      }
      for (std::size_t i = 0; i < richSamples.size(); ++i) {
        richSystem[i].push_back(view(fresh(richSamples[i]), true));
        richHelper[i].push_back(convert(richSamples[i], true));
      }
    }
    residentBytes = converter.HelperResidentBytes();
  }
  e2e::ViewsTree::ForgetProcessLogging();

  // A cold LibreOffice per document.
  std::vector<double> cold[4];
  const fs::path profile = work.path() / "soffice-profile";
  const fs::path coldOut = work.path() / "cold";
  auto soffice = [&](const std::string& sample) {
    const std::string command = std::string(kSoffice) + " -env:UserInstallation=file://" + profile.string() +
                                " --headless --norestore --nolockcheck --convert-to html --outdir " +
                                Quoted(coldOut.string()) + " " + Quoted((installed / sample).string()) +
                                " >/dev/null 2>&1";
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return MillisecondsSince(start);
  };
  soffice(samples[0]);  // makes the profile
  for (int run = 0; run < kColdRuns; ++run) {
    for (std::size_t i = 0; i < samples.size(); ++i) cold[i].push_back(soffice(samples[i]));
  }

  std::printf("%-14s %12s %12s %12s %15s\n", "sample", "system ms", "helper ms", "cold ms", "system/helper");
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double s = Median(system[i]), h = Median(helper[i]), c = Median(cold[i]);
    // Each view is timed next to its conversion alone: the share is the median of those pairs'
    // shares, so that a drift of the machine's pace between the two weighs on neither side.
    std::vector<double> shares;
    for (std::size_t run = 0; run < system[i].size() && run < helper[i].size(); ++run) {
      if (helper[i][run] > 0 && system[i][run] > 0) shares.push_back(system[i][run] / helper[i][run]);
    }
    std::printf("%-14s %12.0f %12.0f %12.0f %15.2f\n", samples[i].c_str(), s, h, c, Median(shares));
  }
  for (std::size_t i = 0; i < richSamples.size(); ++i) {
    std::vector<double> shares;
    for (std::size_t run = 0; run < richSystem[i].size() && run < richHelper[i].size(); ++run) {
      if (richHelper[i][run] > 0 && richSystem[i][run] > 0) shares.push_back(richSystem[i][run] / richHelper[i][run]);
    }
    const std::string label = richSamples[i] + " rich";
    std::printf("%-14s %12.0f %12.0f %12s %15.2f\n", label.c_str(), Median(richSystem[i]), Median(richHelper[i]), "-",
                Median(shares));
  }
  std::printf("office helper resident memory: %.0f MiB\n", static_cast<double>(residentBytes) / (1024.0 * 1024.0));
}

// A PDF of `pages` pages of Helvetica text, 60 lines of about 90 characters each, the page's
// number in its first line.
std::string TextHeavyPdf(int pages) {
  static const char* const kWords[] = {"configuration", "the", "package", "manual", "of", "system", "service",
                                       "network", "kernel", "module", "option", "file", "directory", "user",
                                       "process", "memory", "device", "driver", "and", "interface"};
  std::vector<std::string> objects = {"", "", "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  std::string kids;
  unsigned seed = 7;
  for (int page = 1; page <= pages; ++page) {
    std::string stream = "BT /F1 9 Tf 50 800 Td 12.5 TL\n(Page " + std::to_string(page) + " of the manual) Tj T*\n";
    for (int line = 1; line < 60; ++line) {
      std::string text;
      while (text.size() < 90) {
        seed = seed * 1103515245u + 12345u;
        text += std::string(kWords[(seed >> 16) % 20]) + " ";
      }
      stream += "(" + text + ") Tj T*\n";
    }
    stream += "ET\n";
    objects.push_back("<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "endstream");
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R >> >> "
                      "/Contents " + std::to_string(objects.size()) + " 0 R >>");
    kids += std::to_string(objects.size()) + " 0 R ";
  }
  objects[0] = "<< /Type /Catalog /Pages 2 0 R >>";
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>";
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  char entry[32];
  for (const std::size_t offset : offsets) {
    std::snprintf(entry, sizeof(entry), "%010zu 00000 n \n", offset);
    pdf += entry;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

TEST(EnginesBench, DISABLED_LongPdfPages) {
  constexpr int kPages = 250;
  constexpr int kLongRuns = 3;
  quodeck::test::TempDir work("bench-long-pdf");
  const fs::path source = work.path() / "long.pdf";
  {
    std::ofstream out(source, std::ios::binary);
    out << TextHeavyPdf(kPages);
  }
  int folder = 0;
  // The seconds of one whole conversion; `workers` 0: as the engine chooses.
  auto convert = [&](int type, int workers) {
    const fs::path out = work.path() / ("out" + std::to_string(++folder));
    fs::create_directories(out);
    quodeck::pdfengine::PdfJob job;
    job.source = source.string();
    job.output = (out / "page.htm").string();
    job.type = type;
    job.helperProgram = (EngineFolder() / "quodeck-pdf-helper").string();
    quodeck::pdfengine::HelperHooks hooks;
    hooks.workers = workers;
    const Clock::time_point start = Clock::now();
    const quodeck::textengine::Outcome outcome = quodeck::pdfengine::ConvertPdfWithHooks(job, hooks);
    const double seconds = MillisecondsSince(start) / 1000.0;
    EXPECT_EQ(outcome.hr, S_OK) << outcome.description;
    EXPECT_TRUE(fs::exists(out / ("page_" + std::to_string(kPages) + ".htm")));
    fs::remove_all(out);
    return seconds;
  };
  std::vector<double> rich, richOne, text;
  for (int run = 0; run < kLongRuns; ++run) {
    rich.push_back(convert(2, 0));
    richOne.push_back(convert(2, 1));
    text.push_back(convert(1, 0));
  }
  const int workers = quodeck::pdfengine::HelperWorkers(std::thread::hardware_concurrency(),
                                                        static_cast<std::uint64_t>(fs::file_size(source)), 2ull << 30);
  auto rate = [](double seconds) { return seconds > 0 ? kPages / seconds : 0.0; };
  std::printf("%-30s %10s %10s\n", "long pdf, 250 pages", "seconds", "pages/s");
  std::printf("%-30s %10.2f %10.1f\n", ("rich, " + std::to_string(workers) + " workers").c_str(), Median(rich),
              rate(Median(rich)));
  std::printf("%-30s %10.2f %10.1f\n", "rich, 1 worker", Median(richOne), rate(Median(richOne)));
  std::printf("%-30s %10.2f %10.1f\n", "text", Median(text), rate(Median(text)));
}

}  // namespace
