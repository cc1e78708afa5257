// The member layouts inside the service-worker records: the text, the list, the counted handle
// and the ordered text map. Part of the service-worker plug-in interface
// (abi/ServiceWorker.h). These are this interface's own types, never standard-library
// containers, whose layouts differ between libraries and builds.
//
// - SwText, the text member (40 bytes): 16 bytes holding the characters themselves while the
//   capacity is below 16, else a pointer to the heap text; length; capacity (15 when empty);
//   reserved.
// - SwList<T>, the list member (32 bytes): first element, one past the last element, end of
//   the reserved storage, reserved. Elements lie contiguously; empty: three null pointers.
// - SwHandle<T>, the counted handle (24 bytes): object, pointer to a 32-bit use count, pointer
//   to a one-byte release-policy object. The count changes only by atomic increments and
//   decrements; the holder whose decrement reaches 0 destroys the object (through its virtual
//   destructor where it has one), then frees the count and the policy object.
// - SwMap, the ordered text map (32 bytes) of red-black tree nodes.
//
// Storage (text characters, list elements, map nodes, use counts, policy objects) comes from
// the C runtime heap the filter and every worker share (std::malloc / std::free).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>

// The text member. Characters are 8-bit (UTF-8), zero-terminated in their storage; the length
// excludes the terminator. Read it with View() or CStr(); Assign is the one writer.
struct SwText {
  union {
    char m_chars[16];  // capacity below 16: the characters themselves
    char* m_pHeap;     // otherwise: the heap text (std::malloc, capacity + 1 bytes)
  };
  std::uint64_t m_nLength;
  std::uint64_t m_nCapacity;
  std::uint64_t m_nReserved;

  SwText() noexcept : m_chars{}, m_nLength(0), m_nCapacity(15), m_nReserved(0) {}
  ~SwText() { Free(); }
  SwText(const SwText&) = delete;
  SwText& operator=(const SwText&) = delete;

  bool OnHeap() const noexcept { return m_nCapacity >= 16; }
  const char* CStr() const noexcept { return OnHeap() ? (m_pHeap ? m_pHeap : "") : m_chars; }
  std::string_view View() const noexcept {
    if (OnHeap() && m_pHeap == nullptr) return {};
    return std::string_view(OnHeap() ? m_pHeap : m_chars, m_nLength);
  }
  std::uint64_t Length() const noexcept { return m_nLength; }
  bool Empty() const noexcept { return m_nLength == 0; }

  // The one writer: replaces the text by `length` bytes at `text` (which may lie inside this
  // text). Storage grows from the shared C heap and never shrinks. False, the text unchanged,
  // when the storage cannot be had.
  bool Assign(const char* text, std::size_t length) noexcept {
    if (text == nullptr && length != 0) return false;
    if (length <= m_nCapacity && (!OnHeap() || m_pHeap != nullptr)) {
      char* storage = OnHeap() ? m_pHeap : m_chars;
      if (length != 0) std::memmove(storage, text, length);
      storage[length] = '\0';
      m_nLength = length;
      return true;
    }
    if (length >= SIZE_MAX / 2) return false;
    std::size_t capacity = length < 16 ? 16 : length;
    char* storage = static_cast<char*>(std::malloc(capacity + 1));
    if (storage == nullptr) return false;
    std::memcpy(storage, text, length);
    storage[length] = '\0';
    Free();
    m_pHeap = storage;
    m_nCapacity = capacity;
    m_nLength = length;
    return true;
  }
  bool Assign(std::string_view text) noexcept { return Assign(text.data(), text.size()); }

 private:
  void Free() noexcept {
    if (OnHeap()) std::free(m_pHeap);
    m_pHeap = nullptr;
    m_chars[0] = '\0';
    m_nLength = 0;
    m_nCapacity = 15;
  }
};

static_assert(std::is_standard_layout_v<SwText>);
static_assert(offsetof(SwText, m_chars) == 0);
static_assert(offsetof(SwText, m_nLength) == 16);
static_assert(offsetof(SwText, m_nCapacity) == 24);
static_assert(offsetof(SwText, m_nReserved) == 32);
static_assert(sizeof(SwText) == 40);

// The list member: elements of T laid out contiguously in storage from the shared C heap.
// Walk it with begin()/end() or Size()/operator[]. Destroying the list destroys its elements.
template <class T>
struct SwList {
  T* m_pFirst = nullptr;
  T* m_pLast = nullptr;  // one past the last element
  T* m_pEnd = nullptr;   // end of the reserved storage
  void* m_pReserved = nullptr;

  SwList() noexcept = default;
  ~SwList() { Clear(); }
  SwList(const SwList&) = delete;
  SwList& operator=(const SwList&) = delete;

  T* begin() const noexcept { return m_pFirst; }
  T* end() const noexcept { return m_pLast; }
  std::size_t Size() const noexcept { return m_pFirst ? static_cast<std::size_t>(m_pLast - m_pFirst) : 0; }
  bool Empty() const noexcept { return Size() == 0; }
  T& operator[](std::size_t index) const noexcept { return m_pFirst[index]; }

  // Destroys every element and frees the storage: the list is empty again.
  void Clear() noexcept {
    for (T* p = m_pFirst; p != m_pLast; ++p) p->~T();
    std::free(m_pFirst);
    m_pFirst = m_pLast = m_pEnd = nullptr;
  }
};

static_assert(std::is_standard_layout_v<SwList<SwText>>);
static_assert(sizeof(SwList<SwText>) == 32);

// The counted handle. Copies share the object and its use count; the last holder to let go
// destroys the object with `delete` (through its virtual destructor where it has one) and frees
// the count and the policy object.
template <class T>
struct SwHandle {
  T* m_pObject = nullptr;
  std::int32_t* m_pCount = nullptr;
  unsigned char* m_pPolicy = nullptr;

  SwHandle() noexcept = default;
  // Takes over `object` (from `new`; null gives an empty handle) with a use count of 1. When
  // the count cannot be allocated the object is destroyed and std::bad_alloc thrown.
  explicit SwHandle(T* object) {
    if (object == nullptr) return;
    auto* count = static_cast<std::int32_t*>(std::malloc(sizeof(std::int32_t)));
    auto* policy = static_cast<unsigned char*>(std::malloc(1));
    if (count == nullptr || policy == nullptr) {
      std::free(count);
      std::free(policy);
      delete object;
      throw std::bad_alloc();
    }
    *count = 1;
    *policy = 0;
    m_pObject = object;
    m_pCount = count;
    m_pPolicy = policy;
  }
  SwHandle(const SwHandle& other) noexcept
      : m_pObject(other.m_pObject), m_pCount(other.m_pCount), m_pPolicy(other.m_pPolicy) {
    if (m_pCount) std::atomic_ref<std::int32_t>(*m_pCount).fetch_add(1, std::memory_order_relaxed);
  }
  SwHandle(SwHandle&& other) noexcept
      : m_pObject(std::exchange(other.m_pObject, nullptr)),
        m_pCount(std::exchange(other.m_pCount, nullptr)),
        m_pPolicy(std::exchange(other.m_pPolicy, nullptr)) {}
  SwHandle& operator=(SwHandle other) noexcept {
    std::swap(m_pObject, other.m_pObject);
    std::swap(m_pCount, other.m_pCount);
    std::swap(m_pPolicy, other.m_pPolicy);
    return *this;
  }
  ~SwHandle() { Release(); }

  // Lets go of this holder's share; the holder is empty afterwards.
  void Release() noexcept {
    T* object = std::exchange(m_pObject, nullptr);
    std::int32_t* count = std::exchange(m_pCount, nullptr);
    unsigned char* policy = std::exchange(m_pPolicy, nullptr);
    if (count == nullptr) return;
    if (std::atomic_ref<std::int32_t>(*count).fetch_sub(1, std::memory_order_acq_rel) == 1) {
      delete object;
      std::free(count);
      std::free(policy);
    }
  }

  T* Get() const noexcept { return m_pObject; }
  T* operator->() const noexcept { return m_pObject; }
  explicit operator bool() const noexcept { return m_pObject != nullptr; }
  // Holders sharing the object (0 for an empty handle); exact only while no other thread copies.
  std::int32_t UseCount() const noexcept {
    return m_pCount ? std::atomic_ref<std::int32_t>(*m_pCount).load(std::memory_order_acquire) : 0;
  }
};

// ---- The ordered text map of CHeadersAndIISVariables ----

// A node of a red-black tree. The head node of a map (head byte 1) holds the root as its
// parent (null when the map is empty), the smallest node as its left and the largest as its
// right (the head itself when empty). Other nodes: a missing child is a null pointer, the
// root's parent is the head. Colour: 0 red, 1 black.
struct SwMapNode {
  SwMapNode* m_pLeft;
  SwMapNode* m_pParent;
  SwMapNode* m_pRight;
  SwText m_Name;
  SwText m_Value;
  char m_chColour;
  char m_chIsHead;
};

inline constexpr char SW_MAP_RED = 0;
inline constexpr char SW_MAP_BLACK = 1;

static_assert(offsetof(SwMapNode, m_pLeft) == 0);
static_assert(offsetof(SwMapNode, m_pParent) == 8);
static_assert(offsetof(SwMapNode, m_pRight) == 16);
static_assert(offsetof(SwMapNode, m_Name) == 24);
static_assert(offsetof(SwMapNode, m_Value) == 64);
static_assert(offsetof(SwMapNode, m_chColour) == 104);
static_assert(offsetof(SwMapNode, m_chIsHead) == 105);
static_assert(sizeof(SwMapNode) == 112);

// How the names of a map are ordered: byte by byte, or with the ASCII letters folded to
// lower case.
enum class SwNameOrder { Bytes, NoCase };

// Three-way comparison of two names in `order`.
inline int SwCompareNames(std::string_view a, std::string_view b, SwNameOrder order) noexcept {
  std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (order == SwNameOrder::NoCase) {
      if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
      if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    }
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// An ordered map from text to text (32 bytes). The filter builds it; workers read it. The nodes
// and the head node live on the shared C heap.
struct SwMap {
  void* m_pReserved0;
  SwMapNode* m_pHead;
  std::uint64_t m_nCount;
  void* m_pReserved1;

  // An empty map with its head node; std::bad_alloc when the head cannot be had.
  SwMap() : m_pReserved0(nullptr), m_pHead(nullptr), m_nCount(0), m_pReserved1(nullptr) {
    void* raw = std::malloc(sizeof(SwMapNode));
    if (raw == nullptr) throw std::bad_alloc();
    m_pHead = new (raw) SwMapNode{nullptr, nullptr, nullptr, {}, {}, SW_MAP_RED, 1};
    m_pHead->m_pLeft = m_pHead;
    m_pHead->m_pRight = m_pHead;
  }
  ~SwMap() {
    Clear();
    if (m_pHead) {
      m_pHead->~SwMapNode();
      std::free(m_pHead);
    }
  }
  SwMap(const SwMap&) = delete;
  SwMap& operator=(const SwMap&) = delete;

  std::uint64_t Size() const noexcept { return m_nCount; }
  SwMapNode* Root() const noexcept {
    if (m_pHead == nullptr) return nullptr;
    SwMapNode* root = m_pHead->m_pParent;
    return root != nullptr && !root->m_chIsHead ? root : nullptr;
  }

  // The value stored under `name`, or null.
  const SwText* Find(std::string_view name, SwNameOrder order) const noexcept {
    SwMapNode* node = Root();
    while (node != nullptr && !node->m_chIsHead) {
      int c = SwCompareNames(name, node->m_Name.View(), order);
      if (c == 0) return &node->m_Value;
      node = c < 0 ? node->m_pLeft : node->m_pRight;
    }
    return nullptr;
  }

  // Calls visit(name, value) for every entry in name order; visit returns false to stop.
  template <class Visit>
  void ForEach(Visit&& visit) const {
    SwMapNode* node = Root();
    if (node == nullptr) return;
    while (node->m_pLeft != nullptr && !node->m_pLeft->m_chIsHead) node = node->m_pLeft;
    while (node != nullptr && !node->m_chIsHead) {
      if (!visit(node->m_Name.View(), node->m_Value.View())) return;
      if (node->m_pRight != nullptr && !node->m_pRight->m_chIsHead) {
        node = node->m_pRight;
        while (node->m_pLeft != nullptr && !node->m_pLeft->m_chIsHead) node = node->m_pLeft;
      } else {
        SwMapNode* parent = node->m_pParent;
        while (parent != nullptr && !parent->m_chIsHead && node == parent->m_pRight) {
          node = parent;
          parent = parent->m_pParent;
        }
        node = parent;
      }
    }
  }

  // Frees every node but the head: the map is empty again.
  void Clear() noexcept {
    FreeSubtree(Root());
    if (m_pHead) {
      m_pHead->m_pParent = nullptr;
      m_pHead->m_pLeft = m_pHead;
      m_pHead->m_pRight = m_pHead;
    }
    m_nCount = 0;
  }

 private:
  static void FreeSubtree(SwMapNode* node) noexcept {
    while (node != nullptr && !node->m_chIsHead) {
      FreeSubtree(node->m_pRight);
      SwMapNode* left = node->m_pLeft;
      node->~SwMapNode();
      std::free(node);
      node = left;
    }
  }
};

static_assert(std::is_standard_layout_v<SwMap>);
static_assert(offsetof(SwMap, m_pHead) == 8);
static_assert(offsetof(SwMap, m_nCount) == 16);
static_assert(sizeof(SwMap) == 32);
