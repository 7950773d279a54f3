/*
 * Turns framework callbacks into changes of a slot table per device and of the class extension's
 * monitor objects. device_add links a DeviceRecord to the device as its context, d0_entry starts
 * the adapter, and the adapter's result sets adapter_ready, which adding a monitor requires. An
 * add reserves a slot, creates the monitor, announces its arrival and activates the slot; a
 * removal marks the slot departing, departs the monitor and frees the slot. Mode queries and
 * swap-chain callbacks find their data through the MonitorRecord that is the monitor's context,
 * except parse_monitor_description, which searches the slots by EDID.
 */
#include "lumaro/idd/lumaro_idd.h"

#include <algorithm>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <vector>

#include "lumaro/idd/contract.h"
#include "lumaro/idd/edid.h"
#include "lumaro/idd/mode_list.h"
#include "lumaro/idd/monitor_spec.h"
#include "lumaro/idd/slot_table.h"
#include "lumaro/idd/swap_chain_worker.h"

namespace lumaro::idd {

namespace cx = platform::iddcx;

namespace {

// Owned by Driver::records_. The device's and adapters' contexts are plain pointers to it, so
// device_cleanup clears them before it frees the record.
struct DeviceRecord {
  cx::DeviceObject device = nullptr;
  cx::QueueObject queue = nullptr;
  std::shared_mutex device_lock;  // always taken exclusively
  std::shared_mutex slot_lock;    // guards slots, adapter and adapter_ready
  cx::AdapterObject adapter = nullptr;
  // Set from the initialisation result of the current adapter and cleared by stop_adapter. While
  // it is false no monitor is added and no departure is tried again.
  bool adapter_ready = false;
  SlotTable slots{1};
  // Every adapter whose context points at this record (under the pending-result lock).
  std::vector<cx::AdapterObject> adapters;
};

// Made by add_monitor, held only as the monitor's context and deleted by monitor_cleanup.
struct MonitorRecord {
  cx::MonitorObject monitor = nullptr;
  // A copy of the slot's modes, written before the record becomes the context and not changed
  // afterwards, so the monitor's mode queries read it without a lock.
  ModeList modes;
  std::mutex worker_mu;  // assignment, unassignment and clean-up of the worker
  std::unique_ptr<SwapChainWorker> worker;
};

// Builds a signal without blanking: the totals equal the active size. For 1920 x 1080 at 60000 mHz
// the pixel rate is 1920 * 1080 * 60000 / 1000 = 124416000, the line rate 64800000/1000 = 64800 Hz
// and the frame rate 60000/1000 = 60 Hz.
cx::SignalInfo signal_of(const ModeEntry& mode) {
  cx::SignalInfo s;
  // Widened before multiplying, since the product ahead of the division is 124416000000 in that
  // example and does not fit 32 bits.
  s.pixel_rate = static_cast<std::uint64_t>(mode.width) * mode.height * mode.refresh_millihertz / 1000;
  s.h_sync_freq = {mode.height * mode.refresh_millihertz, 1000};
  s.v_sync_freq = {mode.refresh_millihertz, 1000};
  s.active_width = s.total_width = mode.width;
  s.active_height = s.total_height = mode.height;
  s.video_standard = cx::kVideoStandardOther;
  s.scanline_ordering = cx::kScanlineProgressive;
  return s;
}

cx::AdapterCaps adapter_caps() {
  cx::AdapterCaps caps;
  caps.flags = 0;
  caps.max_display_pipeline_rate = 0;
  caps.max_monitors_supported = kMaxMonitors;
  caps.static_desktop_reencode_frame_count = 0;
  caps.diagnostics.transmission_type = 3;
  caps.diagnostics.friendly_name = u"Lumaro";
  caps.diagnostics.model_name = u"Lumaro Virtual Display";
  caps.diagnostics.manufacturer_name = u"Quelmark";
  caps.diagnostics.hardware_version[0] = 1;
  caps.diagnostics.firmware_version[0] = 1;
  caps.diagnostics.gamma_support = 1;
  return caps;
}

class Driver final : public cx::DriverCallbacks {
 public:
  explicit Driver(cx::ClassExtension& cx) : cx_(cx) {}

  // --- Framework ----------------------------------------------------------------------------

  platform::win32::NtStatus device_add(cx::DeviceObject device) override {
    if (platform::win32::NtStatus st = cx_.device_create(device); !nt_success(st)) return st;
    // The nothrow form gives null when memory runs out, which becomes a status; an exception would
    // leave through the framework's callback.
    auto record = std::unique_ptr<DeviceRecord>(new (std::nothrow) DeviceRecord);
    if (!record) return STATUS_INSUFFICIENT_RESOURCES;
    record->device = device;
    DeviceRecord* raw = record.get();
    {
      std::unique_lock list(list_lock_);
      records_.push_front(std::move(record));
    }
    // From here the callbacks can find the record. A failure further down leaves it listed and
    // linked, and device_cleanup is what frees it.
    cx_.set_context(device, raw);
    if (platform::win32::NtStatus st = cx_.device_initialize(device); !nt_success(st)) return st;
    auto queue = cx_.queue_create(device);
    if (!queue) return queue.error();
    // Until this is set, device_io_control answers STATUS_DEVICE_NOT_READY, as it has no queue to
    // forward to.
    raw->queue = *queue;
    return cx_.create_device_interface(device, kInterfaceClass);
  }

  platform::win32::NtStatus d0_entry(cx::DeviceObject device) override {
    auto* record = device_record(device);
    if (!record) return STATUS_DEVICE_NOT_READY;
    return init_adapter(*record);
  }

  platform::win32::NtStatus d0_exit(cx::DeviceObject device, cx::PowerState target) override {
    // Other power states keep the adapter and its monitors, and the next d0_entry finds the
    // adapter still there.
    if (target == cx::PowerState::D3Final) stop_adapter(device);
    return STATUS_SUCCESS;
  }

  platform::win32::NtStatus release_hardware(cx::DeviceObject device) override {
    // After a D3Final exit this is a second stop, which just sets the same cleared state again.
    stop_adapter(device);
    return STATUS_SUCCESS;
  }

  void device_cleanup(cx::DeviceObject device) override {
    auto* record = device_record(device);
    // Cleared first, so callbacks that look the device up from now on find no record.
    cx_.set_context(device, nullptr);
    if (!record) return;
    {
      // A late initialisation result for one of its adapters must not find the freed record.
      std::lock_guard pending(pending_lock_);
      for (auto adapter : record->adapters) cx_.set_context(adapter, nullptr);
    }
    // Exclusive, because parse_monitor_description walks the list under the shared lock and must
    // not meet a record being freed.
    std::unique_lock list(list_lock_);
    records_.remove_if([&](const auto& r) { return r.get() == record; });
  }

  void file_cleanup(cx::FileObject file) override {
    auto* record = device_record(cx_.file_device(file));
    if (!record) return;
    remove_file_monitors(*record, file);
  }

  void queue_device_control(cx::QueueObject queue, cx::ControlRequest& request) override {
    auto* record = device_record(cx_.queue_device(queue));
    if (!record) {
      request.complete(STATUS_DEVICE_NOT_READY, 0);
      return;
    }
    handle_device_control(*record, request);
  }

  void monitor_cleanup(cx::MonitorObject monitor) override {
    auto* record = static_cast<MonitorRecord*>(cx_.context(monitor));
    if (!record) return;
    {
      // The guard has a block of its own because the mutex is part of the record: it must be
      // unlocked before the delete below. Resetting the worker ends its thread first.
      std::lock_guard lock(record->worker_mu);
      record->worker.reset();
    }
    cx_.set_context(monitor, nullptr);
    delete record;
  }

  void driver_cleanup() override { cx_.trace_unregister(); }

  // --- Class extension ----------------------------------------------------------------------

  void device_io_control(cx::DeviceObject device, cx::ControlRequest& request) override {
    auto* record = device_record(device);
    if (!record) {
      request.complete(STATUS_DEVICE_NOT_READY, 0);
      return;
    }
    // Stays as it is when the device has no queue yet; otherwise the result of forwarding replaces
    // it.
    platform::win32::NtStatus status = STATUS_DEVICE_NOT_READY;
    if (record->queue) {
      status = cx_.forward_to_queue(request, record->queue);
      // A forwarded request is completed later by handle_device_control; completing it here as
      // well would complete it twice.
      if (nt_success(status)) return;
    }
    trace("IoctlForwardFailed", {{"Status", status}});
    request.complete(status, 0);
  }

  platform::win32::NtStatus parse_monitor_description(const cx::MonitorDescription& description,
                                                      std::span<cx::MonitorMode> out,
                                                      cx::ModesReport& report) override {
    if (description.type != cx::kDescriptionTypeEdid || description.data.empty() ||
        description.data.size() > kEdidMaxSize) {
      return STATUS_INVALID_PARAMETER;
    }
    std::optional<ModeList> modes;
    {
      // The call names no device, just an EDID, so the records are searched, newest first, until
      // one has a slot with these bytes. The modes are copied out, so both locks are released
      // before the output is filled.
      std::shared_lock list(list_lock_);
      for (auto& record : records_) {
        std::shared_lock slots(record->slot_lock);
        modes = record->slots.find_modes_by_edid(description.data);
        if (modes) break;
      }
    }
    if (!modes) return STATUS_INVALID_PARAMETER;
    report.mode_count = static_cast<std::uint32_t>(modes->count);
    // An empty buffer asks for the count alone. With 5 modes, an empty buffer gives success and a
    // count of 5, a buffer of 3 gives STATUS_BUFFER_TOO_SMALL, and a buffer of 5 or more is
    // filled.
    if (out.size() < modes->count) return out.empty() ? STATUS_SUCCESS : STATUS_BUFFER_TOO_SMALL;
    for (std::size_t i = 0; i < modes->count; ++i) {
      out[i] = cx::MonitorMode{56, cx::kModeOriginMonitorDescriptor, signal_of(modes->entries[i])};
    }
    report.preferred_index = 0;
    return STATUS_SUCCESS;
  }

  void adapter_init_finished(cx::AdapterObject adapter, platform::win32::NtStatus status) override {
    DeviceRecord* record = nullptr;
    {
      std::lock_guard pending(pending_lock_);
      record = static_cast<DeviceRecord*>(cx_.context(adapter));
      // The result can arrive before init_adapter has linked the adapter to its record. It is then
      // parked, and init_adapter picks it up. Both sides look under pending_lock_, so a result is
      // either parked before the link or finds the record after it.
      if (!record) {
        pending_adapter_ = adapter;
        pending_status_ = status;
        return;
      }
    }
    apply_init_result(*record, adapter, status);
  }

  platform::win32::NtStatus adapter_commit_modes(cx::AdapterObject) override { return STATUS_SUCCESS; }

  // Answers from the monitor's own record instead of an EDID search; the rules for an empty or
  // short buffer are those of parse_monitor_description.
  platform::win32::NtStatus monitor_get_default_modes(cx::MonitorObject monitor, std::span<cx::MonitorMode> out,
                                                      cx::ModesReport& report) override {
    auto* record = static_cast<MonitorRecord*>(cx_.context(monitor));
    if (!record) return STATUS_INVALID_PARAMETER;
    report.mode_count = static_cast<std::uint32_t>(record->modes.count);
    if (out.empty()) return STATUS_SUCCESS;
    if (out.size() < record->modes.count) return STATUS_BUFFER_TOO_SMALL;
    for (std::size_t i = 0; i < record->modes.count; ++i) {
      out[i] = cx::MonitorMode{56, cx::kModeOriginDriver, signal_of(record->modes.entries[i])};
    }
    report.preferred_index = 0;
    return STATUS_SUCCESS;
  }

  platform::win32::NtStatus monitor_query_target_modes(cx::MonitorObject monitor, std::span<cx::TargetMode> out,
                                                       cx::ModesReport& report) override {
    auto* record = static_cast<MonitorRecord*>(cx_.context(monitor));
    if (!record) return STATUS_INVALID_PARAMETER;
    report.mode_count = static_cast<std::uint32_t>(record->modes.count);
    // Unlike the other two mode queries, a short buffer is no error here: the count is reported,
    // nothing is written and the call succeeds.
    if (out.size() < record->modes.count) return STATUS_SUCCESS;
    for (std::size_t i = 0; i < record->modes.count; ++i) {
      cx::TargetMode mode{64, signal_of(record->modes.entries[i]), 0};
      // signal_of leaves the divider at its default; only target modes set it.
      mode.signal.v_sync_freq_divider = 1;
      out[i] = mode;
    }
    return STATUS_SUCCESS;
  }

  platform::win32::NtStatus assign_swap_chain(cx::MonitorObject monitor, cx::SwapChainObject swap_chain,
                                              std::shared_ptr<cx::Event> new_frame,
                                              platform::win32::Luid render_adapter) override {
    auto* record = static_cast<MonitorRecord*>(cx_.context(monitor));
    if (!record) {
      // Without a record there is no worker to own the swap chain, so it is deleted here.
      cx_.delete_swap_chain(swap_chain);
      return STATUS_SUCCESS;
    }
    std::lock_guard lock(record->worker_mu);
    // Stops the old worker and waits for its thread before the new one starts, so a monitor does
    // not have two workers running at once.
    record->worker.reset();
    // When start gives nothing it has already deleted the swap chain; the monitor then stays
    // without a worker and the callback still reports success. The lambda keeps `this`, so the
    // driver object must outlive its workers.
    record->worker = SwapChainWorker::start(cx_, swap_chain, std::move(new_frame), render_adapter,
                                            [this](const cx::TraceEvent& event) { write(event); });
    return STATUS_SUCCESS;
  }

  platform::win32::NtStatus unassign_swap_chain(cx::MonitorObject monitor) override {
    auto* record = static_cast<MonitorRecord*>(cx_.context(monitor));
    if (!record) return STATUS_SUCCESS;
    std::lock_guard lock(record->worker_mu);
    record->worker.reset();
    return STATUS_SUCCESS;
  }

 private:
  DeviceRecord* device_record(cx::DeviceObject device) const {
    return device ? static_cast<DeviceRecord*>(cx_.context(device)) : nullptr;
  }

  void write(const cx::TraceEvent& event) {
    if (cx_.trace_level() >= kTraceLevelVerbose) cx_.trace_write(event);
  }
  void trace(std::string name, std::vector<cx::TraceField> fields = {}) {
    write(cx::TraceEvent{std::move(name), std::move(fields), kTraceLevelVerbose});
  }

  // --- Adapter ------------------------------------------------------------------------------

  platform::win32::NtStatus init_adapter(DeviceRecord& record) {
    {
      std::shared_lock slots(record.slot_lock);
      // Returning to D0 after a state other than D3Final finds the adapter in place and keeps it,
      // and with it the slots.
      if (record.adapter) return STATUS_SUCCESS;
    }
    auto adapter = cx_.adapter_init_async(record.device, adapter_caps());
    const platform::win32::NtStatus status = adapter ? STATUS_SUCCESS : adapter.error();
    trace("AdapterInit", {{"Status", status}});
    if (!adapter) return status;
    {
      std::unique_lock slots(record.slot_lock);
      // Stored before the context is linked: apply_init_result compares against this field, and a
      // result that came right after the link would otherwise be taken as stale and leave the
      // adapter unready.
      record.adapter = *adapter;
    }
    std::optional<platform::win32::NtStatus> parked;
    {
      std::lock_guard pending(pending_lock_);
      cx_.set_context(*adapter, &record);
      // Kept even after stop_adapter has dropped the adapter, because a late result could still
      // follow the adapter's context to this record; device_cleanup clears the contexts listed
      // here.
      record.adapters.push_back(*adapter);
      if (pending_adapter_ == *adapter) {
        parked = pending_status_;
        pending_adapter_ = nullptr;
      }
    }
    // Applied after pending_lock_ is released, so that lock is not held while the slot lock is
    // taken.
    if (parked) apply_init_result(record, *adapter, *parked);
    return STATUS_SUCCESS;
  }

  void apply_init_result(DeviceRecord& record, cx::AdapterObject adapter, platform::win32::NtStatus status) {
    trace("AdapterInitFinished", {{"Status", status}});
    bool stale = false;
    {
      std::unique_lock slots(record.slot_lock);
      // A result for an adapter that was stopped or replaced in the meantime must not make the
      // present one look ready or failed.
      if (record.adapter == adapter) {
        record.adapter_ready = nt_success(status);
      } else {
        stale = true;
      }
    }
    if (stale) trace("StaleAdapterInitFinished");
  }

  void stop_adapter(cx::DeviceObject device) {
    trace("DeviceStopping");
    auto* record = device_record(device);
    if (!record) return;
    // Waits for a control request or handle clean-up in progress, so the slots are not cleared
    // halfway through an add or a removal.
    std::unique_lock dev(record->device_lock);
    std::unique_lock slots(record->slot_lock);
    // The slots are dropped without departure calls. The MonitorRecords are not touched here;
    // monitor_cleanup frees them.
    record->slots.clear_slots();
    record->adapter_ready = false;
    record->adapter = nullptr;
  }

  // --- Control requests ---------------------------------------------------------------------

  void handle_device_control(DeviceRecord& record, cx::ControlRequest& request) {
    std::unique_lock dev(record.device_lock);
    // Runs before the request is handled, so a slot whose departure now succeeds is already free
    // for an add and no longer in the count a query reports.
    retry_orphan_departures(record);
    // The answer for an unknown control code, which reaches the default case below.
    platform::win32::NtStatus status = STATUS_INVALID_DEVICE_REQUEST;
    std::uint32_t information = 0;
    switch (request.code()) {
      case IOCTL_QUERY_DRIVER: {
        status = check_query_driver(request.output_length());
        if (!nt_success(status)) break;
        auto out = request.retrieve_output(kDriverInfoSize);
        if (!out) {
          status = out.error();
          break;
        }
        DriverInfo info;
        {
          std::shared_lock slots(record.slot_lock);
          info.monitors_in_use = static_cast<std::uint32_t>(record.slots.count_used_slots());
        }
        auto bytes = encode(info);
        std::copy(bytes.begin(), bytes.end(), out->begin());
        information = kDriverInfoSize;
        break;
      }
      case IOCTL_ADD_MONITOR: {
        // The whole input is fetched, so the 104-byte form's physical size is read from the
        // fetched buffer, never past it.
        std::span<const std::uint8_t> input;
        // A shorter input is not fetched; the check below gets an empty span and decides the
        // status.
        if (request.input_length() >= kAddRequestSize) {
          auto in = request.retrieve_input(kAddRequestSize);
          if (!in) {
            status = in.error();
            break;
          }
          input = in->first(std::min(in->size(), request.input_length()));
        }
        auto checked = check_add_monitor(input, request.output_length());
        if (!checked) {
          status = checked.error();
          break;
        }
        // Fetched before the monitor is made: if the reply had nowhere to go, the caller would own
        // a monitor whose id it never learned.
        auto out = request.retrieve_output(kAddReplySize);
        if (!out) {
          status = out.error();
          break;
        }
        auto reply = add_monitor(record, *checked, request.file_object());
        if (!reply) {
          status = reply.error();
          break;
        }
        auto bytes = encode(*reply);
        std::copy(bytes.begin(), bytes.end(), out->begin());
        status = STATUS_SUCCESS;
        information = kAddReplySize;
        break;
      }
      case IOCTL_REMOVE_MONITOR: {
        std::span<const std::uint8_t> input;
        if (request.input_length() >= kRemoveRequestSize) {
          auto in = request.retrieve_input(kRemoveRequestSize);
          if (!in) {
            status = in.error();
            break;
          }
          input = in->first(std::min(in->size(), request.input_length()));
        }
        auto checked = check_remove_monitor(input);
        if (!checked) {
          status = checked.error();
          break;
        }
        status = remove_monitor(record, checked->monitor_id, request.file_object());
        break;
      }
      default:
        break;
    }
    // The one place where a handled request is completed; the cases above leave the switch with a
    // status instead of returning. A failure reports no bytes.
    request.complete(status, nt_success(status) ? information : 0);
  }

  bool closing(cx::FileObject file) const { return cx_.context(file) == &closing_mark_; }

  std::expected<AddMonitorReply, platform::win32::NtStatus> add_monitor(DeviceRecord& record,
                                                                        const AddMonitorRequest& request,
                                                                        cx::FileObject file) {
    // A request can still be waiting when its handle's clean-up runs. A monitor added after that
    // would have no clean-up left to depart it, so the add is refused.
    if (!file || closing(file)) {
      const platform::win32::NtStatus status = file ? STATUS_FILE_CLOSED : STATUS_INVALID_DEVICE_REQUEST;
      trace("AddMonitorRefused", {{"Status", status}});
      return std::unexpected(status);
    }
    cx::AdapterObject adapter = nullptr;
    {
      std::shared_lock slots(record.slot_lock);
      if (!record.adapter_ready || !record.adapter) return std::unexpected(STATUS_DEVICE_NOT_READY);
      // The copy stays valid after the slot lock is released: the caller holds the device lock,
      // which stop_adapter needs before it can drop the adapter.
      adapter = record.adapter;
    }
    const MonitorSpec spec = monitor_spec(request);
    auto edid = build_edid(spec);
    if (!edid) return std::unexpected(STATUS_INVALID_PARAMETER);
    const ModeList modes = build_mode_list(spec);

    Reservation reservation;
    {
      std::unique_lock slots(record.slot_lock);
      // The slot takes the EDID and modes before the monitor exists, so parse_monitor_description
      // can find them as soon as Windows asks. The reservation also gives the index that becomes
      // the connector number.
      auto reserved = record.slots.reserve_slot(request.key, *edid, modes, file);
      if (!reserved) {
        trace("AddMonitorRefused", {{"Status", reserved.error()}});
        return std::unexpected(reserved.error());
      }
      reservation = *reserved;
    }
    // Takes the slot lock itself, so it must be called with that lock released.
    auto free_slot = [&] {
      std::unique_lock slots(record.slot_lock);
      record.slots.free_slot(reservation.index);
    };

    cx::MonitorInfo info;
    info.output_technology = cx::kOutputTechnologyHdmi;
    info.connector_index = static_cast<std::uint32_t>(reservation.index);
    info.description = {cx::kDescriptionTypeEdid, edid->view()};
    info.container_id = container_id(request.key);
    auto monitor = cx_.monitor_create(adapter, info);
    if (!monitor) {
      trace("MonitorCreateFailed", {{"Status", monitor.error()}});
      free_slot();
      return std::unexpected(monitor.error());
    }

    auto* monitor_record = new (std::nothrow) MonitorRecord;
    if (!monitor_record) {
      cx_.delete_monitor(*monitor);
      free_slot();
      return std::unexpected(STATUS_INSUFFICIENT_RESOURCES);
    }
    monitor_record->monitor = *monitor;
    monitor_record->modes = modes;
    // Set before the arrival, since the mode and swap-chain callbacks that may follow it look the
    // record up through this context.
    cx_.set_context(*monitor, monitor_record);
    {
      std::unique_lock slots(record.slot_lock);
      record.slots.set_monitor_handle(reservation.index, *monitor);
    }

    auto target = cx_.monitor_arrival(*monitor);
    if (!target) {
      trace("MonitorArrivalFailed", {{"Status", target.error()}});
      // The record is not deleted here: it is already the monitor's context, and monitor_cleanup
      // deletes it. A delete here as well would free it twice.
      cx_.delete_monitor(*monitor);
      free_slot();
      return std::unexpected(target.error());
    }
    {
      std::unique_lock slots(record.slot_lock);
      if (!record.slots.activate_slot(reservation.index)) return std::unexpected(STATUS_DEVICE_NOT_READY);
    }
    AddMonitorReply reply;
    reply.monitor_id = reservation.monitor_id;
    trace("MonitorAdded", {{"MonitorId", reservation.monitor_id},
                           {"Connector", static_cast<std::uint32_t>(reservation.index)},
                           {"Width", request.width},
                           {"Height", request.height},
                           {"RefreshMillihertz", request.refresh_millihertz},
                           {"OsTargetId", *target},
                           {"Modes", static_cast<std::uint32_t>(modes.count)}});
    return reply;
  }

  // Only the handle that added a monitor removes it; an orphan, whose owner is gone, any handle.
  // Another handle's monitor is not found, so hosts sharing the driver cannot take each other's.
  platform::win32::NtStatus remove_monitor(DeviceRecord& record, std::uint32_t monitor_id, cx::FileObject file) {
    std::size_t index = 0;
    cx::MonitorObject monitor = nullptr;
    {
      std::unique_lock slots(record.slot_lock);
      auto found = record.slots.find_active_slot(monitor_id);
      if (!found) return STATUS_NOT_FOUND;
      const FileObject owner = record.slots.slot(*found)->owner;
      if (owner != nullptr && owner != file) return STATUS_NOT_FOUND;
      index = *found;
      monitor = record.slots.slot(index)->monitor;
      // Marked before the slot lock is released, so the slot is no longer plainly active while the
      // departure call runs without the lock.
      record.slots.begin_departure(index);
    }
    const platform::win32::NtStatus status = cx_.monitor_departure(monitor);
    {
      std::unique_lock slots(record.slot_lock);
      if (nt_success(status)) {
        record.slots.free_slot(index);
      } else {
        // The monitor is still there after a failed departure, so its slot is kept instead of
        // being freed for another monitor.
        record.slots.cancel_departure(index);
      }
    }
    trace("MonitorRemoved", {{"MonitorId", monitor_id}, {"Status", status}});
    return status;
  }

  // Holds what depart_all needs, copied under the slot lock so the lock can be released before the
  // departure calls.
  struct Departing {
    std::size_t index;
    cx::MonitorObject monitor;
  };

  // Under the slot lock: the collected slots' monitors, each set Departing.
  std::vector<Departing> begin_departures(DeviceRecord& record, const SlotIndices& indices) {
    std::vector<Departing> out;
    for (std::size_t index : indices) {
      out.push_back({index, record.slots.slot(index)->monitor});
      record.slots.begin_departure(index);
    }
    return out;
  }

  void depart_all(DeviceRecord& record, const std::vector<Departing>& departing, const char* event) {
    for (const auto& d : departing) {
      const platform::win32::NtStatus status = cx_.monitor_departure(d.monitor);
      {
        std::unique_lock slots(record.slot_lock);
        if (nt_success(status)) {
          record.slots.free_slot(d.index);
        } else {
          // An orphan has lost its owner but keeps its slot. The next control request or handle
          // clean-up on the device tries it again while the adapter is ready, and remove_monitor
          // accepts it from any handle.
          record.slots.orphan_slot(d.index);
        }
      }
      trace(event, {{"Status", status}});
    }
  }

  void retry_orphan_departures(DeviceRecord& record) {
    std::vector<Departing> departing;
    {
      std::unique_lock slots(record.slot_lock);
      // Without a ready adapter no slot is marked departing, so the orphans stay as they are for a
      // later try.
      if (!record.adapter_ready) return;
      departing = begin_departures(record, record.slots.orphan_slots());
    }
    depart_all(record, departing, "OrphanRemovalRetried");
  }

  void remove_file_monitors(DeviceRecord& record, cx::FileObject file) {
    // Waits for an add in progress on this handle, so its monitor is in the table when the owned
    // slots are collected below.
    std::unique_lock dev(record.device_lock);
    // Set under the device lock and ahead of the early return, so later adds through this handle
    // are refused even when the adapter is not ready. Only the address is compared, so casting
    // away const writes nothing.
    cx_.set_context(file, const_cast<char*>(&closing_mark_));
    // Comes before the handle's own departures, so one that fails below is not tried twice in the
    // same clean-up.
    retry_orphan_departures(record);
    std::vector<Departing> departing;
    {
      std::unique_lock slots(record.slot_lock);
      if (!record.adapter_ready) return;
      departing = begin_departures(record, record.slots.slots_owned_by(file));
    }
    depart_all(record, departing, "MonitorRemovedOnClose");
  }

  cx::ClassExtension& cx_;
  std::shared_mutex list_lock_;
  std::list<std::unique_ptr<DeviceRecord>> records_;  // newest first
  // Guards the parked result, the adapters' contexts and the lists of adapters in the records.
  std::mutex pending_lock_;
  // The adapter whose result came before its context was linked, or null; pending_status_ has
  // meaning only while this is set.
  cx::AdapterObject pending_adapter_ = nullptr;
  platform::win32::NtStatus pending_status_ = STATUS_SUCCESS;
  // A file object's context points here once its clean-up has begun.
  const char closing_mark_ = 1;
};

}  // namespace

platform::win32::NtStatus driver_entry(cx::ClassExtension& cx) {
  // Without a registered provider the driver runs on, its events unwritten.
  (void)cx.trace_register(kTraceProviderName);
  auto driver = std::make_shared<Driver>(cx);
  const platform::win32::NtStatus status = cx.driver_create(driver);
  // A driver that was not created is not left with its trace provider registered.
  if (!nt_success(status)) cx.trace_unregister();
  return status;
}

}  // namespace lumaro::idd
