// The simulated synthetic pointer devices behind lm_pointer_input_sim: one table per process of
// the devices made, every injection call with its records and outcome, and the failures to give;
// sim_pointer_input() is the facility over it (one per process).
//
// It checks what the system checks: the pointer type and contact count at creation; at injection
// a live handle, a count of 1..max_count, records of the device's type, distinct pointer ids, one
// of DOWN, UPDATE and UP per record, and that a touch contact goes down only when it is up and
// moves in contact or goes up only when it is down. A refused call changes no contact.
//
// Thread-safe (one mutex). Tests call reset() first; the table outlives every handle.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "lumaro/platform/pointer_input.h"

namespace lumaro::platform::pointer_input::sim {

// The facility whose devices live in PointerInputSim::instance().
std::shared_ptr<PointerInputApi> sim_pointer_input();

struct SimPointerDevice {
  SyntheticPointerDevice handle = 0;
  std::uint32_t pointer_type = 0;
  std::uint32_t max_count = 0;
  std::uint32_t feedback_mode = 0;
  bool destroyed = false;
  std::set<std::uint32_t> in_contact;  // touch pointer ids down now
};

// One InjectSyntheticPointerInput call.
struct SimInjection {
  SyntheticPointerDevice device = 0;
  std::uint32_t device_type = 0;  // 0 when the handle was unknown
  std::vector<PointerTypeInfo> records;
  win32::Win32Error error = win32::ERROR_SUCCESS;  // ERROR_SUCCESS when the call was taken
  bool accepted() const { return error == win32::ERROR_SUCCESS; }
};

class PointerInputSim {
 public:
  static PointerInputSim& instance();

  // Forgets devices, injections and pending failures (handles of before stay invalid).
  void reset();

  // The next `times` creations of a `pointer_type` device fail with `error`.
  void fail_create(std::uint32_t pointer_type, win32::Win32Error error, std::uint32_t times = 1);
  // The next `times` injections on a `pointer_type` device fail with `error` (after the handle
  // check, before the others).
  void fail_inject(std::uint32_t pointer_type, win32::Win32Error error, std::uint32_t times = 1);

  // Every device made since reset, in creation order.
  std::vector<SimPointerDevice> devices() const;
  // Devices not destroyed.
  std::vector<SimPointerDevice> live_devices() const;
  std::optional<SimPointerDevice> device(SyntheticPointerDevice handle) const;
  // Every injection call since reset (or the last take), in call order.
  std::vector<SimInjection> injections() const;
  std::vector<SimInjection> take_injections();
  // The handles given to destroy_synthetic_pointer_device, in call order.
  std::vector<SyntheticPointerDevice> destroy_calls() const;
  // Only the accepted ones' records, each call's records in order, flattened.
  std::vector<PointerTypeInfo> accepted_records() const;

  // For the layer's entry points.
  SyntheticPointerDevice create(std::uint32_t pointer_type, std::uint32_t max_count, std::uint32_t feedback_mode,
                                win32::Win32Error& error);
  win32::Win32Error inject(SyntheticPointerDevice device, std::span<const PointerTypeInfo> records);
  void destroy(SyntheticPointerDevice device);

 private:
  PointerInputSim() = default;
  win32::Win32Error check_locked(const SimPointerDevice& device, std::span<const PointerTypeInfo> records) const;

  struct Failure {
    std::uint32_t pointer_type;
    win32::Win32Error error;
    std::uint32_t times;
  };
  static bool take_failure(std::vector<Failure>& failures, std::uint32_t pointer_type, win32::Win32Error& error);

  mutable std::mutex mutex_;
  std::vector<SimPointerDevice> devices_;
  std::vector<SimInjection> injections_;
  std::vector<SyntheticPointerDevice> destroy_calls_;
  std::vector<Failure> create_failures_;
  std::vector<Failure> inject_failures_;
  SyntheticPointerDevice next_handle_ = 0x5000;
};

}  // namespace lumaro::platform::pointer_input::sim
