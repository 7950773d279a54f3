#include "lumaro/host_app/ui_view.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lumaro/host_app/engine_texts.h"
#include "lumaro/usb_host/usb_device_table.h"
#include "lumaro/usbmux/usbmux_watcher.h"

namespace lumaro::host_app {
namespace {

const std::string KEY_A(64, 'a');
const std::string KEY_B(64, 'b');

DeviceRow network_row(std::string name, std::uint64_t id) {
  DeviceRow row;
  row.cable_state = CableState::network;
  row.name = std::move(name);
  row.network_id = id;
  row.link = LinkKind::wifi;
  return row;
}

DeviceRow cable_row(std::string name, std::string serial, CableState state = CableState::ready,
                    std::string text = {}) {
  DeviceRow row;
  row.cable_state = state;
  row.state_text = std::move(text);
  row.name = std::move(name);
  row.cable_id = serial;
  row.usb_serial = serial;
  row.link = LinkKind::usb;
  return row;
}

PairedRow paired_row(const std::string& key, std::string name) {
  PairedRow row;
  row.key = key;
  row.fingerprint = key.substr(0, 8);
  row.name = std::move(name);
  row.paired_at = 1700000000;
  return row;
}

EngineSnapshot ready_snapshot() {
  EngineSnapshot snapshot;
  snapshot.host_name = "DESK";
  snapshot.engine = engine_state::Ready{DisplayMode::extend, std::nullopt};
  snapshot.session = phase::Idle{};
  return snapshot;
}

std::string json_of(const AppState& state) {
  const auto text = to_json(state);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

std::string json_of(const base::JsonValue& value) { return value.compact(); }

const char* const IDLE_SESSION =
    R"j({"state":"idle","device":null,"link":null,"linkName":null,"line":"Not connected. Choose Connect to Monitor )j"
    R"j(to pick a device.","detail":null,"problem":null,"stream":null,"live":null,"canDisconnect":false,)j"
    R"j("orientation":null,"displayName":null,"pairedId":null,"since":null})j";

TEST(BuildUiView, EmptyReadyEngineWritesEveryKey) {
  EXPECT_EQ(json_of(build_ui_view(ready_snapshot())),
            std::string(R"j({"hostName":"DESK","engine":{"state":"ready","mode":"extend","note":null,)j"
                        R"j("line":"Each device becomes an extra monitor that extends the desktop.","problem":null},)j"
                        R"j("session":)j") +
                IDLE_SESSION +
                R"j(,"otherSessions":[],"maxDevices":1,"devices":[],"inputAllowed":true,"pairing":null,)j"
                R"j("paired":[],"orientationPrompt":null,"network":null})j");
}

TEST(BuildUiView, FailedViewOfAnEngineThatDidNotStart) {
  EXPECT_EQ(json_of(failed_ui_view("DESK", "the \"port\" is taken")),
            std::string(R"j({"hostName":"DESK","engine":{"state":"failed","mode":null,)j"
                        R"j("note":"the \"port\" is taken","line":"Not ready: the \"port\" is taken",)j"
                        R"j("problem":{"kind":"setupFailed","deviceIsOlder":null}},"session":)j") +
                IDLE_SESSION +
                R"j(,"otherSessions":[],"maxDevices":1,"devices":[],"inputAllowed":false,"pairing":null,)j"
                R"j("paired":[],"orientationPrompt":null,"network":null})j");
}

TEST(BuildUiView, EngineStates) {
  const struct {
    EngineState state;
    std::string json;
  } cases[] = {
      {engine_state::Starting{},
       R"j({"state":"starting","mode":null,"note":null,"line":"Starting...","problem":null})j"},
      {engine_state::Ready{DisplayMode::mirror, "no driver"},
       R"j({"state":"ready","mode":"mirror","note":"no driver","line":"Mirroring the main display: no driver",)j"
       R"j("problem":{"kind":"driverMissing","deviceIsOlder":null}})j"},
      {engine_state::Failed{Problem::of(ProblemKind::usbUnavailable)},
       R"j({"state":"failed","mode":null,"note":"USB is not available on this computer.",)j"
       R"j("line":"Not ready: USB is not available on this computer.",)j"
       R"j("problem":{"kind":"usbUnavailable","deviceIsOlder":null}})j"},
  };
  for (const auto& c : cases) {
    auto snapshot = ready_snapshot();
    snapshot.engine = c.state;
    const auto json = to_json_value(build_ui_view(snapshot));
    ASSERT_NE(json.find("engine"), nullptr);
    EXPECT_EQ(json_of(*json.find("engine")), c.json);
  }
}

TEST(BuildUiView, ListsPairingPromptAndNetwork) {
  auto snapshot = ready_snapshot();
  snapshot.max_devices = 0;
  snapshot.input_allowed = false;
  snapshot.pairing = PairingInfo{"042137", std::nullopt};
  snapshot.orientation_prompt = OrientationPrompt{KEY_A, "Tab"};
  snapshot.network = NetworkInfo{"Home \"5G\"", true, 1};
  const auto state = build_ui_view(snapshot);
  EXPECT_EQ(state.max_devices, 1u);
  const auto json = to_json_value(state);
  EXPECT_EQ(json_of(*json.find("pairing")), R"j({"code":"042137","forDevice":null})j");
  EXPECT_EQ(json_of(*json.find("orientationPrompt")),
            R"j({"id":")j" + KEY_A +
                R"j(","device":"Tab","question":"Use Tab in landscape or portrait? It shows the desktop in )j"
                R"j(landscape until you choose."})j");
  EXPECT_EQ(json_of(*json.find("network")), R"j({"name":"Home \"5G\"","category":"private"})j");

  for (const auto& [category, text] : {std::pair{0, "public"}, {1, "private"}, {2, "domain"}}) {
    snapshot.network->category = static_cast<std::uint8_t>(category);
    EXPECT_EQ(build_ui_view(snapshot).network->category, text);
  }
  snapshot.max_devices = std::uint64_t{1} << 40;
  EXPECT_EQ(build_ui_view(snapshot).max_devices, 4294967295u);
  snapshot.max_devices = 3;
  EXPECT_EQ(build_ui_view(snapshot).max_devices, 3u);
}

TEST(SessionView, StreamingSessionOfAPairedDevice) {
  auto snapshot = ready_snapshot();
  auto paired = paired_row(KEY_A, "Galaxy_Tab");
  paired.settings.nickname = "Studio";
  snapshot.paired = {paired_row(KEY_B, "Other"), paired};
  snapshot.session = phase::Streaming{LiveRates{59.5, 18.25, std::nullopt}, "Galaxy_Tab",
                                      StreamInfo{VideoCodec::h264, 1920, 1200, 59940}, LinkKind::usb};
  snapshot.session_since = 1700000000123;
  snapshot.session_key = KEY_A;
  snapshot.session_orientation = Orientation::portrait;
  const auto json = to_json_value(build_ui_view(snapshot));
  EXPECT_EQ(json_of(*json.find("session")),
            R"j({"state":"streaming","device":"Galaxy_Tab","link":"usb","linkName":"USB",)j"
            R"j("line":"Streaming to Galaxy_Tab by USB: H.264 1920x1200 at 60 Hz, 60 fps, 18.2 Mbit/s",)j"
            R"j("detail":null,"problem":null,"stream":{"codec":"H.264","width":1920,"height":1200,"frameRate":59.94},)j"
            R"j("live":{"framesPerSecond":59.5,"megabitsPerSecond":18.25,"hostLatencyMs":null},"canDisconnect":true,)j"
            R"j("orientation":"portrait","displayName":"Studio","pairedId":"forget:)j" +
                KEY_A + R"j(","since":1700000000123})j");
}

TEST(SessionView, WholeAndNonFiniteRates) {
  const phase::Streaming streaming{LiveRates{60.0, std::nan(""), std::numeric_limits<double>::infinity()}, "Tab",
                                   StreamInfo{VideoCodec::av1, 800, 600, 60000}, LinkKind::wifi};
  const auto view = session_view(streaming, 5, nullptr, true, Orientation::landscape);
  const auto json = to_json_value(view);
  EXPECT_EQ(json_of(*json.find("stream")), R"j({"codec":"AV1","width":800,"height":600,"frameRate":60.0})j");
  EXPECT_EQ(json_of(*json.find("live")), R"j({"framesPerSecond":60.0,"megabitsPerSecond":null,"hostLatencyMs":null})j");
  // Without a paired row there is no orientation and no paired id; the name is cleaned.
  EXPECT_EQ(view.orientation, std::nullopt);
  EXPECT_EQ(view.paired_id, std::nullopt);
  EXPECT_EQ(view.display_name, "Tab");
}

TEST(SessionView, ProblemAndDetailByPhase) {
  const auto waiting = [](std::optional<std::string> failure, Problem problem) {
    return phase::Waiting{"Tab", std::move(failure), {}, std::move(problem), true};
  };
  const struct {
    AttemptPhase phase;
    std::optional<std::string> problem_kind;
    std::optional<std::string> detail;
  } cases[] = {
      {waiting(std::nullopt, Problem::of(ProblemKind::noAnswer)), std::nullopt, std::nullopt},
      {waiting(std::nullopt, Problem::of(ProblemKind::busy)), std::nullopt, std::nullopt},
      {waiting(std::nullopt, Problem::with_text(ProblemKind::firewall, "hint")), std::nullopt, std::nullopt},
      {waiting(std::nullopt, Problem::of(ProblemKind::usbDriverInstalling)), "usbDriverInstalling", std::nullopt},
      {waiting(std::nullopt, Problem::with_text(ProblemKind::usbCableSetup, "x")), "usbCableSetup", std::nullopt},
      {waiting("no encoder", Problem::with_text(ProblemKind::firewall, "hint")), "setupFailed", "no encoder"},
      {waiting("no encoder", Problem::of(ProblemKind::usbDriverInstalling)), "setupFailed", "no encoder"},
      {waiting("no encoder", Problem::with_text(ProblemKind::usbCableSetup, "x")), "usbCableSetup", "no encoder"},
      {phase::Reconnecting{"Tab", {}, Problem::with_text(ProblemKind::lost, "reset"), true, LinkKind::wifi}, "lost",
       "reset"},
      {phase::Reconnecting{"Tab", {}, Problem::of(ProblemKind::usbAppClosed), false, LinkKind::usb}, "usbAppClosed",
       "Tab did not connect. Unlock it and open KIVO on it, then connect again."},
      {phase::Failed{"Tab", Problem::with_text(ProblemKind::lost, "reset")}, "lost", "Tab could not start: reset"},
      {phase::Failed{"Tab", Problem::version_mismatch(true)}, "versionMismatch",
       "Tab has an older version of KIVO than this computer. Update KIVO on Tab."},
      {phase::Inviting{"Tab"}, std::nullopt, std::nullopt},
      {phase::Pairing{"Tab", "123456", {}}, std::nullopt, std::nullopt},
      {phase::Starting{"Tab", LinkKind::adb}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto view = session_view(c.phase, 1, nullptr, true, std::nullopt);
    const auto kind = view.problem ? std::optional<std::string>(view.problem->kind) : std::nullopt;
    EXPECT_EQ(kind, c.problem_kind) << view.line;
    EXPECT_EQ(view.detail, c.detail) << view.line;
  }
  const auto older = session_view(phase::Failed{"Tab", Problem::version_mismatch(false)}, 1, nullptr, false, {});
  EXPECT_EQ(older.problem, (ProblemView{"versionMismatch", false}));
}

TEST(SessionView, LinkByPhase) {
  const struct {
    AttemptPhase phase;
    std::optional<std::string_view> link;
    std::optional<std::string_view> link_name;
  } cases[] = {
      {phase::Idle{}, std::nullopt, std::nullopt},
      {phase::Inviting{"Tab"}, "wifi", "Wi-Fi"},
      {phase::Waiting{"Tab", std::nullopt, {}, Problem::of(ProblemKind::usbAppClosed), true}, "usb", "USB"},
      {phase::Waiting{"Tab", std::nullopt, {}, Problem::of(ProblemKind::noAnswer), false}, "wifi", "Wi-Fi"},
      {phase::Pairing{"Tab", "123456", {}}, std::nullopt, std::nullopt},
      {phase::Starting{"Tab", LinkKind::adb}, "adb", "adb"},
      {phase::Reconnecting{"Tab", {}, Problem::with_text(ProblemKind::lost, "x"), true, LinkKind::usb}, "usb", "USB"},
      {phase::Failed{"Tab", Problem::of(ProblemKind::busy)}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto view = session_view(c.phase, 7, nullptr, false, std::nullopt);
    EXPECT_EQ(view.link, c.link) << view.state;
    EXPECT_EQ(view.link_name, c.link_name) << view.state;
    EXPECT_EQ(view.since, std::holds_alternative<phase::Idle>(c.phase) ? std::nullopt : std::optional<std::uint64_t>(7));
  }
}

TEST(BuildUiView, PrimaryCanDisconnectOnlyWhileBusyAndOtherSessionsAlways) {
  auto snapshot = ready_snapshot();
  snapshot.paired = {paired_row(KEY_B, "Phone")};
  snapshot.session_orientation = Orientation::portrait;
  snapshot.other_sessions = {SessionRow{9, KEY_B, phase::Starting{"Phone", LinkKind::wifi}}};
  snapshot.session = phase::Idle{};
  EXPECT_FALSE(build_ui_view(snapshot).session.can_disconnect);
  snapshot.session = phase::Failed{"Tab", Problem::of(ProblemKind::busy)};
  EXPECT_FALSE(build_ui_view(snapshot).session.can_disconnect);
  snapshot.session = phase::Inviting{"Tab"};
  const auto state = build_ui_view(snapshot);
  EXPECT_TRUE(state.session.can_disconnect);
  ASSERT_EQ(state.other_sessions.size(), 1u);
  EXPECT_TRUE(state.other_sessions[0].can_disconnect);
  EXPECT_EQ(state.other_sessions[0].orientation, std::nullopt);
  EXPECT_EQ(state.other_sessions[0].paired_id, "forget:" + KEY_B);
  EXPECT_EQ(state.other_sessions[0].since, 9u);
  // The primary session's device key is unknown, so it has no paired id and no orientation.
  EXPECT_EQ(state.session.paired_id, std::nullopt);
  EXPECT_EQ(state.session.orientation, std::nullopt);
}

TEST(GroupDeviceRows, PairedRowsMergeWhereTheFirstStands) {
  auto snapshot = ready_snapshot();
  auto tab = paired_row(KEY_A, "Tab");
  tab.settings.discovery_id = 0x2a;
  tab.settings.usb_serial = "R5CT10ABC";
  snapshot.paired = {tab};
  snapshot.devices = {cable_row("Tab", "r5ct10abc"), network_row("Phone", 7), network_row("Phone", 8),
                      network_row("Tab", 0x2a)};
  snapshot.devices[1].usb_serial = "R5CT10ABC";  // a network row never matches by serial
  const auto groups = group_device_rows(snapshot);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].rows, (std::vector<const DeviceRow*>{&snapshot.devices[0], &snapshot.devices[3]}));
  EXPECT_EQ(groups[0].paired, &snapshot.paired[0]);
  EXPECT_EQ(groups[1].rows, (std::vector<const DeviceRow*>{&snapshot.devices[1]}));
  EXPECT_EQ(groups[1].paired, nullptr);
  EXPECT_EQ(groups[2].rows, (std::vector<const DeviceRow*>{&snapshot.devices[2]}));
}

TEST(PairedMatchesRow, ByDiscoveryIdOrSerial) {
  auto paired = paired_row(KEY_A, "Tab");
  EXPECT_FALSE(paired_matches_row(paired, network_row("Tab", 0)));
  EXPECT_FALSE(paired_matches_row(paired, cable_row("Tab", "ABC")));
  paired.settings.discovery_id = 5;
  paired.settings.usb_serial = "ABC";
  EXPECT_TRUE(paired_matches_row(paired, network_row("Tab", 5)));
  EXPECT_FALSE(paired_matches_row(paired, network_row("Tab", 6)));
  EXPECT_TRUE(paired_matches_row(paired, cable_row("Tab", "abc")));
  EXPECT_FALSE(paired_matches_row(paired, cable_row("Tab", "abcd")));
  auto no_serial = cable_row("Tab", "ABC");
  no_serial.usb_serial.reset();
  EXPECT_FALSE(paired_matches_row(paired, no_serial));
  // A cable row is matched by its serial only, never by a discovery id.
  auto cable = cable_row("Tab", "XYZ");
  cable.network_id = 5;
  EXPECT_FALSE(paired_matches_row(paired, cable));
}

TEST(DeviceView, PairedDeviceOnTwoLinks) {
  auto snapshot = ready_snapshot();
  auto tab = paired_row(KEY_A, "GALAXY_TAB");
  tab.settings.discovery_id = 0x1f;
  tab.settings.usb_serial = "R5CT";
  tab.settings.favorite = true;
  snapshot.paired = {tab};
  auto cable = cable_row("GALAXY_TAB", "R5CT", CableState::needs_setup, "no interface can be claimed");
  cable.battery = 80;
  cable.file_transfer_off = true;
  auto wifi = network_row("GALAXY_TAB", 0x1f);
  wifi.model = "SM-X710";
  wifi.panel = PanelInfo{120000, 2800, 1752};
  wifi.battery = 81;
  wifi.address = transport::IpAddress::parse("10.0.0.7");
  snapshot.devices = {cable, wifi};
  const auto json = to_json_value(build_ui_view(snapshot));
  const auto& devices = *json.find("devices")->as_array();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(json_of(devices[0]),
            R"j({"id":"connect:net:000000000000001f","name":"GALAXY_TAB","model":"SM-X710","link":"wifi",)j"
            R"j("linkName":"Wi-Fi","detail":"SM-X710 - 2800x1752 at 120 Hz - 10.0.0.7","batteryPercent":80,)j"
            R"j("panelWidth":2800,"panelHeight":1752,"canConnect":true,"problem":null,"usbProblem":null,)j"
            R"j("displayName":"Galaxy TAB","pairedId":"forget:)j" +
                KEY_A +
                R"j(","favorite":true,"action":"connect","connections":[{"link":"usb","linkName":"USB",)j"
                R"j("id":"connect:usb:R5CT","action":"useCable","canConnect":false,)j"
                R"j("usbProblem":{"kind":"usbCableSetup","deviceIsOlder":null},"fileTransferOff":true},)j"
                R"j({"link":"wifi","linkName":"Wi-Fi","id":"connect:net:000000000000001f","action":"connect",)j"
                R"j("canConnect":true,"usbProblem":null,"fileTransferOff":false}],"fileTransferOff":true})j");
}

TEST(DeviceView, UnpairedDeviceOnTwoLinksGivesTwoEntries) {
  auto snapshot = ready_snapshot();
  snapshot.devices = {cable_row("Tab", "R5CT"), network_row("Tab", 1)};
  const auto state = build_ui_view(snapshot);
  ASSERT_EQ(state.devices.size(), 2u);
  EXPECT_EQ(state.devices[0].id, "connect:usb:R5CT");
  EXPECT_EQ(state.devices[1].id, "connect:net:0000000000000001");
  EXPECT_EQ(state.devices[0].paired_id, std::nullopt);
  EXPECT_FALSE(state.devices[0].favorite);
}

TEST(DeviceView, NoConnectableRowChoosesTheFirst) {
  const auto first = cable_row("Tab", "A", CableState::in_use);
  const auto second = cable_row("Tab", "B", CableState::failed, "open: no WinUSB driver for it");
  const auto view = device_view(DeviceGroup{{&first, &second}, nullptr});
  EXPECT_EQ(view.id, "connect:usb:A");
  EXPECT_EQ(view.action, "none");
  EXPECT_FALSE(view.can_connect);
  EXPECT_EQ(view.problem, std::nullopt);
  EXPECT_EQ(view.usb_problem, std::nullopt);
  EXPECT_EQ(view.detail, "connected by cable; to connect again, pick it on Wi-Fi or replug the cable");
  ASSERT_EQ(view.connections.size(), 2u);
  EXPECT_EQ(view.connections[1].action, "repair");
  EXPECT_EQ(view.connections[1].usb_problem, (ProblemView{"usbDriver", std::nullopt}));
  EXPECT_EQ(view.panel_width, std::nullopt);
  EXPECT_EQ(view.panel_height, std::nullopt);
  EXPECT_EQ(view.battery_percent, std::nullopt);
}

TEST(DeviceView, FailedCableRowCarriesItsText) {
  const auto row = cable_row("Tab", "A", CableState::failed, "switch: the device did not answer");
  const auto view = device_view(DeviceGroup{{&row}, nullptr});
  EXPECT_EQ(view.problem, "switch: the device did not answer");
  EXPECT_EQ(view.usb_problem, (ProblemView{"usbPrompt", std::nullopt}));
  EXPECT_EQ(view.action, "allowOnDevice");
  EXPECT_EQ(view.display_name, "Tab");
}

TEST(DeviceView, NicknameAndModelFromTheGroup) {
  auto paired = paired_row(KEY_A, "Tab");
  paired.settings.nickname = "  Studio_Tab ";
  auto cable = cable_row("Tab", "A");
  auto wifi = network_row("Tab", 3);
  wifi.model = "Pad";
  const auto view = device_view(DeviceGroup{{&cable, &wifi}, &paired});
  EXPECT_EQ(view.display_name, "  Studio_Tab ");  // a nickname stays as typed
  EXPECT_EQ(view.model, "Pad");
  EXPECT_EQ(view.id, "connect:usb:A");
  EXPECT_EQ(view.detail, "");
}

TEST(DeviceViewDeathTest, EmptyGroupIsAProgrammingError) {
  EXPECT_DEATH(device_view(DeviceGroup{}), "a row has at least one entry");
}

TEST(UsbFailureProblem, FirstPhraseDecides) {
  const std::string debugging =
      "on Windows the switch needs USB debugging on, with the ADB interface free (stop the adb server, or use adb "
      "over Wi-Fi)";
  const struct {
    std::string text;
    ProblemKind kind;
    bool has_text;
    std::string_view action;
  } cases[] = {
      {"x: KIVO is not open on the device; no WinUSB driver", ProblemKind::usbAppClosed, false, "connect"},
      {"no interface can be claimed through the drivers Windows bound; no WinUSB driver", ProblemKind::usbCableSetup,
       true, "useCable"},
      {"open: no WinUSB driver", ProblemKind::usbDriver, true, "repair"},
      {"switch: " + debugging, ProblemKind::usbDebugging, true, "none"},
      {"claim: another program is using it", ProblemKind::usbBusy, true, "connect"},
      {"claim: Another program is using it", ProblemKind::usbPrompt, true, "allowOnDevice"},
      {"", ProblemKind::usbPrompt, true, "allowOnDevice"},
  };
  for (const auto& c : cases) {
    const auto problem = usb_failure_problem(c.text);
    EXPECT_EQ(problem.kind, c.kind) << c.text;
    EXPECT_EQ(problem.text, c.has_text ? c.text : "") << c.text;
    EXPECT_EQ(device_action_text(row_action(cable_row("Tab", "A", CableState::failed, c.text))), c.action) << c.text;
    EXPECT_EQ(cable_problem(cable_row("Tab", "A", CableState::failed, c.text)), problem) << c.text;
  }
}

TEST(UsbFailureProblem, PlacesTheCableTransportsOwnTexts) {
  using usb_host::OpenFailure;
  const struct {
    std::string text;
    ProblemKind kind;
  } cases[] = {
      {OpenFailure{OpenFailure::Kind::NoDriver, "the device has no driver yet"}.message(), ProblemKind::usbDriver},
      {OpenFailure{OpenFailure::Kind::HidingDriver, "SAMSUNG USB"}.message(), ProblemKind::usbCableSetup},
      {OpenFailure{OpenFailure::Kind::Busy, "resource busy"}.message(), ProblemKind::usbBusy},
      {OpenFailure{OpenFailure::Kind::NoBulkPair, ""}.message(), ProblemKind::usbPrompt},
      {usb_host::switch_hiding_driver_text("SAMSUNG USB"), ProblemKind::usbCableSetup},
      {usb_host::switch_no_interface_text("no access"), ProblemKind::usbCableSetup},
      {usb_host::switch_interface_held_text("busy"), ProblemKind::usbDebugging},
      {usb_host::switch_open_failed_text("access denied"), ProblemKind::usbPrompt},
      {std::string("cannot reach the device: ") + usbmux::KIVO_NOT_OPEN, ProblemKind::usbAppClosed},
  };
  for (const auto& c : cases) EXPECT_EQ(usb_failure_problem(c.text).kind, c.kind) << c.text;
}

TEST(RowAction, ByCableState) {
  const struct {
    DeviceRow row;
    std::string_view action;
    std::optional<Problem> problem;
  } cases[] = {
      {network_row("Tab", 1), "connect", std::nullopt},
      {cable_row("Tab", "A", CableState::ready), "connect", std::nullopt},
      {cable_row("Tab", "A", CableState::in_use), "none", std::nullopt},
      {cable_row("Tab", "A", CableState::driver_installing), "none", Problem::of(ProblemKind::usbDriverInstalling)},
      {cable_row("Tab", "A", CableState::needs_setup, "set up"), "useCable",
       Problem::with_text(ProblemKind::usbCableSetup, "set up")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(device_action_text(row_action(c.row)), c.action);
    EXPECT_EQ(cable_problem(c.row), c.problem);
    EXPECT_EQ(connection_view(c.row).can_connect, c.action == "connect");
  }
}

TEST(PairedView, EveryFieldOfAStoredDevice) {
  auto paired = paired_row(KEY_A, "Tab_S9");
  paired.follow_rotation = true;
  paired.orientation_setting = OrientationSetting::portrait;
  paired.settings.nickname = "Desk \"tab\"";
  paired.settings.favorite = true;
  paired.settings.video = VideoChoice::av1;
  paired.settings.frame_rate = FrameRateChoice{60};
  paired.settings.model = "SM-X710";
  paired.settings.panel = PanelSize{2560, 1600};
  paired.settings.last_connected = 1700000500;
  paired.settings.last_link = LinkKind::adb;
  paired.supported_video = std::vector{VideoCodec::h264, VideoCodec::hevc};
  EXPECT_EQ(json_of(to_json_value(paired_view(paired))),
            R"j({"id":"forget:)j" + KEY_A +
                R"j(","name":"Tab_S9","fingerprint":"aaaaaaaa","pairedAtUnix":1700000000,)j"
                R"j("orientation":"portrait","followRotation":true,"displayName":"Desk \"tab\"",)j"
                R"j("nickname":"Desk \"tab\"","favorite":true,"model":"SM-X710","panelWidth":2560,)j"
                R"j("panelHeight":1600,"lastConnectedUnix":1700000500,"lastLink":"adb","video":"av1",)j"
                R"j("frameRate":"60","supportedVideo":["h264","hevc"],"videoFallsBack":true})j");
}

TEST(PairedView, DefaultsOfADeviceWithoutSettings) {
  EXPECT_EQ(json_of(to_json_value(paired_view(paired_row(KEY_B, "Tab_S9")))),
            R"j({"id":"forget:)j" + KEY_B +
                R"j(","name":"Tab_S9","fingerprint":"bbbbbbbb","pairedAtUnix":1700000000,)j"
                R"j("orientation":"ask","followRotation":false,"displayName":"Tab S9","nickname":null,)j"
                R"j("favorite":false,"model":"","panelWidth":null,"panelHeight":null,"lastConnectedUnix":null,)j"
                R"j("lastLink":null,"video":"auto","frameRate":"auto","supportedVideo":null,"videoFallsBack":false})j");
}

TEST(PairedView, VideoFallsBackOnlyForAChosenCodecTheDeviceLacks) {
  const struct {
    VideoChoice video;
    std::optional<std::vector<VideoCodec>> supported;
    bool falls_back;
  } cases[] = {
      {VideoChoice::automatic, std::vector<VideoCodec>{}, false},
      {VideoChoice::hevc, std::nullopt, false},
      {VideoChoice::hevc, std::vector{VideoCodec::h264, VideoCodec::hevc}, false},
      {VideoChoice::hevc, std::vector{VideoCodec::h264}, true},
      {VideoChoice::h264, std::vector<VideoCodec>{}, true},
  };
  for (const auto& c : cases) {
    auto paired = paired_row(KEY_A, "Tab");
    paired.settings.video = c.video;
    paired.supported_video = c.supported;
    EXPECT_EQ(paired_view(paired).video_falls_back, c.falls_back) << video_choice_text(c.video);
  }
  auto thirty = paired_row(KEY_A, "Tab");
  thirty.settings.frame_rate = FrameRateChoice{30};
  EXPECT_EQ(paired_view(thirty).frame_rate, "30");
}

}  // namespace
}  // namespace lumaro::host_app
