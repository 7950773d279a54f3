/*
 * Simulates device interfaces inside the process: interfaces are registered with a driver end,
 * then listed, opened, controlled and closed through the usual calls. Those calls first look for
 * an injected fault, then check the tables under mu_. Driver ends are called after mu_ is
 * released, under the interface's serial mutex, so a slow driver does not block the tables. An
 * open becomes a handle only once the driver has accepted it.
 */
#include "lumaro/platform/device_io_sim.h"

#include <algorithm>

#include <fmt/format.h>

using namespace lumaro::platform::win32;

namespace lumaro::platform::device_io::sim {
namespace {

// These values match the access field of a control code, so device_io_control can compare the two
// directly.
constexpr std::uint32_t kAccessRead = 1;
constexpr std::uint32_t kAccessWrite = 2;

// Only the two generic bits count; any other request opens a handle with no access, good only for
// codes that require none.
std::uint32_t handle_access(std::uint32_t desired) {
  std::uint32_t access = 0;
  if (desired & GENERIC_READ) access |= kAccessRead;
  if (desired & GENERIC_WRITE) access |= kAccessWrite;
  return access;
}

}  // namespace

std::size_t SimDeviceIo::add_interface(const Guid& interface_class, std::u16string path,
                                       std::shared_ptr<SimDriverEnd> device, bool present) {
  std::lock_guard lock(mu_);
  interfaces_.push_back(Interface{interface_class, std::move(path), std::move(device), present});
  // The position is the index that set_present and set_access_denied take.
  return interfaces_.size() - 1;
}

void SimDeviceIo::set_present(std::size_t index, bool present) {
  std::lock_guard lock(mu_);
  // at() throws on an unknown index. The flag affects listings and new opens; handles already open
  // keep working.
  interfaces_.at(index).present = present;
}

void SimDeviceIo::set_access_denied(std::size_t index, bool denied) {
  std::lock_guard lock(mu_);
  interfaces_.at(index).access_denied = denied;
}

void SimDeviceIo::fail(SimOp op, std::uint32_t code, int times) {
  std::lock_guard lock(mu_);
  // Replaces an earlier fault for the same operation, so a count of 0 cancels it.
  faults_[op] = Fault{code, times};
}

std::size_t SimDeviceIo::open_handle_count() const {
  std::lock_guard lock(mu_);
  return handles_.size();
}

// The caller must hold mu_. With a count of 2, two calls get the code and the third goes on
// normally.
std::optional<std::uint32_t> SimDeviceIo::take_fault(SimOp op) {
  auto it = faults_.find(op);
  if (it == faults_.end() || it->second.times <= 0) return std::nullopt;
  --it->second.times;
  return it->second.code;
}

// The caller must hold mu_. Paths keep the order in which they were added; lengths 3 and 4 give 4
// + 5 + 1 = 10 units, and no match gives just the closing null.
std::u16string SimDeviceIo::list_for(const Guid& interface_class) const {
  std::u16string list;
  for (const Interface& i : interfaces_) {
    if (i.interface_class != interface_class || !i.present) continue;
    list += i.path;
    list += u'\0';
  }
  list += u'\0';
  return list;
}

ConfigRet SimDeviceIo::get_device_interface_list_size(std::uint32_t& length, const Guid& interface_class,
                                                      std::u16string_view device_id, std::uint32_t flags) {
  std::lock_guard lock(mu_);
  if (auto code = take_fault(SimOp::ListSize)) return *code;
  (void)flags;
  // Any device id matches nothing, so only the closing null is counted, as in
  // get_device_interface_list.
  length = device_id.empty() ? static_cast<std::uint32_t>(list_for(interface_class).size()) : 1;
  return CR_SUCCESS;
}

ConfigRet SimDeviceIo::get_device_interface_list(const Guid& interface_class, std::u16string_view device_id,
                                                 std::span<char16_t> buffer, std::uint32_t flags) {
  std::lock_guard lock(mu_);
  if (auto code = take_fault(SimOp::List)) return *code;
  (void)flags;
  // Comes after the fault check, so even a call with an empty buffer uses up an injected fault.
  if (buffer.empty()) return CR_INVALID_POINTER;
  const std::u16string list = device_id.empty() ? list_for(interface_class) : std::u16string(1, u'\0');
  if (list.size() > buffer.size()) return CR_BUFFER_SMALL;
  std::fill(buffer.begin(), buffer.end(), u'\0');
  std::copy(list.begin(), list.end(), buffer.begin());
  return CR_SUCCESS;
}

std::expected<DeviceHandle, Win32Error> SimDeviceIo::create_file(std::u16string_view path, std::uint32_t desired_access,
                                                                 std::uint32_t share_mode, std::uint32_t disposition,
                                                                 std::uint32_t flags_and_attributes) {
  (void)share_mode;
  (void)flags_and_attributes;
  // Copied out of the table so that the driver can be called without mu_, even if the interfaces
  // change meanwhile.
  std::shared_ptr<SimDriverEnd> device;
  std::shared_ptr<std::mutex> serial;
  FileObjectId file = 0;
  {
    std::lock_guard lock(mu_);
    if (auto code = take_fault(SimOp::CreateFile)) return std::unexpected(*code);
    if (disposition != OPEN_EXISTING) return std::unexpected(ERROR_INVALID_PARAMETER);
    auto it = std::find_if(interfaces_.begin(), interfaces_.end(),
                           [&](const Interface& i) { return i.present && i.path == path; });
    if (it == interfaces_.end()) return std::unexpected(ERROR_FILE_NOT_FOUND);
    // Absence is tested first: an interface both absent and denied reports file not found.
    if (it->access_denied) return std::unexpected(ERROR_ACCESS_DENIED);
    device = it->device;
    serial = it->serial;
    // A number is used up even when the driver then refuses the open.
    file = next_file_++;
  }
  {
    std::lock_guard one_at_a_time(*serial);
    // Statuses from 0x80000000 up are NT warnings and errors; success and informational ones pass.
    if (NtStatus status = device->create(file); status >= 0x80000000u) {
      return std::unexpected(win32_error_from_nt_status(status));
    }
  }
  std::lock_guard lock(mu_);
  const std::uint64_t value = next_handle_;
  next_handle_ += 4;
  handles_[value] = OpenFile{std::move(device), std::move(serial), file, handle_access(desired_access)};
  return DeviceHandle{value};
}

std::expected<std::uint32_t, Win32Error> SimDeviceIo::device_io_control(DeviceHandle handle, std::uint32_t code,
                                                                        std::span<const std::uint8_t> input,
                                                                        std::span<std::uint8_t> output,
                                                                        std::chrono::milliseconds) {
  OpenFile open;
  {
    std::lock_guard lock(mu_);
    if (auto fault = take_fault(SimOp::DeviceIoControl)) return std::unexpected(*fault);
    auto it = handles_.find(handle.value);
    if (it == handles_.end()) return std::unexpected(ERROR_INVALID_HANDLE);
    // The copy shares ownership of the driver end and the mutex, so a close on another thread
    // cannot destroy them during the request.
    open = it->second;
  }
  // Bits 14 and 15 of the code are the access it needs. For 0x22E004 that is 3; a read-only handle
  // has 1, and 1 & 3 is not 3, so it is denied. A field of 0 needs no access.
  const std::uint32_t required = (code >> 14) & 3u;
  if ((open.access & required) != required) return std::unexpected(ERROR_ACCESS_DENIED);

  // Buffered transfer: the device sees copies, never the caller's memory.
  std::vector<std::uint8_t> in(input.begin(), input.end());
  // Zeroed, so bytes that the driver counts but does not write reach the caller as 0.
  std::vector<std::uint8_t> out(output.size(), 0);
  SimIoResult result;
  {
    std::lock_guard one_at_a_time(*open.serial);
    result = open.device->device_control(open.file, code, in, out);
  }
  // Returns before the copy, so a failed request leaves the caller's output as it was.
  if (result.status >= 0x80000000u) return std::unexpected(win32_error_from_nt_status(result.status));
  // The count is the driver's word; the copy never passes the caller's buffer.
  const std::size_t copied = std::min<std::size_t>(result.information, out.size());
  std::copy_n(out.begin(), copied, output.begin());
  return result.information;
}

std::expected<void, Win32Error> SimDeviceIo::close_handle(DeviceHandle handle) {
  OpenFile open;
  {
    std::lock_guard lock(mu_);
    // An injected failure leaves the handle open, so the close can be tried again.
    if (auto fault = take_fault(SimOp::CloseHandle)) return std::unexpected(*fault);
    auto it = handles_.find(handle.value);
    if (it == handles_.end()) return std::unexpected(ERROR_INVALID_HANDLE);
    open = std::move(it->second);
    // Removed before the clean-up, so a second close finds no handle and the driver is cleaned up
    // once.
    handles_.erase(it);
  }
  // One handle per file object here, so closing it is the file object's clean-up.
  std::lock_guard one_at_a_time(*open.serial);
  open.device->cleanup(open.file);
  return {};
}

std::string SimDeviceIo::system_message(Win32Error code) {
  const std::string_view message = win32::win32_error_message(code);
  if (message.empty()) return fmt::format("Unknown error {}.", code);
  return std::string(message);
}

}  // namespace lumaro::platform::device_io::sim
