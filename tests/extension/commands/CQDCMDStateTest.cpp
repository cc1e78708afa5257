// The base command state and the factory: the criterion header, the check of empty parameters,
// and which state each command number gets.
#include "extension/commands/CQDCMDState.h"

#include <string>

#include <gtest/gtest.h>

#include "extension/commands/CQDCMDStateCancel.h"
#include "extension/commands/CQDCMDStateClose.h"
#include "extension/commands/CQDCMDStateGF.h"
#include "extension/commands/CQDCMDStateMenu.h"
#include "extension/commands/CQDCMDStatePrint.h"
#include "extension/commands/CQDCMDStateShow.h"
#include "extension/commands/CQDCMDStateView.h"
#include "tests/extension/commands/CommandFixture.h"

namespace {

using quodeck::extension::CQDCMDState;
using quodeck::extension::CQDCMDStateMenu;
using quodeck::extension::CQDCMDStateView;
using quodeck::extension::CreateCMDState;

// Each NewRequest call rebuilds the single request and context held by the fixture and empties the
// recorded answers. A test must therefore be done with one context before it asks for the next.
class CQDCMDStateTest : public quodeck::test::CommandFixture {};

TEST_F(CQDCMDStateTest, TheCriterionCountsOnlyAsAHeaderOfItsOwnAndAMissingOneIsCriterionMinusOne) {
  struct Case {
    const char* raw;
    bool found;
    std::int32_t set;
  };
  // The fixture links criterion 1 to set 2 and criterion -1 to set 5. A 5 therefore shows that the
  // header was taken as absent, while criterion 7 is read but has no link, which fails and leaves
  // 0.
  const Case cases[] = {
      {"Host: qd\r\nZB_CRITERIA: 1\r\n", true, 2},           // linked
      {"zb_criteria:1\r\nHost: qd\r\n", true, 2},            // the first line, any case
      {"Host: qd\r\nZB_CRITERIA: 7\r\n", false, 0},          // no link for it
      {"Host: qd\r\n", true, 5},                             // absent: the links are asked for -1
      {"Host: qd\r\nX-Note: ZB_CRITERIA: 1\r\n", true, 5},   // inside another header's value
      {"Host: qd\r\nX-ZB_CRITERIA: 1\r\n", true, 5},         // the end of another header's name
      {"Host: qd\r\nZB-CRITERIA: 1\r\n", true, 5},           // "-" is not "_"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto& info = NewRequest(kCommandShow, c.raw);
    CQDCMDState state;
    EXPECT_EQ(state.DetectCriteria(info), c.found);
    EXPECT_EQ(info.m_nSettingID, c.set);
    // The base engine step is the criterion and nothing else.
    auto& again = NewRequest(kCommandShow, c.raw);
    // The context is new, so the set checked below was found by DetectEngine itself and is not
    // left over from DetectCriteria.
    EXPECT_EQ(state.DetectEngine(again), c.found);
    EXPECT_EQ(again.m_nSettingID, c.set);
    EXPECT_EQ(Answer(), 0);
  }
}

TEST_F(CQDCMDStateTest, RawHeadersThatCannotBeReadLeaveTheSettingsSetUnknown) {
  auto& info = NewRequest(kCommandShow);
  // Without ALL_RAW there is nothing to search, which differs from headers that lack the
  // criterion: those fall back to -1 and its link, whereas here the detection fails and the set
  // stays -1.
  variables_.variables.clear();
  CQDCMDState state;
  EXPECT_FALSE(state.DetectCriteria(info));
  EXPECT_EQ(info.m_nSettingID, -1);
  EXPECT_TRUE(log_->Contains("No criteria header found"));

  auto& noSettings = NewRequest(kCommandShow, "ZB_CRITERIA: 1\r\n");
  // NewRequest fills in the settings pointer, so it has to be cleared after that call. The header
  // is readable this time, yet no link can be looked up without settings.
  request_.pSettings = nullptr;
  EXPECT_FALSE(state.DetectCriteria(noSettings));
  EXPECT_EQ(noSettings.m_nSettingID, -1);
}

TEST_F(CQDCMDStateTest, TheBaseValidationRefusesTheFirstEmptyParameterInNameOrderAndAnswersNothing) {
  struct Case {
    const char* query;
    bool valid;
    const char* logged;  // the parameter named in the log
  };
  // The Zeta row has two empty values. Zeta comes first in the query, but the check goes by name,
  // alpha, Beta, Zeta, and stops at Beta.
  const Case cases[] = {
      {"", true, nullptr},
      {"cmd=show&fn=a.doc", true, nullptr},
      {"cmd=show&fn=", false, "fn"},
      {"Zeta=&alpha=x&Beta=", false, "Beta"},  // names compare ignoring case: Beta before Zeta
      {"cmd=show&tt", true, nullptr},          // a piece without "=" has its name as its value
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto& info = NewRequest(kCommandShow);
    ASSERT_TRUE(info.ParseQueryString(c.query));
    // One log capture serves the whole test, so it is emptied for each row; otherwise a line from
    // an earlier row could satisfy the search.
    log_->Clear();
    CQDCMDState state;
    EXPECT_EQ(state.ValidateRequest(info), c.valid);
    if (c.logged != nullptr) {
      EXPECT_TRUE(log_->Contains(std::string("CQDCMDState::ValidateRequest got a NULL parameter ") + c.logged))
          << log_->Text();
      // The first and the last occurrence are at the same position only if the message was logged
      // once, which proves that the check stopped at the first empty parameter.
      EXPECT_EQ(log_->Text().find("got a NULL parameter"), log_->Text().rfind("got a NULL parameter"));
    }
    // The base check only returns false and sends no page, so answering is left to its caller.
    EXPECT_EQ(Answer(), 0);
  }
}

TEST_F(CQDCMDStateTest, TheOtherBaseStepsPassUntouched) {
  auto& info = NewRequest(kCommandShow);
  CQDCMDState state;
  EXPECT_TRUE(state.PreprocessRequest(info));
  EXPECT_TRUE(state.ProcessRequest(info));
  EXPECT_TRUE(state.DetermineCacheID(info));
  // Success here does not mean that an id was found: the base step returns true and leaves the
  // cache id empty.
  EXPECT_TRUE(info.m_strCacheID.empty());
  EXPECT_EQ(state.m_nError, 0);
  EXPECT_EQ(Answer(), 0);
}

TEST_F(CQDCMDStateTest, EachCommandNumberGetsItsStateAndOthersNone) {
  // The loop runs past both ends of the command numbers, so values just outside the range are
  // tried as well and must give no state.
  for (LONG command = -1; command <= 9; ++command) {
    SCOPED_TRACE(command);
    auto& info = NewRequest(command);
    const auto state = CreateCMDState(info);
    if (command < kCommandViewAttachment || command > kCommandGetFile) {
      EXPECT_EQ(state, nullptr);
      continue;
    }
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->m_nError, 0);
    EXPECT_EQ(state->m_nSubError, 0);
    const CQDCMDState* made = state.get();
    switch (command) {
      case kCommandViewAttachment: {
        const auto* view = dynamic_cast<const CQDCMDStateView*>(made);
        ASSERT_NE(view, nullptr);
        // A cast to the view state would also succeed for a class derived from it, so the cancel
        // state is ruled out separately.
        EXPECT_EQ(dynamic_cast<const quodeck::extension::CQDCMDStateCancel*>(made), nullptr);
        EXPECT_EQ(view->m_nDownloadType, quodeck::extension::kDownloadNone);
        break;
      }
      case kCommandCancelAttachment:
        EXPECT_NE(dynamic_cast<const quodeck::extension::CQDCMDStateCancel*>(made), nullptr);
        break;
      case kCommandPrint:
        EXPECT_NE(dynamic_cast<const quodeck::extension::CQDCMDStatePrint*>(made), nullptr);
        break;
      case kCommandClose:
        EXPECT_NE(dynamic_cast<const quodeck::extension::CQDCMDStateClose*>(made), nullptr);
        break;
      case kCommandGetFile:
        EXPECT_NE(dynamic_cast<const quodeck::extension::CQDCMDStateGF*>(made), nullptr);
        break;
      case kCommandShow:
        EXPECT_NE(dynamic_cast<const quodeck::extension::CQDCMDStateShow*>(made), nullptr);
        break;
      case kCommandMenu:
        EXPECT_NE(dynamic_cast<const CQDCMDStateMenu*>(made), nullptr);
        break;
      default:
        // A number inside the range that has no case above ends here and fails the test, so a
        // command added between the two bounds cannot go unchecked.
        ADD_FAILURE() << "no state is expected for command " << command;
        break;
    }
  }
  // A context can be built around a null request; the factory then returns no state, as it does
  // for an unknown command.
  RequestInfo* none = nullptr;
  quodeck::extension::CommonInfo noRequest(none);
  EXPECT_EQ(CreateCMDState(noRequest), nullptr);
}

}  // namespace
