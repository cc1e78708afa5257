// The name translator over the sample directory: which names it takes in which format, the
// DN it gives, and what it refuses. Also the msExchQueryBaseDN values of the sample users,
// which the filter's criteria read through the translated DN.
#include <gtest/gtest.h>

#include <string>

#include "platform/com/Unknown.h"
#include "platform/directory/Adsi.h"
#include "platform/directory/NameTranslate.h"
#include "tests/support/slapd/DirectoryTestRoot.h"
#include "tests/support/slapd/SampleDirectory.h"

namespace {

namespace sample = quodeck::test::sample;
using platform::com::Bstr;
using platform::com::ComPtr;
using platform::com::Utf16ToUtf8;
using platform::com::Utf8ToUtf16;
using platform::com::Variant;

class NameTranslateTest : public quodeck::test::DirectoryTestRoot {
 protected:
  ComPtr<IADsNameTranslate> Translator(long initType = ADS_NAME_INITTYPE_GC) {
    ComPtr<IADsNameTranslate> translate;
    EXPECT_EQ(CreateNameTranslate(translate.Put()), S_OK);
    EXPECT_EQ(translate->Init(initType, u""), S_OK);
    return translate;
  }
};

TEST_F(NameTranslateTest, NamesOfEveryFormatGiveTheObjectsDn) {
  struct Case {
    long format;
    std::string name;
    std::string dn;
  } cases[] = {
      {ADS_NAME_TYPE_UNKNOWN, "QUODECK\\alice", sample::kAlice.Dn()},
      {ADS_NAME_TYPE_UNKNOWN, "quodeck\\ALICE", sample::kAlice.Dn()},
      {ADS_NAME_TYPE_UNKNOWN, "dave@sales.quodeck.test", sample::kDave.Dn()},
      {ADS_NAME_TYPE_UNKNOWN, sample::kDave.Dn(), sample::kDave.Dn()},
      // The account name's "*)(" stays literal: it selects carol, not every account.
      {ADS_NAME_TYPE_UNKNOWN, "QUODECK\\carol*)(", sample::kWeird.Dn()},
      {ADS_NAME_TYPE_NT4, "QUODECK\\bob", sample::kBob.Dn()},
      {ADS_NAME_TYPE_USER_PRINCIPAL_NAME, "bob@quodeck.test", sample::kBob.Dn()},
      {ADS_NAME_TYPE_1779, sample::kSalesOu, sample::kSalesOu},
  };
  for (const Case& c : cases) {
    ComPtr<IADsNameTranslate> translate = Translator();
    ASSERT_EQ(translate->Set(c.format, Utf8ToUtf16(c.name)), S_OK) << c.name;
    Bstr dn;
    ASSERT_EQ(translate->Get(ADS_NAME_TYPE_1779, &dn), S_OK) << c.name;
    ASSERT_TRUE(dn.has_value());
    EXPECT_TRUE(strcasecmp(Utf16ToUtf8(*dn).c_str(), c.dn.c_str()) == 0) << c.name << " -> " << Utf16ToUtf8(*dn);
  }
  // The domain server answers the same names.
  ComPtr<IADsNameTranslate> translate = Translator(ADS_NAME_INITTYPE_DOMAIN);
  EXPECT_EQ(translate->Set(ADS_NAME_TYPE_UNKNOWN, u"QUODECK\\dave"), S_OK);
}

TEST_F(NameTranslateTest, RefusesUnknownAmbiguousAndMalformedNames) {
  const HRESULT notFound = HRESULT_FROM_WIN32(ERROR_DS_NAME_ERROR_NOT_FOUND);
  struct Case {
    long format;
    std::u16string name;
    HRESULT expected;
  } cases[] = {
      {ADS_NAME_TYPE_UNKNOWN, u"QUODECK\\nobody", notFound},
      {ADS_NAME_TYPE_UNKNOWN, u"QUODECK\\*", notFound},  // a wildcard is a literal "*"
      {ADS_NAME_TYPE_UNKNOWN, u"nobody@quodeck.test", notFound},
      {ADS_NAME_TYPE_UNKNOWN, u"CN=Nobody,CN=Users,DC=quodeck,DC=test", notFound},
      {ADS_NAME_TYPE_UNKNOWN, u"alice", notFound},  // a bare name is of no format
      {ADS_NAME_TYPE_UNKNOWN, u"", E_INVALIDARG},
      {ADS_NAME_TYPE_NT4, u"QUODECK\\", E_INVALIDARG},
      {ADS_NAME_TYPE_NT4, u"alice", E_INVALIDARG},
      {42, u"QUODECK\\alice", E_INVALIDARG},
  };
  for (const Case& c : cases) {
    ComPtr<IADsNameTranslate> translate = Translator();
    EXPECT_EQ(translate->Set(c.format, c.name), c.expected) << Utf16ToUtf8(c.name);
    Bstr dn;
    EXPECT_EQ(translate->Get(ADS_NAME_TYPE_1779, &dn), E_UNEXPECTED) << Utf16ToUtf8(c.name);
  }
  // Two accounts may share a principal name only by mistake; such a name names nobody.
  ASSERT_TRUE(slapd_.AddLdif("dn: CN=Alice Twin,CN=Users,DC=quodeck,DC=test\nobjectClass: user\ncn: Alice Twin\n"
                             "sAMAccountName: alicetwin\nuserPrincipalName: alice@quodeck.test\n"))
      << slapd_.Error();
  ComPtr<IADsNameTranslate> translate = Translator();
  EXPECT_EQ(translate->Set(ADS_NAME_TYPE_UNKNOWN, u"alice@quodeck.test"), HRESULT_FROM_WIN32(ERROR_DS_NAME_ERROR_NOT_UNIQUE));
}

TEST_F(NameTranslateTest, CallsOutOfOrderOrWithBadArgumentsFail) {
  ComPtr<IADsNameTranslate> translate;
  EXPECT_EQ(CreateNameTranslate(nullptr), E_POINTER);
  ASSERT_EQ(CreateNameTranslate(translate.Put()), S_OK);
  Bstr dn;
  EXPECT_EQ(translate->Set(ADS_NAME_TYPE_UNKNOWN, u"QUODECK\\alice"), E_UNEXPECTED);
  EXPECT_EQ(translate->Get(ADS_NAME_TYPE_1779, &dn), E_UNEXPECTED);
  EXPECT_EQ(translate->Init(ADS_NAME_INITTYPE_GC, u"dc1.quodeck.test"), E_INVALIDARG);
  EXPECT_EQ(translate->Init(7, u""), E_INVALIDARG);
  ASSERT_EQ(translate->Init(ADS_NAME_INITTYPE_GC, u""), S_OK);
  ASSERT_EQ(translate->Set(ADS_NAME_TYPE_UNKNOWN, u"QUODECK\\alice"), S_OK);
  EXPECT_EQ(translate->Get(ADS_NAME_TYPE_1779, nullptr), E_POINTER);
  EXPECT_EQ(translate->Get(ADS_NAME_TYPE_NT4, &dn), E_INVALIDARG);
  // Another format asked of the same object keeps what Set found.
  EXPECT_EQ(translate->Get(ADS_NAME_TYPE_1779, &dn), S_OK);
  // A stopped server: the directory layer's own error.
  slapd_.Stop();
  ComPtr<IADsNameTranslate> late;
  ASSERT_EQ(CreateNameTranslate(late.Put()), S_OK);
  EXPECT_EQ(late->Init(ADS_NAME_INITTYPE_GC, u""), HRESULT_FROM_WIN32(ERROR_DS_SERVER_DOWN));
}

TEST_F(NameTranslateTest, QueryBaseDnIsOneTextOrAnArray) {
  std::shared_ptr<IADs> dave;
  ASSERT_EQ(ADsGetObject(Utf8ToUtf16("GC://" + sample::kDave.Dn()), dave), S_OK);
  Variant value;
  ASSERT_EQ(dave->Get(u"msExchQueryBaseDN", &value), S_OK);
  ASSERT_EQ(value.vt(), VT_BSTR);
  EXPECT_TRUE(strcasecmp(value.AsUtf8().c_str(), sample::kSalesOu) == 0) << value.AsUtf8();  // the server spells the names
  std::shared_ptr<IADs> bob;
  ASSERT_EQ(ADsGetObject(Utf8ToUtf16("GC://" + sample::kBob.Dn()), bob), S_OK);
  ASSERT_EQ(bob->Get(u"msExchQueryBaseDN", &value), S_OK);
  ASSERT_EQ(value.vt(), VT_ARRAY | VT_VARIANT);
  EXPECT_EQ(value.AsArray()->ElementCount(), 2u);
  std::shared_ptr<IADs> alice;
  ASSERT_EQ(ADsGetObject(Utf8ToUtf16("GC://" + sample::kAlice.Dn()), alice), S_OK);
  EXPECT_EQ(alice->Get(u"msExchQueryBaseDN", &value), E_ADS_PROPERTY_NOT_FOUND);
}

}  // namespace
