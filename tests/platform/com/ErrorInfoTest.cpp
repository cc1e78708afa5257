// The thread's error object: what SetErrorInfo leaves, GetErrorInfo takes once, on this thread
// only; replaced, cleared and exiting threads release what they held.
#include "platform/com/ErrorInfo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using platform::com::Bstr;
using platform::com::ComPtr;
using platform::com::GetErrorInfo;
using platform::com::Guid;
using platform::com::IErrorInfo;
using platform::com::SetErrorInfo;

// An error object of the test's own that says when its last reference goes.
class Watched final : public platform::com::Counted<IErrorInfo> {
 public:
  explicit Watched(std::atomic<bool>& released) : released_(released) {}
  // The flag is held by reference, so the object has to die before the test's local flag does.
  // Each test therefore takes or clears the slot itself; TearDown would come too late, as the
  // test's locals are gone by then.
  ~Watched() override { released_ = true; }
  HRESULT GetGUID(Guid*) override { return E_NOTIMPL; }
  HRESULT GetSource(Bstr*) override { return E_NOTIMPL; }
  // The one getter that answers, so a test can tell by "watched" that it got this object back.
  HRESULT GetDescription(Bstr* description) override {
    *description = u"watched";
    return S_OK;
  }
  HRESULT GetHelpFile(Bstr*) override { return E_NOTIMPL; }
  HRESULT GetHelpContext(DWORD*) override { return E_NOTIMPL; }

 private:
  std::atomic<bool>& released_;
};

// Leaves a new Watched object in the calling thread's slot, which holds the only reference.
void LeaveWatched(std::atomic<bool>& released) {
  auto* object = new Watched(released);
  ASSERT_EQ(SetErrorInfo(0, object), S_OK);
  // Gives up the creator's reference. If it were kept, the destructor would not run when the slot
  // lets go, and the release flags would stay false.
  object->Release();
}

class ErrorInfo : public ::testing::Test {
 protected:
  // The tests share one thread and so one slot; an object left behind would turn up in the next
  // test's GetErrorInfo.
  void TearDown() override { SetErrorInfo(0, nullptr); }
};

TEST_F(ErrorInfo, CreatedObjectKeepsWhatWasSetAndAnswersBothInterfaces) {
  ComPtr<platform::com::ICreateErrorInfo> writer;
  ASSERT_EQ(platform::com::CreateErrorInfo(writer.Put()), S_OK);
  ComPtr<IErrorInfo> reader;
  // Both pointers lead to the same object, so what goes in through the writer can be read back
  // through the reader.
  ASSERT_EQ(writer->QueryInterface(IErrorInfo::IID, reader.PutVoid()), S_OK);

  // Nothing set yet: null texts, zero GUID and context.
  Bstr text = u"stale";
  // The outputs start with values other than the expected ones, so the checks fail if a getter
  // returns S_OK without writing.
  Guid guid{1};
  DWORD context = 9;
  EXPECT_EQ(reader->GetDescription(&text), S_OK);
  EXPECT_FALSE(text.has_value());
  EXPECT_EQ(reader->GetGUID(&guid), S_OK);
  EXPECT_EQ(guid, Guid{});
  EXPECT_EQ(reader->GetHelpContext(&context), S_OK);
  EXPECT_EQ(context, 0u);

  const Guid iid = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
  writer->SetGUID(iid);
  writer->SetSource(u"engine");
  writer->SetDescription(u"");  // empty, not null
  writer->SetHelpFile(u"help.chm");
  writer->SetHelpContext(42);
  EXPECT_EQ(reader->GetGUID(&guid), S_OK);
  EXPECT_EQ(guid, iid);
  EXPECT_EQ(reader->GetSource(&text), S_OK);
  EXPECT_EQ(text, std::u16string(u"engine"));
  EXPECT_EQ(reader->GetDescription(&text), S_OK);
  // `text` still held "engine" from the call before, so this also shows that an empty description
  // is written out and not skipped.
  EXPECT_EQ(text, std::u16string());
  EXPECT_EQ(reader->GetHelpFile(&text), S_OK);
  EXPECT_EQ(text, std::u16string(u"help.chm"));
  EXPECT_EQ(reader->GetHelpContext(&context), S_OK);
  EXPECT_EQ(context, 42u);

  EXPECT_EQ(reader->GetDescription(nullptr), E_INVALIDARG);
  EXPECT_EQ(platform::com::CreateErrorInfo(nullptr), E_INVALIDARG);
  ComPtr<platform::com::ISupportErrorInfo> none;
  EXPECT_EQ(reader->QueryInterface(platform::com::ISupportErrorInfo::IID, none.PutVoid()), E_NOINTERFACE);
}

TEST_F(ErrorInfo, GetTakesTheObjectOnceAndLeavesTheSlotEmpty) {
  // ReportError hands back the code it was given, so a caller can report and return in one
  // statement. The narrow text holds a letter outside ASCII to check its conversion to UTF-16.
  EXPECT_EQ(platform::com::ReportError(IErrorInfo::IID, "dü failed", E_ACCESSDENIED, "Quelle"), E_ACCESSDENIED);
  ComPtr<IErrorInfo> taken;
  ASSERT_EQ(GetErrorInfo(0, taken.Put()), S_OK);
  Bstr text;
  ASSERT_EQ(taken->GetDescription(&text), S_OK);
  EXPECT_EQ(text, std::u16string(u"dü failed"));
  ASSERT_EQ(taken->GetSource(&text), S_OK);
  EXPECT_EQ(text, std::u16string(u"Quelle"));

  ComPtr<IErrorInfo> again;
  // S_FALSE is a success code: SUCCEEDED() is true for an empty slot too, so callers must compare
  // with S_OK or check the pointer.
  EXPECT_EQ(GetErrorInfo(0, again.Put()), S_FALSE);
  EXPECT_FALSE(again);
}

TEST_F(ErrorInfo, ReservedArgumentsAndNullOutAreRefusedWithoutTouchingTheSlot) {
  std::atomic<bool> released{false};
  LeaveWatched(released);
  ComPtr<IErrorInfo> taken;
  // With a reserved value of 0 this same call would clear the slot, so the flag checked below
  // shows that the refusal came first.
  EXPECT_EQ(SetErrorInfo(1, nullptr), E_INVALIDARG);
  EXPECT_EQ(GetErrorInfo(1, taken.Put()), E_INVALIDARG);
  // With nowhere to put the object, taking it out of the slot would lose it; it has to stay for
  // the valid call that follows.
  EXPECT_EQ(GetErrorInfo(0, nullptr), E_INVALIDARG);
  EXPECT_FALSE(released);
  ASSERT_EQ(GetErrorInfo(0, taken.Put()), S_OK);
  Bstr text;
  taken->GetDescription(&text);
  EXPECT_EQ(text, std::u16string(u"watched"));
}

TEST_F(ErrorInfo, ReplacingOrClearingTheSlotReleasesWhatItHeld) {
  std::atomic<bool> first{false};
  std::atomic<bool> second{false};
  LeaveWatched(first);
  // The second object pushes out the first, whose only reference was the slot's, so the first is
  // destroyed during this call.
  LeaveWatched(second);
  EXPECT_TRUE(first);
  EXPECT_FALSE(second);
  EXPECT_EQ(SetErrorInfo(0, nullptr), S_OK);
  EXPECT_TRUE(second);
}

TEST_F(ErrorInfo, EachThreadHasItsOwnSlotReleasedWhenTheThreadExits) {
  std::atomic<bool> mine{false};
  std::atomic<bool> theirs{false};
  LeaveWatched(mine);
  // Starts as neither S_OK nor S_FALSE, so the S_FALSE seen below can only have come from the
  // other thread.
  HRESULT seenThere = E_FAIL;
  std::thread([&] {
    ComPtr<IErrorInfo> taken;
    seenThere = GetErrorInfo(0, taken.Put());
    LeaveWatched(theirs);
  }).join();
  EXPECT_EQ(seenThere, S_FALSE);  // this thread's object is not visible there
  EXPECT_TRUE(theirs);            // released as that thread ended
  EXPECT_FALSE(mine);             // and this thread's object is still here
  // Declared after `mine`, so it is destroyed first and the object's destructor still has a live
  // flag to write to.
  ComPtr<IErrorInfo> taken;
  EXPECT_EQ(GetErrorInfo(0, taken.Put()), S_OK);
}

TEST_F(ErrorInfo, ReportErrorClearsAnOlderObjectEvenWhenItsOwnHasNoSource) {
  std::atomic<bool> older{false};
  LeaveWatched(older);
  // The source argument is left out here. The new object must read back a null source and not one
  // carried over from the older object.
  platform::com::ReportError(IErrorInfo::IID, "new", E_FAIL);
  EXPECT_TRUE(older);
  ComPtr<IErrorInfo> taken;
  ASSERT_EQ(GetErrorInfo(0, taken.Put()), S_OK);
  Bstr source = u"stale";
  taken->GetSource(&source);
  EXPECT_FALSE(source.has_value());
}

}  // namespace
