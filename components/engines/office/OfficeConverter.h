// The client side of the office road: one resident LibreOffice helper process
// (quodeck-office-helper) that converts office documents on request over a framed pipe.
//
// The helper loads LibreOffice once (the costly part) and then converts one document per
// request, so a conversion costs what the document costs, not what the office suite's start
// costs. Hostile documents are the rule, not the exception: the helper runs in its own process
// group under rlimits, with a profile that forbids macros and every fetch, and every request
// has a time limit. Past any limit, or when the helper dies, the converter kills the whole group,
// reaps it, answers a failure in words, and the next conversion starts a fresh helper.
// Conversions whose helpers share a memory budget (HelperBudget.h) run only within it.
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
  // OverBudget: the helpers' memory budget had no room for this conversion's helper cap.
  enum class Status { Ok, PasswordRequired, WrongPassword, Damaged, TimedOut, HelperFailed,
                      Unsupported, OverBudget };
  Status status = Status::HelperFailed;
  std::string description;                // in words, for the user's page; never a server path
  OfficeKind kind = OfficeKind::Text;
  std::vector<std::string> pageTexts;     // type 1: UTF-8 text of each page/sheet/slide
  std::string htmlFile;                   // type 2 text document: exported HTML in workFolder
  std::vector<std::uint64_t> htmlPageStarts;  // where htmlFile starts a page (HelperProtocol.h)
  std::vector<Sheet> sheets;              // type 2 spreadsheet: each sheet's cells (SheetModel.h)
  std::vector<std::string> slidePictures; // type 2 presentation: one PNG per slide in workFolder
  std::vector<std::string> slideTexts;    // type 2 presentation: text of each slide
  // The conversion ran past the give-way time: its helper ran at a lower priority from then on
  // and was retired when it ended (OfficeConverterConfig::giveWayAfter).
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
  // The memory budget the helpers of the process share (null: none). A conversion reserves its
  // helper's address-space cap (limits.addressSpaceBytes; none set: the whole budget at the
  // helper's start) before the helper gets the document, and gives it back when the conversion
  // ends, whether it worked or not; a resident helper between documents holds none (its memory
  // then is bounded by restartAboveResidentBytes). No helper lives beside a conversion without
  // room: a helper is started only once the room is granted, and one kept idle is stopped when
  // the conversion finds no room at once (before it waits), so the helpers alive at once are
  // those the budget holds and the idle ones of threads with nothing to convert. Without room
  // after waiting at most `budgetWait`, the conversion fails with OverBudget (no helper left
  // running); a cap larger than the whole budget fails at once, before any helper is started for
  // it.
  // The reservation is the converting user's (HelperBudget.h shares the budget fairly by user):
  // `budgetUser` names him, called on the converting thread; null: ThreadBudgetUser().
  // A user who holds no reservation while the spare room has less than a whole cap left may be
  // granted less, down to `budgetLeastShare` percent of the cap (0 or above 100: 100, no smaller
  // grant): his helper then runs this conversion with its address space held to the grant
  // (ChildHelper::LimitAddressSpace; a helper already mapped past it is replaced first), and the
  // next conversion sets it again to its own. A helper that dies under such a smaller cap fails
  // the conversion with OverBudget (a later try may have the whole cap).
  HelperBudget* budget = nullptr;
  std::chrono::milliseconds budgetWait{15000};
  std::function<std::string()> budgetUser;
  int budgetLeastShare = 50;

  // Giving way. A helper that has worked for `giveWayAfter` on one conversion (its start for it
  // counted from the start, the document from when it was sent; a wait for the budget never
  // counts) runs the rest of that conversion at the lower processor priority `giveWayNiceness`
  // (its whole process group: ChildHelper::LowerPriority), and is retired when the conversion
  // ends, however it ends: the next conversion runs on a fresh helper at the normal priority.
  // So long conversions (a crowd's hostile documents) leave the processors to short ones (a
  // quiet user's letter), whoever holds the threads. Giving way also tells the converting
  // thread's pool (platform::process::ThreadGivesWay), which then counts the thread out and
  // starts another, and marks its budget reservation (HelperBudget::Reservation::GaveWay): a
  // view of a user who runs no conversion may then end it early, answered TimedOut as one past
  // the time limit. 0: never. The time is read from `clock`
  // (null: the steady clock) at the start of each piece of work and whenever a wait for the
  // helper ends; between two reads the converter waits for the helper in real time, for what
  // the clock says is left.
  std::chrono::milliseconds giveWayAfter{0};
  int giveWayNiceness = 10;
  std::function<std::chrono::steady_clock::time_point()> clock;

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

// The calling thread's user as a budget key: the lower-cased "domain\user" of the token it
// impersonates (the text of the token's user SID when it names no account), or empty (the
// unknown user) when the thread does not impersonate. A conversion thread of the extension
// impersonates the user whose view it converts.
std::string ThreadBudgetUser();

// Marks `user` busy in `budget` (HelperBudget::MarkBusy) when the pool whose thread calls this
// judges the user of its view not quiet (platform::process::ThreadUserQuiet): a crowd's users ask
// for several views at once, which the pool sees before any conversion of theirs has run long.
// Called on the converting thread before the budget or the spare helper is asked for him.
void HeedPoolQuiet(HelperBudget& budget, const std::string& user);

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
  OfficeResult Convert(const OfficeRequest& request);
  // Starts the helper now, when none runs, as Convert would before its document (its profile
  // written, the office suite loaded, under the same limits and start limit): true once it is
  // ready. False with a description when it cannot be started; the next Convert tries again.
  // The helper dies with the thread that calls this (ChildHelper.h). `heldToBytes` (below the
  // cap; 0: the whole cap): the helper starts, and stays until its next conversion, held to this
  // much address space (a spare helper counted against the budget by that much); its next
  // conversion gives it what its reservation gives (its whole cap without a budget).
  bool Start(std::string& description, std::uint64_t heldToBytes = 0);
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
