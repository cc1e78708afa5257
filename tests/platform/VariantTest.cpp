/*
 * Pins how tagged values and arrays behave: typed reads, deep copies, lock counting, text
 * conversion and object lifetime. Values go in through factory calls such as I4 or StrUtf8, travel
 * through array cells and copies, and come back out through typed getters that report a mismatch
 * instead of failing. Array calls answer with status codes, so the refusals are compared as
 * exactly as the successes.
 */
#include <gtest/gtest.h>

#include "platform/com/Variant.h"
#include "platform/win32/Errors.h"

namespace {

using platform::com::SafeArray;
using platform::com::Variant;

TEST(Variant, TypedReadsFollowTheTag) {
  EXPECT_EQ(Variant().vt(), VT_EMPTY);
  EXPECT_EQ(Variant::I4(-7).AsI4(), -7);
  // The text holds no integer, so the read falls back to the argument, 42.
  EXPECT_EQ(Variant::StrUtf8("x").AsI4(42), 42);
  EXPECT_EQ(Variant::StrUtf8("Grüße").AsUtf8(), "Grüße");
  // A null string and an empty one stay distinct: the first has no value to read, the second has a
  // value of length zero, and the two compare unequal.
  EXPECT_FALSE(Variant::NullStr().AsBstr().has_value());
  EXPECT_TRUE(Variant::StrUtf8("").AsBstr().has_value());
  EXPECT_EQ(Variant::I4(1).AsBstr(), std::nullopt);
  EXPECT_FALSE(Variant::StrUtf8("") == Variant::NullStr());
}

TEST(SafeArray, TwoDimensionalVariantArrayBoundsAndCopies) {
  auto array = SafeArray::Create2D(VT_VARIANT, 3, 3);
  ASSERT_TRUE(array);
  EXPECT_EQ(array->Dimensions(), 2u);
  LONG lo = -1, hi = -1;
  // Dimensions are numbered from 1 while these indices start at 0, so three elements give bounds 0
  // to 2, and asking for dimension 3 of 2 is a bad index.
  EXPECT_EQ(array->GetLBound(1, lo), S_OK);
  EXPECT_EQ(array->GetUBound(2, hi), S_OK);
  EXPECT_EQ(lo, 0);
  EXPECT_EQ(hi, 2);
  EXPECT_EQ(array->GetLBound(3, lo), DISP_E_BADINDEX);

  EXPECT_EQ(array->PutElement({0, 2}, Variant::I4(180)), S_OK);
  EXPECT_EQ(array->PutElement({1, 2}, Variant::StrUtf8("value")), S_OK);
  EXPECT_EQ(array->PutElement({3, 0}, Variant::I4(1)), DISP_E_BADINDEX);
  // One index for a two-dimensional array is refused with the same code as an index out of range.
  EXPECT_EQ(array->PutElement({0}, Variant::I4(1)), DISP_E_BADINDEX);

  Variant holder = Variant::Array(array);
  EXPECT_EQ(holder.vt(), VT_ARRAY | VT_VARIANT);
  Variant copy = holder.DeepCopy();
  EXPECT_TRUE(copy == holder);
  copy.AsArray()->PutElement({0, 2}, Variant::I4(181));
  Variant cell;
  array->GetElement({0, 2}, cell);
  EXPECT_EQ(cell.AsI4(), 180);  // the copy shares nothing
  EXPECT_FALSE(copy == holder);
}

TEST(SafeArray, BstrArrayTakesOnlyTextAndRejectsOtherTypes) {
  // Each pair is an element count and then a lower bound: {2, 1} accepts indices 1 and 2, and 0
  // falls below it.
  auto array = SafeArray::Create(VT_BSTR, {{2, 1}});
  ASSERT_TRUE(array);
  EXPECT_EQ(array->PutElement({1}, Variant::StrUtf8("a")), S_OK);
  EXPECT_EQ(array->PutElement({2}, Variant::I4(5)), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(array->PutElement({0}, Variant::StrUtf8("b")), DISP_E_BADINDEX);
  Variant out;
  // The refused integer left cell 2 as it was created: tagged as text, but with no string in it.
  EXPECT_EQ(array->GetElement({2}, out), S_OK);
  EXPECT_EQ(out.vt(), VT_BSTR);
  EXPECT_FALSE(out.AsBstr().has_value());
  EXPECT_EQ(SafeArray::Create(VT_I4, {{1, 0}}), nullptr);
  EXPECT_EQ(SafeArray::Create(VT_VARIANT, {}), nullptr);
}

TEST(SafeArray, LockCountsAndUnlockUnderflow) {
  auto array = SafeArray::Create2D(VT_VARIANT, 1, 1);
  EXPECT_EQ(array->Unlock(), E_UNEXPECTED);
  EXPECT_EQ(array->Lock(), S_OK);
  EXPECT_EQ(array->LockCount(), 1);
  EXPECT_EQ(array->Unlock(), S_OK);
}

TEST(Utf16, RoundTripAndInvalidBytes) {
  std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  EXPECT_EQ(platform::com::Utf16ToUtf8(platform::com::Utf8ToUtf16(text)), text);
  // Each byte that cannot be decoded becomes one replacement character, so the overlong pair gives
  // two, and so does the three-byte sequence cut short after two.
  EXPECT_EQ(platform::com::Utf8ToUtf16("\xC0\x80"), std::u16string(u"\uFFFD\uFFFD"));
  EXPECT_EQ(platform::com::Utf8ToUtf16("\xE2\x82"), std::u16string(u"\uFFFD\uFFFD"));
  EXPECT_EQ(platform::com::BstrToUtf8(platform::com::Bstr(u"\u00E9t\u00E9")), "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(platform::com::BstrToUtf8(platform::com::Bstr()), "");
}

// An object in a Variant lives as long as some Variant (or array cell) holds it, and is the
// same object in every copy.
TEST(Variant, DispatchHoldsTheObjectWhileAnyCopyDoes) {
  class Object : public platform::com::IUnknown {
   public:
    explicit Object(bool& gone) : gone_(gone) {}
    HRESULT QueryInterface(const platform::com::Guid&, void** object) override {
      *object = this;
      AddRef();
      return S_OK;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
      if (--refs_ == 0) {
        gone_ = true;
        delete this;
        return 0;
      }
      return refs_;
    }

   private:
    bool& gone_;
    // The count starts at 1 for the creator, who has to release that reference once the Variant
    // has taken its own.
    ULONG refs_ = 1;
  };
  bool gone = false;
  Object* object = new Object(gone);
  {
    Variant held = Variant::Dispatch(object);
    object->Release();  // the Variant's own reference keeps it
    EXPECT_FALSE(gone);
    EXPECT_EQ(held.vt(), VT_DISPATCH);
    EXPECT_EQ(held.AsDispatch(), object);
    EXPECT_EQ(Variant::I4(1).AsDispatch(), nullptr);

    auto array = SafeArray::Create(VT_VARIANT, {{1, 0}});
    ASSERT_EQ(array->PutElement({0}, held), S_OK);
    held.Clear();
    EXPECT_FALSE(gone);
    Variant out;
    ASSERT_EQ(array->GetElement({0}, out), S_OK);
    EXPECT_EQ(out.AsDispatch(), object);
    Variant copy = out;
    EXPECT_TRUE(copy == out);
    // With the array gone and the other Variants cleared, only the copy still holds the object,
    // and the end of the block releases it.
    array.reset();
    out.Clear();
    EXPECT_FALSE(gone);
  }
  EXPECT_TRUE(gone);
  EXPECT_EQ(Variant::Dispatch(nullptr).vt(), VT_DISPATCH);
  EXPECT_EQ(Variant::Dispatch(nullptr).AsDispatch(), nullptr);
}

}  // namespace
