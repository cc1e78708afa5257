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
//    nothing is written behind our back or outside the work folder).
#pragma once

#include <string>

namespace quodeck::office {

// Writes <profileFolder>/user/registrymodifications.xcu (folders made as needed), replacing any
// earlier one. False with `error` set when the folder cannot be made or the file written.
bool WriteOfficeProfile(const std::string& profileFolder, std::string& error);

// The profile's settings file as text (what WriteOfficeProfile writes).
std::string OfficeProfileSettings();

}  // namespace quodeck::office
