/*
 * Holds tagged values, arrays of them, and the text conversions between UTF-8 and UTF-16. The tag
 * decides which std::variant alternative is live: integers, booleans, error codes and file times
 * share the 64-bit integer, while floats and dates share the double, so the typed reads test the
 * tag before std::get. An array keeps its cells in one flat vector that Offset addresses. Reading,
 * storing and copying cells goes through Variant::DeepCopy, which calls SafeArray::Copy for a
 * nested array, so the two classes recurse into each other.
 */
#include "platform/com/Variant.h"

#include "platform/win32/Errors.h"

namespace platform::com {

Variant Variant::I2(std::int16_t v) { Variant r; r.vt_ = VT_I2; r.value_ = std::int64_t{v}; return r; }
Variant Variant::I4(std::int32_t v) { Variant r; r.vt_ = VT_I4; r.value_ = std::int64_t{v}; return r; }
// Widening keeps the value positive: 4294967295 reads back unchanged through AsI8, but as -1
// through AsI4, which narrows to 32 bits.
Variant Variant::UI4(std::uint32_t v) { Variant r; r.vt_ = VT_UI4; r.value_ = std::int64_t{v}; return r; }
Variant Variant::I8(std::int64_t v) { Variant r; r.vt_ = VT_I8; r.value_ = v; return r; }
Variant Variant::R4(float v) { Variant r; r.vt_ = VT_R4; r.value_ = double{v}; return r; }
Variant Variant::R8(double v) { Variant r; r.vt_ = VT_R8; r.value_ = v; return r; }
// True is stored as VARIANT_TRUE, so AsI4 gives -1 for it, not 1.
Variant Variant::Bool(bool v) { Variant r; r.vt_ = VT_BOOL; r.value_ = std::int64_t{v ? VARIANT_TRUE : VARIANT_FALSE}; return r; }
Variant Variant::Error(std::int32_t scode) { Variant r; r.vt_ = VT_ERROR; r.value_ = std::int64_t{scode}; return r; }
Variant Variant::Date(double oleDate) { Variant r; r.vt_ = VT_DATE; r.value_ = oleDate; return r; }
// The cast to signed keeps all 64 bits, and AsFileTime casts back, so values above the signed
// maximum survive the round trip.
Variant Variant::FileTime(std::uint64_t ft) { Variant r; r.vt_ = VT_FILETIME; r.value_ = static_cast<std::int64_t>(ft); return r; }
Variant Variant::Str(std::u16string v) { Variant r; r.vt_ = VT_BSTR; r.value_ = Bstr(std::move(v)); return r; }
Variant Variant::StrUtf8(const std::string& v) { return Str(Utf8ToUtf16(v)); }
Variant Variant::NullStr() { Variant r; r.vt_ = VT_BSTR; r.value_ = Bstr(); return r; }
Variant Variant::LpStr(std::string v) { Variant r; r.vt_ = VT_LPSTR; r.value_ = std::move(v); return r; }

Variant Variant::Array(SafeArrayPtr array) {
  Variant r;
  if (!array) return r;
  // The element type must be read before the move on the next line, which leaves the pointer null.
  r.vt_ = static_cast<VARTYPE>(VT_ARRAY | array->ElementType());
  r.value_ = std::move(array);
  return r;
}

Variant Variant::Dispatch(IUnknown* object) {
  Variant r;
  // The tag is set even for a null object, so a VT_DISPATCH tag does not prove that AsDispatch
  // returns an object.
  r.vt_ = VT_DISPATCH;
  r.value_ = ComPtr<IUnknown>(object);
  return r;
}

std::int32_t Variant::AsI4(std::int32_t fallback) const {
  // VT_I8 is left out, so a 64-bit value gives the fallback instead of being cut to 32 bits.
  if (vt_ == VT_I4 || vt_ == VT_I2 || vt_ == VT_ERROR || vt_ == VT_BOOL || vt_ == VT_UI4)
    return static_cast<std::int32_t>(std::get<std::int64_t>(value_));
  return fallback;
}

std::int64_t Variant::AsI8(std::int64_t fallback) const {
  if (vt_ == VT_I8 || vt_ == VT_I4 || vt_ == VT_I2 || vt_ == VT_UI4) return std::get<std::int64_t>(value_);
  return fallback;
}

double Variant::AsR8(double fallback) const {
  if (vt_ == VT_R8 || vt_ == VT_R4 || vt_ == VT_DATE) return std::get<double>(value_);
  return fallback;
}

bool Variant::AsBool(bool fallback) const {
  if (vt_ == VT_BOOL) return std::get<std::int64_t>(value_) != 0;
  return fallback;
}

std::uint64_t Variant::AsFileTime(std::uint64_t fallback) const {
  if (vt_ == VT_FILETIME) return static_cast<std::uint64_t>(std::get<std::int64_t>(value_));
  return fallback;
}

const Bstr& Variant::AsBstr() const {
  // The static null lets the method return a reference on a mismatch. On a match the reference
  // points into this Variant and lasts only until it is changed or destroyed.
  static const Bstr kNull;
  if (vt_ == VT_BSTR) return std::get<Bstr>(value_);
  return kNull;
}

std::string Variant::AsUtf8() const {
  if (vt_ == VT_BSTR) {
    const Bstr& b = std::get<Bstr>(value_);
    return b ? Utf16ToUtf8(*b) : std::string();
  }
  if (vt_ == VT_LPSTR) return std::get<std::string>(value_);
  return std::string();
}

const std::string& Variant::AsLpStr() const {
  static const std::string kEmpty;
  if (vt_ == VT_LPSTR) return std::get<std::string>(value_);
  return kEmpty;
}

const SafeArrayPtr& Variant::AsArray() const {
  static const SafeArrayPtr kNone;
  // VT_ARRAY is a flag combined with the element type, for example 0x2008 for BSTR elements, so it
  // is tested with a mask rather than by equality.
  if ((vt_ & VT_ARRAY) != 0) return std::get<SafeArrayPtr>(value_);
  return kNone;
}

IUnknown* Variant::AsDispatch() const {
  if (vt_ == VT_DISPATCH) return std::get<ComPtr<IUnknown>>(value_).Get();
  return nullptr;
}

SafeArrayPtr Variant::DetachArray() {
  if ((vt_ & VT_ARRAY) == 0) return nullptr;
  SafeArrayPtr array = std::move(std::get<SafeArrayPtr>(value_));
  // Moving the pointer out leaves the tag in place; Clear resets it so that tag and content agree
  // again.
  Clear();
  return array;
}

Variant Variant::DeepCopy() const {
  if ((vt_ & VT_ARRAY) != 0) {
    const SafeArrayPtr& array = std::get<SafeArrayPtr>(value_);
    // A plain copy would share the array through its shared_ptr. A null pointer here turns the
    // result into VT_EMPTY.
    return Array(array ? array->Copy() : nullptr);
  }
  return *this;
}

bool Variant::operator==(const Variant& other) const {
  // Tags must match before values are looked at, so I2(5) and I4(5) are unequal.
  if (vt_ != other.vt_) return false;
  if ((vt_ & VT_ARRAY) != 0) {
    const SafeArrayPtr& a = std::get<SafeArrayPtr>(value_);
    const SafeArrayPtr& b = std::get<SafeArrayPtr>(other.value_);
    // This also settles the case of two null pointers, so a null in the next test means that just
    // one side is null.
    if (a == b) return true;
    if (!a || !b || a->ElementCount() != b->ElementCount() || a->Dimensions() != b->Dimensions()) return false;
    for (UINT d = 0; d < a->Dimensions(); ++d) {
      // Equal counts are not enough: 2x6 and 3x4 both hold 12 cells.
      if (a->Bounds()[d].elements != b->Bounds()[d].elements || a->Bounds()[d].lowerBound != b->Bounds()[d].lowerBound)
        return false;
    }
    // Same shape: compare cell by cell in storage order.
    std::vector<LONG> index(a->Dimensions());
    for (UINT d = 0; d < a->Dimensions(); ++d) index[d] = a->Bounds()[d].lowerBound;
    for (std::size_t n = 0; n < a->ElementCount(); ++n) {
      Variant x, y;
      a->GetElement(index, x);
      b->GetElement(index, y);
      if (!(x == y)) return false;
      // Steps the index like an odometer, first dimension fastest, to match Offset. For 2x3 from
      // zero it visits (0,0), (1,0), (0,1), (1,1), (0,2), (1,2); a dimension that reaches its end
      // restarts and carries into the next.
      for (UINT d = 0; d < a->Dimensions(); ++d) {
        if (++index[d] < a->Bounds()[d].lowerBound + static_cast<LONG>(a->Bounds()[d].elements)) break;
        index[d] = a->Bounds()[d].lowerBound;
      }
    }
    return true;
  }
  // A null BSTR and an empty one differ here, as std::optional compares them.
  return value_ == other.value_;
}

SafeArray::SafeArray(VARTYPE elementType, std::vector<SafeArrayBound> bounds)
    : elementType_(elementType), bounds_(std::move(bounds)) {
  std::size_t count = 1;
  for (const SafeArrayBound& b : bounds_) count *= b.elements;
  cells_.resize(count);
  // Cells start as null BSTRs instead of VT_EMPTY, so even an unwritten cell reads as VT_BSTR.
  if (elementType_ == VT_BSTR) {
    for (Variant& cell : cells_) cell = Variant::NullStr();
  }
}

SafeArrayPtr SafeArray::Create(VARTYPE elementType, std::vector<SafeArrayBound> bounds) {
  if (bounds.empty() || (elementType != VT_VARIANT && elementType != VT_BSTR)) return nullptr;
  std::size_t count = 1;
  for (const SafeArrayBound& b : bounds) {
    // Dividing first keeps the product from overflowing and caps it at 2^28 cells: 65536 x 4096
    // just fits, 65536 x 4097 is refused. A zero dimension skips the division and gives a valid
    // array without cells.
    if (b.elements != 0 && count > (std::size_t{1} << 28) / b.elements) return nullptr;
    count *= b.elements;
  }
  return SafeArrayPtr(new SafeArray(elementType, std::move(bounds)));
}

HRESULT SafeArray::GetLBound(UINT dim, LONG& lower) const {
  if (dim == 0 || dim > bounds_.size()) return DISP_E_BADINDEX;
  lower = bounds_[dim - 1].lowerBound;
  return S_OK;
}

HRESULT SafeArray::GetUBound(UINT dim, LONG& upper) const {
  if (dim == 0 || dim > bounds_.size()) return DISP_E_BADINDEX;
  // Lower bound 1 with 3 elements gives 3; a dimension without elements gives one less than its
  // lower bound.
  upper = bounds_[dim - 1].lowerBound + static_cast<LONG>(bounds_[dim - 1].elements) - 1;
  return S_OK;
}

// Sums each zero-based index times the product of the earlier dimensions' sizes: in a 3x4 array
// with lower bounds 0, index (2,1) lands at 2 + 1*3 = 5. On failure offset may hold a partial sum,
// so use it only when the result is true.
bool SafeArray::Offset(const std::vector<LONG>& index, std::size_t& offset) const {
  if (index.size() != bounds_.size()) return false;
  // The first index varies fastest in storage; callers only see GetElement/PutElement.
  std::size_t stride = 1;
  offset = 0;
  for (std::size_t d = 0; d < bounds_.size(); ++d) {
    LONG rel = index[d] - bounds_[d].lowerBound;
    if (rel < 0 || static_cast<ULONG>(rel) >= bounds_[d].elements) return false;
    offset += static_cast<std::size_t>(rel) * stride;
    stride *= bounds_[d].elements;
  }
  return true;
}

HRESULT SafeArray::GetElement(const std::vector<LONG>& index, Variant& out) const {
  std::size_t offset = 0;
  if (!Offset(index, offset)) return DISP_E_BADINDEX;
  out = cells_[offset].DeepCopy();
  return S_OK;
}

HRESULT SafeArray::PutElement(const std::vector<LONG>& index, const Variant& value) {
  std::size_t offset = 0;
  if (!Offset(index, offset)) return DISP_E_BADINDEX;
  if (elementType_ == VT_BSTR) {
    if (value.vt() == VT_EMPTY) {
      // Storing a null BSTR for VT_EMPTY keeps every cell of a BSTR array tagged VT_BSTR.
      cells_[offset] = Variant::NullStr();
      return S_OK;
    }
    if (value.vt() != VT_BSTR) return DISP_E_TYPEMISMATCH;
  }
  // The copy is complete before the cell changes, so an array put into itself stores a snapshot
  // and forms no cycle.
  cells_[offset] = value.DeepCopy();
  return S_OK;
}

HRESULT SafeArray::Lock() {
  ++locks_;
  return S_OK;
}

HRESULT SafeArray::Unlock() {
  if (locks_ == 0) return E_UNEXPECTED;
  --locks_;
  return S_OK;
}

SafeArrayPtr SafeArray::Copy() const {
  SafeArrayPtr copy(new SafeArray(elementType_, bounds_));
  for (std::size_t i = 0; i < cells_.size(); ++i) copy->cells_[i] = cells_[i].DeepCopy();
  return copy;
}

std::u16string Utf8ToUtf16(const std::string& text) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    char32_t cp = 0xFFFD;
    std::size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xE0) == 0xC0 && c >= 0xC2) {
      // Lead bytes 0xC0 and 0xC1 could only start overlong forms and are excluded above, so this
      // length needs no range check later.
      len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
    } else if ((c & 0xF8) == 0xF0 && c <= 0xF4) {
      len = 4;
    } else {
      len = 0;  // invalid lead byte
    }
    if (len > 1) {
      // When the sequence would run past the end, ok is false and the loop below reads nothing.
      bool ok = i + len <= n;
      // The mask drops the length marker from the lead byte. E2 82 AC starts with 2, becomes 0x82,
      // then 0x20AC.
      char32_t v = c & (0xFF >> (len + 1));
      for (std::size_t k = 1; ok && k < len; ++k) {
        unsigned char cc = static_cast<unsigned char>(text[i + k]);
        if ((cc & 0xC0) != 0x80) ok = false;
        v = (v << 6) | (cc & 0x3F);
      }
      // Refuses overlong forms, encoded surrogates and values above 0x10FFFF; E0 80 80 would
      // decode to 0.
      if (ok && ((len == 3 && (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF))) || (len == 4 && (v < 0x10000 || v > 0x10FFFF))))
        ok = false;
      if (ok) {
        cp = v;
      } else {
        // Only the lead byte is consumed, so the bytes after it are examined afresh: a cut-off E2
        // 82 yields two U+FFFD.
        len = 1;
        cp = 0xFFFD;
      }
    } else if (len == 0) {
      len = 1;
      cp = 0xFFFD;
    }
    i += len;
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600, which splits into D83D and DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string Utf16ToUtf8(const std::u16string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    // A high surrogate counts only with a low one right after it; any other surrogate becomes a
    // question mark, and the next unit is read on its own.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      out.push_back('?');
      continue;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      // U+00E9 becomes C3 A9: the upper bits go into the lead byte, the low six into the
      // continuation byte.
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

std::string BstrToUtf8(const Bstr& text) { return text ? Utf16ToUtf8(*text) : std::string(); }

}  // namespace platform::com
