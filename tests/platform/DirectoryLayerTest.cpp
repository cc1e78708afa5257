// The directory layer below the product code: filter escaping, value decoding, the password
// file rule, and typed reads from the real slapd.
#include <gtest/gtest.h>

#include <ldap.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/directory/Adsi.h"
#include "platform/directory/DirectoryConfig.h"
#include "platform/directory/FilterEscape.h"
#include "platform/directory/LdapConnection.h"
#include "tests/support/files/TempDir.h"
#include "tests/support/slapd/DirectoryTestRoot.h"

namespace {

using namespace platform::directory;
using platform::com::Variant;

TEST(DirectoryLayer, FilterEscapingAndSids) {
  EXPECT_EQ(EscapeFilterValue(std::string("a*b(c)d\\e\0f", 11)), "a\\2ab\\28c\\29d\\5ce\\00f");
  EXPECT_EQ(EscapeFilterValue("caf\xc3\xa9"), "caf\xc3\xa9");
  std::string value;
  ASSERT_TRUE(SidFilterValue("S-1-5-18", value));
  EXPECT_EQ(value, "\\01\\01\\00\\00\\00\\00\\00\\05\\12\\00\\00\\00");
  EXPECT_FALSE(SidFilterValue("S-1-x", value));
}

// A name joined into a DN stays one value of one RDN, whatever it holds: the escaped form is
// read back by the LDAP library's own DN parser as exactly the name.
TEST(DirectoryLayer, DnValueEscaping) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"MAIL01", "MAIL01"},
      {"a,CN=Evil", "a\\,CN\\=Evil"},
      {"a+CN=b", "a\\+CN\\=b"},
      {"q\"u;o<t>e", "q\\\"u\\;o\\<t\\>e"},
      {"back\\slash", "back\\\\slash"},
      {"#hash#", "\\#hash#"},
      {" padded ", "\\ padded\\ "},
      {"in side", "in side"},
      {" ", "\\ "},
      {"a/b", "a\\2fb"},
      {std::string("nul\0x", 5), "nul\\00x"},
      {"tab\there", "tab\\09here"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"", ""},
  };
  for (const auto& [name, escaped] : cases) {
    EXPECT_EQ(EscapeDnValue(name), escaped) << name;
    if (name.empty()) continue;
    LDAPDN dn = nullptr;
    const std::string text = "CN=" + EscapeDnValue(name) + ",DC=quodeck,DC=test";
    ASSERT_EQ(ldap_str2dn(text.c_str(), &dn, LDAP_DN_FORMAT_LDAPV3), LDAP_SUCCESS) << text;
    int rdns = 0;
    while (dn[rdns]) ++rdns;
    EXPECT_EQ(rdns, 3) << text;
    EXPECT_EQ(dn[0][1], nullptr) << text;  // one attribute in the first RDN
    EXPECT_EQ(std::string(dn[0][0]->la_value.bv_val, dn[0][0]->la_value.bv_len), name) << text;
    ldap_dnfree(dn);
  }
}

TEST(DirectoryLayer, ValueTexts) {
  std::string text;
  std::vector<BYTE> guid = {0xFF, 0x19, 0x96, 0x6F, 0x86, 0x8B, 0x11, 0xD0,
                            0xB4, 0x2D, 0x00, 0xC0, 0x4F, 0xC9, 0x64, 0xFF};
  ASSERT_TRUE(GuidBytesToText(guid, text));
  EXPECT_EQ(text, "{6F9619FF-8B86-D011-B42D-00C04FC964FF}");
  guid.pop_back();
  EXPECT_FALSE(GuidBytesToText(guid, text));
  EXPECT_FALSE(SidBytesToText({1, 2, 3}, text));

  std::u16string s, dn;
  ASSERT_TRUE(ParseDnWithString(u"S:3:a:b:CN=x,DC=y", s, dn));
  EXPECT_EQ(s, u"a:b");
  EXPECT_EQ(dn, u"CN=x,DC=y");
  EXPECT_FALSE(ParseDnWithString(u"S:9:short:CN=x", s, dn));
  EXPECT_FALSE(ParseDnWithString(u"plain text", s, dn));
  EXPECT_FALSE(ParseDnWithString(u"S::x:CN=x", s, dn));
}

// A time value is read only when every field is all digits and inside its range: a sign, a
// blank or a day the month lacks makes it malformed, never a time of its own.
TEST(DirectoryLayer, TimeValuesWithFieldsOutOfRangeAreMalformed) {
  struct Good {
    const char* raw;
    ADS_UTC_TIME time;  // year, month, day of week, day, hour, minute, second, milliseconds
  };
  const Good good[] = {
      {"20240115103045Z", {2024, 1, 1, 15, 10, 30, 45, 0}},
      {"20240229235960.5Z", {2024, 2, 4, 29, 23, 59, 60, 500}},
      {"19991231000000.123456Z", {1999, 12, 5, 31, 0, 0, 0, 123}},
      {"240115103045Z", {2024, 1, 1, 15, 10, 30, 45, 0}},
      {"991231235959Z", {1999, 12, 5, 31, 23, 59, 59, 0}},
      // The weekday of the proleptic calendar (0 = Sunday), January and February of year 0
      // included, where a count of years before the first would be cut toward zero.
      {"00000101000000Z", {0, 1, 6, 1, 0, 0, 0, 0}},
      {"00000229000000Z", {0, 2, 2, 29, 0, 0, 0, 0}},
      {"00000301000000Z", {0, 3, 3, 1, 0, 0, 0, 0}},
      {"00011231000000Z", {1, 12, 1, 31, 0, 0, 0, 0}},
      {"19700101000000Z", {1970, 1, 4, 1, 0, 0, 0, 0}},
      {"20000229000000Z", {2000, 2, 2, 29, 0, 0, 0, 0}},
      {"99991231235959Z", {9999, 12, 5, 31, 23, 59, 59, 0}},
  };
  for (const Good& g : good) {
    ADSVALUE value;
    ASSERT_TRUE(DecodeValue(ADSTYPE_UTC_TIME, g.raw, value)) << g.raw;
    const ADS_UTC_TIME& t = value.utcTime;
    EXPECT_EQ(std::vector<int>({t.wYear, t.wMonth, t.wDayOfWeek, t.wDay, t.wHour, t.wMinute, t.wSecond,
                                t.wMilliseconds}),
              std::vector<int>({g.time.wYear, g.time.wMonth, g.time.wDayOfWeek, g.time.wDay, g.time.wHour,
                                g.time.wMinute, g.time.wSecond, g.time.wMilliseconds}))
        << g.raw;
  }
  const char* malformed[] = {
      "20240115-10000Z",   // hour -1
      "2024011510-500Z",   // minute -5
      "202401151030-1Z",   // second -1
      "240115-10000Z",     // hour -1 in the short form
      "-99901150000000Z",  // year -999
      "20240115 10000Z",   // a blank for a digit
      "2024+1150000000Z",  // a sign for a digit
      "20240115240000Z",   // hour 24
      "20240115106000Z",   // minute 60
      "20240115103061Z",   // second 61
      "20241315000000Z",   // month 13
      "20240100000000Z",   // day 0
      "20230229000000Z",   // no 29 February in 2023
      "20240431000000Z",   // no 31 April
      "2024011510Z",       // too short
  };
  for (const char* raw : malformed) {
    ADSVALUE value;
    EXPECT_FALSE(DecodeValue(ADSTYPE_UTC_TIME, raw, value)) << raw;
  }
}

TEST(DirectoryLayer, PasswordFileMustBePrivate) {
  quodeck::test::TempDir dir("dir-pw");
  const auto file = dir.path() / "password";
  ASSERT_TRUE(quodeck::test::WriteSecretFile(file, "s3cret\n"));
  std::string password, error;
  ASSERT_TRUE(ReadPasswordFile(file, password, error)) << error;
  EXPECT_EQ(password, "s3cret");
  for (mode_t mode : {0640, 0604, 0620}) {
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
    password.clear();
    EXPECT_FALSE(ReadPasswordFile(file, password, error)) << std::oct << mode;
    EXPECT_EQ(error.find("s3cret"), std::string::npos);
    EXPECT_TRUE(password.empty());
  }
  std::filesystem::remove(file);
  EXPECT_FALSE(ReadPasswordFile(file, password, error));
}

TEST(DirectoryLayer, PasswordFilePlantedByAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  quodeck::test::TempDir dir("dir-pw");
  const std::filesystem::path file = dir / "directory.secret";
  ASSERT_TRUE(quodeck::test::WriteSecretFile(file, "s3cret\n"));
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);  // nobody
  std::string password, error;
  EXPECT_FALSE(ReadPasswordFile(file, password, error));
  EXPECT_TRUE(password.empty());
  EXPECT_NE(error.find("is not private"), std::string::npos) << error;
  EXPECT_EQ(error.find("s3cret"), std::string::npos);
}

class DirectoryLayerServer : public quodeck::test::DirectoryTestRoot {};

TEST_F(DirectoryLayerServer, GetAndGetExHandTypedValues) {
  std::shared_ptr<IADs> user;
  ASSERT_EQ(ADsGetObject(u"LDAP://CN=Alice Smith,CN=Users,DC=quodeck,DC=test", user), S_OK);
  Variant v;
  ASSERT_EQ(user->Get(u"userAccountControl", &v), S_OK);
  EXPECT_EQ(v.vt(), VT_I4);
  EXPECT_EQ(v.AsI4(), 512);
  ASSERT_EQ(user->Get(u"accountExpires", &v), S_OK);
  EXPECT_EQ(v.vt(), VT_I8);
  EXPECT_EQ(v.AsI8(), 0x7FFFFFFFFFFFFFFFLL);
  ASSERT_EQ(user->Get(u"sAMAccountName", &v), S_OK);
  EXPECT_EQ(v.AsUtf8(), "alice");
  ASSERT_EQ(user->GetEx(u"sAMAccountName", &v), S_OK);
  ASSERT_EQ(v.vt(), VT_ARRAY | VT_VARIANT);
  EXPECT_EQ(v.AsArray()->ElementCount(), 1u);
  ASSERT_EQ(user->Get(u"proxyAddresses", &v), S_OK);
  ASSERT_EQ(v.vt(), VT_ARRAY | VT_VARIANT);
  EXPECT_EQ(v.AsArray()->ElementCount(), 3u);
  ASSERT_EQ(user->Get(u"memberOf", &v), S_OK);
  EXPECT_EQ(v.AsArray()->ElementCount(), 3u);
  ASSERT_EQ(user->Get(u"distinguishedName", &v), S_OK);
  EXPECT_TRUE(strcasecmp(v.AsUtf8().c_str(), "CN=Alice Smith,CN=Users,DC=quodeck,DC=test") == 0) << v.AsUtf8();
  EXPECT_EQ(user->Get(u"objectSid", &v), E_ADS_CANT_CONVERT_DATATYPE);
  EXPECT_EQ(user->Get(u"msExchMasterAccountSid", &v), E_ADS_PROPERTY_NOT_FOUND);

  std::shared_ptr<IADs> root;
  ASSERT_EQ(ADsGetObject(u"LDAP://rootDSE", root), S_OK);
  ASSERT_EQ(root->Get(u"configurationNamingContext", &v), S_OK);
  EXPECT_EQ(v.AsUtf8(), "CN=Configuration,DC=quodeck,DC=test");

  std::shared_ptr<IADs> missing;
  EXPECT_EQ(ADsGetObject(u"LDAP://CN=Nobody,DC=quodeck,DC=test", missing), HRESULT_FROM_WIN32(ERROR_DS_NO_SUCH_OBJECT));
  EXPECT_EQ(ADsGetObject(u"LDAP://server.example/CN=x", missing), E_ADS_BAD_PATHNAME);
  EXPECT_EQ(ADsGetObject(u"WinNT://x", missing), E_ADS_BAD_PATHNAME);
}

// A DN-with-string attribute hands out objects that offer IADsDNWithString, one per value,
// from GetEx and from Get alike.
TEST_F(DirectoryLayerServer, DnWithStringValuesAreObjects) {
  namespace sample = quodeck::test::sample;
  const std::string vd = std::string("CN=") + sample::kLastOwaVd + "," + sample::HttpContainerDn(sample::kOwaServer);
  std::shared_ptr<IADs> site;
  ASSERT_EQ(ADsGetObject(platform::com::Utf8ToUtf16("LDAP://" + vd), site), S_OK);
  for (bool ex : {true, false}) {
    Variant v;
    ASSERT_EQ(ex ? site->GetEx(u"msExchOWAAllowedFileTypes", &v) : site->Get(u"msExchOWAAllowedFileTypes", &v), S_OK);
    ASSERT_EQ(v.vt(), VT_ARRAY | VT_VARIANT);
    std::vector<std::string> texts;
    for (LONG i = 0; i < static_cast<LONG>(v.AsArray()->ElementCount()); ++i) {
      Variant element;
      ASSERT_EQ(v.AsArray()->GetElement({i}, element), S_OK);
      ASSERT_EQ(element.vt(), VT_DISPATCH);
      platform::com::ComPtr<IADsDNWithString> value;
      ASSERT_EQ(element.AsDispatch()->QueryInterface(IADsDNWithString::IID, value.PutVoid()), S_OK);
      platform::com::Bstr text, dn;
      ASSERT_EQ(value->get_StringValue(&text), S_OK);
      ASSERT_EQ(value->get_DNString(&dn), S_OK);
      texts.push_back(platform::com::Utf16ToUtf8(text.value_or(u"")));
      EXPECT_TRUE(strcasecmp(platform::com::Utf16ToUtf8(dn.value_or(u"")).c_str(), vd.c_str()) == 0);
      EXPECT_EQ(value->get_StringValue(nullptr), E_POINTER);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{".doc", ".xls"}));
  }
}

// A namespace is a container of the servers platform.xml names for it; its child offers the
// search below that server's base. The enumeration ends after the one server.
TEST_F(DirectoryLayerServer, NamespacesEnumerateTheirServers) {
  IADsContainer* container = nullptr;
  ASSERT_EQ(ADsOpenObject(u"GC:", u"", u"", ADS_SECURE_AUTHENTICATION, &container), S_OK);
  IEnumVARIANT* enumerator = nullptr;
  ASSERT_EQ(ADsBuildEnumerator(container, &enumerator), S_OK);
  container->Release();  // the enumerator does not need it
  Variant children[2];
  ULONG fetched = 7;
  EXPECT_EQ(ADsEnumerateNext(enumerator, 2, children, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 1u);
  ASSERT_EQ(children[0].vt(), VT_DISPATCH);
  EXPECT_TRUE(children[1].IsEmpty());
  void* object = nullptr;
  ASSERT_EQ(children[0].AsDispatch()->QueryInterface(IDirectorySearch::IID, &object), S_OK);
  std::shared_ptr<IDirectorySearch> search = platform::com::AdoptShared(static_cast<IDirectorySearch*>(object));
  EXPECT_EQ(children[0].AsDispatch()->QueryInterface(IADsDNWithString::IID, &object), E_NOINTERFACE);
  children[0].Clear();  // the search keeps its own reference
  ADS_SEARCH_HANDLE handle = nullptr;
  ASSERT_EQ(search->ExecuteSearch(u"(sAMAccountName=alice)", {u"cn"}, &handle), S_OK);
  EXPECT_EQ(search->GetFirstRow(handle), S_OK);  // the forest root is searched
  EXPECT_EQ(search->CloseSearchHandle(handle), S_OK);
  EXPECT_EQ(ADsEnumerateNext(enumerator, 1, children, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 0u);
  EXPECT_EQ(ADsFreeEnumerator(enumerator), S_OK);

  // A child is bound when it is fetched: a server that is down fails the fetch.
  ASSERT_EQ(ADsOpenObject(u"LDAP:", u"", u"", ADS_SECURE_AUTHENTICATION, &container), S_OK);
  ASSERT_EQ(ADsBuildEnumerator(container, &enumerator), S_OK);
  container->Release();
  slapd_.Stop();
  EXPECT_EQ(ADsEnumerateNext(enumerator, 1, children, &fetched), HRESULT_FROM_WIN32(ERROR_DS_SERVER_DOWN));
  EXPECT_EQ(fetched, 0u);
  EXPECT_EQ(ADsFreeEnumerator(enumerator), S_OK);

  EXPECT_EQ(ADsOpenObject(u"gc:", u"", u"", ADS_SECURE_AUTHENTICATION, &container), E_ADS_BAD_PATHNAME);
  EXPECT_EQ(ADsOpenObject(u"GC://DC=quodeck,DC=test", u"", u"", ADS_SECURE_AUTHENTICATION, &container),
            E_ADS_BAD_PATHNAME);
  EXPECT_EQ(container, nullptr);
  EXPECT_EQ(ADsBuildEnumerator(nullptr, &enumerator), E_POINTER);
  EXPECT_EQ(ADsEnumerateNext(nullptr, 1, children, &fetched), E_POINTER);
  EXPECT_EQ(ADsFreeEnumerator(nullptr), E_POINTER);
}

TEST_F(DirectoryLayerServer, SearchRowsAndColumns) {
  std::shared_ptr<IDirectorySearch> search;
  ASSERT_EQ(ADsGetObject(u"GC://DC=quodeck,DC=test", search), S_OK);
  ADS_SEARCH_HANDLE handle = nullptr;
  ASSERT_EQ(search->ExecuteSearch(u"(objectClass=group)", {u"cn", u"objectSid"}, &handle), S_OK);
  int rows = 0;
  for (HRESULT hr = search->GetFirstRow(handle); hr == S_OK; hr = search->GetNextRow(handle)) {
    ++rows;
    std::u16string name;
    int columns = 0;
    while (search->GetNextColumnName(handle, &name) == S_OK) ++columns;
    EXPECT_EQ(columns, 2);
    ADS_SEARCH_COLUMN column;
    ASSERT_EQ(search->GetColumn(handle, u"objectSid", &column), S_OK);
    EXPECT_EQ(column.dwADsType, ADSTYPE_OCTET_STRING);
    std::string sid;
    ASSERT_EQ(column.dwNumValues, 1u);
    EXPECT_TRUE(SidBytesToText(column.pADsValues[0].octets, sid));
    EXPECT_EQ(sid.rfind(quodeck::test::sample::kDomainSid, 0), 0u);
    EXPECT_EQ(search->GetColumn(handle, u"mail", &column), E_ADS_COLUMN_NOT_SET);
  }
  EXPECT_EQ(rows, 3);
  EXPECT_EQ(search->CloseSearchHandle(handle), S_OK);
  EXPECT_EQ(search->CloseSearchHandle(handle), E_HANDLE);
  EXPECT_EQ(search->ExecuteSearch(u"(objectClass=group", {u"cn"}, &handle), HRESULT_FROM_WIN32(ERROR_DS_FILTER_UNKNOWN));
}

}  // namespace
