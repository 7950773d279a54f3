// The system's messages for the codes the layers report, and their printed forms.
#include "lumaro/platform/win32.h"

#include <fmt/format.h>

namespace lumaro::platform::win32 {

namespace {

// Shared last step of the text functions below. An empty message is the agreed sign for "no text
// known", and then the number stands alone without parentheses. The message and the code are
// separate arguments because they need not belong to the same number: win32_error_hresult_text
// looks up one and prints another.
std::string message_and_code(std::string_view message, std::uint32_t code) {
  // The width of 08 counts only the digits, as the 0x is literal text: code 13 gives "0x0000000D",
  // never "0xD".
  if (message.empty()) return fmt::format("0x{:08X}", code);
  return fmt::format("{} (0x{:08X})", message, code);
}

}  // namespace

// Matches the whole 32-bit number, so an error already wrapped as an HRESULT finds nothing here: 5
// gives "Access is denied.", 0x80070005 gives an empty view. Each text is a string literal, so the
// returned view stays valid for the life of the program and callers may keep it.
std::string_view win32_error_message(Win32Error error) {
  switch (error) {
    case ERROR_SUCCESS: return "The operation completed successfully.";
    case ERROR_INVALID_FUNCTION: return "Incorrect function.";
    case ERROR_FILE_NOT_FOUND: return "The system cannot find the file specified.";
    case ERROR_PATH_NOT_FOUND: return "The system cannot find the path specified.";
    case ERROR_TOO_MANY_OPEN_FILES: return "The system cannot open the file.";
    case ERROR_ACCESS_DENIED: return "Access is denied.";
    case ERROR_INVALID_HANDLE: return "The handle is invalid.";
    case ERROR_NOT_ENOUGH_MEMORY: return "Not enough memory resources are available to process this command.";
    case ERROR_INVALID_DATA: return "The data is invalid.";
    case ERROR_WRITE_PROTECT: return "The media is write protected.";
    case ERROR_NOT_READY: return "The device is not ready.";
    case ERROR_GEN_FAILURE: return "A device attached to the system is not functioning.";
    case ERROR_SHARING_VIOLATION:
      return "The process cannot access the file because it is being used by another process.";
    case ERROR_NOT_SUPPORTED: return "The request is not supported.";
    case ERROR_INVALID_PARAMETER: return "The parameter is incorrect.";
    case ERROR_BROKEN_PIPE: return "The pipe has been ended.";
    case ERROR_DISK_FULL: return "There is not enough space on the disk.";
    case ERROR_INSUFFICIENT_BUFFER: return "The data area passed to a system call is too small.";
    case ERROR_PIPE_BUSY: return "All pipe instances are busy.";
    case ERROR_PIPE_NOT_CONNECTED: return "No process is on the other end of the pipe.";
    case ERROR_MORE_DATA: return "More data is available.";
    case WAIT_TIMEOUT: return "The wait operation timed out.";
    case ERROR_IO_INCOMPLETE: return "Overlapped I/O event is not in a signaled state.";
    case ERROR_UNSUPPORTED_TYPE: return "Data of this type is not supported.";
    case ERROR_ALREADY_EXISTS: return "Cannot create a file when that file already exists.";
    case ERROR_DIRECTORY: return "The directory name is invalid.";
    case ERROR_IO_DEVICE: return "The request could not be performed because of an I/O device error.";
    case ERROR_NOT_FOUND: return "Element not found.";
    case ERROR_INTERNAL_ERROR: return "An internal error occurred.";
    case ERROR_FILE_CORRUPT: return "The file or directory is corrupted and unreadable.";
    case ERROR_NO_SYSTEM_RESOURCES: return "Insufficient system resources exist to complete the requested service.";
    // The WinHTTP texts from here on carry no final full stop, so 12002 prints as "The operation
    // timed out (0x00002EE2)". Code that compares or joins these texts must not count on one.
    case ERROR_WINHTTP_TIMEOUT: return "The operation timed out";
    case ERROR_WINHTTP_INTERNAL_ERROR: return "An internal error occurred in the Microsoft Windows HTTP Services";
    case ERROR_WINHTTP_INVALID_URL: return "The URL is invalid";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "The server name or address could not be resolved";
    case ERROR_WINHTTP_INVALID_OPTION: return "An invalid option value was specified";
    case ERROR_WINHTTP_OPERATION_CANCELLED: return "The operation was canceled";
    case ERROR_WINHTTP_CANNOT_CONNECT: return "A connection with the server could not be established";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "The connection with the server was terminated abnormally";
    case ERROR_WINHTTP_HEADER_NOT_FOUND: return "The requested header could not be located";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "The server returned an invalid or unrecognized response";
    case ERROR_WINHTTP_SECURE_FAILURE: return "A security error occurred";
    // The empty view is what message_and_code tests for. Some constants of the header end here
    // too, such as ERROR_SEM_TIMEOUT, ERROR_NO_MORE_ITEMS and the SetupAPI numbers.
    default: return {};
  }
}

// The same number is looked up and printed, unlike in win32_error_hresult_text: 5 gives "Access is
// denied. (0x00000005)", and 121, which has no text, gives "0x00000079".
std::string win32_error_text(Win32Error error) { return message_and_code(win32_error_message(error), error); }

// Looks up the complete HRESULT and does not unwrap facility 7 codes. Only the three listed ones,
// E_ACCESSDENIED, E_OUTOFMEMORY and E_INVALIDARG, have a text here; 0x80070020, the wrapped
// sharing violation, gives an empty view although win32_error_message knows 32. The views point to
// string literals, as in win32_error_message.
std::string_view hresult_message(HResult code) {
  switch (code) {
    case S_OK: return "The operation completed successfully.";
    case E_NOTIMPL: return "Not implemented.";
    case E_NOINTERFACE: return "No such interface supported.";
    case E_POINTER: return "Invalid pointer.";
    case E_ABORT: return "Operation aborted";
    case E_FAIL: return "Unspecified error.";
    case E_UNEXPECTED: return "Catastrophic failure";
    case E_ACCESSDENIED: return "Access is denied.";
    case RPC_E_CHANGED_MODE: return "Cannot change thread mode after it is set.";
    // This wraps Win32 number 14, not ERROR_NOT_ENOUGH_MEMORY, which is 8, and the two texts end
    // differently.
    case E_OUTOFMEMORY: return "Not enough memory resources are available to complete this operation.";
    case E_INVALIDARG: return "The parameter is incorrect.";
    case DXGI_ERROR_INVALID_CALL: return "The application made a call that is invalid.";
    case DXGI_ERROR_NOT_FOUND: return "The object was not found.";
    case DXGI_ERROR_MORE_DATA: return "The buffer supplied by the application is not big enough to hold the data.";
    case DXGI_ERROR_UNSUPPORTED: return "The requested functionality is not supported by the device or the driver.";
    case DXGI_ERROR_DEVICE_REMOVED: return "The GPU device instance has been suspended.";
    case DXGI_ERROR_DEVICE_HUNG: return "The GPU will not respond to more commands.";
    case DXGI_ERROR_DEVICE_RESET: return "The GPU will not respond to more commands, because of an invalid command.";
    case DXGI_ERROR_DRIVER_INTERNAL_ERROR:
      return "An internal issue prevented the driver from carrying out the specified operation.";
    case DXGI_ERROR_NOT_CURRENTLY_AVAILABLE: return "The resource or request is not currently available.";
    case DXGI_ERROR_ACCESS_LOST: return "The desktop duplication interface is invalid.";
    case DXGI_ERROR_WAIT_TIMEOUT: return "The time-out interval elapsed before the next desktop frame was available.";
    case DXGI_ERROR_SESSION_DISCONNECTED: return "The Remote Desktop Services session is currently disconnected.";
    case DXGI_ERROR_ACCESS_DENIED:
      return "You tried to use a resource to which you did not have the required access privileges.";
    case DXGI_ERROR_SDK_COMPONENT_MISSING:
      return "The operation depends on an SDK component that is missing or mismatched.";
    case MF_E_BUFFERTOOSMALL: return "The buffer was too small to carry out the requested action.";
    case MF_E_INVALIDREQUEST: return "The request is invalid in the current state.";
    case MF_E_INVALIDSTREAMNUMBER: return "The stream number provided was invalid.";
    case MF_E_INVALIDMEDIATYPE:
      return "The data specified for the media type is invalid, inconsistent, or not supported by this object.";
    case MF_E_NOTACCEPTING: return "The callee is currently not accepting further input.";
    case MF_E_NO_MORE_TYPES: return "There are no more media types available.";
    case MF_E_UNSUPPORTED_SERVICE: return "The object does not support the specified service.";
    case MF_E_UNEXPECTED: return "An unexpected error has occurred in the operation requested.";
    case MF_E_INVALIDTYPE: return "The type is not valid for this attribute.";
    case MF_E_ATTRIBUTENOTFOUND: return "The requested attribute was not found.";
    case MF_E_NO_SAMPLE_TIMESTAMP: return "The sample has no time stamp.";
    case MF_E_NOT_INITIALIZED: return "The object was not initialized.";
    case MF_E_BAD_STARTUP_VERSION: return "The requested version of Media Foundation is not supported.";
    case MF_E_NO_EVENTS_AVAILABLE: return "There are no events available in the queue.";
    case MF_E_SHUTDOWN: return "The object was shut down.";
    case MF_E_SAMPLEALLOCATOR_EMPTY: return "No more samples are available in the sample allocator.";
    case MF_E_TRANSFORM_TYPE_NOT_SET: return "A valid type has not been set for this stream or a stream it depends on.";
    case MF_E_TRANSFORM_STREAM_CHANGE:
      return "A stream change has occurred. Output cannot be produced until the streams have been renegotiated.";
    case MF_E_TRANSFORM_NEED_MORE_INPUT: return "The transform cannot produce output until it gets more input samples.";
    case MF_E_TRANSFORM_ASYNC_LOCKED:
      return "The transform is locked: unlock it with MF_TRANSFORM_ASYNC_UNLOCK before use.";
    case MF_E_UNSUPPORTED_D3D_TYPE: return "The transform cannot use the supplied Direct3D device.";
    case MF_E_HW_MFT_FAILED_START_STREAMING: return "The hardware transform failed to start streaming.";
    // S_FALSE, E_PENDING and the header's CryptoAPI and WinVerifyTrust codes have no text and end
    // here, so hresult_text prints them as bare numbers.
    default: return {};
  }
}

std::string hresult_text(HResult code) { return message_and_code(hresult_message(code), code); }

// The code is not tested for failure, so callers decide that first: S_OK would read "failed: The
// operation completed successfully. (0x00000000)".
std::string failed_text(std::string_view operation, HResult code) {
  return fmt::format("{} failed: {}", operation, hresult_text(code));
}

std::string win32_error_hresult_text(Win32Error error) {
  // The message must be looked up with the plain number, before wrapping, because
  // win32_error_message does not know the wrapped form. For 32 this gives the sharing violation
  // text followed by (0x80070020), where hresult_text(0x80070020) would give the number alone.
  // Zero stays zero when wrapped.
  return message_and_code(win32_error_message(error), hresult_from_win32(error));
}

// Meant for failing statuses only: STATUS_SUCCESS has no case and would come back as
// ERROR_MR_MID_NOT_FOUND, not as ERROR_SUCCESS, so callers check nt_success first.
Win32Error win32_error_from_nt_status(NtStatus status) {
  // A status with 0xC007 in its upper half already holds a Win32 number in its lower half:
  // 0xC0070005 gives 5. The statuses in the switch all have 0xC000 there, so the two rules cannot
  // overlap.
  if ((status & 0xFFFF0000u) == 0xC0070000u) return status & 0xFFFFu;
  switch (status) {
    case STATUS_UNSUCCESSFUL: return ERROR_GEN_FAILURE;
    case STATUS_INVALID_PARAMETER: return ERROR_INVALID_PARAMETER;
    case STATUS_INVALID_DEVICE_REQUEST: return ERROR_INVALID_FUNCTION;
    case STATUS_NO_MEMORY: return ERROR_NOT_ENOUGH_MEMORY;
    case STATUS_ACCESS_DENIED: return ERROR_ACCESS_DENIED;
    case STATUS_BUFFER_TOO_SMALL: return ERROR_INSUFFICIENT_BUFFER;
    // Any missing object name becomes the file error, so the printed text speaks of a file even
    // when the name was that of another kind of object.
    case STATUS_OBJECT_NAME_NOT_FOUND: return ERROR_FILE_NOT_FOUND;
    case STATUS_OBJECT_NAME_COLLISION: return ERROR_ALREADY_EXISTS;
    case STATUS_INSUFFICIENT_RESOURCES: return ERROR_NO_SYSTEM_RESOURCES;
    case STATUS_DEVICE_NOT_READY: return ERROR_NOT_READY;
    case STATUS_NOT_SUPPORTED: return ERROR_NOT_SUPPORTED;
    case STATUS_FILE_CLOSED: return ERROR_INVALID_HANDLE;
    case STATUS_NOT_FOUND: return ERROR_NOT_FOUND;
    // The original status cannot be recovered from this result, so a caller that wants to report
    // it must keep it. The number 317 has no text above and prints as "0x0000013D".
    default: return ERROR_MR_MID_NOT_FOUND;
  }
}

// The first three fields print as whole numbers and data4 byte by byte in array order, with a dash
// after its second byte. Zero padding keeps the result at 36 characters, in upper case and without
// braces. In the header's example data4 is B4 62 DB 69 27 EE 21 01, which gives
// "B462-DB6927EE2101"; without the padding the last byte would shrink to "1".
std::string guid_text(const Guid& g) {
  return fmt::format("{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}", g.data1, g.data2,
                     g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6],
                     g.data4[7]);
}

}  // namespace lumaro::platform::win32
