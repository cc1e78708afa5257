// Attribute bindings: conversions of the values the directory hands over.
#include <gtest/gtest.h>

#include "directory/ADProp.h"

namespace {

using platform::com::SafeArray;
using platform::com::Variant;

TEST(ADProp, IntegerBinding) {
  struct Case {
    Variant in;
    HRESULT hr;
    int expected;
  } cases[] = {
      {Variant::StrUtf8("42abc"), S_OK, 42}, {Variant::StrUtf8("abc"), S_OK, 0},
      {Variant::StrUtf8("  -17"), S_OK, -17}, {Variant::StrUtf8("99999999999"), S_OK, 2147483647},
      {Variant(), S_OK, 7},                   {Variant::NullStr(), S_OK, 7},
      {Variant::I4(-1), S_OK, -1},            {Variant::I8(5), E_INVALIDARG, 7},
      {Variant::Bool(true), E_INVALIDARG, 7},
  };
  for (Case& c : cases) {
    int value = 7;
    TReadADProp<int> prop(&value, "msExchOWAVersion");
    EXPECT_EQ(prop.GetKind(), ADProp::kInteger);
    EXPECT_EQ(prop.ReadValue(&c.in), c.hr);
    EXPECT_EQ(value, c.expected);
  }
  int value = -1;
  TReadADProp<int> prop(&value, "x");
  std::string text = "old";
  EXPECT_EQ(prop.GetValueText(text), S_OK);
  EXPECT_EQ(text, "-1");
}

TEST(ADProp, TextBindings) {
  std::string narrow = "keep";
  ci_string ci = "keep";
  std::u16string wide = u"keep";
  TReadADProp<std::string> n(&narrow, "a");
  TReadADProp<ci_string> c(&ci, "b");
  TReadADProp<std::u16string> w(&wide, "c");
  Variant i4 = Variant::I4(3);
  EXPECT_EQ(n.ReadValue(&i4), E_INVALIDARG);
  EXPECT_EQ(c.ReadValue(&i4), E_INVALIDARG);
  EXPECT_EQ(w.ReadValue(&i4), E_INVALIDARG);
  Variant null = Variant::NullStr(), empty;
  EXPECT_EQ(n.ReadValue(&null), S_OK);
  EXPECT_EQ(w.ReadValue(&empty), S_OK);
  EXPECT_EQ(narrow, "keep");
  EXPECT_EQ(wide, u"keep");
  Variant text = Variant::StrUtf8("Caf\xc3\xa9");
  EXPECT_EQ(n.ReadValue(&text), S_OK);
  EXPECT_EQ(c.ReadValue(&text), S_OK);
  EXPECT_EQ(w.ReadValue(&text), S_OK);
  EXPECT_EQ(narrow, "Caf\xc3\xa9");
  EXPECT_EQ(ci, "CAF\xc3\xa9");
  EXPECT_EQ(wide, u"Caf\u00e9");
  std::string out;
  EXPECT_EQ(w.GetValueText(out), S_OK);
  EXPECT_EQ(out, "Caf\xc3\xa9");

  TADProp<std::u16string> owned("mail");
  EXPECT_EQ(owned.Name(), "mail");
  EXPECT_EQ(owned.GetKind(), ADProp::kText);
  Variant mail = Variant::StrUtf8("a@b");
  EXPECT_EQ(owned.ReadValue(&mail), S_OK);
  EXPECT_EQ(owned.GetValueText(out), S_OK);
  EXPECT_EQ(out, "a@b");
}

TEST(ADProp, ListBinding) {
  std::vector<ci_string> list;
  TReadADProp<std::vector<ci_string>> prop(&list, "msExchOWAAllowedFileTypes");
  EXPECT_EQ(prop.GetKind(), ADProp::kList);
  Variant single = Variant::StrUtf8("doc");
  EXPECT_EQ(prop.ReadValue(&single), S_OK);
  EXPECT_TRUE(list.empty());

  // Three elements, the second unreadable: two are kept, and the last read decides.
  auto array = SafeArray::Create(VT_VARIANT, {{3, 0}});
  array->PutElement({0}, Variant::StrUtf8("doc"));
  array->PutElement({1}, Variant::I4(1));
  array->PutElement({2}, Variant::StrUtf8("xls"));
  Variant v = Variant::Array(array);
  EXPECT_EQ(prop.ReadValue(&v), S_OK);
  EXPECT_TRUE(v.IsEmpty());
  ASSERT_EQ(list.size(), 2u);
  std::string text = "x=";
  EXPECT_EQ(prop.GetValueText(text), S_OK);
  EXPECT_EQ(text, "x=doc;xls;");

  auto bad = SafeArray::Create(VT_VARIANT, {{2, 1}});
  bad->PutElement({1}, Variant::StrUtf8("ppt"));
  bad->PutElement({2}, Variant::I4(1));
  Variant b = Variant::Array(bad);
  EXPECT_EQ(prop.ReadValue(&b), E_NOINTERFACE);
  EXPECT_EQ(list.size(), 3u);  // appended, never cleared

  std::vector<ci_string> none;
  TReadADProp<std::vector<ci_string>> empty(&none, "e");
  std::string nothing;
  EXPECT_EQ(empty.GetValueText(nothing), S_OK);
  EXPECT_EQ(nothing, "");
}

// A DN-with-string value whose string cannot be read, or an object that is no such value.
class Unreadable : public IADsDNWithString {
 public:
  explicit Unreadable(bool offersValue) : offersValue_(offersValue) {}
  HRESULT QueryInterface(const platform::com::Guid& iid, void** object) override {
    if (iid == IADsDNWithString::IID && !offersValue_) {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    *object = static_cast<IADsDNWithString*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    if (--refs_ == 0) {
      delete this;
      return 0;
    }
    return refs_;
  }
  HRESULT get_StringValue(platform::com::Bstr*) override { return E_ADS_CANT_CONVERT_DATATYPE; }
  HRESULT get_DNString(platform::com::Bstr*) override { return E_ADS_CANT_CONVERT_DATATYPE; }

 private:
  bool offersValue_;
  ULONG refs_ = 1;
};

Variant DnValue(const char16_t* text) {
  IADsDNWithString* object = nullptr;
  EXPECT_EQ(platform::directory::CreateDNWithString(text, u"CN=owa,CN=HTTP,DC=quodeck,DC=test", &object), S_OK);
  Variant v = Variant::Dispatch(object);
  object->Release();
  return v;
}

Variant Odd(bool offersValue) {
  IADsDNWithString* object = new Unreadable(offersValue);
  Variant v = Variant::Dispatch(object);
  object->Release();
  return v;
}

// The directory hands DN-with-string values over as objects: each is asked for its string.
// An element that cannot be read adds nothing; the last element's read decides the result.
TEST(ADProp, ListBindingReadsDnWithStringValues) {
  struct Case {
    const char* what;
    std::vector<Variant> elements;
    HRESULT hr;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"second unreadable", {DnValue(u"doc"), Odd(true), DnValue(u"xls")}, S_OK, "doc;xls;"},
      {"last unreadable", {DnValue(u"doc"), DnValue(u"xls"), Odd(true)}, E_ADS_CANT_CONVERT_DATATYPE, "doc;xls;"},
      {"last not a DN-with-string", {DnValue(u"ppt"), Odd(false)}, E_NOINTERFACE, "ppt;"},
      {"empty object slot", {DnValue(u"ppt"), Variant::Dispatch(nullptr)}, E_NOINTERFACE, "ppt;"},
      {"objects and plain texts", {Variant::StrUtf8("txt"), DnValue(u"Caf\u00e9")}, S_OK, "txt;Caf\xc3\xa9;"},
      {"empty array", {}, S_OK, ""},
  };
  for (const Case& c : cases) {
    std::vector<ci_string> list;
    TReadADProp<std::vector<ci_string>> prop(&list, "msExchOWAAllowedFileTypes");
    auto array = SafeArray::Create(VT_VARIANT, {{static_cast<ULONG>(c.elements.size()), 0}});
    for (std::size_t i = 0; i < c.elements.size(); ++i) array->PutElement({static_cast<LONG>(i)}, c.elements[i]);
    Variant v = Variant::Array(array);
    EXPECT_EQ(prop.ReadValue(&v), c.hr) << c.what;
    std::string text;
    prop.GetValueText(text);
    EXPECT_EQ(text, c.text) << c.what;
  }
}

TEST(ADProp, BaseDoesNothingAndHandlesDeleteThroughTheBase) {
  ADProp base("x", 1);
  Variant v;
  std::string text;
  EXPECT_EQ(base.ReadValue(&v), E_NOTIMPL);
  EXPECT_EQ(base.GetValueText(text), E_NOTIMPL);
  ADPropHandle handle(new TADProp<std::u16string>("name"));
  ADPropHandle copy = handle;
  EXPECT_EQ(handle.UseCount(), 2);
}

}  // namespace
