// A simulated indirect display class extension and driver framework for one driver.
//
// load() runs the driver's entry against the sim; add_device() / power_up() / power_down() /
// remove_device() play the PnP and power events of a root device. When the driver registers its
// device interface, the sim adds it to the given SimDeviceIo with a driver end that forwards
// every open, control request and handle clean-up to the driver, as the class extension does,
// so host clients talk to the driver through the simulated device interfaces.
//
// Monitors: monitor_create / arrival / departure keep a record per monitor; an arrival asks the
// driver for the monitor's modes by its description (as the system does while announcing it); a
// successful departure, a stopping adapter and a driver's delete_monitor delete the monitor
// object, which runs the driver's monitor clean-up. Swap chains: assign_swap_chain hands a
// monitor a swap chain whose frames are presented by present(); the sim counts acquisitions,
// finished frames and surfaces still held when the next buffer is asked for.
//
// Desktop: after show_monitors_on(computer), each arrived monitor becomes a display target of
// that simulated computer (named and identified by its EDID, sized by the preferred mode the
// driver answered), arriving as the computer's DriverArrival says; once the desktop is on it the
// sim assigns it a swap chain on the arrival adapter. Its departure or deletion takes the target
// away again. Without it monitors stay within the sim, as before.
//
// Faults: fail(call, code, times) makes the next `times` calls fail with `code` (an NTSTATUS,
// HRESULT or Win32 code by call). Trace events of an enabled session are recorded, and written
// as lines to a log sink when one is set. The adapter's initialisation result is delivered by
// finish_adapter_init, or automatically before or after IddCxAdapterInitAsync returns.
//
// Thread-safe. The driver is called without the sim's lock held.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lumaro/base/log.h"
#include "lumaro/platform/device_io_sim.h"
#include "lumaro/platform/iddcx.h"
#include "lumaro/platform/sim_computer.h"

namespace lumaro::platform::iddcx::sim {

enum class SimCall {
  TraceRegister,
  DriverCreate,
  DeviceCreate,
  DeviceInitialize,
  QueueCreate,
  CreateDeviceInterface,
  ForwardToQueue,
  RetrieveInput,
  RetrieveOutput,
  AdapterInitAsync,
  MonitorCreate,
  MonitorArrival,
  MonitorDeparture,
  SwapChainSetDevice,
  AcquireBuffer,
  FinishedProcessingFrame,
  CreateEvent,
  CreateThread,
};

enum class AdapterInitFinish { Manual, BeforeReturn, AfterReturn };

struct SimMonitor {
  MonitorObject object = nullptr;
  AdapterObject adapter = nullptr;
  MonitorInfo info;  // description data points into `edid`
  std::vector<std::uint8_t> edid;
  std::uint32_t os_target_id = 0;
  bool arrived = false;
  bool departed = false;
  bool deleted = false;
  // What the driver answered when the sim asked for the modes at arrival.
  win32::NtStatus parse_status = win32::STATUS_SUCCESS;
  std::vector<MonitorMode> modes;
  std::optional<std::uint32_t> preferred;
};

struct SwapChainStats {
  bool deleted = false;
  int set_device_calls = 0;
  int acquired = 0;
  int finished = 0;
  int pending_answers = 0;
  int surfaces_held_at_acquire = 0;  // a surface from before still referenced: a leak
  std::size_t frames_waiting = 0;
};

class SimIddCx final : public ClassExtension, public std::enable_shared_from_this<SimIddCx> {
 public:
  explicit SimIddCx(std::shared_ptr<device_io::sim::SimDeviceIo> io);
  ~SimIddCx() override;

  // --- Driving the driver -----------------------------------------------------------------
  win32::NtStatus load(const std::function<win32::NtStatus(ClassExtension&)>& entry);
  void unload();  // the driver object's clean-up
  bool loaded() const;
  // A root device appears: device add. Gives the device, or device add's failure.
  std::expected<DeviceObject, win32::NtStatus> add_device();
  win32::NtStatus power_up(DeviceObject device);
  win32::NtStatus power_down(DeviceObject device, PowerState target);  // the adapter goes at D3Final
  win32::NtStatus release_hardware(DeviceObject device);
  void remove_device(DeviceObject device);  // device clean-up

  void set_adapter_init_finish(AdapterInitFinish mode, win32::NtStatus status = win32::STATUS_SUCCESS);
  // Delivers the initialisation result of the device's latest adapter (Manual mode).
  void finish_adapter_init(AdapterObject adapter, win32::NtStatus status);
  std::optional<AdapterObject> latest_adapter() const;
  int adapters_created() const;
  std::optional<AdapterCaps> last_adapter_caps() const;

  // The driver's monitors arrive on `computer`'s desktop from then on.
  void show_monitors_on(std::shared_ptr<platform::sim::SimComputer> computer);

  // Control requests sent from then on carry no file object.
  void set_requests_without_file(bool on);

  // The file objects of the open handles, oldest first.
  std::vector<FileObject> open_files() const;

  // Monitors as the sim knows them, in creation order.
  std::vector<SimMonitor> monitors() const;
  std::vector<SimMonitor> present_monitors() const;  // arrived, not departed, not deleted

  // Swap chains.
  SwapChainObject assign_swap_chain(MonitorObject monitor, win32::Luid render_adapter);
  win32::NtStatus unassign_swap_chain(MonitorObject monitor);
  void present(SwapChainObject swap_chain, int frames = 1);
  SwapChainStats stats(SwapChainObject swap_chain) const;
  // Waits (bounded) until `done` holds for the swap chain's stats.
  bool wait_for(SwapChainObject swap_chain, const std::function<bool(const SwapChainStats&)>& done,
                std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const;

  // Driver's callbacks, for mode queries by tests.
  std::shared_ptr<DriverCallbacks> driver() const;

  void fail(SimCall call, std::uint32_t code, int times = 1);
  void set_trace_level(std::uint8_t level);
  // Every written event also goes to `sink` as one line: the name, then Field=0x... for each field.
  void set_trace_sink(base::LineSink sink);
  std::vector<TraceEvent> trace_events() const;
  std::vector<std::string> trace_names() const;
  void clear_trace();
  bool trace_registered() const;
  // Recorded calls of the system: "mmcss_join Distribution", "mmcss_revert".
  std::vector<std::string> calls() const;

  // --- ClassExtension ---------------------------------------------------------------------
  win32::NtStatus trace_register(std::string_view provider_name) override;
  win32::NtStatus driver_create(std::shared_ptr<DriverCallbacks> driver) override;
  void trace_unregister() override;
  std::uint8_t trace_level() const override;
  void trace_write(const TraceEvent& event) override;
  win32::NtStatus device_create(DeviceObject device) override;
  win32::NtStatus device_initialize(DeviceObject device) override;
  std::expected<QueueObject, win32::NtStatus> queue_create(DeviceObject device) override;
  win32::NtStatus create_device_interface(DeviceObject device, const win32::Guid& interface_class) override;
  DeviceObject queue_device(QueueObject queue) const override;
  DeviceObject file_device(FileObject file) const override;
  win32::NtStatus forward_to_queue(ControlRequest& request, QueueObject queue) override;
  void set_context(const void* object, void* context) override;
  void* context(const void* object) const override;
  std::expected<AdapterObject, win32::NtStatus> adapter_init_async(DeviceObject device,
                                                                   const AdapterCaps& caps) override;
  std::expected<MonitorObject, win32::NtStatus> monitor_create(AdapterObject adapter, const MonitorInfo& info) override;
  std::expected<std::uint32_t, win32::NtStatus> monitor_arrival(MonitorObject monitor) override;
  win32::NtStatus monitor_departure(MonitorObject monitor) override;
  void delete_monitor(MonitorObject monitor) override;
  win32::HResult swap_chain_set_device(SwapChainObject swap_chain,
                                       const graphics::ComPtr<graphics::D3dDevice>& device) override;
  win32::HResult swap_chain_release_and_acquire_buffer(SwapChainObject swap_chain, AcquiredBuffer& out) override;
  win32::HResult swap_chain_finished_processing_frame(SwapChainObject swap_chain) override;
  void delete_swap_chain(SwapChainObject swap_chain) override;
  std::expected<std::shared_ptr<Event>, std::uint32_t> create_event(bool manual_reset) override;
  std::expected<std::thread, std::uint32_t> create_thread(std::function<void()> routine) override;
  std::optional<std::uint64_t> mmcss_join(std::u16string_view task) override;
  void mmcss_revert(std::uint64_t task) override;

 private:
  struct Device;
  struct Queue;
  struct File;
  struct Adapter;
  struct Monitor;
  struct SwapChain;
  class DriverEnd;
  struct Fault {
    std::uint32_t code = 0;
    int times = 0;
  };

  std::optional<std::uint32_t> take_fault(SimCall call);  // takes mu_
  void show_arrival(Monitor* monitor);                     // without mu_
  void delete_monitor_object(Monitor* monitor);            // without mu_
  friend class DriverEnd;
  friend class SimRequest;

  std::shared_ptr<device_io::sim::SimDeviceIo> io_;
  mutable std::mutex mu_;
  std::shared_ptr<DriverCallbacks> driver_;
  bool trace_registered_ = false;
  std::uint8_t trace_level_ = 5;
  std::vector<TraceEvent> trace_;
  base::LineSink trace_sink_;
  std::vector<std::string> calls_;
  std::map<SimCall, Fault> faults_;
  std::map<const void*, void*> contexts_;
  std::vector<std::unique_ptr<Device>> devices_;
  std::vector<std::unique_ptr<Queue>> queues_;
  std::map<device_io::sim::FileObjectId, std::unique_ptr<File>> files_;
  std::vector<std::unique_ptr<Adapter>> adapters_;
  std::vector<std::unique_ptr<Monitor>> monitors_;
  std::vector<std::unique_ptr<SwapChain>> swap_chains_;
  AdapterInitFinish init_finish_ = AdapterInitFinish::AfterReturn;
  win32::NtStatus init_finish_status_ = win32::STATUS_SUCCESS;
  std::optional<AdapterCaps> last_caps_;
  std::optional<std::pair<AdapterObject, win32::NtStatus>> auto_finish_;
  bool without_file_ = false;
  std::uint32_t next_target_id_ = 0x1000;
  std::uint64_t next_mmcss_ = 1;
  std::shared_ptr<platform::sim::SimComputer> desktop_;
  std::map<MonitorObject, platform::sim::MonitorId> shown_;
  std::vector<std::jthread> arrivals_;  // last: stopped and joined first
};

}  // namespace lumaro::platform::iddcx::sim
