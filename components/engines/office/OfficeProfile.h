// The office helper's user profile: the settings that make a hostile document harmless to
// open. Written by the client before every helper start (the helper's own writes to its profile
// never survive a restart, so a document cannot leave settings behind for the next one).
//
// What it sets, and why:
//  - macros: security level "very high" and macro execution disabled, so no document macro or
//    event script runs whatever the document claims;
//  - links: text documents and spreadsheets never update links on load, untrusted referer links
//    (pictures, sections, data sources pointing outside) are blocked, and every proxy points at
//    a dead loopback port, so nothing is fetched from the network;
//  - spreadsheets are not recalculated on load (a formula cannot reach out while loading);
//  - no first-start wizard, no auto-recovery and no lock file beside the document (nothing asks,
//    nothing is written behind our back or outside the work folder);
//  - given the office's version, the profile says it already ran that version: a profile new to
//    a version makes the office run its graphics self-test at start, seconds of CPU at every
//    helper start since the profile is rewritten each time.
#pragma once

#include <string>
#include <string_view>

namespace quodeck::office {

// The office the helper loads when it is given no program folder (the client never gives one).
inline constexpr const char* kDefaultOfficeProgramFolder = "/usr/lib/libreoffice/program";

// Writes <profileFolder>/user/registrymodifications.xcu (folders made as needed), replacing any
// earlier one. `officeVersion` is OfficeSetupVersion's answer, or empty when unknown. False with
// `error` set when the folder cannot be made or the file written.
bool WriteOfficeProfile(const std::string& profileFolder, std::string& error,
                        std::string_view officeVersion = {});

// The profile's settings file as text (what WriteOfficeProfile writes).
std::string OfficeProfileSettings(std::string_view officeVersion = {});

// The installed office's setup version ("7.4"), read from its registry beside `programFolder`
// (<program>/../share/registry/main.xcd, or Debian's share/.registry). Empty when the file is
// missing or the value is not digits and dots: the caller then writes no version.
std::string OfficeSetupVersion(const std::string& programFolder);

}  // namespace quodeck::office
