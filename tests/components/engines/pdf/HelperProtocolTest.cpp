// The frames between the PDF engine and its helper: what the engine accepts from a helper that
// may have been subverted by the document it read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "components/engines/pdf/HelperProtocol.h"

namespace {

using namespace quodeck::pdfengine;

// Builds answers and requests, encodes them into frames and expects decoding to give back equal
// values, then feeds the decoders frames they must refuse. A frame is a run of fields, each a
// name, a space, the value's byte length, a newline, the value and a closing newline. Refusals
// come in two layers: frames whose lengths are right but whose content is not acceptable, and
// frames that break the field form itself. The sample page answer built here is the fullest one
// the round trip uses, with a newline and markup in its text and one word box spanning the full 0
// to 10000 range.
HelperAnswer PageAnswer() {
  HelperAnswer answer;
  answer.kind = HelperAnswer::Kind::Page;
  answer.page = 3;
  answer.text = "line one\nline <two>";
  answer.picture = "page-3.png";
  answer.words = {{0, 0, 10000, 10000, "whole"}, {120, 340, 560, 78, "two words"}};
  return answer;
}

TEST(HelperProtocolTest, AnswersAndRequestsRoundTrip) {
  HelperAnswer end;
  end.kind = HelperAnswer::Kind::End;
  end.pageCount = 600;
  end.textlessPages = 2;
  HelperAnswer fail;
  fail.kind = HelperAnswer::Kind::Fail;
  fail.reason = HelperAnswer::Reason::PasswordRequired;
  fail.message = "encrypted";
  // Copying the other failure leaves the reason as the only difference, so a decoder that mixed up
  // the two reasons would fail the comparison.
  HelperAnswer memory = fail;
  memory.reason = HelperAnswer::Reason::OutOfMemory;
  for (const HelperAnswer& answer : {PageAnswer(), end, fail, memory}) {
    HelperAnswer decoded;
    ASSERT_TRUE(DecodeAnswer(EncodeAnswer(answer), decoded)) << EncodeAnswer(answer);
    EXPECT_EQ(decoded, answer);
  }
  HelperRequest request;
  request.mode = HelperRequest::Mode::Scan;
  request.source = "/in/a b.pdf";
  // The password holds newlines and a piece that looks like a field header. It survives only
  // because the decoder takes a value by its stated length and does not search for a newline.
  request.password = "p\nw 9\n";
  request.type = 2;
  request.firstPage = 4;
  request.lastPage = 7;
  request.workers = 5;
  HelperRequest decoded;
  ASSERT_TRUE(DecodeRequest(EncodeRequest(request), decoded));
  EXPECT_EQ(decoded.source, request.source);
  EXPECT_EQ(decoded.password, request.password);
  EXPECT_EQ(decoded.mode, request.mode);
  EXPECT_EQ(decoded.type, 2);
  EXPECT_EQ(decoded.firstPage, 4);
  EXPECT_EQ(decoded.lastPage, 7);
  EXPECT_EQ(decoded.workers, 5);
  HelperRequest alone;
  // Written by hand because a frame without a workers field is needed to show the default. The
  // lengths count bytes: 7 for "convert", 6 for "/a.pdf".
  ASSERT_TRUE(DecodeRequest("mode 7\nconvert\nsource 6\n/a.pdf\n", alone));
  EXPECT_EQ(alone.workers, 1) << "no workers asked for: one";
}

TEST(HelperProtocolTest, MalformedAnswersAreRefused) {
  // Well-framed answers whose content is refused.
  const std::vector<std::vector<Field>> answers = {
      {},
      {{"kind", "page"}},
      {{"kind", "page"}, {"page", "3"}},                                          // without text
      {{"kind", "page"}, {"page", "0"}, {"text", ""}},                            // page 0
      {{"kind", "page"}, {"page", "03"}, {"text", ""}},                           // a leading zero
      {{"kind", "page"}, {"page", "-3"}, {"text", ""}},
      {{"kind", "page"}, {"page", "100001"}, {"text", ""}},
      {{"kind", "page"}, {"page", "3"}, {"page", "3"}, {"text", ""}},             // twice
      {{"kind", "page"}, {"page", "3"}, {"text", ""}, {"picture", "../../etc/x.png"}},
      {{"kind", "page"}, {"page", "3"}, {"text", ""}, {"picture", "page-4.png"}},  // another page's
      {{"kind", "page"}, {"page", "3"}, {"text", ""}, {"word", "9000 0 2000 1 x"}},  // off the page
      {{"kind", "page"}, {"page", "3"}, {"text", ""}, {"word", "1 2 3 4 "}},        // no text
      {{"kind", "page"}, {"page", "3"}, {"text", ""}, {"word", "1 2 3 x"}},
      {{"kind", "page"}, {"page", "3"}, {"text", ""}, {"script", "x"}},           // unknown field
      {{"kind", "page"}, {"page", "3"}, {"text", std::string(kMaxPageTextBytes + 1, 'a')}},
      {{"kind", "end"}, {"pages", "1"}, {"textless", "2"}},                       // more than pages
      {{"kind", "end"}, {"pages", "1"}},
      {{"kind", "fail"}, {"reason", "nope"}},
      {{"kind", "more"}},
      {{"page", "3"}, {"kind", "page"}, {"text", ""}},                            // kind not first
  };
  // These frames go through the real encoder, so their lengths are right and a refusal can only
  // come from the content. The word "9000 0 2000 1 x", for example, starts at 9000 and is 2000
  // wide, which ends at 11000, past the 10000 limit.
  for (const auto& fields : answers) {
    HelperAnswer answer;
    // A marker value no frame in the list carries, so a decoder that filled in the answer before
    // finding the fault would show.
    answer.page = 77;
    const std::string frame = EncodeFields(fields);
    // The message is cut to 200 bytes because one of the frames carries a text longer than
    // kMaxPageTextBytes.
    EXPECT_FALSE(DecodeAnswer(frame, answer)) << frame.substr(0, 200);
    EXPECT_EQ(answer.page, 77) << "a refused frame leaves the answer alone";
  }
  std::vector<Field> many = {{"kind", "page"}, {"page", "3"}, {"text", ""}};
  // One word above the limit must be refused. Removing a single word below then leaves exactly
  // kMaxWordsPerPage, which must pass, so both sides of the boundary are pinned.
  many.insert(many.end(), kMaxWordsPerPage + 1, Field{"word", "1 2 3 4 w"});
  HelperAnswer answer;
  EXPECT_FALSE(DecodeAnswer(EncodeFields(many), answer));
  many.pop_back();
  EXPECT_TRUE(DecodeAnswer(EncodeFields(many), answer));

  // Frames that break the field form itself.
  const std::string good = "kind 4\npage\npage 1\n3\ntext 0\n\n";
  // The untouched frame has to decode first, otherwise the refusals of its altered copies below
  // would prove nothing.
  ASSERT_TRUE(DecodeAnswer(good, answer));
  // In turn: a stray byte at the end, a missing last newline, a length one too long, a capital in
  // the name, a huge length, a negative one, a newline where the space belongs, and an empty name.
  // With "kind 5" the value swallows its own newline, and the "p" of the next field stands where
  // the closing newline should be. The first 12 bytes of the good frame are its kind field, hence
  // the substr.
  for (const std::string& frame : std::vector<std::string>{good + "\n", good.substr(0, good.size() - 1), "kind 5\npage\n" + good.substr(12),
                                   "Kind 4\npage\n", "kind 99999999999\npage\n", "kind -1\n", "kind\n4\npage\n",
                                   " 4\npage\n"}) {
    EXPECT_FALSE(DecodeAnswer(frame, answer)) << frame;
  }
}

TEST(HelperProtocolTest, MalformedRequestsAreRefused) {
  // The stated lengths all match their values, so each frame is refused for what it says. A
  // repeated field is refused even when both copies agree, as with the two workers fields.
  const char* const frames[] = {
      "mode 7\nconvert\n",                         // no source
      "mode 7\nconvert\nsource 5\na.pdf\n",         // a relative source
      "mode 4\nscan\nsource 6\n/a.pdf\ntype 1\n3\n",  // an unknown type
      "mode 5\nprint\nsource 6\n/a.pdf\n",           // an unknown mode
      "mode 4\nscan\nsource 6\n/a.pdf\nsource 6\n/b.pdf\n",
      "mode 4\nscan\nsource 6\n/a.pdf\nworkers 1\n0\n",   // no worker
      "mode 4\nscan\nsource 6\n/a.pdf\nworkers 2\n65\n",  // more than a helper runs
      "mode 4\nscan\nsource 6\n/a.pdf\nworkers 1\n2\nworkers 1\n2\n",
  };
  for (const char* frame : frames) {
    HelperRequest request;
    EXPECT_FALSE(DecodeRequest(frame, request)) << frame;
  }
}

}  // namespace
