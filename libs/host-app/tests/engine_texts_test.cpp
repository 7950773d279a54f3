#include "lumaro/host_app/engine_texts.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lumaro::host_app {
namespace {

struct ProblemCase {
  Problem problem;
  std::string sentence;
};

TEST(ProblemText, EveryKindHasItsSentence) {
  const std::vector<ProblemCase> cases = {
      {Problem::of(ProblemKind::noAnswer),
       "Tab did not answer. Open KIVO on it, and keep it on the same network as this computer."},
      {Problem::of(ProblemKind::busy), "Tab is busy: it is streaming, or KIVO is not open on its connect screen."},
      {Problem::with_text(ProblemKind::firewall, "Allow port 47800."), "Tab did not connect. Allow port 47800."},
      {Problem::with_text(ProblemKind::usbPrompt, "raw"),
       "Tab did not connect. Unlock it and accept the USB prompt on it, then connect again."},
      {Problem::with_text(ProblemKind::usbDebugging, "raw"),
       "Tab did not connect by cable: another program on this computer is using its USB connection. Close that "
       "program, then connect again."},
      {Problem::with_text(ProblemKind::usbBusy, "raw"),
       "Tab did not connect by cable: another program on this computer is using the connection to it. Close that "
       "program, then connect again."},
      {Problem::with_text(ProblemKind::usbDriver, "raw"),
       "Tab did not connect by cable: KIVO's USB driver is missing on this computer. Choose Repair to add it again."},
      {Problem::of(ProblemKind::usbDriverInstalling), "Windows is installing the USB driver for Tab..."},
      {Problem::of(ProblemKind::usbDriverTimedOut),
       "Windows did not finish installing the USB driver for Tab. Unplug the cable, plug it in again and connect "
       "again, or connect over Wi-Fi."},
      {Problem::with_text(ProblemKind::usbCableSetup, "raw"),
       "Tab needs a one-time setup on this computer to connect by cable. Choose Set up for the cable; file transfer "
       "from it stops on this computer until you give it back."},
      {Problem::of(ProblemKind::usbUnavailable), "USB is not available on this computer."},
      {Problem::of(ProblemKind::usbAppClosed),
       "Tab did not connect. Unlock it and open KIVO on it, then connect again."},
      {Problem::of(ProblemKind::notListening), "This computer is not listening on the network yet."},
      {Problem::version_mismatch(true),
       "Tab has an older version of KIVO than this computer. Update KIVO on Tab."},
      {Problem::version_mismatch(false),
       "This computer has an older version of KIVO than Tab. Update KIVO on this computer."},
      {Problem::of(ProblemKind::keyChanged),
       "Tab has a new key. If KIVO was reinstalled on it, pair it again; if not, do not pair it."},
      {Problem::of(ProblemKind::driverMissing),
       "The display driver is not installed, so this computer mirrors its main display. Run the KIVO installer "
       "again to extend the desktop."},
      {Problem::with_text(ProblemKind::setupFailed, "no encoder"),
       "Tab connected, but this computer could not start the session: no encoder"},
      {Problem::with_text(ProblemKind::lost, "connection reset"), "Tab could not start: connection reset"},
      {Problem::with_text(ProblemKind::portInUse, "Port 47800 is taken by another program."),
       "Port 47800 is taken by another program."},
      {Problem::of(ProblemKind::wrongCode),
       "Tab used a wrong code three times. Choose Pair a new device to show a new code."},
      {Problem::of(ProblemKind::pairingTimedOut),
       "Tab did not come back with the pairing code. Choose Pair a new device to try again."},
      {Problem::of(ProblemKind::startTimedOut),
       "Tab connected, but the extra monitor did not start. Connect again; if it keeps happening, restart KIVO on "
       "Tab."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(problem_text("Tab", c.problem), c.sentence) << problem_kind_name(c.problem.kind);
  }
}

TEST(ProblemText, DetailIsTheOwnTextOrTheSentenceAboutTheDevice) {
  EXPECT_EQ(problem_detail(Problem::with_text(ProblemKind::firewall, "hint")), "hint");
  EXPECT_EQ(problem_detail(Problem::with_text(ProblemKind::setupFailed, "why")), "why");
  EXPECT_EQ(problem_detail(Problem::with_text(ProblemKind::lost, "gone")), "gone");
  EXPECT_EQ(problem_detail(Problem::with_text(ProblemKind::portInUse, "taken")), "taken");
  EXPECT_EQ(problem_detail(Problem::with_text(ProblemKind::usbDriver, "no WinUSB driver")),
            "the device did not connect by cable: KIVO's USB driver is missing on this computer. Choose Repair to "
            "add it again.");
  EXPECT_EQ(problem_detail(Problem::of(ProblemKind::notListening)),
            "This computer is not listening on the network yet.");
}

TEST(EngineLine, ByState) {
  EXPECT_EQ(engine_line(engine_state::Starting{}), "Starting...");
  EXPECT_EQ(engine_line(engine_state::Ready{DisplayMode::extend, std::nullopt}),
            "Each device becomes an extra monitor that extends the desktop.");
  EXPECT_EQ(engine_line(engine_state::Ready{DisplayMode::extend, "ignored"}),
            "Each device becomes an extra monitor that extends the desktop.");
  EXPECT_EQ(engine_line(engine_state::Ready{DisplayMode::mirror, std::nullopt}), "Mirroring the main display.");
  EXPECT_EQ(engine_line(engine_state::Ready{DisplayMode::mirror, "no driver"}),
            "Mirroring the main display: no driver");
  EXPECT_EQ(engine_line(engine_state::Failed{Problem::with_text(ProblemKind::portInUse, "Port taken.")}),
            "Not ready: Port taken.");
  EXPECT_EQ(engine_line(engine_state::Failed{Problem::of(ProblemKind::usbUnavailable)}),
            "Not ready: USB is not available on this computer.");
}

phase::Streaming streaming(std::uint32_t millihertz, std::optional<LiveRates> rates) {
  return phase::Streaming{rates, "Tab", StreamInfo{VideoCodec::hevc, 2560, 1600, millihertz}, LinkKind::usb};
}

TEST(SessionLine, ByPhase) {
  const struct {
    AttemptPhase phase;
    std::string line;
  } cases[] = {
      {phase::Idle{}, "Not connected. Choose Connect to Monitor to pick a device."},
      {phase::Inviting{"Tab"}, "Asking Tab to connect..."},
      {phase::Waiting{"Tab", std::nullopt, {}, Problem::of(ProblemKind::noAnswer), false},
       "Waiting for Tab to connect by Wi-Fi..."},
      {phase::Waiting{"Tab", "failed", {}, Problem::of(ProblemKind::usbAppClosed), true},
       "Waiting for Tab to connect by USB..."},
      {phase::Pairing{"Tab", "123456", {}}, "Pairing with Tab: enter 123456 on it."},
      {phase::Starting{"Tab", LinkKind::adb}, "Connecting to Tab by adb..."},
      {streaming(59940, std::nullopt), "Streaming to Tab by USB: HEVC 2560x1600 at 60 Hz"},
      {streaming(59499, std::nullopt), "Streaming to Tab by USB: HEVC 2560x1600 at 59 Hz"},
      {streaming(59500, std::nullopt), "Streaming to Tab by USB: HEVC 2560x1600 at 60 Hz"},
      {streaming(std::numeric_limits<std::uint32_t>::max(), std::nullopt),
       "Streaming to Tab by USB: HEVC 2560x1600 at 4294967 Hz"},
      {streaming(60000, LiveRates{59.6, 12.34, std::nullopt}),
       "Streaming to Tab by USB: HEVC 2560x1600 at 60 Hz, 60 fps, 12.3 Mbit/s"},
      {streaming(60000, LiveRates{30.2, 0.06, 4.25}),
       "Streaming to Tab by USB: HEVC 2560x1600 at 60 Hz, 30 fps, 0.1 Mbit/s, host latency 4.2 ms"},
      {phase::Reconnecting{"Tab", {}, Problem::with_text(ProblemKind::lost, "reset by peer"), true, LinkKind::wifi},
       "Reconnecting to Tab (reset by peer)..."},
      {phase::Reconnecting{"Tab", {}, Problem::of(ProblemKind::usbAppClosed), false, LinkKind::usb},
       "Reconnecting to Tab (Tab did not connect. Unlock it and open KIVO on it, then connect again.)..."},
      {phase::Failed{"Tab", Problem::of(ProblemKind::busy)},
       "Tab is busy: it is streaming, or KIVO is not open on its connect screen."},
  };
  for (const auto& c : cases) EXPECT_EQ(session_line(c.phase), c.line);
}

TEST(SessionLine, StreamCodecsHaveTheirDisplayNames) {
  auto p = streaming(30000, std::nullopt);
  p.stream.codec = VideoCodec::h264;
  p.link = LinkKind::wifi;
  EXPECT_EQ(session_line(p), "Streaming to Tab by Wi-Fi: H.264 2560x1600 at 30 Hz");
  p.stream.codec = VideoCodec::av1;
  EXPECT_EQ(session_line(p), "Streaming to Tab by Wi-Fi: AV1 2560x1600 at 30 Hz");
}

DeviceRow cable_row(CableState state, std::string text = {}) {
  DeviceRow row;
  row.cable_state = state;
  row.state_text = std::move(text);
  row.name = "Tab";
  row.cable_id = "R5CT";
  row.link = LinkKind::usb;
  return row;
}

TEST(DeviceDetail, JoinsTheFactsThatApply) {
  EXPECT_EQ(device_detail(DeviceRow{}), "");

  DeviceRow full;
  full.model = "SM-X710";
  full.panel = PanelInfo{119880, 2560, 1600};
  full.address = transport::IpAddress::parse("192.168.1.20");
  full.file_transfer_off = true;
  EXPECT_EQ(device_detail(full),
            "SM-X710 - 2560x1600 at 120 Hz - 192.168.1.20 - file transfer is off for it on this computer (set up "
            "for the cable)");

  DeviceRow v6;
  v6.address = transport::IpAddress::parse("fe80::1");
  EXPECT_EQ(device_detail(v6), "fe80::1");

  const struct {
    DeviceRow row;
    std::string detail;
  } cable_cases[] = {
      {cable_row(CableState::ready), ""},
      {cable_row(CableState::in_use), "connected by cable; to connect again, pick it on Wi-Fi or replug the cable"},
      {cable_row(CableState::driver_installing), "Windows is installing the USB driver for Tab..."},
      {cable_row(CableState::needs_setup, "raw"),
       "Tab needs a one-time setup on this computer to connect by cable. Choose Set up for the cable; file "
       "transfer from it stops on this computer until you give it back."},
      {cable_row(CableState::failed, "open failed: no WinUSB driver is bound"),
       "Tab did not connect by cable: KIVO's USB driver is missing on this computer. Choose Repair to add it "
       "again."},
      {cable_row(CableState::failed, "the device did not switch"),
       "Tab did not connect. Unlock it and accept the USB prompt on it, then connect again."},
  };
  for (const auto& c : cable_cases) EXPECT_EQ(device_detail(c.row), c.detail) << c.row.state_text;
}

TEST(OrientationQuestion, NamesTheDevice) {
  EXPECT_EQ(orientation_question("Tab"),
            "Use Tab in landscape or portrait? It shows the desktop in landscape until you choose.");
}

struct NotificationCase {
  EngineEvent event;
  std::string json;
  std::string log_line;
};

TEST(Notification, ViewAndLogLineOfEveryEvent) {
  const std::vector<NotificationCase> cases = {
      {event::Connected{"Tab", LinkKind::wifi},
       R"j({"kind":"connected","title":"Connected","text":"Connected to Tab by Wi-Fi","problem":null,)j"
       R"j("device":"Tab","link":"wifi","code":null,"attemptsLeft":null})j",
       "notification: Connected: Connected to Tab by Wi-Fi"},
      {event::Switched{"Tab", LinkKind::usb},
       R"j({"kind":"switched","title":"Connection changed","text":"Switched to Tab (USB)","problem":null,)j"
       R"j("device":"Tab","link":"usb","code":null,"attemptsLeft":null})j",
       "notification: Connection changed: Switched to Tab (USB)"},
      {event::Disconnected{"Tab"},
       R"j({"kind":"disconnected","title":"Disconnected","text":"Disconnected from Tab","problem":null,)j"
       R"j("device":"Tab","link":null,"code":null,"attemptsLeft":null})j",
       "notification: Disconnected: Disconnected from Tab"},
      {event::ConnectFailed{"Tab", Problem::of(ProblemKind::busy)},
       R"j({"kind":"connectFailed","title":"Could not connect","text":"Tab is busy: it is streaming, or KIVO is not )j"
       R"j(open on its connect screen.","problem":{"kind":"busy","deviceIsOlder":null},"device":"Tab","link":null,)j"
       R"j("code":null,"attemptsLeft":null})j",
       "notification: Could not connect: Tab is busy: it is streaming, or KIVO is not open on its connect screen."},
      {event::ConnectFailed{"Tab", Problem::version_mismatch(false)},
       R"j({"kind":"connectFailed","title":"Could not connect","text":"This computer has an older version of KIVO )j"
       R"j(than Tab. Update KIVO on this computer.","problem":{"kind":"versionMismatch","deviceIsOlder":false},)j"
       R"j("device":"Tab","link":null,"code":null,"attemptsLeft":null})j",
       "notification: Could not connect: This computer has an older version of KIVO than Tab. Update KIVO on this "
       "computer."},
      {event::ConnectFailed{"Tab", Problem::with_text(ProblemKind::usbBusy, "claim: another program is using it")},
       R"j({"kind":"connectFailed","title":"Could not connect","text":"Tab did not connect by cable: another )j"
       R"j(program on this computer is using the connection to it. Close that program, then connect again.",)j"
       R"j("problem":{"kind":"usbBusy","deviceIsOlder":null},"device":"Tab","link":null,"code":null,)j"
       R"j("attemptsLeft":null})j",
       "notification: Could not connect: Tab did not connect by cable: another program on this computer is using "
       "the connection to it. Close that program, then connect again. (USB: claim: another program is using it)"},
      {event::PairingCodeShown{"123456", std::nullopt},
       R"j({"kind":"pairingCode","title":"Pairing code","text":"Enter 123456 on the device you want to pair",)j"
       R"j("problem":null,"device":null,"link":null,"code":"123456","attemptsLeft":null})j",
       "notification: Pairing code shown (the code is not logged)"},
      {event::PairingCodeShown{"654321", "Tab"},
       R"j({"kind":"pairingCode","title":"Pairing code","text":"Enter 654321 on Tab to pair it with this computer",)j"
       R"j("problem":null,"device":"Tab","link":null,"code":"654321","attemptsLeft":null})j",
       "notification: Pairing code shown (the code is not logged)"},
      {event::Paired{"Tab"},
       R"j({"kind":"paired","title":"Paired","text":"Tab is paired with this computer","problem":null,)j"
       R"j("device":"Tab","link":null,"code":null,"attemptsLeft":null})j",
       "notification: Paired: Tab is paired with this computer"},
      {event::KeyChanged{"Tab"},
       R"j({"kind":"keyChanged","title":"Device identity changed","text":"Tab has a new key. If KIVO was )j"
       R"j(reinstalled on it, pair it again; if not, do not pair it","problem":{"kind":"keyChanged",)j"
       R"j("deviceIsOlder":null},"device":"Tab","link":null,"code":null,"attemptsLeft":null})j",
       "notification: Device identity changed: Tab has a new key. If KIVO was reinstalled on it, pair it again; if "
       "not, do not pair it"},
      {event::WrongCode{"Tab", 2},
       R"j({"kind":"wrongCode","title":"Wrong pairing code","text":"Tab used a wrong code; 2 attempts left",)j"
       R"j("problem":null,"device":"Tab","link":null,"code":null,"attemptsLeft":2})j",
       "notification: Wrong pairing code: Tab used a wrong code; 2 attempts left"},
      {event::WrongCode{"Tab", 1},
       R"j({"kind":"wrongCode","title":"Wrong pairing code","text":"Tab used a wrong code; 1 attempt left",)j"
       R"j("problem":null,"device":"Tab","link":null,"code":null,"attemptsLeft":1})j",
       "notification: Wrong pairing code: Tab used a wrong code; 1 attempt left"},
      {event::WrongCode{"Tab", 0},
       R"j({"kind":"wrongCode","title":"Wrong pairing code","text":"Tab used a wrong code too often; the code was )j"
       R"j(withdrawn","problem":null,"device":"Tab","link":null,"code":null,"attemptsLeft":0})j",
       "notification: Wrong pairing code: Tab used a wrong code too often; the code was withdrawn"},
  };
  for (const auto& c : cases) {
    const auto json = to_json(notification_view(c.event));
    ASSERT_TRUE(json.has_value()) << json.error();
    EXPECT_EQ(*json, c.json);
    EXPECT_EQ(notification_log_line(c.event), c.log_line);
  }
}

TEST(Notification, OnlyCableFailuresLogTheirRawText) {
  for (const auto kind : {ProblemKind::usbPrompt, ProblemKind::usbDebugging, ProblemKind::usbBusy,
                          ProblemKind::usbDriver, ProblemKind::usbCableSetup}) {
    const auto line = notification_log_line(event::ConnectFailed{"Tab", Problem::with_text(kind, "raw text")});
    EXPECT_TRUE(line.ends_with(" (USB: raw text)")) << line;
    EXPECT_EQ(line.find("raw text"), line.size() - std::string_view("raw text)").size()) << line;
  }
  const auto lost = notification_log_line(event::ConnectFailed{"Tab", Problem::with_text(ProblemKind::lost, "gone")});
  EXPECT_EQ(lost, "notification: Could not connect: Tab could not start: gone");
}

TEST(PickDeviceName, FirstNonBlankCandidateTrimmed) {
  using Name = std::optional<std::string>;
  EXPECT_EQ(pick_device_name(Name{"  "}, Name{" Tab S9 "}, Name{"Other"}, std::nullopt, "fallback"), "Tab S9");
  EXPECT_EQ(pick_device_name(std::nullopt, Name{""}, Name{"\t\n"}, Name{"Last"}, "fallback"), "Last");
  EXPECT_EQ(pick_device_name(std::nullopt, std::nullopt, std::nullopt, Name{" "}, "a device over adb"),
            "a device over adb");
  EXPECT_EQ(pick_device_name(Name{"First"}, Name{"Second"}, std::nullopt, std::nullopt, " x "), "First");
  EXPECT_EQ(pick_device_name(std::nullopt, std::nullopt, std::nullopt, std::nullopt, " keep "), " keep ");
}

}  // namespace
}  // namespace lumaro::host_app
