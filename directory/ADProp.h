// Attribute bindings: each ties the name of one directory attribute to one typed variable,
// stores a value handed over as a Variant into it (ReadValue) and writes it back as narrow
// UTF-8 text (GetValueText). The OWA configuration binds one per field of its record; the
// per-user lookup keeps one self-contained TADProp per attribute it has read.
//
// Bindings are shared through ADPropHandle (a counted handle that deletes through the virtual
// destructor); they hold no lock and do no input or output. "Wide" texts are UTF-16
// (std::u16string); narrow texts are UTF-8.
#pragma once

#include <string>
#include <vector>

#include "common/CSmartHandle.h"
#include "platform/text/ci_string.h"
#include "platform/directory/Adsi.h"
#include "platform/com/Variant.h"
#include "platform/win32/Errors.h"
#include "platform/win32/Types.h"

class ADProp {
 public:
  enum Kind { kInteger = 0, kText = 1, kList = 2 };

  ADProp(std::string name, int kind) : m_strName(std::move(name)), m_nKind(kind) {}
  virtual ~ADProp() = default;

  // Stores the value into the bound variable. The base binding does nothing: E_NOTIMPL.
  virtual HRESULT ReadValue(platform::com::Variant* value);
  // Writes the bound variable as text. The base binding does nothing: E_NOTIMPL.
  virtual HRESULT GetValueText(std::string& text);

  const std::string& Name() const { return m_strName; }
  // 2 (list) is read as a multi-valued attribute (GetEx), every other kind as one value (Get).
  int GetKind() const { return m_nKind; }

 protected:
  std::string m_strName;  // the attribute's LDAP display name
  int m_nKind;
};

using ADPropHandle = CSmartHandle<ADProp*, VirtualDeletePolicy>;

// A binding to a variable somebody else owns (never freed by the binding).
template <class T>
class TReadADProp;

// Integer: VT_I4 as is; VT_BSTR by its leading decimal integer (leading blanks and a sign
// allowed, 0 when no digit starts it, clamped to 32 bits); a null BSTR or VT_EMPTY leaves the
// variable unchanged with S_OK; any other type E_INVALIDARG. Text: the decimal form.
template <>
class TReadADProp<int> : public ADProp {
 public:
  TReadADProp(int* value, const std::string& name) : ADProp(name, kInteger), m_pValue(value) {}
  HRESULT ReadValue(platform::com::Variant* value) override;
  HRESULT GetValueText(std::string& text) override;

 private:
  int* m_pValue;
};

// Narrow and case-insensitive texts: VT_BSTR replaces the value (a null BSTR and VT_EMPTY leave
// it with S_OK); any other type E_INVALIDARG. Text: a copy of the value.
template <>
class TReadADProp<std::string> : public ADProp {
 public:
  TReadADProp(std::string* value, const std::string& name) : ADProp(name, kText), m_pValue(value) {}
  HRESULT ReadValue(platform::com::Variant* value) override;
  HRESULT GetValueText(std::string& text) override;

 private:
  std::string* m_pValue;
};

template <>
class TReadADProp<ci_string> : public ADProp {
 public:
  TReadADProp(ci_string* value, const std::string& name) : ADProp(name, kText), m_pValue(value) {}
  HRESULT ReadValue(platform::com::Variant* value) override;
  HRESULT GetValueText(std::string& text) override;

 private:
  ci_string* m_pValue;
};

// Wide text: as the narrow text, the value kept in UTF-16; its text is the UTF-8 form.
template <>
class TReadADProp<std::u16string> : public ADProp {
 public:
  TReadADProp(std::u16string* value, const std::string& name) : ADProp(name, kText), m_pValue(value) {}
  HRESULT ReadValue(platform::com::Variant* value) override;
  HRESULT GetValueText(std::string& text) override;

 private:
  std::u16string* m_pValue;
};

// List: only an array of Variants (VT_ARRAY|VT_VARIANT) is read; any other value gives S_OK and
// changes nothing. The array is taken out of the Variant (left empty). Each element is an
// object asked for IADsDNWithString, whose string value (get_StringValue) is appended; an
// element that is a plain text (an attribute of a string syntax) is appended as it is. A null
// text adds nothing; an element whose query or read fails, or of any other type
// (E_NOINTERFACE), adds nothing. The result is that of the last element's query or read (S_OK
// for an empty array); a failure to read the array's bounds or an element is returned at once.
// The list is appended to, never cleared. Text: each element followed by ";" appended to the
// caller's text.
template <>
class TReadADProp<std::vector<ci_string>> : public ADProp {
 public:
  TReadADProp(std::vector<ci_string>* value, const std::string& name) : ADProp(name, kList), m_pValue(value) {}
  HRESULT ReadValue(platform::com::Variant* value) override;
  HRESULT GetValueText(std::string& text) override;

 private:
  std::vector<ci_string>* m_pValue;
};

// A wide-text binding that owns its value (empty at construction).
template <class T>
class TADProp;

template <>
class TADProp<std::u16string> : public ADProp {
 public:
  explicit TADProp(const std::string& name) : ADProp(name, kText), m_value(), m_prop(&m_value, name) {}
  HRESULT ReadValue(platform::com::Variant* value) override { return m_prop.ReadValue(value); }
  HRESULT GetValueText(std::string& text) override { return m_prop.GetValueText(text); }

  std::u16string& Value() { return m_value; }

 private:
  std::u16string m_value;
  TReadADProp<std::u16string> m_prop;
};
