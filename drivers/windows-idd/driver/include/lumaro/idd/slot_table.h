// SlotTable: the driver's memory of the (at most four) monitors of one adapter: their state, id,
// key, EDID, modes, framework monitor object and owning file object. The slot index is the
// monitor's connector index.
//
// Not synchronised: the caller holds the device's slot lock, shared for count_used_slots and
// find_modes_by_edid, exclusive for everything else, and never across a call into the display
// class extension. Handles are opaque and compared for identity only. Failures are the NTSTATUS
// values the driver completes the request with.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "lumaro/idd/contract.h"
#include "lumaro/idd/edid.h"
#include "lumaro/idd/mode_list.h"

namespace lumaro::idd {

using FileObject = const void*;  // the file object a request came through
using MonitorObject = void*;     // the display class extension's monitor

enum class SlotState : std::uint8_t { Free = 0, Creating = 1, Active = 2, Departing = 3 };

inline constexpr std::size_t kSlotCount = kMaxMonitors;

// A Free slot is all zero; any other state counts as in use and blocks its key and EDID.
struct MonitorSlot {
  SlotState state = SlotState::Free;
  std::uint32_t monitor_id = 0;  // never 0 while used
  MonitorKey key{{0, 0, 0, 0}, 0, 0, 0};
  std::array<std::uint8_t, kEdidMaxSize> edid{};
  std::uint64_t edid_length = 0;  // 128 or 256
  std::array<ModeEntry, kMaxModes> modes{};
  std::uint64_t mode_count = 0;  // 1 to 16
  MonitorObject monitor = nullptr;  // set after creation
  FileObject owner = nullptr;       // cleared when the monitor becomes an orphan
  bool orphan = false;              // its departure failed after its owner's handle closed

  std::span<const std::uint8_t> edid_view() const { return {edid.data(), static_cast<std::size_t>(edid_length)}; }
  ModeList mode_list() const;
  bool used() const { return state != SlotState::Free; }
  bool operator==(const MonitorSlot&) const = default;
};

// Slot indices in slot order.
struct SlotIndices {
  std::array<std::size_t, kSlotCount> index{};
  std::size_t count = 0;
  const std::size_t* begin() const { return index.data(); }
  const std::size_t* end() const { return index.data() + count; }
  std::size_t size() const { return count; }
  bool empty() const { return count == 0; }
};

struct Reservation {
  std::size_t index = 0;
  std::uint32_t monitor_id = 0;
  bool operator==(const Reservation&) const = default;
};

class SlotTable {
 public:
  // Ids are drawn from `next_id` on; it starts at 1 in the driver.
  explicit SlotTable(std::uint32_t next_id = 1) : next_id_(next_id) {}

  // Checks the inputs (EDID 1 to 256 bytes, 1 to 16 modes: else STATUS_INVALID_PARAMETER),
  // refuses a key or EDID that a used slot already has (STATUS_OBJECT_NAME_COLLISION), takes the
  // lowest free slot (none: STATUS_INSUFFICIENT_RESOURCES), marks it Creating and gives it an id
  // that is neither 0 nor held by a used slot.
  std::expected<Reservation, NtStatus> reserve_slot(const MonitorKey& key, std::span<const std::uint8_t> edid,
                                                    std::span<const ModeEntry> modes, FileObject owner);
  std::expected<Reservation, NtStatus> reserve_slot(const MonitorKey& key, const Edid& edid, const ModeList& modes,
                                                    FileObject owner) {
    return reserve_slot(key, edid.view(), modes.view(), owner);
  }

  // Stores the monitor object of a Creating slot; otherwise nothing.
  void set_monitor_handle(std::size_t index, MonitorObject monitor);
  // Creating to Active; false if the slot is not Creating (it was cleared meanwhile).
  bool activate_slot(std::size_t index);
  // Zeroes the slot whatever its state.
  void free_slot(std::size_t index);
  // The lowest Active slot with that id.
  std::optional<std::size_t> find_active_slot(std::uint32_t monitor_id) const;
  // Active to Departing; true if the slot changed. Other states stay.
  bool begin_departure(std::size_t index);
  // Departing back to Active, owner and orphan mark kept (a failed removal).
  void cancel_departure(std::size_t index);
  // Departing back to Active without an owner and marked orphan (a failed clean-up departure).
  void orphan_slot(std::size_t index);
  // Active slots owned by `file` (none for no file object).
  SlotIndices slots_owned_by(FileObject file) const;
  // Active slots marked orphan.
  SlotIndices orphan_slots() const;
  std::size_t count_used_slots() const;
  // The modes of the lowest used slot whose EDID is exactly `edid` (1 to 256 bytes).
  std::optional<ModeList> find_modes_by_edid(std::span<const std::uint8_t> edid) const;
  // The adapter stopped: every slot zeroed; the id counter keeps its value.
  void clear_slots();

  std::span<const MonitorSlot, kSlotCount> slots() const { return slots_; }
  // Indices of 4 or more give nothing.
  const MonitorSlot* slot(std::size_t index) const { return index < kSlotCount ? &slots_[index] : nullptr; }
  std::uint32_t next_id() const { return next_id_; }
  // Restores a counter (a device record rebuilt, or a test reaching the wrap).
  void set_next_id(std::uint32_t next_id) { next_id_ = next_id; }

 private:
  std::uint32_t draw_id();

  std::array<MonitorSlot, kSlotCount> slots_{};
  std::uint32_t next_id_;
};

}  // namespace lumaro::idd
