// What a conversion engine learns of the view it converts, and tells of it, so that one owner
// decides who converts next (the extension's admission, extension/pipeline/Admission.h) while the
// engine runs the helpers. The extension makes one ticket per view it runs on a conversion
// thread; the handler library asks the extension's service for the ticket of its request
// (IConversionAdmission) and gives it to each engine object it makes for that request, before
// any option (IAdmittedEngine). The interface ids and slot orders are a binary contract between
// separately built modules (as abi/IConversionEngine.h says).
//
// Contract for the ticket's methods: any thread; never blocking; no exception leaves them. A
// ticket is valid while its engine object holds it, and its engine object releases it before
// the conversion call that used it returns to the handler: nothing keeps a ticket beyond its
// view's run (a background thread of an engine never holds one). Once its view's run has ended
// a ticket answers as no ticket would and touches nothing.
#pragma once

#include <type_traits>

#include "abi/RequestInfo.h"
#include "platform/com/Unknown.h"
#include "platform/win32/Types.h"

class IAdmissionTicket : public platform::com::IUnknown {
 public:
  static constexpr platform::com::Guid IID = {0x3F6B91C2, 0x7D04, 0x4E58, {0xA1, 0x3C, 0x58, 0x20, 0x9E, 0x47, 0xB6, 0x0D}};

  // Whether the helpers' place kept for quiet users is for this view. E_POINTER for a null out
  // pointer.
  virtual HRESULT MayUseKept(BOOL* yes) = 0;
  // Whether the warm spare helper is for this view (a quiet user's, a user's alone, or a document
  // the server failed before, of a user who asks for one view at a time); a helper started for a
  // view it is not for starts at a low priority. E_POINTER for a null out pointer.
  virtual HRESULT MayUseSpare(BOOL* yes) = 0;
  // This view's turn among the conversions that wait for a helper, having waited
  // `waitedMilliseconds` so far: lower goes first (keys read at one moment compare; equals go
  // in the order they came). E_POINTER for a null out pointer.
  virtual HRESULT Turn(ULONGLONG waitedMilliseconds, ULONGLONG* key) = 0;
  // The view's helper spent `microseconds` more of processor time on its document (the
  // helper's own accounting; a helper's start is not the document's). *giveWay: whether the
  // conversion is to give way from now on (run on at a low priority); once TRUE it stays TRUE,
  // and the view's pool no longer counts the conversion's thread. E_POINTER for a null pointer.
  virtual HRESULT Spent(ULONGLONG microseconds, BOOL* giveWay) = 0;
  // The helpers' memory guard would end this conversion for the others' sake: *may is TRUE when
  // it may (the owner remembers the document: its next view is never ended so), FALSE for a
  // document that failed for the server's capacity before. E_POINTER for a null out pointer.
  virtual HRESULT EndForOthers(BOOL* may) = 0;
  // The conversion failed for a cause outside its document (the server's capacity: no room, its
  // helper could not start, died or was ended, its time limit passed without the processors): the
  // owner remembers the document, whose next view is not failed so (it goes first, does not give
  // way, is not ended for the others).
  virtual HRESULT Failed() = 0;
};

// An engine object that takes the ticket of the view it converts. Got with QueryInterface from
// the engine's object; an engine without it simply converts without one.
class IAdmittedEngine : public platform::com::IUnknown {
 public:
  static constexpr platform::com::Guid IID = {0x9A0E5D37, 0x21F8, 0x4C6B, {0x8E, 0x52, 0x0B, 0x74, 0xC3, 0x19, 0xAD, 0x66}};

  // `ticket` (held, counted, until the object is released; null: none) is the view's.
  virtual HRESULT Admit(IAdmissionTicket* ticket) = 0;
};

// The extension's service (the service id is the interface id too): the ticket of the view
// `request` runs now. S_OK with a counted ticket; S_FALSE with null when the request runs
// without one (not a view, or not on a conversion thread). E_POINTER for a null out pointer.
class IConversionAdmission : public platform::com::IUnknown {
 public:
  static constexpr platform::com::Guid IID = {0x6C2A47E9, 0xB35D, 0x4F11, {0x93, 0x8E, 0x71, 0x0F, 0x25, 0xDA, 0x4B, 0xC8}};

  virtual HRESULT TicketFor(RequestInfo* request, IAdmissionTicket** ticket) = 0;
};

static_assert(std::is_abstract_v<IAdmissionTicket> && sizeof(IAdmissionTicket) == sizeof(void*));
static_assert(std::is_abstract_v<IAdmittedEngine> && sizeof(IAdmittedEngine) == sizeof(void*));
static_assert(std::is_abstract_v<IConversionAdmission> && sizeof(IConversionAdmission) == sizeof(void*));
static_assert(!(IAdmissionTicket::IID == IAdmittedEngine::IID) && !(IAdmissionTicket::IID == IConversionAdmission::IID));
