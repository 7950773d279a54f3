// Device I/O as a host client of a driver needs it: the configuration manager's list of present
// device interfaces of a class (CM_Get_Device_Interface_List_SizeW / CM_Get_Device_Interface_ListW),
// opening an interface path (CreateFileW), control requests (DeviceIoControl), closing a handle
// (CloseHandle) and the system's message for a Win32 error (FormatMessageW).
//
// Failures are reported as Windows reports them: CONFIGRET values from the list calls, Win32 error
// codes from the others. A DeviceHandle is a plain value; whoever opened it closes it once.
// Implementations are safe to call from any thread; a control request blocks until the device
// completes it or its time-out passes.
//
// Implementation: lm_device_io_sim (simulated device interfaces answered by test objects).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "lumaro/platform/win32.h"

namespace lumaro::platform::device_io {

using win32::ConfigRet;
using win32::CR_BUFFER_SMALL;
using win32::CR_INVALID_POINTER;
using win32::CR_OUT_OF_MEMORY;
using win32::CR_SUCCESS;

inline constexpr std::uint32_t CM_GET_DEVICE_INTERFACE_LIST_PRESENT = 0;
inline constexpr std::uint32_t CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES = 1;

inline constexpr std::uint32_t GENERIC_READ = 0x80000000;
inline constexpr std::uint32_t GENERIC_WRITE = 0x40000000;
inline constexpr std::uint32_t FILE_SHARE_READ = 0x1;
inline constexpr std::uint32_t FILE_SHARE_WRITE = 0x2;
inline constexpr std::uint32_t OPEN_EXISTING = 3;
inline constexpr std::uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;

// An open file handle; 0 is never a valid handle.
struct DeviceHandle {
  std::uint64_t value = 0;
  bool operator==(const DeviceHandle&) const = default;
};

class DeviceIo {
 public:
  virtual ~DeviceIo() = default;

  // CM_Get_Device_Interface_List_SizeW: the length in UTF-16 units of the interface list,
  // counting every path's NUL and the list's final NUL (1 for an empty list). `device_id`
  // empty means no device filter.
  virtual ConfigRet get_device_interface_list_size(std::uint32_t& length, const win32::Guid& interface_class,
                                                   std::u16string_view device_id, std::uint32_t flags) = 0;

  // CM_Get_Device_Interface_ListW into `buffer`: NUL-terminated paths followed by one more NUL.
  // CR_BUFFER_SMALL when the list no longer fits (it grew since its size was asked).
  virtual ConfigRet get_device_interface_list(const win32::Guid& interface_class, std::u16string_view device_id,
                                              std::span<char16_t> buffer, std::uint32_t flags) = 0;

  // CreateFileW.
  virtual std::expected<DeviceHandle, win32::Win32Error> create_file(std::u16string_view path,
                                                                     std::uint32_t desired_access,
                                                                     std::uint32_t share_mode,
                                                                     std::uint32_t disposition,
                                                                     std::uint32_t flags_and_attributes) = 0;

  // DeviceIoControl: the bytes returned as the driver reports them (a faulty driver may claim
  // more than `output` holds), or the request's error. Waits at most `timeout` for the driver's
  // completion (an overlapped request waited for with GetOverlappedResultEx): a request still
  // pending then is cancelled and answered WAIT_TIMEOUT.
  virtual std::expected<std::uint32_t, win32::Win32Error> device_io_control(DeviceHandle handle, std::uint32_t code,
                                                                            std::span<const std::uint8_t> input,
                                                                            std::span<std::uint8_t> output,
                                                                            std::chrono::milliseconds timeout) = 0;
  // The same, waiting as long as the driver takes.
  std::expected<std::uint32_t, win32::Win32Error> device_io_control(DeviceHandle handle, std::uint32_t code,
                                                                    std::span<const std::uint8_t> input,
                                                                    std::span<std::uint8_t> output) {
    return device_io_control(handle, code, input, output, std::chrono::milliseconds::max());
  }

  // CloseHandle.
  virtual std::expected<void, win32::Win32Error> close_handle(DeviceHandle handle) = 0;

  // FormatMessageW from the system's table, as UTF-8 without the trailing line break; a generic
  // text for codes the system does not know.
  virtual std::string system_message(win32::Win32Error code) = 0;
};

}  // namespace lumaro::platform::device_io
