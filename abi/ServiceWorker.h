// The service-worker plug-in interface: everything a service worker is compiled against, in
// this one header. A worker includes nothing else of this tree; the header needs only the C
// and C++ standard headers, so it can be handed to the makers of workers as it stands.
//
// A worker library exports three functions under these exact, undecorated names:
//   extern "C" BOOL GetFilterVersion(HTTP_FILTER_VERSION* version);  // zeroed record; put the
//       SF_NOTIFY_* bits wanted into dwFlags; non-zero accepts
//   extern "C" DWORD HttpFilterProc(CDLLContext* context);  // an SF_STATUS_* value; the
//       worker sets context->m_dwStatus to one of the worker status codes before returning
//   extern "C" BOOL TerminateFilter(DWORD flags);  // once at shut-down
// A library lacking one of them is not loaded.
//
// Every record below keeps the 64-bit, little-endian, naturally aligned layout fixed by the
// static_asserts at its definition: the filter and the workers are built separately, so append
// nothing, reorder nothing. These are this header's own types, never standard-library
// containers (whose layouts differ between libraries and builds).
//
// Member layouts used inside the records:
// - SwText, the text member (40 bytes): 16 bytes holding the characters themselves while the
//   capacity is below 16, else a pointer to the heap text; length; capacity (15 when empty);
//   reserved.
// - SwList<T>, the list member (32 bytes): first element, one past the last element, end of
//   the reserved storage, reserved. Elements lie contiguously; empty: three null pointers.
// - SwHandle<T>, the counted handle (24 bytes): object, pointer to a 32-bit use count, pointer
//   to a one-byte release-policy object. The count changes only by atomic increments and
//   decrements; the holder whose decrement reaches 0 destroys the object (through its virtual
//   destructor where it has one), then frees the count and the policy object.
//
// Heaps. Text storage, list storage, map nodes, instruction-list nodes, use counts and policy
// objects live on the C runtime heap of the process (std::malloc / std::free), which the
// filter and every worker share: a worker that changes the length of a text or a list, or
// hands the filter storage to free, allocates from it. Objects (instructions, lists, records)
// are made with the C++ runtime's `new` and destroyed through `delete`. The replacement buffer
// of REPLACE_BUFFER is the worker's own; the filter takes it over only at SEND_RAW_DATA, and
// then frees it with `delete[]`, so such a buffer must come from `new char[]`.
//
// Threads. A request's records are used by one thread at a time (the thread running that
// request's notification); only the use counts are shared between holders.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

static_assert(sizeof(void*) == 8, "the service-worker records have the 64-bit layout");

// ---- The Win32 vocabulary the records use (the same aliases as the filter's own) ----

using BOOL = std::int32_t;
using BYTE = std::uint8_t;
using DWORD = std::uint32_t;
using HANDLE = void*;
#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// ---- The web server's filter records a worker is handed ----

// Length of the description buffer of HTTP_FILTER_VERSION, terminating NUL included.
inline constexpr std::size_t SF_MAX_FILTER_DESC_LEN = 257;

// The interface version the host offers (high word major, low word minor: 7.0).
inline constexpr DWORD HTTP_FILTER_REVISION = (7u << 16) | 0u;

// Notification flags: a filter (and a worker) puts those it wants into
// HTTP_FILTER_VERSION::dwFlags; the one being raised is the notification type. Raised in this
// order for a request: PREPROC_HEADERS, AUTH_COMPLETE, SEND_RESPONSE, SEND_RAW_DATA (once per
// block), END_OF_REQUEST; END_OF_NET_SESSION when the connection closes.
inline constexpr DWORD SF_NOTIFY_SEND_RESPONSE = 0x00000040;     // HTTP_FILTER_SEND_RESPONSE
inline constexpr DWORD SF_NOTIFY_END_OF_REQUEST = 0x00000080;    // no record (null)
inline constexpr DWORD SF_NOTIFY_END_OF_NET_SESSION = 0x00000100;  // no record (null)
inline constexpr DWORD SF_NOTIFY_SEND_RAW_DATA = 0x00000400;     // HTTP_FILTER_RAW_DATA
inline constexpr DWORD SF_NOTIFY_AUTHENTICATION = 0x00002000;    // never given to a worker
inline constexpr DWORD SF_NOTIFY_PREPROC_HEADERS = 0x00004000;   // HTTP_FILTER_PREPROC_HEADERS
inline constexpr DWORD SF_NOTIFY_AUTH_COMPLETE = 0x04000000;     // HTTP_FILTER_AUTH_COMPLETE_INFO
// Bits of dwFlags that are no notification: which connections the filter serves (neither bit
// set: both) and its priority among filters. The filter passes a worker's bits on unchanged.
inline constexpr DWORD SF_NOTIFY_SECURE_PORT = 0x00000001;
inline constexpr DWORD SF_NOTIFY_NONSECURE_PORT = 0x00000002;
inline constexpr DWORD SF_NOTIFY_ORDER_LOW = 0x00020000;
inline constexpr DWORD SF_NOTIFY_ORDER_MEDIUM = 0x00040000;
inline constexpr DWORD SF_NOTIFY_ORDER_HIGH = 0x00080000;

// What a filter procedure answers for a notification (SF_STATUS_TYPE).
inline constexpr DWORD SF_STATUS_REQ_FINISHED = 0x08000000;            // answered; close the connection
inline constexpr DWORD SF_STATUS_REQ_FINISHED_KEEP_CONN = 0x08000001;  // answered; keep the connection
inline constexpr DWORD SF_STATUS_REQ_NEXT_NOTIFICATION = 0x08000002;   // go on: next filter, then the request
inline constexpr DWORD SF_STATUS_REQ_HANDLED_NOTIFICATION = 0x08000003;  // no further filter for this notification
inline constexpr DWORD SF_STATUS_REQ_ERROR = 0x08000004;               // failed; the host answers 500
inline constexpr DWORD SF_STATUS_REQ_READ_NEXT = 0x08000005;           // read more raw request data

// Requests of HTTP_FILTER_CONTEXT::ServerSupportFunction that the system makes.
//   SF_REQ_SEND_RESPONSE_HEADER: data = the status text ("302 Object Moved"), ul1 = the header
//     text (char*: lines each ended by CR LF, or null), ul2 = 0. The host sends the response
//     head at once; the filter then answers the notification with SF_STATUS_REQ_FINISHED or
//     SF_STATUS_REQ_FINISHED_KEEP_CONN.
// An unknown request fails with ERROR_INVALID_PARAMETER.
inline constexpr DWORD SF_REQ_SEND_RESPONSE_HEADER = 0;

// What GetFilterVersion fills once at load. Given zeroed (the host sets dwServerFilterVersion
// for the filter; a worker gets it all zero).
struct HTTP_FILTER_VERSION {
  DWORD dwServerFilterVersion;                   // HTTP_FILTER_REVISION, set by the host
  DWORD dwFilterVersion;                         // the filter's own version
  char lpszFilterDesc[SF_MAX_FILTER_DESC_LEN];   // NUL-terminated description
  DWORD dwFlags;                                 // the SF_NOTIFY_* bits wanted
};

static_assert(std::is_standard_layout_v<HTTP_FILTER_VERSION> && std::is_trivial_v<HTTP_FILTER_VERSION>);
static_assert(offsetof(HTTP_FILTER_VERSION, dwServerFilterVersion) == 0);
static_assert(offsetof(HTTP_FILTER_VERSION, dwFilterVersion) == 4);
static_assert(offsetof(HTTP_FILTER_VERSION, lpszFilterDesc) == 8);
static_assert(offsetof(HTTP_FILTER_VERSION, dwFlags) == 268);
static_assert(sizeof(HTTP_FILTER_VERSION) == 272);

struct HTTP_FILTER_CONTEXT;

// Callbacks. Each returns TRUE on success; on failure FALSE with the thread's last error set.
// A buffer too small for a value: FALSE, ERROR_INSUFFICIENT_BUFFER and *size the length
// needed (NUL included).
extern "C" {
// The server variable `name` into `buffer`; *size the buffer's length in, the bytes written
// (NUL included) out. An unknown name: FALSE, ERROR_INVALID_INDEX.
using PFN_SF_GETSERVERVARIABLE = BOOL (*)(HTTP_FILTER_CONTEXT* pfc, char* name, void* buffer, DWORD* size);
// Adds header lines (each ended by CR LF) to the response of this request.
using PFN_SF_ADDRESPONSEHEADERS = BOOL (*)(HTTP_FILTER_CONTEXT* pfc, char* headers, DWORD reserved);
// Sends *bytes bytes to the client at once (not through the raw-data chain). `reserved` is 0.
using PFN_SF_WRITECLIENT = BOOL (*)(HTTP_FILTER_CONTEXT* pfc, void* buffer, DWORD* bytes, DWORD reserved);
// Memory that lives until the connection closes; null when none is left. `reserved` is 0.
using PFN_SF_ALLOCMEM = void* (*)(HTTP_FILTER_CONTEXT* pfc, DWORD size, DWORD reserved);
// One of the SF_REQ_* requests above.
using PFN_SF_SERVERSUPPORTFUNCTION = BOOL (*)(HTTP_FILTER_CONTEXT* pfc, DWORD request, void* data,
                                              std::uintptr_t ul1, std::uintptr_t ul2);

// Header access of the header-bearing notifications. GetHeader: the header `name` (with its
// colon) into `buffer`, *size as for server variables; absent: FALSE, ERROR_INVALID_INDEX.
// SetHeader replaces every header of that name (a null or empty value removes it); AddHeader
// appends one. At SEND_RESPONSE they act on the response's headers, otherwise on the request's.
using PFN_SF_GETHEADER = BOOL (*)(HTTP_FILTER_CONTEXT* pfc, char* name, void* buffer, DWORD* size);
using PFN_SF_SETHEADER = BOOL (*)(HTTP_FILTER_CONTEXT* pfc, char* name, char* value);
using PFN_SF_ADDHEADER = BOOL (*)(HTTP_FILTER_CONTEXT* pfc, char* name, char* value);
// The authenticated user's token into *token. It belongs to the host: never closed by a
// filter, valid until the request ends.
using PFN_SF_GETUSERTOKEN = BOOL (*)(HTTP_FILTER_CONTEXT* pfc, HANDLE* token);
}

// Passed with every notification. One per connection: pFilterContext keeps the filter's own
// per-request state from one notification to the next (the host never reads it; it is null
// on a new connection). A worker never writes pFilterContext: it is the filter's.
struct HTTP_FILTER_CONTEXT {
  DWORD cbSize;              // sizeof(HTTP_FILTER_CONTEXT)
  DWORD Revision;            // HTTP_FILTER_REVISION
  void* ServerContext;       // the host's; opaque
  DWORD ulReserved;
  BOOL fIsSecurePort;        // TRUE on a TLS connection
  void* pFilterContext;      // the filter's, see above
  PFN_SF_GETSERVERVARIABLE GetServerVariable;
  PFN_SF_ADDRESPONSEHEADERS AddResponseHeaders;
  PFN_SF_WRITECLIENT WriteClient;
  PFN_SF_ALLOCMEM AllocMem;
  PFN_SF_SERVERSUPPORTFUNCTION ServerSupportFunction;
};

static_assert(std::is_standard_layout_v<HTTP_FILTER_CONTEXT> && std::is_trivial_v<HTTP_FILTER_CONTEXT>);
static_assert(offsetof(HTTP_FILTER_CONTEXT, cbSize) == 0);
static_assert(offsetof(HTTP_FILTER_CONTEXT, Revision) == 4);
static_assert(offsetof(HTTP_FILTER_CONTEXT, ServerContext) == 8);
static_assert(offsetof(HTTP_FILTER_CONTEXT, ulReserved) == 16);
static_assert(offsetof(HTTP_FILTER_CONTEXT, fIsSecurePort) == 20);
static_assert(offsetof(HTTP_FILTER_CONTEXT, pFilterContext) == 24);
static_assert(offsetof(HTTP_FILTER_CONTEXT, GetServerVariable) == 32);
static_assert(offsetof(HTTP_FILTER_CONTEXT, AddResponseHeaders) == 40);
static_assert(offsetof(HTTP_FILTER_CONTEXT, WriteClient) == 48);
static_assert(offsetof(HTTP_FILTER_CONTEXT, AllocMem) == 56);
static_assert(offsetof(HTTP_FILTER_CONTEXT, ServerSupportFunction) == 64);
static_assert(sizeof(HTTP_FILTER_CONTEXT) == 72);

// SF_NOTIFY_PREPROC_HEADERS (request headers) and SF_NOTIFY_SEND_RESPONSE (response headers).
// GetHeader comes first: the filter reads headers through the first member of either record.
struct HTTP_FILTER_PREPROC_HEADERS {
  PFN_SF_GETHEADER GetHeader;
  PFN_SF_SETHEADER SetHeader;
  PFN_SF_ADDHEADER AddHeader;
  DWORD HttpStatus;  // SEND_RESPONSE: the response's status code; 0 at PREPROC_HEADERS
  DWORD dwReserved;
};
using HTTP_FILTER_SEND_RESPONSE = HTTP_FILTER_PREPROC_HEADERS;

static_assert(std::is_standard_layout_v<HTTP_FILTER_PREPROC_HEADERS> && std::is_trivial_v<HTTP_FILTER_PREPROC_HEADERS>);
static_assert(offsetof(HTTP_FILTER_PREPROC_HEADERS, GetHeader) == 0);
static_assert(offsetof(HTTP_FILTER_PREPROC_HEADERS, SetHeader) == 8);
static_assert(offsetof(HTTP_FILTER_PREPROC_HEADERS, AddHeader) == 16);
static_assert(offsetof(HTTP_FILTER_PREPROC_HEADERS, HttpStatus) == 24);
static_assert(offsetof(HTTP_FILTER_PREPROC_HEADERS, dwReserved) == 28);
static_assert(sizeof(HTTP_FILTER_PREPROC_HEADERS) == 32);

// SF_NOTIFY_AUTH_COMPLETE: the user is known; the request headers can still be changed.
struct HTTP_FILTER_AUTH_COMPLETE_INFO {
  PFN_SF_GETHEADER GetHeader;
  PFN_SF_SETHEADER SetHeader;
  PFN_SF_ADDHEADER AddHeader;
  PFN_SF_GETUSERTOKEN GetUserToken;
  DWORD HttpStatus;  // 0; unused
  BOOL fResetAuth;   // unused by the system; the host ignores it
  DWORD dwReserved;
};

static_assert(std::is_standard_layout_v<HTTP_FILTER_AUTH_COMPLETE_INFO> &&
              std::is_trivial_v<HTTP_FILTER_AUTH_COMPLETE_INFO>);
static_assert(offsetof(HTTP_FILTER_AUTH_COMPLETE_INFO, GetHeader) == 0);
static_assert(offsetof(HTTP_FILTER_AUTH_COMPLETE_INFO, SetHeader) == 8);
static_assert(offsetof(HTTP_FILTER_AUTH_COMPLETE_INFO, AddHeader) == 16);
static_assert(offsetof(HTTP_FILTER_AUTH_COMPLETE_INFO, GetUserToken) == 24);
static_assert(offsetof(HTTP_FILTER_AUTH_COMPLETE_INFO, HttpStatus) == 32);
static_assert(offsetof(HTTP_FILTER_AUTH_COMPLETE_INFO, fResetAuth) == 36);
static_assert(offsetof(HTTP_FILTER_AUTH_COMPLETE_INFO, dwReserved) == 40);
static_assert(sizeof(HTTP_FILTER_AUTH_COMPLETE_INFO) == 48);

// SF_NOTIFY_SEND_RAW_DATA: one block of the response (head and body bytes as they go out).
// The filter may point pvInData at memory of its own (AllocMem, or its own buffer that lives
// until the request ends): the host sends cbInData bytes from wherever pvInData points when the
// notification returns. pvInData null with cbInData 0 withholds the block.
struct HTTP_FILTER_RAW_DATA {
  void* pvInData;
  DWORD cbInData;    // bytes of data at pvInData
  DWORD cbInBuffer;  // size of the buffer at pvInData (at least cbInData)
  DWORD dwReserved;
};

static_assert(std::is_standard_layout_v<HTTP_FILTER_RAW_DATA> && std::is_trivial_v<HTTP_FILTER_RAW_DATA>);
static_assert(offsetof(HTTP_FILTER_RAW_DATA, pvInData) == 0);
static_assert(offsetof(HTTP_FILTER_RAW_DATA, cbInData) == 8);
static_assert(offsetof(HTTP_FILTER_RAW_DATA, cbInBuffer) == 12);
static_assert(offsetof(HTTP_FILTER_RAW_DATA, dwReserved) == 16);
static_assert(sizeof(HTTP_FILTER_RAW_DATA) == 24);

// ---- Worker status codes (CDLLContext::m_dwStatus, set before HttpFilterProc returns) ----

inline constexpr DWORD CONTROL_NONE = 0;        // nothing; the next worker is called
inline constexpr DWORD IGNORE_REQUEST = 1;      // this worker is not called again for the request
                                                // (end of request excepted); the next one is
inline constexpr DWORD REDIRECTED_REQUEST = 2;  // no further worker for the request (end of
                                                // request excepted)
inline constexpr DWORD REPLACE_BUFFER = 3;      // the replacement buffer answers the request (at
                                                // SEND_RAW_DATA: becomes the body); no further worker
inline constexpr DWORD COMPLETED_REQUEST = 4;   // the worker answered; no further worker
// Any other value is traced as "UNDEFINED" and acts as CONTROL_NONE.

// What the filter's callbacks and the instruction list answer: 0 success, or a Win32 code.
inline constexpr DWORD SW_RESULT_OK = 0;
inline constexpr DWORD SW_RESULT_INVALID_DATA = 13;       // invalid argument or instruction
inline constexpr DWORD SW_RESULT_OUT_OF_MEMORY = 14;
inline constexpr DWORD SW_RESULT_INSUFFICIENT_BUFFER = 122;

// ---- Member layouts ----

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

// ---- The records ----

// A request's query parameters and its collected server variables and request headers, shared
// by the filter context and every CDLLContext of the request.
struct CHeadersAndIISVariables {
  // The unescaped query string split into name/value pairs; names compare ignoring case.
  SwMap m_QueryParameters;
  // Server variables ("URL", "REMOTE_ADDR", ...) and request headers, the latter stored with
  // their trailing colon ("Cookie:"), plus "HTTP_X_OWA_EXPLICITLOGONUSER", "ZB_USERNAME" and
  // "ZB_USERSID" added by the filter. Names compare byte by byte.
  SwMap m_Variables;

  static constexpr SwNameOrder kQueryOrder = SwNameOrder::NoCase;
  static constexpr SwNameOrder kVariableOrder = SwNameOrder::Bytes;

  const SwText* FindQueryParameter(std::string_view name) const noexcept {
    return m_QueryParameters.Find(name, kQueryOrder);
  }
  const SwText* FindVariable(std::string_view name) const noexcept { return m_Variables.Find(name, kVariableOrder); }

  // The variable `name` into `value` (true). Not found: a name that ends with ":" gives false;
  // any other is looked up once more as the request header of that name ("name:"). An empty
  // name is a caller's error: std::out_of_range. `value` is left as it was when nothing is found.
  bool Lookup(std::string_view name, std::string& value) const {
    if (name.empty()) throw std::out_of_range("CHeadersAndIISVariables::Lookup: empty name");
    if (const SwText* found = FindVariable(name)) {
      value.assign(found->View());
      return true;
    }
    if (name.back() == ':') return false;
    std::string header(name);
    header += ':';
    if (const SwText* found = FindVariable(header)) {
      value.assign(found->View());
      return true;
    }
    return false;
  }
};

static_assert(offsetof(CHeadersAndIISVariables, m_QueryParameters) == 0);
static_assert(offsetof(CHeadersAndIISVariables, m_Variables) == 32);
static_assert(sizeof(CHeadersAndIISVariables) == 64);

// The request's Exchange URLs, set once at pre-processing.
struct CExchangeURLs {
  SwText m_strVirtualDirectory;     // "/owa", followed by "/" and the explicit logon user if any
  SwText m_strOwnServer;            // "http[s]://<local address>:<port>"
  SwText m_strPublicServer;         // "http[s]://<host>" (default port removed)
  SwText m_strOwnBase;              // virtual directory + "/", or the own server when it is empty
  SwText m_strPublicBase;           // virtual directory + "/", or the public server when it is empty
  SwText m_strOwnScripts;           // own server + "/Scripts/"
  SwText m_strPublicScripts;        // public server + "/Scripts/"
};

static_assert(offsetof(CExchangeURLs, m_strVirtualDirectory) == 0x00);
static_assert(offsetof(CExchangeURLs, m_strOwnServer) == 0x28);
static_assert(offsetof(CExchangeURLs, m_strPublicServer) == 0x50);
static_assert(offsetof(CExchangeURLs, m_strOwnBase) == 0x78);
static_assert(offsetof(CExchangeURLs, m_strPublicBase) == 0xA0);
static_assert(offsetof(CExchangeURLs, m_strOwnScripts) == 0xC8);
static_assert(offsetof(CExchangeURLs, m_strPublicScripts) == 0xF0);
static_assert(sizeof(CExchangeURLs) == 280);

// One custom property of the user, an element of CDLLContext::m_CustomProperties.
struct CCustomPropertyRecord {
  DWORD m_dwSWID = 0;        // the service worker that owns the property
  std::int32_t m_nType = 0;  // property type, handed to Exchange unchanged
  DWORD m_dwItemID = 0;      // the property's ID
  SwText m_strValue;
  SwText m_strGUID;
  SwText m_strPropertyName;
  bool m_bUpdated = false;
};

static_assert(std::is_standard_layout_v<CCustomPropertyRecord>);
static_assert(offsetof(CCustomPropertyRecord, m_dwSWID) == 0x00);
static_assert(offsetof(CCustomPropertyRecord, m_nType) == 0x04);
static_assert(offsetof(CCustomPropertyRecord, m_dwItemID) == 0x08);
static_assert(offsetof(CCustomPropertyRecord, m_strValue) == 0x10);
static_assert(offsetof(CCustomPropertyRecord, m_strGUID) == 0x38);
static_assert(offsetof(CCustomPropertyRecord, m_strPropertyName) == 0x60);
static_assert(offsetof(CCustomPropertyRecord, m_bUpdated) == 0x88);
static_assert(sizeof(CCustomPropertyRecord) == 144);

// The header's record layouts of classes with a virtual destructor are fixed by offsetof too,
// which the language leaves conditionally supported for them; both compilers the tree uses
// support it.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
#endif

// One change of the buffered response, described by a worker.
//   ADD: inserts m_pszText in front of the byte at m_pPosition.
//   DELETE: leaves out m_dwCount bytes starting at m_pPosition.
// Positions point into the response buffer the worker was given (COutboundContext's big
// buffer) and always refer to the response as it was received, before any instruction ran.
// An instruction is never changed after it was handed to the filter.
class CBufferInstruction {
 public:
  static constexpr DWORD INSTRUCTION_ADD = 0;
  static constexpr DWORD INSTRUCTION_DELETE = 1;
  static constexpr DWORD INSTRUCTION_NONE = 0xFFFFFFFF;

  CBufferInstruction() noexcept = default;
  // Frees the text when the instruction owns it.
  virtual ~CBufferInstruction() {
    if (m_bTextOwned && m_pszText) delete[] m_pszText;
  }
  CBufferInstruction(const CBufferInstruction&) = delete;
  CBufferInstruction& operator=(const CBufferInstruction&) = delete;

  // Null: frees an owned text; no text, not owned. Otherwise the instruction owns a copy of
  // `text` (new[] of length + 1 bytes, 2 for an empty text, zeroed), replacing (and freeing) an
  // owned one. std::bad_alloc when the copy cannot be had; the instruction is then unchanged.
  void SetText(const char* text) {
    if (text == nullptr) {
      if (m_bTextOwned && m_pszText) delete[] m_pszText;
      m_pszText = nullptr;
      m_bTextOwned = 0;
      return;
    }
    std::size_t length = std::strlen(text);
    char* copy = new char[length == 0 ? 2 : length + 1]();
    std::memcpy(copy, text, length);
    if (m_bTextOwned && m_pszText) delete[] m_pszText;
    m_pszText = copy;
    m_bTextOwned = 1;
  }

  DWORD m_dwKind = INSTRUCTION_NONE;
  DWORD m_dwPadding = 0;
  char* m_pPosition = nullptr;
  char* m_pszText = nullptr;
  DWORD m_bTextOwned = 0;
  DWORD m_dwCount = 0;  // DELETE: the bytes to leave out
};

static_assert(offsetof(CBufferInstruction, m_dwKind) == 8);
static_assert(offsetof(CBufferInstruction, m_pPosition) == 16);
static_assert(offsetof(CBufferInstruction, m_pszText) == 24);
static_assert(offsetof(CBufferInstruction, m_bTextOwned) == 32);
static_assert(offsetof(CBufferInstruction, m_dwCount) == 36);
static_assert(sizeof(CBufferInstruction) == 40);

// A node of CBufferInstructionList (40 bytes, on the shared C heap).
struct CBufferInstructionNode {
  CBufferInstructionNode* m_pNext;
  CBufferInstructionNode* m_pPrev;
  SwHandle<CBufferInstruction> m_Instruction;  // empty in the sentinel
};

static_assert(offsetof(CBufferInstructionNode, m_pNext) == 0);
static_assert(offsetof(CBufferInstructionNode, m_pPrev) == 8);
static_assert(offsetof(CBufferInstructionNode, m_Instruction) == 16);
static_assert(sizeof(CBufferInstructionNode) == 40);

// A list of buffer instructions, ordered by position (ascending address): a circular doubly
// linked list through a sentinel node. Walk it from First() until the node is Sentinel().
// A worker fills one with Add and hands it to WorkerSubmitBufferCommands; the filter's list
// takes its own references, so the worker may destroy its list right after.
class CBufferInstructionList {
 public:
  // An empty list; std::bad_alloc when the sentinel cannot be had.
  CBufferInstructionList() {
    m_pSentinel = NewNode(nullptr, SwHandle<CBufferInstruction>());
    m_pSentinel->m_pNext = m_pSentinel;
    m_pSentinel->m_pPrev = m_pSentinel;
  }
  virtual ~CBufferInstructionList() {
    Clear();
    FreeNode(m_pSentinel);
  }
  CBufferInstructionList(const CBufferInstructionList&) = delete;
  CBufferInstructionList& operator=(const CBufferInstructionList&) = delete;

  CBufferInstructionNode* First() const noexcept { return m_pSentinel->m_pNext; }
  CBufferInstructionNode* Sentinel() const noexcept { return m_pSentinel; }
  std::uint64_t Size() const noexcept { return m_nCount; }

  // Takes `instruction` (from `new`) into the list at once: the list owns it from here on.
  // Valid: an ADD with a text, a DELETE with a count above 0. Invalid (also: no kind yet):
  // the instruction is destroyed and 13 returned, the list unchanged. A valid one goes in front
  // of the first element whose position is greater, or equal with a kind greater than or equal
  // to its own; else at the end. So at one position ADDs come before DELETEs, and of one kind
  // the one added last comes first. 0 on success; std::bad_alloc when memory runs out (the
  // instruction is then destroyed).
  DWORD Add(CBufferInstruction* instruction) {
    SwHandle<CBufferInstruction> held(instruction);
    if (instruction == nullptr) return SW_RESULT_INVALID_DATA;
    bool valid = (instruction->m_dwKind == CBufferInstruction::INSTRUCTION_ADD && instruction->m_pszText) ||
                 (instruction->m_dwKind == CBufferInstruction::INSTRUCTION_DELETE && instruction->m_dwCount > 0);
    if (!valid) return SW_RESULT_INVALID_DATA;
    CBufferInstructionNode* at = First();
    for (; at != m_pSentinel; at = at->m_pNext) {
      const CBufferInstruction* listed = at->m_Instruction.Get();
      if (listed == nullptr) continue;
      if (listed->m_pPosition > instruction->m_pPosition) break;
      if (listed->m_pPosition == instruction->m_pPosition && listed->m_dwKind >= instruction->m_dwKind) break;
    }
    InsertBefore(at, std::move(held));
    return SW_RESULT_OK;
  }

  // Shares the instructions of `source` (each use count goes up; `source` is not changed) in
  // one pass over both lists in order. At one position a DELETE of the source goes in front of
  // everything already listed there and an ADD behind it. An ADD whose text is longer than two
  // characters and ends with "zb_" (any case) is skipped when an ADD of this list, as it was
  // before the merge, carries the same text (ignoring case) at that position, wherever that
  // ADD stands among the instructions there. The source's own order stays. 13 for a null
  // source, else 0; std::bad_alloc when memory runs out.
  DWORD Merge(const CBufferInstructionList* source) {
    if (source == nullptr) return SW_RESULT_INVALID_DATA;
    // First what is to be taken, judged against this list before anything goes in (a list
    // merged into itself included): the walk below inserts in front of the destination's
    // cursor, so a repeat behind the cursor is out of its sight.
    CBufferInstructionList taken;
    CBufferInstructionNode* cursor = First();
    const char* last = nullptr;
    for (CBufferInstructionNode* s = source->First(); s != source->m_pSentinel; s = s->m_pNext) {
      const CBufferInstruction* si = s->m_Instruction.Get();
      if (si == nullptr) continue;
      if (IsScriptAdd(si)) {
        if (last != nullptr && si->m_pPosition < last) cursor = First();  // out of order: search afresh
        last = si->m_pPosition;
        if (ListsScriptAdd(si, cursor)) continue;
      }
      taken.InsertBefore(taken.m_pSentinel, SwHandle<CBufferInstruction>(s->m_Instruction));
    }
    CBufferInstructionNode* s = taken.First();
    CBufferInstructionNode* d = First();
    while (s != taken.m_pSentinel) {
      const CBufferInstruction* si = s->m_Instruction.Get();
      const CBufferInstruction* di = d == m_pSentinel ? nullptr : d->m_Instruction.Get();
      if (d != m_pSentinel && (di == nullptr || si->m_pPosition > di->m_pPosition ||
                               (si->m_pPosition == di->m_pPosition &&
                                si->m_dwKind != CBufferInstruction::INSTRUCTION_DELETE))) {
        d = d->m_pNext;
        continue;
      }
      InsertBefore(d, SwHandle<CBufferInstruction>(s->m_Instruction));
      s = s->m_pNext;
    }
    return SW_RESULT_OK;
  }

  // Unlinks `node` (not the sentinel), releases its instruction and frees it; returns the node
  // that followed it.
  CBufferInstructionNode* Erase(CBufferInstructionNode* node) noexcept {
    CBufferInstructionNode* next = node->m_pNext;
    node->m_pPrev->m_pNext = next;
    next->m_pPrev = node->m_pPrev;
    --m_nCount;
    FreeNode(node);
    return next;
  }

  // Releases every instruction: the list is empty again.
  void Clear() noexcept {
    for (CBufferInstructionNode* n = First(); n != m_pSentinel;) n = Erase(n);
  }

  CBufferInstructionNode* m_pSentinel;
  std::uint64_t m_nCount = 0;
  void* m_pReserved = nullptr;  // no data

 private:
  // An ADD whose text is longer than two characters and ends with "zb_" (any case).
  static bool IsScriptAdd(const CBufferInstruction* instruction) noexcept {
    if (instruction->m_dwKind != CBufferInstruction::INSTRUCTION_ADD || instruction->m_pszText == nullptr) return false;
    std::string_view text(instruction->m_pszText);
    return text.size() > 2 && SwCompareNames(text.substr(text.size() - 3), "zb_", SwNameOrder::NoCase) == 0;
  }
  // Whether an ADD of this list at the position of `add` carries its text (ignoring case).
  // `cursor` moves forward over the elements of lower positions and stays for the next search
  // (of the same or a higher position).
  bool ListsScriptAdd(const CBufferInstruction* add, CBufferInstructionNode*& cursor) const noexcept {
    for (; cursor != m_pSentinel; cursor = cursor->m_pNext) {
      const CBufferInstruction* i = cursor->m_Instruction.Get();
      if (i != nullptr && !(i->m_pPosition < add->m_pPosition)) break;
    }
    for (const CBufferInstructionNode* n = cursor; n != m_pSentinel; n = n->m_pNext) {
      const CBufferInstruction* i = n->m_Instruction.Get();
      if (i == nullptr) continue;
      if (i->m_pPosition != add->m_pPosition) break;
      if (i->m_dwKind == CBufferInstruction::INSTRUCTION_ADD && i->m_pszText != nullptr &&
          SwCompareNames(add->m_pszText, i->m_pszText, SwNameOrder::NoCase) == 0) {
        return true;
      }
    }
    return false;
  }
  static CBufferInstructionNode* NewNode(CBufferInstructionNode* at, SwHandle<CBufferInstruction>&& instruction) {
    void* raw = std::malloc(sizeof(CBufferInstructionNode));
    if (raw == nullptr) throw std::bad_alloc();
    return new (raw) CBufferInstructionNode{at, at, std::move(instruction)};
  }
  static void FreeNode(CBufferInstructionNode* node) noexcept {
    node->~CBufferInstructionNode();
    std::free(node);
  }
  void InsertBefore(CBufferInstructionNode* at, SwHandle<CBufferInstruction>&& instruction) {
    CBufferInstructionNode* node = NewNode(at, std::move(instruction));
    node->m_pPrev = at->m_pPrev;
    node->m_pNext = at;
    at->m_pPrev->m_pNext = node;
    at->m_pPrev = node;
    ++m_nCount;
  }
};

static_assert(offsetof(CBufferInstructionList, m_pSentinel) == 8);
static_assert(offsetof(CBufferInstructionList, m_nCount) == 16);
static_assert(offsetof(CBufferInstructionList, m_pReserved) == 24);
static_assert(sizeof(CBufferInstructionList) == 32);

// Landmarks of a buffered OWA response: pointers into the outbound context's big buffer (or
// null) and unsigned 32-bit byte counts. Workers use them to place their instructions.
class CCommonPointers {
 public:
  CCommonPointers() noexcept = default;
  virtual ~CCommonPointers() = default;

  char* m_pszTop = nullptr;
  char* m_pszBottom = nullptr;
  char* m_pszHeadersBegin = nullptr;
  char* m_pszHeadersEnd = nullptr;
  DWORD m_dwHeadersLength = 0;
  char* m_pszContentLengthHeaderBegin = nullptr;
  char* m_pszContentLengthHeaderEnd = nullptr;
  DWORD m_dwContentLengthHeader = 0;
  char* m_pszMetaTagsBegin = nullptr;  // not reliable: see the filter's page parser
  char* m_pszMetaTagsEnd = nullptr;
  DWORD m_dwMetaTagsLength = 0;
  char* m_pszCommentBegin = nullptr;
  char* m_pszCommentEnd = nullptr;
  DWORD m_dwCommentLength = 0;
  char* m_pszHTMLBegin = nullptr;
  char* m_pszHeadBegin = nullptr;
  char* m_pszHeadEnd = nullptr;
  DWORD m_dwHeadLength = 0;
  char* m_pszBodyBegin = nullptr;
  char* m_pszBodyOnLoad = nullptr;
  char* m_pszBodyEnd = nullptr;
  DWORD m_dwBodyLength = 0;
  char* m_pszScriptInsertionPoint1 = nullptr;  // insert before "</HEAD>"
  char* m_pszScriptInsertionPoint2 = nullptr;  // insert before "<BODY"
};

static_assert(offsetof(CCommonPointers, m_pszTop) == 8);
static_assert(offsetof(CCommonPointers, m_pszBottom) == 16);
static_assert(offsetof(CCommonPointers, m_pszHeadersBegin) == 24);
static_assert(offsetof(CCommonPointers, m_pszHeadersEnd) == 32);
static_assert(offsetof(CCommonPointers, m_dwHeadersLength) == 40);
static_assert(offsetof(CCommonPointers, m_pszContentLengthHeaderBegin) == 48);
static_assert(offsetof(CCommonPointers, m_pszContentLengthHeaderEnd) == 56);
static_assert(offsetof(CCommonPointers, m_dwContentLengthHeader) == 64);
static_assert(offsetof(CCommonPointers, m_pszMetaTagsBegin) == 72);
static_assert(offsetof(CCommonPointers, m_pszMetaTagsEnd) == 80);
static_assert(offsetof(CCommonPointers, m_dwMetaTagsLength) == 88);
static_assert(offsetof(CCommonPointers, m_pszCommentBegin) == 96);
static_assert(offsetof(CCommonPointers, m_pszCommentEnd) == 104);
static_assert(offsetof(CCommonPointers, m_dwCommentLength) == 112);
static_assert(offsetof(CCommonPointers, m_pszHTMLBegin) == 120);
static_assert(offsetof(CCommonPointers, m_pszHeadBegin) == 128);
static_assert(offsetof(CCommonPointers, m_pszHeadEnd) == 136);
static_assert(offsetof(CCommonPointers, m_dwHeadLength) == 144);
static_assert(offsetof(CCommonPointers, m_pszBodyBegin) == 152);
static_assert(offsetof(CCommonPointers, m_pszBodyOnLoad) == 160);
static_assert(offsetof(CCommonPointers, m_pszBodyEnd) == 168);
static_assert(offsetof(CCommonPointers, m_dwBodyLength) == 176);
static_assert(offsetof(CCommonPointers, m_pszScriptInsertionPoint1) == 184);
static_assert(offsetof(CCommonPointers, m_pszScriptInsertionPoint2) == 192);
static_assert(sizeof(CCommonPointers) == 200);

// The request's buffered response, from the send-response notification on.
class COutboundContext {
 public:
  COutboundContext() noexcept = default;
  // Frees the big buffer (delete[]) and lets go of the common pointers.
  virtual ~COutboundContext() {
    delete[] m_pszBigBuffer;
    m_pszBigBuffer = nullptr;
    m_dwBigBufferLength = 0;
  }
  COutboundContext(const COutboundContext&) = delete;
  COutboundContext& operator=(const COutboundContext&) = delete;

  DWORD m_dwBigBufferLength = 0;      // bytes held in the big buffer
  DWORD m_dwRawStatus = 0;            // status of the buffered status line; 999 when invalid
  char* m_pszBigBuffer = nullptr;     // headers and body (new[]); null until the first block
  DWORD m_dwZeroLength = 0;           // 1: Content-Length below 1
  DWORD m_dwChunked = 0;              // 1: Transfer-Encoding "chunked"
  DWORD m_dwRawContentLength = 0;     // Content-Length of the buffered headers
  DWORD m_dwExpectedContentLength = 0;
  DWORD m_dwHeaderSize = 0;           // status line and headers with the blank line
  DWORD m_dwHttpStatus = 0;           // the status reported at send-response
  SwHandle<CCommonPointers> m_CommonPointers;
  DWORD m_dwFullHeaders = 0;          // non-zero once the header block is buffered
  DWORD m_dwSent = 0;                 // non-zero once the response went to the web server
};

static_assert(offsetof(COutboundContext, m_dwBigBufferLength) == 8);
static_assert(offsetof(COutboundContext, m_dwRawStatus) == 12);
static_assert(offsetof(COutboundContext, m_pszBigBuffer) == 16);
static_assert(offsetof(COutboundContext, m_dwZeroLength) == 24);
static_assert(offsetof(COutboundContext, m_dwChunked) == 28);
static_assert(offsetof(COutboundContext, m_dwRawContentLength) == 32);
static_assert(offsetof(COutboundContext, m_dwExpectedContentLength) == 36);
static_assert(offsetof(COutboundContext, m_dwHeaderSize) == 40);
static_assert(offsetof(COutboundContext, m_dwHttpStatus) == 44);
static_assert(offsetof(COutboundContext, m_CommonPointers) == 48);
static_assert(offsetof(COutboundContext, m_dwFullHeaders) == 72);
static_assert(offsetof(COutboundContext, m_dwSent) == 76);
static_assert(sizeof(COutboundContext) == 80);

// A worker's subscription record for the request's URL.
struct CSubscriptionMatch {
  DWORD m_dwSWID = 0;
  std::int32_t m_nType = 0;  // Type of the matched rule or of its matched info element
  SwText m_strPAGE;
  SwText m_strSUBPAGE;
  SwList<SwText> m_CONTENTTYPES;
  bool m_bMatched = false;
};

static_assert(std::is_standard_layout_v<CSubscriptionMatch>);
static_assert(offsetof(CSubscriptionMatch, m_dwSWID) == 0x00);
static_assert(offsetof(CSubscriptionMatch, m_nType) == 0x04);
static_assert(offsetof(CSubscriptionMatch, m_strPAGE) == 0x08);
static_assert(offsetof(CSubscriptionMatch, m_strSUBPAGE) == 0x30);
static_assert(offsetof(CSubscriptionMatch, m_CONTENTTYPES) == 0x58);
static_assert(offsetof(CSubscriptionMatch, m_bMatched) == 0x78);
static_assert(sizeof(CSubscriptionMatch) == 128);

class CDLLContext;
struct CFilterContext;

// The filter's callbacks, one table per request shared by all its CDLLContext records. A slot
// is null until the notification that provides it; check before calling. None throws.
//   WorkerSubmitBufferCommands: merges the worker's list into the request's (0, or 13 for an
//     invalid argument or before the whole response is buffered).
//   WorkerTrace: one line into the filter's trace.
//   WorkerGetProperty / WorkerSetProperty / WorkerRefreshProperty: the user's custom property
//     with that ID, through CDLLContext::m_CustomProperties.
//   WorkerWriteClient: sends *byteCount bytes to the client at once.
using PFN_WorkerSubmitBufferCommands = DWORD (*)(CDLLContext* context, CBufferInstructionList* list);
using PFN_WorkerTrace = void (*)(const char* text);
using PFN_WorkerGetProperty = bool (*)(CDLLContext* context, DWORD propertyId, bool refresh);
using PFN_WorkerSetProperty = bool (*)(CDLLContext* context, DWORD propertyId);
using PFN_WorkerRefreshProperty = bool (*)(CDLLContext* context, DWORD propertyId);
using PFN_WorkerWriteClient = BOOL (*)(CDLLContext* context, void* buffer, DWORD* byteCount);

class CFilterCallbackPrototypes {
 public:
  CFilterCallbackPrototypes() noexcept = default;
  virtual ~CFilterCallbackPrototypes() = default;

  void* m_pReserved08 = nullptr;
  PFN_WorkerSubmitBufferCommands WorkerSubmitBufferCommands = nullptr;
  PFN_WorkerTrace WorkerTrace = nullptr;
  void* m_pReserved20 = nullptr;
  PFN_WorkerGetProperty WorkerGetProperty = nullptr;
  PFN_WorkerSetProperty WorkerSetProperty = nullptr;
  PFN_WorkerRefreshProperty WorkerRefreshProperty = nullptr;
  PFN_WorkerWriteClient WorkerWriteClient = nullptr;
};

static_assert(offsetof(CFilterCallbackPrototypes, m_pReserved08) == 0x08);
static_assert(offsetof(CFilterCallbackPrototypes, WorkerSubmitBufferCommands) == 0x10);
static_assert(offsetof(CFilterCallbackPrototypes, WorkerTrace) == 0x18);
static_assert(offsetof(CFilterCallbackPrototypes, m_pReserved20) == 0x20);
static_assert(offsetof(CFilterCallbackPrototypes, WorkerGetProperty) == 0x28);
static_assert(offsetof(CFilterCallbackPrototypes, WorkerSetProperty) == 0x30);
static_assert(offsetof(CFilterCallbackPrototypes, WorkerRefreshProperty) == 0x38);
static_assert(offsetof(CFilterCallbackPrototypes, WorkerWriteClient) == 0x40);
static_assert(sizeof(CFilterCallbackPrototypes) == 72);

// One worker's record of one request, handed to its HttpFilterProc at every notification the
// worker asked for. The filter writes the fields marked (filter); the worker writes its status,
// the replacement (REPLACE_BUFFER) and, if it likes, the feature number.
class CDLLContext {
 public:
  CDLLContext() noexcept = default;
  virtual ~CDLLContext() = default;
  CDLLContext(const CDLLContext&) = delete;
  CDLLContext& operator=(const CDLLContext&) = delete;

  DWORD m_dwNotificationType = SF_NOTIFY_PREPROC_HEADERS;  // (filter) SF_NOTIFY_* of this call
  DWORD m_dwPadding0C = 0;
  SwText m_strReserved;                                     // not used by the filter
  SwList<CCustomPropertyRecord> m_CustomProperties;         // (filter) the user's custom properties
  DWORD m_dwFeature = 0;                                    // the worker's; only traced
  DWORD m_dwPadding5C = 0;
  std::uint64_t m_nReserved60 = 0;                          // not used by the filter
  DWORD m_dwStatus = CONTROL_NONE;                          // (worker) one of the status codes
  DWORD m_cbReplacement = 0;                                // (worker) bytes at m_pReplacement
  BYTE* m_pReplacement = nullptr;                           // (worker) REPLACE_BUFFER's bytes
  SwHandle<CFilterCallbackPrototypes> m_Callbacks;          // (filter)
  SwHandle<COutboundContext> m_OutboundContext;             // (filter) from send-response on
  SwHandle<CHeadersAndIISVariables> m_HeadersAndVariables;  // (filter)
  SwHandle<CExchangeURLs> m_ExchangeURLs;                   // (filter)
  HTTP_FILTER_CONTEXT* m_pfc = nullptr;                     // (filter) this notification's
  void* m_pNotification = nullptr;                          // (filter) the notification's record
  CFilterContext* m_pFilterContext = nullptr;               // (filter)
  DWORD m_dwServiceWorkerID = 0;                            // (filter)
  std::int32_t m_nCriteriaID = -1;                          // (filter) -1 until authentication
  std::int32_t m_nReservedF8 = -1;                          // not used by the filter
  std::int32_t m_nRuleType = 0;                             // (filter) Type of the subscribing rule
  SwText m_strSessionID;                                    // (filter) filled on first property use
};

static_assert(offsetof(CDLLContext, m_dwNotificationType) == 0x08);
static_assert(offsetof(CDLLContext, m_strReserved) == 0x10);
static_assert(offsetof(CDLLContext, m_CustomProperties) == 0x38);
static_assert(offsetof(CDLLContext, m_dwFeature) == 0x58);
static_assert(offsetof(CDLLContext, m_nReserved60) == 0x60);
static_assert(offsetof(CDLLContext, m_dwStatus) == 0x68);
static_assert(offsetof(CDLLContext, m_cbReplacement) == 0x6C);
static_assert(offsetof(CDLLContext, m_pReplacement) == 0x70);
static_assert(offsetof(CDLLContext, m_Callbacks) == 0x78);
static_assert(offsetof(CDLLContext, m_OutboundContext) == 0x90);
static_assert(offsetof(CDLLContext, m_HeadersAndVariables) == 0xA8);
static_assert(offsetof(CDLLContext, m_ExchangeURLs) == 0xC0);
static_assert(offsetof(CDLLContext, m_pfc) == 0xD8);
static_assert(offsetof(CDLLContext, m_pNotification) == 0xE0);
static_assert(offsetof(CDLLContext, m_pFilterContext) == 0xE8);
static_assert(offsetof(CDLLContext, m_dwServiceWorkerID) == 0xF0);
static_assert(offsetof(CDLLContext, m_nCriteriaID) == 0xF4);
static_assert(offsetof(CDLLContext, m_nReservedF8) == 0xF8);
static_assert(offsetof(CDLLContext, m_nRuleType) == 0xFC);
static_assert(offsetof(CDLLContext, m_strSessionID) == 0x100);
static_assert(sizeof(CDLLContext) == 296);

// The request's state in the filter, reached by workers through CDLLContext::m_pFilterContext.
// No virtual operations: only the filter creates and destroys it. Its members are destroyed in
// the reverse of their order: the subscription records, the SID and user-name texts, the
// common pointers, the instruction list, the outbound context, the Exchange URLs, the
// variables, then the CDLLContext handles. The tokens are not closed here.
struct CFilterContext {
  CFilterContext() noexcept = default;
  CFilterContext(const CFilterContext&) = delete;
  CFilterContext& operator=(const CFilterContext&) = delete;

  BYTE m_bReserved = 0;
  bool m_bHandled = false;  // a worker completed the request or replaced its output
  bool m_bIgnore = false;   // the filter leaves the request alone from now on
  BYTE m_bPadding03 = 0;
  std::int32_t m_nCriteriaID = -1;
  SwList<SwHandle<CDLLContext>> m_DLLContexts;  // one per subscribed worker, in worker order
  SwHandle<CHeadersAndIISVariables> m_HeadersAndVariables;
  SwHandle<CExchangeURLs> m_ExchangeURLs;
  SwHandle<COutboundContext> m_OutboundContext;
  SwHandle<CBufferInstructionList> m_pcobBufferInstructionList;  // from the whole response on
  SwHandle<CCommonPointers> m_CommonPointers;
  HANDLE m_hUserToken = nullptr;           // the web server's; never closed by the filter
  HANDLE m_hDuplicatedUserToken = nullptr; // the context's own; closed at end of request
  BYTE m_bReservedB0 = 0;
  bool m_bProxied = false;                 // came through a proxying server
  SwText m_strUserName;
  SwText m_strUserSID;
  SwList<CSubscriptionMatch> m_SubscriptionMatches;
  bool m_bPageConditions = false;          // a record names both a PAGE and a SUBPAGE
  HTTP_FILTER_RAW_DATA m_HeldRawData{};    // the block held back at send-raw-data
  DWORD m_dwHeldBlocks = 0;

  // The slot of the first worker record of the request with that worker ID, or null.
  SwHandle<CDLLContext>* FindDLLContextSlot(DWORD serviceWorkerId) noexcept {
    for (SwHandle<CDLLContext>& record : m_DLLContexts) {
      if (record && record->m_dwServiceWorkerID == serviceWorkerId) return &record;
    }
    return nullptr;
  }
  // A handle sharing the first worker record with that worker ID; empty when there is none.
  SwHandle<CDLLContext> FindDLLContext(DWORD serviceWorkerId) noexcept {
    SwHandle<CDLLContext>* slot = FindDLLContextSlot(serviceWorkerId);
    return slot != nullptr ? *slot : SwHandle<CDLLContext>();
  }
};

static_assert(offsetof(CFilterContext, m_bReserved) == 0x000);
static_assert(offsetof(CFilterContext, m_bHandled) == 0x001);
static_assert(offsetof(CFilterContext, m_bIgnore) == 0x002);
static_assert(offsetof(CFilterContext, m_nCriteriaID) == 0x004);
static_assert(offsetof(CFilterContext, m_DLLContexts) == 0x008);
static_assert(offsetof(CFilterContext, m_HeadersAndVariables) == 0x028);
static_assert(offsetof(CFilterContext, m_ExchangeURLs) == 0x040);
static_assert(offsetof(CFilterContext, m_OutboundContext) == 0x058);
static_assert(offsetof(CFilterContext, m_pcobBufferInstructionList) == 0x070);
static_assert(offsetof(CFilterContext, m_CommonPointers) == 0x088);
static_assert(offsetof(CFilterContext, m_hUserToken) == 0x0A0);
static_assert(offsetof(CFilterContext, m_hDuplicatedUserToken) == 0x0A8);
static_assert(offsetof(CFilterContext, m_bReservedB0) == 0x0B0);
static_assert(offsetof(CFilterContext, m_bProxied) == 0x0B1);
static_assert(offsetof(CFilterContext, m_strUserName) == 0x0B8);
static_assert(offsetof(CFilterContext, m_strUserSID) == 0x0E0);
static_assert(offsetof(CFilterContext, m_SubscriptionMatches) == 0x108);
static_assert(offsetof(CFilterContext, m_bPageConditions) == 0x128);
static_assert(offsetof(CFilterContext, m_HeldRawData) == 0x130);
static_assert(offsetof(CFilterContext, m_dwHeldBlocks) == 0x148);
static_assert(sizeof(CFilterContext) == 336);

#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

// The three exports of a worker library, as the filter binds them.
extern "C" {
using PFN_SW_GETFILTERVERSION = BOOL (*)(HTTP_FILTER_VERSION* version);
using PFN_SW_HTTPFILTERPROC = DWORD (*)(CDLLContext* context);
using PFN_SW_TERMINATEFILTER = BOOL (*)(DWORD flags);
}
