/*
 * Moves attribute values between COM Variants and the typed variables the bindings point to.
 * ReadValue checks the Variant's type before it touches the variable, converts the text where the
 * variable holds another form and reports the outcome as an HRESULT; GetValueText later renders
 * the same variable as UTF-8. The single-value bindings overwrite what was there, while the list
 * binding appends in both directions. A TReadADProp keeps only a raw pointer, so the bound
 * variable must outlive it.
 */
#include "directory/ADProp.h"

#include <cctype>
#include <climits>

using platform::com::SafeArrayPtr;
using platform::com::Utf16ToUtf8;
using platform::com::Variant;

namespace {

// The leading decimal integer of a text: blanks, an optional sign, digits; 0 without digits.
int LeadingInteger(const std::string& text) {
  // Text such as " -12ab" gives -12: the blank and the sign are skipped and the scan stops at the
  // first non-digit.
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long n = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    n = n * 10 + (text[i] - '0');
    // Capping after each digit keeps the next multiplication by ten in range however long the text
    // is. The cap sits one above INT_MAX because -2147483648 needs that magnitude before negation;
    // a positive 2147483648 is brought down to 2147483647 further on.
    if (n > static_cast<long long>(INT_MAX) + 1) n = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) n = -n;
  if (n > INT_MAX) n = INT_MAX;
  return static_cast<int>(n);
}

}  // namespace

HRESULT ADProp::ReadValue(Variant*) { return E_NOTIMPL; }
HRESULT ADProp::GetValueText(std::string&) { return E_NOTIMPL; }

HRESULT TReadADProp<int>::ReadValue(Variant* value) {
  if (!value) return E_POINTER;
  switch (value->vt()) {
    case VT_EMPTY:
      return S_OK;
    case VT_BSTR:
      if (value->AsBstr()) *m_pValue = LeadingInteger(Utf16ToUtf8(*value->AsBstr()));
      return S_OK;
    case VT_I4:
      *m_pValue = value->AsI4();
      return S_OK;
    default:
      return E_INVALIDARG;
  }
}

HRESULT TReadADProp<int>::GetValueText(std::string& text) {
  text = std::to_string(*m_pValue);
  return S_OK;
}

HRESULT TReadADProp<std::string>::ReadValue(Variant* value) {
  if (!value) return E_POINTER;
  if (value->vt() == VT_EMPTY) return S_OK;
  if (value->vt() != VT_BSTR) return E_INVALIDARG;
  if (value->AsBstr()) *m_pValue = Utf16ToUtf8(*value->AsBstr());
  return S_OK;
}

HRESULT TReadADProp<std::string>::GetValueText(std::string& text) {
  text = *m_pValue;
  return S_OK;
}

HRESULT TReadADProp<ci_string>::ReadValue(Variant* value) {
  if (!value) return E_POINTER;
  if (value->vt() == VT_EMPTY) return S_OK;
  if (value->vt() != VT_BSTR) return E_INVALIDARG;
  if (value->AsBstr()) *m_pValue = to_ci_string(Utf16ToUtf8(*value->AsBstr()));
  return S_OK;
}

HRESULT TReadADProp<ci_string>::GetValueText(std::string& text) {
  text = to_std_string(*m_pValue);
  return S_OK;
}

HRESULT TReadADProp<std::u16string>::ReadValue(Variant* value) {
  if (!value) return E_POINTER;
  if (value->vt() == VT_EMPTY) return S_OK;
  if (value->vt() != VT_BSTR) return E_INVALIDARG;
  if (value->AsBstr()) *m_pValue = *value->AsBstr();
  return S_OK;
}

HRESULT TReadADProp<std::u16string>::GetValueText(std::string& text) {
  text = Utf16ToUtf8(*m_pValue);
  return S_OK;
}

HRESULT TReadADProp<std::vector<ci_string>>::ReadValue(Variant* value) {
  if (!value) return E_POINTER;
  if (value->vt() != (VT_ARRAY | VT_VARIANT)) return S_OK;
  SafeArrayPtr array = value->DetachArray();
  if (!array) return S_OK;
  LONG lower = 0, upper = -1;
  HRESULT hr = array->GetLBound(1, lower);
  if (SUCCEEDED(hr)) hr = array->GetUBound(1, upper);
  if (FAILED(hr)) return hr;
  // Index vectors take one index per dimension; only the first dimension is walked.
  std::vector<LONG> index(array->Dimensions(), 0);
  // Further dimensions stay fixed at their lower bounds, so a two-dimensional array yields only
  // the elements whose second index is the lowest.
  for (UINT d = 1; d < array->Dimensions(); ++d) array->GetLBound(d + 1, index[d]);
  hr = S_OK;
  for (LONG i = lower; i <= upper; ++i) {
    index[0] = i;
    Variant element;
    HRESULT got = array->GetElement(index, element);
    // Elements appended before this failure stay in the list.
    if (FAILED(got)) return got;
    if (element.vt() == VT_DISPATCH) {
      // A DN-with-string value: its string part.
      platform::com::ComPtr<IADsDNWithString> dnWithString;
      // hr is overwritten for each element, so a failed query followed by a plain text still ends
      // in S_OK.
      hr = element.AsDispatch() ? element.AsDispatch()->QueryInterface(IADsDNWithString::IID, dnWithString.PutVoid())
                                : E_NOINTERFACE;
      platform::com::Bstr text;
      if (SUCCEEDED(hr)) hr = dnWithString->get_StringValue(&text);
      if (SUCCEEDED(hr) && text) m_pValue->push_back(to_ci_string(Utf16ToUtf8(*text)));
    } else if (element.vt() == VT_BSTR) {
      // A plain text (an attribute of a string syntax): taken as it is.
      hr = S_OK;
      if (element.AsBstr()) m_pValue->push_back(to_ci_string(Utf16ToUtf8(*element.AsBstr())));
    } else {
      hr = E_NOINTERFACE;
    }
  }
  return hr;
}

HRESULT TReadADProp<std::vector<ci_string>>::GetValueText(std::string& text) {
  for (const ci_string& item : *m_pValue) {
    // Items "a" and "b" add "a;b;", and an empty list leaves the text untouched.
    text.append(item.data(), item.size());
    text += ';';
  }
  return S_OK;
}
