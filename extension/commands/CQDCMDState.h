// Command states: one small object per viewer request, chosen by the request's command number,
// that the intake's driver (CommonInfo::ProcessCommandState) runs through five steps on the web
// server's thread of the request: validate, detect the settings set and engine, determine the
// cache id, pre-process, process. A state lives only inside one call of the driver; everything
// a later stage needs is written into the CommonInfo and the RequestInfo.
//
// Calling contract (what the driver does with each step's result):
//   ValidateRequest   false: the state has answered (its own error page), or the base check
//                     alone failed and nothing is sent.
//   DetectEngine      false: the driver answers 65.
//   DetermineCacheID  false: the driver answers m_nError (32 when that is 0).
//   PreprocessRequest false: the state has answered, or no answer is due.
//   ProcessRequest    false: the state has answered, or no answer is due.
// To answer with an error N is ReturnResponse(record, N, the context's language, 0).
//
// Threads: one state, one thread; states share nothing.
#pragma once

#include <cstdint>
#include <memory>

#include "extension/commands/CommonInfo.h"

namespace quodeck::extension {

class CQDCMDState {
 public:
  CQDCMDState() = default;
  CQDCMDState(const CQDCMDState&) = delete;
  CQDCMDState& operator=(const CQDCMDState&) = delete;

  // Virtual operations in slot order.
  virtual ~CQDCMDState() = default;
  // Base: true.
  virtual bool PreprocessRequest(CommonInfo& info);
  // Base: true.
  virtual bool ProcessRequest(CommonInfo& info);
  // Base: every query parameter must have a non-empty value; the first empty one (in the map's
  // case-insensitive key order) is logged ("CQDCMDState::ValidateRequest got a NULL parameter
  // %s") and gives false, answering nothing.
  virtual bool ValidateRequest(CommonInfo& info);
  // Base: DetectCriteria.
  virtual bool DetectEngine(CommonInfo& info);
  // Base: true.
  virtual bool DetermineCacheID(CommonInfo& info);

  // Maps the filter's criterion ("ZB_CRITERIA:" at the start of a raw header line; -1 when the
  // request has none) to the context's settings-set id through the link-criteria settings.
  // False when the raw headers cannot be read or no link maps the criterion.
  bool DetectCriteria(CommonInfo& info);

  std::int32_t m_nError = 0;     // the error the driver answers with when a step fails
  std::int32_t m_nSubError = 0;  // the sub-error of a page a step sends itself
};

// Answers the request with error `error` in the context's language and sub-error 0, as a step
// that answers its own failure does; false, for the step to return.
bool AnswerWithError(CommonInfo& info, std::int32_t error);

// The state of the record's nCommand, owned by the caller: 1 view (CQDCMDStateView), 2 cancel
// (CQDCMDStateCancel), 3 print (CQDCMDStatePrint), 4 close (CQDCMDStateClose), 5 show
// (CQDCMDStateShow), 6 menu (CQDCMDStateMenu), 7 GetFile (CQDCMDStateGF); null for any other
// number (the driver answers 50), without a record, or when memory runs short. Every state
// starts with error and sub-error 0.
std::unique_ptr<CQDCMDState> CreateCMDState(CommonInfo& info);

// The factory the driver makes its states with: CreateCMDState, unless a test installed another
// one to run scripted states through the driver. SetCMDStateFactory(nullptr) puts CreateCMDState
// back. Process-wide: install one only while no request is being driven.
using CMDStateFactory = std::unique_ptr<CQDCMDState> (*)(CommonInfo& info);
void SetCMDStateFactory(CMDStateFactory factory);
CMDStateFactory CurrentCMDStateFactory();

}  // namespace quodeck::extension
