// The conversion handler library as the extension loads it: its three exports, the handler map
// with its one entry "Default", hidden internals, and one request through the loaded library.
#include <dlfcn.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/handler/HandlerFixture.h"

namespace {

class LoadedHandlerLibrary : public quodeck::test::HandlerFixture {
 protected:
  void SetUp() override {
    HandlerFixture::SetUp();
    const std::string path = (quodeck::test::InstallTree::BuildInstallDir() / "Quodeck/bin/x64/Quodeck.so").string();
    // Kept mapped after dlclose: the foundation's process-lifetime objects the library made (the
    // log's texts and its lock) stay reachable through its data, as they are while it is loaded.
    library_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    ASSERT_NE(library_, nullptr) << ::dlerror();
    initialize_ = reinterpret_cast<PFN_INITIALIZEATLHANDLERS>(::dlsym(library_, kInitializeAtlHandlersName));
    get_ = reinterpret_cast<PFN_GETATLHANDLERBYNAME>(::dlsym(library_, kGetAtlHandlerByNameName));
    uninitialize_ = reinterpret_cast<PFN_UNINITIALIZEATLHANDLERS>(::dlsym(library_, kUninitializeAtlHandlersName));
    ASSERT_NE(initialize_, nullptr);
    ASSERT_NE(get_, nullptr);
    ASSERT_NE(uninitialize_, nullptr);
  }
  void TearDown() override {
    if (library_ != nullptr) ::dlclose(library_);
    HandlerFixture::TearDown();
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
  uninitialize_();
}

TEST_F(LoadedHandlerLibrary, AnswersARequestThroughTheStencil) {
  request_.nCommand = kCommandCancelAttachment;
  platform::com::IUnknown* unknown = nullptr;
  ASSERT_TRUE(get_("Default", nullptr, &unknown));
  void* asHandler = nullptr;
  ASSERT_EQ(unknown->QueryInterface(IRequestHandler::IID, &asHandler), S_OK);
  unknown->Release();
  auto* handler = static_cast<IRequestHandler*>(asHandler);
  ASSERT_EQ(handler->InitializeHandler(&request_.base, provider_), HTTP_SUCCESS);
  const HTTP_CODE result = handler->HandleRequest(
      &request_.base, provider_,
      "{{handler Quodeck.dll/Default}}{{StartHTMLTag}}{{StartHEADTag}}{{Header}}{{EndHEADTag}}{{Hello}}{{EndHTMLTag}}");
  handler->Release();
  EXPECT_EQ(result, HTTP_SUCCESS);
  EXPECT_EQ(context_.sentStatus.substr(0, 3), "500");
  EXPECT_NE(context_.sentHeader.find("X-ZBProduct: QD_ISAPI\r\n"), std::string::npos);
  EXPECT_EQ(context_.sent, "No Action For Command<html>\r\n<head>\r\n</head>\r\n</html>");
}

}  // namespace
