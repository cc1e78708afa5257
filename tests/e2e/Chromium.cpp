#include "tests/e2e/Chromium.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

#include "tests/support/files/TempDir.h"
#include "tests/support/process/ChildProcess.h"

namespace quodeck::test::e2e {

namespace fs = std::filesystem;

bool HaveChromium() {
  std::error_code ec;
  return fs::exists(kChromium, ec);
}

std::string ShellQuoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string DumpDom(const std::string& address, int virtualTimeBudgetMs, std::chrono::seconds bound) {
  TempDir profile("e2e-chromium");
  const fs::path log = profile.path() / "chromium.log";
  ChildOptions options;
  // stdout carries the DOM alone; chromium's own lines go to the log.
  options.argv = {"/bin/sh",
                  "-c",
                  "exec \"$@\" 2>" + ShellQuoted(log.string()),
                  "sh",
                  kChromium,
                  "--headless",
                  "--no-sandbox",
                  "--disable-popup-blocking",
                  "--disable-gpu",
                  "--disable-quic",
                  "--no-first-run",
                  "--disable-background-networking",
                  "--disable-component-update",
                  "--disable-sync",
                  "--user-data-dir=" + (profile.path() / "profile").string(),
                  "--virtual-time-budget=" + std::to_string(virtualTimeBudgetMs),
                  "--dump-dom",
                  address};
  options.env = {"HOME=" + profile.path().string()};
  ChildProcess chromium;
  std::string error;
  if (!chromium.Start(options, error)) {
    ADD_FAILURE() << "chromium does not start: " << error;
    return {};
  }
  const bool ended = chromium.WaitForExit(bound);
  if (!ended) chromium.Stop();
  const std::string dom = chromium.Output();
  if (!ended || chromium.Describe() != "exited with code 0") {
    ADD_FAILURE() << "chromium " << (ended ? chromium.Describe() : "did not end in time") << ": "
                  << ReadFileText(log).substr(0, 4000) << "\nDOM: " << dom;
  }
  return dom;
}

}  // namespace quodeck::test::e2e
