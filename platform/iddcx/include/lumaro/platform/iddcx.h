// The indirect display class extension and the user-mode driver framework as an indirect display
// driver sees them: the driver registers its callbacks (DriverCallbacks), and calls back into the
// framework (ClassExtension) to create its device's queue and interface, start the adapter,
// create, announce and depart monitors, drive swap chains, write trace events, and join MMCSS.
//
// Objects (devices, queues, adapters, monitors, swap chains, file objects) are opaque handles
// owned by the framework and compared for identity; each carries one context pointer that the
// driver sets and reads (its typed context). Statuses are NTSTATUS values, swap-chain results
// HRESULTs.
//
// Threads: the framework calls the driver from its own threads (power and PnP, file clean-up,
// queue dispatch, class-extension callbacks); the driver calls the framework from any thread.
// A ClassExtension is thread-safe.
//
// Implementation: lm_iddcx_sim (a simulated class extension over the simulated device interfaces
// and graphics, with injectable failures).
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lumaro/platform/graphics.h"

namespace lumaro::platform::iddcx {

using DeviceObject = void*;
using QueueObject = void*;
using AdapterObject = void*;
using MonitorObject = void*;
using SwapChainObject = void*;
using FileObject = const void*;

// A Win32 event: auto-reset (one signal wakes one wait) or manual-reset. Waits on several
// events share one process-wide lock, so wait_any sees every signal.
class Event {
 public:
  explicit Event(bool manual_reset = false) : manual_reset_(manual_reset) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void set() {
    {
      std::lock_guard lock(mu());
      signalled_ = true;
    }
    cv().notify_all();
  }
  void reset() {
    std::lock_guard lock(mu());
    signalled_ = false;
  }
  // True if signalled within `timeout` (0: a test without waiting); consumes an auto-reset signal.
  bool wait(std::chrono::nanoseconds timeout) {
    Event* one[] = {this};
    return wait_any(one, timeout).has_value();
  }
  // The index of the first signalled event, or nothing on time-out (WaitForMultipleObjects, any).
  static std::optional<std::size_t> wait_any(std::span<Event* const> events, std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mu());
    std::optional<std::size_t> hit;
    auto ready = [&] {
      for (std::size_t i = 0; i < events.size(); ++i) {
        if (events[i]->signalled_) {
          if (!events[i]->manual_reset_) events[i]->signalled_ = false;
          hit = i;
          return true;
        }
      }
      return false;
    };
    cv().wait_for(lock, timeout, ready);
    return hit;
  }

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::condition_variable& cv() {
    static std::condition_variable c;
    return c;
  }
  bool manual_reset_;
  bool signalled_ = false;
};

// ---- Control requests ---------------------------------------------------------------------

// One device control request as the driver's queue receives it (buffered transfer). Completed
// exactly once by the driver.
class ControlRequest {
 public:
  virtual ~ControlRequest() = default;
  virtual std::uint32_t code() const = 0;
  virtual std::size_t input_length() const = 0;
  virtual std::size_t output_length() const = 0;
  // WdfRequestRetrieveInputBuffer / OutputBuffer with a minimum length.
  virtual std::expected<std::span<const std::uint8_t>, win32::NtStatus> retrieve_input(std::size_t minimum) = 0;
  virtual std::expected<std::span<std::uint8_t>, win32::NtStatus> retrieve_output(std::size_t minimum) = 0;
  // WdfRequestGetFileObject; null when the request came without one.
  virtual FileObject file_object() const = 0;
  // WdfRequestCompleteWithInformation.
  virtual void complete(win32::NtStatus status, std::uint32_t information) = 0;
};

// ---- Adapter, monitors and modes ----------------------------------------------------------

struct EndpointDiagnostics {
  std::uint32_t transmission_type = 0;
  std::u16string friendly_name;
  std::u16string model_name;
  std::u16string manufacturer_name;
  std::uint16_t hardware_version[4] = {};  // major, minor, build, SKU
  std::uint16_t firmware_version[4] = {};
  std::uint32_t gamma_support = 0;
};

struct AdapterCaps {
  std::uint32_t flags = 0;
  std::uint64_t max_display_pipeline_rate = 0;
  std::uint32_t max_monitors_supported = 0;
  std::uint32_t static_desktop_reencode_frame_count = 0;
  EndpointDiagnostics diagnostics;
};

inline constexpr std::uint32_t kOutputTechnologyHdmi = 5;
inline constexpr std::uint32_t kDescriptionTypeEdid = 1;

struct MonitorDescription {
  std::uint32_t type = kDescriptionTypeEdid;
  std::span<const std::uint8_t> data;
};

struct MonitorInfo {
  std::uint32_t output_technology = 0;
  std::uint32_t connector_index = 0;
  MonitorDescription description;
  win32::Guid container_id;
};

struct Rational {
  std::uint32_t numerator = 0;
  std::uint32_t denominator = 0;
  bool operator==(const Rational&) const = default;
};

inline constexpr std::uint32_t kVideoStandardOther = 255;
inline constexpr std::uint32_t kScanlineProgressive = 1;

struct SignalInfo {
  std::uint64_t pixel_rate = 0;
  Rational h_sync_freq;
  Rational v_sync_freq;
  std::uint32_t active_width = 0, active_height = 0;
  std::uint32_t total_width = 0, total_height = 0;
  std::uint32_t video_standard = 0;
  std::uint32_t v_sync_freq_divider = 0;
  std::uint32_t scanline_ordering = 0;
  bool operator==(const SignalInfo&) const = default;
};

inline constexpr std::uint32_t kModeOriginMonitorDescriptor = 1;
inline constexpr std::uint32_t kModeOriginDriver = 2;

struct MonitorMode {
  std::uint32_t size = 0;  // 56
  std::uint32_t origin = 0;
  SignalInfo signal;
};

struct TargetMode {
  std::uint32_t size = 0;  // 64
  SignalInfo signal;
  std::uint64_t required_bandwidth = 0;
};

// What a mode callback reports besides the modes it filled.
struct ModesReport {
  std::uint32_t mode_count = 0;
  std::optional<std::uint32_t> preferred_index;
};

// A surface handed out by a swap chain; held from acquisition until released.
struct AcquiredBuffer {
  graphics::ComPtr<graphics::D3dResource> surface;
  std::uint64_t present_id = 0;
};

// Trace events: a name and unsigned 32-bit fields (statuses and HRESULTs as their bits).
struct TraceField {
  std::string name;
  std::uint32_t value = 0;
  bool operator==(const TraceField&) const = default;
};
struct TraceEvent {
  std::string name;
  std::vector<TraceField> fields;
  std::uint8_t level = 5;
  bool operator==(const TraceEvent&) const = default;
};

enum class PowerState { D0, D1, D2, D3, D3Final };

// ---- The driver's side --------------------------------------------------------------------

// The callbacks a driver registers (driver create, device init and the class-extension config).
class DriverCallbacks {
 public:
  virtual ~DriverCallbacks() = default;
  // Framework.
  virtual win32::NtStatus device_add(DeviceObject device) = 0;
  virtual win32::NtStatus d0_entry(DeviceObject device) = 0;
  virtual win32::NtStatus d0_exit(DeviceObject device, PowerState target) = 0;
  virtual win32::NtStatus release_hardware(DeviceObject device) = 0;
  virtual void device_cleanup(DeviceObject device) = 0;
  virtual void file_cleanup(FileObject file) = 0;
  virtual void queue_device_control(QueueObject queue, ControlRequest& request) = 0;
  virtual void monitor_cleanup(MonitorObject monitor) = 0;
  virtual void driver_cleanup() = 0;
  // Class extension.
  virtual void device_io_control(DeviceObject device, ControlRequest& request) = 0;
  virtual win32::NtStatus parse_monitor_description(const MonitorDescription& description, std::span<MonitorMode> modes,
                                                    ModesReport& report) = 0;
  virtual void adapter_init_finished(AdapterObject adapter, win32::NtStatus status) = 0;
  virtual win32::NtStatus adapter_commit_modes(AdapterObject adapter) = 0;
  virtual win32::NtStatus monitor_get_default_modes(MonitorObject monitor, std::span<MonitorMode> modes,
                                                    ModesReport& report) = 0;
  virtual win32::NtStatus monitor_query_target_modes(MonitorObject monitor, std::span<TargetMode> modes,
                                                     ModesReport& report) = 0;
  virtual win32::NtStatus assign_swap_chain(MonitorObject monitor, SwapChainObject swap_chain,
                                            std::shared_ptr<Event> new_frame, win32::Luid render_adapter) = 0;
  virtual win32::NtStatus unassign_swap_chain(MonitorObject monitor) = 0;
};

// ---- The framework's side -----------------------------------------------------------------

class ClassExtension {
 public:
  virtual ~ClassExtension() = default;

  // Driver entry: EventRegister + EventSetInformation, WdfDriverCreate, EventUnregister.
  virtual win32::NtStatus trace_register(std::string_view provider_name) = 0;
  virtual win32::NtStatus driver_create(std::shared_ptr<DriverCallbacks> driver) = 0;
  virtual void trace_unregister() = 0;
  // The level a trace session enabled the provider at (0: not enabled).
  virtual std::uint8_t trace_level() const = 0;
  virtual void trace_write(const TraceEvent& event) = 0;

  // Device add: WdfDeviceCreate, IddCxDeviceInitialize, WdfIoQueueCreate,
  // WdfDeviceCreateDeviceInterface.
  virtual win32::NtStatus device_create(DeviceObject device) = 0;
  virtual win32::NtStatus device_initialize(DeviceObject device) = 0;
  virtual std::expected<QueueObject, win32::NtStatus> queue_create(DeviceObject device) = 0;
  virtual win32::NtStatus create_device_interface(DeviceObject device, const win32::Guid& interface_class) = 0;
  virtual DeviceObject queue_device(QueueObject queue) const = 0;
  virtual DeviceObject file_device(FileObject file) const = 0;
  // WdfRequestForwardToIoQueue: on success the queue dispatches the request to the driver.
  virtual win32::NtStatus forward_to_queue(ControlRequest& request, QueueObject queue) = 0;

  // Typed object contexts: one pointer per object.
  virtual void set_context(const void* object, void* context) = 0;
  virtual void* context(const void* object) const = 0;

  // IddCxAdapterInitAsync: the adapter object, or the failure. The result of initialisation
  // comes later (or before this returns) through adapter_init_finished.
  virtual std::expected<AdapterObject, win32::NtStatus> adapter_init_async(DeviceObject device,
                                                                           const AdapterCaps& caps) = 0;
  // IddCxMonitorCreate, IddCxMonitorArrival (the OS target id), IddCxMonitorDeparture.
  virtual std::expected<MonitorObject, win32::NtStatus> monitor_create(AdapterObject adapter,
                                                                       const MonitorInfo& info) = 0;
  virtual std::expected<std::uint32_t, win32::NtStatus> monitor_arrival(MonitorObject monitor) = 0;
  virtual win32::NtStatus monitor_departure(MonitorObject monitor) = 0;
  // WdfObjectDelete of a monitor the driver made; its clean-up callback runs.
  virtual void delete_monitor(MonitorObject monitor) = 0;

  // Swap chains.
  virtual win32::HResult swap_chain_set_device(SwapChainObject swap_chain,
                                               const graphics::ComPtr<graphics::D3dDevice>& device) = 0;
  virtual win32::HResult swap_chain_release_and_acquire_buffer(SwapChainObject swap_chain, AcquiredBuffer& out) = 0;
  virtual win32::HResult swap_chain_finished_processing_frame(SwapChainObject swap_chain) = 0;
  virtual void delete_swap_chain(SwapChainObject swap_chain) = 0;

  // The system calls a swap-chain worker makes: CreateEventW, CreateThread, and MMCSS
  // (AvSetMmThreadCharacteristicsW / AvRevertMmThreadCharacteristics).
  virtual std::expected<std::shared_ptr<Event>, std::uint32_t> create_event(bool manual_reset) = 0;
  virtual std::expected<std::thread, std::uint32_t> create_thread(std::function<void()> routine) = 0;
  virtual std::optional<std::uint64_t> mmcss_join(std::u16string_view task) = 0;
  virtual void mmcss_revert(std::uint64_t task) = 0;
};

}  // namespace lumaro::platform::iddcx
