// The usbmux watcher against the fake usbmux service of the test kit, one pass at a time on a
// fake clock: the device table from Attached, Detached and DeviceList frames however they are
// cut, streams opened through the service after refusals, the window that runs out, a malformed
// frame and the reconnect 2 s later, an unreachable or refusing service.
#include "lumaro/usbmux/usbmux_watcher.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <thread>

#include <string>
#include <vector>

#include "lumaro/host_core/client_connection.h"
#include "lumaro/test_support/fake_clock.h"
#include "lumaro/test_support/fake_usbmux_service.h"
#include "lumaro/test_support/log_lines.h"
#include "lumaro/test_support/loopback.h"
#include "lumaro/transport/mux_stream.h"

namespace lumaro::usbmux {
namespace {

using namespace std::chrono_literals;
using test_support::FakeUsbmuxService;

// The three device ids differ, so a Connect recorded by the fake service shows which device was
// asked for: requests for the phone appear as 5.
const UsbmuxDevice PHONE{5, "00008030-001A", 0x12A8, "USB"};
const UsbmuxDevice PAD{9, "00008101-00BEEF", 0x12AB, "USB"};
// Shares the phone's product id, so only the "Network" connection sets it apart. If it were let
// in, its udid would turn up in the log and in the table.
const UsbmuxDevice OVER_WIFI{7, "00008030-0FFFF", 0x12A8, "Network"};

// Builds the row expected for a device. For PHONE that is "usbmux:00008030-001A", the id that
// requests use, then the kind name, then "usbmux 00008030-001A", the form used in log lines and as
// the stream's name. A row without a problem means nothing stands against the device.
UsbmuxDeviceRow row(const UsbmuxDevice& d, std::optional<std::string> problem = std::nullopt) {
  return {"usbmux:" + d.udid, std::string(device_kind_name(d.product_id)), "usbmux " + d.udid, std::move(problem)};
}

class UsbmuxWatcherTest : public ::testing::Test {
 protected:
  // Only the address is replaced; every other setting keeps its default, so the times checked in
  // the tests are those of an unconfigured watcher.
  UsbmuxSettings settings(const sockaddr_storage& address) {
    UsbmuxSettings s;
    s.service_address = address;
    return s;
  }
  // Builds the loop in loop_ and returns a reference into it, so a second call in the same test
  // would leave the earlier reference dangling. The callbacks write to the fixture's own vectors
  // through `this`.
  UsbmuxWatcherLoop& watch(const sockaddr_storage& address) {
    UsbmuxCallbacks callbacks;
    callbacks.log = log_.sink();
    callbacks.on_devices = [this](const std::vector<UsbmuxDeviceRow>& rows) { reports_.push_back(rows); };
    callbacks.stream_sink = [this](const std::string& name, transport::MuxStream stream) {
      names_.push_back(name);
      streams_.push_back(std::move(stream));
      // Read at each call, so a test can change the sink's answer while the loop is already
      // running.
      return sink_takes_;
    };
    loop_.emplace(settings(address), std::move(callbacks), requests_, clock_);
    return *loop_;
  }
  // Passes until `done` or a bounded number of passes.
  template <class Done>
  bool pass_until(Done done, int passes = 100) {
    // The condition is tested before each pass, so one that already holds costs no pass, and once
    // more after the last, so the effect of the final pass still counts.
    for (int i = 0; i < passes; ++i) {
      if (done()) return true;
      loop_->pass();
    }
    return done();
  }
  // The latest report. It is also empty when nothing was reported yet, so tests that care about
  // the difference look at reports_ itself.
  std::vector<UsbmuxDeviceRow> table() const { return reports_.empty() ? std::vector<UsbmuxDeviceRow>{} : reports_.back(); }

  FakeUsbmuxService service_;
  test_support::FakeClock clock_;
  test_support::LogLines log_;
  std::shared_ptr<UsbmuxRequests> requests_ = std::make_shared<UsbmuxRequests>();
  std::vector<std::vector<UsbmuxDeviceRow>> reports_;
  std::vector<std::string> names_;
  std::vector<transport::MuxStream> streams_;
  bool sink_takes_ = true;
  // Declared last so that it is destroyed first, before the clock, the request queue and the
  // vectors that its callbacks write to.
  std::optional<UsbmuxWatcherLoop> loop_;
};

// Pushes frames whole, in pieces and joined, and compares the last reported table after each step.
TEST_F(UsbmuxWatcherTest, TheTableFollowsAttachedDetachedAndDeviceListHoweverTheFramesAreCut) {
  auto& loop = watch(service_.address());
  loop.pass();
  ASSERT_TRUE(loop.watching()) << log_.all();
  EXPECT_EQ(log_.lines_with("watching").at(0),
            "usbmux: watching " + host_core::socket_address_text(service_.address()) +
                " for iPads and iPhones on the cable");
  EXPECT_EQ(reports_.size(), 1u);  // the empty table, once the watch opens

  // One frame in three pieces; the Wi-Fi device never counts.
  const base::Bytes one = FakeUsbmuxService::attached(PHONE);
  service_.push(base::ByteView(one).first(10));
  service_.push(base::ByteView(one).subspan(10, 40));
  service_.push(base::ByteView(one).subspan(50));
  // The wait below can end before this frame is read, as the phone alone makes one row. The zero
  // count for this udid further down settles it, since later frames were handled by then.
  service_.push(FakeUsbmuxService::attached(OVER_WIFI));
  ASSERT_TRUE(pass_until([&] { return table().size() == 1; })) << log_.all();
  EXPECT_EQ(table(), std::vector{row(PHONE)});
  EXPECT_TRUE(log_.has("usbmux: usbmux 00008030-001A attached (iPhone)"));

  // Two frames in one write: a device list and a detach of the phone.
  base::Bytes two = FakeUsbmuxService::device_list({PAD, PHONE});
  const base::Bytes gone = FakeUsbmuxService::detached(PHONE.device_id);
  two.insert(two.end(), gone.begin(), gone.end());
  service_.push(two);
  // Waits for the log line and not for a table size: the table has one row both before these
  // frames (the phone) and after them (the pad).
  ASSERT_TRUE(pass_until([&] { return log_.has("usbmux: usbmux 00008030-001A detached"); }));
  EXPECT_EQ(table(), std::vector{row(PAD)});
  // One line came from the Attached frame and one from the device list, which announces the phone
  // again although it was already in the table.
  EXPECT_EQ(log_.count("attached (iPhone)"), 2u);
  EXPECT_EQ(log_.count("00008030-0FFFF"), 0u);

  // A detach of a device that is not there changes nothing.
  const std::size_t reports = reports_.size();
  service_.push(FakeUsbmuxService::detached(99));
  // Nothing is expected to change, so there is no condition to wait for; a few passes give the
  // loop the chance to read the frame.
  for (int i = 0; i < 5; ++i) loop.pass();
  EXPECT_EQ(reports_.size(), reports);
  EXPECT_TRUE(loop.watching());
}

// Follows one request through two refusals to an open stream, then uses that stream in both
// directions.
TEST_F(UsbmuxWatcherTest, RefusedTwiceThenTheStreamIsATunnelToTheDeviceApp) {
  auto& loop = watch(service_.address());
  loop.pass();
  service_.push(FakeUsbmuxService::attached(PHONE));
  ASSERT_TRUE(pass_until([&] { return table().size() == 1; })) << log_.all();
  // The first two Connects are answered with 3, which the loop takes as "nothing listens". The
  // third finds the script used up and succeeds.
  service_.answer_connect({3, 3});

  // The queue accepts an id that no device has; the loop finds out when it takes the request, and
  // sends no Connect for it.
  ASSERT_TRUE(requests_->send("usbmux:nobody"));
  ASSERT_TRUE(requests_->send("usbmux:" + PHONE.udid));
  loop.pass();  // taken and tried in the same pass
  EXPECT_TRUE(log_.has("usbmux: usbmux:nobody is not on the cable; nothing to connect"));
  EXPECT_TRUE(log_.has("usbmux: usbmux 00008030-001A: nothing listens on port 47804 yet (the app is not open in "
                       "front); trying again for 20 s"));
  loop.pass();  // not due before the retry interval
  // The clock has not moved since the first try, so this second pass must leave the count at 1.
  EXPECT_EQ(service_.connects().size(), 1u);
  clock_.advance(1s);
  loop.pass();
  EXPECT_EQ(service_.connects().size(), 2u);
  clock_.advance(1s);
  loop.pass();
  // Three tries, at 0, 1 and 2 s of fake time, each with the phone's device id 5.
  EXPECT_EQ(service_.connects(), (std::vector<std::uint32_t>{5, 5, 5}));
  EXPECT_TRUE(log_.has("usbmux: usbmux 00008030-001A: connected to the app"));
  // The second refusal adds no line, so a device that is slow to answer does not fill the log.
  EXPECT_EQ(log_.count("nothing listens"), 1u);
  EXPECT_EQ(table(), std::vector{row(PHONE)});  // never a problem

  // The stream carries bytes both ways to the device app's end.
  ASSERT_EQ(names_, std::vector<std::string>{"usbmux 00008030-001A"});
  base::UniqueFd app = service_.take_tunnel();
  ASSERT_TRUE(streams_[0].writer->write_all(base::ByteView(reinterpret_cast<const std::uint8_t*>("ping"), 4)));
  char got[4] = {};
  // MSG_WAITALL makes the call wait for all 4 bytes, even if they arrive in parts.
  ASSERT_EQ(::recv(app.get(), got, 4, MSG_WAITALL), 4);
  EXPECT_EQ(std::string(got, 4), "ping");
  test_support::write_all_fd(app.get(), "pong", 4);
  std::uint8_t back[4] = {};
  std::size_t n = 0;
  // A read may fail or bring only part of the text, so n adds up what has come, for example 1 byte
  // and then 3, and the number of tries is bounded.
  for (int i = 0; i < 100 && n < 4; ++i) {
    if (auto r = streams_[0].reader->read(std::span(back).subspan(n)); r) n += *r;
  }
  EXPECT_EQ(std::string(reinterpret_cast<char*>(back), n), "pong");

  // A sink that takes no more streams closes the next one.
  sink_takes_ = false;
  // Connect itself succeeds again here; it is the sink's false that leads to the line checked
  // below.
  requests_->send("usbmux:" + PHONE.udid);
  loop.pass();
  EXPECT_TRUE(log_.has("usbmux: nobody takes streams any more; the stream is closed"));
}

// Lets the retry window run out, then checks that a new request clears the problem and that other
// answers set one without any retry.
TEST_F(UsbmuxWatcherTest, AnAppThatNeverListensIsTheDevicesProblemUntilTheNextRequest) {
  auto& loop = watch(service_.address());
  loop.pass();
  service_.push(FakeUsbmuxService::attached(PAD));
  ASSERT_TRUE(pass_until([&] { return table().size() == 1; })) << log_.all();
  // Forty refusals are more than the window can use up, so the script cannot run out and let a
  // Connect succeed.
  service_.answer_connect(std::vector<std::uint64_t>(40, 3));
  requests_->send("usbmux:" + PAD.udid);
  const auto asked = clock_.since_start();
  // The condition runs before each pass and moves the clock by 1 s, so a try is due in each pass.
  // The bound of 30 leaves room beyond the 20 s window.
  ASSERT_TRUE(pass_until(
      [&] {
        clock_.advance(1s);
        return log_.has("usbmux: usbmux 00008101-00BEEF: KIVO is not open on the device");
      },
      30));
  EXPECT_GE(clock_.since_start() - asked, 20s);
  EXPECT_EQ(table(), std::vector{row(PAD, KIVO_NOT_OPEN)});
  // The first try and then one for each of the 20 seconds of the window.
  EXPECT_EQ(service_.connects().size(), 21u);

  requests_->send("usbmux:" + PAD.udid);
  loop.pass();
  // The problem is gone as soon as the new request is taken, although this try is refused as well.
  EXPECT_EQ(table(), std::vector{row(PAD)});
  // Each request logs its first refusal once, so the second request brings the second line.
  EXPECT_EQ(log_.count("nothing listens"), 2u);

  // Other answers to Connect are the device's problem at once.
  service_.answer_connect({2});
  requests_->send("usbmux:" + PAD.udid);
  loop.pass();
  EXPECT_EQ(table(), std::vector{row(PAD, "the device is no longer on the cable")});
  EXPECT_TRUE(log_.has("usbmux: usbmux 00008101-00BEEF: cannot connect: the device is no longer on the cable"));
  service_.answer_connect({6});
  requests_->send("usbmux:" + PAD.udid);
  loop.pass();
  // An answer without a text of its own is shown by its number.
  EXPECT_EQ(table(), std::vector{row(PAD, "the usbmux service answered Result(6)")});
}

// Sends two good frames and a bad one together, then follows the loss of the watch and its return
// on the fake clock.
TEST_F(UsbmuxWatcherTest, AMalformedFrameDropsTheWatchAfterTheGoodOnesAndItReopensTwoSecondsLater) {
  auto& loop = watch(service_.address());
  loop.pass();
  ASSERT_TRUE(service_.wait_for_watchers(1));
  base::Bytes bytes = FakeUsbmuxService::attached(PHONE);
  const base::Bytes pad = FakeUsbmuxService::attached(PAD);
  const base::Bytes bad = FakeUsbmuxService::malformed();
  bytes.insert(bytes.end(), pad.begin(), pad.end());
  bytes.insert(bytes.end(), bad.begin(), bad.end());
  // All three frames go out in one write, so the bad one can arrive in the same read as the good
  // ones, which must still be handled first.
  service_.push(bytes);
  ASSERT_TRUE(pass_until([&] { return !loop.watching(); }));
  EXPECT_EQ(log_.count(" attached ("), 2u);
  const auto lost = log_.lines_with("watching again");
  ASSERT_EQ(lost.size(), 1u);
  // Only the start and the end of the line are fixed here; the cause named between them is left
  // open.
  EXPECT_TRUE(lost[0].starts_with("usbmux: malformed usbmux message: ")) << lost[0];
  EXPECT_TRUE(lost[0].ends_with("; watching again in 2 s")) << lost[0];
  // Losing the watch empties the table although no Detached frame came, since nothing would report
  // a device leaving in the meantime.
  EXPECT_TRUE(table().empty());

  const auto dropped = clock_.since_start();
  // The test does not advance the clock here: the passes themselves move it while the watch is
  // down.
  ASSERT_TRUE(pass_until([&] { return loop.watching(); }));
  EXPECT_GE(clock_.since_start() - dropped, 2s);
  // The watch can only reopen in a pass, so it may come a little after the 2 s; 200 ms is the
  // slack for that.
  EXPECT_LE(clock_.since_start() - dropped, 2s + 200ms);
  // Counts the watches opened so far, including the one that was dropped.
  EXPECT_EQ(service_.watchers(), 2u);

  // The service closing the watch connection is the same kind of loss.
  service_.close_watch();
  ASSERT_TRUE(pass_until([&] { return !loop.watching(); }));
  EXPECT_TRUE(log_.has("usbmux: the usbmux service closed the connection; watching again in 2 s"));
}

TEST_F(UsbmuxWatcherTest, AnUnreachableServiceIsLoggedOnceUntilItWasReachedAgain) {
  const sockaddr_storage nowhere = test_support::unused_loopback_address();
  auto& loop = watch(nowhere);
  for (int i = 0; i < 70; ++i) loop.pass();  // 7 s of passes: four tries
  const auto lines = log_.lines_with("no iPad or iPhone cable");
  // The tries at 0, 2, 4 and 6 s all fail, and only the first of them is logged.
  ASSERT_EQ(lines.size(), 1u) << log_.all();
  EXPECT_TRUE(lines[0].starts_with("usbmux: no iPad or iPhone cable for now: cannot reach Apple's usbmux service at " +
                                   host_core::socket_address_text(nowhere) + ": "))
      << lines[0];
  EXPECT_TRUE(lines[0].ends_with("; trying again every 2 s")) << lines[0];
  // Not even an empty table is reported, because that first report comes when a watch opens.
  EXPECT_TRUE(reports_.empty());
}

TEST_F(UsbmuxWatcherTest, AServiceThatRefusesToListIsRetried) {
  service_.answer_listen(1);
  auto& loop = watch(service_.address());
  // At 100 ms a pass this is 2.5 s, enough for the tries at 0 and 2 s.
  for (int i = 0; i < 25; ++i) loop.pass();
  EXPECT_EQ(log_.lines_with("no iPad"),
            std::vector<std::string>{"usbmux: no iPad or iPhone cable for now: the usbmux service refused to list "
                                     "devices (Result(1)); trying again every 2 s"});
  // A refused request to list counts as a watcher too, so two tries give 2, while the log has one
  // line.
  EXPECT_EQ(service_.watchers(), 2u);
  service_.answer_listen(0);
  ASSERT_TRUE(pass_until([&] { return loop.watching(); }));
  // Reached once: the next loss is logged again.
  service_.answer_listen(1);
  // The refusal is set before the watch is closed, so that the reopening meets it.
  service_.close_watch();
  ASSERT_TRUE(pass_until([&] { return log_.count("no iPad") == 2; }));
}

// Runs the watcher on its own thread, where no pass can be called by hand, so each step waits for
// a log line before the next one.
TEST(UsbmuxWatcherThread, StreamsReachTheServersCableChannelAsUsbClients) {
  FakeUsbmuxService service;
  test_support::LogLines log;
  auto clients = std::make_shared<host_core::CableClientChannel>();
  UsbmuxSettings settings;
  settings.service_address = service.address();
  auto watcher = start_usbmux_watcher(settings, clients, log.sink());
  ASSERT_TRUE(watcher.has_value()) << watcher.error();
  ASSERT_TRUE(service.wait_for_watchers(1));
  service.push(FakeUsbmuxService::attached(PHONE));
  ASSERT_TRUE(log.wait_for("attached (iPhone)"));
  ASSERT_TRUE((*watcher)->connect("usbmux:" + PHONE.udid));
  ASSERT_TRUE(log.wait_for("connected to the app"));
  // A later pass's line: the stream was handed over before it.
  ASSERT_TRUE((*watcher)->connect("usbmux:ffff"));
  ASSERT_TRUE(log.wait_for("usbmux: usbmux:ffff is not on the cable; nothing to connect"));
  // try_recv does not wait, which is why the test first waits for a log line written after the
  // handover.
  auto client = clients->try_recv();
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(client->peer, "usbmux 00008030-001A");
  EXPECT_EQ(client->kind, host_core::ClientKind::Usb);
  ASSERT_TRUE(std::holds_alternative<host_core::CableStream>(client->transport));
  EXPECT_TRUE(std::get<host_core::CableStream>(client->transport).flag);
  // The queue is kept beyond the watcher's life to show that a late request is turned down with
  // false.
  auto requests = (*watcher)->requests();
  watcher->reset();
  EXPECT_FALSE(requests->send("usbmux:" + PHONE.udid));  // the watcher has ended
}

// A service that takes the connection and then says nothing, or a byte at a time, never a whole
// answer.
class SilentService {
 public:
  // Binds to port 0 and reads back the port the system chose, so address() is complete before the
  // thread starts and before a test asks for it.
  explicit SilentService(bool trickle) : trickle_(trickle) {
    listener_ = base::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    address_ = test_support::loopback(0);
    socklen_t len = sizeof(sockaddr_in);
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address_), len), 0);
    EXPECT_EQ(::listen(listener_.get(), 4), 0);
    EXPECT_EQ(::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address_), &len), 0);
    thread_ = std::jthread([this](std::stop_token stop) {
      // Holds the accepted connection open between rounds; if it were closed, the client would see
      // an end of stream and not silence.
      base::UniqueFd peer;
      while (!stop.stop_requested()) {
        pollfd p{listener_.get(), POLLIN, 0};
        // Waiting up to 20 ms for a connection also sets the pace of the trickle, about one byte
        // every 20 ms, and bounds how long a stop request goes unnoticed.
        if (::poll(&p, 1, 20) > 0) peer = base::UniqueFd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        // A header that announces 1000 bytes, then the bytes one by one.
        static constexpr std::uint8_t HEADER[16] = {0xE8, 0x03, 0, 0, 1, 0, 0, 0, 8, 0, 0, 0, 1, 0, 0, 0};
        if (trickle_ && peer.valid()) {
          const std::uint8_t byte = sent_ < sizeof HEADER ? HEADER[sent_] : 0;
          // The client closes its end when it gives up. Without MSG_NOSIGNAL the next send could
          // raise SIGPIPE and end the test process.
          if (::send(peer.get(), &byte, 1, MSG_NOSIGNAL) == 1) ++sent_;
        }
      }
    });
  }
  sockaddr_storage address() const { return address_; }

 private:
  bool trickle_;
  std::size_t sent_ = 0;  // the thread's
  base::UniqueFd listener_;
  sockaddr_storage address_{};
  // Declared last, so it is stopped and joined before the listener and the counter it uses are
  // destroyed.
  std::jthread thread_;
};

// The trickle case shows that the limit covers the whole answer: one that started anew with each
// byte would not run out at a byte every 20 ms or so.
TEST_F(UsbmuxWatcherTest, AServiceThatTakesTheConnectionAndNeverAnswersIsGivenUpWithinTheIoTimeOut) {
  for (bool trickle : {false, true}) {
    SCOPED_TRACE(trickle ? "a byte at a time" : "silent");
    (void)log_.take();
    SilentService service(trickle);
    UsbmuxCallbacks callbacks;
    callbacks.log = log_.sink();
    UsbmuxSettings s = settings(service.address());
    s.io_timeout = 300ms;
    // A loop of its own and not watch(), because the time-out has to be changed. Only the log
    // callback is set, as no device or stream ever comes up.
    UsbmuxWatcherLoop loop(s, std::move(callbacks), requests_, clock_);
    const auto asked = std::chrono::steady_clock::now();
    loop.pass();
    // Measured on the real clock, since the wait on the socket takes real time; 3 s is ten times
    // the limit, to allow for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
    EXPECT_TRUE(log_.has(fmt::format("usbmux: no iPad or iPhone cable for now: the usbmux service did not answer: "
                                     "{}; trying again every 2 s",
                                     transport::StreamError::from_errno(ETIMEDOUT).text())))
        << ::testing::PrintToString(log_.lines());
  }
}

}  // namespace
}  // namespace lumaro::usbmux
