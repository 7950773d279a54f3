// A simulated set of device interfaces behind the DeviceIo facility.
//
// A test registers interfaces (class, path, present or not) each backed by a SimDriverEnd, the
// driver end that answers control requests. Every successful create_file makes one file object
// that the device sees created; closing its handle cleans the file object up, which the device
// sees as well. Control requests use buffered transfer: the device reads the caller's input and
// writes into a zeroed buffer of the output's length; the caller gets the information count as
// the bytes returned, while the copy back never passes the output's length. The device answers with an NTSTATUS that
// the sim turns into the Win32 code the caller sees (win32::win32_error_from_nt_status); on failure no byte is
// returned. The access bits of a control code are checked against the handle's access.
//
// Faults: fail(op, code, times) makes the next `times` calls of `op` fail with `code` (a
// CONFIGRET for the list calls, a Win32 error otherwise) before the device is asked anything;
// CR_BUFFER_SMALL on the list call stands for a list that grew after its size was asked.
//
// Thread-safe; a device is called without the sim's lock held, one request at a time per device.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lumaro/platform/device_io.h"

namespace lumaro::platform::device_io::sim {

using FileObjectId = std::uint64_t;

// What a device completes a request with.
struct SimIoResult {
  win32::NtStatus status = 0;
  std::uint32_t information = 0;  // bytes written to the output, on success
};

class SimDriverEnd {
 public:
  virtual ~SimDriverEnd() = default;
  // A file object is being created on the device; a failure status refuses the open.
  virtual win32::NtStatus create(FileObjectId /*file*/) { return 0; }
  // A control request through `file`. `output` is zeroed and as long as the caller's buffer.
  virtual SimIoResult device_control(FileObjectId file, std::uint32_t code, std::span<const std::uint8_t> input,
                                     std::span<std::uint8_t> output) = 0;
  // The last handle of `file` was closed.
  virtual void cleanup(FileObjectId /*file*/) {}
};

enum class SimOp { ListSize, List, CreateFile, DeviceIoControl, CloseHandle };

class SimDeviceIo final : public DeviceIo {
 public:
  SimDeviceIo() = default;

  // Adds an interface; paths are listed in the order added. Returns the interface's index.
  std::size_t add_interface(const win32::Guid& interface_class, std::u16string path,
                            std::shared_ptr<SimDriverEnd> device, bool present = true);
  void set_present(std::size_t index, bool present);
  // Opens of this interface fail with ERROR_ACCESS_DENIED.
  void set_access_denied(std::size_t index, bool denied);
  // The next `times` calls of `op` fail with `code`.
  void fail(SimOp op, std::uint32_t code, int times = 1);

  std::size_t open_handle_count() const;

  ConfigRet get_device_interface_list_size(std::uint32_t& length, const win32::Guid& interface_class,
                                           std::u16string_view device_id, std::uint32_t flags) override;
  ConfigRet get_device_interface_list(const win32::Guid& interface_class, std::u16string_view device_id,
                                      std::span<char16_t> buffer, std::uint32_t flags) override;
  std::expected<DeviceHandle, win32::Win32Error> create_file(std::u16string_view path, std::uint32_t desired_access,
                                                             std::uint32_t share_mode, std::uint32_t disposition,
                                                             std::uint32_t flags_and_attributes) override;
  using DeviceIo::device_io_control;
  // The device end answers on the caller's thread before the call returns: the time-out is
  // never reached.
  std::expected<std::uint32_t, win32::Win32Error> device_io_control(DeviceHandle handle, std::uint32_t code,
                                                                    std::span<const std::uint8_t> input,
                                                                    std::span<std::uint8_t> output,
                                                                    std::chrono::milliseconds timeout) override;
  std::expected<void, win32::Win32Error> close_handle(DeviceHandle handle) override;
  std::string system_message(win32::Win32Error code) override;

 private:
  struct Interface {
    win32::Guid interface_class;
    std::u16string path;
    std::shared_ptr<SimDriverEnd> device;
    bool present = true;
    bool access_denied = false;
    std::shared_ptr<std::mutex> serial = std::make_shared<std::mutex>();
  };
  struct OpenFile {
    std::shared_ptr<SimDriverEnd> device;
    std::shared_ptr<std::mutex> serial;
    FileObjectId file = 0;
    std::uint32_t access = 0;
  };
  struct Fault {
    std::uint32_t code = 0;
    int times = 0;
  };

  std::optional<std::uint32_t> take_fault(SimOp op);           // with mu_ held
  std::u16string list_for(const win32::Guid& interface_class) const;  // with mu_ held

  mutable std::mutex mu_;
  std::vector<Interface> interfaces_;
  std::map<std::uint64_t, OpenFile> handles_;
  std::map<SimOp, Fault> faults_;
  std::uint64_t next_handle_ = 0x100;
  FileObjectId next_file_ = 1;
};

}  // namespace lumaro::platform::device_io::sim
