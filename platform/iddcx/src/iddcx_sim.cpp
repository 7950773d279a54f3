/*
 * Plays the framework's side for one driver: the host's calls (load, add_device, power_up and so
 * on) run the driver's callbacks, and the driver calls back into the same object. A handle is the
 * address of a record the sim owns. Device, queue, adapter, monitor and swap chain records are
 * flagged when they go rather than erased, so an old handle still points at its record while the
 * sim lives; file records are freed at clean-up. One non-recursive mutex, mu_, guards the records,
 * so driver callbacks, desktop calls and thread joins happen with it released. Calls run in order:
 * load, add_device, power_up, then monitors and swap chains, with unload last.
 */
#include "lumaro/platform/iddcx_sim.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>

#include <fmt/format.h>

#include "lumaro/base/thread.h"

using namespace lumaro::platform::win32;
using namespace lumaro::platform::graphics;

namespace lumaro::platform::iddcx::sim {

namespace dio = device_io;

struct SimIddCx::Device {
  bool interface_registered = false;
  QueueObject queue = nullptr;
  AdapterObject adapter = nullptr;
  // Set once by remove_device, which makes a second removal a no-op. The record stays in devices_,
  // so positions there do not shift.
  bool removed = false;
};
struct SimIddCx::Queue {
  DeviceObject device = nullptr;
  // Separate from mu_, because it is held while the driver handles a request and the driver calls
  // back into the sim meanwhile.
  std::mutex serial;  // sequential dispatch
};
// Lives from the handle's create to the end of its clean-up; its address is the file object the
// driver sees.
struct SimIddCx::File {
  DeviceObject device = nullptr;
};
struct SimIddCx::Adapter {
  DeviceObject device = nullptr;
  AdapterCaps caps;
  bool gone = false;
};
struct SimIddCx::Monitor {
  SimMonitor view;
};
struct SimIddCx::SwapChain {
  MonitorObject monitor = nullptr;
  Luid luid;
  // Auto-reset, so several presents may collapse into one wake-up. The driver has to keep
  // acquiring until E_PENDING instead of counting signals.
  std::shared_ptr<Event> new_frame = std::make_shared<Event>(false);
  ComPtr<D3dDevice> device;
  // Weak, so the sim does not keep the surface alive itself: if it has not expired at the next
  // acquire, someone outside the sim still holds it.
  std::weak_ptr<D3dResource> last_surface;
  SwapChainStats stats;
  std::uint64_t next_present = 1;
  std::optional<HResult> acquire_failure;
};

namespace {

// A control request from a simulated handle: the caller's input and a zeroed output.
class SimRequest final : public ControlRequest {
 public:
  // The buffers are borrowed from the caller of device_control, so the request and its spans are
  // usable only until the driver's callback returns.
  SimRequest(SimIddCx& cx, std::uint32_t code, std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
             FileObject file, std::function<std::optional<std::uint32_t>(SimCall)> take_fault)
      : cx_(cx), code_(code), input_(input), output_(output), file_(file), take_fault_(std::move(take_fault)) {}

  std::uint32_t code() const override { return code_; }
  std::size_t input_length() const override { return input_.size(); }
  std::size_t output_length() const override { return output_.size(); }
  // An injected fault comes first, then the length check. An empty input is refused even with a
  // minimum of 0. On success the whole input is returned, not just the minimum: 10 bytes with a
  // minimum of 4 give a span of 10.
  std::expected<std::span<const std::uint8_t>, NtStatus> retrieve_input(std::size_t minimum) override {
    if (auto f = take_fault_(SimCall::RetrieveInput)) return std::unexpected(*f);
    if (input_.empty() || input_.size() < minimum) return std::unexpected(STATUS_BUFFER_TOO_SMALL);
    return input_;
  }
  std::expected<std::span<std::uint8_t>, NtStatus> retrieve_output(std::size_t minimum) override {
    if (auto f = take_fault_(SimCall::RetrieveOutput)) return std::unexpected(*f);
    if (output_.empty() || output_.size() < minimum) return std::unexpected(STATUS_BUFFER_TOO_SMALL);
    return output_;
  }
  FileObject file_object() const override { return file_; }
  // Counts instead of refusing a second completion. The later result overwrites the earlier one,
  // but device_control accepts the result only when the count is exactly 1.
  void complete(NtStatus status, std::uint32_t information) override {
    ++completions;
    result.status = status;
    result.information = information;
  }

  int completions = 0;
  dio::sim::SimIoResult result{STATUS_UNSUCCESSFUL, 0};

 private:
  [[maybe_unused]] SimIddCx& cx_;
  std::uint32_t code_;
  std::span<const std::uint8_t> input_;
  std::span<std::uint8_t> output_;
  FileObject file_;
  std::function<std::optional<std::uint32_t>(SimCall)> take_fault_;
};

}  // namespace

// The driver end of the simulated interface: what the class extension does with the file
// objects and control requests of the driver's device.
class SimIddCx::DriverEnd final : public dio::sim::SimDriverEnd {
 public:
  DriverEnd(std::weak_ptr<SimIddCx> cx, DeviceObject device) : cx_(std::move(cx)), device_(device) {}

  // Only records the file; the driver has no create callback, so it first meets the file object in
  // a control request or at clean-up.
  NtStatus create(dio::sim::FileObjectId file) override {
    auto cx = cx_.lock();
    if (!cx) return STATUS_DEVICE_NOT_READY;
    std::lock_guard lock(cx->mu_);
    auto f = std::make_unique<File>();
    f->device = device_;
    cx->files_[file] = std::move(f);
    return STATUS_SUCCESS;
  }

  // Looks up the file object and the driver under the lock, then calls the driver without it. The
  // request lives on this stack frame, so the driver must complete it before device_io_control
  // returns, directly or through forward_to_queue, which dispatches on the same thread.
  dio::sim::SimIoResult device_control(dio::sim::FileObjectId file, std::uint32_t code,
                                       std::span<const std::uint8_t> input, std::span<std::uint8_t> output) override {
    auto cx = cx_.lock();
    if (!cx) return {STATUS_DEVICE_NOT_READY, 0};
    FileObject object = nullptr;
    std::shared_ptr<DriverCallbacks> driver;
    {
      std::lock_guard lock(cx->mu_);
      auto it = cx->files_.find(file);
      // The object stays null for an unknown file id or while set_requests_without_file is on.
      if (it != cx->files_.end() && !cx->without_file_) object = it->second.get();
      driver = cx->driver_;
    }
    if (!driver) return {STATUS_DEVICE_NOT_READY, 0};
    SimRequest request(*cx, code, input, output, object, [cx](SimCall c) { return cx->take_fault(c); });
    driver->device_io_control(device_, request);
    if (request.completions != 1) return {STATUS_UNSUCCESSFUL, 0};  // a request left open or completed twice
    return request.result;
  }

  // An id that is not in files_ is ignored, so a repeated clean-up does not reach the driver
  // twice.
  void cleanup(dio::sim::FileObjectId file) override {
    auto cx = cx_.lock();
    if (!cx) return;
    FileObject object = nullptr;
    std::shared_ptr<DriverCallbacks> driver;
    {
      std::lock_guard lock(cx->mu_);
      auto it = cx->files_.find(file);
      if (it == cx->files_.end()) return;
      object = it->second.get();
      driver = cx->driver_;
    }
    if (driver) driver->file_cleanup(object);
    // Erased only after the callback, so the driver can still read the file's context and device
    // during file_cleanup. The context has to go too: a later File may get the same address and
    // would inherit it.
    std::lock_guard lock(cx->mu_);
    cx->contexts_.erase(object);
    cx->files_.erase(file);
  }

 private:
  // Weak, so an open interface does not keep the sim alive. Once the sim is gone, create and
  // device_control answer STATUS_DEVICE_NOT_READY and clean-up does nothing.
  std::weak_ptr<SimIddCx> cx_;
  DeviceObject device_;
};

SimIddCx::SimIddCx(std::shared_ptr<dio::sim::SimDeviceIo> io) : io_(std::move(io)) {}

SimIddCx::~SimIddCx() { unload(); }

// Returns the entry's own status. The driver counts as loaded only if the entry called
// driver_create on the sim it was given.
NtStatus SimIddCx::load(const std::function<NtStatus(ClassExtension&)>& entry) { return entry(*this); }

// Tears down in dependency order: arrival threads, monitors, devices, then the driver object. A
// second call, such as the destructor's after an explicit unload, finds no driver and stops early.
void SimIddCx::unload() {
  std::shared_ptr<DriverCallbacks> driver;
  std::vector<SwapChain*> chains;
  std::vector<std::jthread> arrivals;
  {
    std::lock_guard lock(mu_);
    driver = driver_;
    // Swapped out so the join happens without mu_. The arrival threads take mu_ themselves, so
    // joining them under it would deadlock.
    arrivals.swap(arrivals_);
  }
  arrivals.clear();  // stopped and joined before the driver goes
  if (!driver) return;
  // Everything the framework still holds goes first: monitors, then devices.
  std::vector<Monitor*> monitors;
  std::vector<DeviceObject> devices;
  {
    std::lock_guard lock(mu_);
    // Collected first and deleted afterwards, because delete_monitor_object takes mu_ itself.
    for (auto& m : monitors_)
      if (!m->view.deleted) monitors.push_back(m.get());
    for (auto& d : devices_)
      if (!d->removed) devices.push_back(d.get());
  }
  for (auto* m : monitors) delete_monitor_object(m);
  for (auto* d : devices) remove_device(d);
  driver->driver_cleanup();
  std::lock_guard lock(mu_);
  // Dropped last: the deletions above look the driver up through driver() and would skip its
  // clean-up callbacks if it were already gone.
  driver_.reset();
}

bool SimIddCx::loaded() const {
  std::lock_guard lock(mu_);
  return driver_ != nullptr;
}

// Runs the driver's device_add on a fresh record. When that fails, the record is marked removed
// but keeps its place in devices_.
std::expected<DeviceObject, NtStatus> SimIddCx::add_device() {
  std::shared_ptr<DriverCallbacks> driver;
  Device* device = nullptr;
  {
    std::lock_guard lock(mu_);
    if (!driver_) return std::unexpected(STATUS_DEVICE_NOT_READY);
    driver = driver_;
    // The record must exist before device_add, since queue_create and create_device_interface
    // write into it from inside that callback.
    devices_.push_back(std::make_unique<Device>());
    device = devices_.back().get();
  }
  NtStatus status = driver->device_add(device);
  if (status != STATUS_SUCCESS) {
    // The framework deletes the half-made device; its clean-up callback runs.
    remove_device(device);
    return std::unexpected(status);
  }
  return device;
}

// Runs D0 entry, then delivers an initialisation result left by adapter_init_async in AfterReturn
// mode. The delivery does not depend on what d0_entry returned, and a result left outside D0 entry
// waits for the next power_up.
NtStatus SimIddCx::power_up(DeviceObject device) {
  auto driver = this->driver();
  if (!driver) return STATUS_DEVICE_NOT_READY;
  NtStatus status = driver->d0_entry(device);
  std::optional<std::pair<AdapterObject, NtStatus>> finish;
  {
    std::lock_guard lock(mu_);
    // The swap empties the slot, so one result is delivered once.
    finish.swap(auto_finish_);
  }
  if (finish) driver->adapter_init_finished(finish->first, finish->second);
  return status;
}

// The driver's d0_exit runs first, while its adapter and monitors still exist. Targets other than
// D3Final stop there and keep both. At D3Final the teardown goes ahead whatever status d0_exit
// gave, and that status is returned.
NtStatus SimIddCx::power_down(DeviceObject device, PowerState target) {
  auto driver = this->driver();
  if (!driver) return STATUS_DEVICE_NOT_READY;
  NtStatus status = driver->d0_exit(device, target);
  if (target != PowerState::D3Final) return status;
  // The adapter goes, and its monitors with it.
  std::vector<Monitor*> gone;
  {
    std::lock_guard lock(mu_);
    auto* d = static_cast<Device*>(device);
    for (auto& a : adapters_)
      if (a->device == device) a->gone = true;
    for (auto& m : monitors_) {
      // Dereferenced without a null check, so a monitor must have been created with a handle from
      // adapter_init_async.
      auto* a = static_cast<Adapter*>(m->view.adapter);
      if (a->device == device && !m->view.deleted) gone.push_back(m.get());
    }
    d->adapter = nullptr;
  }
  for (auto* m : gone) delete_monitor_object(m);
  return status;
}

NtStatus SimIddCx::release_hardware(DeviceObject device) {
  auto driver = this->driver();
  return driver ? driver->release_hardware(device) : STATUS_DEVICE_NOT_READY;
}

// The flag is tested and set in one locked step, so device_cleanup runs once per device even with
// competing calls. The context is erased after the callback, which may still need it.
void SimIddCx::remove_device(DeviceObject device) {
  auto driver = this->driver();
  {
    std::lock_guard lock(mu_);
    auto* d = static_cast<Device*>(device);
    if (d->removed) return;
    d->removed = true;
  }
  if (driver) driver->device_cleanup(device);
  std::lock_guard lock(mu_);
  contexts_.erase(device);
}

// Read when an adapter is initialised, so it affects later adapter_init_async calls and not a
// result already queued.
void SimIddCx::set_adapter_init_finish(AdapterInitFinish mode, NtStatus status) {
  std::lock_guard lock(mu_);
  init_finish_ = mode;
  init_finish_status_ = status;
}

void SimIddCx::finish_adapter_init(AdapterObject adapter, NtStatus status) {
  if (auto driver = this->driver()) driver->adapter_init_finished(adapter, status);
}

std::optional<AdapterObject> SimIddCx::latest_adapter() const {
  std::lock_guard lock(mu_);
  if (adapters_.empty()) return std::nullopt;
  return adapters_.back().get();
}

int SimIddCx::adapters_created() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(adapters_.size());
}

std::optional<AdapterCaps> SimIddCx::last_adapter_caps() const {
  std::lock_guard lock(mu_);
  return last_caps_;
}

void SimIddCx::set_requests_without_file(bool on) {
  std::lock_guard lock(mu_);
  without_file_ = on;
}

// The order is that of the map's file ids, so "oldest first" relies on ids that grow with each
// open.
std::vector<FileObject> SimIddCx::open_files() const {
  std::lock_guard lock(mu_);
  std::vector<FileObject> out;
  for (auto& [id, file] : files_) out.push_back(file.get());
  return out;
}

// Returns copies, but each copy's description span still points at the EDID bytes in the sim's own
// record. Those bytes last as long as the sim, not as long as the copy.
std::vector<SimMonitor> SimIddCx::monitors() const {
  std::lock_guard lock(mu_);
  std::vector<SimMonitor> out;
  for (auto& m : monitors_) out.push_back(m->view);
  return out;
}

std::vector<SimMonitor> SimIddCx::present_monitors() const {
  std::lock_guard lock(mu_);
  std::vector<SimMonitor> out;
  for (auto& m : monitors_)
    if (m->view.arrived && !m->view.departed && !m->view.deleted) out.push_back(m->view);
  return out;
}

// Makes the chain record, then offers it to the driver. The handle is returned whatever the driver
// answers, and also when no driver is loaded, so callers learn the outcome from the stats.
SwapChainObject SimIddCx::assign_swap_chain(MonitorObject monitor, Luid render_adapter) {
  SwapChain* chain = nullptr;
  {
    std::lock_guard lock(mu_);
    swap_chains_.push_back(std::make_unique<SwapChain>());
    chain = swap_chains_.back().get();
    chain->monitor = monitor;
    chain->luid = render_adapter;
  }
  if (auto driver = this->driver()) driver->assign_swap_chain(monitor, chain, chain->new_frame, render_adapter);
  return chain;
}

NtStatus SimIddCx::unassign_swap_chain(MonitorObject monitor) {
  auto driver = this->driver();
  return driver ? driver->unassign_swap_chain(monitor) : STATUS_DEVICE_NOT_READY;
}

// Raises the count before signalling, so a worker woken by the event finds the frames.
// present(chain, 3) signals once; the driver can then acquire three times and gets E_PENDING on
// the fourth. A negative count adds no frames but still signals.
void SimIddCx::present(SwapChainObject swap_chain, int frames) {
  std::shared_ptr<Event> event;
  {
    std::lock_guard lock(mu_);
    auto* chain = static_cast<SwapChain*>(swap_chain);
    chain->stats.frames_waiting += static_cast<std::size_t>(std::max(frames, 0));
    event = chain->new_frame;
  }
  event->set();
}

SwapChainStats SimIddCx::stats(SwapChainObject swap_chain) const {
  std::lock_guard lock(mu_);
  return static_cast<const SwapChain*>(swap_chain)->stats;
}

// Polls about once a millisecond with a copy of the stats. `done` runs without mu_, so it may call
// the sim. The check after the loop means a limit of 0 still tests once.
bool SimIddCx::wait_for(SwapChainObject swap_chain, const std::function<bool(const SwapChainStats&)>& done,
                        std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done(stats(swap_chain))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done(stats(swap_chain));
}

// Hands out a shared copy so callers can run callbacks without mu_, and the driver object outlives
// the call even if unload drops driver_ meanwhile.
std::shared_ptr<DriverCallbacks> SimIddCx::driver() const {
  std::lock_guard lock(mu_);
  return driver_;
}

// Replaces an earlier fault for the same call instead of adding to it. With times = 2 the next two
// calls fail and the third goes through; times = 0 clears the fault.
void SimIddCx::fail(SimCall call, std::uint32_t code, int times) {
  std::lock_guard lock(mu_);
  faults_[call] = Fault{code, times};
}

// Locks mu_ itself, so callers must use it before taking the lock.
std::optional<std::uint32_t> SimIddCx::take_fault(SimCall call) {
  std::lock_guard lock(mu_);
  auto it = faults_.find(call);
  if (it == faults_.end() || it->second.times <= 0) return std::nullopt;
  --it->second.times;
  return it->second.code;
}

void SimIddCx::set_trace_level(std::uint8_t level) {
  std::lock_guard lock(mu_);
  trace_level_ = level;
}

std::vector<TraceEvent> SimIddCx::trace_events() const {
  std::lock_guard lock(mu_);
  return trace_;
}

std::vector<std::string> SimIddCx::trace_names() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (auto& e : trace_) out.push_back(e.name);
  return out;
}

void SimIddCx::clear_trace() {
  std::lock_guard lock(mu_);
  trace_.clear();
}

bool SimIddCx::trace_registered() const {
  std::lock_guard lock(mu_);
  return trace_registered_;
}

std::vector<std::string> SimIddCx::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// --- ClassExtension -------------------------------------------------------------------------

NtStatus SimIddCx::trace_register(std::string_view provider_name) {
  // An injected failure leaves the provider unregistered and records no call.
  if (auto f = take_fault(SimCall::TraceRegister)) return *f;
  std::lock_guard lock(mu_);
  trace_registered_ = true;
  calls_.push_back(fmt::format("trace_register {}", provider_name));
  return STATUS_SUCCESS;
}

NtStatus SimIddCx::driver_create(std::shared_ptr<DriverCallbacks> driver) {
  if (auto f = take_fault(SimCall::DriverCreate)) return *f;
  std::lock_guard lock(mu_);
  driver_ = std::move(driver);
  return STATUS_SUCCESS;
}

void SimIddCx::trace_unregister() {
  std::lock_guard lock(mu_);
  trace_registered_ = false;
  calls_.push_back("trace_unregister");
}

// Reports 0 until trace_register succeeds, whatever level was set.
std::uint8_t SimIddCx::trace_level() const {
  std::lock_guard lock(mu_);
  return trace_registered_ ? trace_level_ : 0;
}

// Drops events above the session's level: at level 4 an event of level 5 is lost, one of level 4
// is kept. The sink runs after the lock is released, so it may call back into the sim.
void SimIddCx::trace_write(const TraceEvent& event) {
  base::LineSink sink;
  {
    std::lock_guard lock(mu_);
    if (!trace_registered_ || trace_level_ < event.level) return;
    trace_.push_back(event);
    sink = trace_sink_;
  }
  if (!sink) return;
  std::string line = event.name;
  // Eight hex digits, zero-filled: a field Status with value 5 becomes " Status=0x00000005".
  for (const auto& f : event.fields) line += fmt::format(" {}=0x{:08X}", f.name, f.value);
  sink(line);
}

void SimIddCx::set_trace_sink(base::LineSink sink) {
  std::lock_guard lock(mu_);
  trace_sink_ = std::move(sink);
}

NtStatus SimIddCx::device_create(DeviceObject) {
  if (auto f = take_fault(SimCall::DeviceCreate)) return *f;
  return STATUS_SUCCESS;
}

NtStatus SimIddCx::device_initialize(DeviceObject) {
  if (auto f = take_fault(SimCall::DeviceInitialize)) return *f;
  return STATUS_SUCCESS;
}

std::expected<QueueObject, NtStatus> SimIddCx::queue_create(DeviceObject device) {
  if (auto f = take_fault(SimCall::QueueCreate)) return std::unexpected(*f);
  std::lock_guard lock(mu_);
  queues_.push_back(std::make_unique<Queue>());
  queues_.back()->device = device;
  // The device must be a handle from add_device, as it is cast without a check.
  static_cast<Device*>(device)->queue = queues_.back().get();
  return queues_.back().get();
}

// Builds the interface path from the device's position and registers a DriverEnd for it. The sim
// must be owned by a shared_ptr: otherwise weak_from_this is empty and opens answer
// STATUS_DEVICE_NOT_READY.
NtStatus SimIddCx::create_device_interface(DeviceObject device, const Guid& interface_class) {
  if (auto f = take_fault(SimCall::CreateDeviceInterface)) return *f;
  std::size_t index = 0;
  {
    std::lock_guard lock(mu_);
    static_cast<Device*>(device)->interface_registered = true;
    // Removed devices are counted too, so a path number is not reused: the first device gets 0000
    // and the second 0001, even if the first has gone.
    for (auto& d : devices_) {
      if (d.get() == device) break;
      ++index;
    }
  }
  std::u16string path = u"\\\\?\\ROOT#DISPLAY#";
  auto number = fmt::format("{:04}", index);
  path.append(number.begin(), number.end());
  io_->add_interface(interface_class, path, std::make_shared<DriverEnd>(weak_from_this(), device));
  return STATUS_SUCCESS;
}

DeviceObject SimIddCx::queue_device(QueueObject queue) const {
  std::lock_guard lock(mu_);
  return queue ? static_cast<Queue*>(queue)->device : nullptr;
}

DeviceObject SimIddCx::file_device(FileObject file) const {
  std::lock_guard lock(mu_);
  return file ? static_cast<const File*>(file)->device : nullptr;
}

// Dispatches on the calling thread, so on success the driver's queue callback has already run when
// this returns. On failure the request was not dispatched and the caller still has to complete it.
NtStatus SimIddCx::forward_to_queue(ControlRequest& request, QueueObject queue) {
  if (auto f = take_fault(SimCall::ForwardToQueue)) return *f;
  auto driver = this->driver();
  if (!driver || !queue) return STATUS_INVALID_DEVICE_REQUEST;
  auto* q = static_cast<Queue*>(queue);
  // Held across the callback, so one queue handles one request at a time. Forwarding to the same
  // queue from inside that callback would block on itself.
  std::lock_guard serial(q->serial);
  driver->queue_device_control(queue, request);
  return STATUS_SUCCESS;
}

void SimIddCx::set_context(const void* object, void* context) {
  std::lock_guard lock(mu_);
  contexts_[object] = context;
}

// Null means either no context set or one already erased with its object.
void* SimIddCx::context(const void* object) const {
  std::lock_guard lock(mu_);
  auto it = contexts_.find(object);
  return it == contexts_.end() ? nullptr : it->second;
}

// Records the adapter, then follows the mode copied under the lock: BeforeReturn reports now,
// AfterReturn leaves the result for power_up, and Manual waits for finish_adapter_init.
std::expected<AdapterObject, NtStatus> SimIddCx::adapter_init_async(DeviceObject device, const AdapterCaps& caps) {
  if (auto f = take_fault(SimCall::AdapterInitAsync)) return std::unexpected(*f);
  Adapter* adapter = nullptr;
  AdapterInitFinish mode;
  NtStatus finish_status;
  {
    std::lock_guard lock(mu_);
    adapters_.push_back(std::make_unique<Adapter>());
    adapter = adapters_.back().get();
    adapter->device = device;
    adapter->caps = caps;
    last_caps_ = caps;
    static_cast<Device*>(device)->adapter = adapter;
    mode = init_finish_;
    finish_status = init_finish_status_;
  }
  // The driver is re-entered here, inside its own call and before it has the returned handle, so
  // it must take the adapter from the callback's argument.
  if (mode == AdapterInitFinish::BeforeReturn) finish_adapter_init(adapter, finish_status);
  if (mode == AdapterInitFinish::AfterReturn) {
    std::lock_guard lock(mu_);
    auto_finish_ = std::pair{adapter, finish_status};  // delivered once D0 entry has returned
  }
  return adapter;
}

std::expected<MonitorObject, NtStatus> SimIddCx::monitor_create(AdapterObject adapter, const MonitorInfo& info) {
  if (auto f = take_fault(SimCall::MonitorCreate)) return std::unexpected(*f);
  std::lock_guard lock(mu_);
  auto m = std::make_unique<Monitor>();
  m->view.object = m.get();
  m->view.adapter = adapter;
  m->view.info = info;
  m->view.edid.assign(info.description.data.begin(), info.description.data.end());
  // Points the description at the sim's own copy, because the caller's buffer need not outlive
  // this call. The span stays valid when the unique_ptr moves into monitors_, since the record
  // itself does not move.
  m->view.info.description.data = m->view.edid;
  monitors_.push_back(std::move(m));
  return monitors_.back().get();
}

// Asks the driver for the modes, records the answer and gives the monitor a target id. A driver
// that rejects the description does not fail the arrival: the status is kept in parse_status, and
// only the showing on the desktop is skipped.
std::expected<std::uint32_t, NtStatus> SimIddCx::monitor_arrival(MonitorObject monitor) {
  if (auto f = take_fault(SimCall::MonitorArrival)) return std::unexpected(*f);
  auto* m = static_cast<Monitor*>(monitor);
  MonitorDescription description;
  {
    std::lock_guard lock(mu_);
    description = m->view.info.description;
  }
  // The system asks for the monitor's modes while announcing it: first the count, then the modes.
  auto driver = this->driver();
  ModesReport report;
  std::vector<MonitorMode> modes;
  // The empty span makes this the counting call. If the driver reports 3 modes, the second call
  // passes room for exactly 3.
  NtStatus status = driver ? driver->parse_monitor_description(description, {}, report) : STATUS_DEVICE_NOT_READY;
  if (status == STATUS_SUCCESS) {
    modes.resize(report.mode_count);
    status = driver->parse_monitor_description(description, modes, report);
  }
  std::uint32_t target = 0;
  bool show = false;
  {
    std::lock_guard lock(mu_);
    m->view.parse_status = status;
    m->view.modes = modes;
    m->view.preferred = report.preferred_index;
    m->view.arrived = true;
    // Ids run upwards from 0x1000 across all adapters, so the second arrival gets 0x1001.
    m->view.os_target_id = next_target_id_++;
    target = m->view.os_target_id;
    // show_arrival indexes the mode list, so an empty one must not get that far.
    show = desktop_ && status == STATUS_SUCCESS && !modes.empty();
  }
  if (show) show_arrival(m);
  return target;
}

void SimIddCx::show_monitors_on(std::shared_ptr<platform::sim::SimComputer> computer) {
  std::lock_guard lock(mu_);
  desktop_ = std::move(computer);
}

namespace {

// The display target an EDID describes: its PNP and product ids and the name of its name
// descriptor (tag 0xFC: up to 13 bytes, ended by a line feed).
void read_edid_ids(std::span<const std::uint8_t> edid, platform::sim::MonitorSpec& spec) {
  // An EDID base block is 128 bytes. Anything shorter marks the ids invalid and leaves the name
  // alone, which also keeps the fixed offsets below in range.
  if (edid.size() < 128) {
    spec.edid_ids_valid = false;
    return;
  }
  // The two ids differ in byte order: bytes 8 and 9 of 0x12 0x34 give 0x1234, while the same bytes
  // at 10 and 11 give 0x3412.
  spec.edid_manufacturer_id = static_cast<std::uint16_t>(edid[8] << 8 | edid[9]);
  spec.edid_product_code_id = static_cast<std::uint16_t>(edid[10] | edid[11] << 8);
  // Visits the four 18-byte descriptors at 54, 72, 90 and 108; the last ends at 126, before the
  // extension count and checksum.
  for (std::size_t d = 54; d + 18 <= 126; d += 18) {
    // A detailed timing starts with a non-zero pixel clock, so two zero bytes mark the other
    // descriptors, whose tag is in the fourth byte.
    if (edid[d] != 0 || edid[d + 1] != 0 || edid[d + 3] != 0xFC) continue;
    std::u16string name;
    for (std::size_t i = d + 5; i < d + 18 && edid[i] != 0x0A; ++i) name.push_back(static_cast<char16_t>(edid[i]));
    while (!name.empty() && name.back() == u' ') name.pop_back();
    spec.friendly_name = std::move(name);
    break;
  }
}

}  // namespace

// Describes the monitor as a target under the lock, announces it to the desktop without the lock,
// then leaves the swap chain to a thread of its own. The mode list must not be empty.
void SimIddCx::show_arrival(Monitor* monitor) {
  std::shared_ptr<platform::sim::SimComputer> desktop;
  platform::sim::MonitorSpec spec;
  std::uint32_t target = 0;
  {
    std::lock_guard lock(mu_);
    desktop = desktop_;
    const SimMonitor& view = monitor->view;
    // A missing or out-of-range preferred index falls back to the first mode: index 5 of 3 modes
    // gives 0.
    const std::size_t preferred = view.preferred.value_or(0) < view.modes.size() ? view.preferred.value_or(0) : 0;
    const SignalInfo& signal = view.modes[preferred].signal;
    spec.rect = {0, 0, static_cast<std::int32_t>(signal.active_width), static_cast<std::int32_t>(signal.active_height)};
    if (signal.v_sync_freq.denominator != 0) {
      // Refresh in thousandths of a hertz, rounded down: 60000/1001 gives 59940. The product is
      // 64-bit because a 32-bit one would overflow for numerators above about 4.29 million.
      spec.refresh_mhz = static_cast<std::uint32_t>(std::uint64_t{signal.v_sync_freq.numerator} * 1000 /
                                                    signal.v_sync_freq.denominator);
    }
    spec.output_technology = view.info.output_technology;
    spec.content = platform::sim::MonitorContent::Animated;
    read_edid_ids(view.edid, spec);
    target = view.os_target_id;
    spec.target_id = target;
  }
  const platform::sim::DriverArrival arrival = desktop->driver_arrival();
  const platform::sim::MonitorId id = desktop->driver_monitor_arrives(target, spec);
  // Id 0 means the desktop did not take the monitor; with no entry in shown_, its deletion leaves
  // the desktop alone.
  if (id == 0) return;
  const auto adapter = desktop->adapter(desktop->adapter_of(id).value_or(0));
  const Luid render = adapter ? adapter->luid : Luid{};
  const bool extend_later = arrival.kind == platform::sim::DriverArrival::Kind::Extend && arrival.after_ms > 0;
  const auto after = std::chrono::milliseconds(arrival.after_ms);
  std::lock_guard lock(mu_);
  // Recorded before the thread starts, which takes a missing entry to mean the monitor was
  // deleted.
  shown_[monitor] = id;
  // The desktop comes onto the monitor, and its swap chain with it, apart from the request that
  // added it, as the system does.
  arrivals_.emplace_back([this, monitor, id, desktop, render, extend_later, after](std::stop_token stop) {
    auto still_shown = [&] {
      std::lock_guard lock(mu_);
      return shown_.contains(monitor);
    };
    if (extend_later) {
      std::mutex mu;
      std::condition_variable_any wake;
      std::unique_lock wait(mu);
      // Nothing notifies this condition, so the wait ends only at the delay or at a stop request.
      // That lets unload join the thread without sitting out the delay.
      wake.wait_for(wait, stop, after, [] { return false; });
      if (stop.stop_requested() || !still_shown()) return;
      desktop->extend_onto(id);
    }
    const auto shown = desktop->monitor(id);
    // Checked again because the monitor may have gone, or may not be part of the desktop, by now;
    // in either case it gets no swap chain.
    if (!shown || !shown->attached || stop.stop_requested() || !still_shown()) return;
    assign_swap_chain(monitor, render);
  });
}

// Valid once, after arrival; otherwise STATUS_INVALID_PARAMETER. The driver's monitor_cleanup has
// run by the time this succeeds. An injected failure changes nothing, so the driver can try again.
NtStatus SimIddCx::monitor_departure(MonitorObject monitor) {
  if (auto f = take_fault(SimCall::MonitorDeparture)) return *f;
  auto* m = static_cast<Monitor*>(monitor);
  {
    std::lock_guard lock(mu_);
    if (!m->view.arrived || m->view.departed || m->view.deleted) return STATUS_INVALID_PARAMETER;
    m->view.departed = true;
  }
  delete_monitor_object(m);
  return STATUS_SUCCESS;
}

void SimIddCx::delete_monitor(MonitorObject monitor) { delete_monitor_object(static_cast<Monitor*>(monitor)); }

// Shared by departure, the driver's own delete, D3Final and unload. The deleted flag is tested and
// set under the lock, so whichever comes first runs the clean-up and the others return.
void SimIddCx::delete_monitor_object(Monitor* monitor) {
  std::optional<platform::sim::MonitorId> shown;
  std::shared_ptr<platform::sim::SimComputer> desktop;
  {
    std::lock_guard lock(mu_);
    if (monitor->view.deleted) return;
    monitor->view.deleted = true;
    if (auto it = shown_.find(monitor); it != shown_.end()) {
      shown = it->second;
      desktop = desktop_;
      // Also tells a waiting arrival thread to give up, through its still_shown check.
      shown_.erase(it);
    }
  }
  if (shown) desktop->remove_monitor(*shown);
  if (auto driver = this->driver()) driver->monitor_cleanup(monitor);
  std::lock_guard lock(mu_);
  // After monitor_cleanup, which may still read the monitor's context.
  contexts_.erase(monitor);
}

HResult SimIddCx::swap_chain_set_device(SwapChainObject swap_chain, const ComPtr<D3dDevice>& device) {
  if (auto f = take_fault(SimCall::SwapChainSetDevice)) return *f;
  std::lock_guard lock(mu_);
  auto* chain = static_cast<SwapChain*>(swap_chain);
  ++chain->stats.set_device_calls;
  chain->device = device;
  // A null device is counted and stored but answered with E_INVALIDARG; acquiring a waiting frame
  // then gives E_FAIL.
  return device ? S_OK : E_INVALIDARG;
}

// Answers E_FAIL for a deleted chain and E_PENDING when no frame waits; otherwise uses up one
// frame and makes a new texture for it. The frame is spent even if the texture then cannot be
// made.
HResult SimIddCx::swap_chain_release_and_acquire_buffer(SwapChainObject swap_chain, AcquiredBuffer& out) {
  if (auto f = take_fault(SimCall::AcquireBuffer)) return *f;
  ComPtr<D3dDevice> device;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    auto* chain = static_cast<SwapChain*>(swap_chain);
    if (chain->stats.deleted) return E_FAIL;
    if (chain->stats.frames_waiting == 0) {
      ++chain->stats.pending_answers;
      return E_PENDING;
    }
    // Tested before `out` is overwritten, so a previous surface left in the caller's
    // AcquiredBuffer counts as held. The driver has to drop it before asking for the next buffer.
    if (!chain->last_surface.expired()) ++chain->stats.surfaces_held_at_acquire;
    --chain->stats.frames_waiting;
    ++chain->stats.acquired;
    device = chain->device;
    id = chain->next_present++;
  }
  if (!device) return E_FAIL;
  // A frame of the desktop, made on the swap chain's device.
  Texture2DDesc desc;
  // A fixed small size, independent of the monitor's mode.
  desc.width = 16;
  desc.height = 16;
  desc.format = dxgi_format::B8G8R8A8_UNORM;
  auto texture = device->create_texture_2d(desc, nullptr);
  if (!texture) return texture.error();
  out.surface = *texture;
  out.present_id = id;
  // The lock was released while the texture was made, because that calls into the graphics device.
  std::lock_guard lock(mu_);
  static_cast<SwapChain*>(swap_chain)->last_surface = out.surface;
  return S_OK;
}

HResult SimIddCx::swap_chain_finished_processing_frame(SwapChainObject swap_chain) {
  if (auto f = take_fault(SimCall::FinishedProcessingFrame)) return *f;
  std::lock_guard lock(mu_);
  ++static_cast<SwapChain*>(swap_chain)->stats.finished;
  return S_OK;
}

// Keeps the record so stats can still be read, but lets go of the driver's device. Later acquires
// answer E_FAIL.
void SimIddCx::delete_swap_chain(SwapChainObject swap_chain) {
  std::lock_guard lock(mu_);
  auto* chain = static_cast<SwapChain*>(swap_chain);
  chain->stats.deleted = true;
  chain->device.reset();
}

std::expected<std::shared_ptr<Event>, std::uint32_t> SimIddCx::create_event(bool manual_reset) {
  if (auto f = take_fault(SimCall::CreateEvent)) return std::unexpected(*f);
  return std::make_shared<Event>(manual_reset);
}

// The caller owns the thread and must join or detach it, since destroying a joinable std::thread
// ends the process.
std::expected<std::thread, std::uint32_t> SimIddCx::create_thread(std::function<void()> routine) {
  if (auto f = take_fault(SimCall::CreateThread)) return std::unexpected(*f);
  return std::thread([routine = std::move(routine)] {
    base::prepare_current_thread();
    routine();
  });
}

std::optional<std::uint64_t> SimIddCx::mmcss_join(std::u16string_view task) {
  std::lock_guard lock(mu_);
  // Narrows each UTF-16 unit to one char, so the recorded name is exact only for ASCII task names.
  std::string name(task.begin(), task.end());
  calls_.push_back("mmcss_join " + name);
  return next_mmcss_++;
}

void SimIddCx::mmcss_revert(std::uint64_t) {
  std::lock_guard lock(mu_);
  calls_.push_back("mmcss_revert");
}

}  // namespace lumaro::platform::iddcx::sim
