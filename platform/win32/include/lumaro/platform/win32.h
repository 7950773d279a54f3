// The Windows result vocabulary that every platform layer speaks: Win32 error numbers, HRESULTs,
// NTSTATUS values, GUIDs and LUIDs, with the system's texts for the codes the layers report.
//
// All three code families are their 32 bits, unsigned. A caller that prints a code as a signed
// number (a LONG) casts it where it prints. Texts are the system's messages for the codes the
// tree meets; a code without a message prints as its number alone.
//
// Everything here is a constant or a pure function, usable from any thread.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace lumaro::platform::win32 {

// ---- Win32 error numbers ---------------------------------------------------------------------

using Win32Error = std::uint32_t;

inline constexpr Win32Error ERROR_SUCCESS = 0;
inline constexpr Win32Error ERROR_INVALID_FUNCTION = 1;
inline constexpr Win32Error ERROR_FILE_NOT_FOUND = 2;
inline constexpr Win32Error ERROR_PATH_NOT_FOUND = 3;
inline constexpr Win32Error ERROR_TOO_MANY_OPEN_FILES = 4;
inline constexpr Win32Error ERROR_ACCESS_DENIED = 5;
inline constexpr Win32Error ERROR_INVALID_HANDLE = 6;
inline constexpr Win32Error ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr Win32Error ERROR_INVALID_DATA = 13;
inline constexpr Win32Error ERROR_WRITE_PROTECT = 19;
inline constexpr Win32Error ERROR_NOT_READY = 21;
inline constexpr Win32Error ERROR_GEN_FAILURE = 31;
inline constexpr Win32Error ERROR_SHARING_VIOLATION = 32;
inline constexpr Win32Error ERROR_NOT_SUPPORTED = 50;
inline constexpr Win32Error ERROR_INVALID_PARAMETER = 87;
inline constexpr Win32Error ERROR_BROKEN_PIPE = 109;
inline constexpr Win32Error ERROR_DISK_FULL = 112;
inline constexpr Win32Error ERROR_SEM_TIMEOUT = 121;
inline constexpr Win32Error ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr Win32Error ERROR_ALREADY_EXISTS = 183;
inline constexpr Win32Error ERROR_PIPE_BUSY = 231;
inline constexpr Win32Error ERROR_PIPE_NOT_CONNECTED = 233;
inline constexpr Win32Error ERROR_MORE_DATA = 234;
inline constexpr Win32Error WAIT_TIMEOUT = 258;
inline constexpr Win32Error ERROR_NO_MORE_ITEMS = 259;
inline constexpr Win32Error ERROR_DIRECTORY = 267;
inline constexpr Win32Error ERROR_MR_MID_NOT_FOUND = 317;
inline constexpr Win32Error ERROR_IO_INCOMPLETE = 996;
inline constexpr Win32Error ERROR_IO_DEVICE = 1117;
inline constexpr Win32Error ERROR_DEVICE_NOT_CONNECTED = 1167;
inline constexpr Win32Error ERROR_NOT_FOUND = 1168;
inline constexpr Win32Error ERROR_INTERNAL_ERROR = 1359;
inline constexpr Win32Error ERROR_FILE_CORRUPT = 1392;
inline constexpr Win32Error ERROR_NO_SYSTEM_RESOURCES = 1450;
inline constexpr Win32Error ERROR_BAD_CONFIGURATION = 1610;
inline constexpr Win32Error ERROR_UNSUPPORTED_TYPE = 1630;

// SetupAPI's own numbers (customer bit and facility set; GetLastError gives them as they are).
inline constexpr Win32Error ERROR_NO_DRIVER_SELECTED = 0xE0000203;
inline constexpr Win32Error ERROR_NO_SUCH_DEVINST = 0xE000020B;
inline constexpr Win32Error ERROR_NO_COMPAT_DRIVERS = 0xE0000228;
inline constexpr Win32Error ERROR_NO_CATALOG_FOR_OEM_INF = 0xE000022F;
inline constexpr Win32Error ERROR_NOT_AN_INSTALLED_OEM_INF = 0xE000023C;
inline constexpr Win32Error ERROR_AUTHENTICODE_DISALLOWED = 0xE0000240;
inline constexpr Win32Error ERROR_AUTHENTICODE_TRUST_NOT_ESTABLISHED = 0xE0000242;
inline constexpr Win32Error ERROR_AUTHENTICODE_PUBLISHER_NOT_TRUSTED = 0xE0000243;
inline constexpr Win32Error ERROR_SIGNATURE_OSATTRIBUTE_MISMATCH = 0xE0000244;

// WinHTTP's error numbers (what its calls leave as the thread's last error).
inline constexpr Win32Error ERROR_WINHTTP_TIMEOUT = 12002;
inline constexpr Win32Error ERROR_WINHTTP_INTERNAL_ERROR = 12004;
inline constexpr Win32Error ERROR_WINHTTP_INVALID_URL = 12005;
inline constexpr Win32Error ERROR_WINHTTP_NAME_NOT_RESOLVED = 12007;
inline constexpr Win32Error ERROR_WINHTTP_INVALID_OPTION = 12009;
inline constexpr Win32Error ERROR_WINHTTP_OPERATION_CANCELLED = 12017;
inline constexpr Win32Error ERROR_WINHTTP_CANNOT_CONNECT = 12029;
inline constexpr Win32Error ERROR_WINHTTP_CONNECTION_ERROR = 12030;
inline constexpr Win32Error ERROR_WINHTTP_HEADER_NOT_FOUND = 12150;
inline constexpr Win32Error ERROR_WINHTTP_INVALID_SERVER_RESPONSE = 12152;
inline constexpr Win32Error ERROR_WINHTTP_SECURE_FAILURE = 12175;

// The system's message for a Win32 error number; empty when it has none.
std::string_view win32_error_message(Win32Error error);
// The message and, in parentheses, the number as 0x and eight upper-case hexadecimal digits
// ("The data is invalid. (0x0000000D)"); only "0x0000000D" when there is no message.
std::string win32_error_text(Win32Error error);

// ---- Configuration-manager results (CONFIGRET) -----------------------------------------------

using ConfigRet = std::uint32_t;

inline constexpr ConfigRet CR_SUCCESS = 0;
inline constexpr ConfigRet CR_OUT_OF_MEMORY = 2;
inline constexpr ConfigRet CR_INVALID_POINTER = 3;
inline constexpr ConfigRet CR_INVALID_DEVNODE = 5;
inline constexpr ConfigRet CR_NO_SUCH_DEVNODE = 13;
inline constexpr ConfigRet CR_BUFFER_SMALL = 26;
inline constexpr ConfigRet CR_NO_SUCH_VALUE = 37;
inline constexpr ConfigRet CR_ACCESS_DENIED = 51;

// ---- HRESULTs --------------------------------------------------------------------------------

// An HRESULT (or a Win32 error number, where a call reports one), as its 32 bits.
using HResult = std::uint32_t;

inline constexpr HResult S_OK = 0;
inline constexpr HResult S_FALSE = 1;
inline constexpr HResult E_NOTIMPL = 0x80004001;
inline constexpr HResult E_NOINTERFACE = 0x80004002;
inline constexpr HResult E_POINTER = 0x80004003;
inline constexpr HResult E_ABORT = 0x80004004;
inline constexpr HResult E_FAIL = 0x80004005;
inline constexpr HResult E_PENDING = 0x8000000A;
inline constexpr HResult E_UNEXPECTED = 0x8000FFFF;
inline constexpr HResult E_ACCESSDENIED = 0x80070005;
inline constexpr HResult E_OUTOFMEMORY = 0x8007000E;
inline constexpr HResult E_INVALIDARG = 0x80070057;

inline constexpr HResult RPC_E_CHANGED_MODE = 0x80010106;

// CryptoAPI and WinVerifyTrust.
inline constexpr HResult CRYPT_E_NOT_FOUND = 0x80092004;
inline constexpr HResult CRYPT_E_EXISTS = 0x80092005;
inline constexpr HResult CRYPT_E_NO_MATCH = 0x80092009;
inline constexpr HResult CRYPT_E_ASN1_BADTAG = 0x8009310B;
inline constexpr HResult TRUST_E_BAD_DIGEST = 0x80096010;
inline constexpr HResult TRUST_E_NOSIGNATURE = 0x800B0100;
inline constexpr HResult CERT_E_UNTRUSTEDROOT = 0x800B0109;
inline constexpr HResult CERT_E_CHAINING = 0x800B010A;
inline constexpr HResult NTE_BAD_KEYSET = 0x80090016;

inline constexpr HResult DXGI_ERROR_INVALID_CALL = 0x887A0001;
inline constexpr HResult DXGI_ERROR_NOT_FOUND = 0x887A0002;
inline constexpr HResult DXGI_ERROR_MORE_DATA = 0x887A0003;
inline constexpr HResult DXGI_ERROR_UNSUPPORTED = 0x887A0004;
inline constexpr HResult DXGI_ERROR_DEVICE_REMOVED = 0x887A0005;
inline constexpr HResult DXGI_ERROR_DEVICE_HUNG = 0x887A0006;
inline constexpr HResult DXGI_ERROR_DEVICE_RESET = 0x887A0007;
inline constexpr HResult DXGI_ERROR_DRIVER_INTERNAL_ERROR = 0x887A0020;
inline constexpr HResult DXGI_ERROR_NOT_CURRENTLY_AVAILABLE = 0x887A0022;
inline constexpr HResult DXGI_ERROR_ACCESS_LOST = 0x887A0026;
inline constexpr HResult DXGI_ERROR_WAIT_TIMEOUT = 0x887A0027;
inline constexpr HResult DXGI_ERROR_SESSION_DISCONNECTED = 0x887A0028;
inline constexpr HResult DXGI_ERROR_ACCESS_DENIED = 0x887A002B;
inline constexpr HResult DXGI_ERROR_SDK_COMPONENT_MISSING = 0x887A002D;

inline constexpr HResult MF_E_BUFFERTOOSMALL = 0xC00D36B1;
inline constexpr HResult MF_E_INVALIDREQUEST = 0xC00D36B2;
inline constexpr HResult MF_E_INVALIDSTREAMNUMBER = 0xC00D36B3;
inline constexpr HResult MF_E_INVALIDMEDIATYPE = 0xC00D36B4;
inline constexpr HResult MF_E_NOTACCEPTING = 0xC00D36B5;
inline constexpr HResult MF_E_NOT_INITIALIZED = 0xC00D36B6;
inline constexpr HResult MF_E_BAD_STARTUP_VERSION = 0xC00D36E3;
inline constexpr HResult MF_E_NO_MORE_TYPES = 0xC00D36B9;
inline constexpr HResult MF_E_UNSUPPORTED_SERVICE = 0xC00D36BA;
inline constexpr HResult MF_E_UNEXPECTED = 0xC00D36BB;
inline constexpr HResult MF_E_INVALIDTYPE = 0xC00D36BD;
inline constexpr HResult MF_E_ATTRIBUTENOTFOUND = 0xC00D36E6;
inline constexpr HResult MF_E_NO_SAMPLE_TIMESTAMP = 0xC00D36E8;
inline constexpr HResult MF_E_HW_MFT_FAILED_START_STREAMING = 0xC00D3706;
inline constexpr HResult MF_E_NO_EVENTS_AVAILABLE = 0xC00D3E80;
inline constexpr HResult MF_E_SHUTDOWN = 0xC00D3E85;
inline constexpr HResult MF_E_SAMPLEALLOCATOR_EMPTY = 0xC00D4A3E;
inline constexpr HResult MF_E_TRANSFORM_TYPE_NOT_SET = 0xC00D6D60;
inline constexpr HResult MF_E_TRANSFORM_STREAM_CHANGE = 0xC00D6D61;
inline constexpr HResult MF_E_TRANSFORM_NEED_MORE_INPUT = 0xC00D6D72;
inline constexpr HResult MF_E_UNSUPPORTED_D3D_TYPE = 0xC00D6D76;
inline constexpr HResult MF_E_TRANSFORM_ASYNC_LOCKED = 0xC00D6D77;

inline constexpr bool failed(HResult hr) { return (hr & 0x80000000u) != 0; }

// HRESULT_FROM_WIN32: success stays 0, other numbers go into facility 7 with the failure bit.
constexpr HResult hresult_from_win32(Win32Error error) { return error == 0 ? 0u : ((error & 0xFFFFu) | 0x80070000u); }

// The system's message for an HRESULT; empty when it has none.
std::string_view hresult_message(HResult code);
// The message and, in parentheses, the code as 0x and eight upper-case hexadecimal digits
// ("Access is denied. (0x80070005)"); only "0x80070005" when there is no message.
std::string hresult_text(HResult code);
// FormatMessage for any code: a Win32 number (below 0x10000) or an HRESULT of facility 7 by
// the Win32 number's message, any other code by hresult_message; empty when there is none.
std::string_view system_message(std::uint32_t code);
// "{operation} failed: " followed by hresult_text(code).
std::string failed_text(std::string_view operation, HResult code);
// The text of HRESULT_FROM_WIN32(error) with the Win32 number's message:
// "The parameter is incorrect. (0x80070057)"; only "0x8007xxxx" when it has no message.
std::string win32_error_hresult_text(Win32Error error);

// ---- NTSTATUS --------------------------------------------------------------------------------

using NtStatus = std::uint32_t;

inline constexpr NtStatus STATUS_SUCCESS = 0x00000000;
inline constexpr NtStatus STATUS_UNSUCCESSFUL = 0xC0000001;
inline constexpr NtStatus STATUS_INVALID_PARAMETER = 0xC000000D;
inline constexpr NtStatus STATUS_INVALID_DEVICE_REQUEST = 0xC0000010;
inline constexpr NtStatus STATUS_NO_MEMORY = 0xC0000017;
inline constexpr NtStatus STATUS_ACCESS_DENIED = 0xC0000022;
inline constexpr NtStatus STATUS_BUFFER_TOO_SMALL = 0xC0000023;
inline constexpr NtStatus STATUS_OBJECT_NAME_NOT_FOUND = 0xC0000034;
inline constexpr NtStatus STATUS_OBJECT_NAME_COLLISION = 0xC0000035;
inline constexpr NtStatus STATUS_INSUFFICIENT_RESOURCES = 0xC000009A;
inline constexpr NtStatus STATUS_DEVICE_NOT_READY = 0xC00000A3;
inline constexpr NtStatus STATUS_NOT_SUPPORTED = 0xC00000BB;
inline constexpr NtStatus STATUS_FILE_CLOSED = 0xC0000128;
inline constexpr NtStatus STATUS_NOT_FOUND = 0xC0000225;

constexpr bool nt_success(NtStatus status) { return status < 0x80000000u; }

// The Win32 number a caller sees for a failing NTSTATUS: the system's mapping for the statuses a
// driver commonly completes with; 0xC007xxxx carries Win32 number xxxx; others
// ERROR_MR_MID_NOT_FOUND.
Win32Error win32_error_from_nt_status(NtStatus status);

// ---- Identifiers -----------------------------------------------------------------------------

struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};
  auto operator<=>(const Guid&) const = default;
};

// "8F347DEE-CB0D-49BA-B462-DB6927EE2101".
std::string guid_text(const Guid& guid);

// A locally unique identifier (an adapter's, for example).
struct Luid {
  std::uint32_t low_part = 0;
  std::int32_t high_part = 0;
  bool operator==(const Luid&) const = default;
};

}  // namespace lumaro::platform::win32
