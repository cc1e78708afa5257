// How each command ends (EndOf): which go on to the queues and which are answered on the web
// server's thread, as the intake's driver and the dispatch read it.
#include "extension/commands/RequestEnds.h"

#include <gtest/gtest.h>

namespace {

using quodeck::extension::CommandEnd;
using quodeck::extension::EndOf;
using quodeck::extension::GoesToQueues;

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

}  // namespace
