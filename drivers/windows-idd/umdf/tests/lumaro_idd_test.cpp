/*
 * Tests the driver from its entry point to its swap-chain workers against a simulated IddCx class
 * extension, device I/O layer and computer. Requests go in either through the host client (open,
 * add) or as raw control codes with handmade bytes, and the results are read back from the
 * simulator's monitors, call log, trace events and swap-chain statistics. Failures are injected
 * with fail, which affects one later call of the named kind, so it must come directly before the
 * step that should fail. Closing a connection is itself a tested action, which is why many tests
 * put one in an inner block.
 */
#include "lumaro/idd/lumaro_idd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <variant>

#include "lumaro/idd/contract.h"
#include "lumaro/idd/edid.h"
#include "lumaro/platform/device_io_sim.h"
#include "lumaro/platform/graphics_sim.h"
#include "lumaro/platform/iddcx_sim.h"
#include "lumaro/platform/sim_computer.h"
#include "lumaro/virtual_display/idd_connection.h"

namespace lumaro::idd {
namespace {

namespace cx = platform::iddcx;
namespace dio = platform::device_io;
namespace vd = virtual_display;
using cx::sim::SimCall;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

// The simulated adapter carries this LUID, and swap chains are assigned with it so that the
// worker's search over DXGI adapters finds a match.
constexpr platform::win32::Luid kGpu{0x5151, 0};

platform::win32::Guid interface_guid() {
  return {kInterfaceClass.data1, kInterfaceClass.data2, kInterfaceClass.data3, kInterfaceClass.data4};
}

// A missing field records a failure before returning 0, so a test that expects the value 0 cannot
// pass by accident.
std::uint32_t field(const cx::TraceEvent& event, std::string_view name) {
  for (auto& f : event.fields)
    if (f.name == name) return f.value;
  ADD_FAILURE() << "no field " << name << " in " << event.name;
  return 0;
}

// Gives each test a fresh computer with one GPU, a device I/O layer and a class extension. Nothing
// is loaded until start is called, so a test can first set up failures or the way the adapter
// reports ready.
class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    computer_ = std::make_shared<platform::sim::SimComputer>();
    platform::sim::AdapterSpec gpu;
    gpu.description = u"GPU";
    gpu.luid = {kGpu.low_part, kGpu.high_part};
    computer_->add_adapter(gpu);
    platform::sim::SimComputer::install(computer_);
    io_ = std::make_shared<dio::sim::SimDeviceIo>();
    cx_ = std::make_shared<cx::sim::SimIddCx>(io_);
  }
  // Also runs after tests that have unloaded the driver themselves, so a second unload has to be
  // harmless.
  void TearDown() override { cx_->unload(); }

  // Loads the driver and brings one device up to a ready adapter.
  void start() {
    // A failed ASSERT leaves this helper but not the test that called it; the test then goes on
    // with device_ possibly null.
    ASSERT_EQ(cx_->load(driver_entry), platform::win32::STATUS_SUCCESS);
    auto device = cx_->add_device();
    ASSERT_TRUE(device.has_value());
    device_ = *device;
    ASSERT_EQ(cx_->power_up(device_), platform::win32::STATUS_SUCCESS);
  }

  // The connection owns the handle, so letting it go out of scope closes the handle and triggers
  // the driver's clean-up. If the outcome is not Opened, std::get throws and the test ends there.
  vd::IddConnection open() {
    auto outcome = vd::open_idd(io_);
    EXPECT_TRUE(std::holds_alternative<vd::Opened>(outcome));
    return std::move(std::get<vd::Opened>(outcome).connection);
  }

  // The number tells monitors of equal size apart. Two calls with the defaults therefore send the
  // same key, and the second is refused while the first monitor exists.
  std::expected<std::uint32_t, vd::DriverError> add(const vd::IddConnection& c, std::uint32_t w = 1920,
                                                    std::uint32_t h = 1080, std::uint32_t number = 1) {
    return vd::idd_add_monitor(c, "Tablet", w, h, 60000, number, std::nullopt);
  }

  // Counts the monitors of every handle, not just those of c. The query is a request like any
  // other, so it makes the driver retry orphans first. The fallback 99 lies above the four slots
  // and matches no expected count.
  std::uint32_t in_use(const vd::IddConnection& c) {
    auto info = vd::idd_query_version(c);
    EXPECT_TRUE(info.has_value());
    return info ? info->monitors_in_use : 99;
  }

  std::vector<cx::TraceEvent> events(std::string_view name) {
    std::vector<cx::TraceEvent> out;
    for (auto& e : cx_->trace_events())
      if (e.name == name) out.push_back(e);
    return out;
  }

  // A raw control request through a fresh handle; the Win32 code on failure, else 0.
  std::uint32_t raw(dio::DeviceHandle handle, std::uint32_t code, std::vector<std::uint8_t> input,
                    std::size_t output_length) {
    // The output length is part of what is tested, so the buffer is exactly as long as the caller
    // asks.
    std::vector<std::uint8_t> output(output_length);
    auto r = io_->device_io_control(handle, code, input, output);
    return r ? 0 : r.error();
  }
  dio::DeviceHandle raw_handle() {
    std::vector<char16_t> list(256);
    EXPECT_EQ(io_->get_device_interface_list(interface_guid(), u"", list, 0), dio::CR_SUCCESS);
    // The list holds NUL-terminated strings one after another; building a string from its start
    // takes just the first interface path.
    auto h = io_->create_file(std::u16string(list.data()), dio::GENERIC_READ | dio::GENERIC_WRITE, 3,
                              dio::OPEN_EXISTING, 0);
    EXPECT_TRUE(h.has_value());
    return h.value_or(dio::DeviceHandle{});
  }
  // Builds an add request of any length, right or wrong. The length goes into the size field and
  // also cuts or pads the bytes: 102 gives the short form plus two zero bytes, 105 the long form
  // plus one. At 104 the physical size is left as the request's default.
  static std::vector<std::uint8_t> add_bytes(std::uint32_t w, std::uint32_t h, std::uint32_t number = 0,
                                             std::size_t length = 100) {
    AddMonitorRequest request;
    request.width = w;
    request.height = h;
    request.refresh_millihertz = 60000;
    request.key.width = w;
    request.key.height = h;
    request.key.number = number;
    // Set to the requested length even when that is invalid, so the size field and the real length
    // agree and the refusal is due to the length alone.
    request.size = static_cast<std::uint32_t>(length);
    auto bytes = encode(request, length >= 104 ? AddRequestForm::WithPhysicalSize : AddRequestForm::WithoutPhysicalSize);
    bytes.resize(length);
    return bytes;
  }

  std::shared_ptr<platform::sim::SimComputer> computer_;
  std::shared_ptr<dio::sim::SimDeviceIo> io_;
  std::shared_ptr<cx::sim::SimIddCx> cx_;
  // Null until start has run; tests that add devices themselves keep their own handles.
  cx::DeviceObject device_ = nullptr;
};

// Covers the plain life cycle: load, adapter ready, version query, repeated power-up and unload.
TEST_F(DriverTest, LoadsRegistersTraceAndReadiesTheAdapter) {
  start();
  EXPECT_TRUE(cx_->trace_registered());
  EXPECT_THAT(cx_->calls(), Contains("trace_register Vandrell.LumaroApp.Idd"));
  EXPECT_THAT(cx_->trace_names(), ElementsAre("AdapterInit", "AdapterInitFinished"));
  auto caps = cx_->last_adapter_caps();
  ASSERT_TRUE(caps.has_value());
  // The same four slots that MalformedAndRefusedRequests fills before its fifth add is refused.
  EXPECT_EQ(caps->max_monitors_supported, 4u);
  EXPECT_EQ(caps->diagnostics.model_name, u"Lumaro Virtual Display");
  EXPECT_EQ(caps->diagnostics.manufacturer_name, u"Quelmark");
  EXPECT_EQ(caps->diagnostics.gamma_support, 1u);

  auto c = open();
  auto info = vd::idd_query_version(c);
  ASSERT_TRUE(info.has_value());
  // With no monitor added, the answer equals a default-constructed DriverInfo, so its count in use
  // must match the default too.
  EXPECT_EQ(*info, DriverInfo{});
  // A second D0 entry keeps the adapter.
  EXPECT_EQ(cx_->power_up(device_), platform::win32::STATUS_SUCCESS);
  EXPECT_EQ(cx_->adapters_created(), 1);

  cx_->unload();
  EXPECT_FALSE(cx_->trace_registered());
}

// A failed entry must leave no trace registration behind, and a failed device add must not spoil
// the next one.
TEST_F(DriverTest, EntryAndDeviceAddFailuresArePassedOn) {
  cx_->fail(SimCall::DriverCreate, 0xC0000017);
  EXPECT_EQ(cx_->load(driver_entry), 0xC0000017u);
  EXPECT_FALSE(cx_->trace_registered());

  ASSERT_EQ(cx_->load(driver_entry), platform::win32::STATUS_SUCCESS);
  // Each injected failure is used up by the add that follows it, which is why the final add_device
  // succeeds without any reset.
  for (SimCall call : {SimCall::DeviceCreate, SimCall::DeviceInitialize, SimCall::QueueCreate,
                       SimCall::CreateDeviceInterface}) {
    cx_->fail(call, 0xC0000001);
    auto device = cx_->add_device();
    ASSERT_FALSE(device.has_value());
    EXPECT_EQ(device.error(), 0xC0000001u);
  }
  // CreateDeviceInterface was the last call to fail, so a host still finds no interface to open.
  EXPECT_TRUE(std::holds_alternative<vd::NotInstalled>(vd::open_idd(io_)));
  EXPECT_TRUE(cx_->add_device().has_value());
}

// Adds depend on the adapter's reported result, which can come before the start call returns, long
// after it, or as a failure.
TEST_F(DriverTest, AdapterReadinessDecidesAdds) {
  ASSERT_EQ(cx_->load(driver_entry), platform::win32::STATUS_SUCCESS);
  // Finished before IddCxAdapterInitAsync returned: parked, then applied.
  cx_->set_adapter_init_finish(cx::sim::AdapterInitFinish::BeforeReturn);
  auto early = cx_->add_device();
  ASSERT_TRUE(early.has_value());
  ASSERT_EQ(cx_->power_up(*early), platform::win32::STATUS_SUCCESS);
  {
    auto c = open();
    EXPECT_TRUE(add(c).has_value());
  }
  cx_->unload();

  // Not yet reported ready, then reported failed: every add is not-ready.
  cx_ = std::make_shared<cx::sim::SimIddCx>(io_ = std::make_shared<dio::sim::SimDeviceIo>());
  cx_->set_adapter_init_finish(cx::sim::AdapterInitFinish::Manual);
  // With the Manual setting, power-up succeeds although no result has been reported, so the device
  // accepts requests while its adapter is not ready.
  start();
  auto c = open();
  auto refused = add(c);
  ASSERT_FALSE(refused.has_value());
  // 21 is ERROR_NOT_READY.
  EXPECT_EQ(refused.error(), vd::DriverError::refused(21));
  cx_->finish_adapter_init(*cx_->latest_adapter(), 0xC0000001);
  EXPECT_FALSE(add(c).has_value());
  // A success for the same adapter after a failure still makes it ready, so the failed state is
  // not final.
  cx_->finish_adapter_init(*cx_->latest_adapter(), platform::win32::STATUS_SUCCESS);
  EXPECT_TRUE(add(c).has_value());

  // Adapter start failure is reported and traced.
  cx_->fail(SimCall::AdapterInitAsync, 0xC0000002);
  auto other = cx_->add_device();
  ASSERT_TRUE(other.has_value());
  // The status of the failed start comes back from power-up unchanged.
  EXPECT_EQ(cx_->power_up(*other), 0xC0000002u);
  EXPECT_EQ(field(events("AdapterInit").back(), "Status"), 0xC0000002u);
}

// Follows one monitor through the host client: its identity, its modes, its trace events, a key
// collision and its removal.
TEST_F(DriverTest, AddAndRemoveThroughTheHostClient) {
  start();
  auto c = open();
  auto id = add(c);
  ASSERT_TRUE(id.has_value()) << id.error().text();
  EXPECT_EQ(*id, 1u);
  EXPECT_EQ(in_use(c), 1u);

  auto present = cx_->present_monitors();
  ASSERT_EQ(present.size(), 1u);
  const auto& m = present[0];
  EXPECT_EQ(m.info.output_technology, cx::kOutputTechnologyHdmi);
  // Ids count from 1 and connectors from 0, so the first monitor has id 1 on connector 0.
  EXPECT_EQ(m.info.connector_index, 0u);
  EXPECT_EQ(m.edid.size(), 128u);
  MonitorKey key;
  key.width = 1920;
  key.height = 1080;
  EXPECT_EQ(m.info.container_id.data1, container_id(key).data1);
  // Windows' mode query while the monitor arrived was answered from the slot table.
  EXPECT_EQ(m.parse_status, platform::win32::STATUS_SUCCESS);
  ASSERT_EQ(m.modes.size(), 3u);
  // The requested mode is listed first and preferred; the two after it are further modes the
  // driver offers.
  EXPECT_EQ(m.preferred, 0u);
  EXPECT_EQ(m.modes[0].origin, cx::kModeOriginMonitorDescriptor);
  EXPECT_EQ(m.modes[0].signal.active_width, 1920u);
  // The pixel rate counts visible pixels with no blanking: 1920 x 1080 x 60 = 124,416,000.
  EXPECT_EQ(m.modes[0].signal.pixel_rate, 1920ull * 1080 * 60);
  // The refresh rate stays in millihertz over 1000, so 60000/1000 is 60 Hz and fractional rates
  // can be written exactly.
  EXPECT_EQ(m.modes[0].signal.v_sync_freq, (cx::Rational{60000, 1000}));
  EXPECT_EQ(m.modes[2].signal.active_height, 720u);

  auto added = events("MonitorAdded");
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(field(added[0], "MonitorId"), 1u);
  EXPECT_EQ(field(added[0], "Connector"), 0u);
  EXPECT_EQ(field(added[0], "Width"), 1920u);
  EXPECT_EQ(field(added[0], "RefreshMillihertz"), 60000u);
  EXPECT_EQ(field(added[0], "OsTargetId"), m.os_target_id);
  EXPECT_EQ(field(added[0], "Modes"), 3u);

  // Same key again: collision; the second monitor of the size gets id 2.
  auto dup = add(c);
  ASSERT_FALSE(dup.has_value());
  // 183 is ERROR_ALREADY_EXISTS.
  EXPECT_EQ(dup.error(), vd::DriverError::refused(183));
  EXPECT_EQ(add(c, 1920, 1080, 2).value_or(0), 2u);

  EXPECT_TRUE(vd::idd_remove_monitor(c, 1).has_value());
  EXPECT_EQ(cx_->present_monitors().size(), 1u);
  auto removed = events("MonitorRemoved");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(field(removed[0], "MonitorId"), 1u);
  EXPECT_EQ(field(removed[0], "Status"), 0u);
  auto again = vd::idd_remove_monitor(c, 1);
  ASSERT_FALSE(again.has_value());
  // 1168 is ERROR_NOT_FOUND; a removed id is treated like one that was never given out.
  EXPECT_EQ(again.error(), vd::DriverError::refused(1168));
}

// Sends raw bytes because the host client would not produce most of these requests. The expected
// values are Win32 codes: 122 for a buffer that is too short, 87 for invalid contents, 1 for an
// unknown code and 0 for success.
TEST_F(DriverTest, MalformedAndRefusedRequests) {
  start();
  auto h = raw_handle();
  struct Case {
    const char* what;
    std::uint32_t code;
    std::vector<std::uint8_t> input;
    std::size_t output;
    std::uint32_t win32;
  };
  // Bytes 100 to 103 hold the physical size, width first, in little-endian order: 44 + 1 x 256 =
  // 300 for the height, while the width stays 0.
  auto physical = add_bytes(1920, 1080, 0, 104);
  physical[102] = 44;  // width 0, height 300: half a physical size
  physical[103] = 1;
  auto odd = add_bytes(1921, 1080);
  auto no_nul = add_bytes(1920, 1080);
  // Bytes 36 to 99 are the whole 64-byte name field, so filling them leaves no room for a
  // terminator.
  std::fill(no_nul.begin() + 36, no_nul.begin() + 100, 'A');
  std::vector<std::uint8_t> remove_zero = encode(RemoveMonitorRequest{});
  // Order matters here: the last row is the one add that succeeds. It takes the first slot, which
  // the three adds after the loop rely on.
  const Case cases[] = {
      {"102-byte add", IOCTL_ADD_MONITOR, add_bytes(1920, 1080, 0, 102), 76, 122},
      {"105-byte add", IOCTL_ADD_MONITOR, add_bytes(1920, 1080, 0, 105), 76, 87},
      {"short output", IOCTL_ADD_MONITOR, add_bytes(1920, 1080), 75, 122},
      {"half a physical size", IOCTL_ADD_MONITOR, physical, 76, 87},
      {"odd width", IOCTL_ADD_MONITOR, odd, 76, 87},
      {"name without NUL", IOCTL_ADD_MONITOR, no_nul, 76, 87},
      {"short remove", IOCTL_REMOVE_MONITOR, {1, 0, 0, 0}, 0, 122},
      {"remove id 0", IOCTL_REMOVE_MONITOR, remove_zero, 0, 1168},
      {"short query output", IOCTL_QUERY_DRIVER, {}, 19, 122},
      {"unknown code", 0x22E00C, {}, 0, 1},
      {"query input ignored", IOCTL_QUERY_DRIVER, std::vector<std::uint8_t>(300, 7), 20, 0},
      {"104-byte add with no physical size", IOCTL_ADD_MONITOR, add_bytes(1920, 1080, 0, 104), 76, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(raw(h, c.code, c.input, c.output), c.win32) << c.what;

  // Fill the four slots; the fifth is refused.
  EXPECT_EQ(raw(h, IOCTL_ADD_MONITOR, add_bytes(2560, 1440), 76), 0u);
  EXPECT_EQ(raw(h, IOCTL_ADD_MONITOR, add_bytes(1280, 720), 76), 0u);
  EXPECT_EQ(raw(h, IOCTL_ADD_MONITOR, add_bytes(1600, 900), 76), 0u);
  // 1450 is ERROR_NO_SYSTEM_RESOURCES, the Win32 form of the status checked in the trace event
  // below.
  EXPECT_EQ(raw(h, IOCTL_ADD_MONITOR, add_bytes(1024, 768), 76), 1450u);
  EXPECT_EQ(field(events("AddMonitorRefused").back(), "Status"), STATUS_INSUFFICIENT_RESOURCES);
  // A removal's output is ignored whatever its length.
  RemoveMonitorRequest remove;
  // Id 1 belongs to the 104-byte add from the table, the first one that succeeded.
  remove.monitor_id = 1;
  EXPECT_EQ(raw(h, IOCTL_REMOVE_MONITOR, encode(remove), 64), 0u);
  ASSERT_TRUE(io_->close_handle(h).has_value());
}

// Windows' mode query passes the EDID and no monitor object, so two monitors with equal EDIDs
// could not be told apart. The driver must refuse the second although its key differs.
TEST_F(DriverTest, EqualEdidUnderAnotherKeyCollides) {
  start();
  auto h = raw_handle();
  // Flipping the same bit in key bytes 0 and 12 keeps the folded serial and serial text.
  auto first = add_bytes(1920, 1080);
  auto second = first;
  // The key begins at byte 20 of the request, so bytes 20 and 32 are its bytes 0 and 12.
  second[20] ^= 1;
  second[32] ^= 1;
  // Checks the premise: if the two EDIDs differed, the refusal below would no longer be about
  // equal EDIDs.
  ASSERT_EQ(build_edid(monitor_spec(*decode_add_monitor_request(first))),
            build_edid(monitor_spec(*decode_add_monitor_request(second))));
  EXPECT_EQ(raw(h, IOCTL_ADD_MONITOR, first, 76), 0u);
  EXPECT_EQ(raw(h, IOCTL_ADD_MONITOR, second, 76), 183u);
}

// Each monitor belongs to the handle that added it, and closing that handle removes its monitors
// while those of other handles stay.
TEST_F(DriverTest, ClosingAHandleDepartsOnlyItsMonitors) {
  start();
  auto keep = open();
  ASSERT_TRUE(add(keep, 2560, 1440).has_value());
  {
    auto c = open();
    ASSERT_TRUE(add(c).has_value());
    ASSERT_TRUE(add(c, 1280, 720).has_value());
    // The count spans both handles: one monitor from keep and two from c.
    EXPECT_EQ(in_use(c), 3u);
  }
  EXPECT_EQ(events("MonitorRemovedOnClose").size(), 2u);
  EXPECT_EQ(in_use(keep), 1u);
  ASSERT_EQ(cx_->present_monitors().size(), 1u);
  // The survivor was added first and keeps connector 0; slots are not renumbered when others
  // become free.
  EXPECT_EQ(cx_->present_monitors()[0].info.connector_index, 0u);
  // A handle that added nothing writes no event.
  cx_->clear_trace();
  { auto idle = open(); }
  EXPECT_TRUE(cx_->trace_events().empty());
}

// Covers an add that reaches the driver after the clean-up of its file object has begun. Accepting
// it would create a monitor that no later close removes.
TEST_F(DriverTest, AnAddThroughAHandleWhoseCleanUpBegunIsRefused) {
  start();
  auto c = open();
  ASSERT_TRUE(add(c).has_value());
  auto files = cx_->open_files();
  // Must be exactly one, so that files[0] is certain to be the file object behind c.
  ASSERT_EQ(files.size(), 1u);
  // Calling the driver directly leaves the host's handle open, so the next add still travels the
  // normal path.
  cx_->driver()->file_cleanup(files[0]);  // a request still arriving after the clean-up began
  EXPECT_TRUE(cx_->present_monitors().empty());
  auto r = add(c);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), vd::DriverError::refused(platform::win32::win32_error_from_nt_status(STATUS_FILE_CLOSED)));
  EXPECT_EQ(field(events("AddMonitorRefused").back(), "Status"), STATUS_FILE_CLOSED);
  // Another handle is not affected.
  auto other = open();
  EXPECT_TRUE(add(other).has_value());
}

// If a departure fails while its handle closes, no owner is left to ask again. The driver keeps
// the monitor as an orphan and retries before each later request.
TEST_F(DriverTest, FailedCloseDepartureLeavesAnOrphanRetriedLater) {
  start();
  auto keep = open();
  {
    auto c = open();
    ASSERT_TRUE(add(c).has_value());
    // Used up when c closes at the end of this block.
    cx_->fail(SimCall::MonitorDeparture, 0xC0000001);
  }
  EXPECT_EQ(field(events("MonitorRemovedOnClose").back(), "Status"), 0xC0000001u);
  // Meant for the retry that the next query sets off.
  cx_->fail(SimCall::MonitorDeparture, 0xC0000001);
  EXPECT_EQ(in_use(keep), 1u);  // retried before the query, failed again
  EXPECT_EQ(events("OrphanRemovalRetried").size(), 1u);
  // The next request retries successfully and its add with the orphan's key goes through.
  EXPECT_TRUE(add(keep).has_value());
  EXPECT_EQ(field(events("OrphanRemovalRetried").back(), "Status"), 0u);
  // One is the new monitor alone; an orphan still holding its slot would make it two, or would
  // have blocked the add by its equal key.
  EXPECT_EQ(in_use(keep), 1u);
}

// A failed departure must leave the slot and its id as they were, so that the host can repeat the
// removal with the same id.
TEST_F(DriverTest, FailedRemovalKeepsTheMonitor) {
  start();
  auto c = open();
  auto id = add(c);
  ASSERT_TRUE(id.has_value());
  cx_->fail(SimCall::MonitorDeparture, 0xC0000001);
  EXPECT_FALSE(vd::idd_remove_monitor(c, *id).has_value());
  EXPECT_EQ(in_use(c), 1u);
  EXPECT_TRUE(vd::idd_remove_monitor(c, *id).has_value());
}

// A host cannot remove another host's monitor, even by a guessed id; an orphan anyone may remove.
TEST_F(DriverTest, OnlyTheOwnerRemovesAMonitorUntilItIsAnOrphan) {
  start();
  auto other = open();
  std::optional<std::uint32_t> id;
  {
    auto owner = open();
    auto added = add(owner);
    ASSERT_TRUE(added.has_value());
    id = *added;
    // The refusal is the same as for an id that does not exist.
    EXPECT_EQ(vd::idd_remove_monitor(other, *id).error(), vd::DriverError::refused(1168));
    EXPECT_EQ(in_use(owner), 1u);
    EXPECT_TRUE(events("MonitorRemoved").empty());
    cx_->fail(SimCall::MonitorDeparture, 0xC0000001);  // the close leaves an orphan
  }
  // Without this failure the retry would already remove the orphan, and the explicit removal below
  // would answer 1168.
  cx_->fail(SimCall::MonitorDeparture, 0xC0000001);  // and the retry before the next request fails
  EXPECT_TRUE(vd::idd_remove_monitor(other, *id).has_value());
  EXPECT_EQ(in_use(other), 0u);
}

// Shown on the simulated desktop, a monitor is a target of the own driver's family with the
// request's name and mode, gets a swap chain once the desktop is on it, and goes with its handle.
TEST_F(DriverTest, MonitorsArriveOnTheDesktopAndLeaveIt) {
  // Set before the driver starts, so that the monitor added below appears on this desktop.
  cx_->show_monitors_on(computer_);
  start();
  {
    auto c = open();
    // Uses a size and rate other than the defaults, so the values read from the desktop must come
    // from this request.
    ASSERT_TRUE(vd::idd_add_monitor(c, "Tablet", 2560, 1600, 120000, 1, std::nullopt).has_value());
    ASSERT_EQ(computer_->monitors_of(0).size(), 1u);
    const auto m = computer_->monitor(computer_->monitors_of(0)[0]);
    EXPECT_EQ(m->friendly_name, u"Tablet");
    EXPECT_EQ(m->edid_manufacturer_id, 0x588C);
    EXPECT_TRUE(m->edid_ids_valid);
    EXPECT_EQ(m->rect, (platform::sim::DesktopRect{0, 0, 2560, 1600}));
    EXPECT_EQ(m->refresh_mhz, 120000u);
    EXPECT_TRUE(m->attached);
    EXPECT_EQ(m->driver_monitor, cx_->present_monitors()[0].os_target_id);
    // The worker joins its scheduling class on its own thread, so the call may show up late. The
    // loop polls about once a millisecond, up to 5000 times, and stops as soon as the call is
    // logged.
    bool worker = false;
    for (int i = 0; i < 5000 && !worker; ++i) {
      worker = std::ranges::count(cx_->calls(), std::string("mmcss_join Distribution")) > 0;
      if (!worker) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(worker);
  }
  EXPECT_TRUE(computer_->monitors_of(0).empty());
}

// Makes one add fail at several points in turn and checks that nothing is left behind, whether the
// failure came before the monitor existed or after.
TEST_F(DriverTest, ClassExtensionAndFrameworkFailures) {
  start();
  auto c = open();
  struct Case {
    SimCall call;
    std::uint32_t status;
    const char* event;  // written with the status, or null
  };
  // Every row has its own status, so a match shows that this very failure reached the host and the
  // trace.
  const Case cases[] = {
      {SimCall::MonitorCreate, 0xC0070005, "MonitorCreateFailed"},
      {SimCall::MonitorArrival, 0xC0070006, "MonitorArrivalFailed"},
      {SimCall::ForwardToQueue, 0xC0070007, "IoctlForwardFailed"},
      {SimCall::RetrieveOutput, 0xC0070008, nullptr},
  };
  for (const auto& k : cases) {
    cx_->fail(k.call, k.status);
    auto r = add(c);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), vd::DriverError::refused(platform::win32::win32_error_from_nt_status(k.status)));
    if (k.event) {
      EXPECT_EQ(field(events(k.event).back(), "Status"), k.status) << k.event;
    }
    // A slot left in use would also make the next round fail with a collision, since all rounds
    // add the same key.
    EXPECT_EQ(in_use(c), 0u);
  }
  // The monitor of a failed arrival was deleted; none remains present.
  EXPECT_TRUE(cx_->present_monitors().empty());
  // This list still contains monitors that are gone, unlike present_monitors, so the deleted flag
  // can be checked.
  auto all = cx_->monitors();
  EXPECT_TRUE(std::all_of(all.begin(), all.end(), [](auto& m) { return m.deleted; }));

  // An add without a file object.
  cx_->set_requests_without_file(true);
  auto r = add(c);
  ASSERT_FALSE(r.has_value());
  // 1 is ERROR_INVALID_FUNCTION, the Win32 form of STATUS_INVALID_DEVICE_REQUEST. With no file
  // object the monitor would have no owner whose close could remove it.
  EXPECT_EQ(r.error(), vd::DriverError::refused(1));
  EXPECT_EQ(field(events("AddMonitorRefused").back(), "Status"), STATUS_INVALID_DEVICE_REQUEST);
  cx_->set_requests_without_file(false);
  EXPECT_TRUE(add(c).has_value());
}

// Separates a pause from a stop: D3 keeps the monitors, while D3Final drops them together with the
// adapter.
TEST_F(DriverTest, AdapterStopForgetsEveryMonitor) {
  start();
  auto c = open();
  ASSERT_TRUE(add(c).has_value());
  ASSERT_TRUE(add(c, 1280, 720).has_value());
  EXPECT_EQ(cx_->power_down(device_, cx::PowerState::D3), platform::win32::STATUS_SUCCESS);
  EXPECT_EQ(in_use(c), 2u);
  EXPECT_EQ(cx_->power_down(device_, cx::PowerState::D3Final), platform::win32::STATUS_SUCCESS);
  EXPECT_THAT(cx_->trace_names(), Contains("DeviceStopping"));
  EXPECT_EQ(in_use(c), 0u);
  EXPECT_TRUE(cx_->present_monitors().empty());
  // The handle is still open, so the add reaches the driver and is refused because there is no
  // ready adapter.
  EXPECT_EQ(add(c).error(), vd::DriverError::refused(21));
  // Back in D0: a new adapter, and the same key is free again.
  EXPECT_EQ(cx_->power_up(device_), platform::win32::STATUS_SUCCESS);
  // After a stop, power-up creates a second adapter; without one, as in the first test, it keeps
  // the existing adapter.
  EXPECT_EQ(cx_->adapters_created(), 2);
  EXPECT_TRUE(add(c).has_value());
  // A late result for the old adapter is stale.
  cx_->finish_adapter_init(cx_->monitors().front().adapter, platform::win32::STATUS_SUCCESS);
  EXPECT_THAT(cx_->trace_names(), Contains("StaleAdapterInitFinished"));
}

// Releasing the hardware must drop the monitors just as D3Final does, and a result that arrives
// after removal must not reach the dead device.
TEST_F(DriverTest, ReleaseHardwareStopsAndARemovedDeviceIgnoresLateResults) {
  cx_->set_adapter_init_finish(cx::sim::AdapterInitFinish::Manual);
  start();
  // Kept in a variable because the late result is reported for it after the device is gone.
  auto adapter = *cx_->latest_adapter();
  cx_->finish_adapter_init(adapter, platform::win32::STATUS_SUCCESS);
  {
    auto c = open();
    ASSERT_TRUE(add(c).has_value());
    EXPECT_EQ(cx_->release_hardware(device_), platform::win32::STATUS_SUCCESS);
    EXPECT_EQ(in_use(c), 0u);
  }
  // The device is gone; a result for its adapter arriving now is parked, not applied to it.
  cx_->remove_device(device_);
  cx_->clear_trace();
  cx_->finish_adapter_init(adapter, platform::win32::STATUS_SUCCESS);
  EXPECT_TRUE(cx_->trace_events().empty());
}

// Four threads, each with its own handle, add and remove at the same time. No add may fail, so a
// lost or doubled slot shows up in the totals.
TEST_F(DriverTest, HandlesOnSeveralThreadsAreServedOneAtATime) {
  start();
  // Distinct sizes give distinct keys, and each thread has at most one monitor at a time, so four
  // slots are enough and no add can collide.
  const std::uint32_t widths[] = {1920, 2560, 1280, 1600};
  std::vector<vd::IddConnection> connections;
  // The vector is filled before the first thread starts, because growing it later would move
  // connections that are in use.
  for (int i = 0; i < 4; ++i) connections.push_back(open());
  std::vector<std::thread> threads;
  std::atomic<int> added{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 10; ++round) {
        // The height follows from 16:9: 1920 gives 1080, 2560 gives 1440, 1280 gives 720 and 1600
        // gives 900.
        auto id = add(connections[i], widths[i], widths[i] * 9 / 16);
        if (!id) continue;
        ++added;
        (void)vd::idd_remove_monitor(connections[i], *id);
      }
      if (add(connections[i], widths[i], widths[i] * 9 / 16)) ++added;
    });
  }
  for (auto& t : threads) t.join();
  // Four threads with ten rounds and one final add each: 4 x (10 + 1) = 44.
  EXPECT_EQ(added.load(), 44);
  EXPECT_EQ(in_use(connections[0]), 4u);
  EXPECT_EQ(cx_->present_monitors().size(), 4u);
  // Closes all four handles, and their monitors must go with them.
  connections.clear();
  EXPECT_TRUE(cx_->present_monitors().empty());
}

// Calls the driver's mode callbacks directly with unknown monitors and short buffers. The monitor
// has three modes, so a buffer of two is too small.
TEST_F(DriverTest, ModeQueries) {
  start();
  auto c = open();
  ASSERT_TRUE(add(c).has_value());
  auto driver = cx_->driver();
  auto monitor = cx_->present_monitors()[0];
  cx::ModesReport report;
  // A description of valid length that matches no monitor in the slot table.
  std::array<std::uint8_t, 128> unknown{};
  EXPECT_EQ(driver->parse_monitor_description({cx::kDescriptionTypeEdid, unknown}, {}, report),
            platform::win32::STATUS_INVALID_PARAMETER);
  // The EDID is known here, so the refusal is due to the description type.
  EXPECT_EQ(driver->parse_monitor_description({2, monitor.edid}, {}, report),
            platform::win32::STATUS_INVALID_PARAMETER);
  std::vector<cx::MonitorMode> two(2);
  EXPECT_EQ(driver->parse_monitor_description({cx::kDescriptionTypeEdid, monitor.edid}, two, report),
            platform::win32::STATUS_BUFFER_TOO_SMALL);

  std::vector<cx::TargetMode> targets(2);
  report = {};
  // Unlike the other two queries, this one succeeds with a short buffer: it reports the count of
  // three and leaves the entries untouched.
  EXPECT_EQ(driver->monitor_query_target_modes(monitor.object, targets, report), platform::win32::STATUS_SUCCESS);
  EXPECT_EQ(report.mode_count, 3u);
  EXPECT_EQ(targets[0].size, 0u);  // not filled
  targets.resize(3);
  EXPECT_EQ(driver->monitor_query_target_modes(monitor.object, targets, report), platform::win32::STATUS_SUCCESS);
  // A size of 64 shows that the entry was filled; it was 0 after the short call.
  EXPECT_EQ(targets[1].size, 64u);
  EXPECT_EQ(targets[1].signal.active_width, 1600u);
  EXPECT_EQ(targets[1].signal.v_sync_freq_divider, 1u);

  std::vector<cx::MonitorMode> defaults(3);
  EXPECT_EQ(driver->monitor_get_default_modes(monitor.object, defaults, report), platform::win32::STATUS_SUCCESS);
  // The same modes are marked as coming from the driver here, and from the monitor descriptor when
  // the EDID is parsed.
  EXPECT_EQ(defaults[2].origin, cx::kModeOriginDriver);
  EXPECT_EQ(driver->monitor_get_default_modes(monitor.object, two, report), platform::win32::STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(driver->monitor_get_default_modes(nullptr, defaults, report), platform::win32::STATUS_INVALID_PARAMETER);
}

// Events are written at level 5, so a session at level 4 must receive none.
TEST_F(DriverTest, TraceEventsNeedAnEnabledVerboseSession) {
  std::vector<std::string> lines;
  cx_->set_trace_sink([&](std::string_view line) { lines.emplace_back(line); });
  cx_->set_trace_level(4);
  start();
  auto c = open();
  ASSERT_TRUE(add(c).has_value());
  EXPECT_TRUE(cx_->trace_events().empty());
  cx_->set_trace_level(5);
  ASSERT_TRUE(vd::idd_remove_monitor(c, 1).has_value());
  // The sink was in place from the start, so a single line also proves that the load and the add
  // wrote nothing at level 4.
  EXPECT_THAT(lines, ElementsAre("MonitorRemoved MonitorId=0x00000001 Status=0x00000000"));
}

// --- Swap-chain workers ----------------------------------------------------------------------

TEST_F(DriverTest, WorkerDrainsFramesAndStopsOnUnassign) {
  start();
  auto c = open();
  ASSERT_TRUE(add(c).has_value());
  auto monitor = cx_->present_monitors()[0].object;
  auto chain = cx_->assign_swap_chain(monitor, kGpu);
  // One set-device call shows that the worker's thread is running and has got past its set-up.
  ASSERT_TRUE(cx_->wait_for(chain, [](auto& s) { return s.set_device_calls == 1; }));
  // Without frames the worker keeps asking every 16 ms.
  ASSERT_TRUE(cx_->wait_for(chain, [](auto& s) { return s.pending_answers >= 3; }));
  cx_->present(chain, 5);
  // The worker reports a frame finished as its last step, so once this count is 5 the acquired
  // count read below has settled.
  ASSERT_TRUE(cx_->wait_for(chain, [](auto& s) { return s.finished == 5; }));
  auto stats = cx_->stats(chain);
  EXPECT_EQ(stats.acquired, 5);
  // The worker must drop its surface before it asks for the next buffer.
  EXPECT_EQ(stats.surfaces_held_at_acquire, 0);
  EXPECT_FALSE(stats.deleted);
  EXPECT_THAT(cx_->calls(), Contains("mmcss_join Distribution"));

  // A new assignment stops the old worker first.
  auto next = cx_->assign_swap_chain(monitor, kGpu);
  // No wait is needed: replacing the worker joins its thread, and that thread deletes the swap
  // chain before it ends.
  EXPECT_TRUE(cx_->stats(chain).deleted);
  EXPECT_TRUE(cx_->wait_for(next, [](auto& s) { return s.set_device_calls == 1; }));
  EXPECT_EQ(cx_->unassign_swap_chain(monitor), platform::win32::STATUS_SUCCESS);
  EXPECT_TRUE(cx_->stats(next).deleted);
  // The join covers this as well, since the thread reverts its scheduling after deleting the swap
  // chain.
  EXPECT_THAT(cx_->calls(), Contains("mmcss_revert"));
  // Unassigning a monitor without a worker succeeds.
  EXPECT_EQ(cx_->unassign_swap_chain(monitor), platform::win32::STATUS_SUCCESS);
}

// Removing the monitor must stop its worker before the request completes, so the swap chain is
// checked without a wait.
TEST_F(DriverTest, WorkerStopsWithItsMonitor) {
  start();
  auto c = open();
  ASSERT_TRUE(add(c).has_value());
  auto chain = cx_->assign_swap_chain(cx_->present_monitors()[0].object, kGpu);
  ASSERT_TRUE(cx_->wait_for(chain, [](auto& s) { return s.set_device_calls == 1; }));
  ASSERT_TRUE(vd::idd_remove_monitor(c, 1).has_value());
  EXPECT_TRUE(cx_->stats(chain).deleted);
}

// Whichever step fails, the swap chain must end up deleted. Set-up failures delete it on the
// calling thread and can be checked at once; failures in the loop do so on the worker's thread and
// need a wait.
TEST_F(DriverTest, WorkerSetUpAndSwapChainFailures) {
  start();
  auto c = open();
  ASSERT_TRUE(add(c).has_value());
  auto monitor = cx_->present_monitors()[0].object;

  // A LUID DXGI does not list, then failed event and thread creation: the swap chain is deleted.
  EXPECT_TRUE(cx_->stats(cx_->assign_swap_chain(monitor, platform::win32::Luid{0x9999, 0})).deleted);
  cx_->fail(SimCall::CreateEvent, 8);
  EXPECT_TRUE(cx_->stats(cx_->assign_swap_chain(monitor, kGpu)).deleted);
  cx_->fail(SimCall::CreateThread, 8);
  EXPECT_TRUE(cx_->stats(cx_->assign_swap_chain(monitor, kGpu)).deleted);
  // A swap chain for a monitor the driver does not know is deleted.
  EXPECT_TRUE(cx_->stats(cx_->assign_swap_chain(nullptr, kGpu)).deleted);

  // A failed acquisition ends the thread with SwapChainEnded; the worker stays until unassigned.
  cx_->fail(SimCall::AcquireBuffer, platform::win32::DXGI_ERROR_ACCESS_LOST);
  // The failure is set before this call because the worker starts acquiring as soon as it runs.
  auto chain = cx_->assign_swap_chain(monitor, kGpu);
  ASSERT_TRUE(cx_->wait_for(chain, [](auto& s) { return s.deleted; }));
  // The event is written before the swap chain is deleted, so it is certain to be there once the
  // wait above succeeds.
  auto ended = events("SwapChainEnded");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(field(ended[0], "Result"), platform::win32::DXGI_ERROR_ACCESS_LOST);
  // The thread has already ended by itself; unassigning joins it and releases the worker.
  EXPECT_EQ(cx_->unassign_swap_chain(monitor), platform::win32::STATUS_SUCCESS);

  // Failures of set-device or finished-frame end the worker without the event.
  for (SimCall call : {SimCall::SwapChainSetDevice, SimCall::FinishedProcessingFrame}) {
    cx_->fail(call, platform::win32::E_FAIL);
    auto other = cx_->assign_swap_chain(monitor, kGpu);
    // The finished-frame call is made only after a frame was acquired, so one has to be presented
    // for that failure to occur.
    cx_->present(other, 1);
    EXPECT_TRUE(cx_->wait_for(other, [](auto& s) { return s.deleted; }));
  }
  // Still the single event from the failed acquisition.
  EXPECT_EQ(events("SwapChainEnded").size(), 1u);
}

}  // namespace
}  // namespace lumaro::idd
