// The simulated synthetic pointer devices: a table of devices and injections in this process.
#include "lumaro/platform/pointer_input_sim.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "lumaro/platform/pointer_input.h"

using namespace lumaro::platform::win32;

namespace lumaro::platform::pointer_input::sim {

namespace {

// Set by failed calls only and kept per thread, while the table behind it is shared by all
// threads.
thread_local Win32Error last_error = ERROR_SUCCESS;

// The facility over the process's table.
class SimPointerInput final : public PointerInputApi {
 public:
  SyntheticPointerDevice create_synthetic_pointer_device(std::uint32_t pointer_type, std::uint32_t max_count,
                                                         std::uint32_t feedback_mode) override {
    Win32Error error = ERROR_SUCCESS;
    const SyntheticPointerDevice device =
        PointerInputSim::instance().create(pointer_type, max_count, feedback_mode, error);
    // The handle, not error, tells whether creation failed; a success keeps the thread's former
    // error.
    if (device == 0) last_error = error;
    return device;
  }

  bool inject_synthetic_pointer_input(SyntheticPointerDevice device, std::span<const PointerTypeInfo> records) override {
    // The table's mutex is free again when this returns; last_error belongs to the calling thread
    // and needs none.
    const Win32Error error = PointerInputSim::instance().inject(device, records);
    if (error == ERROR_SUCCESS) return true;
    last_error = error;
    return false;
  }

  // Reports nothing, even for an unknown handle; a test sees the call in destroy_calls().
  void destroy_synthetic_pointer_device(SyntheticPointerDevice device) override {
    PointerInputSim::instance().destroy(device);
  }

  Win32Error get_last_error() override { return last_error; }
};

}  // namespace

std::shared_ptr<PointerInputApi> sim_pointer_input() {
  static const auto api = std::make_shared<SimPointerInput>();
  return api;
}

PointerInputSim& PointerInputSim::instance() {
  static PointerInputSim sim;
  return sim;
}

// next_handle_ is left alone, and that is what keeps old handles invalid: if 0x5000 and 0x5001
// were made before, the next device is 0x5002 and no new one answers to the old numbers.
void PointerInputSim::reset() {
  std::lock_guard lock(mutex_);
  devices_.clear();
  injections_.clear();
  destroy_calls_.clear();
  create_failures_.clear();
  inject_failures_.clear();
}

void PointerInputSim::fail_create(std::uint32_t pointer_type, Win32Error error, std::uint32_t times) {
  std::lock_guard lock(mutex_);
  // Entries for one type are used up in the order they were added: two of one error followed by
  // one of another give the first error twice, then the second once.
  create_failures_.push_back({pointer_type, error, times});
}

void PointerInputSim::fail_inject(std::uint32_t pointer_type, Win32Error error, std::uint32_t times) {
  std::lock_guard lock(mutex_);
  inject_failures_.push_back({pointer_type, error, times});
}

// Like the other readers, hands out a copy made under the lock, so a caller can go through it
// while other threads inject. It does not follow later changes.
std::vector<SimPointerDevice> PointerInputSim::devices() const {
  std::lock_guard lock(mutex_);
  return devices_;
}

std::vector<SimPointerDevice> PointerInputSim::live_devices() const {
  std::lock_guard lock(mutex_);
  std::vector<SimPointerDevice> live;
  for (const auto& d : devices_) {
    if (!d.destroyed) live.push_back(d);
  }
  return live;
}

// Also finds a destroyed device, with its flag set; only reset() takes entries out of the table.
std::optional<SimPointerDevice> PointerInputSim::device(SyntheticPointerDevice handle) const {
  std::lock_guard lock(mutex_);
  for (const auto& d : devices_) {
    if (d.handle == handle) return d;
  }
  return std::nullopt;
}

std::vector<SimInjection> PointerInputSim::injections() const {
  std::lock_guard lock(mutex_);
  return injections_;
}

// Swapping empties the log in one step under the lock, so a call made by another thread lands
// either in this batch or in the next. Devices, their contacts and pending failures stay as they
// are.
std::vector<SimInjection> PointerInputSim::take_injections() {
  std::lock_guard lock(mutex_);
  std::vector<SimInjection> taken;
  taken.swap(injections_);
  return taken;
}

// Built from the injection log, so take_injections() empties this view as well.
std::vector<PointerTypeInfo> PointerInputSim::accepted_records() const {
  std::lock_guard lock(mutex_);
  std::vector<PointerTypeInfo> records;
  for (const auto& i : injections_) {
    if (i.accepted()) records.insert(records.end(), i.records.begin(), i.records.end());
  }
  return records;
}

// Uses the first entry of the type and counts it down. With times at 2, the first call leaves 1,
// the second reaches 0 and removes the entry, and the third finds none and returns false with
// error untouched.
bool PointerInputSim::take_failure(std::vector<Failure>& failures, std::uint32_t pointer_type, Win32Error& error) {
  for (auto it = failures.begin(); it != failures.end(); ++it) {
    if (it->pointer_type != pointer_type) continue;
    error = it->error;
    // The erase ends the iterator's life, which is harmless only because the loop is left at once.
    if (--it->times == 0) failures.erase(it);
    return true;
  }
  return false;
}

SyntheticPointerDevice PointerInputSim::create(std::uint32_t pointer_type, std::uint32_t max_count,
                                               std::uint32_t feedback_mode, Win32Error& error) {
  std::lock_guard lock(mutex_);
  // Comes before the planned failures, so an invalid request gets its own error and does not use
  // one up.
  if (!valid_device_request(pointer_type, max_count, feedback_mode)) {
    error = ERROR_INVALID_PARAMETER;
    return 0;
  }
  if (take_failure(create_failures_, pointer_type, error)) return 0;
  SimPointerDevice device;
  device.handle = next_handle_++;
  device.pointer_type = pointer_type;
  device.max_count = max_count;
  device.feedback_mode = feedback_mode;
  devices_.push_back(device);
  return device.handle;
}

// Only reads, and looks at the whole frame before inject() changes a contact. Each record is
// compared with the contacts as they were before the call, which is enough because an id may
// appear once per frame.
Win32Error PointerInputSim::check_locked(const SimPointerDevice& device,
                                         std::span<const PointerTypeInfo> records) const {
  if (!frame_fits_device(device.pointer_type, device.max_count, records)) return ERROR_INVALID_PARAMETER;
  std::set<std::uint32_t> ids;
  for (const auto& r : records) {
    const PointerInfo& info = pointer_info_of(r);
    if (!ids.insert(info.pointer_id).second) return ERROR_INVALID_PARAMETER;
    const std::uint32_t f = info.pointer_flags;
    // Counts the flags set: DOWN with UP gives 2, INRANGE alone gives 0, and both are refused.
    const int transitions =
        ((f & POINTER_FLAG_DOWN) != 0) + ((f & POINTER_FLAG_UPDATE) != 0) + ((f & POINTER_FLAG_UP) != 0);
    if (transitions != 1) return ERROR_INVALID_PARAMETER;
    // Pens are not followed: in_contact is filled for touch devices only, so a pen's up needs no
    // down before it.
    if (r.type == PT_TOUCH) {
      const bool down_now = device.in_contact.contains(info.pointer_id);
      if ((f & POINTER_FLAG_DOWN) != 0 && down_now) return ERROR_INVALID_PARAMETER;
      if ((f & POINTER_FLAG_UP) != 0 && !down_now) return ERROR_INVALID_PARAMETER;
      // An update without INCONTACT passes whether or not the contact is down.
      if ((f & POINTER_FLAG_UPDATE) != 0 && (f & POINTER_FLAG_INCONTACT) != 0 && !down_now) {
        return ERROR_INVALID_PARAMETER;
      }
    }
  }
  return ERROR_SUCCESS;
}

Win32Error PointerInputSim::inject(SyntheticPointerDevice handle, std::span<const PointerTypeInfo> records) {
  std::lock_guard lock(mutex_);
  SimInjection call;
  call.device = handle;
  // Copied before any check, so a refused call is logged with its records too.
  call.records.assign(records.begin(), records.end());
  auto it = std::find_if(devices_.begin(), devices_.end(),
                         [&](const SimPointerDevice& d) { return d.handle == handle && !d.destroyed; });
  // Without a live device there is no type to match, so such a call uses up no planned failure.
  if (handle == 0 || it == devices_.end()) {
    call.error = ERROR_INVALID_HANDLE;
  } else {
    call.device_type = it->pointer_type;
    Win32Error injected = ERROR_SUCCESS;
    // A planned failure takes the place of the record checks: even a bad frame gets the planned
    // error.
    if (take_failure(inject_failures_, it->pointer_type, injected)) {
      call.error = injected;
    } else {
      call.error = check_locked(*it, records);
    }
    // Runs only once the whole frame has passed. A frame with a good down of 0 and a bad up of 1
    // therefore leaves 0 up. Updates change nothing here.
    if (call.error == ERROR_SUCCESS && it->pointer_type == PT_TOUCH) {
      for (const auto& r : records) {
        const PointerInfo& info = r.touch_info.pointer_info;
        if ((info.pointer_flags & POINTER_FLAG_DOWN) != 0) it->in_contact.insert(info.pointer_id);
        if ((info.pointer_flags & POINTER_FLAG_UP) != 0) it->in_contact.erase(info.pointer_id);
      }
    }
  }
  // Kept aside because call is moved into the log before the return.
  const Win32Error error = call.error;
  injections_.push_back(std::move(call));
  return error;
}

std::vector<SyntheticPointerDevice> PointerInputSim::destroy_calls() const {
  std::lock_guard lock(mutex_);
  return destroy_calls_;
}

// Logs the handle first, so unknown and repeated ones show in destroy_calls(). The device stays in
// the table, marked, for devices() to show, while inject() no longer finds it.
void PointerInputSim::destroy(SyntheticPointerDevice handle) {
  std::lock_guard lock(mutex_);
  destroy_calls_.push_back(handle);
  for (auto& d : devices_) {
    if (d.handle == handle && !d.destroyed) {
      d.destroyed = true;
      d.in_contact.clear();
    }
  }
}

}  // namespace lumaro::platform::pointer_input::sim
