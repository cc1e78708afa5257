// The client side of the office road: one resident LibreOffice helper process
// (quodeck-office-helper) that converts office documents on request over a framed pipe.
//
// The helper loads LibreOffice once (the costly part) and then converts one document per
// request, so a conversion costs what the document costs, not what the office suite's start
// costs. Hostile documents are the rule, not the exception: the helper runs in its own process
// group under rlimits, with a profile that forbids macros and every fetch, and every request
// has a time limit. Past any limit, or when the helper dies, the converter kills the whole group,
// reaps it, answers a failure in words, and the next conversion starts a fresh helper.
// Conversions whose helpers share a budget (HelperBudget.h) run only within it, and each tells
// the admission of its view (ViewAdmission.h) what its helper spends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "components/engines/office/HelperBudget.h"
#include "components/engines/office/SheetModel.h"
#include "components/engines/admission/ViewAdmission.h"
#include "platform/process/ChildHelper.h"

namespace quodeck::office {

enum class OfficeKind { Text, Spreadsheet, Presentation, Drawing };

struct OfficeRequest {
  std::string source;      // absolute path of the document
  std::string workFolder;  // an existing empty folder; the helper writes its output only here
  int type = 1;            // 1: text, 2: rich
  std::string password;    // empty: none given
  int maxPages = 0;        // >0: stop after this many pages (text docs), sheets, or slides
};

struct OfficeResult {
  // OverBudget: the helpers' budget had no room for this conversion, or its memory guard ended
  // it for the others' sake (fromOutside both). TooLarge: its helper alone held more memory than
  // any helper may (the document's doing).
  enum class Status { Ok, PasswordRequired, WrongPassword, Damaged, TimedOut, HelperFailed,
                      Unsupported, OverBudget, TooLarge };
  Status status = Status::HelperFailed;
  std::string description;                // in words, for the user's page; never a server path
  OfficeKind kind = OfficeKind::Text;
  std::vector<std::string> pageTexts;     // type 1: UTF-8 text of each page/sheet/slide
  std::string htmlFile;                   // type 2 text document: exported HTML in workFolder
  std::vector<std::uint64_t> htmlPageStarts;  // where htmlFile starts a page (HelperProtocol.h)
  std::vector<Sheet> sheets;              // type 2 spreadsheet: each sheet's cells (SheetModel.h)
  std::vector<std::string> slidePictures; // type 2 presentation: one PNG per slide in workFolder
  std::vector<std::string> slideTexts;    // type 2 presentation: text of each slide
  // The conversion gave way (its view's admission said so once its helper had spent the
  // give-way processor time): its helper ran at a lower priority from then on and was retired
  // when it ended.
  bool gaveWay = false;
  // The failure did not come from the document (its helper died, could not start, the memory
  // budget had no room, the server's stop ended it, its output found no room on the device, it
  // reached the time limit having used less than half of it in processor time): the same
  // document may convert next time.
  bool fromOutside = false;
  // The server's stop ended it (ChildHelper::EndedByStop); fromOutside too.
  bool endedByStop = false;
  // Its output could not be written for want of room on the device; fromOutside too.
  bool noRoomLeft = false;
};

struct OfficeConverterConfig {
  std::string helperProgram;        // absolute path of quodeck-office-helper
  std::string profileFolder;        // <root>/var/engines/office/<slot>
  // The time limit of one document, from its sending to the answer. A conversion that reaches
  // it is TimedOut; one whose helper used less than half of it in processor time meanwhile
  // (ChildHelper::ProcessorTime: stopped, hung asleep, or starved by a full machine) is
  // fromOutside as well, not the document's result.
  std::chrono::milliseconds timeLimit{60000};
  int restartAfterConversions = 200;
  std::uint64_t restartAboveResidentBytes = 1536ull << 20;
  platform::process::ChildLimits limits = DefaultLimits();  // AS 4 GiB, CPU 300 s, file 256 MiB
  // The budget the helpers of the process share (null: none; HelperBudget.h): a conversion takes
  // its place there before its helper gets the document (before a helper is started for it, or
  // while one kept idle waits), and gives it back when the conversion ends, whether it worked or
  // not; a resident helper between documents holds none (its memory then is bounded by
  // restartAboveResidentBytes). With no place at once the idle helper is stopped (before the
  // wait), so the helpers alive at once are those the budget holds and the idle ones of threads
  // with nothing to convert. Without a place after waiting at most `budgetWait`, the conversion
  // fails with OverBudget (no helper left running). While it converts, its helper's resident
  // memory goes to the budget's guard, which may end it (OverBudget, or TooLarge past any
  // helper's cap).
  HelperBudget* budget = nullptr;
  std::chrono::milliseconds budgetWait{15000};

  // Giving way. While the helper works on a document the converter reads its processor time
  // (`processorTime`, null: the helper's own accounting, ChildHelper::ProcessorTime) every
  // `look` and tells the view's admission (ViewAdmission::Spent); once it says so, the helper
  // runs the rest of that conversion at the lower processor priority `giveWayNiceness` (its
  // whole process group: ChildHelper::LowerPriority), its budget place leaves the kept place,
  // and it is retired when the conversion ends, however it ends: the next conversion runs on a
  // fresh helper at the normal priority. So long conversions (a crowd's hostile documents) leave
  // the processors to short ones (a quiet user's letter), whoever holds the threads. Processor
  // time, never the clock: under a crowd every conversion takes long on the clock. A helper's
  // start is not the document's and is not counted; a view that may not use the warm spare
  // (ViewAdmission::MayUseSpare: a crowd's) converts at the lower priority from the first (a
  // helper started for it starts so, an idle one it finds is lowered first) and its helper is
  // retired after its conversion, as one that gave way.
  int giveWayNiceness = 10;
  std::chrono::milliseconds look{200};
  std::function<std::optional<std::chrono::milliseconds>()> processorTime;

  // Whether the device that holds `folder` has no room left; null: less than 1 MiB is left
  // to the server there (platform::win32::DeviceAvailableBytes; a device that cannot be asked
  // counts as having room). Asked after a helper's plain failure, for the request's work folder
  // and the helper's own temporary folder: an export that could not be written for want of
  // space is no fault of the document, so the failure is then fromOutside and its description
  // says that no space is left on the device. The helper cannot say it itself (the office
  // suite reports a failed write without its cause).
  std::function<bool(const std::string& folder)> noRoomLeft;

  static platform::process::ChildLimits DefaultLimits();
};

// One resident helper, started on first use from the calling thread, restarted after a
// failure, a limit, N conversions or the memory bound. Not thread-safe: one per thread (the
// helper dies with the thread that started it, so the owning thread must be the one converting).
class OfficeConverter {
 public:
  explicit OfficeConverter(OfficeConverterConfig config);
  ~OfficeConverter();  // stops the helper (kill + reap)
  OfficeConverter(const OfficeConverter&) = delete;
  OfficeConverter& operator=(const OfficeConverter&) = delete;

  // Converts one document. Never throws for a bad document or a failing helper: every failure
  // is a status with a description. Results that name files (htmlFile, slidePictures) name
  // files inside request.workFolder only; anything the helper claims elsewhere is refused
  // (HelperFailed). The time limit counts from the request to the answer; a helper's start has
  // a generous limit of its own (at least 180 s: a cold office start under load is slow).
  // `view`: the admission of the view converted (none: a conversion on its own).
  OfficeResult Convert(const OfficeRequest& request, ViewAdmission& view);
  OfficeResult Convert(const OfficeRequest& request);
  // Starts the helper now, when none runs, as Convert would before its document (its profile
  // written, the office suite loaded, under the same limits and start limit): true once it is
  // ready. False with a description when it cannot be started; the next Convert tries again.
  // The helper dies with the thread that calls this (ChildHelper.h).
  bool Start(std::string& description);
  // Kills the helper's process group and reaps it; the next Convert starts a fresh one.
  void Stop();
  pid_t HelperPid() const;  // for tests: 0 when none runs
  std::uint64_t HelperResidentBytes() const;
  // Test hook: the next conversion makes the helper hang (tests of the time limit).
  void HangNextForTest();
  // Test hook: the next conversion keeps the helper busy on its processors and unanswering (a
  // document that uses its time limit).
  void SpinNextForTest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quodeck::office
