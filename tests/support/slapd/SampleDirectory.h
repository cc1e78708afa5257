// The sample directory that SlapdServer loads: an AD-like forest "quodeck.test" with users,
// groups (each with an objectSid; users carry memberOf through the memberof overlay) and the
// Exchange configuration partition with OWA virtual directories. Tests compare what they read
// against these constants; change the data only together with them.
//
//   DC=quodeck,DC=test
//     CN=Users          users and the service account the platform binds as
//     OU=Sales          an organisational unit with one user (dave)
//     CN=Groups         Domain Users (every user), Viewers (alice, bob), Editors (alice)
//     CN=Configuration  the configuration naming context:
//       CN=Services,CN=Microsoft Exchange,CN=Quodeck Org (msExchOrganizationContainer)
//         CN=Administrative Groups,CN=Exchange Administrative Group (FYDIBOHF23SPDLT),CN=Servers
//           CN=MAIL01,CN=Protocols,CN=HTTP: "owa (Default Web Site)", then
//             "owa (Exchange Back End)" (added last, so a search finds it last), and
//             "ecp (Default Web Site)" (not an owa* name)
//           CN=MAIL02,CN=Protocols,CN=HTTP: "owa (Default Web Site)" whose msExchOWAVersion
//             holds two values (a value a single-valued reader cannot store)
//         The OWA list attributes (file and MIME types, remote-document servers) have the
//         DN-with-string syntax: each value is "S:<count>:<text>:<dn of the virtual directory>".
#pragma once

#include <string>
#include <vector>

namespace quodeck::test::sample {

inline constexpr const char* kDomain = "QUODECK";
inline constexpr const char* kBaseDn = "DC=quodeck,DC=test";
inline constexpr const char* kConfigurationNc = "CN=Configuration,DC=quodeck,DC=test";
inline constexpr const char* kOrganization = "Quodeck Org";
inline constexpr const char* kDomainSid = "S-1-5-21-1004336348-1177238915-682003330";

// The account the platform layer binds as (its password goes to the password file).
inline constexpr const char* kServiceDn = "CN=svc-quodeck,CN=Users,DC=quodeck,DC=test";
inline constexpr const char* kServicePassword = "Svc-Pa55word";

struct User {
  const char* cn;                // RDN value under CN=Users; also the "name"
  const char* sam;               // sAMAccountName
  const char* upn;               // userPrincipalName
  const char* smtp;              // primary SMTP address ("SMTP:" proxy address)
  const char* legacyExchangeDn;  // legacyExchangeDN (holds parentheses)
  const char* x500;              // an "x500:" proxy address
  const char* sid;               // objectSid text
  const char* guid;              // objectGUID in registry form
  const char* accountExpires;    // large integer text, "" when absent
  const char* masterAccountSid;  // msExchMasterAccountSid text, "" when absent
  std::vector<const char*> groups;  // CNs of the groups it is a member of
  // msExchMailboxGUID in registry form (braces, capitals); "": the objectGUID's value.
  const char* mailboxGuid = "";
  const char* archiveGuid = "";       // msExchArchiveGUID; "": none
  const char* culture = "en-US";      // msExchUserCulture
  const char* container = "CN=Users";  // the RDN of the container the user lies in
  std::vector<const char*> queryBaseDns{};  // msExchQueryBaseDN values, in order
  std::string MailboxGuid() const { return *mailboxGuid ? mailboxGuid : guid; }
  std::string Dn() const { return std::string("CN=") + cn + "," + container + "," + kBaseDn; }
};

struct Group {
  const char* cn;
  const char* sid;
  std::string Dn() const { return std::string("CN=") + cn + ",CN=Groups," + kBaseDn; }
};

inline constexpr const char* kSalesOu = "OU=Sales,DC=quodeck,DC=test";

// alice and bob have mailbox and archive GUIDs of their own; bob's culture is "fr-CA"; bob's
// msExchQueryBaseDN holds two values (read as an array), dave's one (read as a single text).
// accountExpires of alice is 0x7FFFFFFFFFFFFFFF (never expires); bob's is 0; carol's is
// 133485408000000000 = 2024-01-01 00:00:00 UTC as a file time.
inline const User kAlice{"Alice Smith", "alice", "alice@quodeck.test", "alice@quodeck.test",
                         "/o=Quodeck/ou=Exchange Administrative Group (FYDIBOHF23SPDLT)/cn=Recipients/cn=alice",
                         "/o=Quodeck/ou=First Site/cn=Recipients/cn=alice",
                         "S-1-5-21-1004336348-1177238915-682003330-1104",
                         "{6F9619FF-8B86-D011-B42D-00C04FC964FF}", "9223372036854775807", "",
                         {"Domain Users", "Viewers", "Editors"},
                         "{A11CE000-0B0E-4C1D-9E2F-3A4B5C6D7E8F}", "{A11CEA2C-0001-4B2C-8D3E-4F5A6B7C8D9E}"};
inline const User kBob{"Bob Jones", "bob", "bob@quodeck.test", "bob@quodeck.test",
                       "/o=Quodeck/ou=Exchange Administrative Group (FYDIBOHF23SPDLT)/cn=Recipients/cn=bob",
                       "/o=Quodeck/ou=First Site/cn=Recipients/cn=bob",
                       "S-1-5-21-1004336348-1177238915-682003330-1105",
                       "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}", "0", "", {"Domain Users", "Viewers"},
                       "{B0B00000-1111-4222-8333-944455556666}", "{B0BA2C00-7777-4888-9999-AAAABBBBCCCC}", "fr-CA",
                       "CN=Users", {"CN=Users,DC=quodeck,DC=test", "DC=quodeck,DC=test"}};
// A name holding the filter's reserved characters: a filter built from it must stay literal.
inline const User kWeird{"Carol *)( Weird", "carol*)(", "carol@quodeck.test", "carol@quodeck.test",
                         "/o=Quodeck/ou=Exchange Administrative Group (FYDIBOHF23SPDLT)/cn=Recipients/cn=carol*)(",
                         "/o=Quodeck/ou=First Site/cn=Recipients/cn=carol",
                         "S-1-5-21-1004336348-1177238915-682003330-1106",
                         "{11111111-2222-3333-4444-555555555555}", "133485408000000000", "",
                         {"Domain Users"}};
// Two users that share one SMTP proxy address: a lookup by it matches both.
inline const User kDupe1{"Dupe One", "dupe1", "dupe1@quodeck.test", "shared@quodeck.test",
                         "/o=Quodeck/cn=Recipients/cn=dupe1", "/o=Quodeck/cn=dupe1",
                         "S-1-5-21-1004336348-1177238915-682003330-1107",
                         "{22222222-3333-4444-5555-666666666666}", "", "", {"Domain Users"}};
inline const User kDupe2{"Dupe Two", "dupe2", "dupe2@quodeck.test", "shared@quodeck.test",
                         "/o=Quodeck/cn=Recipients/cn=dupe2", "/o=Quodeck/cn=dupe2",
                         "S-1-5-21-1004336348-1177238915-682003330-1108",
                         "{33333333-4444-5555-6666-777777777777}", "", "", {"Domain Users"}};
// A resource mailbox whose master account is alice: a lookup by alice's SID "own or master"
// matches alice and this one, and alice (own SID) wins.
inline const User kAliceRoom{"Alice Room", "aliceroom", "aliceroom@quodeck.test", "aliceroom@quodeck.test",
                             "/o=Quodeck/cn=Recipients/cn=aliceroom", "/o=Quodeck/cn=aliceroom",
                             "S-1-5-21-1004336348-1177238915-682003330-1109",
                             "{44444444-5555-6666-7777-888888888888}", "", "S-1-5-21-1004336348-1177238915-682003330-1104",
                             {"Domain Users"}};
// A linked mailbox whose master account lives in another forest (no entry has that SID).
inline const User kLinked{"Linked Mailbox", "linked", "linked@quodeck.test", "linked@quodeck.test",
                          "/o=Quodeck/cn=Recipients/cn=linked", "/o=Quodeck/cn=linked",
                          "S-1-5-21-1004336348-1177238915-682003330-1110",
                          "{55555555-6666-7777-8888-999999999999}", "", "S-1-5-21-500-600-700-1500",
                          {"Domain Users"}};

// A user of the organisational unit OU=Sales, with a principal name of another suffix.
inline const User kDave{"Dave Field", "dave", "dave@sales.quodeck.test", "dave@sales.quodeck.test",
                        "/o=Quodeck/cn=Recipients/cn=dave", "/o=Quodeck/cn=dave",
                        "S-1-5-21-1004336348-1177238915-682003330-1111",
                        "{66666666-7777-8888-9999-AAAAAAAAAAAA}", "", "", {"Domain Users"},
                        "", "", "en-US", "OU=Sales", {kSalesOu}};

inline const std::vector<const User*> kUsers{&kAlice, &kBob, &kWeird, &kDupe1, &kDupe2, &kAliceRoom, &kLinked, &kDave};

inline const Group kDomainUsers{"Domain Users", "S-1-5-21-1004336348-1177238915-682003330-513"};
inline const Group kViewers{"Viewers", "S-1-5-21-1004336348-1177238915-682003330-1201"};
inline const Group kEditors{"Editors", "S-1-5-21-1004336348-1177238915-682003330-1202"};
inline const std::vector<const Group*> kGroups{&kDomainUsers, &kViewers, &kEditors};

// OWA virtual directories.
inline constexpr const char* kOwaServer = "MAIL01";          // two owa* virtual directories
inline constexpr const char* kBadOwaServer = "MAIL02";       // msExchOWAVersion holds two values
inline constexpr const char* kMissingOwaServer = "MAIL09";   // no server object at all
inline std::string HttpContainerDn(const std::string& server) {
  return "CN=HTTP,CN=Protocols,CN=" + server +
         ",CN=Servers,CN=Exchange Administrative Group (FYDIBOHF23SPDLT),CN=Administrative Groups,CN=" +
         kOrganization + ",CN=Microsoft Exchange,CN=Services," + kConfigurationNc;
}
inline constexpr const char* kFirstOwaVd = "owa (Default Web Site)";
inline constexpr const char* kLastOwaVd = "owa (Exchange Back End)";

}  // namespace quodeck::test::sample
