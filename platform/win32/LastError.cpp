/*
 * Passes the last error through to per-thread storage kept elsewhere, and translates errno values
 * to Win32 codes.
 */
#include "platform/win32/LastError.h"

#include <cerrno>

#include "platform/process/ProcessState.h"
#include "platform/win32/Errors.h"

// Kept per thread in libqdprocess.so, so that every module reads the same value.
DWORD GetLastError() { return platform::process::ThreadLastError(); }
void SetLastError(DWORD err) { platform::process::SetThreadLastError(err); }

// Works only on its argument: it neither reads errno nor sets the last error. Callers must pass
// errno before another call can change it. Several values share one code, so the mapping cannot be
// reversed.
DWORD Win32ErrorFromErrno(int err) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOSPC: return ERROR_DISK_FULL;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ELOOP: return ERROR_BAD_PATHNAME;
    case EBUSY: return ERROR_SHARING_VIOLATION;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    case ECONNREFUSED: return ERROR_CONNECTION_REFUSED;
    case EIO: return ERROR_GEN_FAILURE;
    // An unlisted errno still yields an error, never ERROR_SUCCESS.
    default: return ERROR_GEN_FAILURE;
  }
}
