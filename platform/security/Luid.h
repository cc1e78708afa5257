// Allocation of locally unique identifiers (LUID, Accounts.h): values unique for the life of
// the process, naming logon sessions and token sources.
#pragma once

#include "platform/security/Accounts.h"
#include "platform/win32/Types.h"

// Fills `luid` with a value never handed out before in this process. FALSE with
// ERROR_INVALID_PARAMETER for a null pointer.
BOOL AllocateLocallyUniqueId(LUID* luid);
