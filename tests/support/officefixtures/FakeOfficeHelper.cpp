// qd_fake_office_helper <profile folder>: stands in for quodeck-office-helper in the client's
// tests of what it accepts from a helper. It says Ready, then answers every request with what
// the test left in the profile folder: "raw.bin" as it is, else the answer record in
// "answer.bin" with "@WORK@" in its file names replaced by the request's work folder. With a
// "grow.bin" there (a number of MiB), it first takes that much more memory and touches it (a
// document that makes its helper grow); "raw.bin" may be a pipe, which holds the answer until the
// test writes it. With a "start.bin" there (a pipe), it reads it before it says Ready: a start that
// lasts until the test says.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "components/engines/office/HelperProtocol.h"
#include "platform/process/FramedChannel.h"

namespace {

namespace protocol = quodeck::office::protocol;

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void Substitute(std::string& text, const std::string& work) {
  for (std::size_t at = text.find("@WORK@"); at != std::string::npos; at = text.find("@WORK@", at + work.size()))
    text.replace(at, 6, work);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::filesystem::path profile = argv[1];
  if (std::filesystem::exists(profile / "start.bin")) (void)ReadFile(profile / "start.bin");
  protocol::Answer ready;
  ready.status = protocol::AnswerStatus::Ready;
  if (!platform::process::WriteFrame(1, protocol::EncodeAnswer(ready))) return 3;
  std::string frame;
  std::vector<std::vector<char>> held;
  while (platform::process::ReadFrame(0, frame, protocol::kMaxRequestBytes)) {
    const auto request = protocol::ParseRequest(frame);
    if (std::filesystem::exists(profile / "grow.bin")) {
      const unsigned long mib = std::stoul("0" + ReadFile(profile / "grow.bin"));
      held.emplace_back(static_cast<std::size_t>(mib) << 20);
      for (std::size_t at = 0; at < held.back().size(); at += 4096) held.back()[at] = 1;
    }
    std::string out;
    if (std::filesystem::exists(profile / "raw.bin")) {
      out = ReadFile(profile / "raw.bin");
    } else {
      auto answer = protocol::ParseAnswer(ReadFile(profile / "answer.bin"));
      if (!answer || !request) return 4;
      Substitute(answer->htmlFile, request->workFolder);
      for (auto& picture : answer->slidePictures) Substitute(picture, request->workFolder);
      out = protocol::EncodeAnswer(*answer);
    }
    if (!platform::process::WriteFrame(1, out)) return 5;
  }
  return 0;
}
