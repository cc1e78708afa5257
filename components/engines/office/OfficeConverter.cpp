#include "components/engines/office/OfficeConverter.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "components/engines/office/HelperProtocol.h"
#include "components/engines/office/OfficeProfile.h"
#include "platform/process/ProcessState.h"
#include "platform/security/Token.h"
#include "platform/text/ci_string.h"
#include "platform/win32/Errors.h"
#include "platform/win32/FileOps.h"

namespace quodeck::office {
namespace {

namespace fs = std::filesystem;
using platform::process::ChildHelper;
namespace protocol = quodeck::office::protocol;

// Loading the office suite is the slow part of a helper's life; under load it takes far longer
// than a conversion may, so the start has its own limit.
constexpr std::chrono::seconds kStartLimit{180};
// How often a conversion past its give-way time looks whether the budget asked it to end early.
constexpr std::chrono::milliseconds kEndedEarlyLook{200};
// Below this much room a device counts as full: a write that failed there most likely failed
// for want of space (what the failed write had taken may already be given back).
constexpr std::uint64_t kNoRoomBytes = 1ull << 20;

bool DeviceHasNoRoom(const std::string& folder) {
  std::uint64_t available = 0;
  return platform::win32::DeviceAvailableBytes(folder, available) == ERROR_SUCCESS && available < kNoRoomBytes;
}

OfficeResult Failed(OfficeResult::Status status, std::string description) {
  OfficeResult r;
  r.status = status;
  r.description = std::move(description);
  return r;
}

// The folder as a normal absolute path without a trailing separator.
fs::path NormalFolder(const std::string& folder) {
  fs::path p = fs::path(folder).lexically_normal();
  if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
  return p;
}

// A file the helper names must be a regular file (not a link) directly in the work folder.
bool InFolder(const std::string& file, const fs::path& folder) {
  const fs::path p(file);
  if (!p.is_absolute() || p.lexically_normal() != p || p.parent_path() != folder) return false;
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(p, ec));
}

OfficeResult::Status FromAnswer(protocol::AnswerStatus status) {
  switch (status) {
    case protocol::AnswerStatus::Ok: return OfficeResult::Status::Ok;
    case protocol::AnswerStatus::PasswordRequired: return OfficeResult::Status::PasswordRequired;
    case protocol::AnswerStatus::WrongPassword: return OfficeResult::Status::WrongPassword;
    case protocol::AnswerStatus::Damaged: return OfficeResult::Status::Damaged;
    case protocol::AnswerStatus::Unsupported: return OfficeResult::Status::Unsupported;
    default: return OfficeResult::Status::HelperFailed;
  }
}

OfficeKind FromAnswer(protocol::AnswerKind kind) {
  switch (kind) {
    case protocol::AnswerKind::Spreadsheet: return OfficeKind::Spreadsheet;
    case protocol::AnswerKind::Presentation: return OfficeKind::Presentation;
    case protocol::AnswerKind::Drawing: return OfficeKind::Drawing;
    default: return OfficeKind::Text;
  }
}

}  // namespace

std::string ThreadBudgetUser() {
  const std::shared_ptr<platform::security::Token> token = platform::security::CurrentThreadToken();
  if (!token) return {};
  const platform::security::TokenInfo& info = token->Info();
  if (info.user.empty()) return info.userSid.ToString();
  return ToLowerAscii(info.domain.empty() ? info.user : info.domain + "\\" + info.user);
}

void HeedPoolQuiet(HelperBudget& budget, const std::string& user) {
  if (!platform::process::ThreadUserQuiet()) budget.MarkBusy(user);
}

platform::process::ChildLimits OfficeConverterConfig::DefaultLimits() {
  platform::process::ChildLimits limits;
  limits.addressSpaceBytes = 4ull << 30;
  limits.cpuSeconds = 300;
  limits.fileSizeBytes = 256ull << 20;
  return limits;
}

struct OfficeConverter::Impl {
  using Clock = std::chrono::steady_clock;

  OfficeConverterConfig config;
  ChildHelper helper;
  std::uint64_t helperCap = 0;  // the address-space cap the running helper was started under
  std::uint64_t helperLimit = 0;  // the running helper's address-space limit now (at most its cap)
  int conversions = 0;
  bool hangNext = false;
  bool spinNext = false;
  bool converting = false;  // within Convert: the helper's work may give way
  bool gaveWay = false;     // this conversion's helper gave way: it is retired when it ends

  Clock::time_point Now() const { return config.clock ? config.clock() : Clock::now(); }

  // Waits (at most until `deadline`, real time) for the helper's next frame, which the caller
  // then receives; while converting, the helper gives way once it has worked giveWayAfter since
  // `since` (the converter's clock).
  void AwaitGivingWay(Clock::time_point since, Clock::time_point deadline) {
    if (!converting || gaveWay || config.giveWayAfter.count() <= 0) return;
    const Clock::time_point giveWayAt = since + config.giveWayAfter;
    for (;;) {
      const Clock::time_point now = Now();
      if (now >= giveWayAt) {
        gaveWay = true;
        helper.LowerPriority(config.giveWayNiceness);
        // The thread's pool no longer counts this thread as one of its own: it starts another
        // for the next view while this long conversion runs on.
        platform::process::ThreadGivesWay();
        return;
      }
      const Clock::time_point real = Clock::now();
      if (real >= deadline || helper.AwaitAnswer(std::min(deadline, real + (giveWayAt - now)))) return;
    }
  }

  // The cap a helper started now runs under: the configured one, or, with none and a budget,
  // the whole budget (0: none).
  std::uint64_t CapForStart() const {
    if (config.limits.addressSpaceBytes > 0 || !config.budget) return config.limits.addressSpaceBytes;
    return config.budget->Budget();
  }

  // Starts a helper when none runs (held to `heldToBytes` of address space when that is below
  // its cap). False with a description for the user when it cannot. A start for a conversion
  // holds that conversion's room (`held`): one that gives way may then be ended early like the
  // conversion (`endedEarly` tells).
  bool EnsureStarted(std::string& description, std::uint64_t heldToBytes = 0, HelperBudget::Reservation* held = nullptr,
                     bool* endedEarly = nullptr) {
    if (helper.Running()) return true;
    conversions = 0;
    platform::process::ChildLimits limits = config.limits;
    limits.addressSpaceBytes = CapForStart();
    limits.addressSpaceStartBytes =
        heldToBytes != 0 && (limits.addressSpaceBytes == 0 || heldToBytes < limits.addressSpaceBytes) ? heldToBytes : 0;
    if (limits.addressSpaceBytes == 0) limits.addressSpaceStartBytes = 0;  // nothing to hold it under
    std::string error;
    std::error_code ec;
    const fs::path tmp = fs::path(config.profileFolder) / "tmp";
    fs::create_directories(tmp, ec);
    if (ec || !WriteOfficeProfile(config.profileFolder, error, OfficeSetupVersion(kDefaultOfficeProgramFolder))) {
      description = "The document converter could not prepare its profile.";
      return false;
    }
    platform::process::ChildSpec spec;
    spec.program = config.helperProgram;
    spec.arguments = {config.profileFolder};
    spec.environment = {"HOME=" + config.profileFolder, "TMPDIR=" + tmp.string(), "LANG=C.UTF-8",
                        "SAL_USE_VCLPLUGIN=svp", "SAL_ENABLE_FILE_LOCKING=0", "PATH=/usr/bin:/bin"};
    spec.workingDirectory = tmp.string();
    spec.limits = limits;
    const Clock::time_point started = Now();
    if (!helper.Start(spec, error)) {
      description = "The document converter could not be started.";
      return false;
    }
    helperCap = limits.addressSpaceBytes;
    helperLimit = limits.addressSpaceStartBytes != 0 ? limits.addressSpaceStartBytes : helperCap;
    std::string frame;
    const auto deadline = std::chrono::steady_clock::now() + std::max<std::chrono::milliseconds>(config.timeLimit, kStartLimit);
    AwaitGivingWay(started, deadline);
    if (gaveWay && held != nullptr && AwaitOrEndEarly(*held, deadline)) {
      helper.Kill();
      if (endedEarly != nullptr) *endedEarly = true;
      description = "The conversion took longer than the time limit allows.";
      return false;
    }
    if (helper.Receive(frame, deadline, protocol::kMaxAnswerBytes) != ChildHelper::Status::Ok) {
      helper.Kill();
      description = "The document converter did not start.";
      return false;
    }
    const std::optional<protocol::Answer> ready = protocol::ParseAnswer(frame);
    if (!ready || ready->status != protocol::AnswerStatus::Ready) {
      helper.Kill();
      description = "The document converter did not start.";
      return false;
    }
    return true;
  }

  static OfficeResult OverBudget() {
    return FromOutside(Failed(OfficeResult::Status::OverBudget,
                              "The server has no memory to spare for this conversion now; try again later."));
  }

  static OfficeResult FromOutside(OfficeResult result) {
    result.fromOutside = true;
    return result;
  }

  // `processorAtSend`: the helper's processor time when it was given the document (none: not
  // known, or the exchange was ended from outside anyway).
  OfficeResult ExchangeFailed(ChildHelper::Status status,
                              std::optional<std::chrono::milliseconds> processorAtSend = std::nullopt) {
    helper.Kill();  // already done by the helper object on every failure; kept for clarity
    if (status == ChildHelper::Status::TimedOut) {
      OfficeResult timedOut =
          Failed(OfficeResult::Status::TimedOut, "The conversion took longer than the time limit allows.");
      // A helper that used less than half of the limit in processor time did not spend it on
      // the document: it was stopped, hung asleep, or the machine had no processor for it. Not
      // the document's result: the next view converts it again.
      const std::optional<std::chrono::milliseconds> atLimit = helper.ProcessorTime();
      if (processorAtSend && atLimit && *atLimit - *processorAtSend < config.timeLimit / 2) {
        timedOut = FromOutside(std::move(timedOut));
        timedOut.description += " The converter had little processor time meanwhile.";
      }
      return timedOut;
    }
    if (status == ChildHelper::Status::BadAnswer)
      return Failed(OfficeResult::Status::HelperFailed, "The document converter gave an answer that was refused.");
    if (helper.EndedByStop()) {
      OfficeResult ended = FromOutside(
          Failed(OfficeResult::Status::HelperFailed, "The conversion was ended because the server is stopping."));
      ended.endedByStop = true;
      return ended;
    }
    return FromOutside(Failed(OfficeResult::Status::HelperFailed, "The document converter stopped during the conversion."));
  }

  // Checks and maps a parsed answer; any file outside the work folder refuses the whole answer
  // (HelperFailed).
  OfficeResult Map(protocol::Answer answer, const OfficeRequest& request) {
    OfficeResult r;
    r.status = FromAnswer(answer.status);
    r.description = std::move(answer.description);
    r.kind = FromAnswer(answer.kind);
    if (r.status != OfficeResult::Status::Ok) {
      if (r.description.empty()) r.description = "The document could not be converted.";
      return r;
    }
    const fs::path folder = NormalFolder(request.workFolder);
    if (!answer.htmlFile.empty() && !InFolder(answer.htmlFile, folder))
      return Failed(OfficeResult::Status::HelperFailed, "The document converter's output was refused.");
    for (const auto& picture : answer.slidePictures)
      if (!InFolder(picture, folder))
        return Failed(OfficeResult::Status::HelperFailed, "The document converter's output was refused.");
    r.pageTexts = std::move(answer.pageTexts);
    r.htmlFile = std::move(answer.htmlFile);
    r.htmlPageStarts = std::move(answer.htmlPageStarts);
    r.sheets = std::move(answer.sheets);
    r.slidePictures = std::move(answer.slidePictures);
    r.slideTexts = std::move(answer.slideTexts);
    return r;
  }

  OfficeResult Convert(const OfficeRequest& request) {
    converting = true;
    gaveWay = false;
    OfficeResult result = ConvertOnce(request);
    converting = false;
    if (std::exchange(gaveWay, false)) {
      // It ran this conversion at the lower priority, which it cannot leave: retired.
      helper.Kill();
      result.gaveWay = true;
    }
    return result;
  }

  OfficeResult ConvertOnce(const OfficeRequest& request) {
    if (request.type != 1 && request.type != 2)
      return Failed(OfficeResult::Status::Unsupported, "This conversion type is not supported.");
    if (!fs::path(request.source).is_absolute() || !fs::path(request.workFolder).is_absolute())
      return Failed(OfficeResult::Status::HelperFailed, "The document could not be converted.");
    // Held from before the helper starts (or, kept idle, has the document) until this conversion
    // ends, however it ends (a helper that failed is killed and reaped before). The helper idle
    // again holds none.
    std::optional<HelperBudget::Reservation> held;
    if (config.budget) {
      // A helper started under a budget since lowered below its cap is replaced; a cap the
      // budget can never hold fails before any helper is started for it.
      if (helper.Running() && helperCap > config.budget->Budget()) helper.Kill();
      const std::uint64_t cap = helper.Running() ? helperCap : CapForStart();
      if (cap == 0 || cap > config.budget->Budget()) return OverBudget();
      // Room first, then a helper: a helper started, or kept idle, while its conversion waits for
      // room would live outside the budget, and a crowd's threads (a pool starts more of them as
      // long conversions give way) would each keep one. So with no room at once the idle helper
      // is stopped, and none is started before the room is granted.
      const std::string user = config.budgetUser ? config.budgetUser() : ThreadBudgetUser();
      HeedPoolQuiet(*config.budget, user);
      held = config.budget->Reserve(user, cap, LeastCap(cap), std::chrono::steady_clock::now() + config.budgetWait,
                                    [this] { helper.Kill(); });
      if (!held) return OverBudget();
    }
    std::string description;
    bool endedEarly = false;
    if (!EnsureStarted(description, held ? held->Bytes() : 0, held ? &*held : nullptr, &endedEarly)) {
      // Ended early while its helper started (it gave way): answered as a conversion ended early.
      if (endedEarly) return FromOutside(Failed(OfficeResult::Status::TimedOut, description));
      return FromOutside(Failed(OfficeResult::Status::HelperFailed, description));
    }
    // The reservation's room (never above the cap of the helper now running), or the whole cap
    // (a helper started held lower gets it now).
    if (!HoldHelperTo(held ? std::min(held->Bytes(), helperCap) : helperCap, description))
      return Failed(OfficeResult::Status::HelperFailed, description);
    // Granted less than the whole cap: a helper that dies now most likely ran out of it.
    const bool smallerCap = held && held->Bytes() < helperCap;

    protocol::Request wire;
    wire.source = request.source;
    wire.workFolder = NormalFolder(request.workFolder).string();
    wire.type = request.type;
    wire.password = request.password;
    wire.maxPages = std::clamp(request.maxPages, 0, 100000);
    wire.hang = std::exchange(hangNext, false);
    wire.spin = std::exchange(spinNext, false);

    const auto deadline = std::chrono::steady_clock::now() + config.timeLimit;
    const Clock::time_point sent = Now();
    const std::optional<std::chrono::milliseconds> processorAtSend = helper.ProcessorTime();
    ChildHelper::Status status = helper.Send(protocol::EncodeRequest(wire), deadline);
    if (status == ChildHelper::Status::Ok) {
      std::string frame;
      AwaitGivingWay(sent, deadline);
      if (gaveWay && held && AwaitOrEndEarly(*held, deadline, sent + config.giveWayAfter)) {
        // A view of a user who runs no conversion found the budget full: this one, longest past
        // its give-way time, ends now as one past the time limit, and its room goes to that view.
        // Ended from outside, not by the document: the next view of it converts again.
        return FromOutside(ExchangeFailed(ChildHelper::Status::TimedOut));
      }
      status = helper.Receive(frame, deadline, protocol::kMaxAnswerBytes);
      if (status == ChildHelper::Status::Ok) return Answered(frame, request);
    }
    if (smallerCap && status == ChildHelper::Status::Died) {
      helper.Kill();
      return OverBudget();
    }
    return ExchangeFailed(status, processorAtSend);
  }

  // After giving way: waits for the helper's answer until `deadline`, looking every
  // kEndedEarlyLook whether the budget asked this conversion to end early. True when it did
  // (and no answer had come).
  // From `longAt` on (the document has kept its helper past the give-way time; the helper's start
  // does not count) the user's use is marked long, once.
  bool AwaitOrEndEarly(HelperBudget::Reservation& held, std::chrono::steady_clock::time_point deadline,
                       Clock::time_point longAt = Clock::time_point::max()) {
    held.GaveWay();
    bool markedLong = false;
    for (;;) {
      if (!markedLong && Now() >= longAt) {
        held.RanLong();
        markedLong = true;
      }
      if (held.EndedEarly()) return true;
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline || helper.AwaitAnswer(std::min(deadline, now + kEndedEarlyLook))) return false;
    }
  }

  // Whether the request's work folder or the helper's temporary folder (where the office suite
  // may stage its output) is on a device with no room left.
  bool NoRoomLeft(const OfficeRequest& request) const {
    const std::function<bool(const std::string&)> probe = config.noRoomLeft ? config.noRoomLeft : DeviceHasNoRoom;
    return probe(NormalFolder(request.workFolder).string()) || probe((fs::path(config.profileFolder) / "tmp").string());
  }

  // The least of `cap` a conversion takes from the spare room of a user holding nothing.
  std::uint64_t LeastCap(std::uint64_t cap) const {
    if (config.budgetLeastShare <= 0 || config.budgetLeastShare >= 100) return cap;
    return std::max<std::uint64_t>(1, cap / 100 * static_cast<std::uint64_t>(config.budgetLeastShare));
  }

  // Holds the running helper's address space to `bytes` for the conversion it is given next. A
  // helper that has mapped more already would fail at once: it is replaced by a fresh one, held
  // to it from its first document. False with a description when no helper can be so held.
  bool HoldHelperTo(std::uint64_t bytes, std::string& description) {
    if (bytes == helperLimit) return true;
    if (bytes < helperLimit && helper.AddressSpaceBytes() >= bytes) {
      helper.Kill();
      if (!EnsureStarted(description)) return false;
      if (bytes == helperLimit) return true;
    }
    if (!helper.LimitAddressSpace(bytes)) {
      helper.Kill();
      description = "The document converter could not be started.";
      return false;
    }
    helperLimit = bytes;
    return true;
  }

  OfficeResult Answered(const std::string& frame, const OfficeRequest& request) {
    std::optional<protocol::Answer> answer = protocol::ParseAnswer(frame);
    if (!answer || answer->status == protocol::AnswerStatus::Ready) {
      helper.Kill();
      return Failed(OfficeResult::Status::HelperFailed, "The document converter gave an answer that was refused.");
    }
    const bool ok = answer->status == protocol::AnswerStatus::Ok;
    const bool failed = answer->status == protocol::AnswerStatus::Failed;
    OfficeResult result = Map(std::move(*answer), request);
    if (failed && NoRoomLeft(request)) {
      // The export could not be written: the device's fault, not the document's.
      result = FromOutside(std::move(result));
      result.noRoomLeft = true;
      result.description += " No space is left on the device.";
    }
    if (ok && result.status != OfficeResult::Status::Ok) {
      // It named a file outside the work folder: a helper that does that is not trusted again.
      helper.Kill();
      return result;
    }
    // A helper that has read many hostile documents, or grown, is replaced before the next one.
    if (++conversions >= config.restartAfterConversions ||
        (config.restartAboveResidentBytes > 0 && helper.ResidentBytes() > config.restartAboveResidentBytes))
      helper.Kill();
    return result;
  }
};

OfficeConverter::OfficeConverter(OfficeConverterConfig config) : impl_(std::make_unique<Impl>()) {
  impl_->config = std::move(config);
}

OfficeConverter::~OfficeConverter() { Stop(); }

OfficeResult OfficeConverter::Convert(const OfficeRequest& request) { return impl_->Convert(request); }

bool OfficeConverter::Start(std::string& description, std::uint64_t heldToBytes) {
  return impl_->EnsureStarted(description, heldToBytes);
}

void OfficeConverter::Stop() { impl_->helper.Kill(); }

pid_t OfficeConverter::HelperPid() const { return impl_->helper.Running() ? impl_->helper.Pid() : 0; }

std::uint64_t OfficeConverter::HelperResidentBytes() const { return impl_->helper.ResidentBytes(); }

void OfficeConverter::HangNextForTest() { impl_->hangNext = true; }

void OfficeConverter::SpinNextForTest() { impl_->spinNext = true; }

}  // namespace quodeck::office
