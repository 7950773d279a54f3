#include "lumaro/host_app/host_app.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include <arpa/inet.h>

#include "lumaro/secret_store/fake_secret_store.h"
#include "lumaro/test_support/fake_clock.h"
#include "lumaro/test_support/temp_folder.h"

namespace lumaro::host_app {
namespace {

using namespace std::chrono_literals;

// Fills the whole key with one byte, so two different bytes give two different keys and a test can
// recreate a key at will.
transport::PublicKey key_of(std::uint8_t b) {
  transport::KeyBytes bytes{};
  bytes.fill(b);
  return transport::PublicKey(bytes);
}

const auto TAB = key_of(0x11);
const auto PHONE = key_of(0x22);
// Log lines print this id in decimal: 0xabc appears as Network(2748).
constexpr std::uint64_t TAB_ID = 0xabc;

transport::FoundDevice announcement(std::string name, std::uint64_t id, std::uint8_t last_octet) {
  transport::FoundDevice f;
  f.device.name = std::move(name);
  f.device.device_id = id;
  f.device.display = {60000, std::nullopt, 2560, 1600};
  f.source.sin_family = AF_INET;
  // The address field holds network byte order, hence htonl. Octet 5 gives 0x0a000005, which is
  // 10.0.0.5.
  f.source.sin_addr.s_addr = htonl(0x0a000000u | last_octet);
  f.source.sin_port = htons(47803);
  return f;
}

class FakeControl final : public SessionControl {
 public:
  void send_goodbye() override { ++goodbyes; }
  // Counted rather than flagged, so a test can tell one goodbye from two.
  int goodbyes = 0;
};

// The app record with a recording observer, a virtual clock for both times and a fake invite.
struct AppFixture {
  // Declared before app because the app keeps a pointer to it, and members are destroyed in
  // reverse order.
  test_support::FakeClock clock{Instant(1000s)};
  std::chrono::system_clock::time_point wall = std::chrono::system_clock::time_point(1'700'000'000s);
  std::vector<EngineUpdate> updates;
  std::vector<InviteRequest> invites;
  std::shared_ptr<transport::PairingWindow> window;
  std::shared_ptr<SharedOrientation> orientation = std::make_shared<SharedOrientation>();
  std::unique_ptr<HostApp> app;
  test_support::TempFolder folder;
  std::uint64_t next_number = 100;
  std::vector<bool> input_changes;
  // While true, the observer throws on every update instead of recording it.
  bool observer_fails = false;

  // Pairs TAB before the app exists, so tests start with one known device while PHONE stays
  // unpaired. The callbacks capture this, so the fixture must stay at the same address as long as
  // the app lives.
  AppFixture() {
    auto state = std::make_shared<secret_store::FakeSecretStoreState>();
    auto keyring = *transport::Keyring::create(std::make_unique<secret_store::FakeSecretStore>(state));
    transport::PeerRecord peer;
    peer.key = TAB;
    peer.device_id = TAB_ID;
    peer.name = "Tab";
    peer.paired_at = 1'600'000'000;
    EXPECT_TRUE(keyring->add_peer(peer));
    window = transport::PairingWindow::create("Desk", 7, keyring, transport::PairingSettings{},
                                              {clock.now_fn(), {}});
    HostAppSetup setup;
    setup.config = EngineConfig::make(transport::DiscoveryConfig{}, keyring);
    setup.config.settings_path = folder.path() / "settings.ini";
    setup.observer = [this](EngineUpdate u) {
      // Thrown before the push, so an update that hits the failure is missing from updates.
      if (observer_fails) throw std::runtime_error("the observer failed");
      updates.push_back(std::move(u));
    };
    setup.pairing = window;
    setup.orientation = orientation;
    // Only records the request and hands back a thread that ends at once. No answer comes by
    // itself; the test supplies it as InvitationAnswered with the number kept in invites.
    setup.start_invite = [this](InviteRequest r) -> std::optional<std::jthread> {
      invites.push_back(r);
      return std::jthread([] {});
    };
    setup.clock = &clock;
    setup.wall_clock = [this] { return wall; };
    // Also records the value reported at the start, so the first entry is not a change made by a
    // command.
    setup.input_allowed_changed = [this](bool allowed) { input_changes.push_back(allowed); };
    app = std::make_unique<HostApp>(std::move(setup));
  }

  // Moves both clocks by the same amount so that timeouts and stored wall times agree. It does not
  // tick the app: an expiry shows only after the next tick, send or publish.
  void advance(Duration d) {
    clock.advance(d);
    wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }

  // One command and one tick, so last() already reflects the command when this returns. Code that
  // counts snapshots must allow for this extra tick.
  void send(EngineCommand c) {
    app->handle_command(std::move(c));
    app->engine_tick();
  }

  // Puts the app in the state where it can invite, then drops the updates this caused. Logs and
  // events read afterwards therefore start at index 0 with the test's own actions; last() is
  // unaffected because it reads from the app.
  void ready() {
    send(command::Listening{true, 47800, 0});
    send(command::SetEngineState{engine_state::Ready{}});
    updates.clear();
  }

  // Builds a new vector on every call. Iterators from two calls must not be compared, so a search
  // needs one named copy.
  std::vector<std::string> logs() const {
    std::vector<std::string> out;
    for (const auto& u : updates) {
      if (const auto* l = std::get_if<LogUpdate>(&u)) out.push_back(l->line);
    }
    return out;
  }
  std::vector<EngineEvent> events() const {
    std::vector<EngineEvent> out;
    for (const auto& u : updates) {
      if (const auto* e = std::get_if<EngineEvent>(&u)) out.push_back(*e);
    }
    return out;
  }
  // Counts updates that hold the variant's first alternative, so it depends on the snapshot
  // staying first in EngineUpdate.
  std::size_t snapshots() const {
    return static_cast<std::size_t>(std::ranges::count_if(updates, [](const auto& u) { return u.index() == 0; }));
  }
  const EngineSnapshot& last() const { return app->last_snapshot(); }

  // Builds the command a listener would send for a new session. Numbers rise from 101, so two
  // sessions of the same key can be told apart. The default control is evaluated on each call,
  // which gives every session its own. Callers may overwrite peer, listener or orientation before
  // sending.
  command::SessionConnected connected(const transport::PublicKey& key, std::string name, std::uint8_t octet,
                                      std::shared_ptr<FakeControl> control = std::make_shared<FakeControl>()) {
    SessionRecord r;
    r.key = key;
    r.device_name = std::move(name);
    // Only TAB reports a discovery id, the one that links its paired record to its network
    // announcement.
    r.discovery_id = key == TAB ? std::optional<std::uint64_t>(TAB_ID) : std::nullopt;
    r.panel_width = 2560;
    r.panel_height = 1600;
    r.number = ++next_number;
    r.control = std::move(control);
    r.stop = std::make_shared<std::atomic<bool>>(false);
    return command::SessionConnected{std::move(r),
                                     SocketPeer{transport::IpAddress::v4_of({10, 0, 0, octet}), 50000},
                                     ListenerKind::network};
  }
};

const StreamInfo STREAM{VideoCodec::h264, 2560, 1600, 60000};

TEST(HostAppTest, PublishesEveryTickWhileStartingThenOnlyChanges) {
  AppFixture f;
  f.app->publish_snapshot();
  f.app->engine_tick();
  f.app->engine_tick();
  // One snapshot from the explicit publish and one from each tick, although nothing changed
  // between them.
  EXPECT_EQ(f.snapshots(), 3u);
  f.send(command::SetEngineState{engine_state::Ready{DisplayMode::extend, std::nullopt}});
  f.app->engine_tick();
  f.app->engine_tick();
  // The tick inside send published the change to Ready, which makes four. The two ticks after it
  // found nothing new.
  EXPECT_EQ(f.snapshots(), 4u);
  EXPECT_EQ(f.last().engine, EngineState{engine_state::Ready{}});
  ASSERT_EQ(f.last().paired.size(), 1u);
  EXPECT_EQ(f.last().paired[0].name, "Tab");
  EXPECT_EQ(f.last().host_name, "Desk");

  // A NaN rate makes every snapshot differ.
  f.send(command::DevicesFound{{announcement("Tab", TAB_ID, 5)}});
  f.send(command::Connect{NetworkDeviceId{TAB_ID}});
  f.send(command::InvitationAnswered{"Tab", 0});
  auto c = f.connected(TAB, "Tab", 5);
  const auto number = c.session.number;
  f.send(std::move(c));
  f.send(command::StreamStarted{TAB, number, STREAM});
  f.send(command::SessionRates{TAB, number, {std::nan(""), 1, std::nullopt}});
  // The count is taken after the rates arrived, so the two ticks below must add exactly two. NaN
  // is unequal even to itself, so comparing a new snapshot with the previous one cannot find them
  // the same.
  const auto before = f.snapshots();
  f.app->engine_tick();
  f.app->engine_tick();
  EXPECT_EQ(f.snapshots(), before + 2);
}

// Follows one attempt through inviting, waiting, starting, streaming and reconnecting, then checks
// the whole log, so an added or reordered line fails here too.
TEST(HostAppTest, NetworkConnectRunsThroughInvitationToStreamingAndReconnect) {
  AppFixture f;
  f.ready();
  f.send(command::DevicesFound{{announcement("Tab", TAB_ID, 5)}});
  ASSERT_EQ(f.last().devices.size(), 1u);

  f.send(command::Connect{NetworkDeviceId{TAB_ID}});
  ASSERT_EQ(f.invites.size(), 1u);
  EXPECT_EQ(f.invites[0].device_name, "Tab");
  EXPECT_EQ(f.invites[0].number, 1'700'000'000u);  // the seed of the wall clock
  // The port given to Listening in ready(), not the port the device announced.
  EXPECT_EQ(f.invites[0].control_port, 47800);
  EXPECT_EQ(f.last().session.index(), phase_kind::inviting);
  EXPECT_EQ(f.last().session_key, std::nullopt);  // its discovery id is not known yet
  // Milliseconds since the epoch: the fixture's 1'700'000'000 s times 1000.
  EXPECT_EQ(f.last().session_since, 1'700'000'000'000u);

  // Answer 0 accepts the invitation; the attempt then waits for the device to connect.
  f.send(command::InvitationAnswered{"Tab", 0, f.invites.back().number});
  EXPECT_EQ(f.last().session.index(), phase_kind::waiting);

  // The handshake name differs on purpose. The phase below still says "Tab", so the name already
  // known for the device wins over the one it sends.
  auto c = f.connected(TAB, "tab_raw", 5);
  const auto number = c.session.number;
  f.send(std::move(c));
  EXPECT_EQ(f.last().session, AttemptPhase(phase::Starting{"Tab", LinkKind::wifi}));
  f.send(command::StreamStarted{TAB, number, STREAM});
  f.send(command::SessionRates{TAB, number, {60, 8, 5.0}});
  EXPECT_EQ(f.last().session, AttemptPhase(phase::Streaming{LiveRates{60, 8, 5.0}, "Tab", STREAM, LinkKind::wifi}));

  // The false marks an end that was not final, so the attempt goes to reconnecting. The tests that
  // pass true expect the session to be over for good.
  f.send(command::SessionEnded{TAB, number, false, std::nullopt});
  EXPECT_EQ(f.last().session.index(), phase_kind::reconnecting);
  auto back = f.connected(TAB, "Tab", 5);
  const auto second = back.session.number;
  f.send(std::move(back));
  f.send(command::StreamStarted{TAB, second, STREAM});
  // An old session's news changes nothing but a log line.
  f.send(command::SessionEnded{TAB, number, false, std::string("late")});
  EXPECT_EQ(f.last().session.index(), phase_kind::streaming);

  // One Connected event for two sessions: coming back after a drop is not announced again, though
  // the log has a line for each connection.
  EXPECT_EQ(f.events(), (std::vector<EngineEvent>{event::Connected{"Tab", LinkKind::wifi}}));
  const std::vector<std::string> expected = {
      "connect: inviting Tab at 10.0.0.5:47803",
      "session: Tab connected over network (10.0.0.5:50000)",
      "notification: Connected: Connected to Tab by Wi-Fi",
      "session: Tab connected over network (10.0.0.5:50000)",
      "session: an earlier session of " + transport::key_fingerprint(TAB) + " ended; the window follows its newer one",
  };
  auto logs = f.logs();
  // A non-fatal check, and the loop stops at the shorter length. A missing line is then reported
  // along with the lines that differ, without reading past the end.
  EXPECT_EQ(logs.size(), expected.size());
  for (std::size_t i = 0; i < std::min(logs.size(), expected.size()); ++i) EXPECT_EQ(logs[i], expected[i]) << i;
  // The facts of the streaming start are stored.
  const auto settings = f.app->device_settings().get(TAB);
  EXPECT_EQ(settings.discovery_id, TAB_ID);
  EXPECT_EQ(settings.last_link, LinkKind::wifi);
}

TEST(HostAppTest, AnAnswerCountsOnlyForItsOwnInvitation) {
  AppFixture f;
  f.ready();
  f.send(command::DevicesFound{{announcement("Tab", TAB_ID, 5)}});
  f.send(command::Connect{NetworkDeviceId{TAB_ID}});
  // Connecting again replaces the invitation that is still out: the first one's cancel flag is set
  // and the second gets a new number.
  f.send(command::Connect{NetworkDeviceId{TAB_ID}});
  ASSERT_EQ(f.invites.size(), 2u);
  EXPECT_TRUE(f.invites[0].cancel->load());
  EXPECT_NE(f.invites[0].number, f.invites[1].number);

  // The cancelled first invitation answers "no answer": the second one is still out.
  f.send(command::InvitationAnswered{"Tab", 2, f.invites[0].number});
  EXPECT_EQ(f.last().session.index(), phase_kind::inviting);
  // The number matches the current invitation, so this answer is the one that moves the attempt
  // on.
  f.send(command::InvitationAnswered{"Tab", 0, f.invites[1].number});
  EXPECT_EQ(f.last().session.index(), phase_kind::waiting);
  // A second answer of the same invitation changes nothing.
  f.send(command::InvitationAnswered{"Tab", 1, f.invites[1].number});
  EXPECT_EQ(f.last().session.index(), phase_kind::waiting);
}

TEST(HostAppTest, ConnectRefusalsAndTheUserDisconnectMemory) {
  AppFixture f;
  f.send(command::Connect{NetworkDeviceId{TAB_ID}});
  // Nothing has been announced yet, so the id leads to no row and the connect is only logged.
  EXPECT_EQ(f.logs().back(), "connect: Network(2748) is no longer listed");
  f.send(command::DevicesFound{{announcement("Tab", TAB_ID, 5)}});
  // The device is listed now, but no Listening command has arrived. The attempt fails before any
  // invitation goes out, which the empty invites list confirms.
  f.send(command::Connect{NetworkDeviceId{TAB_ID}});  // not listening
  EXPECT_EQ(f.last().session, AttemptPhase(phase::Failed{"Tab", Problem::of(ProblemKind::notListening)}));
  EXPECT_TRUE(f.invites.empty());

  f.ready();
  f.send(command::Connect{NetworkDeviceId{TAB_ID}});
  f.send(command::InvitationAnswered{"Tab", 0, f.invites.back().number});
  // Cancelling a waiting attempt is remembered for 60 s. The device may already be on its way, and
  // without this memory its late connection would start the session the user just called off.
  f.send(command::Disconnect{});
  EXPECT_EQ(f.last().session.index(), phase_kind::idle);
  f.advance(59s);
  f.send(f.connected(TAB, "Tab", 5));
  EXPECT_EQ(f.logs().back(), "session: Tab (10.0.0.5:50000) sent away: its connect was cancelled");
  EXPECT_EQ(f.last().session.index(), phase_kind::idle);
  // Together with the 59 s above this makes exactly 60 s, the first moment at which the same
  // device is accepted again.
  f.advance(1s);
  f.send(f.connected(TAB, "Tab", 5));
  EXPECT_EQ(f.last().session.index(), phase_kind::starting);
}

TEST(HostAppTest, TickExpiresNetworkDevicesAndEndsSessionsThatDoNotStart) {
  AppFixture f;
  f.ready();
  f.send(command::DevicesFound{{announcement("Tab", TAB_ID, 5)}});
  // A row lives for 7 s after its announcement: still listed at 6999 ms, gone at 7000 ms.
  f.advance(6999ms);
  f.app->engine_tick();
  EXPECT_EQ(f.last().devices.size(), 1u);
  f.advance(1ms);
  f.app->engine_tick();
  EXPECT_TRUE(f.last().devices.empty());

  auto control = std::make_shared<FakeControl>();
  auto c = f.connected(TAB, "Tab", 5, control);
  // Kept before the move, since the session record goes into the command and the flag could not be
  // reached through c afterwards.
  auto stop = c.session.stop;
  f.send(std::move(c));
  // No StreamStarted was sent, so at 15 s the tick gives up. It must do three things: fail the
  // attempt, say goodbye to the device and raise the session's stop flag.
  f.advance(15s);
  f.app->engine_tick();
  EXPECT_EQ(f.last().session, AttemptPhase(phase::Failed{"Tab", Problem::of(ProblemKind::startTimedOut)}));
  EXPECT_EQ(control->goodbyes, 1);
  EXPECT_TRUE(stop->load());
  // One named copy, because the iterator found below and logs.end() have to belong to the same
  // vector.
  const auto logs = f.logs();
  EXPECT_NE(std::ranges::find(logs, "session: Tab connected but did not start streaming within 15 s; ending that connection"),
            logs.end());
}

TEST(HostAppTest, PairingCodeWrongCodeAndExpiry) {
  AppFixture f;
  f.ready();
  f.send(command::PairNewDevice{});
  ASSERT_TRUE(f.last().pairing);
  EXPECT_EQ(f.last().pairing->for_device, std::nullopt);
  EXPECT_EQ(f.logs()[0], "pairing: code shown for a new device, valid 300 s");

  f.send(command::Pairing{pairing_step::CodeShown{"Phone", "123456"}});
  EXPECT_EQ(f.last().session, AttemptPhase(phase::Pairing{"Phone", "123456", f.clock.now()}));
  f.send(command::Pairing{pairing_step::WrongCode{"Phone", 2}});
  // No attempts left turns the wrong code into a failure, so this command yields two events where
  // the one before it yielded one.
  f.send(command::Pairing{pairing_step::WrongCode{"Phone", 0}});
  EXPECT_EQ(f.events().size(), 4u);  // shown, wrong, wrong, failed
  EXPECT_EQ(f.events().back(), EngineEvent(event::ConnectFailed{"Phone", Problem::of(ProblemKind::wrongCode)}));
  // The code is shown in the snapshot but must not reach the log.
  for (const auto& line : f.logs()) EXPECT_EQ(line.find("123456"), std::string::npos) << line;

  // The window runs out: the next publish drops the code and a pairing attempt goes idle.
  f.send(command::Pairing{pairing_step::CodeShown{"Phone", "654321"}});
  EXPECT_EQ(f.last().session.index(), phase_kind::pairing);
  // The clock has stood still since the code was opened, so this lands exactly on the end of its
  // 300 s.
  f.advance(300s);
  // Publishing alone must notice the expiry; no tick runs between the advance and this call.
  f.app->publish_snapshot();
  EXPECT_FALSE(f.last().pairing);
  EXPECT_EQ(f.last().session.index(), phase_kind::idle);

  f.send(command::Pairing{pairing_step::Paired{"Phone", PHONE}});
  EXPECT_EQ(f.logs().back(), "notification: Paired: Phone is paired with this computer");
}

TEST(HostAppTest, OrientationAndSettingCommandsCheckThePairingAndSave) {
  AppFixture f;
  f.ready();
  const std::string tab = transport::hex_key(TAB);
  // A well-formed key that is not in the keyring. The next command sends text that is no key at
  // all, and the two are refused with different messages.
  f.send(command::SetFavorite{transport::hex_key(PHONE), true});
  EXPECT_EQ(f.logs().back(), "favourite: " + transport::key_fingerprint(PHONE) + " is not a paired device");
  f.send(command::TurnDevice{"zz", Orientation::portrait});
  EXPECT_EQ(f.logs().back(), "orientation: zz is not a device key");

  const auto before = f.logs().size();
  f.send(command::SetFavorite{tab, false});  // no change: nothing logged
  EXPECT_EQ(f.logs().size(), before);
  f.send(command::SetFavorite{tab, true});
  EXPECT_EQ(f.logs().back(), "favourite: changed for " + transport::key_fingerprint(TAB));
  EXPECT_TRUE(f.last().paired[0].settings.favorite);
  // Read back from disk, so the change was saved by the command itself and not left for shutdown.
  EXPECT_NE(read_settings_file(f.folder.path() / "settings.ini").devices.count(tab), 0u);

  // A session asks for the orientation; a choice restarts it only when it changes what it streams.
  auto c = f.connected(TAB, "Tab", 5);
  auto running = std::make_shared<host_core::OrientationRequest>(
      protocol::OrientationSetting{protocol::Orientation::landscape, false}, nullptr);
  c.session.orientation = running;
  f.send(std::move(c));
  // Equal to what the session already runs, so nothing restarts and the connection line stays the
  // last one in the log.
  f.send(command::ChooseOrientation{tab, Orientation::landscape, false});
  EXPECT_EQ(f.logs().back(), "session: Tab connected over network (10.0.0.5:50000)");
  f.send(command::ChooseOrientation{tab, Orientation::portrait, true});
  EXPECT_EQ(f.logs().back(), "orientation: " + transport::key_fingerprint(TAB) + " restarts in portrait");
  EXPECT_EQ(f.last().paired[0].orientation_setting, OrientationSetting::portrait);
  EXPECT_EQ(read_settings_file(f.folder.path() / "settings.ini").orientations.at(tab).orientation,
            OrientationSetting::portrait);

  // Equal to the start value, so input_changes gains no second true.
  f.send(command::AllowInput{true});  // unchanged
  f.send(command::AllowInput{false});
  EXPECT_EQ(f.logs().back(), "app: touch and pen input turned off");
  EXPECT_EQ(f.input_changes, (std::vector<bool>{true, false}));  // the start, then the change
  EXPECT_FALSE(f.last().input_allowed);
}

TEST(HostAppTest, ForgetEndsTheStreamingSessionAndDropsTheSettings) {
  AppFixture f;
  f.ready();
  const std::string tab = transport::hex_key(TAB);
  // The nickname takes the place of the device name in the Connected event below.
  f.send(command::SetNickname{tab, std::string("Big tab")});
  auto control = std::make_shared<FakeControl>();
  auto c = f.connected(TAB, "Tab", 5, control);
  const auto number = c.session.number;
  f.send(std::move(c));
  f.send(command::StreamStarted{TAB, number, STREAM});
  EXPECT_EQ(f.events().back(), EngineEvent(event::Connected{"Big tab", LinkKind::wifi}));

  f.send(command::Forget{transport::hex_key(PHONE)});  // not paired: nothing
  // Remembers the log length, so that logs()[before] is the first line that Forget itself writes.
  const auto before = f.logs().size();
  f.send(command::Forget{tab});
  EXPECT_EQ(f.logs()[before], "pairing: forgot the device " + transport::key_fingerprint(TAB));
  EXPECT_EQ(control->goodbyes, 1);
  EXPECT_TRUE(f.last().paired.empty());
  EXPECT_EQ(read_settings_file(f.folder.path() / "settings.ini").devices.count(tab), 0u);
  // The same kind of end led to reconnecting in the network test. Here the device is no longer
  // paired, so the attempt goes idle.
  f.send(command::SessionEnded{TAB, number, false, std::string("closed")});
  EXPECT_EQ(f.last().session.index(), phase_kind::idle);
}

TEST(HostAppTest, ASecondDeviceMovesTheFirstAsideWhenThereIsRoom) {
  AppFixture f;
  f.ready();
  // Room for two sessions lets the newcomer take the main place while the first keeps running
  // under other_sessions.
  f.send(command::SetMaxDevices{2});
  auto first = f.connected(TAB, "Tab", 5);
  const auto n1 = first.session.number;
  f.send(std::move(first));
  f.send(command::StreamStarted{TAB, n1, STREAM});
  auto second = f.connected(PHONE, "Phone", 6);
  f.send(std::move(second));
  EXPECT_EQ(f.logs().back(), "session: Phone connected over network (10.0.0.6:50000)");
  ASSERT_EQ(f.last().other_sessions.size(), 1u);
  EXPECT_EQ(f.last().other_sessions[0].key, transport::hex_key(TAB));
  EXPECT_EQ(f.last().session.index(), phase_kind::starting);
  // Ends a session that is not the main one. It must leave other_sessions and be announced as
  // disconnected, while Phone's session stays in front.
  f.send(command::SessionEnded{TAB, n1, true, std::string("ignored: the device said Goodbye")});
  EXPECT_TRUE(f.last().other_sessions.empty());
  EXPECT_EQ(f.events().back(), EngineEvent(event::Disconnected{"Tab"}));
}

class FakeWatcher final : public CableRequests {
 public:
  explicit FakeWatcher(bool accepts) : accepts_(accepts) {}
  // Records the id before answering, so a refused request is counted as well.
  bool connect(const std::string& id) override {
    asked.push_back(id);
    return accepts_;
  }
  std::vector<std::string> asked;

 private:
  bool accepts_;
};

// Uses one id as cable id, as USB serial and as the tail of the instance id, so a test can look
// the row up by any of them.
CableDevice phone(std::uint8_t status, std::string id = "R5C", std::string text = {}) {
  CableDevice d;
  d.status = status;
  d.status_text = std::move(text);
  d.name = "Phone";
  d.cable_id = id;
  d.usb_serial = id;
  d.instance_id = "USB\\VID_04E8&PID_6860\\" + id;
  return d;
}

TEST(HostAppTest, CableConnectsAskTheWatchersAndFollowTheCableState) {
  AppFixture f;
  f.ready();
  f.send(command::UsbDevices{{phone(CABLE_READY)}});
  // The row is listed and ready, but without a watcher nobody can switch the device, so the
  // attempt fails at once.
  f.send(command::Connect{CableDeviceId{"R5C"}});  // no watcher yet
  EXPECT_EQ(f.last().session, AttemptPhase(phase::Failed{"Phone", Problem::of(ProblemKind::usbUnavailable)}));

  auto watcher = std::make_shared<FakeWatcher>(true);
  f.send(command::UsbWatcherReady{watcher});
  f.send(command::Connect{CableDeviceId{"R5C"}});
  EXPECT_EQ(watcher->asked, std::vector<std::string>{"R5C"});
  EXPECT_EQ(f.logs().back(), "connect: switching Phone to accessory mode (ready)");
  // Refers into the app's last snapshot, so it is read before the next send can replace that.
  const auto& waiting = std::get<phase::Waiting>(f.last().session);
  EXPECT_TRUE(waiting.over_cable);
  EXPECT_EQ(waiting.problem.kind, ProblemKind::usbPrompt);

  // The driver installs meanwhile, then finishes: the wait restarts with the USB prompt.
  f.send(command::UsbDevices{{phone(CABLE_DRIVER_INSTALLING)}});
  EXPECT_EQ(std::get<phase::Waiting>(f.last().session).problem, Problem::of(ProblemKind::usbDriverInstalling));
  // Longer than the 15 s that end the wait further down. Still waiting after the next command
  // shows that the time spent on the driver does not count: the prompt gets a fresh 15 s, and the
  // failure comes 45 s after the connect.
  f.advance(30s);
  f.send(command::UsbDevices{{phone(CABLE_READY)}});
  EXPECT_EQ(std::get<phase::Waiting>(f.last().session).problem.kind, ProblemKind::usbPrompt);
  f.advance(15s);
  f.app->engine_tick();
  EXPECT_EQ(f.last().session.index(), phase_kind::failed);

  // A device whose cable is in use is not switched again.
  f.send(command::UsbDevices{{phone(CABLE_IN_USE)}});
  f.send(command::Connect{CableDeviceId{"R5C"}});
  EXPECT_EQ(f.logs().back(), "connect: Phone is already connected by cable; pick it on Wi-Fi or replug the cable");
  // Still the single request from the first connect, so the refusal came before the watcher was
  // asked.
  EXPECT_EQ(watcher->asked.size(), 1u);

  // An Apple device is dialled through usbmux.
  auto usbmux = std::make_shared<FakeWatcher>(true);
  f.send(command::UsbmuxWatcherReady{usbmux});
  f.send(command::UsbmuxDevices{{phone(CABLE_READY, "usbmux:00008120-0042")}});
  f.send(command::Connect{CableDeviceId{"usbmux:00008120-0042"}});
  EXPECT_EQ(f.logs().back(), "connect: dialling Phone on the cable (usbmux)");
  EXPECT_EQ(std::get<phase::Waiting>(f.last().session).problem, Problem::of(ProblemKind::usbAppClosed));
}

// A session is named by the row its stream came from (the watchers name their streams by the
// device's label), learns the row's USB serial, and over adb falls back to "a device over adb".
TEST(HostAppTest, SessionConnectedFindsTheCableRowOfItsStreamOrNamesTheAdbDevice) {
  const std::string accessory_label = "usb SAMSUNG Galaxy Tab (18d1:2d01, bus 1 port [3])";
  CableDevice accessory = phone(CABLE_IN_USE, "R58M12345");
  accessory.name = "SAMSUNG Galaxy Tab";
  accessory.label = accessory_label;
  // Goes through the real conversion, so the label matched by the third case is the one the app
  // would give this row.
  const CableDevice ipad = cable_device_from(usbmux::UsbmuxDeviceRow{"usbmux:00008120-0042", "iPad", "usbmux 00008120-0042", {}});
  struct Case {
    SessionPeer peer;
    ListenerKind listener;
    std::string device_name;  // as the device said it in its handshake
    std::string name;
    LinkKind link;
    std::optional<std::string> serial;  // learned for the paired device
  };
  // The first three find a row, by its label, by its serial and by the usbmux label, and take the
  // row's name and serial. The fourth matches no row and keeps the handshake name without learning
  // a serial. The last two come from loopback on the stream listener, which means adb; a blank
  // name there gets the fallback text.
  const std::vector<Case> cases = {
      {StreamPeer{accessory_label}, ListenerKind::usb, "Tab", "SAMSUNG Galaxy Tab", LinkKind::usb, "R58M12345"},
      {StreamPeer{"R58M12345"}, ListenerKind::usb, "Tab", "SAMSUNG Galaxy Tab", LinkKind::usb, "R58M12345"},
      {StreamPeer{"usbmux 00008120-0042"}, ListenerKind::usb, "Tab", "iPad", LinkKind::usb, "00008120-0042"},
      {StreamPeer{"usb Other (18d1:2d01, bus 2 port [1])"}, ListenerKind::usb, "Tab", "Tab", LinkKind::usb, std::nullopt},
      {SocketPeer{transport::IpAddress::v4_of({127, 0, 0, 1}), 40000}, ListenerKind::stream, "Tab", "Tab", LinkKind::adb,
       std::nullopt},
      {SocketPeer{transport::IpAddress::v4_of({127, 0, 0, 1}), 40000}, ListenerKind::stream, "  ", "a device over adb",
       LinkKind::adb, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new app for each case, because a serial learned in one would remain in the settings for
    // the next.
    AppFixture f;
    f.ready();
    f.send(command::UsbDevices{{accessory}});
    f.send(command::UsbmuxDevices{{ipad}});
    auto connected = f.connected(TAB, c.device_name, 1);
    connected.peer = c.peer;
    connected.listener = c.listener;
    f.send(std::move(connected));
    EXPECT_EQ(f.last().session, AttemptPhase(phase::Starting{c.name, c.link}));
    ASSERT_FALSE(f.last().paired.empty());
    EXPECT_EQ(f.last().paired.front().settings.usb_serial, c.serial);
    const auto learned = std::ranges::count_if(f.logs(), [](const std::string& l) { return l.contains("is the device with USB serial"); });
    // Learning a serial is logged once, and not at all when no row matched.
    EXPECT_EQ(learned, c.serial ? 1 : 0);
  }
}

TEST(HostAppTest, CableTargetAnswersOnTheReplyChannel) {
  AppFixture f;
  f.send(command::UsbDevices{{phone(CABLE_READY)}});
  auto [reply, answer] = base::make_channel<std::optional<CableTargetInfo>>();
  f.send(command::CableTarget{CableDeviceId{"R5C"}, reply});
  // Two layers of optional: the outer one says whether a reply has arrived, the inner one whether
  // the id named a cable device.
  auto first = answer.try_recv();
  ASSERT_TRUE(first);
  // The outer parentheses keep the commas inside the braces from splitting the macro's arguments.
  // The false is the "not set up" of the log line.
  EXPECT_EQ(*first, (std::optional<CableTargetInfo>(CableTargetInfo{"Phone", "USB\\VID_04E8&PID_6860\\R5C", false})));
  EXPECT_EQ(f.logs().back(), "usb: cable setup asked for Phone (instance USB\\VID_04E8&PID_6860\\R5C, not set up)");
  // An id of the wrong kind still gets a reply, an empty one, so whoever asked is not left waiting
  // on the channel.
  f.send(command::CableTarget{NetworkDeviceId{255}, reply});
  auto second = answer.try_recv();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, std::nullopt);
  EXPECT_EQ(f.logs().back(), "usb: cable setup asked for Network(255), which is not a USB device listed here");
}

TEST(HostAppTest, FavouritesComeFirstInBothListsAndRecencyOrdersTheRest) {
  AppFixture f;
  f.ready();
  transport::PeerRecord phone_peer;
  phone_peer.key = PHONE;
  phone_peer.name = "Phone";
  // Later than Tab's pairing at 1'600'000'000 but earlier than the fixture's wall time of
  // 1'700'000'000, when Tab connects below. By pairing time alone Phone would come first; the
  // connection puts Tab ahead.
  phone_peer.paired_at = 1'650'000'000;  // paired after Tab
  ASSERT_TRUE(f.window->keyring().add_peer(phone_peer));
  // Tab's session records its discovery id and its connection time (after Phone's pairing).
  auto c = f.connected(TAB, "Tab", 5);
  const auto number = c.session.number;
  f.send(std::move(c));
  f.send(command::StreamStarted{TAB, number, STREAM});
  f.send(command::SessionEnded{TAB, number, true, std::nullopt});
  f.send(command::DevicesFound{{announcement("Alpha", 1, 7), announcement("Tab", TAB_ID, 5)}});
  const auto keys = [&] {
    std::vector<std::string> out;
    for (const auto& p : f.last().paired) out.push_back(p.name);
    return out;
  };
  const auto rows = [&] {
    std::vector<std::string> out;
    for (const auto& r : f.last().devices) out.push_back(r.name);
    return out;
  };
  EXPECT_EQ(keys(), (std::vector<std::string>{"Tab", "Phone"}));  // Tab connected last
  EXPECT_EQ(rows(), (std::vector<std::string>{"Alpha", "Tab"}));
  f.send(command::SetFavorite{transport::hex_key(PHONE), true});
  EXPECT_EQ(keys(), (std::vector<std::string>{"Phone", "Tab"}));
  f.send(command::SetFavorite{transport::hex_key(TAB), true});
  // With both marked as favourites the mark no longer decides, and recency puts Tab first again.
  EXPECT_EQ(keys(), (std::vector<std::string>{"Tab", "Phone"}));
  // The favourite belongs to the paired key, while this row comes from an announcement. The
  // discovery id recorded during Tab's session joins the two and lifts the row above Alpha.
  EXPECT_EQ(rows(), (std::vector<std::string>{"Tab", "Alpha"}));
}

TEST(HostAppTest, TheEndOfASessionTellsTheRegistryOnceAndOrientationShowsOnlyWhileStreaming) {
  AppFixture f;
  f.ready();
  auto c = f.connected(TAB, "Tab", 5);
  const auto number = c.session.number;
  f.send(std::move(c));
  {
    // The block keeps the lock only for the registry call, so the app is free to take the same
    // mutex on this thread.
    std::lock_guard lock(f.orientation->mutex);
    f.orientation->registry.choose(TAB, Orientation::portrait, false);
  }
  f.app->publish_snapshot();
  EXPECT_EQ(f.last().session_orientation, std::nullopt);  // starting
  f.send(command::StreamStarted{TAB, number, STREAM});
  EXPECT_EQ(f.last().session_orientation, Orientation::portrait);
  f.send(command::SessionEnded{TAB, number, true, std::nullopt});
  {
    std::lock_guard lock(f.orientation->mutex);
    EXPECT_FALSE(f.orientation->registry.answer());  // cleared by the session's end
    // Plants a fresh choice after the session has ended. If a tick reported the same end again,
    // this choice would be wiped and the last check would fail.
    f.orientation->registry.choose(TAB, Orientation::portrait, false);
  }
  f.app->engine_tick();
  std::lock_guard lock(f.orientation->mutex);
  EXPECT_TRUE(f.orientation->registry.answer());  // not cleared again by later ticks
}

TEST(HostAppTest, OutsideTextCannotForgeLogLines) {
  AppFixture f;
  // The line break inside the id would start what looks like a separate, dated log line. It must
  // come out as a backslash and an n within the quoted id.
  f.send(command::Connect{CableDeviceId{"R5C\n2026-01-01T00:00:00Z app: stopped"}});
  EXPECT_EQ(f.logs().back(), "connect: Usb(\"R5C\\n2026-01-01T00:00:00Z app: stopped\") is no longer listed");
  f.send(command::Pairing{pairing_step::WrongCode{"Tab\napp: stopped\t\x01", 2}});
  EXPECT_EQ(f.logs()[1], "pairing: Tab\\u000aapp: stopped\\u0009\\u0001 used a wrong code, 2 attempts left");
}

TEST(HostAppTest, RunEngineHandlesCommandsBeforeStopAndNothingAfter) {
  AppFixture f;
  auto [sender, receiver] = base::make_channel<EngineCommand>();
  ASSERT_TRUE(sender.send(command::LogText{"search: one"}));
  ASSERT_TRUE(sender.send(command::Stop{}));
  // Queued before the loop starts but behind Stop, so it is still in the channel when the loop
  // ends and must not be logged.
  ASSERT_TRUE(sender.send(command::LogText{"search: two"}));
  std::atomic<bool> stop{false};
  bool woken = false;
  std::atomic<bool> joined{false};
  std::vector<std::jthread> threads;
  // Spins until stop is raised. If run_engine joined its threads before raising the flag, this
  // test would hang instead of failing.
  threads.emplace_back([&] {
    while (!stop.load()) std::this_thread::yield();
    joined = true;
  });
  run_engine(*f.app, receiver, stop, [&] { woken = true; }, std::move(threads));
  EXPECT_TRUE(stop.load());
  EXPECT_TRUE(woken);
  // True right after the call, so run_engine waited for the thread and did not merely signal it.
  EXPECT_TRUE(joined.load());
  EXPECT_EQ(f.logs(), std::vector<std::string>{"search: one"});
}

TEST(HostAppTest, AFailureInTheLoopStopsTheThreadsBeforeTheyAreJoined) {
  AppFixture f;
  auto [sender, receiver] = base::make_channel<EngineCommand>();
  ASSERT_TRUE(sender.send(command::LogText{"search: one"}));
  std::atomic<bool> stop{false};
  std::atomic<bool> woken{false};
  // Tells the two ways out of the loop below apart: true when the wake ended it, false when the 10
  // s ran out.
  std::atomic<bool> stopped_by_wake{false};
  std::vector<std::jthread> threads;
  // The host's thread: it ends when the wake stops it (at most after 10 s).
  threads.emplace_back([&] {
    // The limit of 10'000 rounds of 1 ms lets a missing wake end as a failed check rather than a
    // hang.
    for (int i = 0; i < 10'000 && !woken.load(); ++i) std::this_thread::sleep_for(1ms);
    stopped_by_wake = woken.load();
  });
  // Set only now, since the observer has to work while the fixture is built. The queued log line
  // then makes it throw inside the loop.
  f.observer_fails = true;
  // The exception must reach the caller, but only after stop was raised, the wake was called and
  // the thread was joined. Otherwise the flags checked below might not be final yet.
  EXPECT_THROW(run_engine(*f.app, receiver, stop, [&] { woken = true; }, std::move(threads)), std::runtime_error);
  EXPECT_TRUE(stop.load());
  EXPECT_TRUE(stopped_by_wake.load());
}

}  // namespace
}  // namespace lumaro::host_app
