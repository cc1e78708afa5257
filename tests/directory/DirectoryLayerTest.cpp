// The directory layer below the product code: filter escaping, value decoding, the password
// file rule, and typed reads from the real slapd.
#include <gtest/gtest.h>

#include <strings.h>
#include <sys/stat.h>

#include "platform/directory/Adsi.h"
#include "platform/directory/DirectoryConfig.h"
#include "platform/directory/FilterEscape.h"
#include "tests/directory/DirectoryTestRoot.h"
#include "tests/support/files/TempDir.h"

namespace {

using namespace platform::directory;
using platform::com::Variant;

TEST(DirectoryLayer, FilterEscapingAndSids) {
  // The explicit length 11 keeps the NUL byte inside the string; from the literal alone it would
  // end after "e". Each special character becomes a backslash and two lowercase hex digits, so "*"
  // turns into \2a.
  EXPECT_EQ(EscapeFilterValue(std::string("a*b(c)d\\e\0f", 11)), "a\\2ab\\28c\\29d\\5ce\\00f");
  EXPECT_EQ(EscapeFilterValue("caf\xc3\xa9"), "caf\xc3\xa9");
  std::string value;
  ASSERT_TRUE(SidFilterValue("S-1-5-18", value));
  // Every byte of the binary SID is escaped: revision 1, one subauthority, the six-byte authority
  // 5 with its high byte first, then 18 as 12 00 00 00, low byte first.
  EXPECT_EQ(value, "\\01\\01\\00\\00\\00\\00\\00\\05\\12\\00\\00\\00");
  EXPECT_FALSE(SidFilterValue("S-1-x", value));
}

TEST(DirectoryLayer, ValueTexts) {
  std::string text;
  // The first three GUID fields are stored low byte first, so FF 19 96 6F reads 6F9619FF; the last
  // eight bytes keep their order.
  std::vector<BYTE> guid = {0xFF, 0x19, 0x96, 0x6F, 0x86, 0x8B, 0x11, 0xD0,
                            0xB4, 0x2D, 0x00, 0xC0, 0x4F, 0xC9, 0x64, 0xFF};
  ASSERT_TRUE(GuidBytesToText(guid, text));
  EXPECT_EQ(text, "{6F9619FF-8B86-D011-B42D-00C04FC964FF}");
  guid.pop_back();
  EXPECT_FALSE(GuidBytesToText(guid, text));
  // Three bytes are fewer than the eight that precede the subauthorities in a SID.
  EXPECT_FALSE(SidBytesToText({1, 2, 3}, text));

  std::u16string s, dn;
  // The count decides where the string ends, not the next colon: three characters give "a:b", and
  // the rest after its colon is the DN.
  ASSERT_TRUE(ParseDnWithString(u"S:3:a:b:CN=x,DC=y", s, dn));
  EXPECT_EQ(s, u"a:b");
  EXPECT_EQ(dn, u"CN=x,DC=y");
  // Nine characters from "short" run through "CN=", and the next one is "x" instead of the colon
  // that must follow the string.
  EXPECT_FALSE(ParseDnWithString(u"S:9:short:CN=x", s, dn));
  EXPECT_FALSE(ParseDnWithString(u"plain text", s, dn));
  EXPECT_FALSE(ParseDnWithString(u"S::x:CN=x", s, dn));
}

TEST(DirectoryLayer, PasswordFileMustBePrivate) {
  const auto file = std::filesystem::temp_directory_path() / ("qd-dir-pw-" + std::to_string(::getpid()));
  ASSERT_TRUE(quodeck::testing::WriteSecretFile(file, "s3cret\n"));
  std::string password, error;
  ASSERT_TRUE(ReadPasswordFile(file, password, error)) << error;
  EXPECT_EQ(password, "s3cret");
  // Each mode adds a single bit for group or others, so one extra read or write permission is
  // enough for a refusal.
  for (mode_t mode : {0640, 0604, 0620}) {
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
    // Emptied first, so that the check below would notice a refused read that still hands out the
    // password.
    password.clear();
    EXPECT_FALSE(ReadPasswordFile(file, password, error)) << std::oct << mode;
    EXPECT_EQ(error.find("s3cret"), std::string::npos);
    EXPECT_TRUE(password.empty());
  }
  std::filesystem::remove(file);
  EXPECT_FALSE(ReadPasswordFile(file, password, error));
}

// Root can open the file whoever owns it, so the refusal has to come from the ownership check and
// not from a failed open.
TEST(DirectoryLayer, PasswordFilePlantedByAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  quodeck::test::TempDir dir("dir-pw");
  const std::filesystem::path file = dir / "directory.secret";
  ASSERT_TRUE(quodeck::testing::WriteSecretFile(file, "s3cret\n"));
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);  // nobody
  std::string password, error;
  EXPECT_FALSE(ReadPasswordFile(file, password, error));
  EXPECT_TRUE(password.empty());
  EXPECT_NE(error.find("is not private"), std::string::npos) << error;
  EXPECT_EQ(error.find("s3cret"), std::string::npos);
}

class DirectoryLayerServer : public DirectoryTestRoot {};

TEST_F(DirectoryLayerServer, GetAndGetExHandTypedValues) {
  std::shared_ptr<IADs> user;
  ASSERT_EQ(ADsGetObject(u"LDAP://CN=Alice Smith,CN=Users,DC=quodeck,DC=test", user), S_OK);
  Variant v;
  ASSERT_EQ(user->Get(u"userAccountControl", &v), S_OK);
  EXPECT_EQ(v.vt(), VT_I4);
  EXPECT_EQ(v.AsI4(), 512);
  ASSERT_EQ(user->Get(u"accountExpires", &v), S_OK);
  EXPECT_EQ(v.vt(), VT_I8);
  // The largest signed 64-bit number cannot fit VT_I4, so this attribute shows that large integers
  // arrive whole as VT_I8.
  EXPECT_EQ(v.AsI8(), 0x7FFFFFFFFFFFFFFFLL);
  ASSERT_EQ(user->Get(u"sAMAccountName", &v), S_OK);
  EXPECT_EQ(v.AsUtf8(), "alice");
  // GetEx wraps even a single value in an array, while Get above returned the same attribute as a
  // plain value; Get gives an array only when there are several, as with proxyAddresses.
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
  // A binary value that is present and an attribute that is absent give different errors, so a
  // caller can tell them apart.
  EXPECT_EQ(user->Get(u"objectSid", &v), E_ADS_CANT_CONVERT_DATATYPE);
  EXPECT_EQ(user->Get(u"msExchMasterAccountSid", &v), E_ADS_PROPERTY_NOT_FOUND);

  std::shared_ptr<IADs> root;
  ASSERT_EQ(ADsGetObject(u"LDAP://rootDSE", root), S_OK);
  ASSERT_EQ(root->Get(u"configurationNamingContext", &v), S_OK);
  EXPECT_EQ(v.AsUtf8(), "CN=Configuration,DC=quodeck,DC=test");

  std::shared_ptr<IADs> missing;
  EXPECT_EQ(ADsGetObject(u"LDAP://CN=Nobody,DC=quodeck,DC=test", missing), HRESULT_FROM_WIN32(ERROR_DS_NO_SUCH_OBJECT));
  // A path naming a server is refused as a path, unlike the well-formed DN above, which fails
  // because its object does not exist.
  EXPECT_EQ(ADsGetObject(u"LDAP://server.example/CN=x", missing), E_ADS_BAD_PATHNAME);
  EXPECT_EQ(ADsGetObject(u"WinNT://x", missing), E_ADS_BAD_PATHNAME);
}

TEST_F(DirectoryLayerServer, SearchRowsAndColumns) {
  std::shared_ptr<IDirectorySearch> search;
  ASSERT_EQ(ADsOpenNamespaceRoot(u"GC:", search), S_OK);
  ADS_SEARCH_HANDLE handle = nullptr;
  ASSERT_EQ(search->ExecuteSearch(u"(objectClass=group)", {u"cn", u"objectSid"}, &handle), S_OK);
  int rows = 0;
  // Any result other than S_OK ends the loop, an error included, so the row count after it is what
  // proves that all groups were read.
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
    // Must hold before the first value is indexed below.
    ASSERT_EQ(column.dwNumValues, 1u);
    EXPECT_TRUE(SidBytesToText(column.pADsValues[0].octets, sid));
    // rfind with position 0 is a prefix test: each group's SID must begin with the domain's.
    EXPECT_EQ(sid.rfind(quodeck::testing::sample::kDomainSid, 0), 0u);
    // "mail" is not among the requested columns, and asking for it gives its own error without
    // ending the walk over the rows.
    EXPECT_EQ(search->GetColumn(handle, u"mail", &column), E_ADS_COLUMN_NOT_SET);
  }
  EXPECT_EQ(rows, 3);
  EXPECT_EQ(search->CloseSearchHandle(handle), S_OK);
  // The first close ends the handle's life; a second one is reported as E_HANDLE.
  EXPECT_EQ(search->CloseSearchHandle(handle), E_HANDLE);
  // The closing parenthesis is missing, so the filter is rejected when the search is started,
  // before any row is fetched.
  EXPECT_EQ(search->ExecuteSearch(u"(objectClass=group", {u"cn"}, &handle), HRESULT_FROM_WIN32(ERROR_DS_FILTER_UNKNOWN));
}

}  // namespace
