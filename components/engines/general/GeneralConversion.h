// The work of the general engine, without its component face (GeneralEngine.h): one
// conversion by its road, with everything it needs from outside handed in (GeneralSetup), so
// a test can run it with its own helpers and folders.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "abi/ErrorNumbers.h"
#include "components/engines/general/DocumentRoad.h"
#include "components/engines/general/ZipDirectory.h"
#include "components/engines/office/HelperBudget.h"
#include "components/engines/text/TextConversion.h"

namespace quodeck::general {

// The product error numbers of the engine's failures (EngineErrorHresult); GeneralEngine.h
// says when each is given.
namespace general_error {
inline constexpr std::uint32_t kUnreadable = error_number::kUnreadable;
inline constexpr std::uint32_t kPdfPasswordRequired = error_number::kUnreadable;
inline constexpr std::uint32_t kTooLarge = error_number::kTooLarge;
inline constexpr std::uint32_t kNotRecognised = error_number::kNotRecognised;
inline constexpr std::uint32_t kDamaged = error_number::kDamaged;
inline constexpr std::uint32_t kNotWritten = error_number::kNotWritten;
inline constexpr std::uint32_t kHelperFailed = error_number::kHelperFailed;
inline constexpr std::uint32_t kNoConverter = error_number::kNotSupported;
inline constexpr std::uint32_t kPasswordRequired = error_number::kPasswordRequired;
// Passing failures only (PassingEngineErrorHresult): the output found no room on the device;
// the server is busy (a helper that could not start, died, hung or was ended).
inline constexpr std::uint32_t kNotSaved = error_number::kNotSaved;
inline constexpr std::uint32_t kServerBusy = error_number::kServerBusy;
}  // namespace general_error

// The values of the class id's registry entry read below.
inline constexpr char kTimeLimitValue[] = "ConversionTimeLimit";
inline constexpr char kMemoryShareValue[] = "HelperMemoryShare";

struct GeneralOptions {
  textengine::ConversionOptions text;
  int conversionType = 1;  // 178: 2 rich, anything else text
  std::string password;    // 203: empty when none was given
  bool wordPartial = false;  // 227
  int wordPartialPages = 0;  // 228
};

struct GeneralSetup {
  std::string officeHelper;  // absolute path of quodeck-office-helper ("": the office road is closed)
  std::string pdfHelper;     // absolute path of quodeck-pdf-helper
  std::string stateFolder;   // <root>/var/engines ("": the office road is closed)
  std::chrono::milliseconds timeLimit{60000};
  ZipLimits zip;
  // The memory budget the office helpers share (OfficeConverter.h); null: none. Past it an
  // office conversion fails with 49.
  office::HelperBudget* officeBudget = nullptr;
  // An office conversion past this gives way: its helper runs the rest at a lower priority and
  // is retired after it (OfficeConverterConfig::giveWayAfter); 0: never.
  std::chrono::milliseconds officeGiveWayAfter{0};
};

// The engine's give-way time: past a few seconds an office conversion is a long one (an
// ordinary document takes well under a second), which leaves the processors to the short ones.
inline constexpr std::chrono::seconds kOfficeGiveWayAfter{3};

// The road `bytes` (of a document named `documentName`) take, or a failure (30 or 46) when it
// is a ZIP archive that does not pass its check.
textengine::Outcome ChooseRoad(const std::string& documentName, std::string_view bytes, const ZipLimits& zip,
                               RoadChoice& choice);

// Converts `source` into the page file `output` (absolute UTF-8 paths).
textengine::Outcome ConvertGeneral(const std::string& source, const std::string& output, const GeneralOptions& options,
                                   const GeneralSetup& setup, const textengine::EngineLimits& limits);

// The time limit the class id's registry entry sets (REG_DWORD "ConversionTimeLimit", in
// seconds, at most a day), or 60 s when it sets none (or 0).
std::chrono::milliseconds ConversionTimeLimit(const std::string& classId);

// The office helpers' memory budget the class id's registry entry sets: the REG_DWORD
// "HelperMemoryShare" is the percent of `physicalBytes` the helpers may hold between them
// (above 100: 100), half when it sets none (or 0).
std::uint64_t OfficeHelperBudget(const std::string& classId, std::uint64_t physicalBytes);

}  // namespace quodeck::general
