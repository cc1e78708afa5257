// The test suite of a filter binary: one FilterTree started for all the suite's tests and taken
// down after the last one. A derived suite starts it in its own SetUpTestSuite with
// StartTree(moreSettings); a tree that failed to start fails every test with its reason.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "tests/e2e/FilterTree.h"
#include "tests/support/viewstree/ViewsTree.h"

namespace quodeck::test::e2e {

class FilterTreeSuite : public ::testing::Test {
 protected:
  // `moreSettings`: FilterTree's, more items of the filter's settings.
  static void StartTree(std::string moreSettings = {}) {
    tree_ = new FilterTree(std::move(moreSettings));
    if (!tree_->Start()) {
      error_ = tree_->Error();
      delete tree_;
      tree_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete tree_;
    tree_ = nullptr;
    ViewsTree::ForgetProcessLogging();
  }
  void SetUp() override {
    ASSERT_NE(tree_, nullptr) << error_;
    tree_->ClearWorkerCalls();
  }

  static inline FilterTree* tree_ = nullptr;
  static inline std::string error_;
};

}  // namespace quodeck::test::e2e
