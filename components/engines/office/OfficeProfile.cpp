/*
 * Turns a fixed table of settings into the XML text of an office profile, writes that text to
 * disk, and looks up the installed office's version in its registry. The version is looked up
 * first, and the caller hands the answer to the writer, which passes it on to the text builder.
 * One check on the version's characters guards both ends, the lookup and the building. No state is
 * kept between calls, so the same version gives the same text.
 */
#include "components/engines/office/OfficeProfile.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace quodeck::office {
namespace {

struct Setting {
  const char* path;
  const char* name;
  const char* type;  // xs type
  const char* value;
};

// A port nothing listens on (discard), on loopback: a proxy that refuses every connection.
constexpr Setting kSettings[] = {
    {"/org.openoffice.Office.Common/Security/Scripting", "MacroSecurityLevel", "xs:int", "3"},
    {"/org.openoffice.Office.Common/Security/Scripting", "DisableMacrosExecution", "xs:boolean", "true"},
    {"/org.openoffice.Office.Common/Security/Scripting", "BlockUntrustedRefererLinks", "xs:boolean", "true"},
    // Writer: 0 never update links; Calc: 1 never.
    {"/org.openoffice.Office.Writer/Content/Update", "Link", "xs:int", "0"},
    {"/org.openoffice.Office.Calc/Content/Update", "Link", "xs:int", "1"},
    // Recalculation on load: 1 never.
    {"/org.openoffice.Office.Calc/Formula/Load", "OOXMLRecalcMode", "xs:int", "1"},
    {"/org.openoffice.Office.Calc/Formula/Load", "ODFRecalcMode", "xs:int", "1"},
    {"/org.openoffice.Inet/Settings", "ooInetProxyType", "xs:int", "1"},
    {"/org.openoffice.Inet/Settings", "ooInetHTTPProxyName", "xs:string", "127.0.0.1"},
    {"/org.openoffice.Inet/Settings", "ooInetHTTPProxyPort", "xs:int", "9"},
    {"/org.openoffice.Inet/Settings", "ooInetHTTPSProxyName", "xs:string", "127.0.0.1"},
    {"/org.openoffice.Inet/Settings", "ooInetHTTPSProxyPort", "xs:int", "9"},
    {"/org.openoffice.Inet/Settings", "ooInetFTPProxyName", "xs:string", "127.0.0.1"},
    {"/org.openoffice.Inet/Settings", "ooInetFTPProxyPort", "xs:int", "9"},
    {"/org.openoffice.Inet/Settings", "ooInetNoProxy", "xs:string", ""},
    {"/org.openoffice.Office.Common/Misc", "FirstRun", "xs:boolean", "false"},
    // No lock file beside the document: the helper writes only into its work folder.
    {"/org.openoffice.Office.Common/Misc", "UseDocumentOOoLockFile", "xs:boolean", "false"},
    {"/org.openoffice.Office.Common/Misc", "UseDocumentSystemFileLocking", "xs:boolean", "false"},
    {"/org.openoffice.Setup/Office", "ooSetupInstCompleted", "xs:boolean", "true"},
    {"/org.openoffice.Office.Recovery/AutoSave", "Enabled", "xs:boolean", "false"},
    {"/org.openoffice.Office.Recovery/RecoveryInfo", "Enabled", "xs:boolean", "false"},
};

// Nothing is escaped here, so path, name and value must hold no XML special characters. The
// table's constants hold none, and the version goes through IsVersion first.
void AppendItem(std::string& out, std::string_view path, std::string_view name, std::string_view value) {
  out += "<item oor:path=\"";
  out += path;
  out += "\"><prop oor:name=\"";
  out += name;
  out += "\" oor:op=\"fuse\"><value>";
  out += value;
  out += "</value></prop></item>\n";
}

// Accepts 1 to 16 characters, digits and dots only: "7.4" passes, "7.4-rc" and an empty text do
// not.
bool IsVersion(std::string_view text) {
  if (text.empty() || text.size() > 16) return false;
  for (char c : text) {
    if ((c < '0' || c > '9') && c != '.') return false;
  }
  return true;
}

}  // namespace

std::string OfficeProfileSettings(std::string_view officeVersion) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<oor:items xmlns:oor=\"http://openoffice.org/2001/registry\" "
      "xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n";
  for (const Setting& s : kSettings) AppendItem(out, s.path, s.name, s.value);
  // An empty or malformed version only drops this item; the settings of the table are written all
  // the same.
  if (IsVersion(officeVersion)) AppendItem(out, "/org.openoffice.Setup/Product", "ooSetupLastVersion", officeVersion);
  out += "</oor:items>\n";
  return out;
}

bool WriteOfficeProfile(const std::string& profileFolder, std::string& error, std::string_view officeVersion) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path user = fs::path(profileFolder) / "user";
  // A folder that already exists is no error here, so repeated calls for the same profile pass.
  fs::create_directories(user, ec);
  if (ec) {
    error = "cannot make the office profile folder: " + ec.message();
    return false;
  }
  const fs::path file = user / "registrymodifications.xcu";
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << OfficeProfileSettings(officeVersion);
  // Closing flushes what is still buffered, so the check must come after it to catch a write that
  // fails late, as on a full disk. A failed open leaves the stream failed too, so one check covers
  // both.
  out.close();
  if (!out) {
    error = "cannot write the office profile's settings";
    return false;
  }
  return true;
}

std::string OfficeSetupVersion(const std::string& programFolder) {
  namespace fs = std::filesystem;
  // parent_path drops the last component: /usr/lib/libreoffice/program leads to
  // /usr/lib/libreoffice/share.
  const fs::path share = fs::path(programFolder).parent_path() / "share";
  // A file that cannot be opened or lacks the property sends the search on to the next folder; a
  // value found but malformed ends it with an empty answer.
  for (const char* folder : {"registry", ".registry"}) {
    std::ifstream in(share / folder / "main.xcd", std::ios::binary);
    if (!in) continue;
    std::ostringstream text;
    text << in.rdbuf();
    const std::string xcd = text.str();
    constexpr std::string_view kProp = "<prop oor:name=\"ooSetupVersion\">";
    constexpr std::string_view kValue = "<value>";
    const std::size_t prop = xcd.find(kProp);
    if (prop == std::string::npos) continue;
    const std::size_t value = xcd.find(kValue, prop + kProp.size());
    // Without an opening tag, end becomes npos as well, so the single test below covers both tags.
    const std::size_t end = value == std::string::npos ? value : xcd.find("</value>", value);
    if (end == std::string::npos) continue;
    // For <value>7.4</value> the text starts 7 characters after value, and end - value - 7 gives
    // its length, 3.
    const std::string version = xcd.substr(value + kValue.size(), end - value - kValue.size());
    return IsVersion(version) ? version : std::string();
  }
  return {};
}

}  // namespace quodeck::office
