// How each command ends (EndOf): which go on to the queues and which are answered on the web
// server's thread, as the intake's driver and the dispatch read it. Where each end of a queued
// view may come from (MayEnd): the stage, not the status cell, decides who ends a view.
#include "extension/commands/RequestEnds.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using quodeck::extension::CommandEnd;
using quodeck::extension::EndOf;
using quodeck::extension::GoesToQueues;
using quodeck::extension::IsViewStageMove;
using quodeck::extension::MayEnd;
using quodeck::extension::ViewEnd;
using quodeck::extension::ViewEndName;
using quodeck::extension::ViewStage;
using quodeck::extension::ViewStageName;

TEST(RequestEndsTest, EachCommandEndsWhereItsRowSays) {
  struct Row {
    const char* what;
    std::int32_t command;
    CommandEnd end;
    bool queued;
  };
  const Row rows[] = {
      {"view: converted on a pool thread", kCommandViewAttachment, CommandEnd::kQueuedView, true},
      {"cancel: answered, then completed on the fast pool", kCommandCancelAttachment, CommandEnd::kQueuedComplete,
       true},
      {"print: the handler's", kCommandPrint, CommandEnd::kQueuedHandler, true},
      {"close: the handler's", kCommandClose, CommandEnd::kQueuedHandler, true},
      {"show: answered here", kCommandShow, CommandEnd::kAnsweredHere, false},
      {"menu: answered here", kCommandMenu, CommandEnd::kAnsweredHere, false},
      {"GetFile: answered here", kCommandGetFile, CommandEnd::kAnsweredHere, false},
      {"no command", 0, CommandEnd::kUnknown, false},
      {"a number past the last", kCommandGetFile + 1, CommandEnd::kUnknown, false},
      {"a negative number", -1, CommandEnd::kUnknown, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(EndOf(row.command), row.end);
    EXPECT_EQ(GoesToQueues(EndOf(row.command)), row.queued);
  }
}

// Each end from each stage: allowed only from the stages of the roads that end it. A row lists
// the stages an end may come from; every other stage refuses it.
TEST(RequestEndsTest, EachEndComesOnlyFromTheStagesOfItsRoads) {
  using S = ViewStage;
  const S stages[] = {S::New,       S::RetrieveQueued,  S::Retrieving,     S::ConversionQueued, S::Converting,
                      S::ExpiryAnswering, S::ExpiryAnswered, S::CompletionLeft, S::Ended};
  struct Row {
    ViewEnd end;
    std::set<S> from;
  };
  const Row rows[] = {
      {ViewEnd::kNotEnded, {}},  // no end at all
      // the queueing: before it listed a view no conversion queue has room for, or after its move
      {ViewEnd::kRefused, {S::New, S::RetrieveQueued, S::ConversionQueued}},
      // the monitor: still listed, or taken off by a retrieve job that leaves the expiry to it
      {ViewEnd::kRetrieveExpiry, {S::RetrieveQueued, S::Retrieving}},
      // the retrieve job, holding its view
      {ViewEnd::kRetrieveStopped, {S::Retrieving}},
      {ViewEnd::kRetrieveTooOld, {S::Retrieving}},
      {ViewEnd::kRetrieveCanceled, {S::Retrieving}},
      {ViewEnd::kFolderCacheAnswer, {S::Retrieving}},
      // the retrieve job: no room before its move, or the add or the post failed after it
      {ViewEnd::kConversionRefused, {S::Retrieving, S::ConversionQueued}},
      // the packet's holder of a listed conversion
      {ViewEnd::kConversionExpiry, {S::ConversionQueued}},
      // whichever of the packet's holder and the monitor comes last after the monitor's answer
      {ViewEnd::kMonitorExpiry, {S::ExpiryAnswered, S::CompletionLeft}},
      // the dispatch, after the conversion job's move
      {ViewEnd::kDispatched, {S::Converting}},
      // no entry to take it from
      {ViewEnd::kDispatchedUnlisted, {}},
  };
  for (const Row& row : rows) {
    for (const S from : stages) {
      SCOPED_TRACE(std::string(ViewEndName(row.end)) + " from " + ViewStageName(from));
      EXPECT_EQ(MayEnd(row.end, from), row.from.count(from) == 1);
    }
  }
  // Nothing ends twice, and Ended is reached by no stage move: only a take, with its end.
  for (const S from : stages) {
    SCOPED_TRACE(ViewStageName(from));
    EXPECT_FALSE(IsViewStageMove(from, S::Ended));
  }
}

}  // namespace
