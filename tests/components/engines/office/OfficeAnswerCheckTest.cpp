// What the client accepts from a helper: a helper reads hostile documents, so its answer may be
// anything. Files it names must be regular files directly in the request's work folder, and a
// malformed frame or an out-of-turn Ready is refused; every refusal ends that helper. A stand-in
// helper (qd_fake_office_helper) says what each case needs.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "components/engines/office/HelperProtocol.h"
#include "components/engines/office/OfficeConverter.h"
#include "tests/components/engines/office/OfficeTestSupport.h"

namespace quodeck::office::test {
namespace {

namespace protocol = quodeck::office::protocol;
using Status = OfficeResult::Status;

TEST(OfficeAnswerCheckTest, OnlyFilesInTheWorkFolderAreAccepted) {
  Scratch scratch("qd-office-answers");
  const fs::path profile = scratch.Root() / "profile";
  OfficeConverterConfig config = HelperConfig(profile, std::chrono::seconds(30));
  config.helperProgram = QD_FAKE_OFFICE_HELPER;
  fs::create_directories(profile);
  OfficeConverter converter(config);
  const fs::path source = scratch.Root() / "source.docx";
  WriteAll(source, "any");

  struct Case {
    const char* what;
    std::string html;                   // htmlFile, "@WORK@" for the work folder
    std::vector<std::string> pictures;  // slidePictures
    bool accepted;
  };
  const Case cases[] = {
      {"an HTML file in the folder", "@WORK@/document.html", {}, true},
      {"pictures in the folder", "", {"@WORK@/slide-1.png", "@WORK@/slide-2.png"}, true},
      {"a file elsewhere", "/etc/hostname", {}, false},
      {"a way out through ..", "@WORK@/../outside.html", {}, false},
      {"a file in a subfolder", "@WORK@/sub/document.html", {}, false},
      {"a link to a file elsewhere", "@WORK@/link.html", {}, false},
      {"a relative name", "document.html", {}, false},
      {"a missing file", "@WORK@/missing.html", {}, false},
      {"one picture elsewhere", "", {"@WORK@/slide-1.png", "/etc/hostname"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string work = scratch.NewFolder();
    fs::create_directories(fs::path(work) / "sub");
    for (const char* name : {"document.html", "slide-1.png", "slide-2.png", "sub/document.html"})
      WriteAll(fs::path(work) / name, "x");
    WriteAll(fs::path(work).parent_path() / "outside.html", "x");
    fs::create_symlink("/etc/hostname", fs::path(work) / "link.html");

    protocol::Answer answer;
    answer.status = protocol::AnswerStatus::Ok;
    answer.kind = c.pictures.empty() ? protocol::AnswerKind::Text : protocol::AnswerKind::Presentation;
    answer.htmlFile = c.html;
    answer.slidePictures = c.pictures;
    answer.slideTexts.resize(c.pictures.size());
    WriteAll(profile / "answer.bin", protocol::EncodeAnswer(answer));

    OfficeRequest request;
    request.source = source.string();
    request.workFolder = work;
    const OfficeResult r = converter.Convert(request);
    if (c.accepted) {
      EXPECT_EQ(r.status, Status::Ok) << r.description;
    } else {
      EXPECT_EQ(r.status, Status::HelperFailed);
      EXPECT_NE(r.description.find("refused"), std::string::npos) << r.description;
      EXPECT_TRUE(r.htmlFile.empty() && r.slidePictures.empty());
      EXPECT_EQ(converter.HelperPid(), 0);
      EXPECT_EQ(r.description.find(work), std::string::npos) << "a server path in: " << r.description;
    }
  }
}

TEST(OfficeAnswerCheckTest, MalformedAnswersEndTheHelper) {
  Scratch scratch("qd-office-malformed");
  const fs::path profile = scratch.Root() / "profile";
  OfficeConverterConfig config = HelperConfig(profile, std::chrono::seconds(30));
  config.helperProgram = QD_FAKE_OFFICE_HELPER;
  fs::create_directories(profile);
  OfficeConverter converter(config);
  const fs::path source = scratch.Root() / "source.docx";
  WriteAll(source, "any");
  protocol::Answer ready, good;
  ready.status = protocol::AnswerStatus::Ready;
  good.status = protocol::AnswerStatus::Ok;
  good.pageTexts = {"text"};
  const struct {
    const char* what;
    std::string raw;
  } cases[] = {
      {"a good answer (the stand-in works)", protocol::EncodeAnswer(good)},
      {"not a record", "garbage"},
      {"an empty frame", ""},
      {"Ready out of turn", protocol::EncodeAnswer(ready)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteAll(profile / "raw.bin", c.raw);
    OfficeRequest request;
    request.source = source.string();
    request.workFolder = scratch.NewFolder();
    const OfficeResult r = converter.Convert(request);
    if (c.raw == protocol::EncodeAnswer(good)) {
      EXPECT_EQ(r.status, Status::Ok) << r.description;
      EXPECT_NE(converter.HelperPid(), 0);
      continue;
    }
    EXPECT_EQ(r.status, Status::HelperFailed);
    EXPECT_EQ(converter.HelperPid(), 0);
  }
}

// A helper's plain failure on a device with no room left (its export could not be written) is
// the device's fault: a passing failure whose words say so, so the document is converted again
// once the space is back. Any other answer stays as the helper gave it, and the device is not
// asked. The room is a stand-in's answer: no disk is filled.
TEST(OfficeAnswerCheckTest, APlainFailureOnAFullDeviceIsNoFaultOfTheDocument) {
  Scratch scratch("qd-office-nospace");
  const fs::path profile = scratch.Root() / "profile";
  OfficeConverterConfig config = HelperConfig(profile, std::chrono::seconds(30));
  config.helperProgram = QD_FAKE_OFFICE_HELPER;
  std::string fullFolder;  // the folder whose device is full ("" none)
  std::vector<std::string> asked;
  config.noRoomLeft = [&](const std::string& folder) {
    asked.push_back(folder);
    return folder == fullFolder;
  };
  fs::create_directories(profile);
  OfficeConverter converter(config);
  const fs::path source = scratch.Root() / "source.docx";
  WriteAll(source, "any");
  const std::string helperTemp = (profile / "tmp").string();
  const std::string kNoSpace = "No space is left on the device.";

  struct Case {
    const char* what;
    protocol::AnswerStatus answered;
    bool workFull;  // else the helper's temporary folder when tempFull
    bool tempFull;
    Status status;
    bool fromOutside;
    bool asks;  // the device is asked about
  };
  const Case cases[] = {
      {"a failure, the work folder's device full", protocol::AnswerStatus::Failed, true, false, Status::HelperFailed,
       true, true},
      {"a failure, the helper's temporary device full", protocol::AnswerStatus::Failed, false, true,
       Status::HelperFailed, true, true},
      {"a failure with room left", protocol::AnswerStatus::Failed, false, false, Status::HelperFailed, false, true},
      {"damaged on a full device", protocol::AnswerStatus::Damaged, true, false, Status::Damaged, false, false},
      {"a password on a full device", protocol::AnswerStatus::PasswordRequired, true, false, Status::PasswordRequired,
       false, false},
      {"converted on a full device", protocol::AnswerStatus::Ok, true, false, Status::Ok, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string work = scratch.NewFolder();
    fullFolder = c.workFull ? work : c.tempFull ? helperTemp : "";
    asked.clear();
    protocol::Answer answer;
    answer.status = c.answered;
    answer.description = "The export failed.";
    if (c.answered == protocol::AnswerStatus::Ok) answer.pageTexts = {"text"};
    WriteAll(profile / "answer.bin", protocol::EncodeAnswer(answer));

    OfficeRequest request;
    request.source = source.string();
    request.workFolder = work;
    const OfficeResult r = converter.Convert(request);
    EXPECT_EQ(r.status, c.status) << r.description;
    EXPECT_EQ(r.fromOutside, c.fromOutside);
    EXPECT_EQ(!asked.empty(), c.asks);
    if (c.status == Status::Ok) continue;
    EXPECT_EQ(r.description.find("The export failed."), 0u) << r.description;
    EXPECT_EQ(r.description.find(kNoSpace) != std::string::npos, c.fromOutside) << r.description;
    EXPECT_EQ(r.description.find(work), std::string::npos) << "a server path in: " << r.description;
  }
}

}  // namespace
}  // namespace quodeck::office::test
