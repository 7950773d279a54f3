/*
 * Keeps the driver's monitors in a fixed set of slots, each with its key, EDID, modes, owner and
 * id. reserve_slot fills a free slot as Creating, set_monitor_handle adds the handle, and
 * activate_slot makes it Active. Removal goes through begin_departure to Departing, and then to
 * free_slot, or back to Active by cancel_departure or orphan_slot. The transition methods check
 * the current state and leave the slot alone when it does not match.
 */
#include "lumaro/idd/slot_table.h"

#include <algorithm>

namespace lumaro::idd {

ModeList MonitorSlot::mode_list() const {
  ModeList list;
  list.count = static_cast<std::size_t>(std::min<std::uint64_t>(mode_count, kMaxModes));
  std::copy_n(modes.begin(), list.count, list.entries.begin());
  return list;
}

// Input is checked first, then collisions, then room, so a duplicate is reported as such even in a
// full table. A refusal returns before draw_id and spends no id.
std::expected<Reservation, NtStatus> SlotTable::reserve_slot(const MonitorKey& key, std::span<const std::uint8_t> edid,
                                                             std::span<const ModeEntry> modes, FileObject owner) {
  if (edid.empty() || edid.size() > kEdidMaxSize || modes.empty() || modes.size() > kMaxModes) {
    return std::unexpected(STATUS_INVALID_PARAMETER);
  }
  std::optional<std::size_t> free;
  for (std::size_t i = 0; i < kSlotCount; ++i) {
    const MonitorSlot& s = slots_[i];
    if (!s.used()) {
      if (!free) free = i;
      continue;
    }
    // EDIDs must differ among used slots because find_modes_by_edid has nothing else to tell
    // monitors apart. The scan goes on past a free slot so that later slots are compared too.
    if (s.key == key || std::ranges::equal(s.edid_view(), edid)) return std::unexpected(STATUS_OBJECT_NAME_COLLISION);
  }
  if (!free) return std::unexpected(STATUS_INSUFFICIENT_RESOURCES);

  MonitorSlot& slot = slots_[*free];
  // Resetting first clears the handle, the orphan mark and the array tails that the copies below
  // do not reach.
  slot = MonitorSlot{};
  slot.state = SlotState::Creating;
  slot.monitor_id = draw_id();
  slot.key = key;
  std::ranges::copy(edid, slot.edid.begin());
  slot.edid_length = edid.size();
  std::ranges::copy(modes, slot.modes.begin());
  slot.mode_count = modes.size();
  slot.owner = owner;
  return Reservation{*free, slot.monitor_id};
}

// Ids run from 1 to UINT32_MAX and wrap back to 1. Zero can come up only as a value the counter
// was set to, and is skipped.
std::uint32_t SlotTable::draw_id() {
  // At most three other slots hold ids, so a few draws always find a free one.
  for (;;) {
    const std::uint32_t candidate = next_id_;
    next_id_ = next_id_ == UINT32_MAX ? 1 : next_id_ + 1;
    if (candidate == 0) continue;
    const bool held = std::ranges::any_of(slots_, [&](const MonitorSlot& s) {
      return s.used() && s.monitor_id == candidate;
    });
    if (!held) return candidate;
  }
}

void SlotTable::set_monitor_handle(std::size_t index, MonitorObject monitor) {
  if (index < kSlotCount && slots_[index].state == SlotState::Creating) slots_[index].monitor = monitor;
}

bool SlotTable::activate_slot(std::size_t index) {
  if (index >= kSlotCount || slots_[index].state != SlotState::Creating) return false;
  slots_[index].state = SlotState::Active;
  return true;
}

void SlotTable::free_slot(std::size_t index) {
  if (index < kSlotCount) slots_[index] = MonitorSlot{};
}

std::optional<std::size_t> SlotTable::find_active_slot(std::uint32_t monitor_id) const {
  for (std::size_t i = 0; i < kSlotCount; ++i) {
    if (slots_[i].state == SlotState::Active && slots_[i].monitor_id == monitor_id) return i;
  }
  return std::nullopt;
}

bool SlotTable::begin_departure(std::size_t index) {
  if (index >= kSlotCount || slots_[index].state != SlotState::Active) return false;
  slots_[index].state = SlotState::Departing;
  return true;
}

void SlotTable::cancel_departure(std::size_t index) {
  if (index < kSlotCount && slots_[index].state == SlotState::Departing) slots_[index].state = SlotState::Active;
}

// Used when a departure fails and the owner is gone: the slot becomes Active again, and the mark
// lets orphan_slots list it for another try.
void SlotTable::orphan_slot(std::size_t index) {
  if (index >= kSlotCount || slots_[index].state != SlotState::Departing) return;
  MonitorSlot& s = slots_[index];
  s.state = SlotState::Active;
  s.owner = nullptr;
  s.orphan = true;
}

SlotIndices SlotTable::slots_owned_by(FileObject file) const {
  SlotIndices out;
  // Orphans have a null owner, so without this check a null file would match them.
  if (file == nullptr) return out;
  for (std::size_t i = 0; i < kSlotCount; ++i) {
    if (slots_[i].state == SlotState::Active && slots_[i].owner == file) out.index[out.count++] = i;
  }
  return out;
}

SlotIndices SlotTable::orphan_slots() const {
  SlotIndices out;
  for (std::size_t i = 0; i < kSlotCount; ++i) {
    if (slots_[i].state == SlotState::Active && slots_[i].orphan) out.index[out.count++] = i;
  }
  return out;
}

std::size_t SlotTable::count_used_slots() const {
  return static_cast<std::size_t>(std::ranges::count_if(slots_, &MonitorSlot::used));
}

// Slots still in Creating match too, so modes can be looked up before activation.
std::optional<ModeList> SlotTable::find_modes_by_edid(std::span<const std::uint8_t> edid) const {
  if (edid.empty() || edid.size() > kEdidMaxSize) return std::nullopt;
  for (const MonitorSlot& s : slots_) {
    if (s.used() && std::ranges::equal(s.edid_view(), edid)) return s.mode_list();
  }
  return std::nullopt;
}

void SlotTable::clear_slots() { slots_.fill(MonitorSlot{}); }

}  // namespace lumaro::idd
