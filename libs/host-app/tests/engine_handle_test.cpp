#include "lumaro/host_app/engine.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "lumaro/host_app/device_lists.h"
#include "lumaro/host_app/ids.h"
#include "lumaro/secret_store/fake_secret_store.h"
#include "lumaro/test_support/temp_folder.h"

namespace lumaro::host_app {
namespace {

using namespace std::chrono_literals;

const std::string PAIRED_KEY(64, 'a');
const std::string UNPAIRED_KEY(64, 'b');
const std::string PAIRED_ID = "forget:" + PAIRED_KEY;
const std::string UNPAIRED_ID = "forget:" + UNPAIRED_KEY;

std::shared_ptr<transport::Keyring> keyring_with_one_peer() {
  auto state = std::make_shared<secret_store::FakeSecretStoreState>();
  auto keyring = transport::Keyring::create(std::make_unique<secret_store::FakeSecretStore>(state));
  EXPECT_TRUE(keyring);
  transport::PeerRecord peer;
  peer.key = transport::PublicKey(*transport::parse_hex_key(PAIRED_KEY));
  peer.name = "Tab";
  EXPECT_TRUE((*keyring)->add_peer(peer));
  return *keyring;
}

// A handle whose app thread is the test: commands wait in `receiver`.
struct HandleFixture {
  test_support::TempFolder folder;
  CommandReceiver receiver;
  std::unique_ptr<EngineHandle> handle;

  HandleFixture() {
    auto [sender, r] = base::make_channel<EngineCommand>();
    receiver = std::move(r);
    auto log = open_engine_log(folder.path());
    EXPECT_TRUE(log);
    auto host = std::make_shared<HostContext>(HostContext{keyring_with_one_peer()});
    handle = std::make_unique<EngineHandle>(EngineHandle::Link{std::move(sender), host, {}, {}}, *log,
                                            folder.path() / "lumaro.log", folder.path() / "metrics", std::nullopt);
  }

  std::vector<EngineCommand> drain() {
    std::vector<EngineCommand> out;
    while (auto c = receiver.try_recv()) out.push_back(std::move(*c));
    return out;
  }

  std::string log_text() const {
    std::ifstream in(folder.path() / "lumaro.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST(ConnectIdTest, ParsesNetworkAndCableIds) {
  EXPECT_EQ(parse_connect_id("connect:net:00000000000000ff"), ConnectId{NetworkDeviceId{255}});
  EXPECT_EQ(parse_connect_id("connect:net:ABCDEF0123456789"), ConnectId{NetworkDeviceId{0xabcdef0123456789}});
  EXPECT_EQ(parse_connect_id("connect:net:aBcDeF0123456789"), ConnectId{NetworkDeviceId{0xabcdef0123456789}});
  EXPECT_EQ(parse_connect_id("connect:usb:usbmux:00008030-001"), ConnectId{CableDeviceId{"usbmux:00008030-001"}});
  EXPECT_EQ(parse_connect_id("connect:usb:R5C\nforged"), ConnectId{CableDeviceId{"R5C\nforged"}});
  for (const char* bad : {"connect:net:0000000000000ff", "connect:net:00000000000000fff", "connect:net:00000000000000fg",
                          "connect:usb:", "Connect:net:00000000000000ff", "Connect:usb:R5C", "connect:wifi:1", ""}) {
    EXPECT_FALSE(parse_connect_id(bad)) << bad;
  }
}

TEST(ConnectIdTest, DebugFormEscapesOutsideText) {
  EXPECT_EQ(connect_id_debug(NetworkDeviceId{255}), "Network(255)");
  EXPECT_EQ(connect_id_debug(CableDeviceId{"R5C"}), "Usb(\"R5C\")");
  EXPECT_EQ(connect_id_debug(CableDeviceId{"a\"b\\c\nd\te\x01\x7f"}), "Usb(\"a\\\"b\\\\c\\nd\\te\\u{1}\\u{7f}\")");
}

TEST(NicknameTest, TrimsAndChecks) {
  using Result = std::optional<std::optional<std::string>>;
  EXPECT_EQ(clean_nickname("   "), Result(std::optional<std::string>()));
  EXPECT_EQ(clean_nickname("\u3000 Tab \u00a0"), Result(std::string("Tab")));
  EXPECT_EQ(clean_nickname(std::string(40, 'x')), Result(std::string(40, 'x')));
  std::string cyrillic;
  for (int i = 0; i < 40; ++i) cyrillic += "\u0416";
  EXPECT_EQ(clean_nickname(cyrillic), Result(cyrillic));
  EXPECT_FALSE(clean_nickname(std::string(41, 'x')));
  EXPECT_FALSE(clean_nickname(cyrillic + "\u0416"));
  EXPECT_FALSE(clean_nickname("a\tb"));
  EXPECT_FALSE(clean_nickname("a\u0085b"));
}

TEST(EngineHandleTest, ArgumentChecksSendNothingOnFailure) {
  HandleFixture f;
  struct Case {
    const char* what;
    bool answer;
    std::function<bool(Engine&)> call;
  };
  const std::vector<Case> cases = {
      {"connect", true, [](Engine& e) { return e.connect("connect:net:00000000000000ff"); }},
      {"connect bad", false, [](Engine& e) { return e.connect("connect:net:ff"); }},
      {"disconnect_device", true, [](Engine& e) { return e.disconnect_device(UNPAIRED_ID); }},
      {"disconnect_device 70", false, [](Engine& e) { return e.disconnect_device(UNPAIRED_ID.substr(1)); }},
      {"forget 72", false, [](Engine& e) { return e.forget(UNPAIRED_ID + "a"); }},
      {"forget bad digit", false, [](Engine& e) { return e.forget("forget:" + std::string(63, 'a') + "g"); }},
      {"forget", true, [](Engine& e) { return e.forget(UNPAIRED_ID); }},
      {"choose", true, [](Engine& e) { return e.choose_orientation(UNPAIRED_KEY, "portrait", true); }},
      {"choose with prefix", false, [](Engine& e) { return e.choose_orientation(UNPAIRED_ID, "portrait", true); }},
      {"choose ask", false, [](Engine& e) { return e.choose_orientation(PAIRED_KEY, "ask", false); }},
      {"choose Portrait", false, [](Engine& e) { return e.choose_orientation(PAIRED_KEY, "Portrait", false); }},
      {"set orientation ask", true, [](Engine& e) { return e.set_device_orientation(UNPAIRED_ID, "ask"); }},
      {"turn ask", false, [](Engine& e) { return e.turn_device(PAIRED_ID, "ask"); }},
      {"turn", true, [](Engine& e) { return e.turn_device(UNPAIRED_ID, "landscape"); }},
      {"follow", true, [](Engine& e) { return e.set_follow_rotation(UNPAIRED_ID, true); }},
      {"nickname blanks", true, [](Engine& e) { return e.set_nickname(PAIRED_ID, "   "); }},
      {"nickname 41", false, [](Engine& e) { return e.set_nickname(PAIRED_ID, std::string(41, 'n')); }},
      {"nickname tab", false, [](Engine& e) { return e.set_nickname(PAIRED_ID, "a\tb"); }},
      {"nickname unpaired", false, [](Engine& e) { return e.set_nickname(UNPAIRED_ID, "Tab"); }},
      {"favourite unpaired", false, [](Engine& e) { return e.set_favorite(UNPAIRED_ID, true); }},
      {"favourite", true, [](Engine& e) { return e.set_favorite(PAIRED_ID, true); }},
      {"video H264", false, [](Engine& e) { return e.set_device_video(PAIRED_ID, "H264"); }},
      {"video h265", false, [](Engine& e) { return e.set_device_video(PAIRED_ID, "h265"); }},
      {"video auto", true, [](Engine& e) { return e.set_device_video(PAIRED_ID, "auto"); }},
      {"rate 120", false, [](Engine& e) { return e.set_device_frame_rate(PAIRED_ID, "120"); }},
      {"rate 60 blank", false, [](Engine& e) { return e.set_device_frame_rate(PAIRED_ID, "60 "); }},
      {"rate 30", true, [](Engine& e) { return e.set_device_frame_rate(PAIRED_ID, "30"); }},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.call(*f.handle), c.answer) << c.what;
    EXPECT_EQ(f.drain().size(), c.answer ? 1u : 0u) << c.what;
  }
}

TEST(EngineHandleTest, CommandsCarryTheParsedValuesAndTheKeyTextUnchanged) {
  HandleFixture f;
  const std::string mixed = std::string(32, 'A') + std::string(32, 'b');
  ASSERT_TRUE(f.handle->set_device_orientation("forget:" + mixed, "ask"));
  ASSERT_TRUE(f.handle->set_nickname(PAIRED_ID, "  Tab  "));
  ASSERT_TRUE(f.handle->set_nickname(PAIRED_ID, "   "));
  ASSERT_TRUE(f.handle->set_device_video(PAIRED_ID, "hevc"));
  ASSERT_TRUE(f.handle->set_device_frame_rate(PAIRED_ID, "auto"));
  auto commands = f.drain();
  ASSERT_EQ(commands.size(), 5u);
  const auto& orientation = std::get<command::SetDeviceOrientation>(commands[0]);
  EXPECT_EQ(orientation.key, mixed);
  EXPECT_EQ(orientation.setting, OrientationSetting::ask);
  EXPECT_EQ(std::get<command::SetNickname>(commands[1]).nickname, "Tab");
  EXPECT_EQ(std::get<command::SetNickname>(commands[2]).nickname, std::nullopt);
  EXPECT_EQ(std::get<command::SetDeviceVideo>(commands[3]).codec, VideoCodec::hevc);
  EXPECT_EQ(std::get<command::SetDeviceFrameRate>(commands[4]).fps, std::nullopt);
}

TEST(EngineHandleTest, ClosedChannelAnswersTrueOnlyForTheUncheckedOperations) {
  HandleFixture f;
  f.receiver.close();
  EXPECT_TRUE(f.handle->connect("connect:usb:R5C"));
  EXPECT_TRUE(f.handle->forget(PAIRED_ID));
  EXPECT_TRUE(f.handle->turn_device(PAIRED_ID, "portrait"));
  EXPECT_FALSE(f.handle->set_favorite(PAIRED_ID, true));
  EXPECT_FALSE(f.handle->set_nickname(PAIRED_ID, "Tab"));
  EXPECT_FALSE(f.handle->set_device_video(PAIRED_ID, "av1"));
  EXPECT_FALSE(f.handle->set_device_frame_rate(PAIRED_ID, "60"));
  EXPECT_FALSE(f.handle->cable_target("connect:usb:R5C"));
}

TEST(EngineHandleTest, CableTargetWaitsForTheAppThreadsAnswer) {
  HandleFixture f;
  std::jthread app([&] {
    auto c = f.receiver.recv();
    ASSERT_TRUE(c);
    auto& target = std::get<command::CableTarget>(*c);
    EXPECT_EQ(target.id, ConnectId{CableDeviceId{"R5C"}});
    (void)target.reply.send(CableTargetInfo{"Phone", "USB\\VID_18D1", true});
    // A dropped reply without an answer gives nothing.
    auto second = f.receiver.recv();
    ASSERT_TRUE(second);
  });
  EXPECT_EQ(f.handle->cable_target("connect:usb:R5C"), (CableTargetInfo{"Phone", "USB\\VID_18D1", true}));
  EXPECT_EQ(f.handle->cable_target("connect:net:00000000000000ff"), std::nullopt);
  EXPECT_EQ(f.handle->cable_target("nonsense"), std::nullopt);
}

TEST(EngineHandleTest, StopWritesStoppedOnceAndLeavesEveryOperationAnsweringFalse) {
  HandleFixture f;
  f.handle->log_line("ui: before");
  f.handle->stop();
  f.handle->stop();
  EXPECT_FALSE(f.handle->connect("connect:usb:R5C"));
  EXPECT_FALSE(f.handle->forget(PAIRED_ID));
  auto commands = f.drain();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<command::Stop>(commands[0]));
  f.handle.reset();
  const auto text = f.log_text();
  EXPECT_NE(text.find(" ui: before\n"), std::string::npos);
  EXPECT_EQ(text.find("app: stopped"), text.rfind("app: stopped"));
  EXPECT_NE(text.find("app: stopped"), std::string::npos);
}

// Runs `note` with its name when dropped.
struct Noted {
  std::function<void()> note;
  ~Noted() { note(); }
};

TEST(EngineHandleTest, StopDropsTheHookThenEndsTheAppThreadThenFreesTheKeepAlive) {
  test_support::TempFolder folder;
  std::mutex mutex;
  std::vector<std::string> order;
  const auto note = [&](std::string what) {
    return [&, what] {
      std::lock_guard lock(mutex);
      order.push_back(what);
    };
  };
  auto [sender, receiver] = base::make_channel<EngineCommand>();
  std::jthread app([receiver = std::move(receiver), ended = note("app thread ended")]() mutable {
    while (auto command = receiver.recv())
      if (std::holds_alternative<command::Stop>(*command)) break;
    ended();
  });
  auto log = open_engine_log(folder.path());
  ASSERT_TRUE(log);
  auto host = std::make_shared<HostContext>(HostContext{keyring_with_one_peer()});
  EngineHandle handle(EngineHandle::Link{std::move(sender), host, std::move(app),
                                         std::make_shared<Noted>(note("keep-alive freed"))},
                      *log, folder.path() / "lumaro.log", folder.path() / "metrics", std::nullopt);
  handle.hold_hook(std::make_shared<Noted>(note("hook dropped")));
  handle.stop();
  EXPECT_EQ(order, (std::vector<std::string>{"hook dropped", "app thread ended", "keep-alive freed"}));
}

}  // namespace
}  // namespace lumaro::host_app
