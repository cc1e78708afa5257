// The one owner of who converts next (Admission.h), its rules one by one on a clock the test
// moves, with processor time added by hand; and the ticket that carries it to an engine
// (ConversionTicket.h).
#include "extension/pipeline/Admission.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "extension/pipeline/ConversionTicket.h"

namespace quodeck::extension {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

struct Owner {
  Steady::time_point now{std::chrono::hours(1)};
  Admission admission{[this] { return now; }};
};

// Rule 1: use is the processor time spent, halving every five minutes; never the clock.
TEST(AdmissionTest, UseIsProcessorTimeHalvingEveryFiveMinutes) {
  Owner o;
  o.admission.ConversionBegins("QUODECK\\alice");
  o.now += 10min;  // a conversion that waits ten minutes on the clock spends nothing
  EXPECT_EQ(o.admission.Use("QUODECK\\alice"), 0.0);
  o.admission.Spent("QUODECK\\alice", 8.5);
  EXPECT_NEAR(o.admission.Use("quodeck\\ALICE"), 8.5, 1e-9) << "one key per user, case ignored";
  o.now += 5min;
  EXPECT_NEAR(o.admission.Use("QUODECK\\alice"), 4.25, 1e-6);
  EXPECT_EQ(o.admission.Rank("QUODECK\\alice"), 4) << "whole seconds, rounded down";
  o.admission.Spent("QUODECK\\bob", 4.9);
  EXPECT_EQ(o.admission.Rank("QUODECK\\bob"), 4);
  EXPECT_EQ(o.admission.Use(""), 0.0);
}

// Rule 2 and rule 4: quiet is little use and no other view under way; the kept room and the
// spare are also for a user alone whose views are all converting, the pool's kept thread only
// for a quiet one.
TEST(AdmissionTest, QuietIsLittleUseAndOneViewTheSpareAlsoAUserAlone) {
  struct Case {
    const char* what;
    double use;        // alice's
    int views;         // alice's views under way
    int conversions;   // of them, converting (a ticket open)
    int othersViews;   // bob's
    bool quiet;
    bool mayUseSpare;
  };
  const Case cases[] = {
      {"a letter now and then", 0.4, 1, 1, 1, true, true},
      {"no view under way yet (a pool asks of one in its port)", 0.4, 0, 0, 1, true, true},
      {"a second view while her first is under way", 0.4, 2, 2, 1, false, false},
      {"the same, alone: her letter beside her workbook", 0.4, 2, 2, 0, false, true},
      {"alone, but her views wait behind her conversions (a flood)", 0.4, 20, 4, 0, false, false},
      {"alone, her second view still on its way to a thread", 0.4, 2, 1, 0, false, false},
      {"ten seconds of processor lately", 10.0, 1, 1, 1, false, false},
      {"ten seconds, alone", 10.0, 1, 1, 0, false, true},
      {"just under ten", 9.9, 1, 1, 1, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Owner o;
    o.admission.Spent("QUODECK\\alice", c.use);
    for (int i = 0; i < c.views; ++i) o.admission.ViewBegins("QUODECK\\alice");
    for (int i = 0; i < c.conversions; ++i) o.admission.ConversionBegins("QUODECK\\alice");
    for (int i = 0; i < c.othersViews; ++i) o.admission.ViewBegins("QUODECK\\bob");
    EXPECT_EQ(o.admission.Quiet("QUODECK\\alice"), c.quiet);
    EXPECT_EQ(o.admission.MayUseSpare("QUODECK\\alice"), c.mayUseSpare);
  }
  Owner o;
  EXPECT_FALSE(o.admission.Quiet("")) << "nobody's view is nobody's quiet";
  EXPECT_FALSE(o.admission.MayUseSpare(""));
  // A view that ends is no longer under way: a crowd's user with one view left and little use is
  // quiet again.
  // A user who asked for a view while another of his was under way stays no quiet user for two
  // minutes, though his second view was refused at once (a crowd's user whose share of a queue
  // is full asks again, holding one view at a time): by his views at one moment he would look
  // like a reader.
  o.admission.ViewBegins("QUODECK\\u01");
  o.admission.ViewBegins("QUODECK\\u01");
  EXPECT_FALSE(o.admission.Quiet("QUODECK\\u01"));
  o.admission.ViewEnds("QUODECK\\u01");
  EXPECT_FALSE(o.admission.Quiet("QUODECK\\u01")) << "one view left, but he asked for two at once";
  o.now += 119s;
  EXPECT_FALSE(o.admission.Quiet("QUODECK\\u01"));
  o.now += 1s;
  EXPECT_TRUE(o.admission.Quiet("QUODECK\\u01")) << "two minutes later";
  o.admission.ViewEnds("QUODECK\\u01");
  o.admission.ViewEnds("QUODECK\\u01");  // one end too many changes nothing
  EXPECT_EQ(o.admission.ViewsUnderWay("QUODECK\\u01"), 0);
  // One view after another, however close, is no asking for several.
  for (int i = 0; i < 5; ++i) {
    o.admission.ViewBegins("QUODECK\\reader");
    o.admission.ViewEnds("QUODECK\\reader");
  }
  EXPECT_TRUE(o.admission.Quiet("QUODECK\\reader"));
  // A view refused before the map of commands took it (his share of a full retrieve queue) is
  // asked all the same: beside one of his under way, he asked for several; alone, he did not.
  o.admission.ViewRefused("QUODECK\\u02");
  EXPECT_TRUE(o.admission.Quiet("QUODECK\\u02"));
  o.admission.ViewBegins("QUODECK\\u02");
  EXPECT_TRUE(o.admission.Quiet("QUODECK\\u02"));
  o.admission.ViewRefused("QUODECK\\u02");
  EXPECT_FALSE(o.admission.Quiet("QUODECK\\u02"));
  o.admission.ViewRefused("");
}

// Rule 2's point: a reader whose letter took long on the clock only because the machine was full
// stays quiet (his letters spend a tenth of a second of processor each), however slow each was.
TEST(AdmissionTest, AReaderWhoseLetterWasSlowOnlyBecauseTheMachineWasFullStaysQuiet) {
  Owner o;
  for (int letter = 0; letter < 6; ++letter) {
    o.admission.ViewBegins("QUODECK\\reader");
    o.admission.ConversionBegins("QUODECK\\reader");
    o.now += 8s;  // eight seconds on the clock, a crowd holding the processors
    o.admission.Spent("QUODECK\\reader", 0.1);
    o.admission.ConversionEnds("QUODECK\\reader");
    o.admission.ViewEnds("QUODECK\\reader");
    o.now += 4s;
    EXPECT_TRUE(o.admission.Quiet("QUODECK\\reader")) << "letter " << letter;
  }
}

// Rule 3: a view that has waited five seconds goes first, the longest waiting first; then users
// with nothing running (a conversion, or what the asking pool runs of theirs); then the least use
// in whole seconds.
TEST(AdmissionTest, TheTurnIsWaitedLongThenNothingRunningThenLeastUse) {
  Owner o;
  o.admission.Spent("QUODECK\\heavy", 500.5);
  o.admission.Spent("QUODECK\\light", 2.5);
  o.admission.Spent("QUODECK\\lighter", 1.5);
  o.admission.ConversionBegins("QUODECK\\running");
  const auto turn = [&](const char* user, std::chrono::milliseconds waited, bool here = false) {
    return o.admission.TurnOf(user, waited, here);
  };
  // Each row comes before the next.
  const std::vector<Admission::Turn> order = {
      turn("QUODECK\\heavy", 9s),          // waited longest
      turn("QUODECK\\running", 6s),        // waited long, whatever runs
      turn("QUODECK\\light", 5000ms),      // just aged
      turn("QUODECK\\never", 4999ms),      // not aged: nothing running, no use
      turn("QUODECK\\lighter", 0ms),
      turn("QUODECK\\light", 0ms),
      turn("QUODECK\\heavy", 0ms),         // much use, but nothing running
      turn("QUODECK\\never", 0ms, true),   // the asking pool runs one of his
  };
  for (std::size_t i = 1; i < order.size(); ++i) EXPECT_TRUE(order[i - 1] < order[i]) << "row " << i;
  EXPECT_TRUE(turn("QUODECK\\light", 0ms) == turn("QUODECK\\light", 1000ms)) << "not aged: the wait alone tells nothing";
  EXPECT_TRUE(turn("QUODECK\\x", 0ms) == turn("QUODECK\\y", 0ms)) << "equals: the asker's order";
  EXPECT_TRUE(turn("QUODECK\\running", 0ms) == turn("QUODECK\\never", 0ms, true))
      << "a conversion running anywhere, or something on the asking pool: alike";
}

// Rule 5: a conversion gives way once its helpers have spent three seconds of processor time.
// Rules 6 and 7: the guard may end a document for the others once; a document that failed for the
// server's capacity (so ended, or any other way) is never failed so again: its next view goes
// first of all, never gives way and is not ended for the others; an hour later it is forgotten.
TEST(AdmissionTest, ADocumentThatFailedForCapacityIsNeverFailedSoAgain) {
  Owner o;
  EXPECT_FALSE(o.admission.GivesWay(2.99, "cache-long"));
  EXPECT_TRUE(o.admission.GivesWay(3.0, "cache-long"));
  EXPECT_TRUE(o.admission.EndForOthers("cache-long"));
  EXPECT_FALSE(o.admission.EndForOthers("cache-long")) << "asked again: never ended so again";
  EXPECT_FALSE(o.admission.EndForOthers("CACHE-LONG"));
  EXPECT_FALSE(o.admission.GivesWay(50.0, "cache-long")) << "it runs on at the normal priority";
  o.admission.Spent("QUODECK\\alice", 500.5);
  o.admission.ConversionBegins("QUODECK\\alice");
  EXPECT_TRUE(o.admission.TurnOf("QUODECK\\alice", 0ms, true, "cache-long") < o.admission.TurnOf("QUODECK\\x", 60s))
      << "first of all, however much she used and whatever else waited long";
  o.admission.ViewBegins("QUODECK\\alice");
  o.admission.ViewBegins("QUODECK\\bob");
  EXPECT_FALSE(o.admission.MayUseSpare("QUODECK\\alice", "cache-fresh"));
  EXPECT_TRUE(o.admission.MayUseSpare("QUODECK\\alice", "cache-long"))
      << "its helper starts at the normal priority, though she is neither quiet nor alone";
  o.admission.FailedForCapacity("cache-flood");
  o.admission.ViewBegins("QUODECK\\flood");
  o.admission.ViewBegins("QUODECK\\flood");
  EXPECT_FALSE(o.admission.MayUseSpare("QUODECK\\flood", "cache-flood"))
      << "a flood's failed document goes first but starts low: not beside a reader at his priority";
  EXPECT_FALSE(o.admission.GivesWay(9.0, "cache-flood", "QUODECK\\flood")) << "and does not give way";
  o.admission.FailedForCapacity("cache-timed");  // its time limit passed without the processors
  EXPECT_FALSE(o.admission.EndForOthers("cache-timed"));
  EXPECT_FALSE(o.admission.GivesWay(9.0, "cache-timed"));
  EXPECT_TRUE(o.admission.EndForOthers("cache-other"));
  EXPECT_TRUE(o.admission.GivesWay(3.0, "cache-fresh"));
  o.now += 59min;
  EXPECT_FALSE(o.admission.EndForOthers("cache-long"));
  o.now += 61min;
  EXPECT_TRUE(o.admission.FailedBefore("cache-long") == false) << "remembered an hour";
  EXPECT_TRUE(o.admission.GivesWay(3.0, "cache-long"));
  EXPECT_TRUE(o.admission.EndForOthers(""));
  EXPECT_TRUE(o.admission.EndForOthers(""));
  o.admission.FailedForCapacity("");
  EXPECT_TRUE(o.admission.GivesWay(3.0, ""));
}

// Rule 5's other half: a crowd's first view looks like a reader's until his others come; from
// then on his conversion gives way whatever it spent, unless he is alone or rule 7 holds.
TEST(AdmissionTest, AConversionWhoseUserIsNoLongerQuietGivesWayAtOnce) {
  Owner o;
  o.admission.ViewBegins("QUODECK\\u01");
  EXPECT_FALSE(o.admission.GivesWay(0.5, "cache-a", "QUODECK\\u01")) << "quiet";
  o.admission.ViewBegins("QUODECK\\reader");
  EXPECT_FALSE(o.admission.GivesWay(0.5, "cache-a", "QUODECK\\u01")) << "quiet, beside a reader";
  o.admission.ViewBegins("QUODECK\\u01");  // his others come
  EXPECT_TRUE(o.admission.GivesWay(0.5, "cache-a", "QUODECK\\u01"));
  EXPECT_FALSE(o.admission.GivesWay(0.5, "cache-r", "QUODECK\\reader"));
  o.admission.FailedForCapacity("cache-b");
  EXPECT_FALSE(o.admission.GivesWay(0.5, "cache-b", "QUODECK\\u01")) << "rule 7 holds";
  o.admission.ViewEnds("QUODECK\\reader");
  EXPECT_TRUE(o.admission.GivesWay(0.5, "cache-a", "QUODECK\\u01")) << "alone, but one of his views waits";
  o.admission.ConversionBegins("QUODECK\\u01");
  o.admission.ConversionBegins("QUODECK\\u01");
  EXPECT_FALSE(o.admission.GivesWay(0.5, "cache-a", "QUODECK\\u01")) << "alone, both converting: what is kept is his";
  EXPECT_TRUE(o.admission.GivesWay(3.0, "cache-a", "QUODECK\\u01")) << "but not past the give-way time";
  EXPECT_FALSE(o.admission.GivesWay(0.5, "cache-a", "")) << "nobody's: by the time alone";
}

// Rule 5 through tickets: a conversion that began as a quiet user's gives way once he asks for
// more (a crowd's first view); one that began as a flood's alone (he was never quiet) runs on
// until its 3 s whoever comes, so that a reader's arrival does not set all of a lone flood's
// conversions giving way at once.
TEST(AdmissionTest, ATicketThatBeganQuietGivesWayOnceItsUserIsNotAndAFloodsAloneAtItsTime) {
  Owner o;
  int countedOut = 0;
  const auto count = [&] {
    ++countedOut;
    return true;
  };
  o.admission.ViewBegins("QUODECK\\u01");
  auto* crowd = new ConversionTicket(o.admission, "QUODECK\\u01", "cache-c", count);
  o.admission.ViewBegins("QUODECK\\flood");
  o.admission.ViewBegins("QUODECK\\flood");
  auto* flood = new ConversionTicket(o.admission, "QUODECK\\flood", "cache-f", count);
  BOOL giveWay = TRUE;
  EXPECT_EQ(crowd->Spent(100'000, &giveWay), S_OK);
  EXPECT_FALSE(giveWay) << "a quiet user's, beside another user";
  o.admission.ViewBegins("QUODECK\\u01");  // his others come
  EXPECT_EQ(crowd->Spent(100'000, &giveWay), S_OK);
  EXPECT_TRUE(giveWay);
  o.admission.ViewBegins("QUODECK\\reader");
  EXPECT_EQ(flood->Spent(2'000'000, &giveWay), S_OK);
  EXPECT_FALSE(giveWay) << "never quiet: by its time alone";
  EXPECT_EQ(flood->Spent(1'000'000, &giveWay), S_OK);
  EXPECT_TRUE(giveWay);
  EXPECT_EQ(countedOut, 2);
  crowd->Close();
  flood->Close();
  crowd->Release();
  flood->Release();
}

// The ticket: open, it is a conversion running for its user; what its helper spends goes to the
// owner's meter, and once that passes the give-way time the pool's count-out runs once; the
// guard's question goes to the owner's memory of documents. Closed, it answers as no ticket
// would and reaches neither the owner nor the pool, whoever still holds it.
TEST(AdmissionTest, ATicketCarriesTheOwnersAnswersAndItsUsersSpending) {
  Owner o;
  int countedOut = 0;
  auto* ticket = new ConversionTicket(o.admission, "QUODECK\\alice", "cache-doc", [&] {
    ++countedOut;
    return true;
  });
  EXPECT_EQ(o.admission.ConversionsRunning("QUODECK\\alice"), 1);
  BOOL yes = FALSE;
  EXPECT_EQ(ticket->MayUseKept(&yes), S_OK);
  EXPECT_TRUE(yes) << "alone, and quiet";
  ULONGLONG key = 0;
  EXPECT_EQ(ticket->Turn(6000, &key), S_OK);
  EXPECT_EQ(key, o.admission.TurnOf("QUODECK\\alice", 6s).Key());
  BOOL giveWay = TRUE;
  EXPECT_EQ(ticket->Spent(2'000'000, &giveWay), S_OK);
  EXPECT_FALSE(giveWay);
  EXPECT_EQ(countedOut, 0);
  EXPECT_EQ(ticket->Spent(1'500'000, &giveWay), S_OK);
  EXPECT_TRUE(giveWay);
  EXPECT_EQ(countedOut, 1);
  EXPECT_TRUE(ticket->GaveWay());
  EXPECT_EQ(ticket->Spent(1'000'000, &giveWay), S_OK);
  EXPECT_TRUE(giveWay) << "it stays given way";
  EXPECT_EQ(countedOut, 1) << "counted out once";
  EXPECT_NEAR(o.admission.Use("QUODECK\\alice"), 4.5, 1e-6);
  EXPECT_EQ(ticket->MayUseKept(&yes), S_OK);
  EXPECT_FALSE(yes) << "a conversion that gave way holds no kept room";
  BOOL may = FALSE;
  EXPECT_EQ(ticket->EndForOthers(&may), S_OK);
  EXPECT_TRUE(may);
  EXPECT_EQ(ticket->EndForOthers(&may), S_OK);
  EXPECT_FALSE(may) << "the same document, never twice";
  EXPECT_EQ(ticket->Failed(), S_OK);
  EXPECT_TRUE(o.admission.FailedBefore("cache-doc"));

  ticket->AddRef();  // an engine that still holds it
  ticket->Close();
  EXPECT_EQ(o.admission.ConversionsRunning("QUODECK\\alice"), 0);
  EXPECT_EQ(ticket->Spent(5'000'000, &giveWay), S_FALSE);
  EXPECT_FALSE(giveWay);
  EXPECT_NEAR(o.admission.Use("QUODECK\\alice"), 4.5, 1e-6) << "a closed ticket adds nothing";
  EXPECT_EQ(ticket->MayUseKept(&yes), S_FALSE);
  EXPECT_EQ(ticket->Failed(), S_FALSE);
  EXPECT_EQ(ticket->Turn(0, nullptr), E_POINTER);
  ticket->Release();
  ticket->Release();
  EXPECT_EQ(o.admission.ConversionsRunning("QUODECK\\alice"), 0) << "closed once only";
}

}  // namespace
}  // namespace quodeck::extension
