// The office helper's frames: records survive the trip, and the parser refuses every frame that
// is not exactly a record (the client reads what a helper that read a hostile document says).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "components/engines/office/HelperProtocol.h"

namespace quodeck::office::protocol {
namespace {

std::string Field(std::uint8_t tag, const std::string& value) {
  std::string out(1, static_cast<char>(tag));
  const auto n = static_cast<std::uint32_t>(value.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  return out + value;
}

TEST(HelperProtocolTest, RecordsSurviveTheTrip) {
  Answer a;
  a.status = AnswerStatus::Ok;
  a.kind = AnswerKind::Presentation;
  a.description = "fine";
  a.pageTexts = {"", std::string("two\0bytes", 9)};
  a.slidePictures = {"/w/slide-1.png"};
  a.slideTexts = {"saffron comet"};
  const auto back = ParseAnswer(EncodeAnswer(a));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->status, a.status);
  EXPECT_EQ(back->kind, a.kind);
  EXPECT_EQ(back->description, a.description);
  EXPECT_EQ(back->pageTexts, a.pageTexts);
  EXPECT_EQ(back->slidePictures, a.slidePictures);
  EXPECT_EQ(back->slideTexts, a.slideTexts);

  Request r;
  r.source = "/s/a b.docx";
  r.workFolder = "/w";
  r.type = 2;
  r.password = "Quodeck-7";
  r.maxPages = 3;
  r.hang = true;
  const auto rback = ParseRequest(EncodeRequest(r));
  ASSERT_TRUE(rback);
  EXPECT_EQ(rback->source, r.source);
  EXPECT_EQ(rback->workFolder, r.workFolder);
  EXPECT_EQ(rback->type, 2);
  EXPECT_EQ(rback->password, r.password);
  EXPECT_EQ(rback->maxPages, 3);
  EXPECT_TRUE(rback->hang);
}

TEST(HelperProtocolTest, MalformedAnswersAreRefused) {
  const std::string ok = Field(20, "0") + Field(22, "0");
  ASSERT_TRUE(ParseAnswer(ok));
  const struct {
    const char* what;
    std::string frame;
  } cases[] = {
      {"empty", ""},
      {"no kind", Field(20, "0")},
      {"no status", Field(22, "0")},
      {"status twice", ok + Field(20, "0")},
      {"status out of range", Field(20, "7") + Field(22, "0")},
      {"status with a leading zero", Field(20, "00") + Field(22, "0")},
      {"negative status", Field(20, "-1") + Field(22, "0")},
      {"status with a space", Field(20, " 0") + Field(22, "0")},
      {"kind out of range", Field(20, "0") + Field(22, "4")},
      {"unknown tag", ok + Field(99, "x")},
      {"request tag", ok + Field(1, "/a")},
      {"length past the end", ok + Field(23, "text").substr(0, 7)},
      {"half a field head", ok + std::string(3, '\x17')},
      {"empty html file", ok + Field(24, "")},
      {"html file twice", ok + Field(24, "/a") + Field(24, "/b")},
      {"empty slide picture", ok + Field(25, "")},
  };
  for (const auto& c : cases) EXPECT_FALSE(ParseAnswer(c.frame)) << c.what;
}

TEST(HelperProtocolTest, MalformedRequestsAreRefused) {
  const std::string ok = Field(1, "/a.docx") + Field(2, "/w") + Field(3, "1");
  ASSERT_TRUE(ParseRequest(ok));
  const struct {
    const char* what;
    std::string frame;
  } cases[] = {
      {"no source", Field(2, "/w") + Field(3, "1")},
      {"no work folder", Field(1, "/a") + Field(3, "1")},
      {"no type", Field(1, "/a") + Field(2, "/w")},
      {"type 3", Field(1, "/a") + Field(2, "/w") + Field(3, "3")},
      {"empty password", ok + Field(4, "")},
      {"huge page count", ok + Field(5, "100001")},
      {"hang not 1", ok + Field(6, "2")},
      {"answer tag", ok + Field(20, "0")},
  };
  for (const auto& c : cases) EXPECT_FALSE(ParseRequest(c.frame)) << c.what;
}

}  // namespace
}  // namespace quodeck::office::protocol
