/*
 * Runs a private OpenLDAP slapd for tests, with generated schema, configuration and sample
 * entries. Start writes these into a temporary folder, launches slapd as a child on a free
 * loopback port, then loads the entries over LDAP with ldapadd, so slapd must answer before any
 * data goes in. The schema text and the LDIF text depend on each other: an attribute used in an
 * entry has to be declared and allowed by its class, or the load fails. TakeDown and BringBack
 * keep folder and port, while Stop gives up the folder and the database in it. Failures come back
 * as false or -1, with the reason in one shared error string.
 */
#include "tests/support/slapd/SlapdServer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <ldap.h>

#include <pugixml.hpp>

#include "platform/security/Sid.h"
#include "tests/support/process/LoopbackPort.h"

namespace quodeck::test {
namespace {

namespace fs = std::filesystem;
using namespace sample;

// These paths follow the Debian layout; where slapd, its modules or its schemas live elsewhere,
// Start fails.
constexpr const char* kSlapd = "/usr/sbin/slapd";
constexpr const char* kLdapAdd = "/usr/bin/ldapadd";
constexpr const char* kSchemaDir = "/etc/ldap/schema";
constexpr const char* kModuleDir = "/usr/lib/ldap";
// This is the rootdn of the database. It needs no entry of its own, because slapd checks it
// against rootpw, and the database's access rules do not apply to it.
constexpr const char* kManagerDn = "CN=Manager,DC=quodeck,DC=test";
// Goes unquoted into slapd.conf, so it must hold no spaces. The same value is written to
// manager.pw and used by MonitorCounter.
constexpr const char* kManagerPassword = "manager-secret";
// slapd either listens or exits (port taken, bad configuration); give it a generous while.
constexpr std::chrono::seconds kStartBound{15};
constexpr std::chrono::seconds kToolBound{60};

// Our own OID arc (the documentation enterprise number); the names are what the directory
// readers ask for.
const char* const kSchema = R"(# AD-like attributes and classes for the Quodeck tests.
ldapsyntax ( 1.2.840.113556.1.4.904 DESC 'DN with string' X-SUBST '1.3.6.1.4.1.1466.115.121.1.15' )
attributetype ( 1.3.6.1.4.1.32473.7.1.1 NAME 'sAMAccountName' EQUALITY caseIgnoreMatch SUBSTR caseIgnoreSubstringsMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )
attributetype ( 1.3.6.1.4.1.32473.7.1.2 NAME 'userPrincipalName' EQUALITY caseIgnoreMatch SUBSTR caseIgnoreSubstringsMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )
attributetype ( 1.3.6.1.4.1.32473.7.1.3 NAME 'objectSid' EQUALITY octetStringMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.40 SINGLE-VALUE )
attributetype ( 1.3.6.1.4.1.32473.7.1.4 NAME 'objectGUID' EQUALITY octetStringMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.40 SINGLE-VALUE )
attributetype ( 1.3.6.1.4.1.32473.7.1.5 NAME 'objectCategory' EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )
attributetype ( 1.3.6.1.4.1.32473.7.1.6 NAME 'proxyAddresses' EQUALITY caseIgnoreMatch SUBSTR caseIgnoreSubstringsMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )
attributetype ( 1.3.6.1.4.1.32473.7.1.7 NAME 'legacyExchangeDN' EQUALITY caseIgnoreMatch SUBSTR caseIgnoreSubstringsMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )
attributetype ( 1.3.6.1.4.1.32473.7.1.8 NAME 'msExchMasterAccountSid' EQUALITY octetStringMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.40 SINGLE-VALUE )
attributetype ( 1.3.6.1.4.1.32473.7.1.9 NAME 'msExchMailboxGUID' EQUALITY octetStringMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.40 SINGLE-VALUE )
attributetype ( 1.3.6.1.4.1.32473.7.1.10 NAME 'msExchArchiveGUID' EQUALITY octetStringMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.40 SINGLE-VALUE )
attributetype ( 1.3.6.1.4.1.32473.7.1.11 NAME 'accountExpires' EQUALITY integerMatch ORDERING integerOrderingMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.27 SINGLE-VALUE )
attributetype ( 1.3.6.1.4.1.32473.7.1.12 NAME 'pwdLastSet' EQUALITY integerMatch ORDERING integerOrderingMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.27 SINGLE-VALUE )
attributetype ( 1.3.6.1.4.1.32473.7.1.13 NAME 'badPasswordTime' EQUALITY integerMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.27 SINGLE-VALUE )
attributetype ( 1.3.6.1.4.1.32473.7.1.14 NAME 'lastLogon' EQUALITY integerMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.27 SINGLE-VALUE )
attributetype ( 1.3.6.1.4.1.32473.7.1.15 NAME 'lastLogoff' EQUALITY integerMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.27 SINGLE-VALUE )
attributetype ( 1.3.6.1.4.1.32473.7.1.16 NAME 'lockoutTime' EQUALITY integerMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.27 SINGLE-VALUE )
attributetype ( 1.3.6.1.4.1.32473.7.1.17 NAME 'uSNChanged' EQUALITY integerMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.27 SINGLE-VALUE )
attributetype ( 1.3.6.1.4.1.32473.7.1.18 NAME 'userAccountControl' EQUALITY integerMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.27 SINGLE-VALUE )
attributetype ( 1.3.6.1.4.1.32473.7.1.19 NAME 'whenCreated' EQUALITY generalizedTimeMatch ORDERING generalizedTimeOrderingMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.24 SINGLE-VALUE )
attributetype ( 1.3.6.1.4.1.32473.7.1.20 NAME 'msExchHideFromAddressLists' EQUALITY booleanMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.7 SINGLE-VALUE )
attributetype ( 1.3.6.1.4.1.32473.7.1.21 NAME 'msExchUserCulture' EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )
attributetype ( 1.3.6.1.4.1.32473.7.1.22 NAME 'displayName' EQUALITY caseIgnoreMatch SUBSTR caseIgnoreSubstringsMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )
attributetype ( 1.3.6.1.4.1.32473.7.1.23 NAME 'msExchQueryBaseDN' EQUALITY distinguishedNameMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.12 )
)";

// Integer, multi-valued DN-with-string ("S:<count>:<text>:<dn>") and single-valued string
// attributes of the OWA virtual directory. Integers are multi-valued so that a test can give
// one two values.
const char* const kOwaIntegers[] = {
    "msExchOWAVirtualDirectoryType", "msExchOWAVersion", "msExchOWAUserContextTimeOut",
    "msExchOWAUseISO99519", "msExchOWAUseGB18030", "msExchOWATranscodingFlag",
    "msExchOWARemoteDocumentsActionForUnknownServers", "msExchOWARedirectToOptimalOWAServer",
    "msExchOWAOutputCharSet", "msExchOWANotificationInterval", "msExchOWALogonFormat",
    "msExchOWALogonAndErrorLanguage", "msExchOWAGZipLevel", "msExchOWAFilterWebBeacons",
    "msExchOWAFileAccessControlOnPublicComputers", "msExchOWAFileAccessControlOnPrivateComputers",
    "msExchOWAExchangeProxyDestination", "msExchOWADefaultClientLanguage", "msExchOWAAuthCleanUpLevel",
    "msExchOWAActionForUnknownFileAndMIMETypes", "msExchMailboxFolderSet",
    "msExchInternalAuthenticationMethods"};
const char* const kOwaLists[] = {
    "msExchOWATranscodingMimesTypes", "msExchOWATranscodingFileTypes",
    "msExchOWARemoteDocumentsInternalDomainSuffixList", "msExchOWARemoteDocumentsBlockedServers",
    "msExchOWARemoteDocumentsAllowedServers", "msExchOWAForceSaveMimeTypes", "msExchOWAForceSaveFileTypes",
    "msExchOWABlockedMIMETypes", "msExchOWAAllowedMimeTypes", "msExchOWABlockedFileTypes",
    "msExchOWAAllowedFileTypes"};
const char* const kOwaStrings[] = {"msExchOWAMaxTranscodableDocumentSize", "msExchOWADefaultTheme",
                                   "msExchInternalHostName", "msExchExternalHostName"};

// Attribute types come before the object classes, because slapd resolves the names in a class
// definition as it reads it.
std::string SchemaText() {
  std::ostringstream out;
  out << kSchema;
  // One counter runs through the three loops, so no OID repeats: the 22 integers get .4.1 to
  // .4.22, the 11 lists .4.23 to .4.33 and the 4 strings .4.34 to .4.37. A name added to an
  // earlier array shifts the later ones, which is harmless because each Start builds a new
  // database.
  int n = 1;
  for (const char* name : kOwaIntegers)
    out << "attributetype ( 1.3.6.1.4.1.32473.7.4." << n++ << " NAME '" << name
        << "' EQUALITY integerMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.27 )\n";
  // This syntax OID is the one kSchema declares with X-SUBST, which makes slapd handle the values
  // as directory strings. With no EQUALITY rule, an equality filter on these attributes matches
  // nothing.
  for (const char* name : kOwaLists)
    out << "attributetype ( 1.3.6.1.4.1.32473.7.4." << n++ << " NAME '" << name
        << "' SYNTAX 1.2.840.113556.1.4.904 )\n";
  for (const char* name : kOwaStrings)
    out << "attributetype ( 1.3.6.1.4.1.32473.7.4." << n++ << " NAME '" << name
        << "' EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )\n";

  // Every name carries a leading " $ " because the list is appended after objectCategory in the
  // class below, where $ separates the names.
  std::string owaAttributes;
  for (const char* name : kOwaIntegers) owaAttributes += std::string(" $ ") + name;
  for (const char* name : kOwaLists) owaAttributes += std::string(" $ ") + name;
  for (const char* name : kOwaStrings) owaAttributes += std::string(" $ ") + name;

  // An attribute missing from this list makes ldapadd fail with an object class violation.
  // memberOf is left out because it is an operational attribute that the memberof overlay
  // maintains.
  out << "objectclass ( 1.3.6.1.4.1.32473.7.2.1 NAME 'user' SUP top STRUCTURAL MUST cn MAY ( "
         "sn $ description $ mail $ userPassword $ displayName $ sAMAccountName $ userPrincipalName $ "
         "objectSid $ objectGUID $ objectCategory $ proxyAddresses $ legacyExchangeDN $ "
         "msExchMasterAccountSid $ msExchMailboxGUID $ msExchArchiveGUID $ accountExpires $ pwdLastSet $ "
         "badPasswordTime $ lastLogon $ lastLogoff $ lockoutTime $ uSNChanged $ userAccountControl $ "
         "whenCreated $ msExchHideFromAddressLists $ msExchUserCulture $ msExchQueryBaseDN ) )\n";
  // member is optional here, unlike in the standard groupOfNames class, so a group that no sample
  // user belongs to can still be added.
  out << "objectclass ( 1.3.6.1.4.1.32473.7.2.2 NAME 'group' SUP top STRUCTURAL MUST cn MAY ( "
         "description $ member $ sAMAccountName $ objectSid $ objectGUID $ objectCategory ) )\n";
  out << "objectclass ( 1.3.6.1.4.1.32473.7.2.3 NAME 'container' SUP top STRUCTURAL MUST cn MAY ( "
         "description $ objectCategory ) )\n";
  out << "objectclass ( 1.3.6.1.4.1.32473.7.2.4 NAME 'msExchOrganizationContainer' SUP top STRUCTURAL "
         "MUST cn MAY ( description $ objectCategory ) )\n";
  out << "objectclass ( 1.3.6.1.4.1.32473.7.2.5 NAME 'msExchOWAVirtualDirectory' SUP top STRUCTURAL "
         "MUST cn MAY ( description $ objectCategory"
      << owaAttributes << " ) )\n";
  return out.str();
}

// Standard base64 with padding, the form LDIF expects after a double colon.
std::string Base64(const std::vector<std::uint8_t>& data) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Adding to i rather than subtracting from size() matters: size() is unsigned, so size() - 2
  // would wrap around for input shorter than two bytes.
  for (; i + 2 < data.size(); i += 3) {
    // Three bytes make 24 bits, read as four 6-bit indexes; the top one needs no mask. For example
    // 01 05 00 gives 0, 16, 20, 0, which is "AQUA".
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += table[v >> 18];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
    out += table[v & 63];
  }
  // One byte left over fills one character and two bits of the next: FF gives indexes 63 and 48,
  // so "/w==". When the length is a multiple of three, neither branch runs and no padding is
  // added.
  if (i + 1 == data.size()) {
    std::uint32_t v = data[i] << 16;
    out += table[v >> 18];
    out += table[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == data.size()) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out += table[v >> 18];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Gives the binary SID in base64, for attributes with octet string syntax.
std::string SidValue(const char* text) {
  platform::security::Sid sid;
  if (!platform::security::Sid::Parse(text, sid)) std::abort();  // a typo in the sample data
  return Base64(sid.ToBinary());
}

// "{6F9619FF-8B86-D011-B42D-00C04FC964FF}" -> the 16 bytes AD stores (first three fields
// little-endian).
std::string GuidValue(const char* text) {
  // Keeps just the hex digits, so braces and dashes may be present or not.
  std::string hex;
  for (const char* p = text; *p; ++p)
    if (std::isxdigit(static_cast<unsigned char>(*p))) hex += *p;
  // Anything but 16 bytes' worth of digits ends the test process; an empty string does too, so
  // callers test optional GUIDs first.
  if (hex.size() != 32) std::abort();
  std::vector<std::uint8_t> bytes(16);
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(i * 2, 2), nullptr, 16));
  // The first field 6F9619FF becomes FF 19 96 6F, then 8B86 becomes 86 8B and D011 becomes 11 D0.
  // The last eight bytes keep their written order.
  std::vector<std::uint8_t> ad = {bytes[3], bytes[2], bytes[1], bytes[0], bytes[5], bytes[4], bytes[7], bytes[6]};
  ad.insert(ad.end(), bytes.begin() + 8, bytes.end());
  return Base64(ad);
}

// Builds one LDIF stream in which a parent precedes its children, since slapd refuses an entry
// whose parent does not exist. A blank line ends each record. Sample values are written as they
// are, so they must be plain text that LDIF allows after "name: ", without line breaks or a
// leading space or colon.
std::string DataLdif() {
  std::ostringstream out;
  const std::string base = kBaseDn;
  out << "dn: " << base << "\nobjectClass: domain\ndc: quodeck\n\n";
  out << "dn: CN=Users," << base << "\nobjectClass: container\ncn: Users\n\n";
  out << "dn: CN=Groups," << base << "\nobjectClass: container\ncn: Groups\n\n";
  out << "dn: " << kSalesOu << "\nobjectClass: organizationalUnit\nou: Sales\n\n";
  // The account clients bind as. The userPassword rule in slapd.conf lets a bind check this value
  // but lets no ordinary user read it.
  out << "dn: " << kServiceDn << "\nobjectClass: user\ncn: svc-quodeck\nsAMAccountName: svc-quodeck\n"
      << "objectCategory: person\nuserPassword: " << kServicePassword << "\n\n";
  for (const User* u : kUsers) {
    // A double colon marks base64, which ldapadd decodes to raw bytes before sending.
    // proxyAddresses compares without regard to case, so two values of one user that differ just
    // in case would be duplicates and the add would fail.
    out << "dn: " << u->Dn() << "\nobjectClass: user\ncn: " << u->cn << "\nsn: " << u->cn
        << "\ndisplayName: " << u->cn << "\nsAMAccountName: " << u->sam << "\nuserPrincipalName: " << u->upn
        << "\nobjectCategory: person\nmail: " << u->smtp << "\nproxyAddresses: SMTP:" << u->smtp
        << "\nproxyAddresses: smtp:" << u->sam << "@old.quodeck.test\nproxyAddresses: x500:" << u->x500
        << "\nlegacyExchangeDN: " << u->legacyExchangeDn << "\nobjectSid:: " << SidValue(u->sid)
        << "\nobjectGUID:: " << GuidValue(u->guid) << "\nmsExchMailboxGUID:: " << GuidValue(u->MailboxGuid().c_str())
        << "\nmsExchUserCulture: " << u->culture << "\nuserAccountControl: 512\n";
    // Optional fields are empty strings when unset, never null, as the first character is read
    // here. Skipping them leaves the attribute absent from the entry.
    if (*u->archiveGuid) out << "msExchArchiveGUID:: " << GuidValue(u->archiveGuid) << "\n";
    if (*u->accountExpires) out << "accountExpires: " << u->accountExpires << "\n";
    if (*u->masterAccountSid) out << "msExchMasterAccountSid:: " << SidValue(u->masterAccountSid) << "\n";
    for (const char* dn : u->queryBaseDns) out << "msExchQueryBaseDN: " << dn << "\n";
    out << "\n";
  }
  // alice: a few more typed values for the decoders.
  out << "dn: " << kAlice.Dn() << "\nchangetype: modify\nadd: pwdLastSet\npwdLastSet: 133485408000000000\n-\n"
      << "add: uSNChanged\nuSNChanged: 4294967297\n-\nadd: whenCreated\nwhenCreated: 20240101123000Z\n-\n"
      << "add: msExchHideFromAddressLists\nmsExchHideFromAddressLists: TRUE\n-\n\n";
  // Groups follow the users because the memberof overlay writes memberOf into the member entries
  // when a group is added, and those entries must exist by then.
  for (const Group* g : kGroups) {
    out << "dn: " << g->Dn() << "\nobjectClass: group\ncn: " << g->cn << "\nsAMAccountName: " << g->cn
        << "\nobjectCategory: group\nobjectSid:: " << SidValue(g->sid) << "\n";
    // Membership is stored on the user side and turned round here. The name must equal the group's
    // cn exactly, case included; one that matches no group produces no member line. Naming a group
    // twice for a user would write a duplicate value, which slapd rejects.
    for (const User* u : kUsers)
      for (const char* name : u->groups)
        if (std::string(name) == g->cn) out << "member: " << u->Dn() << "\n";
    out << "\n";
  }

  // Configuration partition.
  const std::string config = kConfigurationNc;
  // Each DN is one name put in front of its parent's DN, and the records below are written from
  // the top down in the same order. The partition lies below the base DN, so the one mdb database
  // holds it as well.
  const std::string services = "CN=Services," + config;
  const std::string exchange = "CN=Microsoft Exchange," + services;
  const std::string org = std::string("CN=") + kOrganization + "," + exchange;
  const std::string groups = "CN=Administrative Groups," + org;
  const std::string adminGroup = "CN=Exchange Administrative Group (FYDIBOHF23SPDLT)," + groups;
  const std::string servers = "CN=Servers," + adminGroup;
  // cn must repeat the value in the first part of dn, or slapd rejects the entry with a naming
  // violation.
  auto container = [&out](const std::string& dn, const std::string& cn) {
    out << "dn: " << dn << "\nobjectClass: container\ncn: " << cn << "\n\n";
  };
  container(config, "Configuration");
  container(services, "Services");
  container(exchange, "Microsoft Exchange");
  out << "dn: " << org << "\nobjectClass: msExchOrganizationContainer\ncn: " << kOrganization
      << "\nobjectCategory: msExchOrganizationContainer\n\n";
  container(groups, "Administrative Groups");
  container(adminGroup, "Exchange Administrative Group (FYDIBOHF23SPDLT)");
  container(servers, "Servers");
  for (const char* server : {kOwaServer, kBadOwaServer}) {
    const std::string serverDn = std::string("CN=") + server + "," + servers;
    container(serverDn, server);
    container("CN=Protocols," + serverDn, "Protocols");
    // The DN from HttpContainerDn has to start with CN=HTTP and have a parent written by this
    // point, or the load stops here.
    container(HttpContainerDn(server), "HTTP");
  }
  // A value of the OWA lists: the text and, as its DN, the virtual directory's own.
  auto listValue = [](const std::string& text, const std::string& dn) {
    // The count is the byte length of the text, so a reader can cut the text out even if it
    // contains a colon. ".exe" gives "S:4:.exe:" followed by the DN.
    return "S:" + std::to_string(text.size()) + ":" + text + ":" + dn;
  };
  const std::string http = HttpContainerDn(kOwaServer);
  const std::string firstVd = std::string("CN=") + kFirstOwaVd + "," + http;
  const std::string lastVd = std::string("CN=") + kLastOwaVd + "," + http;
  const std::string badVd = std::string("CN=") + kFirstOwaVd + "," + HttpContainerDn(kBadOwaServer);
  // The version, theme and blocked server here differ from those of the last directory below, so a
  // reader that picks the wrong entry returns visibly different values.
  out << "dn: " << firstVd << "\nobjectClass: msExchOWAVirtualDirectory\ncn: " << kFirstOwaVd
      << "\nobjectCategory: msExchOWAVirtualDirectory\nmsExchOWAVersion: 1\nmsExchOWADefaultTheme: first\n"
      << "msExchOWARemoteDocumentsBlockedServers: " << listValue("first.quodeck.test", firstVd) << "\n"
      << "msExchOWARemoteDocumentsActionForUnknownServers: 0\n\n";
  // Same object class, but the name does not begin with owa and there is no objectCategory. A
  // search by class alone returns it, so a reader has to filter by name.
  out << "dn: CN=ecp (Default Web Site)," << http << "\nobjectClass: msExchOWAVirtualDirectory\n"
      << "cn: ecp (Default Web Site)\nmsExchOWAVersion: 99\n\n";
  // The last owa* virtual directory, the one the configuration reader keeps.
  out << "dn: " << lastVd << "\nobjectClass: msExchOWAVirtualDirectory\ncn: " << kLastOwaVd
      << "\nobjectCategory: msExchOWAVirtualDirectory\n"
      << "msExchOWAVirtualDirectoryType: 1\nmsExchOWAVersion: 14\nmsExchOWAUserContextTimeOut: 60\n"
      << "msExchOWALogonAndErrorLanguage: 1033\nmsExchOWADefaultClientLanguage: 3084\n"
      << "msExchOWAGZipLevel: 2\nmsExchMailboxFolderSet: -1\n"
      << "msExchOWARemoteDocumentsBlockedServers: " << listValue("blocked.quodeck.test", lastVd) << "\n"
      << "msExchOWARemoteDocumentsBlockedServers: " << listValue("evil.example", lastVd) << "\n"
      << "msExchOWARemoteDocumentsAllowedServers: " << listValue("docs.quodeck.test", lastVd) << "\n"
      << "msExchOWARemoteDocumentsAllowedServers: " << listValue("share.quodeck.test", lastVd) << "\n"
      << "msExchOWABlockedFileTypes: " << listValue(".exe", lastVd) << "\n"
      << "msExchOWABlockedFileTypes: " << listValue(".vbs", lastVd) << "\n"
      << "msExchOWAAllowedFileTypes: " << listValue(".doc", lastVd) << "\n"
      << "msExchOWAAllowedFileTypes: " << listValue(".xls", lastVd) << "\n"
      << "msExchOWAMaxTranscodableDocumentSize: 5000000\nmsExchOWADefaultTheme: base\n"
      << "msExchInternalHostName: mail01.quodeck.test\nmsExchExternalHostName: Mail.Quodeck.Test\n\n";
  // Two msExchOWAVersion values on one entry load only because kOwaIntegers are declared without
  // SINGLE-VALUE. Adding that keyword to the schema would make Start fail here.
  out << "dn: " << badVd << "\nobjectClass: msExchOWAVirtualDirectory\ncn: "
      << kFirstOwaVd << "\nobjectCategory: msExchOWAVirtualDirectory\n"
      << "msExchOWAVersion: 14\nmsExchOWAVersion: 15\nmsExchOWADefaultTheme: bad\n"
      << "msExchOWAAllowedFileTypes: " << listValue(".txt", badVd) << "\nmsExchExternalHostName: mail02.quodeck.test\n\n";
  return out.str();
}

// Replaces an existing file. The parent folder must exist, otherwise the open fails and the result
// is false.
bool WriteText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

}  // namespace

bool WriteSecretFile(const fs::path& path, const std::string& data) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  // The mode passed to open applies only when the file is created, so an old file with wider
  // permissions is removed first. Errors of these two steps are ignored because the open below
  // fails if they mattered.
  fs::remove(path, ec);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // A partial write counts as failure; empty data writes zero bytes and succeeds.
  bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  // Sets the exact mode whatever the umask took away. The call stands before "&& ok" so that it
  // runs even after a failed write.
  ok = (::fchmod(fd, 0600) == 0) && ok;
  ::close(fd);
  return ok;
}

// Going through Stop matters for a paused slapd, which has to be resumed before it can act on
// SIGTERM.
SlapdServer::~SlapdServer() { Stop(); }

// Serves both as slapd's listen address and as the clients' target. The port is 0 until the first
// launch.
std::string SlapdServer::Uri() const { return "ldap://127.0.0.1:" + std::to_string(port_) + "/"; }

bool SlapdServer::WriteFiles() {
  try {
    // A failed Start can leave a folder behind; emplace destroys that one before making the new
    // one.
    folder_.emplace("slapd");
  } catch (const std::exception& e) {
    error_ = e.what();
    return false;
  }
  const fs::path& folder = folder_->path();
  std::error_code ec;
  // back-mdb does not create its database directory, so slapd would refuse to start without this
  // one.
  fs::create_directories(folder / "db", ec);
  const fs::path schema = folder / "quodeck-ad.schema";
  // Order matters in this file. The core and cosine schemas supply attributes our classes name,
  // and back_mdb must be loaded before "database mdb". Directives after a database line belong to
  // that database, so the memberof overlay has to stand before "database monitor".
  std::ostringstream conf;
  // slapd applies the first access rule that matches, so the userPassword rule must precede the
  // general one. Bound users may read the rest, anonymous ones nothing. maxsize caps the database
  // at 16 MiB, and dbnosync skips flushing to disk, which suits data that is thrown away.
  conf << "include " << kSchemaDir << "/core.schema\n"
       << "include " << kSchemaDir << "/cosine.schema\n"
       << "include " << schema.string() << "\n"
       << "modulepath " << kModuleDir << "\n"
       << "moduleload back_mdb\nmoduleload memberof\n"
       << "pidfile " << (folder / "slapd.pid").string() << "\n"
       << "argsfile " << (folder / "slapd.args").string() << "\n"
       << "database mdb\nmaxsize 16777216\ndbnosync\n"
       << "suffix \"" << kBaseDn << "\"\n"
       << "rootdn \"" << kManagerDn << "\"\nrootpw " << kManagerPassword << "\n"
       << "directory " << (folder / "db").string() << "\n"
       << "index objectClass eq\n"
       << "access to attrs=userPassword by anonymous auth by * none\n"
       << "access to * by users read by * none\n"
       << "overlay memberof\nmemberof-group-oc group\nmemberof-member-ad member\n"
       << "memberof-memberof-ad memberOf\n"
       // Its counters (connections accepted) for tests that count what a client opens.
       << "database monitor\n"
       << "access to * by dn.exact=\"" << kManagerDn << "\" read by * none\n";
  // manager.pw gets no trailing newline, because ldapadd -y takes the complete file as the
  // password.
  if (!WriteText(schema, SchemaText()) || !WriteText(folder / "slapd.conf", conf.str()) ||
      !WriteText(folder / "data.ldif", DataLdif()) || !WriteSecretFile(folder / "manager.pw", kManagerPassword)) {
    error_ = "cannot write the slapd files under " + folder.string();
    return false;
  }
  return true;
}

// Picks a new port on each call, so a retry in Start is not tied to a port that was just lost.
bool SlapdServer::Launch() {
  port_ = FreeLoopbackPort();
  if (port_ == 0) {
    error_ = "no free loopback port";
    return false;
  }
  return LaunchOnPort();
}

bool SlapdServer::LaunchOnPort() {
  ChildOptions options;
  // -d keeps slapd in the foreground, even at level 0. Without it slapd would detach, and the pid
  // held by slapd_ would be that of a parent that has exited.
  options.argv = {kSlapd, "-f", (Folder() / "slapd.conf").string(), "-h", Uri(), "-d", "0"};
  options.logFile = Folder() / "slapd.log";
  // A false result can leave a child that started but did not open its port in time, so callers
  // call slapd_.Stop() before they try again.
  return slapd_.Start(options, error_) && slapd_.WaitForPort(port_, kStartBound, error_);
}

// The password goes by file and so stays out of the argument list. Without -c, ldapadd stops at
// the first entry that fails, and entries added before it remain.
bool SlapdServer::RunLdapAdd(const fs::path& ldifFile) {
  ChildOptions options;
  options.argv = {kLdapAdd, "-x", "-H", Uri(), "-D", kManagerDn, "-y", (Folder() / "manager.pw").string(),
                  "-f", ldifFile.string()};
  // Makes libldap ignore the machine's ldap.conf and the user's ldaprc, whose settings could
  // change how the tool connects.
  options.env = {"LDAPNOINIT=1"};
  options.logFile = Folder() / "ldapadd.log";
  return RunToEnd(options, kToolBound, error_);
}

bool SlapdServer::Start() {
  // A second call on a running server changes nothing and does not reload the data.
  if (Running()) return true;
  error_.clear();
  if (!WriteFiles()) return false;
  bool launched = false;
  for (int attempt = 0; attempt < 5 && !launched; ++attempt) {
    launched = Launch();  // another process may take the port between our probe and slapd's bind
    if (!launched) slapd_.Stop();
  }
  // The folder is kept on this path, so slapd.log can still be read until Stop or the destructor.
  if (!launched) return false;
  if (!RunLdapAdd(Folder() / "data.ldif")) {
    // Stop calls Resume, which may overwrite error_, so the ldapadd failure is saved and put back.
    std::string reason = error_;
    Stop();
    error_ = reason;
    return false;
  }
  return true;
}

// Call it while the server runs, since the file goes into its folder. The counter is shared by the
// whole process, so each call gets its own file: extra-1.ldif, extra-2.ldif and so on.
bool SlapdServer::AddLdif(const std::string& ldif) {
  static int counter = 0;
  const fs::path file = Folder() / ("extra-" + std::to_string(++counter) + ".ldif");
  if (!WriteText(file, ldif)) {
    error_ = "cannot write " + file.string();
    return false;
  }
  return RunLdapAdd(file);
}

bool SlapdServer::Restart(const std::function<void()>& whileDown) {
  if (!TakeDown()) return false;
  // If the callback throws, BringBack is not reached, but port and folder are kept and a later
  // BringBack can still start the server.
  if (whileDown) whileDown();
  return BringBack();
}

bool SlapdServer::TakeDown() {
  if (!Running()) {
    error_ = "slapd is not running";
    return false;
  }
  error_.clear();
  // A stopped process does not act on SIGTERM until it continues, so a paused slapd is woken
  // first.
  Resume();
  slapd_.Stop();
  // This flag is what permits BringBack; Stop clears it again.
  down_ = true;
  return true;
}

bool SlapdServer::BringBack() {
  if (!down_ || !folder_) {
    error_ = "slapd was not taken down";
    return false;
  }
  // The port was slapd's a moment ago; another process may still take it in between.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Unlike Start, the retries stay on the old port, because clients already hold its URI. Each
    // attempt may wait up to kStartBound for the port.
    if (LaunchOnPort()) {
      down_ = false;
      return true;
    }
    slapd_.Stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // down_ is still set, so the caller may try BringBack again.
  return false;
}

// cn=Total counts connections since slapd started; its sibling cn=Current would give just those
// open now.
long long SlapdServer::ConnectionsAccepted() {
  return MonitorCounter("cn=Total,cn=Connections,cn=Monitor", "monitorCounter");
}

long long SlapdServer::SearchesStarted() {
  return MonitorCounter("cn=Search,cn=Operations,cn=Monitor", "monitorOpInitiated");
}

// Opens its own connection for each reading and closes it afterwards. Neither bind nor search is
// given a time limit, so do not call it while slapd is paused: it would wait until Resume.
long long SlapdServer::MonitorCounter(const char* dn, const char* attribute) {
  LDAP* ld = nullptr;
  // This only parses the URI and allocates the handle; the connection is made by the bind. On
  // failure there is nothing to release yet.
  if (ldap_initialize(&ld, Uri().c_str()) != LDAP_SUCCESS) {
    error_ = "cannot use " + Uri();
    return -1;
  }
  // libldap handles default to version 2, whose binds slapd refuses unless configured to allow
  // them.
  int version = LDAP_VERSION3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  // The LDAP structures take non-const char pointers, so the password and the attribute name are
  // copied into strings that outlive the calls.
  std::string password = kManagerPassword;
  berval credentials{static_cast<ber_len_t>(password.size()), password.data()};
  long long count = -1;
  LDAPMessage* result = nullptr;
  std::string counter = attribute;
  // Monitor counters are operational attributes, which slapd returns only when asked for by name.
  // The list ends with null.
  char* attributes[] = {counter.data(), nullptr};
  // The manager is needed because slapd.conf lets no one else read the monitor database.
  int rc = ldap_sasl_bind_s(ld, kManagerDn, LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr, nullptr);
  if (rc == LDAP_SUCCESS)
    rc = ldap_search_ext_s(ld, dn, LDAP_SCOPE_BASE, "(objectClass=*)", attributes, 0, nullptr, nullptr, nullptr, 0,
                           &result);
  if (rc == LDAP_SUCCESS) {
    if (LDAPMessage* entry = ldap_first_entry(ld, result)) {
      if (berval** values = ldap_get_values_len(ld, entry, attribute)) {
        if (values[0]) count = std::stoll(std::string(values[0]->bv_val, values[0]->bv_len));
        ldap_value_free_len(values);
      }
    }
  }
  // count is still -1 if the bind or search failed, and also if the entry or attribute was absent;
  // in that second case the text ends in "Success".
  if (count < 0) error_ = std::string("cannot read slapd's ") + attribute + " of " + dn + ": " + ldap_err2string(rc);
  // A failed search can still hand back a result, so it is freed by pointer and not by rc.
  if (result) ldap_msgfree(result);
  // Also frees the handle, and is required even when the bind failed.
  ldap_unbind_ext_s(ld, nullptr, nullptr);
  return count;
}

std::string SlapdServer::ManagerDn() const { return kManagerDn; }

bool SlapdServer::Pause() {
  // The Running test must come first: kill with pid 0 would signal the test's own process group.
  if (!Running() || ::kill(slapd_.Pid(), SIGSTOP) != 0) {
    error_ = "slapd is not running";
    return false;
  }
  paused_ = true;
  return true;
}

bool SlapdServer::Resume() {
  // Does nothing unless paused, so Stop and TakeDown can call it without checking.
  if (!paused_) return true;
  if (slapd_.Pid() <= 0 || ::kill(slapd_.Pid(), SIGCONT) != 0) {
    error_ = "slapd is not running";
    return false;
  }
  paused_ = false;
  return true;
}

void SlapdServer::Stop() {
  Resume();  // a stopped process takes SIGTERM only once it runs again
  slapd_.Stop();
  down_ = false;
  // Comes after slapd has ended, because the database and log inside the folder are in use until
  // then.
  folder_.reset();
}

const fs::path& SlapdServer::Folder() const {
  // A static empty path gives the reference something to point to when there is no folder. A
  // reference to a real folder's path is valid only until Stop or the next Start.
  static const fs::path none;
  return folder_ ? folder_->path() : none;
}

// Both roles point at the one slapd. Values go in without XML escaping, so the sample DNs must not
// contain quotes, ampersands or angle brackets.
std::string SlapdServer::DirectoryElement() const {
  std::ostringstream out;
  out << "<directory timeoutSeconds=\"10\">\n"
      << "    <globalCatalog uri=\"" << Uri() << "\" base=\"" << kBaseDn << "\"/>\n"
      << "    <ldap uri=\"" << Uri() << "\" base=\"" << kBaseDn << "\" configurationNamingContext=\""
      << kConfigurationNc << "\"/>\n"
      << "    <bind dn=\"" << kServiceDn << "\" passwordFile=\"var/directory.secret\"/>\n"
      << "  </directory>";
  return out.str();
}

// Call it after Start, since the element carries the port. Restart keeps that port, but a Stop
// followed by Start may pick another, and then the file must be written again.
bool SlapdServer::WriteDirectoryConfig(const fs::path& root) {
  std::error_code ec;
  fs::create_directories(root / "var", ec);
  if (!WriteSecretFile(root / "var" / "directory.secret", kServicePassword)) {
    error_ = "cannot write " + (root / "var" / "directory.secret").string();
    return false;
  }
  pugi::xml_document doc;
  const fs::path file = root / "platform.xml";
  if (fs::exists(file)) doc.load_file(file.c_str(), pugi::parse_default & ~pugi::parse_doctype);
  // A new file gives an empty document, so the root element is created on demand.
  pugi::xml_node platform = doc.child("platform");
  if (!platform) platform = doc.append_child("platform");
  while (pugi::xml_node old = platform.child("directory")) platform.remove_child(old);
  pugi::xml_document element;
  element.load_string(DirectoryElement().c_str());
  // Nodes belong to their document, so the parsed element is deep-copied into the target instead
  // of being moved.
  platform.append_copy(element.child("directory"));
  if (!doc.save_file(file.c_str(), "  ")) {
    error_ = "cannot write " + file.string();
    return false;
  }
  return true;
}

}  // namespace quodeck::test
