// VARIANT, BSTR and SAFEARRAY as the system's interfaces use them: a tagged value with the
// VT_ codes of OLE Automation, and N-dimensional arrays of such values with per-dimension
// lower bounds. Values are owned (copying a Variant copies its text or array; an array is
// shared only through SafeArrayPtr; an object, VT_DISPATCH, is counted: a copy holds a
// reference of its own). No apartment or marshalling semantics.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/com/Unknown.h"
#include "platform/win32/Types.h"

using VARTYPE = std::uint16_t;
using VARIANT_BOOL = std::int16_t;
inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;

inline constexpr VARTYPE VT_EMPTY = 0;
inline constexpr VARTYPE VT_NULL = 1;
inline constexpr VARTYPE VT_I2 = 2;
inline constexpr VARTYPE VT_I4 = 3;
inline constexpr VARTYPE VT_R4 = 4;
inline constexpr VARTYPE VT_R8 = 5;
inline constexpr VARTYPE VT_CY = 6;
inline constexpr VARTYPE VT_DATE = 7;
inline constexpr VARTYPE VT_BSTR = 8;
inline constexpr VARTYPE VT_DISPATCH = 9;
inline constexpr VARTYPE VT_ERROR = 10;
inline constexpr VARTYPE VT_BOOL = 11;
inline constexpr VARTYPE VT_VARIANT = 12;
inline constexpr VARTYPE VT_UI1 = 17;
inline constexpr VARTYPE VT_UI2 = 18;
inline constexpr VARTYPE VT_UI4 = 19;
inline constexpr VARTYPE VT_I8 = 20;
inline constexpr VARTYPE VT_UI8 = 21;
inline constexpr VARTYPE VT_INT = 22;
inline constexpr VARTYPE VT_UINT = 23;
inline constexpr VARTYPE VT_LPSTR = 30;
inline constexpr VARTYPE VT_LPWSTR = 31;
inline constexpr VARTYPE VT_FILETIME = 64;
inline constexpr VARTYPE VT_BLOB = 65;
inline constexpr VARTYPE VT_CF = 71;
inline constexpr VARTYPE VT_CLSID = 72;
inline constexpr VARTYPE VT_VECTOR = 0x1000;
inline constexpr VARTYPE VT_ARRAY = 0x2000;
inline constexpr VARTYPE VT_BYREF = 0x4000;

namespace platform::com {

// A BSTR: UTF-16 text that may be null (distinct from empty), as COM interfaces pass it.
using Bstr = std::optional<std::u16string>;

class SafeArray;
using SafeArrayPtr = std::shared_ptr<SafeArray>;

class Variant {
 public:
  Variant() = default;  // VT_EMPTY
  static Variant I2(std::int16_t v);
  static Variant I4(std::int32_t v);
  static Variant UI4(std::uint32_t v);
  static Variant I8(std::int64_t v);
  static Variant R4(float v);
  static Variant R8(double v);
  static Variant Bool(bool v);
  static Variant Error(std::int32_t scode);
  static Variant Date(double oleDate);
  static Variant FileTime(std::uint64_t fileTime);
  static Variant Str(std::u16string v);        // VT_BSTR
  static Variant StrUtf8(const std::string& v);  // VT_BSTR from UTF-8 text
  static Variant NullStr();                      // VT_BSTR holding a null BSTR
  static Variant LpStr(std::string v);           // VT_LPSTR (8-bit text)
  // VT_ARRAY | the array's element type; a null array gives VT_EMPTY.
  static Variant Array(SafeArrayPtr array);
  // VT_DISPATCH: an object the caller asks for its interfaces with QueryInterface (a directory
  // value, a namespace's child). The Variant holds a reference of its own; null is allowed.
  static Variant Dispatch(IUnknown* object);

  VARTYPE vt() const { return vt_; }
  bool IsEmpty() const { return vt_ == VT_EMPTY; }

  // Typed reads: the value when vt() matches, else the fallback.
  std::int32_t AsI4(std::int32_t fallback = 0) const;
  std::int64_t AsI8(std::int64_t fallback = 0) const;
  double AsR8(double fallback = 0) const;
  bool AsBool(bool fallback = false) const;
  std::uint64_t AsFileTime(std::uint64_t fallback = 0) const;
  const Bstr& AsBstr() const;           // null Bstr when vt() is not VT_BSTR
  std::string AsUtf8() const;           // VT_BSTR or VT_LPSTR as UTF-8; "" otherwise
  const std::string& AsLpStr() const;   // VT_LPSTR text; "" otherwise
  const SafeArrayPtr& AsArray() const;  // null unless vt() has VT_ARRAY
  IUnknown* AsDispatch() const;         // borrowed; null unless vt() is VT_DISPATCH
  // Takes the array out, leaving this Variant empty (as VariantClear after a detach).
  SafeArrayPtr DetachArray();

  void Clear() { *this = Variant(); }
  // A deep copy: an array is copied element by element, so the copy shares nothing (an object
  // is shared, with a reference of its own, as VariantCopy does).
  Variant DeepCopy() const;

  bool operator==(const Variant& other) const;

 private:
  VARTYPE vt_ = VT_EMPTY;
  std::variant<std::monostate, std::int64_t, double, Bstr, std::string, SafeArrayPtr, ComPtr<IUnknown>> value_;
};

// Bounds of one dimension.
struct SafeArrayBound {
  ULONG elements = 0;
  LONG lowerBound = 0;
};

// An N-dimensional array of Variant (VT_VARIANT) or of BSTR (VT_BSTR) elements. Index vectors
// give one index per dimension, first dimension first, each within [lower, lower+elements).
class SafeArray {
 public:
  // Null when a dimension list is empty or the element type is not VT_VARIANT or VT_BSTR.
  static SafeArrayPtr Create(VARTYPE elementType, std::vector<SafeArrayBound> bounds);
  static SafeArrayPtr Create2D(VARTYPE elementType, ULONG rows, ULONG columns) {
    return Create(elementType, {{rows, 0}, {columns, 0}});
  }

  VARTYPE ElementType() const { return elementType_; }
  UINT Dimensions() const { return static_cast<UINT>(bounds_.size()); }
  const std::vector<SafeArrayBound>& Bounds() const { return bounds_; }
  // Lower and upper bound of dimension `dim` (1-based, as SafeArrayGetLBound); E_INVALIDARG
  // (DISP_E_BADINDEX) for a dimension that does not exist.
  HRESULT GetLBound(UINT dim, LONG& lower) const;
  HRESULT GetUBound(UINT dim, LONG& upper) const;
  std::size_t ElementCount() const { return cells_.size(); }

  // Element access; DISP_E_BADINDEX for an index outside the bounds or of the wrong rank.
  // For a VT_BSTR array the Variant is VT_BSTR, and PutElement takes only VT_BSTR or VT_EMPTY.
  HRESULT GetElement(const std::vector<LONG>& index, Variant& out) const;
  HRESULT PutElement(const std::vector<LONG>& index, const Variant& value);

  // Lock count, as SafeArrayLock/SafeArrayUnlock keep it; destroying a locked array is the
  // caller's fault, so Unlock on an unlocked array fails with E_UNEXPECTED.
  HRESULT Lock();
  HRESULT Unlock();
  LONG LockCount() const { return locks_; }

  SafeArrayPtr Copy() const;  // deep copy (element by element), unlocked

 private:
  SafeArray(VARTYPE elementType, std::vector<SafeArrayBound> bounds);
  bool Offset(const std::vector<LONG>& index, std::size_t& offset) const;

  VARTYPE elementType_;
  std::vector<SafeArrayBound> bounds_;
  std::vector<Variant> cells_;
  LONG locks_ = 0;
};

// UTF-8 <-> UTF-16 for BSTR texts. Invalid input becomes U+FFFD (to UTF-16) or "?" (to UTF-8).
std::u16string Utf8ToUtf16(const std::string& text);
std::string Utf16ToUtf8(const std::u16string& text);
// The same for a BSTR that may be null: a null one reads as "".
std::string BstrToUtf8(const Bstr& text);

}  // namespace platform::com
