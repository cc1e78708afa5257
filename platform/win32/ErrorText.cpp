#include "platform/win32/ErrorText.h"

#include <unordered_map>

#include "platform/win32/Errors.h"

namespace platform::win32 {
namespace {

const std::unordered_map<DWORD, const char*>& Table() {
  static const std::unordered_map<DWORD, const char*> table = {
      {ERROR_SUCCESS, "The operation completed successfully."},
      {ERROR_INVALID_FUNCTION, "Incorrect function."},
      {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
      {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
      {ERROR_TOO_MANY_OPEN_FILES, "The system cannot open the file."},
      {ERROR_ACCESS_DENIED, "Access is denied."},
      {ERROR_INVALID_HANDLE, "The handle is invalid."},
      {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command."},
      {ERROR_BAD_FORMAT, "An attempt was made to load a program with an incorrect format."},
      {ERROR_INVALID_DATA, "The data is invalid."},
      {ERROR_RESOURCE_DATA_NOT_FOUND, "The specified image file did not contain a resource section."},
      {ERROR_RESOURCE_TYPE_NOT_FOUND, "The specified resource type cannot be found in the image file."},
      {ERROR_RESOURCE_NAME_NOT_FOUND, "The specified resource name cannot be found in the image file."},
      {ERROR_RESOURCE_LANG_NOT_FOUND, "The specified resource language ID cannot be found in the image file."},
      {ERROR_OUTOFMEMORY, "Not enough memory resources are available to complete this operation."},
      {ERROR_NO_MORE_FILES, "There are no more files."},
      {ERROR_WRITE_FAULT, "The system cannot write to the specified device."},
      {ERROR_READ_FAULT, "The system cannot read from the specified device."},
      {ERROR_GEN_FAILURE, "A device attached to the system is not functioning."},
      {ERROR_SHARING_VIOLATION, "The process cannot access the file because it is being used by another process."},
      {ERROR_HANDLE_EOF, "Reached the end of the file."},
      {ERROR_NOT_SUPPORTED, "The request is not supported."},
      {ERROR_BAD_NETPATH, "The network path was not found."},
      {ERROR_PRINTQ_FULL, "The printer queue is full."},
      {ERROR_NO_SPOOL_SPACE, "Space to store the file waiting to be printed is not available on the server."},
      {ERROR_BAD_NET_NAME, "The network name cannot be found."},
      {ERROR_FILE_EXISTS, "The file exists."},
      {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
      {ERROR_BROKEN_PIPE, "The pipe has been ended."},
      {ERROR_DISK_FULL, "There is not enough space on the disk."},
      {ERROR_CALL_NOT_IMPLEMENTED, "This function is not supported on this system."},
      {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
      {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect."},
      {ERROR_MOD_NOT_FOUND, "The specified module could not be found."},
      {ERROR_PROC_NOT_FOUND, "The specified procedure could not be found."},
      {ERROR_DIR_NOT_EMPTY, "The directory is not empty."},
      {ERROR_BAD_PATHNAME, "The specified path is invalid."},
      {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists."},
      {ERROR_FILENAME_EXCED_RANGE, "The filename or extension is too long."},
      {ERROR_NO_DATA, "The pipe is being closed."},
      {ERROR_MORE_DATA, "More data is available."},
      {WAIT_TIMEOUT, "The wait operation timed out."},
      {ERROR_NO_MORE_ITEMS, "No more data is available."},
      {ERROR_INVALID_ADDRESS, "Attempt to access invalid address."},
      {ERROR_ARITHMETIC_OVERFLOW, "Arithmetic result exceeded 32 bits."},
      {ERROR_NOACCESS, "Invalid access to memory location."},
      {ERROR_CANTOPEN, "The configuration registry key could not be opened."},
      {ERROR_CANTREAD, "The configuration registry key could not be read."},
      {ERROR_CANTWRITE, "The configuration registry key could not be written."},
      {ERROR_REGISTRY_CORRUPT, "The registry is corrupted."},
      {ERROR_NO_TOKEN, "An attempt was made to reference a token that does not exist."},
      {ERROR_FILEMARK_DETECTED, "A tape access reached a filemark."},
      {ERROR_INVALID_INDEX, "Invalid index."},
      {ERROR_DLL_INIT_FAILED, "A dynamic link library (DLL) initialization routine failed."},
      {ERROR_NO_UNICODE_TRANSLATION, "No mapping for the Unicode character exists in the target multi-byte code page."},
      {ERROR_NOT_FOUND, "Element not found."},
      {ERROR_CANCELLED, "The operation was canceled by the user."},
      {ERROR_CONNECTION_REFUSED, "The remote computer refused the network connection."},
      {ERROR_NOT_ALL_ASSIGNED, "Not all privileges or groups referenced are assigned to the caller."},
      {ERROR_SOME_NOT_MAPPED, "Some mapping between account names and security IDs was not done."},
      {ERROR_NO_LOGON_SERVERS, "There are currently no logon servers available to service the logon request."},
      {ERROR_NO_SUCH_PRIVILEGE, "A specified privilege does not exist."},
      {ERROR_PRIVILEGE_NOT_HELD, "A required privilege is not held by the client."},
      {ERROR_INVALID_ACCOUNT_NAME, "The name provided is not a properly formed account name."},
      {ERROR_NO_SUCH_USER, "The specified account does not exist."},
      {ERROR_ACCOUNT_DISABLED, "The referenced account is currently disabled and may not be logged on to."},
      {ERROR_TIME_SKEW, "The time at the Primary Domain Controller is different than the time at the Backup Domain Controller or member server by too large an amount."},
      {ERROR_MR_MID_NOT_FOUND, "The system cannot find message text for message number 0x%1 in the message file for %2."},
      {ERROR_LOGON_FAILURE, "The user name or password is incorrect."},
      {ERROR_NONE_MAPPED, "No mapping between account names and security IDs was done."},
      {ERROR_INVALID_SID, "The security ID structure is invalid."},
      {ERROR_BAD_IMPERSONATION_LEVEL, "Either a required impersonation level was not provided, or the provided impersonation level is invalid."},
      {ERROR_CANT_OPEN_ANONYMOUS, "Cannot open an anonymous level security token."},
      {ERROR_BAD_TOKEN_TYPE, "The type of the token is inappropriate for its attempted use."},
      {ERROR_NO_SUCH_DOMAIN, "The specified domain either does not exist or could not be contacted."},
      {ERROR_INTERNAL_ERROR, "An internal error occurred."},
      {ERROR_NO_SUCH_PACKAGE, "A specified authentication package is unknown."},
      {ERROR_NO_SYSTEM_RESOURCES, "Insufficient system resources exist to complete the requested service."},
      {ERROR_TIMEOUT, "This operation returned because the timeout period expired."},
      {ERROR_INVALID_DATATYPE, "The specified datatype is invalid."},
      {ERROR_DS_NO_SUCH_OBJECT, "There is no such object on the server."},
      {static_cast<DWORD>(S_FALSE), "Incorrect function."},
      {static_cast<DWORD>(E_NOTIMPL), "Not implemented"},
      {static_cast<DWORD>(E_NOINTERFACE), "No such interface supported"},
      {static_cast<DWORD>(E_POINTER), "Invalid pointer"},
      {static_cast<DWORD>(E_ABORT), "Operation aborted"},
      {static_cast<DWORD>(E_FAIL), "Unspecified error"},
      {static_cast<DWORD>(E_UNEXPECTED), "Catastrophic failure"},
      {static_cast<DWORD>(RPC_E_CHANGED_MODE), "Cannot change thread mode after it is set."},
      {static_cast<DWORD>(REGDB_E_CLASSNOTREG), "Class not registered"},
      {static_cast<DWORD>(CLASS_E_NOAGGREGATION), "Class does not support aggregation (or class object is remote)"},
      {static_cast<DWORD>(CO_E_NOTINITIALIZED), "CoInitialize has not been called."},
      {static_cast<DWORD>(DISP_E_TYPEMISMATCH), "Type mismatch."},
      {static_cast<DWORD>(DISP_E_BADINDEX), "Invalid index."},
      {ERROR_BAD_CONFIGURATION, "The configuration data for this product is corrupt. Contact your support personnel."},
      {ERROR_DS_BUSY, "The server is busy."},
      {ERROR_DS_UNAVAILABLE, "The server is unavailable."},
      {ERROR_DS_OPERATIONS_ERROR, "An operations error occurred."},
      {ERROR_DS_TIMELIMIT_EXCEEDED, "The time limit for this request was exceeded."},
      {ERROR_DS_SIZELIMIT_EXCEEDED, "The size limit for this request was exceeded."},
      {ERROR_DS_INVALID_DN_SYNTAX, "An invalid dn syntax has been specified."},
      {ERROR_DS_SERVER_DOWN, "The server is not operational."},
      {ERROR_DS_FILTER_UNKNOWN, "The search filter cannot be recognized."},
      {ERROR_DS_GENERIC_ERROR, "A directory service error has occurred."},
      {ERROR_DS_NAME_ERROR_NOT_FOUND, "Name translation: Could not find the name or insufficient right to see name."},
      {ERROR_DS_NAME_ERROR_NOT_UNIQUE, "Name translation: Input name mapped to more than one output name."},
      {static_cast<DWORD>(E_ADS_CANT_CONVERT_DATATYPE), "The directory datatype cannot be converted to/from a native DS datatype."},
      {static_cast<DWORD>(E_ADS_BAD_PATHNAME), "An invalid directory pathname was passed."},
      {static_cast<DWORD>(NTE_NO_KEY), "Key does not exist."},
      {static_cast<DWORD>(E_ADS_PROPERTY_NOT_FOUND), "The directory property cannot be found in the cache."},
      {static_cast<DWORD>(E_ADS_COLUMN_NOT_SET), "The specified column in the directory was not set."},
      {static_cast<DWORD>(E_ADS_INVALID_FILTER), "The search filter specified is invalid."},
  };
  return table;
}

}  // namespace

bool FormatMessageText(DWORD code, std::string& text) {
  text.clear();
  const auto& table = Table();
  auto it = table.find(code);
  if (it == table.end() && HRESULT_FACILITY(static_cast<HRESULT>(code)) == FACILITY_WIN32 &&
      (code & 0x80000000u) != 0) {
    it = table.find(HRESULT_CODE(static_cast<HRESULT>(code)));
  }
  if (it == table.end()) return false;
  text = it->second;
  text += "\r\n";
  return true;
}

}  // namespace platform::win32
