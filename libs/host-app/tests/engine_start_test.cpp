// The engine start: what it claims and writes in which order, its failure texts, and the
// orientation hooks and invitation worker it hands the host and the app thread. The host runs
// on loopback with no platform (its start fails and waits), without discovery, device search
// or cable channel.
#include "lumaro/host_app/engine_start.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "lumaro/secret_store/fake_secret_store.h"
#include "lumaro/test_support/temp_folder.h"

namespace lumaro::host_app {
namespace {

using namespace std::chrono_literals;

class NoPlatform final : public host_core::PlatformStarter {
 public:
  std::expected<host_core::StartedPlatform, host_core::PlatformStartError> serve_entry(bool) override {
    return std::unexpected(host_core::PlatformStartError{"no platform in this test", false});
  }
};

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The lines of an engine log without their time stamps.
std::vector<std::string> log_texts(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(file_text(path));
  for (std::string line; std::getline(in, line);) {
    const auto blank = line.find(' ');
    lines.push_back(blank == std::string::npos ? line : line.substr(blank + 1));
  }
  return lines;
}

std::vector<std::string> folder_listing(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder, ec)) {
    names.push_back(std::filesystem::relative(e.path(), folder).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class EngineStartTest : public ::testing::Test {
 protected:
  std::filesystem::path data() const { return root_.path() / "LumaroApp"; }
  std::filesystem::path log_path() const { return data() / "logs" / "lumaro.log"; }

  std::shared_ptr<transport::PairingWindow> make_window() {
    auto keyring = *transport::Keyring::create(std::make_unique<secret_store::FakeSecretStore>(store_));
    return transport::PairingWindow::create("Studio PC", 7, keyring, transport::PairingSettings{});
  }

  // A start whose keys hook records what it saw and writes one line through its log sink.
  EngineStartOptions options() {
    EngineStartOptions o;
    o.version = "0.1.2";
    o.config = EngineConfig::make(transport::DiscoveryConfig::for_name("Studio PC"), nullptr);
    o.config.listen = transport::ipv4_socket_address(INADDR_LOOPBACK, 0);
    o.config.mux_listen.reset();
    o.config.discovery_enabled = false;
    o.config.cable_streams = false;
    o.config.usbmux.reset();
    o.open_keys = [this](const std::filesystem::path& folder, const std::string& name, std::uint64_t id,
                         const base::LineSink& log) -> std::expected<std::shared_ptr<transport::PairingWindow>, std::string> {
      steps_.push_back("keys " + name);
      EXPECT_EQ(folder, data());
      EXPECT_EQ(id, transport::DiscoveryConfig::for_name("Studio PC").host_id);
      EXPECT_TRUE(std::filesystem::exists(data() / "instance.lock"));
      EXPECT_NE(file_text(log_path()).find("app: Lumaro 0.1.2 started (desktop app)"), std::string::npos);
      if (keys_error_) return std::unexpected(*keys_error_);
      log("keys: opened");
      return make_window();
    };
    o.configure = [this](EngineConfig& config) {
      steps_.push_back("configure");
      EXPECT_NE(config.keyring, nullptr);
      EXPECT_EQ(config.settings_path, data() / "settings.ini");
    };
    o.platform = &platform_;
    o.data_folder = data();
    o.retry_delay = 50ms;
    o.start_services = [](const CommandSender&) { return std::vector<std::shared_ptr<void>>{}; };
    return o;
  }

  test_support::TempFolder root_{"lm-engine-start"};
  std::shared_ptr<secret_store::FakeSecretStoreState> store_ = std::make_shared<secret_store::FakeSecretStoreState>();
  NoPlatform platform_;
  std::vector<std::string> steps_;
  std::optional<std::string> keys_error_;
};

TEST_F(EngineStartTest, TheLockAndTheLogComeFirstThenTheKeysThenTheConfiguration) {
  auto engine = start_engine(options());
  ASSERT_TRUE(engine) << engine.error();
  EXPECT_EQ(steps_, (std::vector<std::string>{"keys Studio PC", "configure"}));
  const auto lines = log_texts(log_path());
  ASSERT_GE(lines.size(), 2u) << file_text(log_path());
  EXPECT_EQ(lines[0], "app: Lumaro 0.1.2 started (desktop app)");
  EXPECT_EQ(lines[1], "keys: opened") << "the keys hook writes to the engine log";

  // A second start against the running one: already running, and nothing is written. The
  // running engine's host writes its line on its own thread; wait for it first.
  for (int i = 0; i < 500 && file_text(log_path()).find("host: ") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  const auto before = folder_listing(data());
  const auto log_before = file_text(log_path());
  steps_.clear();
  auto second = start_engine(options());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "KIVO is already running");
  EXPECT_TRUE(steps_.empty()) << "neither the keys nor the configuration step ran";
  EXPECT_EQ(folder_listing(data()), before);
  EXPECT_EQ(file_text(log_path()), log_before);
  (*engine)->stop();
}

TEST_F(EngineStartTest, TheHookIsMadeWithTheHandleAndTheKeepAliveLastsUntilTheStop) {
  auto options = this->options();
  auto kept = std::make_shared<int>(1);
  std::weak_ptr<int> keep_alive = kept;
  options.keep_alive = std::move(kept);
  Engine* hooked = nullptr;
  auto hook = std::make_shared<int>(2);
  std::weak_ptr<int> held_hook = hook;
  options.hook = [&](Engine& engine) {
    hooked = &engine;
    return std::move(hook);
  };
  auto engine = start_engine(std::move(options));
  ASSERT_TRUE(engine) << engine.error();
  EXPECT_EQ(hooked, engine->get());
  EXPECT_FALSE(held_hook.expired());
  EXPECT_FALSE(keep_alive.expired());
  (*engine)->stop();
  EXPECT_TRUE(held_hook.expired());
  EXPECT_TRUE(keep_alive.expired());
}

TEST_F(EngineStartTest, KeysThatCannotBeOpenedEndTheStartBeforeTheConfigurationStep) {
  keys_error_ = "the secret store failed: Access is denied.";
  auto engine = start_engine(options());
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error(), "cannot open the keys: the secret store failed: Access is denied.");
  EXPECT_EQ(steps_, (std::vector<std::string>{"keys Studio PC"})) << "the account step runs only for a start";
  const auto lines = log_texts(log_path());
  ASSERT_EQ(lines.size(), 2u) << file_text(log_path());
  EXPECT_EQ(lines[1], "app: cannot open the keys: the secret store failed: Access is denied.");

  // The lock was let go: a new start in the same process takes it.
  keys_error_.reset();
  auto again = start_engine(options());
  ASSERT_TRUE(again) << again.error();
  (*again)->stop();
}

TEST_F(EngineStartTest, ALogThatCannotBeOpenedIsTheLogsFailure) {
  std::filesystem::create_directories(data());
  std::ofstream(data() / "logs") << "a file where the folder goes";
  auto engine = start_engine(options());
  ASSERT_FALSE(engine);
  EXPECT_TRUE(engine.error().starts_with("cannot open the log: ")) << engine.error();
  EXPECT_TRUE(steps_.empty());
}

class NoDnsSd final : public dns_sd::DnsSd {
 public:
  std::expected<std::unique_ptr<dns_sd::DnsSdRegistration>, base::TextError> register_service(
      const dns_sd::ServiceRecord&) override {
    return std::unexpected(base::TextError{"not in this test"});
  }
  std::expected<std::vector<dns_sd::BrowsedService>, base::TextError> browse(std::string_view,
                                                                            std::chrono::nanoseconds) override {
    return std::vector<dns_sd::BrowsedService>{};
  }
};

TEST(HostServerConfigTest, TheHostListensAndServesAsTheConfigurationSays) {
  auto config = EngineConfig::make(transport::DiscoveryConfig::for_name("Studio PC"), nullptr);
  auto server = host_server_config(config);
  EXPECT_EQ(transport::socket_address_port(*server.network_listen), 47800);
  EXPECT_EQ(transport::socket_address_port(*server.stream_listen), 47801);
  EXPECT_TRUE(server.cable_clients);
  ASSERT_TRUE(server.discovery);
  EXPECT_EQ(server.discovery->name, "Studio PC");
  EXPECT_FALSE(server.advertise) << "no DNS-SD, no advertisement";
  EXPECT_TRUE(server.usbmux_watcher);

  config.listen = transport::ipv4_socket_address(INADDR_LOOPBACK, 0);
  config.mux_listen.reset();
  config.discovery_enabled = false;
  config.cable_streams = false;
  config.dns_sd = std::make_shared<NoDnsSd>();
  server = host_server_config(config);
  EXPECT_EQ(transport::socket_address_port(*server.network_listen), 0);
  EXPECT_FALSE(server.stream_listen);
  EXPECT_FALSE(server.cable_clients);
  EXPECT_FALSE(server.discovery);
  EXPECT_TRUE(server.advertise);
  EXPECT_FALSE(server.usbmux_watcher) << "no cable channel, no usbmux watcher";
  config.cable_streams = true;
  config.usbmux.reset();
  EXPECT_FALSE(host_server_config(config).usbmux_watcher);
}

TEST(RegistryOrientationHooksTest, AFollowedTurnIsWhereTheNextSessionStarts) {
  const transport::PublicKey tab(std::array<std::uint8_t, 32>{1, 2, 3});
  const transport::PublicKey other(std::array<std::uint8_t, 32>{9});
  auto shared = std::make_shared<SharedOrientation>(std::map<std::string, OrientationEntry>{
      {transport::hex_key(tab), OrientationEntry{true, OrientationSetting::landscape}}});
  RegistryOrientationHooks hooks(shared);
  host_core::SecuredClient client;
  client.device_name = "Tab";
  client.device_key = tab;
  EXPECT_EQ(hooks.orientation_for(client).choice, host_core::SessionOrientation::Choice::Landscape);

  EXPECT_EQ(hooks.device_rotated(tab, protocol::Orientation::portrait), protocol::Orientation::portrait);
  const auto next = hooks.orientation_for(client);
  EXPECT_EQ(next.choice, host_core::SessionOrientation::Choice::Portrait);
  EXPECT_TRUE(next.follow_rotation);

  // A device that does not follow its rotation, or a host that mirrors, imposes nothing.
  EXPECT_EQ(hooks.device_rotated(other, protocol::Orientation::portrait), std::nullopt);
  hooks.set_mirroring(true);
  EXPECT_EQ(hooks.device_rotated(tab, protocol::Orientation::landscape), std::nullopt);
}

TEST(InviteWorkerTest, AnInvitationThatThrowsIsNotAnswered) {
  auto [sender, receiver] = base::make_channel<EngineCommand>();
  InviteRequest request;
  request.device_name = "Tab";
  request.number = 41;
  request.cancel = std::make_shared<std::atomic<bool>>(false);
  request.finished = std::make_shared<std::atomic<bool>>(false);
  request.answer_to = sender;
  const auto finished = request.finished;
  auto thread = start_invite_worker(std::move(request), 100ms,
                                    [](const sockaddr_storage&, const transport::Invitation&, std::chrono::nanoseconds,
                                       const transport::StopCheck&)
                                        -> std::expected<transport::InviteAnswer, transport::SearchError> {
                                      throw std::runtime_error("the invitation broke");
                                    });
  ASSERT_TRUE(thread);
  thread->join();
  EXPECT_TRUE(finished->load());
  auto answered = receiver.try_recv();
  ASSERT_TRUE(answered);
  const auto& answer = std::get<command::InvitationAnswered>(*answered);
  EXPECT_EQ(answer.device_name, "Tab");
  EXPECT_EQ(answer.answer, 2);
  EXPECT_EQ(answer.number, 41u);
}

}  // namespace
}  // namespace lumaro::host_app
