/*
 * Drives SlotTable through the life of a monitor: reserving, activating, departing, orphaning and
 * freeing, with the refusals along the way. Monitors come from the real EDID and mode builders, so
 * that keys and EDIDs differ by key number as they do in the driver. The fixture starts each test
 * with an empty table whose first id is 1. Owners and monitor handles are addresses of plain
 * integers, because the table stores and compares them without looking behind them. The last test
 * runs the add path from an encoded request to a filled slot.
 */
#include "lumaro/idd/slot_table.h"

#include <gtest/gtest.h>

#include <vector>

#include "lumaro/idd/contract.h"

namespace lumaro::idd {
namespace {

// A monitor's products as the add path makes them.
struct Monitor {
  MonitorKey key;
  Edid edid;
  ModeList modes;
};

// A different number changes the key and, through the serial, the EDID, so monitors with different
// numbers do not collide. The size must be one that build_edid accepts, as its result is
// dereferenced unchecked.
Monitor monitor(std::uint32_t number, std::uint32_t width = 1920, std::uint32_t height = 1080) {
  const MonitorSpec s{width, height, 60000, MonitorKey{{'L', 'M', 'P', '1'}, width, height, number}, {}, 0, 0};
  return Monitor{s.key, *build_edid(s), build_mode_list(s)};
}

int file_a_object, file_b_object, monitor_object;
const FileObject kFileA = &file_a_object;
const FileObject kFileB = &file_b_object;

std::vector<std::size_t> list(const SlotIndices& s) { return {s.begin(), s.end()}; }

class SlotTableTest : public ::testing::Test {
 protected:
  // A failed reservation is recorded with the number, and the test goes on with an empty
  // Reservation instead of reading a missing value.
  Reservation reserve(std::uint32_t number, FileObject owner = kFileA) {
    const Monitor m = monitor(number);
    auto r = table.reserve_slot(m.key, m.edid, m.modes, owner);
    EXPECT_TRUE(r) << number;
    return r.value_or(Reservation{});
  }
  // Follows the order the table needs: the handle has to be set while the slot is Creating, before
  // activation.
  Reservation add_active(std::uint32_t number, FileObject owner = kFileA) {
    const Reservation r = reserve(number, owner);
    table.set_monitor_handle(r.index, &monitor_object);
    EXPECT_TRUE(table.activate_slot(r.index));
    return r;
  }
  SlotState state(std::size_t index) const { return table.slots()[index].state; }

  SlotTable table;
};

TEST_F(SlotTableTest, ReserveStoresTheMonitor) {
  const Monitor m = monitor(0);
  const auto r = table.reserve_slot(m.key, m.edid, m.modes, kFileA);
  ASSERT_TRUE(r);
  // The first reservation takes slot 0 and id 1.
  EXPECT_EQ(*r, (Reservation{0, 1}));
  const MonitorSlot& s = table.slots()[0];
  EXPECT_EQ(s.state, SlotState::Creating);
  EXPECT_EQ(s.key, m.key);
  EXPECT_EQ(s.edid, m.edid.bytes);
  EXPECT_EQ(s.edid_length, 128u);
  EXPECT_EQ(s.mode_list(), m.modes);
  EXPECT_EQ(s.owner, kFileA);
  // The handle stays null until set_monitor_handle is called.
  EXPECT_EQ(s.monitor, nullptr);
  EXPECT_FALSE(s.orphan);
  EXPECT_EQ(table.count_used_slots(), 1u);
}

TEST_F(SlotTableTest, RefusesMalformedInput) {
  const Monitor m = monitor(0);
  // One byte more than a two-block EDID.
  const std::vector<std::uint8_t> long_edid(257, 1);
  const std::vector<ModeEntry> many_modes(17, ModeEntry{1920, 1080, 60000});
  EXPECT_EQ(table.reserve_slot(m.key, {}, m.modes.view(), kFileA).error(), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(table.reserve_slot(m.key, long_edid, m.modes.view(), kFileA).error(), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(table.reserve_slot(m.key, m.edid.view(), {}, kFileA).error(), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(table.reserve_slot(m.key, m.edid.view(), many_modes, kFileA).error(), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(table.count_used_slots(), 0u);
  EXPECT_EQ(table.next_id(), 1u);  // no id spent on a refusal
}

TEST_F(SlotTableTest, TakesLowestFreeIndex) {
  reserve(0);
  const Reservation second = reserve(2);
  reserve(3);
  table.free_slot(second.index);
  const Reservation again = reserve(4);
  // The freed slot 1 is taken, although slot 3 is free as well.
  EXPECT_EQ(again.index, 1u);
  EXPECT_EQ(again.monitor_id, 4u);  // ids are not reused while the counter runs
}

TEST_F(SlotTableTest, FifthMonitorInAnyStateIsRefused) {
  add_active(0);
  reserve(2);  // Creating
  // Departing slots still count as used until free_slot is called.
  table.begin_departure(add_active(3).index);
  const Reservation orphan = add_active(4);
  table.begin_departure(orphan.index);
  // An orphan is Active without an owner, and it holds its slot like the others.
  table.orphan_slot(orphan.index);
  EXPECT_EQ(table.count_used_slots(), 4u);
  const Monitor fifth = monitor(5);
  EXPECT_EQ(table.reserve_slot(fifth.key, fifth.edid, fifth.modes, kFileA).error(), STATUS_INSUFFICIENT_RESOURCES);
}

TEST_F(SlotTableTest, CollisionsByKeyOrEdid) {
  const Reservation departing = add_active(0);
  table.begin_departure(departing.index);
  const Reservation creating = reserve(2);

  struct Case {
    const char* label;
    MonitorKey key;
    Edid edid;
  };
  // Differs from the stored monitors in key and EDID, so each case below collides through just one
  // of the two.
  const Monitor other = monitor(7, 2560, 1600);
  Edid prefix = monitor(2).edid;
  prefix.length = 127;  // same leading bytes, other length: no collision
  const Case cases[] = {
      {"key of a departing slot, other EDID", monitor(0).key, other.edid},
      {"key of a creating slot", monitor(2).key, other.edid},
      {"EDID of a departing slot, other key", other.key, monitor(0).edid},
      {"EDID of a creating slot, other key", other.key, monitor(2).edid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A refusal leaves the table as it was, so the cases do not affect one another.
    EXPECT_EQ(table.reserve_slot(c.key, c.edid, other.modes, kFileB).error(), STATUS_OBJECT_NAME_COLLISION);
  }
  // Equal leading bytes of another length do not collide; a freed slot no longer blocks.
  EXPECT_TRUE(table.reserve_slot(other.key, prefix, other.modes, kFileB));
  table.free_slot(departing.index);
  table.free_slot(creating.index);
  // Both the key and the EDID of the first monitor are accepted again after its slot was freed.
  EXPECT_TRUE(table.reserve_slot(monitor(0).key, monitor(0).edid, other.modes, kFileB));
}

TEST_F(SlotTableTest, CollisionReportedEvenWhenFull) {
  for (std::uint32_t n : {0u, 2u, 3u, 4u}) add_active(n);
  const Monitor dup = monitor(3);
  // With all four slots in use, the caller still learns that the monitor exists, not that room has
  // run out.
  EXPECT_EQ(table.reserve_slot(dup.key, dup.edid, dup.modes, kFileB).error(), STATUS_OBJECT_NAME_COLLISION);
}

TEST_F(SlotTableTest, IdsAdvanceWrapAndSkipHeldOnes) {
  EXPECT_EQ(reserve(0).monitor_id, 1u);
  const Reservation two = reserve(2);
  EXPECT_EQ(reserve(3).monitor_id, 3u);
  table.free_slot(two.index);
  // Id 2 is free by now, but the counter has moved past it.
  EXPECT_EQ(reserve(4).monitor_id, 4u);

  // Starting at the largest id shows the wrap: the next value is 1, not 0.
  SlotTable wrap(0xFFFFFFFF);
  const Monitor a = monitor(0), b = monitor(2), c = monitor(3);
  EXPECT_EQ(wrap.reserve_slot(a.key, a.edid, a.modes, kFileA)->monitor_id, 0xFFFFFFFFu);
  EXPECT_EQ(wrap.next_id(), 1u);
  EXPECT_EQ(wrap.reserve_slot(b.key, b.edid, b.modes, kFileA)->monitor_id, 1u);

  // The counter comes round to ids still held: 0 and held ids are skipped.
  wrap.set_next_id(0xFFFFFFFF);
  // The draw passes over 0xFFFFFFFF, held by the first monitor, and 1, held by the second, and
  // stops at 2.
  EXPECT_EQ(wrap.reserve_slot(c.key, c.edid, c.modes, kFileA)->monitor_id, 2u);
  EXPECT_EQ(wrap.next_id(), 3u);
  // A counter set to 0 must not hand out 0; the draw moves on to 1.
  SlotTable zero(0);
  EXPECT_EQ(zero.reserve_slot(a.key, a.edid, a.modes, kFileA)->monitor_id, 1u);
}

TEST_F(SlotTableTest, LifecycleTransitions) {
  const Reservation r = reserve(0);
  EXPECT_FALSE(table.find_active_slot(r.monitor_id));  // still Creating
  // Only an Active slot can depart, so a monitor still being created cannot be removed.
  EXPECT_FALSE(table.begin_departure(r.index));
  table.set_monitor_handle(r.index, &monitor_object);
  EXPECT_EQ(table.slots()[r.index].monitor, &monitor_object);
  EXPECT_TRUE(table.activate_slot(r.index));
  // A second activation fails because the slot has left Creating.
  EXPECT_FALSE(table.activate_slot(r.index));
  table.set_monitor_handle(r.index, nullptr);  // only a Creating slot takes a handle
  EXPECT_EQ(table.slots()[r.index].monitor, &monitor_object);
  EXPECT_EQ(table.find_active_slot(r.monitor_id), r.index);
  EXPECT_FALSE(table.find_active_slot(0));

  // A failed removal puts the monitor back with its owner.
  EXPECT_TRUE(table.begin_departure(r.index));
  EXPECT_EQ(state(r.index), SlotState::Departing);
  // A second removal request cannot find a monitor that is already departing.
  EXPECT_FALSE(table.find_active_slot(r.monitor_id));
  table.cancel_departure(r.index);
  EXPECT_EQ(state(r.index), SlotState::Active);
  EXPECT_EQ(table.slots()[r.index].owner, kFileA);

  // A failed clean-up departure leaves an orphan without owner.
  table.begin_departure(r.index);
  table.orphan_slot(r.index);
  EXPECT_EQ(state(r.index), SlotState::Active);
  EXPECT_EQ(table.slots()[r.index].owner, nullptr);
  EXPECT_TRUE(table.slots()[r.index].orphan);
  // A second failed retry keeps the mark.
  table.begin_departure(r.index);
  table.cancel_departure(r.index);
  EXPECT_TRUE(table.slots()[r.index].orphan);

  // orphan_slot and cancel_departure change only a Departing slot.
  table.orphan_slot(r.index);
  table.cancel_departure(r.index);
  EXPECT_EQ(state(r.index), SlotState::Active);

  table.begin_departure(r.index);
  table.free_slot(r.index);
  // Comparing with a default slot shows that the key, handle, owner and orphan mark are all gone,
  // not just the state.
  EXPECT_EQ(table.slots()[r.index], MonitorSlot{});
}

TEST_F(SlotTableTest, IndicesOutOfRangeChangeNothing) {
  add_active(0);
  const auto before = std::vector<MonitorSlot>(table.slots().begin(), table.slots().end());
  // 4 is the first index past the end, and 100 is far beyond it.
  for (std::size_t index : {std::size_t{4}, std::size_t{100}}) {
    table.set_monitor_handle(index, &monitor_object);
    EXPECT_FALSE(table.activate_slot(index));
    EXPECT_FALSE(table.begin_departure(index));
    table.cancel_departure(index);
    table.orphan_slot(index);
    table.free_slot(index);
    EXPECT_EQ(table.slot(index), nullptr);
  }
  // The copy was taken with one slot in use, so a change to its contents would show as well.
  EXPECT_EQ(std::vector<MonitorSlot>(table.slots().begin(), table.slots().end()), before);
}

TEST_F(SlotTableTest, OwnershipAndOrphanLists) {
  const Reservation a0 = add_active(0, kFileA);
  const Reservation b0 = add_active(2, kFileB);
  const Reservation a1 = add_active(3, kFileA);
  // Reserved but not activated, so it is missing from the list of kFileA below.
  const Reservation a_creating = reserve(4, kFileA);
  EXPECT_EQ(list(table.slots_owned_by(kFileA)), (std::vector<std::size_t>{a0.index, a1.index}));
  EXPECT_EQ(list(table.slots_owned_by(kFileB)), (std::vector<std::size_t>{b0.index}));
  EXPECT_TRUE(table.slots_owned_by(nullptr).empty());
  (void)a_creating;

  // The owner's clean-up: the first departure fails and leaves an orphan.
  table.begin_departure(a0.index);
  // Departing slots are left out, so a clean-up that asks again does not start the same departure
  // twice.
  EXPECT_EQ(list(table.slots_owned_by(kFileA)), (std::vector<std::size_t>{a1.index}));
  table.orphan_slot(a0.index);
  EXPECT_EQ(list(table.slots_owned_by(kFileA)), (std::vector<std::size_t>{a1.index}));
  EXPECT_TRUE(table.slots_owned_by(nullptr).empty());  // the orphan has no owner, still not listed
  // The orphan has no owner to list it under, so this list is how a later retry finds it.
  EXPECT_EQ(list(table.orphan_slots()), (std::vector<std::size_t>{a0.index}));

  // A retry in progress is not listed again.
  table.begin_departure(a0.index);
  EXPECT_TRUE(table.orphan_slots().empty());
  // The orphan being retried still takes up a slot until it is freed.
  EXPECT_EQ(table.count_used_slots(), 4u);
  table.free_slot(a0.index);
  EXPECT_EQ(table.count_used_slots(), 3u);
}

TEST_F(SlotTableTest, ModesFoundByEdid) {
  const Monitor m = monitor(0, 3840, 2160);
  // The slot is left in Creating on purpose, since the lookup has to work before activation.
  ASSERT_TRUE(table.reserve_slot(m.key, m.edid, m.modes, kFileA));  // still Creating
  EXPECT_EQ(table.find_modes_by_edid(m.edid.view()), m.modes);
  // The whole EDID must match, length included.
  EXPECT_FALSE(table.find_modes_by_edid(m.edid.view().first(127)));
  EXPECT_FALSE(table.find_modes_by_edid({}));
  const std::vector<std::uint8_t> too_long(257, 0);
  EXPECT_FALSE(table.find_modes_by_edid(too_long));
  // The same size with another key number has a different serial, so its EDID does not match.
  EXPECT_FALSE(table.find_modes_by_edid(monitor(2, 3840, 2160).edid.view()));
  // A free slot is all zero and matches nothing, not even zero bytes.
  const std::vector<std::uint8_t> zeros(128, 0);
  EXPECT_FALSE(table.find_modes_by_edid(zeros));
}

TEST_F(SlotTableTest, ClearForgetsSlotsButKeepsCounter) {
  const Reservation r = reserve(0);
  add_active(2);
  table.clear_slots();
  EXPECT_EQ(table.count_used_slots(), 0u);
  EXPECT_FALSE(table.activate_slot(r.index));  // the adapter stopped while creating
  // Ids 1 and 2 were drawn before the clear. Keeping the counter means an id from before cannot
  // name a new monitor right away.
  EXPECT_EQ(table.next_id(), 3u);
  EXPECT_EQ(reserve(0).monitor_id, 3u);  // key and EDID are free again
}

// The driver's add path: the contract's checks, then the builders, then a slot.
TEST_F(SlotTableTest, AddRequestToSlot) {
  AddMonitorRequest request;
  // Announces the request form that carries the physical size, matching the form passed to encode
  // below.
  request.size = kAddRequestWithSizeSize;
  request.width = 2560;
  request.height = 1600;
  request.refresh_millihertz = 120000;
  request.key = MonitorKey{{'L', 'M', 'P', '1'}, 2560, 1600, 0};
  request.width_mm = 250;
  request.height_mm = 160;
  // The request goes through its byte form, so encoding and decoding are tested along with the
  // checks.
  const auto checked = check_add_monitor(encode(request, AddRequestForm::WithPhysicalSize), kAddReplySize);
  ASSERT_TRUE(checked);
  const MonitorSpec wanted = monitor_spec(*checked);
  EXPECT_EQ(wanted.width_mm, 250);
  const auto edid = build_edid(wanted);
  ASSERT_TRUE(edid);
  // Millimetres become centimetres: 250 gives 25 and 160 gives 16.
  EXPECT_EQ(edid->bytes[21], 25);
  EXPECT_EQ(edid->bytes[22], 16);
  const auto r = table.reserve_slot(wanted.key, *edid, build_mode_list(wanted), kFileA);
  ASSERT_TRUE(r);
  // The mode read back from the slot is the requested one, which build_mode_list puts first.
  EXPECT_EQ(table.slots()[r->index].mode_list().entries[0], (ModeEntry{2560, 1600, 120000}));
}

}  // namespace
}  // namespace lumaro::idd
