// The host's own events ("isapi-host" source): a filter's failure, an answer that carried bytes
// its head does not frame. Their texts hold what a request or a filter brought (an address, an
// exception's text), so each goes through the masker (platform/text/LogRedact.h, with the system's
// names of abi/SecretNames.h) before it is written, as every product event does at its event
// source. This is the host's one way into the event log.
#pragma once

#include <string>

#include "platform/win32/Types.h"

namespace host::isapi {

// Writes `text`, its secrets masked, as one event of `type` and `eventId`; when the event log
// refuses it, the masked text goes to standard error. Never throws.
void WriteHostEvent(WORD type, DWORD eventId, const std::string& text) noexcept;

}  // namespace host::isapi
