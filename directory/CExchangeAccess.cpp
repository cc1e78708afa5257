#include "directory/CExchangeAccess.h"

#include <exception>

#include "common/EventWriter.h"
#include "common/Log.h"
#include "platform/com/ClassFactory.h"
#include "platform/com/Variant.h"

namespace quodeck::directory {
namespace {

using platform::com::Bstr;
using platform::com::ComError;

Bstr ToBstr(const char* text) { return platform::com::Utf8ToUtf16(text != nullptr ? text : ""); }
Bstr ToBstr(const std::string& text) { return platform::com::Utf8ToUtf16(text); }

}  // namespace

HRESULT CExchangeAccess::Initialize(INT version, INT connection, const std::string& ewsUrl, const char* mailbox,
                                    const char* user, const char* password, const char* domain) {
  try {
    m_spExchange.Reset();
    HRESULT hr = platform::com::CreateInstance(CLSID_ZbExchangeAccess, m_spExchange);
    if (FAILED(hr)) return hr;
    LONG returnCode = 0;
    hr = m_spExchange->Initialize(version, connection, ToBstr(ewsUrl), ToBstr(mailbox), ToBstr(user), ToBstr(password),
                                  ToBstr(domain), &returnCode);
    m_nReturnCode = returnCode;
    if (FAILED(hr)) {
      quodeck::WriteEventFormat(EVENTLOG_ERROR_TYPE, "Initialize ExchangeAccess Initialize failed %s HR:0x%x",
                                ewsUrl.c_str(), hr);
      return hr;
    }
    if (m_nReturnCode != 0) {
      quodeck::WriteEventFormat(EVENTLOG_ERROR_TYPE,
                                "Initialize ExchangeAccess Initialize returned a failure code %s RC: %d", ewsUrl.c_str(),
                                m_nReturnCode);
      return E_FAIL;
    }
    return hr;
  } catch (const ComError& e) {
    LogPrintError(static_cast<DWORD>(e.Error()),
                  "CExchangeAccess::Initialize got EXCEPTION HR 0x%x, %s. Version %d, Connection %d, EWS %s", e.Error(),
                  e.what(), version, connection, ewsUrl.c_str());
    quodeck::WriteEventFormat(EVENTLOG_ERROR_TYPE,
                              "Initialize failed with 0x%x to access EWS %s. Version %d, Connection %d, EWS %s",
                              e.Error(), e.what(), version, connection, ewsUrl.c_str());
    return e.Error();
  } catch (const std::exception& e) {
    LogPrint("CExchangeAccess::Initialize got STD EXCEPTION  %s Version %d, Connection %d, EWS %s", e.what(), version,
             connection, ewsUrl.c_str());
    quodeck::WriteEventFormat(EVENTLOG_ERROR_TYPE,
                              "Initialize failed with to access EWS STD %s Version %d, Connection %d, EWS %s", e.what(),
                              version, connection, ewsUrl.c_str());
  } catch (...) {
    LogPrint("CExchangeAccess::Initialize got GENERAL EXCEPTION Version %d, Connection %d, EWS %s", version, connection,
             ewsUrl.c_str());
    quodeck::WriteEventFormat(EVENTLOG_ERROR_TYPE, "Initialize failed to access EWS GE Version %d, Connection %d, EWS %s",
                              version, connection, ewsUrl.c_str());
  }
  return E_UNEXPECTED;
}

HRESULT CExchangeAccess::Initialize(INT version, const std::string& ewsUrl, const char* mailbox) {
  return Initialize(version, 2, ewsUrl, mailbox, nullptr, nullptr, nullptr);
}

namespace {

using platform::com::SafeArray;
using platform::com::SafeArrayPtr;
using platform::com::Variant;

// The GUID, type and id arrays of a property list, one element per record.
struct PropertyArrays {
  SafeArrayPtr guids;
  SafeArrayPtr types;
  SafeArrayPtr ids;
  SafeArrayPtr values;  // only when asked for
};

bool MakeArrays(const ExchangePropertyList& properties, bool withValues, PropertyArrays& arrays) {
  const ULONG count = static_cast<ULONG>(properties.size());
  arrays.guids = SafeArray::Create(VT_BSTR, {{count, 0}});
  arrays.types = SafeArray::Create(VT_VARIANT, {{count, 0}});
  arrays.ids = SafeArray::Create(VT_VARIANT, {{count, 0}});
  if (withValues) arrays.values = SafeArray::Create(VT_BSTR, {{count, 0}});
  if (!arrays.guids || !arrays.types || !arrays.ids || (withValues && !arrays.values)) return false;
  for (ULONG i = 0; i < count; ++i) {
    const ExchangeProperty& p = properties[i];
    const std::vector<LONG> at{static_cast<LONG>(i)};
    arrays.guids->PutElement(at, Variant::StrUtf8(p.GUID));
    arrays.types->PutElement(at, Variant::I4(p.Type));
    arrays.ids->PutElement(at, Variant::I4(static_cast<std::int32_t>(p.ItemID)));
    if (withValues) arrays.values->PutElement(at, Variant::StrUtf8(p.Value));
  }
  return true;
}

void KeepUpdated(ExchangePropertyList& properties) {
  std::erase_if(properties, [](const ExchangeProperty& p) { return !p.Updated; });
}

}  // namespace

HRESULT CExchangeAccess::GetCustomProperties(ExchangePropertyList& properties) {
  if (!m_spExchange) {
    LogPrint("GetCustomProperties called but has a NULL POINTER to EWS");
    return E_POINTER;
  }
  HRESULT hr = E_FAIL;
  try {
    KeepUpdated(properties);
    PropertyArrays arrays;
    if (!MakeArrays(properties, false, arrays)) return E_OUTOFMEMORY;
    SafeArrayPtr values;
    LONG errorCount = 0;
    hr = m_spExchange->GetCustomProperties(&values, arrays.guids, arrays.types, arrays.ids, &errorCount);
    std::string errorText;
    DWORD errorNumber = 0;
    if (FAILED(hr) || !values) {
      GetErrorInfo(errorText, errorNumber);
      LogPrint("GetCustomProperties failed %s. HR: 0x%x, NO: %d", errorText.c_str(), hr, errorCount);
      return FAILED(hr) ? hr : E_FAIL;
    }
    if (errorCount != 0) {
      // Some properties could not be read: the read as a whole is no answer to keep.
      GetErrorInfo(errorText, errorNumber);
      LogPrint("GetCustomProperties encountered some errors %s. HR: 0x%x, NO: %d", errorText.c_str(), hr, errorCount);
      return E_FAIL;
    }
    LONG lower = 0;
    values->GetLBound(1, lower);
    for (std::size_t i = 0; i < properties.size(); ++i) {
      Variant value;
      if (FAILED(values->GetElement({lower + static_cast<LONG>(i)}, value))) continue;
      if (value.AsBstr()) properties[i].Value = value.AsUtf8();
    }
    return hr;
  } catch (const ComError& e) {
    std::string errorText;
    DWORD errorNumber = 0;
    GetErrorInfo(errorText, errorNumber);
    LogPrint("GetCustomProperties failed with 0x%x to access EWS. %s for Prop No %d", e.Error(), errorText.c_str(),
             static_cast<int>(properties.size()));
    quodeck::WriteEventFormat(EVENTLOG_ERROR_TYPE, "GetCustomProperties failed with 0x%x to access EWS. %s for Prop No %d",
                              e.Error(), errorText.c_str(), static_cast<int>(properties.size()));
    return FAILED(hr) ? hr : e.Error();
  } catch (const std::exception& e) {
    LogPrint("CExchangeAccess::GetCustomProperties got STD EXCEPTION  %s for Prop No %d", e.what(),
             static_cast<int>(properties.size()));
    quodeck::WriteEventFormat(EVENTLOG_ERROR_TYPE, "GetCustomProperties failed with to access EWS STD %s for Prop No %d",
                              e.what(), static_cast<int>(properties.size()));
  } catch (...) {
    LogPrint("GetCustomProperties failed with GE to access EWS.  Prop No %d", static_cast<int>(properties.size()));
    quodeck::WriteEventFormat(EVENTLOG_ERROR_TYPE, "GetCustomProperties failed with GE to access EWS.  Prop No %d",
                              static_cast<int>(properties.size()));
  }
  return E_UNEXPECTED;
}

HRESULT CExchangeAccess::SetCustomProperties(ExchangePropertyList properties) {
  if (!m_spExchange) {
    LogPrint("SetCustomProperties called but has a NULL POINTER to EWS");
    return E_POINTER;
  }
  try {
    KeepUpdated(properties);
    if (properties.empty()) {
      LogPrint("SetCustomProperties got a vector with all properties set to bUpdated = FALSE. No Updates were done");
      return S_FALSE;
    }
    for (const ExchangeProperty& p : properties) {
      LogPrint("SetCustomProperties ID:%d, GUID:%s Val: %s Type: %d Updated: %s", static_cast<int>(p.ItemID),
               p.GUID.c_str(), p.Value.c_str(), p.Type, p.Updated ? "TRUE" : "FALSE");
    }
    PropertyArrays arrays;
    if (!MakeArrays(properties, true, arrays)) return E_OUTOFMEMORY;
    LONG errorCount = 0;
    const HRESULT hr =
        m_spExchange->SetCustomProperties(arrays.values, arrays.guids, arrays.types, arrays.ids, &errorCount);
    if (FAILED(hr) || errorCount != 0) {
      std::string errorText;
      DWORD errorNumber = 0;
      GetErrorInfo(errorText, errorNumber);
      LogPrint("SetCustomProperties failed %s. HR: 0x%x, NO: %d", errorText.c_str(), hr, errorCount);
      return FAILED(hr) ? hr : E_FAIL;
    }
    return hr;
  } catch (const ComError& e) {
    std::string errorText;
    DWORD errorNumber = 0;
    GetErrorInfo(errorText, errorNumber);
    LogPrint("SetCustomProperties failed with 0x%x to access EWS. %s for Prop No %d", e.Error(), errorText.c_str(),
             static_cast<int>(properties.size()));
    quodeck::WriteEventFormat(EVENTLOG_ERROR_TYPE, "SetCustomProperties failed with 0x%x to access EWS. %s for Prop No %d",
                              e.Error(), errorText.c_str(), static_cast<int>(properties.size()));
    return e.Error();
  } catch (const std::exception& e) {
    LogPrint("CExchangeAccess::SetCustomProperties got STD EXCEPTION  %s for Prop No %d", e.what(),
             static_cast<int>(properties.size()));
    quodeck::WriteEventFormat(EVENTLOG_ERROR_TYPE, "SetCustomProperties failed with to access EWS STD %s for Prop No %d",
                              e.what(), static_cast<int>(properties.size()));
  } catch (...) {
    LogPrint("SetCustomProperties failed with GE to access EWS.  Prop No %d", static_cast<int>(properties.size()));
    quodeck::WriteEventFormat(EVENTLOG_ERROR_TYPE, "SetCustomProperties failed with GE to access EWS.  Prop No %d",
                              static_cast<int>(properties.size()));
  }
  return E_UNEXPECTED;
}

HRESULT CExchangeAccess::GetMessgageInfo(const std::string& itemId, const std::string& attachmentId,
                                         std::string& messageId, std::string& fileName) {
  if (!m_spExchange) return E_POINTER;
  try {
    Bstr message;
    Bstr name;
    LONG errorNumber = 0;
    HRESULT hr = m_spExchange->GetMessgageInfo(ToBstr(itemId), ToBstr(attachmentId), &message, &name, &errorNumber);
    if (FAILED(hr)) return hr;
    if (errorNumber != 0) {
      LogPrint("GetMessgageInfo returned ERROR NO: %d", errorNumber);
      return E_FAIL;
    }
    if (message) messageId = platform::com::Utf16ToUtf8(*message);
    if (name) fileName = platform::com::Utf16ToUtf8(*name);
    return hr;
  } catch (const ComError& e) {
    LogPrint("CExchangeAccess::GetMessgageInfo got EXCEPTION HR 0x%x, %s EID: %s  AID: %s", e.Error(), e.what(),
             itemId.c_str(), attachmentId.c_str());
    quodeck::WriteEventFormat(EVENTLOG_ERROR_TYPE, "GetMessgageInfo failed with 0x%x to access EWS %s EID: %s  AID: %s",
                              e.Error(), e.what(), itemId.c_str(), attachmentId.c_str());
    return e.Error();
  } catch (const std::exception& e) {
    LogPrint("CExchangeAccess::GetMessgageInfo got STD EXCEPTION  %s EID: %s  AID: %s", e.what(), itemId.c_str(),
             attachmentId.c_str());
    quodeck::WriteEventFormat(EVENTLOG_ERROR_TYPE, "GetMessgageInfo failed with to access EWS STD %s  EID: %s  AID: %s",
                              e.what(), itemId.c_str(), attachmentId.c_str());
  } catch (...) {
    LogPrint("CExchangeAccess::GetMessgageInfo got GENERAL EXCEPTION for  EID: %s  AID: %s", itemId.c_str(),
             attachmentId.c_str());
    quodeck::WriteEventFormat(EVENTLOG_ERROR_TYPE, "GetMessgageInfo failed to access EWS for EID: %s  AID: %s",
                              itemId.c_str(), attachmentId.c_str());
  }
  return E_UNEXPECTED;
}

HRESULT CExchangeAccess::DownloadAttachment(const std::string& attachmentId, const std::string& path, DWORD maxSize,
                                            LONG* size, std::string& text) {
  if (!m_spExchange) return E_POINTER;
  const LONG maximum = maxSize > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<LONG>(maxSize);
  try {
    Bstr name;
    LONG downloaded = 0;
    LONG errorCode = 0;
    HRESULT hr = m_spExchange->DownloadAttachment(ToBstr(attachmentId), ToBstr(path), maximum, VARIANT_TRUE, &name,
                                                  &downloaded, &errorCode);
    if (size != nullptr) *size = downloaded;
    LogPrint("DownloadAttachment ID:%s  PATH:%s  MS:%d S:%d EC:%d  HR:0x%x", attachmentId.c_str(), path.c_str(), maximum,
             downloaded, errorCode, hr);
    if (FAILED(hr)) return hr;
    if (errorCode != 0) return E_FAIL;
    if (name) text = platform::com::Utf16ToUtf8(*name);
    return hr;
  } catch (const ComError& e) {
    LogPrint("CExchangeAccess::DownloadAttachment got EXCEPTION HR 0x%x, %s AID: %s Path: %s MaxSize %d", e.Error(),
             e.what(), attachmentId.c_str(), path.c_str(), maximum);
    quodeck::WriteEventFormat(EVENTLOG_ERROR_TYPE,
                              "DownloadAttachment failed with 0x%x to access EWS %s AID: %s Path: %s MaxSize %d",
                              e.Error(), e.what(), attachmentId.c_str(), path.c_str(), maximum);
    return e.Error();
  } catch (const std::exception& e) {
    LogPrint("CExchangeAccess::DownloadAttachment got STD EXCEPTION  %s AID: %s Path: %s MaxSize %d", e.what(),
             attachmentId.c_str(), path.c_str(), maximum);
    quodeck::WriteEventFormat(EVENTLOG_ERROR_TYPE,
                              "DownloadAttachment failed with to access EWS STD %s AID: %s Path: %s MaxSize %d", e.what(),
                              attachmentId.c_str(), path.c_str(), maximum);
  } catch (...) {
    LogPrint("CExchangeAccess::DownloadAttachment got GENERAL EXCEPTION for AID: %s Path: %s MaxSize %d",
             attachmentId.c_str(), path.c_str(), maximum);
    quodeck::WriteEventFormat(EVENTLOG_ERROR_TYPE, "DownloadAttachment failed to access EWS for AID: %s Path: %s MaxSize %d",
                              attachmentId.c_str(), path.c_str(), maximum);
  }
  return E_UNEXPECTED;
}

HRESULT CExchangeAccess::GetErrorInfo(std::string& text, DWORD& errorNumber) {
  if (!m_spExchange) {
    text = "Null pointer found for ZbExchangeAccess  ";
    return S_OK;
  }
  try {
    ExchangeErrorInfo info;
    HRESULT hr = m_spExchange->GetErrorInfo(&info);
    if (SUCCEEDED(hr)) {
      if (info.text != nullptr) text += info.text;
      errorNumber = static_cast<DWORD>(info.number);
    }
    return hr;
  } catch (const ComError& e) {
    LogPrint("CExchangeAccess::GetErrorInfo got EXCEPTION HR 0x%x %s", e.Error(), e.what());
    quodeck::WriteEventFormat(EVENTLOG_ERROR_TYPE, "GetErrorInfo failed with 0x%x to access EWS %s", e.Error(), e.what());
    return e.Error();
  } catch (const std::exception& e) {
    LogPrint("CExchangeAccess::GetErrorInfo got STD EXCEPTION  %s ", e.what());
    quodeck::WriteEventFormat(EVENTLOG_ERROR_TYPE, "GetErrorInfo failed with to access EWS STD %s ", e.what());
  } catch (...) {
    LogPrint("CExchangeAccess::GetErrorInfo got GENERAL EXCEPTION");
    quodeck::WriteEventText(EVENTLOG_ERROR_TYPE, "GetErrorInfo failed to access EWS");
  }
  return E_UNEXPECTED;
}

}  // namespace quodeck::directory
