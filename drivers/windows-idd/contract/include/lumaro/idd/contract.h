// The contract between the hosts and the LumaroIdd driver: the device interface class, the three
// control codes, every record byte by byte (little-endian), the driver level and the statuses the
// driver completes requests with.
//
// Encoders are total: the record types hold fixed-size fields, so every value encodes. Decoders
// take the exact bytes received and return the record or the first RecordError found; they
// reject truncated input and trailing bytes and check every field the contract constrains.
// Everything here is a pure function of its arguments and may be used from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumaro/base/bytes.h"
#include "lumaro/platform/win32.h"

namespace lumaro::idd {

using platform::win32::Guid;
using platform::win32::NtStatus;

// A GUID in registry form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
std::string to_string(const Guid& guid);

// The class of the one interface the driver registers on its device (no reference string).
inline constexpr Guid kInterfaceClass{0x7C6F2A41, 0x3B8E, 0x4D52, {0x9A, 0x1F, 0x5E, 0x2C, 0x8B, 0x7D, 0x4A, 0x10}};

// Control codes: device type 0x22, buffered transfer.
inline constexpr std::uint32_t FILE_DEVICE_UNKNOWN = 0x22;
inline constexpr std::uint32_t METHOD_BUFFERED = 0;
inline constexpr std::uint32_t FILE_READ_ACCESS = 1;
inline constexpr std::uint32_t FILE_WRITE_ACCESS = 2;

constexpr std::uint32_t ctl_code(std::uint32_t device_type, std::uint32_t function, std::uint32_t method,
                                 std::uint32_t access) {
  return (device_type << 16) | (access << 14) | (function << 2) | method;
}

inline constexpr std::uint32_t IOCTL_QUERY_DRIVER =
    ctl_code(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_READ_ACCESS);
inline constexpr std::uint32_t IOCTL_ADD_MONITOR =
    ctl_code(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS);
inline constexpr std::uint32_t IOCTL_REMOVE_MONITOR =
    ctl_code(FILE_DEVICE_UNKNOWN, 0x802, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS);
static_assert(IOCTL_QUERY_DRIVER == 0x226000);
static_assert(IOCTL_ADD_MONITOR == 0x22E004);
static_assert(IOCTL_REMOVE_MONITOR == 0x22E008);

inline constexpr std::uint32_t kContractVersion = 1;
inline constexpr std::uint32_t kMaxMonitors = 4;
// The level this driver reports; above kLevelWithoutPhysicalSize it takes the 104-byte add.
inline constexpr std::uint32_t kDriverLevel = 0x01010000;
inline constexpr std::uint32_t kLevelWithoutPhysicalSize = 0x0100FFFF;
constexpr bool takes_physical_size(std::uint32_t driver_level) { return driver_level > kLevelWithoutPhysicalSize; }

inline constexpr std::size_t kDriverInfoSize = 20;
inline constexpr std::size_t kMonitorKeySize = 16;
inline constexpr std::size_t kAddRequestSize = 100;
inline constexpr std::size_t kAddRequestWithSizeSize = 104;
inline constexpr std::size_t kAddReplySize = 76;
inline constexpr std::size_t kRemoveRequestSize = 12;
inline constexpr std::size_t kNameUnits = 32;

// Mode rules of an add request.
inline constexpr std::uint32_t kMinWidth = 640, kMaxWidth = 7680;
inline constexpr std::uint32_t kMinHeight = 480, kMaxHeight = 4320;
inline constexpr std::uint32_t kMinRefreshMillihertz = 24000, kMaxRefreshMillihertz = 240000;
inline constexpr std::uint16_t kMaxPhysicalMillimetres = 4095;

using Name = std::array<char16_t, kNameUnits>;

struct DriverInfo {
  std::uint32_t version = kContractVersion;
  std::uint32_t size = kDriverInfoSize;
  std::uint32_t max_monitors = kMaxMonitors;
  std::uint32_t monitors_in_use = 0;  // slots not free: being created, active or departing
  std::uint32_t driver_level = kDriverLevel;
  bool operator==(const DriverInfo&) const = default;
};

// Chosen by the host, opaque to the driver (which compares keys for equality only).
struct MonitorKey {
  std::array<std::uint8_t, 4> tag{'L', 'M', 'P', '1'};
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t number = 0;  // 0 for the first monitor of its size, otherwise 2, 3, ...
  bool operator==(const MonitorKey&) const = default;
};

enum class AddRequestForm { WithoutPhysicalSize, WithPhysicalSize };  // 100 or 104 bytes

struct AddMonitorRequest {
  std::uint32_t version = kContractVersion;
  std::uint32_t size = kAddRequestSize;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t refresh_millihertz = 0;
  MonitorKey key;
  Name name{};                 // NUL-terminated within the field, rest zero
  std::uint16_t width_mm = 0;  // both 0 (no physical size) or both 1 to 4095; 104-byte form only
  std::uint16_t height_mm = 0;
  bool operator==(const AddMonitorRequest&) const = default;
};

struct AddMonitorReply {
  std::uint32_t version = kContractVersion;
  std::uint32_t size = kAddReplySize;
  std::uint32_t monitor_id = 0;  // never 0
  Name gdi_name{};               // the driver leaves it all zero
  bool operator==(const AddMonitorReply&) const = default;
};

struct RemoveMonitorRequest {
  std::uint32_t version = kContractVersion;
  std::uint32_t size = kRemoveRequestSize;
  std::uint32_t monitor_id = 0;
  bool operator==(const RemoveMonitorRequest&) const = default;
};

// Why a record's bytes break the contract. `received`/`expected` by kind:
//   Length: byte counts; Version: version received; Size: size field received;
//   Range: the field and its value received; ZeroId, NameUnterminated: nothing.
enum class RecordField { None, Width, Height, RefreshMillihertz, PhysicalSize };
struct RecordError {
  enum class Kind { Length, Version, Size, Range, ZeroId, NameUnterminated };
  Kind kind = Kind::Length;
  std::uint32_t received = 0;
  std::uint32_t expected = 0;
  RecordField field = RecordField::None;
  std::string text() const;
  bool operator==(const RecordError&) const = default;
};

template <class T>
using Decoded = std::expected<T, RecordError>;

base::Bytes encode(const DriverInfo& info);
base::Bytes encode(const MonitorKey& key);
// The 100-byte form writes `size` as given and leaves out the physical size.
base::Bytes encode(const AddMonitorRequest& request, AddRequestForm form);
base::Bytes encode(const AddMonitorReply& reply);
base::Bytes encode(const RemoveMonitorRequest& request);

Decoded<DriverInfo> decode_driver_info(base::ByteView bytes);
Decoded<MonitorKey> decode_monitor_key(base::ByteView bytes);
// 100 or 104 bytes; the 100-byte form reads as physical size 0 x 0. Checks in the driver's
// order: size equal to the length, physical size, mode, then the name's NUL.
Decoded<AddMonitorRequest> decode_add_monitor_request(base::ByteView bytes);
Decoded<AddMonitorReply> decode_add_monitor_reply(base::ByteView bytes);
Decoded<RemoveMonitorRequest> decode_remove_monitor_request(base::ByteView bytes);

// The name field's units up to the first NUL, or nothing when the field holds no NUL.
std::optional<std::u16string_view> name_until_nul(const Name& name);

bool physical_size_valid(std::uint16_t width_mm, std::uint16_t height_mm);
bool mode_valid(std::uint32_t width, std::uint32_t height, std::uint32_t refresh_millihertz);

// --- Statuses -------------------------------------------------------------------------------

using platform::win32::nt_success;
using platform::win32::STATUS_BUFFER_TOO_SMALL;
using platform::win32::STATUS_DEVICE_NOT_READY;
using platform::win32::STATUS_FILE_CLOSED;
using platform::win32::STATUS_INSUFFICIENT_RESOURCES;
using platform::win32::STATUS_INVALID_DEVICE_REQUEST;
using platform::win32::STATUS_INVALID_PARAMETER;
using platform::win32::STATUS_NOT_FOUND;
using platform::win32::STATUS_OBJECT_NAME_COLLISION;
using platform::win32::STATUS_SUCCESS;

// A status the driver completes requests with and the Win32 code the host sees for it; nothing
// where the code is whatever Windows assigns.
struct StatusMeaning {
  NtStatus status;
  std::string_view name;
  std::optional<std::uint32_t> win32_code;
};
inline constexpr std::array<StatusMeaning, 8> kDriverStatuses{{
    {STATUS_INVALID_PARAMETER, "STATUS_INVALID_PARAMETER", 87},
    {STATUS_BUFFER_TOO_SMALL, "STATUS_BUFFER_TOO_SMALL", 122},
    {STATUS_INSUFFICIENT_RESOURCES, "STATUS_INSUFFICIENT_RESOURCES", 1450},
    {STATUS_NOT_FOUND, "STATUS_NOT_FOUND", 1168},
    {STATUS_OBJECT_NAME_COLLISION, "STATUS_OBJECT_NAME_COLLISION", 183},
    {STATUS_DEVICE_NOT_READY, "STATUS_DEVICE_NOT_READY", 21},
    {STATUS_INVALID_DEVICE_REQUEST, "STATUS_INVALID_DEVICE_REQUEST", 1},
    {STATUS_FILE_CLOSED, "STATUS_FILE_CLOSED", std::nullopt},
}};

// --- The driver's request checks ------------------------------------------------------------
// The parts of the driver's validation that need no framework call, in the contract's order.
// Fetching the request buffers (which can fail with their own status) is the caller's: the
// input fetch comes before check_add_monitor / check_remove_monitor when the input is long
// enough, the output fetch after a successful check.

// `input` is the whole input buffer (empty when there is none).
std::expected<AddMonitorRequest, NtStatus> check_add_monitor(base::ByteView input, std::size_t output_length);
std::expected<RemoveMonitorRequest, NtStatus> check_remove_monitor(base::ByteView input);
// STATUS_SUCCESS when the output buffer can take a DriverInfo; the input is ignored.
NtStatus check_query_driver(std::size_t output_length);

}  // namespace lumaro::idd
