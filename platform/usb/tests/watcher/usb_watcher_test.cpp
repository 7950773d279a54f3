#include "lumaro/platform/usb_watcher.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lumaro/platform/usb_sim.h"
#include "lumaro/test_device/wire_peer.h"
#include "lumaro/test_support/fake_clock.h"
#include "lumaro/test_support/log_lines.h"

namespace lumaro::platform::usb {
namespace {

using namespace std::chrono_literals;
using sim::SimAndroidPhone;
using sim::SimPhoneScript;
using sim::SimUsbContext;
using sim::SimUsbDevice;
using sim::SimUsbOp;

// An opened accessory's endpoints on the simulated bus.
struct OpenedAccessory {
  std::shared_ptr<SimUsbContext> bus = std::make_shared<SimUsbContext>();
  std::shared_ptr<SimUsbDevice> device;
  std::unique_ptr<UsbDevice> handle;

  explicit OpenedAccessory(std::uint16_t max_packet = 512) {
    SimPhoneScript script;
    script.max_packet = max_packet;
    SimAndroidPhone phone(bus, script);
    device = phone.accessory();
    bus->plug(device);
    handle = std::move(*bus->open(device->info()));
    EXPECT_TRUE(handle->claim_interface(0).has_value());
  }
  BulkStream stream() {
    return BulkStream(BulkReader(std::move(*handle->open_in_endpoint(0x81))),
                      BulkWriter(std::move(*handle->open_out_endpoint(0x01))));
  }
};

TEST(BulkStream, TransferSizesReadsAndWrites) {
  EXPECT_EQ(bulk_transfer_size(512), 16384u);
  EXPECT_EQ(bulk_transfer_size(64), 16384u);
  EXPECT_EQ(bulk_transfer_size(1000), 17000u);
  EXPECT_EQ(bulk_transfer_size(20000), 20000u);
  EXPECT_EQ(bulk_transfer_size(0), 16384u);

  OpenedAccessory acc;
  {
    BulkStream stream = acc.stream();
    EXPECT_EQ(acc.device->queued_in(), 4u);
    std::array<std::uint8_t, 100> buffer{};
    auto nothing = stream.read(buffer);
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().code, ETIMEDOUT);

    acc.device->push_in(Bytes(16384, 7));
    std::size_t total = 0;
    while (total < 16384) {
      auto n = stream.read(buffer);
      ASSERT_TRUE(n) << n.error().text();
      total += *n;
      EXPECT_EQ(acc.device->queued_in(), 4u);
    }
    EXPECT_EQ(total, 16384u);
    acc.device->push_in(Bytes{});
    auto empty = stream.read(buffer);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().code, ETIMEDOUT);
    EXPECT_EQ(acc.device->queued_in(), 4u);

    for (std::size_t n : {512u, 511u, 513u, 0u}) ASSERT_TRUE(stream.write(Bytes(n, 1)));
    std::vector<std::size_t> sent;
    for (const auto& t : acc.device->bulk_out()) sent.push_back(t.size());
    EXPECT_EQ(sent, (std::vector<std::size_t>{512, 0, 511, 513}));

    acc.device->hold_out(true);
    auto late = stream.write(Bytes(10, 1));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), (transport::StreamError{ETIMEDOUT, "the device did not take the data in time"}));
    acc.device->hold_out(false);

    acc.device->push_in_error(UsbError{UsbError::Kind::Pipe, 0, {}});
    auto stalled = stream.read(buffer);
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error(), (transport::StreamError{EIO, "USB transfer failed: pipe error (the endpoint stalled)"}));
    acc.device->unplug();
    auto gone = stream.read(buffer);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code, ENOTCONN);
    EXPECT_EQ(gone.error().message.rfind("USB transfer failed: no such device", 0), 0u) << gone.error().message;
  }
  // Dropping the reader leaves no transfer queued.
  EXPECT_EQ(acc.device->queued_in(), 0u);
}

class UsbWatcherTest : public ::testing::Test {
 protected:
  UsbWatcherInputs inputs(std::optional<std::vector<std::string>> serials = std::nullopt) {
    UsbWatcherInputs in;
    in.settings = UsbWatcherSettings::make(0xff);
    in.settings.serials = std::move(serials);
    in.bus = bus.get();
    in.streams = [this](const std::string& name, transport::MuxStream stream) {
      std::lock_guard lock(mu);
      names.push_back(name);
      streams.push_back(std::move(stream));
      handed.notify_all();
      return true;
    };
    in.log = log.sink();
    in.report = [this](const std::vector<usb_host::UsbDeviceRow>& r) { reports.push_back(r); };
    in.requests = requests;
    in.stop = &stop;
    in.clock = &clock;
    return in;
  }

  // Scans `n` times, one second apart; answers the lines of each scan.
  std::vector<std::vector<std::string>> scans(UsbWatcherLoop& loop, int n) {
    std::vector<std::vector<std::string>> out;
    for (int i = 0; i < n; ++i) {
      loop.scan();
      out.push_back(log.take());
      clock.advance(1s);
    }
    return out;
  }

  std::shared_ptr<SimUsbContext> bus = std::make_shared<SimUsbContext>();
  test_support::FakeClock clock{std::chrono::hours(1)};
  test_support::LogLines log;
  std::atomic<bool> stop{false};
  std::shared_ptr<KeyChannel> requests = std::make_shared<KeyChannel>();
  std::mutex mu;
  std::condition_variable handed;
  std::vector<std::string> names;
  std::vector<transport::MuxStream> streams;
  std::vector<std::vector<usb_host::UsbDeviceRow>> reports;
};

const std::string PHONE = "usb SAMSUNG Galaxy Tab (04e8:6860, bus 1 port [3])";
const std::string ACCESSORY = "usb SAMSUNG Galaxy Tab (18d1:2d01, bus 1 port [3])";

TEST_F(UsbWatcherTest, APhoneIsSwitchedFollowedAndItsLinkCarriesAnLmuxSession) {
  SimAndroidPhone phone(bus);
  auto loop = std::make_unique<UsbWatcherLoop>(inputs());
  const auto lines = scans(*loop, 3);
  const std::vector<std::vector<std::string>> expected = {
      {"usb: " + PHONE + ": plugged in: an Android device in normal mode, a usable driver, USB serial R58M12345, "
                          "instance USB\\VID_04E8&PID_6860\\R58M12345",
       "usb: " + PHONE + ": sending the switch to accessory mode",
       "usb: " + PHONE + ": asked to switch to accessory mode (AOA 2)",
       "usb: " + PHONE + ": ready to switch to accessory mode"},
      {"usb: " + PHONE + ": unplugged (or gone to another mode)"},
      {"usb: " + ACCESSORY + ": plugged in: in accessory mode, a usable driver, USB serial none readable, instance "
                              "USB\\VID_18D1&PID_2D01\\6&1a2b3c&0&3",
       "usb: " + ACCESSORY + ": accessory opened", "usb: " + ACCESSORY + ": its accessory link is open"},
  };
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(phone.strings().at(5), "00000000000000ff");
  ASSERT_EQ(reports.size(), 3u);
  ASSERT_EQ(reports.back().size(), 1u);
  EXPECT_TRUE(reports.back()[0].accessory);
  EXPECT_EQ(reports.back()[0].serial, "R58M12345");  // the phone's, kept by port

  // The app writes noise, then opens its LMUX link; the host side finds the preamble.
  transport::MuxStream app = phone.accessory()->far_end();
  ASSERT_TRUE(app.writer->write_all(base::Bytes{'n', 'o', 'i', 's', 'e'}));
  auto device = test_device::open_mux(app);
  ASSERT_TRUE(device) << device.error().text();
  std::optional<transport::MuxStream> host_stream;
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(handed.wait_for(lock, 10s, [&] { return !streams.empty(); }));
    host_stream = streams.front();
    EXPECT_EQ(names.front(), ACCESSORY);
  }
  auto started = transport::MuxLink::start(*host_stream);
  ASSERT_TRUE(started);
  std::optional<transport::MuxLink> host(std::move(*started));
  ASSERT_TRUE(device->control->send(protocol::Goodbye{}));
  auto received = host->recv_control(5s);
  ASSERT_TRUE(received && *received) << "no message";

  // The device goes away during a read: the link closes and says why.
  phone.accessory()->push_in_error(UsbError{UsbError::Kind::NoDevice, win32::ERROR_DEVICE_NOT_CONNECTED, {}});
  ASSERT_TRUE(log.wait_for("accessory link closed"));
  EXPECT_EQ(log.lines_with("accessory link closed").front(),
            "usb: " + ACCESSORY + ": accessory link closed (the link ended: USB transfer failed: no such device (it "
                                  "may have been disconnected) (Windows error 1167))");
  log.take();
  host.reset();
  (void)scans(*loop, 1);
  stop = true;
  loop.reset();
  EXPECT_FALSE(UsbWatcher(requests).connect("anything"));
}

TEST_F(UsbWatcherTest, TheSerialFilterLeavesOthersAloneAndFollowsThePort) {
  SimAndroidPhone wanted(bus);
  SimPhoneScript other_script;
  other_script.serial = "OTHER1";
  other_script.port_chain = {4};
  other_script.devinst = 40;
  SimAndroidPhone other(bus, other_script);
  auto loop = std::make_unique<UsbWatcherLoop>(inputs(std::vector<std::string>{"r58m12345"}));
  const auto lines = scans(*loop, 4);
  const std::string other_label = "usb SAMSUNG Galaxy Tab (04e8:6860, bus 1 port [4])";
  EXPECT_EQ(log.count("left alone"), 0u);
  EXPECT_EQ(std::ranges::count(lines[0], "usb: " + other_label +
                                             ": left alone: not one of the --usb-device serials (its USB serial: OTHER1)"),
            1);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    for (const auto& l : lines[i]) EXPECT_EQ(l.find("left alone"), std::string::npos) << l;
  }
  EXPECT_FALSE(other.started());
  EXPECT_TRUE(wanted.started());
  ASSERT_EQ(lines[2].size(), 3u);
  EXPECT_EQ(lines[2][1], "usb: " + ACCESSORY + ": accessory opened");
  stop = true;
}

TEST_F(UsbWatcherTest, AnAccessoryWithoutDriverIsTriedWithBackOff) {
  SimPhoneScript script;
  script.accessory_driver = false;
  SimAndroidPhone phone(bus, script);
  auto loop = std::make_unique<UsbWatcherLoop>(inputs());
  const auto lines = scans(*loop, 14);
  std::vector<int> tried;
  for (int i = 0; i < 14; ++i) {
    for (const auto& l : lines[static_cast<std::size_t>(i)]) {
      if (l.find("cannot open the accessory yet") != std::string::npos) tried.push_back(i);
    }
  }
  EXPECT_EQ(tried, (std::vector<int>{2, 3, 4, 6, 10}));
  EXPECT_EQ(lines[2][1],
            "usb: " + ACCESSORY + ": cannot open the accessory yet: Windows is still installing its driver (attempt 1, "
                                  "0.0 s after it appeared): the device has no driver yet. Windows has no WinUSB driver "
                                  "for the accessory interface (the installer adds the driver package aoa-winusb.inf; "
                                  "the app's Repair adds it again)");
  EXPECT_EQ(lines[2][2], "usb: " + ACCESSORY + ": Windows is installing its driver");
}

struct FailureCase {
  std::string name;
  std::function<void(SimPhoneScript&)> script;
  std::function<void(SimAndroidPhone&)> phone;
  std::string line;    // the failure line after the label
  std::string status;  // the status line after it
};

TEST_F(UsbWatcherTest, EachFailureHasItsTextAndStatus) {
  const UsbError busy{UsbError::Kind::Busy, 0, {}};
  const UsbError denied{UsbError::Kind::Access, 0, "no udev rule gives this user the device"};
  const std::vector<FailureCase> cases = {
      {"version 0", [](SimPhoneScript& s) { s.version = 0; }, {},
       PHONE + ": no Android Open Accessory support", PHONE + ": has no accessory support"},
      {"one-byte answer", [](SimPhoneScript& s) { s.one_byte_answer = true; }, {},
       PHONE + ": cannot switch to accessory mode: the device answered the protocol request with 1 bytes instead of 2",
       PHONE + ": has a problem"},
      {"stall on a string", [](SimPhoneScript& s) { s.stall_string = 2; }, {},
       PHONE + ": cannot switch to accessory mode: send string failed: pipe error (the endpoint stalled)",
       PHONE + ": has a problem"},
      {"busy interfaces",
       {},
       [busy](SimAndroidPhone& p) {
         p.phone()->fail(SimUsbOp::Claim, busy);
         p.phone()->fail(SimUsbOp::Claim, busy);
       },
       PHONE + ": cannot switch to accessory mode: another program holds the interface (interface 0: resource busy); on "
               "Windows the switch needs USB debugging on, with the ADB interface free (stop the adb server, or use adb "
               "over Wi-Fi)",
       PHONE + ": has a problem"},
      {"denied interfaces",
       {},
       [denied](SimAndroidPhone& p) {
         p.phone()->fail(SimUsbOp::Claim, denied);
         p.phone()->fail(SimUsbOp::Claim, denied);
       },
       PHONE + ": cannot switch to accessory mode: no interface can be claimed through the drivers Windows bound "
               "(interface 0: access denied (insufficient permissions): no udev rule gives this user the device): USB "
               "debugging is off, or a vendor's driver has the ADB interface",
       PHONE + ": needs the one-time cable setup"},
      {"busy accessory", {}, [busy](SimAndroidPhone& p) { p.accessory()->fail(SimUsbOp::Claim, busy); }, ACCESSORY + ": cannot open the accessory: another program is using it (resource busy)",
       ACCESSORY + ": has a problem"},
      {"busy accessory, Windows code 5", {},
       [](SimAndroidPhone& p) {
         p.accessory()->fail(SimUsbOp::Claim, UsbError{UsbError::Kind::Access, win32::ERROR_ACCESS_DENIED, {}});
       },
       ACCESSORY + ": cannot open the accessory: another program is using it (access denied (insufficient "
                   "permissions) (Windows error 5))",
       ACCESSORY + ": has a problem"},
      {"denied accessory", {}, [denied](SimAndroidPhone& p) { p.accessory()->fail(SimUsbOp::Claim, denied); },
       ACCESSORY + ": cannot open the accessory: access denied (insufficient permissions): no udev rule gives this user "
                   "the device",
       ACCESSORY + ": has a problem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bus = std::make_shared<SimUsbContext>();
    log.take();
    SimPhoneScript script;
    if (c.script) c.script(script);
    SimAndroidPhone phone(bus, script);
    if (c.phone) c.phone(phone);
    {
      auto loop = std::make_unique<UsbWatcherLoop>(inputs());
      std::vector<std::string> all;
      for (const auto& scan : scans(*loop, 3)) all.insert(all.end(), scan.begin(), scan.end());
      const auto at = std::ranges::find(all, "usb: " + c.line);
      ASSERT_NE(at, all.end()) << fmt::format("{}", fmt::join(all, "\n"));
      ASSERT_NE(at + 1, all.end());
      EXPECT_EQ(*(at + 1), "usb: " + c.status);
      stop = true;
    }
    stop = false;
  }
}

TEST_F(UsbWatcherTest, ARepeatedFailureIsSaidOncePerMinute) {
  SimAndroidPhone phone(bus);
  for (int i = 0; i < 8; ++i) phone.phone()->fail(SimUsbOp::Open, UsbError{UsbError::Kind::Io, 0, {}});
  auto loop = std::make_unique<UsbWatcherLoop>(inputs());
  std::vector<std::string> all;
  for (const auto& scan : scans(*loop, 95)) all.insert(all.end(), scan.begin(), scan.end());
  const std::string message = "cannot open the device: input/output error";
  const auto with = [&](std::string_view part) {
    std::vector<std::string> out;
    for (const auto& l : all) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  };
  EXPECT_EQ(with("sending the switch").size(), 4u);  // at 0, 30, 60 and 90 s
  EXPECT_EQ(with("cannot switch"),
            (std::vector<std::string>{"usb: " + PHONE + ": cannot switch to accessory mode: " + message,
                                      "usb: " + PHONE + ": still cannot switch to accessory mode (2 more attempts "
                                                        "failed the same way): " + message}));
  stop = true;
}

TEST_F(UsbWatcherTest, OnRequestOnlyTheNamedPhoneIsSwitched) {
  SimAndroidPhone phone(bus);
  UsbWatcherInputs in = inputs();
  in.settings.switch_on_request = true;
  auto loop = std::make_unique<UsbWatcherLoop>(std::move(in));
  (void)scans(*loop, 3);
  EXPECT_FALSE(phone.started());
  ASSERT_EQ(reports.size(), 1u);  // rows only when they change
  const UsbWatcher watcher(requests);
  EXPECT_TRUE(watcher.connect(reports.front().at(0).key));
  (void)scans(*loop, 1);
  EXPECT_TRUE(phone.started());
  stop = true;
}

TEST_F(UsbWatcherTest, TheRunReportsAnEmptyBusOnceAndEndsOnItsStopFlag) {
  std::mutex report_mu;
  std::condition_variable reported;
  std::size_t count = 0;
  UsbWatcherInputs in = inputs();
  in.report = [&](const std::vector<usb_host::UsbDeviceRow>& rows) {
    EXPECT_TRUE(rows.empty());
    std::lock_guard lock(report_mu);
    ++count;
    reported.notify_all();
  };
  std::thread run([in = std::move(in)]() mutable { run_usb_watcher(std::move(in)); });
  {
    std::unique_lock lock(report_mu);
    EXPECT_TRUE(reported.wait_for(lock, 10s, [&] { return count > 0; }));
  }
  // Scans go on (the fake clock moves as the watcher sleeps) without another report.
  const auto from = clock.since_start();
  while (clock.since_start() - from < 5s) std::this_thread::yield();
  stop = true;
  run.join();
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(clock.longest_sleep(), WATCHER_SLEEP_SLICE);
  EXPECT_FALSE(UsbWatcher(requests).connect("x"));
}

}  // namespace
}  // namespace lumaro::platform::usb
