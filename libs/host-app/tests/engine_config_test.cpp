#include "lumaro/host_app/engine_config.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace lumaro::host_app {
namespace {

std::string address_text(const sockaddr_storage& address) {
  const auto& in = reinterpret_cast<const sockaddr_in&>(address);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(in.sin_port));
}

TEST(EngineConfigTest, Defaults) {
  const auto config = EngineConfig::make(transport::DiscoveryConfig::for_name("desk"), nullptr);
  using std::chrono::seconds;
  EXPECT_EQ(config.discovery.name, "desk");
  EXPECT_EQ(config.firewall_hint, "Check that the firewall allows KIVO on this network.");
  EXPECT_EQ(config.usb_prompt_hint, "Unlock the device and accept the USB prompt on it.");
  EXPECT_FALSE(config.discovery_targets);
  EXPECT_FALSE(config.settings_path);
  EXPECT_EQ(config.search_interval, seconds(2));
  EXPECT_EQ(config.search_window, seconds(1));
  EXPECT_EQ(config.invitation_timeout, seconds(3));
  EXPECT_EQ(config.waiting_timeout, seconds(15));
  EXPECT_EQ(config.reconnect_window, seconds(20));
  EXPECT_EQ(config.pairing_timeout, seconds(300));
  EXPECT_EQ(config.start_timeout, seconds(15));
  EXPECT_EQ(config.install_timeout, seconds(75));
  ASSERT_TRUE(config.usbmux);
  EXPECT_EQ(config.usbmux->request_window, seconds(20));
  EXPECT_EQ(config.usbmux->retry_interval, seconds(1));
  EXPECT_EQ(config.usbmux->io_timeout, seconds(3));
  EXPECT_EQ(address_text(config.usbmux->service_address), "127.0.0.1:27015");
  EXPECT_EQ(config.usbmux->device_port, 47804);
  EXPECT_EQ(address_text(config.listen), "0.0.0.0:47800");
  ASSERT_TRUE(config.mux_listen);
  EXPECT_EQ(address_text(*config.mux_listen), "127.0.0.1:47801");
  EXPECT_FALSE(config.network_watcher);
  EXPECT_FALSE(config.dns_sd);
  EXPECT_FALSE(config.cable_setup_records);
  EXPECT_EQ(config.device_port, 47803);
  EXPECT_TRUE(config.cable_streams);
  EXPECT_TRUE(config.discovery_enabled);
}

TEST(EngineConfigTest, TheHostNameIsCleanedAndCutAtACharacterBoundary) {
  struct Case {
    std::string raw;
    std::string name;
  };
  const std::string sixty_three(63, 'a');
  const Case cases[] = {
      {std::string(70, 'x'), std::string(64, 'x')},
      {sixty_three + "\xC3\xA9", sixty_three},  // the 64th byte is inside "é"
      {"   \t ", "Lumaro host"},
      {" desk\x01top\x7F ", "desk top"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    const auto discovery = transport::DiscoveryConfig::for_name(c.raw);
    EXPECT_EQ(discovery.name, c.name);
    EXPECT_EQ(discovery.host_id, transport::host_id_for_name(c.name));
    EXPECT_FALSE(discovery.language);
  }
  EXPECT_EQ(transport::host_id_for_name("Lumaro host"), transport::DiscoveryConfig::for_name("").host_id);
  EXPECT_FALSE(discovery_defaults().name.empty());
}

}  // namespace
}  // namespace lumaro::host_app
