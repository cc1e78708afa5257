// The conversion handler library as the extension loads it: its three exports, the handler map
// with its one entry "Default", hidden internals, one request through the loaded library, and the
// release and unload the library cache does (loaded and unloaded again in one process).
#include <dlfcn.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/handlerfixtures/HandlerFixture.h"

namespace {

class LoadedHandlerLibrary : public quodeck::test::HandlerFixture {
 protected:
  void SetUp() override {
    HandlerFixture::SetUp();
    ASSERT_TRUE(Load());
  }
  // As the framework's library cache lets a library go: UninitializeAtlHandlers, then unloaded.
  void TearDown() override {
    Unload();
    HandlerFixture::TearDown();
  }

  bool Load() {
    const std::string path = (quodeck::test::InstallTree::BuildInstallDir() / "Quodeck/bin/x64/Quodeck.so").string();
    library_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library_ == nullptr) {
      ADD_FAILURE() << ::dlerror();
      return false;
    }
    initialize_ = reinterpret_cast<PFN_INITIALIZEATLHANDLERS>(::dlsym(library_, kInitializeAtlHandlersName));
    get_ = reinterpret_cast<PFN_GETATLHANDLERBYNAME>(::dlsym(library_, kGetAtlHandlerByNameName));
    uninitialize_ = reinterpret_cast<PFN_UNINITIALIZEATLHANDLERS>(::dlsym(library_, kUninitializeAtlHandlersName));
    return initialize_ != nullptr && get_ != nullptr && uninitialize_ != nullptr;
  }
  void Unload() {
    if (library_ == nullptr) return;
    if (uninitialize_ != nullptr) uninitialize_();
    ::dlclose(library_);
    library_ = nullptr;
  }

  // One cancel request through the stencil, which sets the library's log up: its answer.
  std::string CancelThroughTheStencil() {
    request_.nCommand = kCommandCancelAttachment;
    context_.sent.clear();
    platform::com::IUnknown* unknown = nullptr;
    if (!get_("Default", nullptr, &unknown)) return "no handler";
    void* asHandler = nullptr;
    const HRESULT queried = unknown->QueryInterface(IRequestHandler::IID, &asHandler);
    unknown->Release();
    if (queried != S_OK) return "no request handler";
    auto* handler = static_cast<IRequestHandler*>(asHandler);
    HTTP_CODE result = handler->InitializeHandler(&request_.base, provider_);
    if (result == HTTP_SUCCESS) {
      result = handler->HandleRequest(
          &request_.base, provider_,
          "{{handler Quodeck.dll/Default}}{{StartHTMLTag}}{{StartHEADTag}}{{Header}}{{EndHEADTag}}{{Hello}}"
          "{{EndHTMLTag}}");
    }
    handler->Release();
    return result == HTTP_SUCCESS ? context_.sent : "failed";
  }

  void* library_ = nullptr;
  PFN_INITIALIZEATLHANDLERS initialize_ = nullptr;
  PFN_GETATLHANDLERBYNAME get_ = nullptr;
  PFN_UNINITIALIZEATLHANDLERS uninitialize_ = nullptr;
};

TEST_F(LoadedHandlerLibrary, MapsOnlyDefaultAndHidesItsInternals) {
  EXPECT_TRUE(initialize_(&context_, nullptr));
  for (const char* name : {"Default", "default"}) {
    platform::com::IUnknown* handler = nullptr;
    ASSERT_TRUE(get_(name, nullptr, &handler)) << name;
    ASSERT_NE(handler, nullptr);
    void* asHandler = nullptr;
    EXPECT_EQ(handler->QueryInterface(IRequestHandler::IID, &asHandler), S_OK);
    static_cast<IRequestHandler*>(asHandler)->Release();
    handler->Release();
  }
  platform::com::IUnknown* none = reinterpret_cast<platform::com::IUnknown*>(this);
  EXPECT_FALSE(get_("Other", nullptr, &none));
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(::dlsym(library_, "_Z24GetSharedGeneralSettingsv"), nullptr);
}

TEST_F(LoadedHandlerLibrary, AnswersARequestThroughTheStencil) {
  EXPECT_EQ(CancelThroughTheStencil(), "No Action For Command<html>\r\n<head>\r\n</head>\r\n</html>");
  EXPECT_EQ(context_.sentStatus.substr(0, 3), "500");
  EXPECT_NE(context_.sentHeader.find("X-ZBProduct: QD_ISAPI\r\n"), std::string::npos);
}

// The library cache unloads an idle library and loads it again on the next request. Each unload
// frees what the library made for its life (its settings state, the log's texts and lock): the
// leak checker of the sanitizer build sees nothing left. A request after the release in the same
// load sets everything up again.
TEST_F(LoadedHandlerLibrary, ServesAfterEachReleaseAndReload) {
  const std::string answer = "No Action For Command<html>\r\n<head>\r\n</head>\r\n</html>";
  for (int load = 0; load < 3; ++load) {
    SCOPED_TRACE(load);
    ASSERT_TRUE(initialize_(&context_, nullptr));
    EXPECT_EQ(CancelThroughTheStencil(), answer);
    uninitialize_();
    ASSERT_TRUE(initialize_(&context_, nullptr));
    EXPECT_EQ(CancelThroughTheStencil(), answer);
    Unload();
    ASSERT_TRUE(Load());
  }
}

}  // namespace
