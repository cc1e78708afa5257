#include "components/engines/office/OfficeConverter.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "components/engines/office/HelperProtocol.h"
#include "components/engines/office/OfficeProfile.h"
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
  int conversions = 0;
  bool hangNext = false;
  bool spinNext = false;

  // The cap a helper started now runs under: the configured one, or, with none and a budget, the
  // budget's share (0: none).
  std::uint64_t CapForStart() const {
    if (config.limits.addressSpaceBytes > 0 || !config.budget) return config.limits.addressSpaceBytes;
    return config.budget->CurrentLimits().shareBytes;
  }

  // The helper's processor time now (the configured reader's, or the helper's own accounting).
  std::optional<std::chrono::milliseconds> ProcessorNow() const {
    return config.processorTime ? config.processorTime() : helper.ProcessorTime();
  }

  // Starts a helper when none runs (`low`: at the lower priority from its start). False with a
  // description for the user when it cannot.
  // `low`: start at the lower priority. `view`, when given, is asked while the helper starts
  // (seconds of processor): a view whose user stops being one the warm spare is for (a crowd's
  // first view looks like a reader's until his others come) lowers the start's priority, and
  // `low` turns true.
  bool EnsureStarted(std::string& description, bool& low, const ViewAdmission* view = nullptr) {
    if (helper.Running()) return true;
    conversions = 0;
    platform::process::ChildLimits limits = config.limits;
    limits.addressSpaceBytes = CapForStart();
    limits.addressSpaceStartBytes = 0;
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
    if (!helper.Start(spec, error)) {
      description = "The document converter could not be started.";
      return false;
    }
    if (low) helper.LowerPriority(config.giveWayNiceness);
    helperCap = limits.addressSpaceBytes;
    std::string frame;
    const auto deadline = Clock::now() + std::max<std::chrono::milliseconds>(config.timeLimit, kStartLimit);
    while (view != nullptr && !low && helper.Running() && Clock::now() < deadline &&
           !helper.AwaitAnswer(std::min(deadline, Clock::now() + config.look))) {
      if (!view->MayUseSpare()) {
        low = true;
        helper.LowerPriority(config.giveWayNiceness);
      }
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

  // `spentOnDocument`: the helper's processor time since it was given the document, when known;
  // `ranLow`: it ran the document at the lower priority (it gave way, or was a crowd's).
  OfficeResult ExchangeFailed(ChildHelper::Status status,
                              std::optional<std::chrono::milliseconds> spentOnDocument = std::nullopt,
                              bool ranLow = false) {
    helper.Kill();  // already done by the helper object on every failure; kept for clarity
    if (status == ChildHelper::Status::TimedOut) {
      OfficeResult timedOut =
          Failed(OfficeResult::Status::TimedOut, "The conversion took longer than the time limit allows.");
      // A helper that used less than half of the limit in processor time did not spend it on
      // the document: it was stopped, hung asleep, or the machine had no processor for it. Not
      // the document's result: the next view converts it again.
      if (spentOnDocument && *spentOnDocument < config.timeLimit / 2) {
        timedOut = FromOutside(std::move(timedOut));
        timedOut.description += " The converter had little processor time meanwhile.";
      } else if (ranLow) {
        // It ran at the lower priority for the other users' views, by the admission's rules:
        // however much it spent, it did not have the processors the limit supposes. The next view
        // runs it as a document the server failed before (not lowered, not given way).
        timedOut = FromOutside(std::move(timedOut));
        timedOut.description += " The converter ran at the lower priority for other users' views meanwhile.";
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

  OfficeResult Convert(const OfficeRequest& request, ViewAdmission& view) {
    bool gaveWay = false;
    bool ranLow = false;
    OfficeResult result = ConvertOnce(request, view, gaveWay, ranLow);
    // Not the document's doing: the owner remembers it, so its next view is not failed so.
    if (result.fromOutside && !result.endedByStop) view.Failed();
    if (gaveWay || ranLow) {
      // It ran this conversion at the lower priority, which it cannot leave: retired.
      helper.Kill();
      result.gaveWay = gaveWay;
    }
    return result;
  }

  // How watching a helper at work ended.
  enum class Watched { Answered, TimedOut, EndedForOthers, PastItsCap };

  // Waits for the helper's answer until `deadline`, looking every `look` at what it spends:
  // its processor time goes to the view's admission (which may say give way: the helper then
  // runs on at the lower priority and `gaveWay` turns true), its resident memory to the
  // budget's guard (which may end it). `spent` comes back as the processor time it spent on the
  // document (when its accounting could be read).
  Watched Watch(ViewAdmission& view, HelperBudget::Place* place, Clock::time_point deadline,
                std::optional<std::chrono::milliseconds> atSend, bool& gaveWay,
                std::optional<std::chrono::milliseconds>& spent) {
    std::optional<std::chrono::milliseconds> told = atSend;  // what the admission was told up to
    const auto tell = [&] {
      const std::optional<std::chrono::milliseconds> now = ProcessorNow();
      if (!now || !told) return;
      if (atSend) spent = *now - *atSend;
      if (*now <= *told) return;
      const bool giveWay = view.Spent(std::chrono::duration_cast<std::chrono::microseconds>(*now - *told));
      told = now;
      if (giveWay && !gaveWay) {
        gaveWay = true;
        helper.LowerPriority(config.giveWayNiceness);
        if (place != nullptr) place->GaveWay();
      }
    };
    for (;;) {
      const Clock::time_point now = Clock::now();
      if (now >= deadline) {
        tell();
        return Watched::TimedOut;
      }
      const bool answered = helper.AwaitAnswer(std::min(deadline, now + config.look));
      tell();
      if (answered) return Watched::Answered;
      if (place != nullptr) {
        place->Resident(helper.ResidentBytes());
        switch (place->Ended()) {
          case HelperBudget::EndCause::ForOthers:
            return Watched::EndedForOthers;
          case HelperBudget::EndCause::OwnCap:
            return Watched::PastItsCap;
          case HelperBudget::EndCause::None:
            break;
        }
      }
    }
  }

  OfficeResult ConvertOnce(const OfficeRequest& request, ViewAdmission& view, bool& gaveWay, bool& ranLow) {
    if (request.type != 1 && request.type != 2)
      return Failed(OfficeResult::Status::Unsupported, "This conversion type is not supported.");
    if (!fs::path(request.source).is_absolute() || !fs::path(request.workFolder).is_absolute())
      return Failed(OfficeResult::Status::HelperFailed, "The document could not be converted.");
    // Held from before the helper starts (or, kept idle, has the document) until this conversion
    // ends, however it ends (a helper that failed is killed and reaped before). The helper idle
    // again holds none.
    std::optional<HelperBudget::Place> place;
    if (config.budget) {
      // Room first, then a helper: a helper started, or kept idle, while its conversion waits for
      // room would live outside the budget, and a crowd's threads would each keep one. So with no
      // room at once the idle helper is stopped, and none is started before the place is granted.
      place = config.budget->Admit(view, Clock::now() + config.budgetWait, [this] { helper.Kill(); });
      if (!place) return OverBudget();
    }
    std::string description;
    // A view the warm spare is not for (a crowd's) converts at the lower priority: its helper
    // starts so (a crowd's office starts, each seconds of processor, must not slow the warm
    // spare's start or a quiet user's letter), and an idle helper a quiet user's view left on
    // this thread is lowered before it takes the crowd's document (else a flood converts at the
    // normal priority beside the reader's letter until it gives way). It cannot go back up:
    // retired when its conversion ends.
    ranLow = !view.MayUseSpare();
    if (ranLow && helper.Running()) helper.LowerPriority(config.giveWayNiceness);
    if (!EnsureStarted(description, ranLow, &view)) {
      return FromOutside(Failed(OfficeResult::Status::HelperFailed, description));
    }
    if (place) place->Resident(helper.ResidentBytes());

    protocol::Request wire;
    wire.source = request.source;
    wire.workFolder = NormalFolder(request.workFolder).string();
    wire.type = request.type;
    wire.password = request.password;
    wire.maxPages = std::clamp(request.maxPages, 0, 100000);
    wire.hang = std::exchange(hangNext, false);
    wire.spin = std::exchange(spinNext, false);

    const auto deadline = Clock::now() + config.timeLimit;
    const std::optional<std::chrono::milliseconds> atSend = ProcessorNow();
    std::optional<std::chrono::milliseconds> spent;
    ChildHelper::Status status = helper.Send(protocol::EncodeRequest(wire), deadline);
    if (status == ChildHelper::Status::Ok) {
      switch (Watch(view, place ? &*place : nullptr, deadline, atSend, gaveWay, spent)) {
        case Watched::Answered: {
          std::string frame;
          status = helper.Receive(frame, deadline, protocol::kMaxAnswerBytes);
          if (status == ChildHelper::Status::Ok) return Answered(frame, request);
          break;
        }
        case Watched::TimedOut:
          status = ChildHelper::Status::TimedOut;
          break;
        case Watched::EndedForOthers:
          // The helpers together held more than their share, this one had grown the most: ended
          // for the others, from outside. The next view of it converts again (and is never ended
          // so again).
          helper.Kill();
          return OverBudget();
        case Watched::PastItsCap:
          helper.Kill();
          return Failed(OfficeResult::Status::TooLarge, "The document needs more memory than a converter may have.");
      }
    }
    return ExchangeFailed(status, spent, gaveWay || ranLow);
  }

  // Whether the request's work folder or the helper's temporary folder (where the office suite
  // may stage its output) is on a device with no room left.
  bool NoRoomLeft(const OfficeRequest& request) const {
    const std::function<bool(const std::string&)> probe = config.noRoomLeft ? config.noRoomLeft : DeviceHasNoRoom;
    return probe(NormalFolder(request.workFolder).string()) || probe((fs::path(config.profileFolder) / "tmp").string());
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

OfficeResult OfficeConverter::Convert(const OfficeRequest& request, ViewAdmission& view) {
  return impl_->Convert(request, view);
}

OfficeResult OfficeConverter::Convert(const OfficeRequest& request) {
  ViewAdmission alone;
  return impl_->Convert(request, alone);
}

bool OfficeConverter::Start(std::string& description) {
  bool low = false;
  return impl_->EnsureStarted(description, low);
}

void OfficeConverter::Stop() { impl_->helper.Kill(); }

pid_t OfficeConverter::HelperPid() const { return impl_->helper.Running() ? impl_->helper.Pid() : 0; }

std::uint64_t OfficeConverter::HelperResidentBytes() const { return impl_->helper.ResidentBytes(); }

void OfficeConverter::HangNextForTest() { impl_->hangNext = true; }

void OfficeConverter::SpinNextForTest() { impl_->spinNext = true; }

}  // namespace quodeck::office
