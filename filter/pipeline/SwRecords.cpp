/*
 * Adds, replaces and erases entries of an SwMap, a red-black tree of nodes on the C heap, and
 * copies query parameters into a std::map. Both writers search with FindNode first;
 * Boost.Intrusive then relinks and rebalances, while m_nCount is kept here. A map needs the same
 * order on every call, since search and insertion both depend on it.
 */
#include "filter/pipeline/SwRecords.h"

#include <boost/intrusive/rbtree_algorithms.hpp>

namespace tervalis {

namespace {

// The map's node layout for Boost.Intrusive's red-black tree algorithms: the algorithms keep
// the head node as the header (parent = root, left = smallest, right = largest) and null
// pointers for missing children, which is the layout the header's readers walk.
struct SwMapNodeTraits {
  using node = SwMapNode;
  using node_ptr = SwMapNode*;
  using const_node_ptr = const SwMapNode*;
  using color = char;
  static node_ptr get_parent(const_node_ptr n) { return n->m_pParent; }
  static void set_parent(node_ptr n, node_ptr p) { n->m_pParent = p; }
  static node_ptr get_left(const_node_ptr n) { return n->m_pLeft; }
  static void set_left(node_ptr n, node_ptr l) { n->m_pLeft = l; }
  static node_ptr get_right(const_node_ptr n) { return n->m_pRight; }
  static void set_right(node_ptr n, node_ptr r) { n->m_pRight = r; }
  static color get_color(const_node_ptr n) { return n->m_chColour; }
  static void set_color(node_ptr n, color c) { n->m_chColour = c; }
  static color black() { return SW_MAP_BLACK; }
  static color red() { return SW_MAP_RED; }
};

using Tree = boost::intrusive::rbtree_algorithms<SwMapNodeTraits>;

SwMapNode* FindNode(const SwMap& map, SwNameOrder order, std::string_view name) {
  SwMapNode* node = map.Root();
  // A missing child or the head node ends the descent, so the head is never compared as an entry.
  while (node != nullptr && !node->m_chIsHead) {
    int c = SwCompareNames(name, node->m_Name.View(), order);
    if (c == 0) return node;
    node = c < 0 ? node->m_pLeft : node->m_pRight;
  }
  return nullptr;
}

// Undoes SwMapSet's malloc and placement new, so the destructor is called by hand before free.
void FreeNode(SwMapNode* node) {
  node->~SwMapNode();
  std::free(node);
}

}  // namespace

bool SwMapSet(SwMap& map, SwNameOrder order, std::string_view name, std::string_view value) noexcept {
  if (map.m_pHead == nullptr) return false;
  // The node keeps its place and its stored name; only the value changes.
  if (SwMapNode* found = FindNode(map, order, name)) return found->m_Value.Assign(value);
  void* raw = std::malloc(sizeof(SwMapNode));
  if (raw == nullptr) return false;
  auto* node = new (raw) SwMapNode{nullptr, nullptr, nullptr, {}, {}, SW_MAP_BLACK, 0};
  // Both texts are filled before the node is linked, so a failure here leaves tree and count as
  // they were.
  if (!node->m_Name.Assign(name) || !node->m_Value.Assign(value)) {
    FreeNode(node);
    return false;
  }
  // This insert would accept duplicates; names stay unique because FindNode has just found none.
  Tree::insert_equal_upper_bound(map.m_pHead, node, [order](const SwMapNode* a, const SwMapNode* b) {
    return SwCompareNames(a->m_Name.View(), b->m_Name.View(), order) < 0;
  });
  ++map.m_nCount;
  return true;
}

bool SwMapErase(SwMap& map, SwNameOrder order, std::string_view name) noexcept {
  SwMapNode* found = FindNode(map, order, name);
  if (found == nullptr) return false;
  // Unlinking comes before FreeNode because it reads and rewrites the node's links.
  Tree::erase(map.m_pHead, found);
  --map.m_nCount;
  FreeNode(found);
  return true;
}

std::map<ci_string, ci_string> QueryParameterMap(const CHeadersAndIISVariables& variables) {
  std::map<ci_string, ci_string> query;
  variables.m_QueryParameters.ForEach([&query](std::string_view name, std::string_view value) {
    // Names that compare equal as ci_string collapse into one: emplace keeps the first visited.
    query.emplace(ci_string(name.data(), name.size()), ci_string(value.data(), value.size()));
    return true;
  });
  return query;
}

}  // namespace tervalis
