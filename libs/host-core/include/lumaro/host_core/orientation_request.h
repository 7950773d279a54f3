// OrientationRequest: one session's shared record of a pending orientation change, asked by the
// user through the engine or following the device's own rotation. The session's input thread
// takes it, turns the device and ends the session, so the next session opens the monitor in the
// new orientation. Shared (std::shared_ptr) by the engine, the input thread and the session's
// observer; the pending and the decided change each sit under their own lock, never held
// together. `decide` is called without a lock held.
//
// OrientationMemory: the orientation last chosen per device (by its 32-byte key), one per host,
// under one lock; offered to the session code as the OrientationStore table.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "lumaro/protocol/session_messages.h"

namespace lumaro::host_core {

using protocol::Orientation;
using protocol::OrientationSetting;

using DeviceKey = std::array<std::uint8_t, 32>;

class OrientationRequest {
 public:
  // Given the orientation the device reports, the setting the session should change to, or
  // nothing.
  using Decide = std::function<std::optional<OrientationSetting>(Orientation)>;

  OrientationRequest(OrientationSetting running, Decide decide)
      : decide_(std::move(decide)), running_(running) {}

  // The device's OrientationReport: when the session follows the rotation and the report
  // differs from the running orientation, asks `decide` and requests its answer.
  void device_reported(Orientation reported);
  // Sets `setting` as pending and answers true; when it is the running setting, clears any
  // pending change and answers false.
  bool request(OrientationSetting setting);
  // The pending change, once (it is remembered as decided).
  std::optional<OrientationSetting> take_pending();
  // The orientation of the change taken last, if any.
  std::optional<Orientation> decided_orientation() const;

  OrientationSetting running() const { return running_; }

 private:
  const Decide decide_;
  const OrientationSetting running_;
  mutable std::mutex pending_mutex_;  // lock A
  std::optional<OrientationSetting> pending_;
  mutable std::mutex decided_mutex_;  // lock B
  std::optional<OrientationSetting> decided_;
};

struct RememberedOrientation {
  Orientation orientation = Orientation::landscape;
  bool remembered = false;  // get: the memory is enabled; set: it was stored
  bool operator==(const RememberedOrientation&) const = default;
};

// The table through which session code reaches the per-device orientation memory, in slot order.
class OrientationStore {
 public:
  virtual ~OrientationStore() = default;
  virtual RememberedOrientation get(const DeviceKey& device) = 0;
  // Kept for the table's layout; does nothing.
  virtual void reserved() = 0;
  virtual std::optional<RememberedOrientation> set(const DeviceKey& device, Orientation orientation) = 0;
};

class OrientationMemory final : public OrientationStore {
 public:
  OrientationMemory(bool enabled, Orientation fallback) : enabled_(enabled), default_(fallback) {}

  // Enabled: the device's remembered orientation (the default when none) and true. Disabled: the
  // default and false.
  RememberedOrientation get(const DeviceKey& device) override;
  void reserved() override {}
  // Enabled: remembers it and answers it with true. Disabled: stores nothing, answers nothing.
  std::optional<RememberedOrientation> set(const DeviceKey& device, Orientation orientation) override;

 private:
  const bool enabled_;
  const Orientation default_;
  std::mutex mutex_;
  std::map<DeviceKey, Orientation> remembered_;
};

}  // namespace lumaro::host_core
