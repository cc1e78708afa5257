// The filter's writers of the worker records: what they build, the public readers find.
#include "filter/pipeline/SwRecords.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using tervalis::SetQueryParameter;
using tervalis::SetVariable;
using tervalis::SwListAppend;
using tervalis::SwMapErase;

// Gathers the entry names in the order ForEach visits them; the callback returns true each time so
// that the walk goes on to the last entry.
std::vector<std::string> Names(const SwMap& map) {
  std::vector<std::string> names;
  map.ForEach([&](std::string_view name, std::string_view) {
    names.emplace_back(name);
    return true;
  });
  return names;
}

// Every node of the tree below `node`: parent links agree, no red node has a red child, and
// every path has the same number of black nodes (returned).
int CheckSubtree(const SwMapNode* node, const SwMapNode* parent) {
  // A missing child counts as one black node, so a red leaf returns 1 and a black leaf 1 + 1 = 2.
  if (node == nullptr) return 1;
  EXPECT_EQ(node->m_pParent, parent);
  EXPECT_EQ(node->m_chIsHead, 0);
  if (node->m_chColour == SW_MAP_RED) {
    EXPECT_TRUE(node->m_pLeft == nullptr || node->m_pLeft->m_chColour == SW_MAP_BLACK);
    EXPECT_TRUE(node->m_pRight == nullptr || node->m_pRight->m_chColour == SW_MAP_BLACK);
  }
  int left = CheckSubtree(node->m_pLeft, node);
  int right = CheckSubtree(node->m_pRight, node);
  // When both counts agree, the left one can stand for either side. EXPECT is used because a gtest
  // ASSERT does not compile in a function that returns a value.
  EXPECT_EQ(left, right);
  return left + (node->m_chColour == SW_MAP_BLACK ? 1 : 0);
}

TEST(SwRecords, MapWriterBuildsABalancedTreeTheReaderWalks) {
  CHeadersAndIISVariables variables;
  std::vector<std::string> names;
  // 7919 and 1000 share no factor, so the 200 remainders are all different and come in scattered
  // order (0, 919, 838, 757). The size check below relies on no name occurring twice.
  for (int i = 0; i < 200; ++i) names.push_back("NAME_" + std::to_string((i * 7919) % 1000));
  for (const std::string& name : names) ASSERT_TRUE(SetVariable(variables, name, "v" + name));
  EXPECT_EQ(variables.m_Variables.Size(), names.size());
  // The head node holds no entry: its parent link leads to the root, its left link to the smallest
  // name and its right link to the largest.
  const SwMapNode* head = variables.m_Variables.m_pHead;
  EXPECT_EQ(head->m_chIsHead, 1);
  ASSERT_NE(head->m_pParent, nullptr);
  EXPECT_EQ(head->m_pParent->m_chColour, SW_MAP_BLACK);
  CheckSubtree(head->m_pParent, head);
  for (const std::string& name : names) {
    const SwText* value = variables.FindVariable(name);
    ASSERT_NE(value, nullptr) << name;
    EXPECT_EQ(value->View(), "v" + name);
  }
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  // The order is by bytes, not by number: NAME_109 comes before NAME_28.
  EXPECT_EQ(Names(variables.m_Variables), sorted);
  EXPECT_EQ(head->m_pLeft->m_Name.View(), sorted.front());
  EXPECT_EQ(head->m_pRight->m_Name.View(), sorted.back());

  // Erases the names at even indexes, 100 of the 200. So names[0] is gone, a second erase of it
  // must return false, and names[1] must still be found in a tree that keeps its balance rules.
  for (std::size_t i = 0; i < names.size(); i += 2) ASSERT_TRUE(SwMapErase(variables.m_Variables, SwNameOrder::Bytes, names[i]));
  EXPECT_FALSE(SwMapErase(variables.m_Variables, SwNameOrder::Bytes, names[0]));
  EXPECT_EQ(variables.m_Variables.Size(), names.size() / 2);
  CheckSubtree(head->m_pParent, head);
  EXPECT_EQ(variables.FindVariable(names[0]), nullptr);
  ASSERT_NE(variables.FindVariable(names[1]), nullptr);
}

TEST(SwRecords, MapWriterReplacesTheValueOfAnEntryOfTheSameName) {
  struct Case {
    const char* first;
    const char* second;
    bool query;
    std::size_t entries;
  };
  const Case cases[] = {
      {"Cookie:", "Cookie:", false, 1},
      {"Cookie:", "COOKIE:", false, 2},  // variables: byte by byte
      {"ae", "AE", true, 1},             // query parameters: ignoring case
      {"ae", "af", true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " / " + c.second);
    CHeadersAndIISVariables variables;
    auto set = [&](const char* name, const char* value) {
      return c.query ? SetQueryParameter(variables, name, value) : SetVariable(variables, name, value);
    };
    ASSERT_TRUE(set(c.first, "one"));
    // The 30 characters replace a text of 3, so the entry must take a longer value than it held.
    // The temporary string lives until the call has returned.
    ASSERT_TRUE(set(c.second, std::string(30, 't').c_str()));
    SwMap& map = c.query ? variables.m_QueryParameters : variables.m_Variables;
    EXPECT_EQ(map.Size(), c.entries);
    const SwText* found = c.query ? variables.FindQueryParameter(c.second) : variables.FindVariable(c.second);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->View(), std::string(30, 't'));
  }
}

TEST(SwRecords, ListAppendGrowsAndKeepsTheElements) {
  SwList<CSubscriptionMatch> list;
  for (int i = 0; i < 37; ++i) {
    CSubscriptionMatch* match = SwListAppend(list);
    ASSERT_NE(match, nullptr);
    // The pointer is used only before the next append to the list. Lengths from 0 to 36 make each
    // element different, so one that was lost or mixed up while growing shows in the loop below.
    match->m_dwSWID = static_cast<DWORD>(i);
    match->m_strPAGE.Assign(std::string(static_cast<std::size_t>(i), 'p'));
    SwText* type = SwListAppend(match->m_CONTENTTYPES);
    ASSERT_NE(type, nullptr);
    type->Assign("text/html");
  }
  ASSERT_EQ(list.Size(), 37u);
  for (std::size_t i = 0; i < list.Size(); ++i) {
    EXPECT_EQ(list[i].m_dwSWID, i);
    EXPECT_EQ(list[i].m_strPAGE.View(), std::string(i, 'p'));
    ASSERT_EQ(list[i].m_CONTENTTYPES.Size(), 1u);
    EXPECT_EQ(list[i].m_CONTENTTYPES[0].View(), "text/html");
  }
}

}  // namespace
